// The player's message layer, main-loop step, UI replies, command parser,
// playlist and displays, run in one process without the playback graph.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/zel_error_codes.h"
#include "platform/zel_log.h"
#include "platform/zel_message.h"
#include "player/app/zel_cui_video_dec.h"
#include "player/app/zel_ipc_player.h"
#include "player/app/zel_playlist_video.h"
#include "player/app/zel_ui_video_dec.h"
#include "player/app/zel_video_dec_msg.h"
#include "player/app/zel_video_dec_player.h"
#include "player/app/zel_video_omx_internal.h"
#include "tests/support/board_root.h"
#include "tests/support/child_program.h"

namespace {

// Fixture that plays both sides of the player in one process. Parser and UI calls post to the
// request list, ZEL_Video_Dec_Main_Loop_Step stands for the main thread and moves answers to the
// reply list, and ZEL_UI_Video_Dec_Reply_Pump stands for the UI thread. A test can stop between
// these steps and inspect a message. The lists, the play state and ZEL_UI_Video_Dec_State are
// shared by the whole process, so they are prepared anew for each test.
class PlayerAppTest : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
    ZEL_Video_Dec_Msg_List_Init();
    ZEL_Video_Dec_Msg_Init();
    // Messages posted from here on carry the player's id; both loops discard what carries another
    // program's, so without this the round trips would not run.
    ZEL_Message_Set_Program_Sender_Id(ZEL_SENDER_ID_PLAYER);
    ZEL_Message_Set_Sender_Id(0);
    ZEL_Video_Dec_Set_Play_State(ZEL_VIDEO_DEC_STATE_STOPPED);
    ZEL_UI_Video_Dec_Init();
    ZEL_CUI_Video_Dec_Console_Init();
  }
  void TearDown() override {
    // Whatever a test left queued is released while the lists still exist. Then the layers are
    // taken down in the reverse of SetUp's order, the lists last.
    ZEL_Message_Queue_Drain(ZEL_Video_Dec_Get_Request_List());
    ZEL_Message_Queue_Drain(ZEL_Video_Dec_Get_Reply_List());
    ZEL_CUI_Video_Dec_Console_Deinit();
    ZEL_UI_Video_Dec_Deinit();
    ZEL_Video_Dec_Msg_Deinit();
    ZEL_Video_Dec_Msg_List_Destroy();
  }

  // The oldest request, now the test's (null when none).
  static ZEL_Message* pop_request() { return ZEL_Message_Queue_Pop(ZEL_Video_Dec_Get_Request_List()); }
  static int32_t requests() { return ZEL_Message_Queue_Count(ZEL_Video_Dec_Get_Request_List()); }
  static int32_t replies() { return ZEL_Message_Queue_Count(ZEL_Video_Dec_Get_Reply_List()); }

  // Parses a line with standard error captured; the printed text.
  static std::string parse(const std::string& line, int* result = nullptr) {
    // GoogleTest allows one capture of standard error at a time, so parse must not be called while
    // a test has its own capture open.
    testing::internal::CaptureStderr();
    int r = ZEL_CUI_Video_Dec_Message_Parser(line.c_str());
    if (result != nullptr) *result = r;
    return testing::internal::GetCapturedStderr();
  }

  // Three playlist files in the user folder, listed.
  void make_playlist() {
    for (const char* f : {"/mnt/SD0/USER/zel_1_a.MP4", "/mnt/SD0/USER/zel_2_b.MP4", "/mnt/SD0/USER/zel_3_c.MP4"})
      root.write_file(f, "x");
    // The captured text is thrown away; it just keeps the listing's output out of the test log.
    testing::internal::CaptureStderr();
    ZEL_UI_Video_Dec_Add_Playlist("/mnt/SD0/USER/");
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(ZEL_UI_Video_Dec_State.total_count, 3);
  }
};

// ---- Command table and parser -------------------------------------------------------

