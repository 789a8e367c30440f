// The playback client against a graph of stand-in components: what it sends
// and in which order, its end-of-stream rules, and the main thread's request
// handlers with the play state and the A-B points. The open is real: the
// audio-file demuxer reads a WAVE file written by the test.
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/display.h"
#include "board/emu/display.h"
#include "platform/zel_error_codes.h"
#include "platform/zel_fb.h"
#include "platform/zel_message.h"
#include "player/app/zel_video_dec_msg.h"
#include "player/app/zel_video_dec_player.h"
#include "player/app/zel_video_dec_process.h"
#include "player/app/zel_video_extout_monitor.h"
#include "player/app/zel_video_omx_client.h"
#include "tests/player_client/fake_graph.h"
#include "tests/support/board_root.h"

namespace {

using fakegraph::Graph;
// Brings an error code to the signed type the handlers return, so that both sides of a comparison
// have the same type.
constexpr int32_t kCode(uint32_t c) { return static_cast<int32_t>(c); }
const char* const kDemux = "OMX.zel.demuxer.cdk";
const char* const kVsink = "OMX.zel.fbdev.fbdev_sink";
const char* const kAsink = "OMX.zel.alsa.alsasink";
const char* const kClock = "OMX.zel.clocksrc";
const char* const kVdec = "OMX.zel.video_decoder.cdk";
const char* const kAdec = "OMX.zel.audio_decoder.cdk";

// A 16-bit stereo PCM WAVE file of the given length.
std::string wave_file(int rate, int seconds) {
  // Four bytes per frame, two channels of two bytes: 8000 Hz for 20 seconds gives 640000 bytes.
  const uint32_t data = static_cast<uint32_t>(rate * 4 * seconds);
  std::string f = "RIFF";
  // Appends the value's bytes as they lie in memory, which matches WAVE's little-endian order on a
  // little-endian host.
  auto u32 = [&](uint32_t v) { f.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.append(reinterpret_cast<const char*>(&v), 2); };
  // The RIFF size leaves out its own eight-byte header: 4 for WAVE, 24 for the format chunk and 8
  // for the data header make 36, plus the samples.
  u32(36 + data);
  f += "WAVEfmt ";
  // The 16-byte format chunk: PCM (1), two channels, frame rate, bytes per second, four bytes per
  // frame, 16 bits per sample.
  u32(16);
  u16(1);
  u16(2);
  u32(static_cast<uint32_t>(rate));
  u32(static_cast<uint32_t>(rate * 4));
  u16(4);
  u16(16);
  f += "data";
  u32(data);
  // One step per 16-bit sample, so data / 2 of them; the cast wraps the ramp at 65536.
  for (uint32_t i = 0; i < data / 2; ++i) u16(static_cast<uint16_t>(i * 97));
  return f;
}

// Gives each test a fresh fake graph, empty message lists, a stopped player and a 20 second WAVE
// file under the board root. The client's handlers are called directly on the test's thread, and
// what they post is read back from the request and reply lists.
class ClientTest : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
    Graph::get().reset();
    ZEL_Message_Set_Program_Sender_Id(ZEL_SENDER_ID_PLAYER);
    ZEL_Video_Dec_Msg_List_Init();
    ZEL_Video_Dec_Msg_Init();
    ZEL_Message_Set_Sender_Id(ZEL_SENDER_ID_PLAYER);
    // The player state is a global, so list positions and A-B points of an earlier test would
    // otherwise carry over.
    memset(static_cast<void*>(&ZEL_Video_Dec_Player_State), 0, sizeof ZEL_Video_Dec_Player_State);
    ZEL_Video_Dec_Set_Play_State(ZEL_VIDEO_DEC_STATE_STOPPED);
    zel_video_omx_zeldec_set_registry(Graph::get().registry());
    // The 3 is the number of port-in-use reads before the client gives up;
    // PortSettlingGivesUpAfterItsReadsOrAtAnEndOfStream counts on it. The waits set here are short
    // or zero to keep the tests fast.
    zel_video_omx_zeldec_set_settle_timing(3, 1);
    zel_video_omx_zeldec_set_play_wait_ms(0);
    zel_video_dec_set_seek_settle_ms(0);
    zel_video_omx_zeldec_initialize();
    root.write_file(kWav, wave_file(8000, 20));
  }
  // The client is shut down while the Fakes still exist: its calls into a component look the Fake
  // up by handle, and after Graph::reset there would be none to find. The lists are drained before
  // they are torn down.
  void TearDown() override {
    zel_video_omx_zeldec_deinit();
    zel_video_omx_zeldec_set_registry(nullptr);
    drain(ZEL_Video_Dec_Get_Request_List());
    drain(ZEL_Video_Dec_Get_Reply_List());
    ZEL_Video_Dec_Msg_Deinit();
    Graph::get().reset();
  }
  // Empties the list and gives the message types in the order they were posted. Tests also call
  // it, through requests() and replies(), just to throw away what came before the step they check.
  static std::vector<int32_t> drain(ZEL_Message_Queue* q) {
    std::vector<int32_t> types;
    while (ZEL_Message* m = ZEL_Message_Queue_Pop(q)) {
      types.push_back(m->type);
      ZEL_Message_Drop(m);
    }
    return types;
  }
  static std::vector<int32_t> requests() { return drain(ZEL_Video_Dec_Get_Request_List()); }
  static std::vector<int32_t> replies() { return drain(ZEL_Video_Dec_Get_Reply_List()); }

  // A play request for the file, as the UI posts it.
  ZEL_Video_Dec_Play_Info play_info(const char* path, int index = 1, int count = 1) {
    ZEL_Video_Dec_Play_Info info{};
    snprintf(info.path, sizeof info.path, "%s", path);
    info.playlist_index = index;
    info.track_count = count;
    return info;
  }
  // A failed ASSERT leaves this helper but not the calling test, which goes on to its next line.
  void play_wav() {
    ZEL_Video_Dec_Play_Info info = play_info(kWav);
    ASSERT_EQ(ZEL_Video_Dec_Play_Process(&info), 1);
    ASSERT_EQ(ZEL_Video_Dec_Get_Play_State(), ZEL_VIDEO_DEC_STATE_PLAYING);
  }
  zel_video_omx_zeldec_context* ctx() { return zel_video_omx_zeldec_get_context(); }

  static constexpr const char* kWav = "/mnt/SD0/USER/tone.wav";
};