TEST_F(PlayerAppTest, TheTableHas38RowsMatchedAsPrefixesOfTheirOwnLength) {
  // The row behind the last command ends the table: a null name and a compare length of 0.
  EXPECT_EQ(ZEL_CUI_Video_Dec_Command_Table[ZEL_CUI_VIDEO_DEC_COMMAND_ROWS].name, nullptr);
  EXPECT_EQ(ZEL_CUI_Video_Dec_Command_Table[ZEL_CUI_VIDEO_DEC_COMMAND_ROWS].compare_length, 0);
  // Each row compares as many letters as its own length says, which can be fewer than the full
  // word: "resum" and "resumeX" both select type 8, and "abc" is taken as type 19. "ex" is too
  // short for any row. "hapath" selects type 66 but returns 0, so a match and a successful result
  // are two different things.
  struct Case {
    const char* line;
    int32_t type;
    int result;
  } cases[] = {
      {"resumeX", 8, 1},  {"resum", 8, 1},        {"extoutput -p9", 36, 1},
      {"abc", 19, 1},     {"hapath", 66, 0},      {"bogus", 0, 0},
      {"", 0, 0},         {"ex", 0, 0},           {"vol", 16, 1},
      {"decinfo", 48, 1}, {"chpgsst -s1", 73, 1}, {"contcap", 49, 1},
      {"content", 27, 1}, {"pts", 81, 1},         {"seek", 13, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Starts at -1, a value no case expects, so a parser that left the result unset would be
    // caught.
    int result = -1;
    std::string err = parse(c.line, &result);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(ZEL_CUI_Video_Dec_Current_Command(), c.type);
    // The help hint must appear exactly when the result is 0, for unknown words and for "hapath"
    // alike.
    EXPECT_EQ(err.find("Edit help") != std::string::npos, c.result == 0);
  }
}

// The commands that go straight to the main thread post their request with
// the options in its payload.
TEST_F(PlayerAppTest, EachDirectCommandPostsItsRequestWithItsOptions) {
  // Each row gives the command line, the message type, the payload's first words as integers and
  // whether the payload already belongs to the message when it is posted.
  struct Case {
    const char* line;
    int32_t type;
    std::vector<int32_t> words;  // leading payload words; empty: no payload
    bool owned;
  } cases[] = {
      {"open", ZEL_VIDEO_DEC_MSG_OPEN, {0}, false},
      {"close", ZEL_VIDEO_DEC_MSG_CLOSE, {0, 0}, true},
      {"scan -s-4", ZEL_VIDEO_DEC_MSG_SCAN, {1, 0, 0}, false},
      {"vol -l30", ZEL_VIDEO_DEC_MSG_VOLUME, {30}, true},
      {"mute on", ZEL_VIDEO_DEC_MSG_VOLUME, {0}, true},
      {"contcap -i3", ZEL_VIDEO_DEC_MSG_CAPTURE, {3, 0}, true},
      {"rot", ZEL_VIDEO_DEC_MSG_ROTATE, {}, true},
      {"zoom -x1 -y2 -w3 -h4", ZEL_VIDEO_DEC_MSG_ZOOM, {1, 2, 3, 4}, false},
      {"exit", ZEL_VIDEO_DEC_MSG_EXIT, {0}, false},
      {"decinfo", ZEL_VIDEO_DEC_MSG_DECODING_INFO, {}, true},
      {"measure", ZEL_VIDEO_DEC_MSG_MEASURE, {}, true},
      {"scr", ZEL_VIDEO_DEC_MSG_SCREEN_MODE, {}, true},
      {"destres -x0 -y8 -w1920 -h1080", ZEL_VIDEO_DEC_MSG_DESTINATION, {0, 8, 1920, 1080}, false},
      {"stlst", ZEL_VIDEO_DEC_MSG_STREAM_LIST, {}, true},
      {"selst -s5", ZEL_VIDEO_DEC_MSG_SELECT_STREAM, {0, 5, 0, 0, 0}, false},
      {"chvst -s6", ZEL_VIDEO_DEC_MSG_CHANGE_STREAM, {0, 6, 0, 0, 0}, false},
      {"chast -s7", ZEL_VIDEO_DEC_MSG_CHANGE_STREAM, {0, 0, 7, 0, 0}, false},
      {"chsst -s8", ZEL_VIDEO_DEC_MSG_CHANGE_STREAM, {0, 0, 0, 8, 0}, false},
      {"chpgsst -s9", ZEL_VIDEO_DEC_MSG_CHANGE_STREAM, {0, 0, 0, 0, 9}, false},
      {"chnvst -s3", ZEL_VIDEO_DEC_MSG_NEXT_STREAM, {3}, false},
      {"pts77", ZEL_VIDEO_DEC_MSG_PTS, {77}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    parse(c.line);
    // Exactly one request: the previous round popped its own, so an extra or missing message shows
    // up at the line that caused it.
    ASSERT_EQ(requests(), 1);
    ZEL_Message* m = pop_request();
    EXPECT_EQ(m->type, c.type);
    EXPECT_EQ(m->msg_class, ZEL_MESSAGE_CLASS_REQUEST);
    EXPECT_EQ(m->sender_id, ZEL_SENDER_ID_PLAYER);
    EXPECT_EQ(m->payload_owned == 1, c.owned);
    // The two marks exclude each other: a request that owns its payload has no reply callback, and
    // one that does not own it has one, because the payload then comes back with the answer.
    EXPECT_EQ(m->reply_callback == nullptr, c.owned);
    if (c.words.empty()) {
      EXPECT_EQ(m->payload, nullptr);
    } else {
      // The payload may be longer than the words listed, since only its beginning is compared.
      ASSERT_GE(m->payload_size, static_cast<int32_t>(c.words.size() * 4));
      std::vector<int32_t> got(c.words.size());
      memcpy(got.data(), m->payload, got.size() * 4);
      EXPECT_EQ(got, c.words);
    }
    if (c.type == ZEL_VIDEO_DEC_MSG_SCAN) {
      // The speed is a float and cannot be compared as an integer word. The line "scan -s-4" also
      // shows that a minus right after the option letter belongs to the number.
      EXPECT_FLOAT_EQ(static_cast<ZEL_Video_Dec_Scan_Info*>(m->payload)->speed, -4.0f);
    }
    ZEL_Message_Drop(m);
  }
  // The stream-information request carries its own copy of the path.
  parse("sst -f/mnt/SD0/a.mp4");
  ZEL_Message* m = pop_request();
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(static_cast<ZEL_Video_Dec_Stream_Info*>(m->payload)->path, "/mnt/SD0/a.mp4");
  parse("sst -f/mnt/SD0/b.mp4");
  // The second line is parsed while the first message is still held. Had the path been kept in a
  // buffer common to both, the first message would now read b.mp4. The second request stays queued
  // until TearDown drains it.
  EXPECT_STREQ(static_cast<ZEL_Video_Dec_Stream_Info*>(m->payload)->path, "/mnt/SD0/a.mp4");
  ZEL_Message_Drop(m);
}

TEST_F(PlayerAppTest, PtsTakesTheNumberRightAfterTheWord) {
  // The number follows without a space or an option letter. A bare "pts" is not refused: it posts
  // the value 0.
  for (auto [line, value] : {std::pair{"pts1234", 1234}, std::pair{"pts", 0}}) {
    parse(line);
    ZEL_Message* m = pop_request();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type, ZEL_VIDEO_DEC_MSG_PTS);
    EXPECT_EQ(static_cast<ZEL_Video_Dec_Value_Info*>(m->payload)->value, value);
    ZEL_Message_Free(m);
  }
}

// Options are found only where a token begins with them: the letters of a
// path are never options.
TEST_F(PlayerAppTest, PlayOptionsAreTheirOwnTokensAndAPathOutsideThePlaylistPlaysAsEntryOne) {
  // The path is built to mislead a plain text search: it contains "-dir", "-a" and "-i5". In the
  // first case an_flag must stay 0 despite the "-a" in the name; in the second it is 1 because
  // "-a" stands as a token of its own.
  const std::string file = "/mnt/SD0/my-dir/x-a-i5.mp4";
  root.write_file(file, "x");
  struct Case {
    std::string line;
    int32_t an_flag, d_value, start;
  } cases[] = {
      {"play -f" + file + " -t300", 0, 0, 300},
      {"play -a -d7 -f" + file, 1, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    parse(c.line);
    ZEL_Message* m = pop_request();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->type, ZEL_VIDEO_DEC_MSG_PLAY);
    auto* p = static_cast<ZEL_Video_Dec_Play_Info*>(m->payload);
    EXPECT_EQ(m->payload_size, static_cast<int32_t>(sizeof(ZEL_Video_Dec_Play_Info)));
    EXPECT_STREQ(p->path, file.c_str());
    EXPECT_EQ(p->an_flag, c.an_flag);
    EXPECT_EQ(p->d_value, c.d_value);
    EXPECT_EQ(p->start_time, c.start);
    // No playlist has been built, so the path cannot be found in one; it is presented as track 1
    // of 1.
    EXPECT_EQ(p->playlist_index, 1);
    EXPECT_EQ(p->track_count, 1);
    ZEL_Message_Drop(m);
  }
}

TEST_F(PlayerAppTest, PrevAndNextFromTheCommandsWrapEvenWithoutRepeat) {
  make_playlist();
  ZEL_UI_Video_Dec_Set_Play_Mode(ZEL_PLAYLIST_NO_REPEAT);
  // The playlist's cursor and the UI's index are two separate values, so both are put on the first
  // entry.
  ZEL_Playlist_Video_Seek_Index(1);
  ZEL_UI_Video_Dec_State.current_index = 1;
  parse("prev");
  ZEL_Message* m = pop_request();
  ASSERT_NE(m, nullptr);
  // Going back from entry 1 lands on entry 3 although the mode forbids repeating. The check of
  // play_mode further down makes sure that the mode is still the user's afterwards.
  EXPECT_EQ(static_cast<ZEL_Video_Dec_Play_Info*>(m->payload)->playlist_index, 3);
  EXPECT_STREQ(static_cast<ZEL_Video_Dec_Play_Info*>(m->payload)->file_name, "zel_3_c.MP4");
  ZEL_Message_Drop(m);
  EXPECT_EQ(ZEL_UI_Video_Dec_State.play_mode, ZEL_PLAYLIST_NO_REPEAT);
  // The UI call itself keeps "no repeat" at the end of the list.
  testing::internal::CaptureStderr();
  // The list now stands at its last entry, so a step forward has nowhere to go; it must print the
  // refusal and post nothing.
  ZEL_UI_Video_Dec_Next(nullptr, 0, 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("No repeat"), std::string::npos);
  EXPECT_EQ(requests(), 0);
}

TEST_F(PlayerAppTest, RefusalsOfTheUiLayerPostNothing) {
  // With a total of 1000 the seek to 10 is within range, so the stopped state is what refuses it.
  ZEL_UI_Video_Dec_State.total_time = 1000;
  ZEL_UI_Video_Dec_State.play_state.store(ZEL_VIDEO_DEC_STATE_STOPPED);
  // A null text means that the wording is not checked, just that no request was posted.
  struct Case {
    const char* line;
    const char* text;
  } refused[] = {
      {"seek -t10", "This State don't execute your command"},
      {"pause", nullptr},
      {"resume", nullptr},
      {"ab -m0", nullptr},
      {"vdtime -d3", nullptr},
      {"zoom -x1 -y2 -w3", nullptr},
      {"destres -x0 -y0 -w1920", "W : 1920, H : 0"},
      {"mode", "invalid cmd!!"},
      {"list", "There is wrong cmd option"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.line);
    std::string err = parse(c.line);
    if (c.text != nullptr) {
      EXPECT_NE(err.find(c.text), std::string::npos) << err;
    }
    EXPECT_EQ(requests(), 0);
  }
  // While playing, the seek is bounded by the track's total time.
  ZEL_UI_Video_Dec_State.play_state.store(ZEL_VIDEO_DEC_STATE_PLAYING);
  // The bound includes the end: with a total of 1000 a seek to 1001 is refused, while 1000 is
  // posted.
  EXPECT_NE(parse("seek -t1001").find("The Seek Time is out of Track total Time"), std::string::npos);
  EXPECT_EQ(requests(), 0);
  parse("seek -t1000");
  EXPECT_EQ(requests(), 1);
  // A negative time is refused by the posting function itself, whatever the parser let through,
  // and the list keeps its single request.
  EXPECT_EQ(ZEL_Video_Dec_Post_Seek(-1, 0), -1);
  EXPECT_EQ(requests(), 1);
}

TEST_F(PlayerAppTest, VolumeIsClampedToTheMixersRange) {
  // Two limits are at work. The printed range runs to 127, but the level sent never exceeds 100.
  // So 120 is within the printed range and is still sent as 100, without the range text; 150 and
  // -5 get the range text and are sent as 100 and 0.
  for (auto [line, level, shown] : {std::tuple{"vol -l150", 100, "Set Volume Level 0 ~ 127"},
                                    std::tuple{"vol -l120", 100, "#Current Volume Level = 100"},
                                    std::tuple{"vol -l-5", 0, "Set Volume Level 0 ~ 127"},
                                    std::tuple{"vol -l40", 40, "#Current Volume Level = 40"}}) {
    SCOPED_TRACE(line);
    EXPECT_NE(parse(line).find(shown), std::string::npos);
    ZEL_Message* m = pop_request();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(static_cast<ZEL_Video_Dec_Volume_Info*>(m->payload)->level, level);
    EXPECT_EQ(m->payload_owned, 1);
    ZEL_Message_Free(m);
  }
}

// ---- Message round trips and the main loop ---------------------------------------------

TEST_F(PlayerAppTest, ARequestComesBackWithItsOwnPayloadWhichTheUiFreesOnce) {
  root.write_file("/mnt/SD0/a.mp4", "x");
  // Posting returns the list's new length, here 1.
  ASSERT_EQ(ZEL_Video_Dec_Post_Play("/mnt/SD0/a.mp4", 0, 0, 0, 0, nullptr, 0), 1);
  void* sent = nullptr;
  {
    // The head is looked at in place and not popped, so that the main loop step below still finds
    // it.
    ZEL_Message* head = ZEL_Video_Dec_Get_Request_List()->head->message;
    sent = head->payload;
    EXPECT_EQ(head->payload_owned, 0);
  }
  EXPECT_EQ(ZEL_Video_Dec_Main_Loop_Step(), 1);
  ASSERT_EQ(replies(), 1);
  ZEL_Message* done = ZEL_Video_Dec_Get_Reply_List()->head->message;
  // The same pointer comes back: the payload travels with the message and is not copied. Ownership
  // flips from 0 to 1 on the way, and this tells the UI side to free it, so a sender must not free
  // it as well.
  EXPECT_EQ(done->payload, sent);
  EXPECT_EQ(done->msg_class, ZEL_MESSAGE_CLASS_DONE);
  EXPECT_EQ(done->payload_owned, 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ZEL_UI_Video_Dec_Reply_Pump(), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(replies(), 0);
  // The UI copied the path into its own state, so it can be read after the reply and its payload
  // are gone.
  EXPECT_STREQ(ZEL_UI_Video_Dec_State.content_path, "/mnt/SD0/a.mp4");
}

TEST_F(PlayerAppTest, AStopWithNothingPlayingReturnsAfterItsDoneMessageIsQueued) {
  std::atomic<bool> returned{false};
  // The stop blocks its caller until the main loop has dealt with it, so it needs a thread of its
  // own while this thread acts as the main loop. The flag is atomic because both threads touch it.
  std::thread ui([&] {
    ZEL_Video_Dec_Post_Stop_Wait();
    returned = true;
  });
  while (!returned) ZEL_Video_Dec_Main_Loop_Step();
  ui.join();
  // No waiting is needed here: once the post has returned, its done message must already be in the
  // list.
  ASSERT_EQ(replies(), 1);
  ZEL_Message* done = ZEL_Message_Queue_Pop(ZEL_Video_Dec_Get_Reply_List());
  EXPECT_EQ(done->type, ZEL_VIDEO_DEC_MSG_STOP);
  // Stopping when nothing plays counts as success, not as an error.
  EXPECT_EQ(static_cast<ZEL_Video_Dec_Stop_Info*>(done->payload)->result, 0);
  ZEL_Message_Free(done);
}

// The exit request came first and the main loop ended: a stop posted behind
// it must not leave its poster waiting.
TEST_F(PlayerAppTest, TheDrainReleasesAStopThatWillNeverBeServed) {
  std::thread ui([] { ZEL_Video_Dec_Post_Stop_Wait(); });
  while (requests() == 0) usleep(1000);
  // The loop above waits until the stop is really queued. Draining an empty list first would
  // release nobody, and the join below would hang.
  ZEL_Video_Dec_Drain_Queue();
  ui.join();
  EXPECT_EQ(requests(), 0);
  // The poster was released without an answer: a drained request produces no done message.
  EXPECT_EQ(replies(), 0);
}

// The same at shut-down: the UI thread posts a stop after the main loop has
// ended, and the main thread waiting for the UI's last signal still gets it.
TEST_F(PlayerAppTest, WaitingForTheUiReleasesAStopPostedAfterTheLoopEnded) {
  ZEL_Video_Dec_Player_Init();
  // The thread can signal its exit only after its stop has been released. A main thread that
  // merely waited for the signal would leave both waiting for each other, so
  // ZEL_Video_Dec_Wait_UI_Exit has to release the stop as well.
  std::thread ui([] {
    ZEL_Video_Dec_Post_Stop_Wait();
    ZEL_Video_Dec_Signal_UI_Exit();
  });
  ZEL_Video_Dec_Wait_UI_Exit();
  ui.join();
  EXPECT_EQ(requests(), 0);
  ZEL_Video_Dec_Player_Deinit();
}

TEST_F(PlayerAppTest, TheExitEndsTheLoopAndWhatIsQueuedBehindItIsFreedUnanswered) {
  ASSERT_EQ(ZEL_Video_Dec_Post_Exit(), 1);
  ASSERT_EQ(ZEL_Video_Dec_Post_Content_Info("/mnt/SD0/a.mp4", 1), 2);
  // A step returns 0 when the loop must end and 1 when it goes on. The content request queued
  // second has not been touched yet.
  EXPECT_EQ(ZEL_Video_Dec_Main_Loop_Step(), 0);
  ZEL_Video_Dec_Drain_Queue();
  EXPECT_EQ(requests(), 0);
  // The single reply belongs to the exit. The content request was freed by the drain, and nobody
  // is told about it.
  ASSERT_EQ(replies(), 1);
  ZEL_UI_Video_Dec_State.play_state.store(2);
  ASSERT_EQ(ZEL_UI_Video_Dec_Reply_Pump(), 1);
}

TEST_F(PlayerAppTest, AFullListDropsTheNewMessageWithItsPayload) {
  // The return value counts up with the list, from 1 to the limit; the modulo keeps the level
  // between 0 and 99.
  for (int i = 0; i < ZEL_MESSAGE_QUEUE_LIMIT; ++i) ASSERT_EQ(ZEL_Video_Dec_Post_Volume(i % 100), i + 1);
  EXPECT_EQ(ZEL_Video_Dec_Post_Volume(5), -1);
  // No main loop runs in this test, so a stop that waited after being refused would never return.
  EXPECT_EQ(ZEL_Video_Dec_Post_Stop_Wait(), -1) << "a refused stop must not wait";
  EXPECT_EQ(requests(), ZEL_MESSAGE_QUEUE_LIMIT);
}

// A message of another program's sender id is dropped without running.
TEST_F(PlayerAppTest, AForeignSenderIsDroppedByBothLoops) {
  // Messages take the sender's id when they are posted. One request and one UI message are posted
  // under the recorder's id, then the player's id is restored before the loops look at them.
  ZEL_Message_Set_Program_Sender_Id(ZEL_SENDER_ID_RECORDER);
  ZEL_Message_Set_Sender_Id(0);
  ZEL_Video_Dec_Post_Exit();
  ZEL_Video_Dec_Post_Error(static_cast<int32_t>(ZEL_ERROR_WRONG_FILE_NAME));
  ZEL_Message_Set_Program_Sender_Id(ZEL_SENDER_ID_PLAYER);
  ZEL_Message_Set_Sender_Id(0);
  // An exit from the player itself would give 0 here; 1 shows that the foreign one was taken off
  // without ending the loop.
  EXPECT_EQ(ZEL_Video_Dec_Main_Loop_Step(), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ZEL_UI_Video_Dec_Reply_Pump(), 1);
  // The foreign error message was removed, since the pump counted it, but it printed nothing.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(replies(), 0);
}

// The end-of-file done message tells the controller "player eos", whatever
// the main thread answered.
TEST_F(PlayerAppTest, AnEndOfFileReplySendsPlayerEos) {
  // The queues belong to the system, not to the process, so the test uses keys of its own and
  // removes leftovers first. The keys must be in the environment before ZEL_Video_Dec_IPC_Init.
  zeltest::IpcKeys keys = zeltest::fresh_ipc_keys();
  zeltest::remove_ipc(keys);
  setenv("ZEL_IPC_STATUS_KEY", std::to_string(keys.status).c_str(), 1);
  setenv("ZEL_IPC_REQUEST_KEY", std::to_string(keys.request).c_str(), 1);
  setenv("ZEL_IPC_REPLY_KEY", std::to_string(keys.reply).c_str(), 1);
  setenv("ZEL_IPC_REMOVE_AT_EXIT", "1", 1);
  ASSERT_EQ(ZEL_Video_Dec_IPC_Init(), 0);
  ZEL_Video_Dec_Post_EOF();
  ZEL_Message* eof = pop_request();
  // An error is written into the answer by hand and the message dispatched directly, to show that
  // "player eos" goes out even when the main thread found no next track.
  static_cast<ZEL_Video_Dec_Play_Info*>(eof->payload)->result = static_cast<int32_t>(ZEL_ERROR_NO_REPEAT);
  ZEL_Video_Dec_Message_Dispatch(eof);
  ASSERT_EQ(ZEL_UI_Video_Dec_Reply_Pump(), 1);
  zeltest::Reply r{};
  EXPECT_TRUE(zeltest::receive_reply(keys.reply, &r, 1000));
  EXPECT_EQ(r.mtype, 2);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.value, 1);
  // A response of kind 3 is refused, and the short wait that follows makes sure that nothing was
  // sent all the same.
  EXPECT_EQ(ipc_send_response(3, 1), -1);
  EXPECT_FALSE(zeltest::receive_reply(keys.reply, &r, 50));
  ZEL_Video_Dec_IPC_Deinit();
  // The reply queue must be gone after the deinit, as ZEL_IPC_REMOVE_AT_EXIT asked; otherwise it
  // would outlive the process.
  EXPECT_FALSE(zeltest::queue_exists(keys.reply));
}

// ---- Playlist ------------------------------------------------------------------------------

// One step from an index in a play mode: where it lands and what it returns.
struct Move {
  int32_t mode, from;
  bool next;
  // Entries are numbered from 1. A result of -1 means that the mode allows no step; the index then
  // stays where it was.
  int32_t to, result;
};

// Mode and cursor are set again for each row, so rows do not depend on one another. Random mode is
// not among the rows, since its target depends on the time.
void expect_moves(std::initializer_list<Move> moves) {
  for (const Move& c : moves) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " from " << c.from << (c.next ? " next" : " prev"));
    ZEL_Playlist_Video_Set_Play_Mode(c.mode);
    ZEL_Playlist_Video_Seek_Index(c.from);
    EXPECT_EQ(c.next ? ZEL_Playlist_Video_Next() : ZEL_Playlist_Video_Prev(), c.result);
    EXPECT_EQ(ZEL_Playlist_Video_Get_Current_Index(), c.to);
    // The entry's own number must match its place in the list, or the UI would show the wrong
    // track.
    EXPECT_EQ(ZEL_Playlist_Video_Get_Current_Entry()->index, c.to);
  }
}

TEST_F(PlayerAppTest, ThePlaylistKeepsOrderedZelMp4Files) {
  // Four of these files belong in the list of the EVENT folder, one of them from a subfolder. The
  // others each break one rule: another prefix, a hidden name, the CAPTURE folder, a wrong
  // extension, and a folder that is not scanned at first.
  for (const char* f :
       {"/mnt/SD0/EVENT/zel_y_0002.MP4", "/mnt/SD0/EVENT/zel_x_0001.mp4", "/mnt/SD0/EVENT/sub/zel_a_0001.MP4",
        "/mnt/SD0/EVENT/other_0001.MP4", "/mnt/SD0/EVENT/.zel_h_0000.MP4", "/mnt/SD0/EVENT/CAPTURE/zel_c_0000.MP4",
        "/mnt/SD0/EVENT/zel_t_0000.txt", "/mnt/SD0/EVENT/zel_a_0009.MP4", "/mnt/SD0/USER/zel_b_0009.MP4"})
    root.write_file(f, "x");
  auto names = [] {
    std::vector<std::string> out;
    for (int32_t i = 1; i <= ZEL_Playlist_Video_Get_Count(); ++i) out.push_back(ZEL_Playlist_Video_Get_Entry(i)->name);
    return out;
  };
  testing::internal::CaptureStderr();
  ZEL_UI_Video_Dec_Add_Playlist("/mnt/SD0/EVENT/");
  testing::internal::GetCapturedStderr();
  // Ordered by the path text after "zel_" and one character: "_0001.MP4"
  // before "_0001.mp4".
  EXPECT_EQ(names(),
            (std::vector<std::string>{"zel_a_0001.MP4", "zel_x_0001.mp4", "zel_y_0002.MP4", "zel_a_0009.MP4"}));
  EXPECT_EQ(ZEL_UI_Video_Dec_State.current_index, 1);
  EXPECT_STREQ(ZEL_UI_Video_Dec_State.track_name, "zel_a_0001.MP4");
  // Equal keys are ordered by the character after "zel_", whichever folder
  // was scanned first.
  ZEL_Playlist_Video_Clear_Filelist();
  // Scanning and listing are separate steps: each ZEL_Playlist_Video_Get_Filelist call adds to the
  // scan result, and ZEL_Playlist_Video_Add turns that result into playlist entries. USER is
  // scanned first here, yet its file with the key _0009 comes after the one from EVENT, because
  // 'a' sorts before 'b'.
  ZEL_Playlist_Video_Get_Filelist("/mnt/SD0/USER/", 4);
  ZEL_Playlist_Video_Get_Filelist("/mnt/SD0/EVENT/", 4);
  ZEL_Playlist_Video_Clear();
  ZEL_Playlist_Video_Add(4);
  EXPECT_EQ(names(), (std::vector<std::string>{"zel_a_0001.MP4", "zel_x_0001.mp4", "zel_y_0002.MP4", "zel_a_0009.MP4",
                                               "zel_b_0009.MP4"}));
}