// A lookup by the name without its suffix finds the full registry row. The two constructor
// failures differ: insufficient resources is passed on with the handle kept, while another error
// is reported as component not found with the handle cleared.
TEST_F(ClientTest, RegistryRowsAreFoundByPrefixAndFailingConstructorsAreReported) {
  OMX_CALLBACKTYPE cb{};
  OMX_COMPONENTTYPE* h = nullptr;
  EXPECT_EQ(zel_video_omx_zeldec_gethandle(&h, "OMX.zel.video_decoder", nullptr, &cb), OMX_ErrorNone);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Graph::get().constructed(kVdec), 1);
  // Without a graph the test owns the handle, so it does the client's part: deinitialize, then
  // free.
  h->ComponentDeInit(h);
  free(h);

  h = nullptr;
  EXPECT_EQ(zel_video_omx_zeldec_gethandle(&h, "OMX.zel.nothing", nullptr, &cb), OMX_ErrorComponentNotFound);
  EXPECT_EQ(h, nullptr);

  Graph::get().fail_constructor(kClock, OMX_ErrorInsufficientResources);
  EXPECT_EQ(zel_video_omx_zeldec_gethandle(&h, kClock, nullptr, &cb), OMX_ErrorInsufficientResources);
  ASSERT_NE(h, nullptr) << "the half-built component stays for the graph's close";
  free(h);

  h = nullptr;
  Graph::get().fail_constructor(kAsink, OMX_ErrorBadParameter);
  EXPECT_EQ(zel_video_omx_zeldec_gethandle(&h, kAsink, nullptr, &cb), OMX_ErrorComponentNotFound);
  EXPECT_EQ(h, nullptr);
  // One is the video decoder's, made above, the other the sink's, made inside gethandle when its
  // constructor failed. The clock was freed without a deinit and does not count.
  EXPECT_EQ(Graph::get().deinit_count(), 2);

  EXPECT_EQ(zel_video_omx_zeldec_close(), 1) << "nothing open";
}