// The recorder's folders as it leaves them (head files of both channels,
// the event's, a user and a parking recording) and one "zel_" file.
class RecordingPlaylist : public PlayerAppTest {
 protected:
  void SetUp() override {
    // The base fixture has to come first; it prepares the message lists and the UI state that the
    // listing calls use.
    PlayerAppTest::SetUp();
    for (const char* f : {"/mnt/SD0/INFINITE/REC_20261219_090010_1.mp4", "/mnt/SD0/INFINITE/REC_20261219_090010_0.mp4",
                          "/mnt/SD0/INFINITE/REC_20261219_090000_1.mp4", "/mnt/SD0/INFINITE/REC_20261219_090000_0.mp4",
                          "/mnt/SD0/EVENT/EVT_20261219_090005_1.mp4", "/mnt/SD0/EVENT/EVT_20261219_090005_0.mp4",
                          "/mnt/SD0/USER/USR_20261219_085900_0.mp4", "/mnt/SD0/PARKING/PRK_20261219_085950_0.mp4",
                          "/nand2/video/zel_a20261219_090003.mp4", "/mnt/SD0/INFINITE/REC_20261219_090020_0.txt",
                          "/mnt/SD0/INFINITE/MDI_20261219_090000_0.mp4", "/mnt/SD0/CAPTURE/REC_20261219_090000_0.mp4"})
      root.write_file(f, "x");
  }
  static std::vector<std::string> names() {
    std::vector<std::string> out;
    for (int32_t i = 1; i <= ZEL_Playlist_Video_Get_Count(); ++i) out.push_back(ZEL_Playlist_Video_Get_Entry(i)->name);
    return out;
  }
  // Each call appends to the playlist, so the order in which a test adds folders decides the order
  // of the groups.
  static void add(const char* folder) {
    testing::internal::CaptureStderr();
    ZEL_UI_Video_Dec_Add_Playlist(folder);
    testing::internal::GetCapturedStderr();
  }
};

TEST_F(RecordingPlaylist, RecordingsAreListedByTimeAndChannelBesideZelFiles) {
  // At start every folder is scanned and appended in turn.
  for (const char* folder :
       {"/mnt/SD0/EVENT/", "/mnt/SD0/INFINITE/", "/mnt/SD0/PARKING/", "/mnt/SD0/USER/", "/nand2/video/"})
    add(folder);
  // The sort works within one call: an event of 09:00:05 stands before a recording of 09:00:00
  // because its folder was added first. Inside a folder the time decides, then channel 0 before
  // channel 1.
  EXPECT_EQ(names(), (std::vector<std::string>{
                         "EVT_20261219_090005_0.mp4", "EVT_20261219_090005_1.mp4", "REC_20261219_090000_0.mp4",
                         "REC_20261219_090000_1.mp4", "REC_20261219_090010_0.mp4", "REC_20261219_090010_1.mp4",
                         "PRK_20261219_085950_0.mp4", "USR_20261219_085900_0.mp4", "zel_a20261219_090003.mp4"}));
  // EVENT gives 2 entries, INFINITE 4, and the other three folders 1 each.
  EXPECT_EQ(ZEL_UI_Video_Dec_State.total_count, 9);

  // One scan of the whole card orders its recordings by time string, the
  // channel breaking ties; a "zel_" file's key is the text five characters
  // after "zel_", here a time string too.
  ZEL_Playlist_Video_Clear();
  // Both the playlist and the scan result have to be emptied, or the old entries would be listed
  // again beside the new ones.
  ZEL_Playlist_Video_Clear_Filelist();
  ZEL_Playlist_Video_Get_Filelist("/mnt/SD0/", 4);
  ZEL_Playlist_Video_Get_Filelist("/nand2/video/", 4);
  ZEL_Playlist_Video_Add(4);
  EXPECT_EQ(names(), (std::vector<std::string>{
                         "USR_20261219_085900_0.mp4", "PRK_20261219_085950_0.mp4", "REC_20261219_090000_0.mp4",
                         "REC_20261219_090000_1.mp4", "zel_a20261219_090003.mp4", "EVT_20261219_090005_0.mp4",
                         "EVT_20261219_090005_1.mp4", "REC_20261219_090010_0.mp4", "REC_20261219_090010_1.mp4"}));
  // The text file was scanned but is no movie; the motion store's name and
  // the capture folder are not recordings to play.
  EXPECT_EQ(ZEL_Playlist_Video_Scan_Count(), 10);
}