// Follows one audio file from open to stop. The log is read for tunnels, port commands and state
// changes, while the context shows what the client made of the file.
TEST_F(ClientTest, AnAudioFileOpensWithTheVideoPathLeftOutAndPlaysOnTheClockOfTheAlsaSink) {
  play_wav();
  zel_video_omx_zeldec_context* c = ctx();
  EXPECT_EQ(c->app_state.load(), ZEL_APP_PLAYING);
  EXPECT_EQ(c->graph_state, ZEL_GRAPH_EXECUTING);
  EXPECT_EQ(c->has_video, 0);
  EXPECT_EQ(c->video_only, 0);
  EXPECT_EQ(c->duration, 20000);

  // Seven tunnels: both ends asked.
  int tunnel_ends = 0;
  // A tunnel request is logged by the component that receives it, so a tunnel asked of both ends
  // counts twice: 7 tunnels give 14.
  for (const auto& call : Graph::get().calls()) tunnel_ends += call.kind == 'T';
  EXPECT_EQ(tunnel_ends, 14);

  // The video path is disabled before Loaded -> Idle and stays out.
  auto demux_cmds = Graph::get().calls_of(kDemux, 'C');
  ASSERT_FALSE(demux_cmds.empty());
  // The first command to the demuxer disables port 0, its video port; the loop below then makes
  // sure that no later command enables it.
  EXPECT_EQ(demux_cmds[0].index, static_cast<uint32_t>(OMX_CommandPortDisable));
  EXPECT_EQ(demux_cmds[0].value, 0);
  for (const auto& call : demux_cmds)
    EXPECT_FALSE(call.index == OMX_CommandPortEnable && call.value == 0) << "video port enabled again";

  // The clock waits for the ALSA sink's start time only (port 1).
  bool mask_seen = false;
  for (const auto& call : Graph::get().calls_of(kClock, 'S'))
    if (call.index == OMX_IndexConfigTimeClockState) mask_seen = true;
  EXPECT_TRUE(mask_seen);

  // The state changes go in the graph's order: to Executing the video
  // decoder comes last.
  std::vector<std::string> executing;
  // The value must be tested along with the index, because the moves to Idle carry the same
  // StateSet command.
  for (const auto& call : Graph::get().calls())
    if (call.kind == 'C' && call.index == OMX_CommandStateSet && call.value == OMX_StateExecuting)
      executing.push_back(call.component);
  // (An audio file's video decoder stays Idle.)
  const std::vector<std::string> want = {"OMX.zel.audio_decoder.cdk", kClock, kVsink, kAsink, kDemux};
  EXPECT_EQ(executing, want);

  // Stop takes the graph apart: every component freed, no handle left.
  ZEL_Video_Dec_Stop_Info stop{};
  EXPECT_EQ(ZEL_Video_Dec_Stop_Process(&stop), 1);
  EXPECT_EQ(stop.state_after, ZEL_VIDEO_DEC_STATE_STOPPED);
  // The five components that went to Executing plus the video decoder that stayed Idle.
  EXPECT_EQ(Graph::get().deinit_count(), 6);
  for (OMX_COMPONENTTYPE* h : c->handle) EXPECT_EQ(h, nullptr);
  EXPECT_EQ(c->app_state.load(), ZEL_APP_CLOSED);
}

// A component that is not yet Executing consumes what reaches it without
// playing it: the source starts only once the decoders, the clock and the
// sinks run, however long one of them takes.
TEST_F(ClientTest, TheDemuxerStartsOnlyOnceTheSinksRun) {
  for (const char* late : {kAsink, kClock}) {
    SCOPED_TRACE(late);
    // Joins the previous round's thread and clears its log and deferral, so the positions found
    // below belong to this round alone. The stop at the end of the round has already taken the old
    // graph apart.
    Graph::get().reset();
    Graph::get().defer_executing(late, 100);
    play_wav();
    const std::vector<fakegraph::Call> calls = Graph::get().calls();
    // Position in the log of the component's first Executing record of that kind: 'C' is the
    // command sent, 'E' its late completion. Gives -1 when there is none.
    auto at = [&](const std::string& name, char kind) {
      for (size_t i = 0; i < calls.size(); ++i)
        if (calls[i].component == name && calls[i].kind == kind && calls[i].index == OMX_CommandStateSet &&
            calls[i].value == OMX_StateExecuting)
          return static_cast<int>(i);
      return -1;
    };
    // Checked first, because a missing 'E' would give -1 and the comparison below would then hold
    // for any demuxer command.
    ASSERT_GE(at(late, 'E'), 0);
    EXPECT_GT(at(kDemux, 'C'), at(late, 'E')) << "the demuxer was started before " << late << " ran";
    ZEL_Video_Dec_Stop_Info stop{};
    EXPECT_EQ(ZEL_Video_Dec_Stop_Process(&stop), 1);
  }
}

// The clock keeps answering 0 for port in use, so the client's wait runs out. play_wav still
// expects the player to be playing, which shows that running out is not an error.
TEST_F(ClientTest, PortSettlingGivesUpAfterItsReadsOrAtAnEndOfStream) {
  Graph::get().set_port_in_use(0);
  play_wav();
  EXPECT_EQ(Graph::get().calls_of(kClock, 'G').size() >= 3, true);
  int reads = 0;
  // The clock's GetConfig log also holds reads of other indexes, so the port-in-use reads are
  // picked out by index; 3 is the limit given in SetUp.
  for (const auto& call : Graph::get().calls_of(kClock, 'G')) reads += call.index == 0x7f00006a;
  EXPECT_EQ(reads, 3);
}

// One run of sink events with the message types it must leave: 12 is the end-of-file request, 65
// the error notice to the UI. Data 1 is 0 for a plain end and an error code otherwise.
struct EosCase {
  const char* name;
  int has_video, video_only;
  float speed;
  std::vector<std::pair<const char*, OMX_U32>> events;  // sink, data 1
  std::vector<int32_t> want_requests;
  std::vector<int32_t> want_replies;
};