TEST_F(RecordingPlaylist, PreviousNextAndRandomMoveByThePlayMode) {
  ZEL_Playlist_Video_Clear_Filelist();
  ZEL_Playlist_Video_Get_Filelist("/mnt/SD0/", 4);
  ZEL_Playlist_Video_Get_Filelist("/nand2/video/", 4);
  ASSERT_EQ(ZEL_Playlist_Video_Add(4), 1);
  const int32_t n = ZEL_Playlist_Video_Get_Count();
  ASSERT_EQ(n, 9);
  // Mode 0 stops at the end with -1, but a step back from entry 1 stays there and still returns 1.
  // Mode 1 stays on the same entry, mode 2 wraps both ways (9 to 1, 1 to 9), and mode 4 stays at
  // either end while returning 1. A caller can therefore not take a result of 1 as proof of a
  // move.
  expect_moves({
      {0, 4, true, 5, 1},
      {0, 9, true, 9, -1},
      {0, 4, false, 3, 1},
      {0, 1, false, 1, 1},
      {1, 4, true, 4, 1},
      {1, 4, false, 4, 1},
      {2, 4, true, 5, 1},
      {2, 9, true, 1, 1},
      {2, 4, false, 3, 1},
      {2, 1, false, 9, 1},
      {4, 9, true, 9, 1},
      {4, 1, false, 1, 1},
  });

  // Random: the generator is seeded with the time in seconds at every pick,
  // so the pick is that seed's first value modulo the count, plus one, and
  // both directions pick the same within one second.
  ZEL_Playlist_Video_Set_Play_Mode(ZEL_PLAYLIST_RANDOM);
  // The expected pick depends on the second in which both steps ran, so an attempt that crossed
  // into the next second is discarded and repeated.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const time_t before = time(nullptr);
    ZEL_Playlist_Video_Next();
    const int32_t by_next = ZEL_Playlist_Video_Get_Current_Index();
    // The cursor is moved off the first pick, so that ending there again must come from the second
    // pick and not from standing still.
    ZEL_Playlist_Video_Seek_Index(by_next == 1 ? 2 : 1);
    ZEL_Playlist_Video_Prev();
    const int32_t by_prev = ZEL_Playlist_Video_Get_Current_Index();
    if (time(nullptr) != before) continue;  // a second boundary in between: again
    // Repeats the playlist's calculation with the same seed. With 9 entries a first value of 22
    // would give 22 % 9 + 1 = 5.
    srand(static_cast<unsigned>(before));
    const int32_t want = static_cast<int32_t>(static_cast<unsigned>(rand()) % static_cast<unsigned>(n)) + 1;
    EXPECT_EQ(by_next, want);
    EXPECT_EQ(by_prev, want);
    EXPECT_STREQ(ZEL_Playlist_Video_Get_Current_Path(), ZEL_Playlist_Video_Get_Entry(want)->full_path);
    break;
  }
}

TEST_F(RecordingPlaylist, ThePlaylistDisplayShowsTheFolderOfTheUisEntryAndLeavesTheCurrentOne) {
  auto display = [] {
    testing::internal::CaptureStderr();
    ZEL_CUI_Display_Video_Dec_Playlist_Info();
    return testing::internal::GetCapturedStderr();
  };
  EXPECT_NE(display().find("#Current Play Folder =    \n"), std::string::npos);  // empty: no folder
  add("/mnt/SD0/EVENT/");
  add("/mnt/SD0/INFINITE/");
  // The UI's index and the playlist's cursor are set apart on purpose: entry 3 is the first one
  // from INFINITE, behind the two from EVENT, while the cursor stays on an EVENT entry. The folder
  // printed shows which of the two the display follows.
  ZEL_UI_Video_Dec_State.current_index = 3;
  ZEL_Playlist_Video_Seek_Index(1);
  const std::string out = display();
  EXPECT_NE(out.find("#Current Play Folder = /mnt/SD0/INFINITE   \n"), std::string::npos) << out;
  // The wording is matched exactly as the display prints it; 2 event files and 4 recordings make
  // 6.
  EXPECT_NE(out.find("#Toal Track Number = 6\n"), std::string::npos) << out;
  // To print, the display may look at another entry, but it must leave the cursor where it was, or
  // the next step would start from the wrong track.
  EXPECT_EQ(ZEL_Playlist_Video_Get_Current_Index(), 1);
}

TEST_F(PlayerAppTest, ThePlaylistMovesByThePlayMode) {
  make_playlist();
  // The same rules at the ends of a list of three: mode 0 refuses to go past 3, mode 2 wraps from
  // 3 to 1 and from 1 to 3, mode 4 stays put.
  expect_moves({
      {0, 3, true, 3, -1},
      {0, 1, false, 1, 1},
      {0, 2, true, 3, 1},
      {1, 2, true, 2, 1},
      {2, 3, true, 1, 1},
      {2, 1, false, 3, 1},
      {4, 3, true, 3, 1},
      {4, 1, false, 1, 1},
  });
  ZEL_Playlist_Video_Set_Play_Mode(ZEL_PLAYLIST_RANDOM);
  ZEL_Playlist_Video_Next();
  // The pick depends on the clock, so this test checks the range alone.
  EXPECT_GE(ZEL_Playlist_Video_Get_Current_Index(), 1);
  EXPECT_LE(ZEL_Playlist_Video_Get_Current_Index(), 3);
  // Deleting renumbers; deleting what is not listed makes the first current.
  EXPECT_EQ(ZEL_Playlist_Video_Delete_File("/mnt/SD0/USER/zel_1_a.MP4"), 1);
  EXPECT_EQ(ZEL_Playlist_Video_Get_Entry(1)->index, 1);
  // With the first entry gone, the third moves up to place 2.
  EXPECT_STREQ(ZEL_Playlist_Video_Get_Entry(2)->name, "zel_3_c.MP4");
  ZEL_Playlist_Video_Seek_Index(2);
  // The result is 1 whether or not the file was listed, so it does not tell the caller if anything
  // was deleted. The visible effect is the cursor going from 2 back to 1.
  EXPECT_EQ(ZEL_Playlist_Video_Delete_File("/nowhere.MP4"), 1);
  EXPECT_EQ(ZEL_Playlist_Video_Get_Current_Index(), 1);
}

// ---- Displays ------------------------------------------------------------------------------