class EosTest : public ClientTest, public ::testing::WithParamInterface<EosCase> {};

TEST_P(EosTest, TheEndOfTheFileIsPostedOnceWhenTheLastAwaitedSinkEnds) {
  play_wav();
  const EosCase& k = GetParam();
  zel_video_omx_zeldec_context* c = ctx();
  // The file opened has sound only; these fields are overwritten afterwards so that the end rules
  // for files with video can be tried without a video file.
  c->has_video = k.has_video;
  c->video_only = k.video_only;
  c->scan_speed = k.speed;
  // Throws away what the play itself posted, so the comparison sees the events' messages alone.
  requests();
  replies();
  // The fake calls the client's handler on this thread, so whatever the handler posts is in the
  // lists when the loop ends.
  for (auto [sink, d1] : k.events) Graph::get().event(sink, OMX_EventBufferFlag, d1, OMX_BUFFERFLAG_EOS);
  EXPECT_EQ(requests(), k.want_requests);
  EXPECT_EQ(replies(), k.want_replies);
}

// At normal speed a file with both streams needs both ends, in either order, and the video end
// alone posts nothing; at speed 4 the video end is enough. An audio end with an error code posts
// 12 and 65 at once, and the video end after it must not post a second 12. Nor must a repeated
// audio end.
INSTANTIATE_TEST_SUITE_P(
    Sinks, EosTest,
    ::testing::Values(EosCase{"AudioFile", 0, 0, 1.0f, {{kAsink, 0}}, {12}, {}},
                      EosCase{"VideoOnly", 1, 1, 1.0f, {{kVsink, 0}}, {12}, {}},
                      EosCase{"VideoFirstThenAudio", 1, 0, 1.0f, {{kVsink, 0}, {kAsink, 0}}, {12}, {}},
                      EosCase{"AudioFirstThenVideo", 1, 0, 1.0f, {{kAsink, 0}, {kVsink, 0}}, {12}, {}},
                      EosCase{"VideoAloneAtNormalSpeedWaits", 1, 0, 1.0f, {{kVsink, 0}}, {}, {}},
                      EosCase{"ScanAtFourEndsOnVideo", 1, 0, 4.0f, {{kVsink, 0}}, {12}, {}},
                      EosCase{"AudioErrorEndsAtOnce", 1, 0, 1.0f, {{kAsink, 0x9000001E}, {kVsink, 0}}, {12}, {65}},
                      EosCase{"OncePerOpen", 0, 0, 1.0f, {{kAsink, 0}, {kAsink, 0}}, {12}, {}}),
    [](const ::testing::TestParamInfo<EosCase>& i) { return std::string(i.param.name); });

// Seeks near the end of a file with audio and video. The demuxer reports a
// seek it has taken with the ends it had sent before it (video, audio);
// those are still on their way to the sinks and must not end the play from
// the seek target. 'V' and 'A' are the sinks' ends, 'T' the seek taken.
struct SeekStep {
  char what;
  OMX_U32 video_sent = 0, audio_sent = 0;
  bool ends = false;  // the end-of-file request is posted here
};
// The three lists place the same kinds of events at different moments around one seek, since an
// old end may arrive before or after the demuxer reports the seek.
struct SeekEosCase {
  const char* name;
  std::vector<SeekStep> before;  // before the seek
  std::vector<SeekStep> during;  // while the demuxer gets the seek position
  std::vector<SeekStep> after;   // once the seek returned
};

class SeekEosTest : public ClientTest, public ::testing::WithParamInterface<SeekEosCase> {
 protected:
  // Drains the requests after each step, so a request is charged to the very event that caused it:
  // one that comes too early fails at its own step rather than at the end.
  void run(const std::vector<SeekStep>& steps) {
    for (const SeekStep& s : steps) {
      SCOPED_TRACE(s.what);
      if (s.what == 'T')
        Graph::get().event(kDemux, static_cast<OMX_EVENTTYPE>(0x7f000016), s.video_sent, s.audio_sent);
      else
        Graph::get().event(s.what == 'V' ? kVsink : kAsink, OMX_EventBufferFlag, 0, OMX_BUFFERFLAG_EOS);
      EXPECT_EQ(requests(), s.ends ? std::vector<int32_t>{12} : std::vector<int32_t>{});
    }
  }
};

TEST_P(SeekEosTest, OnlyTheEndsOfThePlayAfterTheSeekEndTheFile) {
  play_wav();
  zel_video_omx_zeldec_context* c = ctx();
  c->has_video = 1;
  c->video_only = 0;
  requests();
  const SeekEosCase& k = GetParam();
  run(k.before);
  // The hook runs inside the demuxer's SetConfig of the position, so these events reach the client
  // while its seek call is still in progress.
  Graph::get().on_set_config(kDemux, OMX_IndexConfigTimePosition, [&] { run(k.during); });
  Graph::get().event(kClock, static_cast<OMX_EVENTTYPE>(0x7f000005), 0, 0);  // the clock will start at once
  // 15000 ms lies within the 20000 ms file; a target beyond the end would change nothing and leave
  // the hook unused.
  ASSERT_EQ(zel_video_omx_zeldec_seek(0, 15000), 0);
  run(k.after);
}

// The counts in 'T' are totals since the play began, not since the last seek. In the case with two
// seeks, one video end has arrived when 'T' reports 2 and 2, so one video and two audio ends are
// still old: A, A and V are passed over, and the next A and V are the real ends. The request
// therefore comes with the last V.
INSTANTIATE_TEST_SUITE_P(
    EndsOnTheirWay, SeekEosTest,
    ::testing::Values(
        SeekEosCase{"ArrivingBeforeTheDemuxerTookTheSeek", {}, {{'V'}, {'A'}, {'T', 1, 1}}, {{'V'}, {'A', 0, 0, true}}},
        SeekEosCase{"ArrivingAfterTheDemuxerTookTheSeek", {}, {{'T', 1, 1}}, {{'A'}, {'V'}, {'V'}, {'A', 0, 0, true}}},
        SeekEosCase{"OneSinkEndedBeforeTheSeek", {{'A'}}, {{'T', 1, 1}}, {{'V'}, {'V'}, {'A', 0, 0, true}}},
        SeekEosCase{"TwoSeeksWithAnEndOnItsWayEach",
                    {},
                    {{'T', 1, 1}},
                    {{'V'}, {'T', 2, 2}, {'A'}, {'A'}, {'V'}, {'A'}, {'V', 0, 0, true}}},
        SeekEosCase{"NothingOnItsWay", {}, {{'T', 0, 0}}, {{'V'}, {'A', 0, 0, true}}},
        SeekEosCase{"DemuxerNeverReportsTheSeek", {}, {}, {{'V'}, {'A', 0, 0, true}}}),
    [](const ::testing::TestParamInfo<SeekEosCase>& i) { return std::string(i.param.name); });

// Two decoder errors and an audio end arrive in a row; together they may leave one end-of-file
// request and one notice, not one for each event.
TEST_F(ClientTest, DecoderErrorsEndThePlaybackOnceWithTheirNotice) {
  play_wav();
  requests();
  Graph::get().event(kVdec, static_cast<OMX_EVENTTYPE>(0x7f000012), 0, 0);
  Graph::get().event(kVdec, OMX_EventError, 0, 0);
  Graph::get().event(kAsink, OMX_EventBufferFlag, 0, OMX_BUFFERFLAG_EOS);
  EXPECT_EQ(requests(), std::vector<int32_t>{12});
  EXPECT_EQ(replies(), std::vector<int32_t>{65});
}

// The capture is set up by hand in the context, with a pause as the state to return to. The
// decoder's event must clear the active flag, answer with reply 38 and post request 5, the pause.
TEST_F(ClientTest, ACaptureDoneWhilePausedAnswersAndPausesAgain) {
  play_wav();
  ctx()->capture_saved_state = ZEL_APP_PAUSED;
  ctx()->capture_active = 1;
  requests();
  Graph::get().event(kVdec, static_cast<OMX_EVENTTYPE>(0x7f00002a), 0, 0);
  EXPECT_EQ(ctx()->capture_active.load(), 0);
  EXPECT_EQ(replies(), std::vector<int32_t>{38});
  EXPECT_EQ(requests(), std::vector<int32_t>{5});
}

// A stop during a capture ends the capture (its answer goes out) and takes
// the graph apart, so nothing plays after the stop's answer.
TEST_F(ClientTest, AStopDuringACaptureEndsItAndTakesTheGraphApart) {
  play_wav();
  // Marks a capture as running without asking the decoder for one, so no capture-done event will
  // come and the stop itself has to send the answer.
  ctx()->capture_active = 1;
  requests();
  replies();
  ZEL_Video_Dec_Stop_Info stop{};
  ZEL_Video_Dec_Stop_Process(&stop);
  EXPECT_EQ(stop.result, 1);
  EXPECT_EQ(ctx()->capture_active.load(), 0);
  EXPECT_EQ(replies(), std::vector<int32_t>{38});
  EXPECT_EQ(Graph::get().deinit_count(), 6);
  for (OMX_COMPONENTTYPE* h : ctx()->handle) EXPECT_EQ(h, nullptr);
}