TEST_F(PlayerAppTest, TimesPrintAsHoursMinutesSecondsAndMilliseconds) {
  // 3725 seconds are 3600 + 2 * 60 + 5. The extra 999 ms in the current time must not round up, so
  // both print as 1:2:5, without leading zeros, and differ in the millisecond figure alone.
  ZEL_UI_Video_Dec_State.total_time = 3725000;  // 1 h 2 min 5 s
  ZEL_UI_Video_Dec_State.current_time = 3725999;
  ZEL_UI_Video_Dec_State.ab_a_time = 3725000;
  // In this state the repeat display shows the start time only; the checks below make sure that
  // neither "Cleared" nor "Working" is printed.
  ZEL_UI_Video_Dec_State.ab_state = 2;
  testing::internal::CaptureStderr();
  ZEL_CUI_Display_Video_Dec_Seek_Info();
  ZEL_CUI_Display_Video_AB_Repeat_Info();
  ZEL_CUI_Display_Video_Dec_Stop_Info();
  std::string err = testing::internal::GetCapturedStderr();
  // The match runs across the line break into the next line's prefix, so it also fixes that each
  // line starts with the name of the function that printed it.
  EXPECT_NE(err.find("] # Track Stop  Time =3725999(ms)\n[ZEL_CUI_Display_Video_Dec_Stop_Info] ["), std::string::npos)
      << err;
  EXPECT_NE(err.find("#Track Total Time[h:m:s](ms) = [1:2:5](3725000ms) \n"), std::string::npos) << err;
  EXPECT_NE(err.find("#Track Current Time[h:m:s](ms) = [1:2:5](3725999ms) \n"), std::string::npos);
  EXPECT_NE(err.find("Start Time[h:m:s](ms) = [1:2:5](3725000ms)  \n"), std::string::npos);
  EXPECT_EQ(err.find("Cleared"), std::string::npos);
  EXPECT_EQ(err.find("Working"), std::string::npos);
  EXPECT_NE(err.find("[ZEL_CUI_Display_Video_Dec_Seek_Info] ["), std::string::npos);

  // The contents display and the volume display's refusal of a level
  // beyond the mixer's.
  testing::internal::CaptureStderr();
  ZEL_CUI_Display_Video_Contents_Info();
  ZEL_CUI_Display_Video_Dec_Volume_Info(-1);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("#Track Total Time[h:m:s](ms) = [1:2:5](3725000ms) \n"), std::string::npos) << err;
  EXPECT_NE(err.find("############ Set Volume Level 0 ~ 127 #############\n"), std::string::npos) << err;
  // The out-of-range level prints the range and ends there: the heading of the normal volume
  // display must be missing.
  EXPECT_EQ(err.find("Volume Information"), std::string::npos) << err;
}

TEST_F(PlayerAppTest, TheDecodingInformationWithoutContentsStillShowsVolumeModeAndMute) {
  // With these two values the display finds no label to print, so the checks expect the volume
  // line but neither "Play Mode" nor "Mute Mode".
  ZEL_UI_Video_Dec_State.play_mode = 4;
  ZEL_UI_Video_Dec_State.mute = 2;
  testing::internal::CaptureStderr();
  ZEL_CUI_Display_Video_Dec_Info();
  std::string err = testing::internal::GetCapturedStderr();
  // Without contents the display says so and carries on to the volume; it does not stop at the
  // first missing part.
  EXPECT_NE(err.find("#No Contents \n"), std::string::npos);
  EXPECT_NE(err.find("#Current Volume Level =100\n"), std::string::npos);
  EXPECT_EQ(err.find("Play Mode"), std::string::npos);
  EXPECT_EQ(err.find("Mute Mode"), std::string::npos);
  testing::internal::CaptureStderr();
  ZEL_CUI_Video_Dec_Memu_Display();
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("# exit : \t\t\t\texit\n"), std::string::npos);
  EXPECT_NE(err.find("#############  Video Player Command #############\n"), std::string::npos);
}

// The playback client's log lines go to standard output with their texts;
// its chatter prints only for the client's categories that are asked for.
TEST(PlayerClientLog, EachSettingPrintsTheClientsLinesItAsksFor) {
  // Level and categories hold for the whole process, so the level is remembered here and both are
  // reset at the end; later tests would otherwise inherit the last case.
  const int level = zel_log_get_level();
  // Error lines appear at both levels and ordinary lines from ZEL_LOG_INFO up. Debug lines depend
  // on the category instead: "zel_video_omx" matches the source name "zel_video_omx_graph.cpp" as
  // its beginning, while "zel_video_omx_open" does not.
  struct {
    int level;
    const char* debug;
    bool error, console, chatter;
  } cases[] = {
      {ZEL_LOG_INFO, "", true, true, false},
      {ZEL_LOG_ERROR, "", true, false, false},
      {ZEL_LOG_INFO, "zel_video_omx", true, true, true},
      {ZEL_LOG_INFO, "zel_video_omx_open", true, true, false},
  };
  for (const auto& c : cases) {
    zel_log_set_level(c.level);
    zel_log_set_debug_categories(c.debug);
    testing::internal::CaptureStdout();
    zel_log_error("[%s] [%d] Too big resolution, Can`t play\n", "open", 1);
    zel_log("[%s] [%d] loop break!\n", "settle", 2);
    // Printed in the third case although the level is just ZEL_LOG_INFO: a matching category lets
    // a debug line through on its own.
    zel_log_at(ZEL_LOG_DEBUG, "zel_video_omx_graph.cpp", "port %d settled\n", 3);
    const std::string out = testing::internal::GetCapturedStdout();
    // Added to each failure message, so that it shows the category setting and everything that was
    // printed.
    const std::string where = std::string("debug \"") + c.debug + "\": " + out;
    EXPECT_EQ(out.find("[open] [1] Too big resolution, Can`t play\n") != std::string::npos, c.error) << where;
    EXPECT_EQ(out.find("[settle] [2] loop break!\n") != std::string::npos, c.console) << where;
    EXPECT_EQ(out.find("port 3 settled\n") != std::string::npos, c.chatter) << where;
  }
  zel_log_set_level(level);
  zel_log_set_debug_categories("");
}

}  // namespace