// One press of the A-B key at a playback time: mode 0 sets A, 1 sets B, 2 clears. State 1 means
// the loop is running.
struct AbStep {
  int32_t time;
  int32_t mode;
  int32_t result;
  int32_t state;
};

// The steps build on each other. A is refused at 9999 and taken at 10000. B at 10000 equals A, so
// it is refused and A is dropped, which is why B at 11000 fails as well. A at 12000 and B at 15000
// then start the loop.
TEST_F(ClientTest, ABRepeatNeedsAnAPointPastTenSecondsAndABAfterIt) {
  play_wav();
  const AbStep steps[] = {
      {9999, 0, kCode(ZEL_ERROR_START_TIME_SETTING), 0},
      {10000, 1, kCode(ZEL_ERROR_NO_START_TIME), 0},  // no A yet
      {10000, 0, 1, 0},
      {10000, 1, kCode(ZEL_ERROR_NO_START_TIME), 0},  // B at A clears all
      {11000, 1, kCode(ZEL_ERROR_NO_START_TIME), 0},  // A was cleared
      {12000, 0, 1, 0},
      {15000, 1, 1, 1},
  };
  for (const AbStep& s : steps) {
    SCOPED_TRACE(s.time);
    // The handler takes the point's time from the clock, not from the request, so the fake clock
    // is set before each press.
    Graph::get().set_time(s.time);
    ZEL_Video_Dec_AB_Info ab{};
    ab.mode = s.mode;
    EXPECT_EQ(ZEL_Video_Dec_AB_Repeat_Process(&ab), s.result);
    EXPECT_EQ(ab.ab_state, s.state);
  }
  // Looping: the seek went to A; passing B seeks to A again and tells the UI.
  replies();
  // 100 ms past B at 15000. The fake clock does not follow the seek back to A, so the time
  // reported stays 15100, and reply 35 is the sign that the loop went round.
  Graph::get().set_time(15100);
  ZEL_Video_Dec_Time_Info t{};
  EXPECT_EQ(ZEL_Video_Dec_Current_Time_Process(&t), 1);
  EXPECT_EQ(t.time, 15100);
  EXPECT_EQ(replies(), std::vector<int32_t>{35});
  ZEL_Video_Dec_AB_Info clear{};
  clear.mode = 2;
  EXPECT_EQ(ZEL_Video_Dec_AB_Repeat_Process(&clear), 1);
  // Past the old B again: with the points cleared, no reply may come.
  Graph::get().set_time(16000);
  ZEL_Video_Dec_Current_Time_Process(&t);
  EXPECT_TRUE(replies().empty());
}

// A seek request of kind 1 returns 0 and leaves the play state alone. Kind 2 from a pause moves
// the client to stepping while the player still reports paused, and a resume brings it back to
// playing.
TEST_F(ClientTest, SeekActsOnKindTwoOnlyAndKeepsAPause) {
  play_wav();
  ZEL_Video_Dec_Seek_Info s{};
  s.kind = 1;
  s.time = 5000;
  EXPECT_EQ(ZEL_Video_Dec_Seek_Process(&s), 0);
  EXPECT_EQ(ZEL_Video_Dec_Get_Play_State(), ZEL_VIDEO_DEC_STATE_PLAYING);

  ZEL_Video_Dec_Pause_Info p{};
  EXPECT_EQ(ZEL_Video_Dec_Pause_Process(&p), 1);
  EXPECT_EQ(ctx()->app_state.load(), ZEL_APP_PAUSED);
  // The fake clock stays where it is put, so the test moves it to the target itself, as a real
  // clock would stand there after the seek.
  Graph::get().set_time(5000);
  s.kind = 2;
  EXPECT_EQ(ZEL_Video_Dec_Seek_Process(&s), 1);
  EXPECT_EQ(s.time, 5000);
  EXPECT_EQ(s.state_after, ZEL_VIDEO_DEC_STATE_PAUSED);
  EXPECT_EQ(ctx()->app_state.load(), ZEL_APP_STEPPING);

  // A target beyond the file changes nothing.
  s.time = 25000;
  // 25000 is past the file's 20000 ms: the client returns 0, as for a seek that was made, so the
  // unchanged state is checked too.
  EXPECT_EQ(zel_video_omx_zeldec_seek(0, 25000), 0);
  EXPECT_EQ(ctx()->app_state.load(), ZEL_APP_STEPPING);

  ZEL_Video_Dec_Pause_Info r{};
  EXPECT_EQ(ZEL_Video_Dec_Resume_Process(&r), 1);
  EXPECT_EQ(ctx()->app_state.load(), ZEL_APP_PLAYING);
}

// Back at normal speed from a scan of a video file with sound, the seek to
// the last picture shown restarts the H.264 decoder, which leaves pictures
// out: the sound is told to wait for the video's restart before the seek
// goes out, with no resume time left over from an earlier restart.
TEST_F(ClientTest, NormalSpeedAfterAScanHoldsTheSoundForTheVideosRestart) {
  play_wav();
  zel_video_omx_zeldec_context* c = ctx();
  // Turns the opened audio file into a video file with sound under scan, as far as the client can
  // tell from its context.
  c->has_video = 1;
  c->video_only = 0;
  c->container_type = 2;  // MP4
  c->app_state = ZEL_APP_SCANNING;
  c->scan_speed = 2.0f;
  // Calls logged by play_wav lie below this position and are skipped, as the start of the play
  // could have sent the same settings.
  const size_t before = Graph::get().calls().size();
  EXPECT_EQ(zel_video_omx_zeldec_play(0, 0, nullptr), 0);
  const std::vector<fakegraph::Call> all = Graph::get().calls();
  int resume_cleared = -1, wait_sync = -1, seek = -1;
  for (size_t i = before; i < all.size(); ++i) {
    const fakegraph::Call& k = all[i];
    if (k.kind != 'S') continue;
    const int at = static_cast<int>(i);
    // The last match is kept for the two sound settings but the first one for the seek, so the
    // order holds for all of them: a setting sent once more after the seek would fail the test.
    if (k.component == kAdec && k.index == 0x7f0000c1 && k.value == -1) resume_cleared = at;
    if (k.component == kAdec && k.index == 0x7f000096 && k.value == 1) wait_sync = at;
    if (k.component == kDemux && k.index == OMX_IndexConfigTimePosition && seek < 0) seek = at;
  }
  ASSERT_GE(seek, 0) << "no seek to the last picture";
  EXPECT_GE(resume_cleared, 0);
  EXPECT_LT(resume_cleared, wait_sync);
  EXPECT_GE(wait_sync, 0);
  EXPECT_LT(wait_sync, seek);
}

// Entry 1 of 2 ends with result 1, entry 2 of 2 with the no-repeat code and the file's name, path
// and list length filled in. The player is stopped in both cases.
TEST_F(ClientTest, TheLastEntrysEndAnswersEndOfListAndAnotherEntrysOnlyStops) {
  ZEL_Video_Dec_Play_Info info = play_info(kWav, 1, 2);
  ASSERT_EQ(ZEL_Video_Dec_Play_Process(&info), 1);
  ZEL_Video_Dec_Play_Info eof{};
  eof.kind = 2;
  eof.result = 1;
  EXPECT_EQ(ZEL_Video_Dec_EOF_Process(&eof), 1);
  EXPECT_EQ(ZEL_Video_Dec_Get_Play_State(), ZEL_VIDEO_DEC_STATE_STOPPED);

  info = play_info(kWav, 2, 2);
  ASSERT_EQ(ZEL_Video_Dec_Play_Process(&info), 1);
  // Cleared so that the name, path and count checked below can have come from this call alone.
  eof = {};
  eof.kind = 2;
  eof.result = 1;
  EXPECT_EQ(ZEL_Video_Dec_EOF_Process(&eof), kCode(ZEL_ERROR_NO_REPEAT));
  EXPECT_STREQ(eof.file_name, "tone.wav");
  EXPECT_STREQ(eof.path, kWav);
  EXPECT_EQ(eof.track_count, 2);
  EXPECT_EQ(ZEL_Video_Dec_Get_Play_State(), ZEL_VIDEO_DEC_STATE_STOPPED);
}

// The new request fails on its file name, yet the old track is already gone: the player is stopped
// and the six components of the first graph are freed.
TEST_F(ClientTest, APlayOfAMissingFileStillStopsTheRunningTrack) {
  play_wav();
  ZEL_Video_Dec_Play_Info info = play_info("/mnt/SD0/USER/gone.wav");
  EXPECT_EQ(ZEL_Video_Dec_Play_Process(&info), kCode(ZEL_ERROR_WRONG_FILE_NAME));
  EXPECT_EQ(ZEL_Video_Dec_Get_Play_State(), ZEL_VIDEO_DEC_STATE_STOPPED);
  EXPECT_EQ(Graph::get().deinit_count(), 6);
  info = play_info("");
  EXPECT_EQ(ZEL_Video_Dec_Play_Process(&info), kCode(ZEL_ERROR_NO_CONTENT_FILES));
}

TEST_F(ClientTest, ACorruptFileIsRefusedAndThePlayerCanPlayTheNextOne) {
  // The length is given because the text holds zero bytes; without it the string would end after
  // the fifth character. What follows WAVE is no valid chunk.
  root.write_file("/mnt/SD0/USER/bad.wav", std::string("RIFF\x10\0\0\0WAVEjunkjunkjunk", 24));
  ZEL_Video_Dec_Play_Info info = play_info("/mnt/SD0/USER/bad.wav");
  int32_t r = ZEL_Video_Dec_Play_Process(&info);
  EXPECT_NE(r, 1);
  EXPECT_LT(r, 0) << "an open error code";
  EXPECT_EQ(ZEL_Video_Dec_Get_Play_State(), ZEL_VIDEO_DEC_STATE_STOPPED);
  EXPECT_EQ(ctx()->app_state.load(), ZEL_APP_CLOSED);
  // Plays a good file on the same client, to show that the refused open left nothing behind that
  // blocks the next one.
  play_wav();
}

// Reading a file's information builds a whole graph and takes it apart again, hence the six
// deinits and the closed state. Success is 0 here, not 1 as for a play. The list position is kept
// in the player state.
TEST_F(ClientTest, ContentInformationOpensReportsAndClosesAgain) {
  ZEL_Video_Dec_Content_Info info{};
  snprintf(info.path, sizeof info.path, "%s", kWav);
  info.playlist_index = 3;
  EXPECT_EQ(ZEL_Video_Dec_ContentInfo_Process(&info), 0);
  EXPECT_EQ(info.total_time, 20000);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.seekable, 1);
  EXPECT_EQ(ctx()->app_state.load(), ZEL_APP_CLOSED);
  EXPECT_EQ(ZEL_Video_Dec_Player_State.file_index, 3);
  EXPECT_EQ(Graph::get().deinit_count(), 6);
}

// ---- External-output monitor ---------------------------------------------------------

class MonitorTest : public ClientTest {
 protected:
  std::shared_ptr<board::emu::ExtoutDevice> extout() {
    return board::emu::device<board::emu::ExtoutDevice>("/dev/extout_tiny_proc");
  }
  // The payload is copied before the message is dropped, since it belongs to the message. Requests
  // of other types are thrown away on the way.
  std::vector<ZEL_Video_Dec_ExtOut_Info> extout_requests() {
    std::vector<ZEL_Video_Dec_ExtOut_Info> out;
    while (ZEL_Message* m = ZEL_Message_Queue_Pop(ZEL_Video_Dec_Get_Request_List())) {
      if (m->type == 107) out.push_back(*static_cast<ZEL_Video_Dec_ExtOut_Info*>(m->payload));
      ZEL_Message_Drop(m);
    }
    return out;
  }
  // Polls at 5 ms, so a run of 60 ms gives the monitor about twelve looks at the device. It is
  // stopped before the caller reads the requests.
  void run_for(int ms) {
    ZEL_Video_Dec_ExtOut_Set_Poll_Ms(5);
    ASSERT_EQ(ZEL_Video_Dec_ExtOut_Monitor_Create(), 0);
    usleep(static_cast<useconds_t>(ms) * 1000);
    ZEL_Video_Dec_ExtOut_Monitor_Stop();
  }
};

// The cable is in before the monitor starts, so there is no change to see later; it must still be
// reported, and once in spite of the many polls.
TEST_F(MonitorTest, ACablePluggedAtStartIsActedUponOnceInFramebufferMode) {
  ASSERT_NE(extout(), nullptr);
  extout()->force_item(board::display::kExtoutItemMode, 1);
  extout()->set_plugged(true);
  run_for(60);
  auto got = extout_requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mode, 1);
  EXPECT_GT(got[0].width, 0);
  EXPECT_GT(got[0].height, 0);
}

// The same plug with the device in mode 0. Nothing may be posted, which a test can show only for
// the time it runs.
TEST_F(MonitorTest, PlugChangesOutsideFramebufferModePostNothing) {
  ASSERT_NE(extout(), nullptr);
  extout()->force_item(board::display::kExtoutItemMode, 0);
  extout()->set_plugged(true);
  run_for(40);
  EXPECT_TRUE(extout_requests().empty());
}

// Calls the hotplug function without the monitor thread, so the client connection is opened and
// closed by hand. The same unplug posts nothing at first and, once the device is in mode 1, one
// request for mode 0 at 800 by 480.
TEST_F(MonitorTest, UnpluggingReturnsToTheLcdSize) {
  zel_extend_output_client_open();
  ZEL_Video_Dec_ExtOut_Hotplug(0);
  EXPECT_TRUE(extout_requests().empty()) << "the LCD mode posts nothing";
  ASSERT_NE(extout(), nullptr);
  extout()->force_item(board::display::kExtoutItemMode, 1);
  ZEL_Video_Dec_ExtOut_Hotplug(0);
  auto got = extout_requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mode, 0);
  EXPECT_EQ(got[0].width, 800);
  EXPECT_EQ(got[0].height, 480);
  zel_extend_output_client_close();
}

}  // namespace
