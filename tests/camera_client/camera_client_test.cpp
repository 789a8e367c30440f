// The camera dispatcher and client on the emulated board (cameras, VPU, JPU,
// card, ALSA), driven through the camera queue as the UI thread drives them.
#include <algorithm>
#include <atomic>
#include <fstream>

#include "board/emu/camera.h"
#include "platform/zel_error_codes.h"
#include "tests/camera_client/camera_client_fixture.h"
#include "tests/support/run_tool.h"

namespace camtest {
namespace {

constexpr int32_t code(uint32_t c) { return static_cast<int32_t>(c); }

// Frames still on their way through the graph when a recording stops are not
// in its file. An emulated CPU (a cross build's tests) holds more of them, so
// there the recording runs longer and the event's span allows for them.
#ifdef ZEL_TEST_EMULATOR
constexpr std::chrono::milliseconds kEmulationSlack{1000};
#else
constexpr std::chrono::milliseconds kEmulationSlack{0};
#endif

// The Annex-B stream of a record's first channel: the key frames carry the
// codec header in front.
std::string WriteH264(const std::vector<Packet>& packets, const std::string& path, int* frames) {
  std::ofstream f(path, std::ios::binary);
  *frames = 0;
  for (const Packet& p : packets)
    if (p.stream == 0 && p.media == qrx::kMediaVideo) {
      f.write(reinterpret_cast<const char*>(p.data.data()), static_cast<std::streamsize>(p.data.size()));
      ++*frames;
    }
  return path;
}

void ExpectDecodesSilently(const std::string& path) {
  zeltest::ToolOptions o;
  o.err = zeltest::ToolErr::capture;
  const zeltest::ToolResult r =
      zeltest::run_tool({"ffmpeg", "-v", "error", "-f", "h264", "-i", path, "-f", "null", "-"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "") << path;
}

uint32_t FirstVideoTime(const std::vector<Packet>& packets, uint32_t* last) {
  uint32_t first = UINT32_MAX;
  *last = 0;
  for (const Packet& p : packets)
    if (p.stream == 0 && p.media == qrx::kMediaVideo) {
      first = std::min(first, p.time);
      *last = std::max(*last, p.time);
    }
  return first;
}

TEST_F(CameraClientTest, GraphRecordsContinuouslyThenAnImpactEventAndASnapshotAndClosesCleanly) {
  // Open: the graph is built (Loaded) and the cameras report their values.
  ASSERT_GE(ZEL_Camera_Open_Request(), 0);
  const auto open = Done(ZEL_MSG_CAMERA_OPEN).as<ZEL_Camera_Open_Payload>();
  ASSERT_EQ(open.result, 1);
  EXPECT_EQ(open.camera_state, 1);
  EXPECT_EQ(open.camera_count, 1);
  EXPECT_EQ(ZEL_Camera_App_Get_State(), 1);
  // Short event windows for the test (the requests take 10 s and more).
  zel_camera_omx_get_client()->pre_event_seconds = 2;
  zel_camera_omx_get_client()->post_event_seconds = 2;

  // Recording before the card is known is refused with the SD code.
  ASSERT_GE(ZEL_Camera_Record_Request(1), 0);
  EXPECT_EQ(Done(ZEL_MSG_RECORD).as<ZEL_Camera_Record_Payload>().result, code(ZEL_CMD_ERROR_NO_SDCARD));
  ASSERT_GE(ZEL_Camera_Storage_Change_Request(1, 1), 0);
  EXPECT_EQ(Done(ZEL_MSG_STORAGE_CHANGE).as<ZEL_Camera_Storage_Payload>().result, 1);
  ASSERT_GE(ZEL_Camera_Record_Request(1), 0);
  EXPECT_EQ(Done(ZEL_MSG_RECORD).as<ZEL_Camera_Record_Payload>().result, code(ZEL_CMD_ERROR_INVALID_STATE));

  // On: the graph runs.
  ASSERT_GE(ZEL_Camera_On_Request(), 0);
  const auto on = Done(ZEL_MSG_CAMERA_ON).as<ZEL_Camera_Open_Payload>();
  ASSERT_EQ(on.result, 1);
  EXPECT_EQ(on.camera_state, 2);
  EXPECT_EQ(on.camera[0].width, kW);
  ASSERT_GE(ZEL_Camera_On_Request(), 0);
  EXPECT_EQ(Done(ZEL_MSG_CAMERA_ON).as<ZEL_Camera_Open_Payload>().result, code(ZEL_CMD_ERROR_SAME_STATE));

  // Continuous recording.
  ASSERT_GE(ZEL_Camera_Record_Request(1), 0);
  EXPECT_EQ(Done(ZEL_MSG_RECORD).as<ZEL_Camera_Record_Payload>().result, 1);
  const std::string rec_open = OpenNotice("/mnt/SD0/INFINITE/REC_");
  std::this_thread::sleep_for(2s + kEmulationSlack);
#if !defined(__SANITIZE_THREAD__)
  // The block's text has one writer and readers that take no lock (the
  // controller process): read here as the controller does. Under the thread
  // sanitizer only the value after the graph is gone is looked at.
  const std::string rec_path(block_.rec_path, strnlen(block_.rec_path, sizeof block_.rec_path));
  EXPECT_EQ(rec_path, rec_open);
#endif

  // A G-sensor sample reaches the cameras through the camera queue; then the
  // impact event: the recording is stopped (its kind comes back) and the
  // event recording starts.
  GSensorSample sample{0.1, 0.2, 2.5, {0, 0}, 0, 0};
  ASSERT_GE(ZEL_Camera_GSensor_Sample_Send(sample), 0);
  ASSERT_GE(ZEL_Camera_Event_Request(1), 0);
  const auto event = Done(ZEL_MSG_EVENT).as<ZEL_Camera_Event_Info>();
  EXPECT_EQ(event.result, 1);
  EXPECT_EQ(event.spare, 1);
  GSensorSample copy{};
  ZEL_Camera_App_Get_GSensor_Copy(&copy);
  EXPECT_EQ(copy.z, 2.5);
  EXPECT_EQ(FileNotice("/mnt/SD0/INFINITE/REC_"), rec_open);
  // The controller's event while the impact event runs is refused.
  ASSERT_GE(ZEL_Camera_Event_Request(1), 0);
  EXPECT_EQ(Done(ZEL_MSG_EVENT).as<ZEL_Camera_Event_Info>().result, code(ZEL_CMD_ERROR_DONOT_EVENT_RECORDING_COMPLETE));
  const std::string evt = FileNotice("/mnt/SD0/EVENT/EVT_");
  ASSERT_FALSE(evt.empty());
  EXPECT_EQ(OpenNotice("/mnt/SD0/EVENT/EVT_"), evt);
  // The camera thread sends the close notice before it clears the event
  // state: on a slow machine (an emulated CPU) the test may read it between.
  const auto settled = std::chrono::steady_clock::now() + 5s;
  while (zel_camera_omx_get_client()->event_kind.load() != 0 && std::chrono::steady_clock::now() < settled)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(zel_camera_omx_get_client()->event_kind.load(), 0);

  // Once the event ended the controller's event is taken.
  ASSERT_GE(ZEL_Camera_Event_Request(1), 0);
  EXPECT_EQ(Done(ZEL_MSG_EVENT).as<ZEL_Camera_Event_Info>().result, 1);
  const std::string evt2 = OpenNotice("/mnt/SD0/EVENT/EVT_");

  // A snapshot of channel 0.
  ASSERT_GE(ZEL_Camera_Capture_JPEG_Request(0), 0);
  EXPECT_EQ(Done(ZEL_MSG_CAPTURE_JPEG).as<ZEL_Camera_Capture_JPEG_Payload>().result, 1);
  const std::string jpg = FileNotice("CAPTURE/");
  EXPECT_NE(access(root.path(jpg).c_str(), F_OK), -1) << jpg;

  // Stop ends the second event and waits for its file.
  ASSERT_GE(ZEL_Camera_Stop_Request(0, 0), 0);
  const auto stop = Done(ZEL_MSG_STOP).as<ZEL_Camera_Stop_Payload>();
  EXPECT_EQ(stop.result, 1);
  EXPECT_EQ(std::string(stop.second_name), evt2.substr(0, sizeof stop.second_name - 1));
  // The stop waited for the event's file: its close has been reported.
  EXPECT_EQ(FileNotice("/mnt/SD0/EVENT/EVT_", 1s), evt2);

  ASSERT_GE(ZEL_Camera_Off_Request(), 0);
  const auto off = Done(ZEL_MSG_CAMERA_OFF).as<ZEL_Camera_Off_Payload>();
  EXPECT_EQ(off.result, 1);
  EXPECT_EQ(off.camera_state, 1);
  ASSERT_GE(ZEL_Camera_Close_Request(), 0);
  const auto close = Done(ZEL_MSG_CAMERA_CLOSE).as<ZEL_Camera_Close_Payload>();
  EXPECT_EQ(close.result, 1);
  EXPECT_EQ(close.camera_state, 0);
  ASSERT_GE(ZEL_Camera_Close_Request(), 0);
  EXPECT_EQ(Done(ZEL_MSG_CAMERA_CLOSE).as<ZEL_Camera_Close_Payload>().result, code(ZEL_CMD_ERROR_SAME_STATE));
  Quit();
  EXPECT_EQ(omx_cdkmux_instance_count(), 0);
  const std::string last_path(block_.rec_path, strnlen(block_.rec_path, sizeof block_.rec_path));
  EXPECT_TRUE(last_path.empty() || last_path == evt2) << last_path;

  // The MP4 head files stand at the reported paths.
  EXPECT_EQ(access(root.path(rec_open).c_str(), F_OK), 0) << rec_open;
  EXPECT_EQ(access(root.path(evt).c_str(), F_OK), 0) << evt;

  // The store holds the recording and the event; their pictures decode.
  BecomeReader();
  const std::vector<std::string> recs = Records(1), evts = Records(0);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].rfind("REC_", 0), 0u) << recs[0];
  ASSERT_EQ(evts.size(), 2u);
  EXPECT_EQ(evts[0].rfind("EVT_", 0), 0u) << evts[0];
  int frames = 0;
  const std::vector<Packet> rec = Play(1, recs[0]);
  ExpectDecodesSilently(WriteH264(rec, root.path("/rec.h264"), &frames));
  // Frame counts depend on how fast the host encodes; the time span does not.
  EXPECT_GE(frames, kFps);
  uint32_t rec_last = 0;
  const uint32_t rec_first = FirstVideoTime(rec, &rec_last);
  EXPECT_GE(rec_last - rec_first, 1500u);
  // The impact event's record: the one of its time string.
  const std::string stamp = evt.substr(strlen("/mnt/SD0/EVENT/EVT_"), 15);
  const auto impact =
      std::find_if(evts.begin(), evts.end(), [&](const std::string& n) { return n.find(stamp) != n.npos; });
  ASSERT_NE(impact, evts.end()) << stamp;
  const std::vector<Packet> ev = Play(0, *impact);
  ExpectDecodesSilently(WriteH264(ev, root.path("/evt.h264"), &frames));
  // The event covers the pre-event seconds (back to a key frame) and the
  // post-event seconds.
  uint32_t last = 0;
  const uint32_t first = FirstVideoTime(ev, &last);
  EXPECT_GE(last - first, 2u * 1000 + 2u * 1000 - 500 - kEmulationSlack.count()) << first << ".." << last;
  EXPECT_GE(frames, 2 * kFps);
}

TEST_F(CameraClientTest, TwoChannelsRecordIntoOneStoreRecordAndTheStopWaitsForBothFiles) {
  block_.rec_channel_count = 2;
  ZEL_Camera_Config_Set_Channel_Count(2);
  ASSERT_GE(ZEL_Camera_Storage_Change_Request(1, 1), 0);
  EXPECT_EQ(Done(ZEL_MSG_STORAGE_CHANGE).as<ZEL_Camera_Storage_Payload>().result, 1);
  ASSERT_GE(ZEL_Camera_On_Request(), 0);
  const auto on = Done(ZEL_MSG_CAMERA_ON).as<ZEL_Camera_Open_Payload>();
  ASSERT_EQ(on.result, 1);
  EXPECT_EQ(on.camera_count, 2);
  ASSERT_GE(ZEL_Camera_Record_Request(1), 0);
  EXPECT_EQ(Done(ZEL_MSG_RECORD).as<ZEL_Camera_Record_Payload>().result, 1);
  const std::string ch0 = OpenNotice("_0.mp4"), ch1 = OpenNotice("_1.mp4");
  EXPECT_EQ(ch0.substr(0, ch0.size() - 6), ch1.substr(0, ch1.size() - 6)) << "one time string for both";
  std::this_thread::sleep_for(1500ms);
  ASSERT_GE(ZEL_Camera_Stop_Request(0, 0), 0);
  const auto stop = Done(ZEL_MSG_STOP).as<ZEL_Camera_Stop_Payload>();
  EXPECT_EQ(stop.result, 1);
  EXPECT_EQ(std::string(stop.first_name), ch0);
  // Both files were closed before the stop answered; their close notices
  // follow through the camera thread.
  EXPECT_EQ(muxer_get_flag(0), 0);
  EXPECT_EQ(FileNotice("_0.mp4"), ch0);
  EXPECT_EQ(FileNotice("_1.mp4"), ch1);
  Quit();

  BecomeReader();
  const std::vector<std::string> recs = Records(1);
  ASSERT_EQ(recs.size(), 1u);
  const std::vector<Packet> packets = Play(1, recs[0]);
  int v0 = 0, v1 = 0;
  for (const Packet& p : packets) {
    v0 += p.stream == 0 && p.media == qrx::kMediaVideo;
    v1 += p.stream == 1 && p.media == qrx::kMediaVideo;
  }
  EXPECT_GE(v0, kFps / 2);
  EXPECT_GE(v1, kFps / 2);
}

TEST_F(CameraClientTest, MotionStartsAParkingEventThatAnImpactRequestTurnsIntoAnImpactEvent) {
  auto cam = board::emu::device<board::emu::Camera>("/dev/video0");
  ASSERT_NE(cam, nullptr);
  cam->set_scene(board::emu::Camera::Scene::kStillThenObject, 1500ms);
  ASSERT_GE(ZEL_Camera_Storage_Change_Request(1, 1), 0);
  EXPECT_EQ(Done(ZEL_MSG_STORAGE_CHANGE).as<ZEL_Camera_Storage_Payload>().result, 1);
  ASSERT_GE(ZEL_Camera_Open_Request(), 0);
  ASSERT_EQ(Done(ZEL_MSG_CAMERA_OPEN).as<ZEL_Camera_Open_Payload>().result, 1);
  zel_camera_omx_get_client()->pre_event_seconds = 1;
  zel_camera_omx_get_client()->post_event_seconds = 2;
  ASSERT_GE(ZEL_Camera_On_Request(), 0);
  ASSERT_EQ(Done(ZEL_MSG_CAMERA_ON).as<ZEL_Camera_Open_Payload>().result, 1);
  // Motion on (the first request switches it, the same again is refused),
  // then the UI's motion parameters, sampling every other pixel of the
  // small picture.
  ASSERT_GE(ZEL_Camera_Motion_OnOff_Request(0, 1), 0);
  const auto m = Done(ZEL_MSG_MOTION_ONOFF).as<ZEL_Camera_Motion_OnOff_Payload>();
  EXPECT_EQ(m.result, 1);
  EXPECT_EQ(m.on, 1);
  ASSERT_GE(ZEL_Camera_Motion_OnOff_Request(0, 1), 0);
  EXPECT_EQ(Done(ZEL_MSG_MOTION_ONOFF).as<ZEL_Camera_Motion_OnOff_Payload>().result,
            code(ZEL_CMD_ERROR_SAME_PARAMETER));
  ASSERT_GE(ZEL_Camera_Motion_Param_Request(ZEL_Camera_Motion_Param{0, 1, 10, 32, 5, 2, 2, 8, 8}), 0);
  EXPECT_EQ(Done(ZEL_MSG_MOTION_PARAM).as<ZEL_Camera_Motion_Param_Payload>().result, 1);
  // Recording is not taken while motion detection is on.
  ASSERT_GE(ZEL_Camera_Record_Request(1), 0);
  EXPECT_EQ(Done(ZEL_MSG_RECORD).as<ZEL_Camera_Record_Payload>().result, code(ZEL_CMD_ERROR_INVALID_OPERATION));

  // The object moves: the motion component's report becomes a motion event
  // request of channel 0, which records into the PARKING folder.
  ASSERT_EQ(Done(ZEL_MSG_EVENT, 10s).as<ZEL_Camera_Event_Info>().result, 1);
  const std::string prk = OpenNotice("/mnt/SD0/PARKING/PRK_", 10s);
  ASSERT_FALSE(prk.empty());
  EXPECT_EQ(zel_camera_omx_get_client()->event_kind.load(), 2);

  // An impact request while it runs: the motion event ends (code 8) and the
  // impact event starts once its file has closed.
  ASSERT_GE(ZEL_Camera_Event_Request(1), 0);
  EXPECT_EQ(Done(ZEL_MSG_EVENT).as<ZEL_Camera_Event_Info>().result, 1);
  EXPECT_EQ(FileNotice("/mnt/SD0/PARKING/PRK_"), prk);
  EXPECT_FALSE(OpenNotice("/mnt/SD0/EVENT/EVT_").empty());
  EXPECT_EQ(zel_camera_omx_get_client()->event_kind.load(), 1);
}

// The controller's event, a stop and its event again, all at once while a
// recording runs: the stop ends the first event and waits for its files, but
// their close reports reach the camera thread only after the second event
// has begun. They are the first event's: the next stop still ends the second
// one, names its file and closes it, and nothing records after it.
class StopBetweenEvents : public CameraClientTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopBetweenEvents, TheNextStopEndsTheSecondEvent) {
  const int channels = GetParam();
  block_.rec_channel_count = channels;
  ZEL_Camera_Config_Set_Channel_Count(channels);
  ASSERT_GE(ZEL_Camera_Storage_Change_Request(1, 1), 0);
  EXPECT_EQ(Done(ZEL_MSG_STORAGE_CHANGE).as<ZEL_Camera_Storage_Payload>().result, 1);
  ASSERT_GE(ZEL_Camera_Open_Request(), 0);
  ASSERT_EQ(Done(ZEL_MSG_CAMERA_OPEN).as<ZEL_Camera_Open_Payload>().result, 1);
  // The second event must not end by itself before the test stops it.
  zel_camera_omx_get_client()->pre_event_seconds = 1;
  zel_camera_omx_get_client()->post_event_seconds = 60;
  ASSERT_GE(ZEL_Camera_On_Request(), 0);
  ASSERT_EQ(Done(ZEL_MSG_CAMERA_ON).as<ZEL_Camera_Open_Payload>().result, 1);
  ASSERT_GE(ZEL_Camera_Record_Request(1), 0);
  ASSERT_EQ(Done(ZEL_MSG_RECORD).as<ZEL_Camera_Record_Payload>().result, 1);
  for (int ch = 0; ch < channels; ++ch) ASSERT_FALSE(OpenNotice("/mnt/SD0/INFINITE/REC_").empty());
  std::this_thread::sleep_for(1500ms + kEmulationSlack);  // pre-event seconds for the first event

  // The event first stops the recording and waits for its files, so the stop
  // and the second event are queued long before the first event's files close.
  ASSERT_GE(ZEL_Camera_Event_Request(1), 0);
  ASSERT_GE(ZEL_Camera_Stop_Request(0, 0), 0);
  ASSERT_GE(ZEL_Camera_Event_Request(1), 0);
  EXPECT_EQ(Done(ZEL_MSG_EVENT).as<ZEL_Camera_Event_Info>().result, 1);
  EXPECT_EQ(Done(ZEL_MSG_STOP).as<ZEL_Camera_Stop_Payload>().result, 1);
  EXPECT_EQ(Done(ZEL_MSG_EVENT).as<ZEL_Camera_Event_Info>().result, 1);
  std::vector<std::string> first, second;
  for (int ch = 0; ch < channels; ++ch) first.push_back(OpenNotice("/mnt/SD0/EVENT/EVT_"));
  for (int ch = 0; ch < channels; ++ch) second.push_back(OpenNotice("/mnt/SD0/EVENT/EVT_"));
  auto among = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  // The first event's closes are handled (their notices go out first).
  for (int ch = 0; ch < channels; ++ch) EXPECT_TRUE(among(first, FileNotice("/mnt/SD0/EVENT/EVT_"))) << ch;

  ASSERT_GE(ZEL_Camera_Stop_Request(0, 0), 0);
  const auto stop = Done(ZEL_MSG_STOP).as<ZEL_Camera_Stop_Payload>();
  EXPECT_EQ(stop.result, 1);
  EXPECT_TRUE(among(second, std::string(stop.second_name))) << "the stop names '" << stop.second_name << "'";
  // The stop waited for the second event's files: they are closed.
  EXPECT_EQ(muxer_get_flag(0), 0);
  for (int ch = 0; ch < channels; ++ch) EXPECT_TRUE(among(second, FileNotice("/mnt/SD0/EVENT/EVT_", 2s))) << ch;
  EXPECT_EQ(zel_camera_omx_get_client()->event_kind.load(), 0);
#if !defined(__SANITIZE_THREAD__)
  EXPECT_EQ(std::string(block_.rec_path, strnlen(block_.rec_path, sizeof block_.rec_path)), "");
#endif
}

INSTANTIATE_TEST_SUITE_P(Channels, StopBetweenEvents, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return std::to_string(i.param) + "ch"; });

TEST_F(CameraClientTest, AutoStartRunsTheGraphAndRecordsAndABurstEndsWithItsDoneMessage) {
  ASSERT_GE(ZEL_Camera_Storage_Change_Request(1, 1), 0);
  EXPECT_EQ(Done(ZEL_MSG_STORAGE_CHANGE).as<ZEL_Camera_Storage_Payload>().result, 1);
  // Display mode 7 without the rear camera's attach is shown as mode 0.
  block_.camera_count_override = 1;  // the controller: one camera
  ASSERT_GE(ZEL_Camera_Auto_Start_Request(1, 1, 7, 1, 0), 0);
  const auto start = Done(ZEL_MSG_AUTO_START).as<ZEL_Camera_Auto_Start_Payload>();
  EXPECT_EQ(start.words[3], 1);
  EXPECT_EQ(start.words[0], 2);
  EXPECT_EQ(start.words[28], 1);
  EXPECT_EQ(start.words[4 + 2], kW);  // camera 0's width
  EXPECT_EQ(ZEL_Camera_App_Get_Display_Mode(), 0);
  EXPECT_FALSE(OpenNotice("/mnt/SD0/INFINITE/REC_").empty());

  // The burst request has no reply; its end is the UI's done message 52.
  ASSERT_GE(ZEL_Camera_Auto_Capture_JPEG_Request(0, 2), 0);
  EXPECT_FALSE(FileNotice("CAPTURE/").empty());
  EXPECT_FALSE(FileNotice("CAPTURE/").empty());
  Done(ZEL_MSG_AUTO_CAPTURE_DONE);
  EXPECT_EQ(zel_camera_omx_get_client()->event_kind.load(), 0);
}

TEST_F(CameraClientTest, RequestIndicesOutsideTheirRangeAreRefusedWithTheRequestsCode) {
  ASSERT_GE(ZEL_Camera_Open_Request(), 0);
  ASSERT_EQ(Done(ZEL_MSG_CAMERA_OPEN).as<ZEL_Camera_Open_Payload>().result, 1);
  struct Case {
    const char* name;
    std::function<int32_t()> send;
    int32_t type;
    std::function<int32_t(const Received&)> result;
    int32_t expect;
  };
  auto first = [](const Received& r) { return r.as<ZEL_Camera_Value_Payload>().result; };
  const Case cases[] = {
      {"frame rate channel -1", [] { return ZEL_Camera_Frame_Rate_Request(-1, 10); }, ZEL_MSG_FRAME_RATE, first,
       code(ZEL_CMD_ERROR_INVALID_PARAMETER)},
      {"frame rate channel 2", [] { return ZEL_Camera_Frame_Rate_Request(2, 10); }, ZEL_MSG_FRAME_RATE, first,
       code(ZEL_CMD_ERROR_INVALID_PARAMETER)},
      {"resolution channel 5", [] { return ZEL_Camera_Frame_Resolution_Request(5, 320, 240); },
       ZEL_MSG_FRAME_RESOLUTION, first, code(ZEL_CMD_ERROR_INVALID_PARAMETER)},
      {"bit rate channel 1 of one", [] { return ZEL_Camera_Video_Bitrate_Request(1, 100000); }, ZEL_MSG_VIDEO_BITRATE,
       first, code(ZEL_CMD_ERROR_INVALID_PARAMETER)},
      {"audio bit rate -1", [] { return ZEL_Camera_Audio_Bitrate_Request(-1); }, ZEL_MSG_AUDIO_BITRATE, first,
       code(ZEL_CMD_ERROR_INVALID_PARAMETER)},
      {"motion setup camera 7",
       [] {
         ZEL_Camera_Motion_Param p{7, 1, 10, 10, 10, 1, 1, 8, 8};
         return ZEL_Camera_Motion_Param_Request(p);
       },
       ZEL_MSG_MOTION_PARAM, [](const Received& r) { return r.as<ZEL_Camera_Motion_Param_Payload>().result; },
       code(ZEL_CMD_ERROR_INVALID_PARAMETER)},
      {"display mode 7 channel 9", [] { return ZEL_Camera_Display_Mode_Request(7, 9); }, ZEL_MSG_DISPLAY_MODE, first,
       code(ZEL_CMD_ERROR_INVALID_PARAMETER)},
      {"recording time channel -3", [] { return ZEL_Camera_Recording_Time_Request(-3); }, ZEL_MSG_RECORDING_TIME, first,
       code(ZEL_CMD_ERROR_INVALID_OPERATION)},
      {"change number 3", [] { return ZEL_Camera_Change_Num_Request(3, 1, 0); }, ZEL_MSG_CHANGE_NUM,
       [](const Received& r) { return r.as<ZEL_Camera_Change_Num_Payload>().result; },
       code(ZEL_CMD_ERROR_IS_OVER_MAX_CHANG_CAMERA_NUM)},
      {"auto recording time 59", [] { return ZEL_Camera_Auto_Recording_Time_Request(59); }, ZEL_MSG_AUTO_RECORDING_TIME,
       first, code(ZEL_CMD_ERROR_INVALID_PARAMETER)},
      {"event start time 9", [] { return ZEL_Camera_Event_Start_Time_Request(9); }, ZEL_MSG_EVENT_START_TIME, first,
       code(ZEL_CMD_ERROR_INVALID_PARAMETER)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(c.send(), 0);
    EXPECT_EQ(c.result(Done(c.type)), c.expect);
  }
  // Nothing of it changed the record.
  EXPECT_EQ(ZEL_Camera_Config_Get_Frame_Rate(0), kFps);
  EXPECT_EQ(ZEL_Camera_App_Get_State(), 1);
}

TEST_F(CameraClientTest, ChangeNumberRebuildsTheGraphForTheNewChannelCountWithoutAReboot) {
  ASSERT_GE(ZEL_Camera_On_Request(), 0);
  ASSERT_EQ(Done(ZEL_MSG_CAMERA_ON).as<ZEL_Camera_Open_Payload>().result, 1);
  ASSERT_GE(ZEL_Camera_Change_Num_Request(1, 1, 0), 0);
  const auto r = Done(ZEL_MSG_CHANGE_NUM).as<ZEL_Camera_Change_Num_Payload>();
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.reboot, 0);
  EXPECT_EQ(r.camera_state, 2);
  EXPECT_EQ(ZEL_Camera_Config_Get_Channel_Count(), 2);
  EXPECT_EQ(block_.rec_channel_count, 2);
  EXPECT_EQ(zel_camera_omx_get_client()->graph_stage, 3);
  ASSERT_GE(ZEL_Camera_Change_Num_Request(1, 0, 0), 0);
  EXPECT_EQ(Done(ZEL_MSG_CHANGE_NUM).as<ZEL_Camera_Change_Num_Payload>().camera_state, 2);
  EXPECT_EQ(ZEL_Camera_Config_Get_Channel_Count(), 1);
  std::ifstream log(root.path("/.board/commands.log"));
  std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all.find("reboot"), std::string::npos);
}

TEST_F(CameraClientTest, QuitInStateZeroAnswersAndTheClientIsTakenApartOnce) {
  Quit();
  EXPECT_EQ(zel_camera_omx_get_client(), nullptr);
  // The program's end takes the client apart again: nothing happens twice.
  ZEL_Camera_Command_Deinit();
  ZEL_Camera_Command_Init();
  EXPECT_NE(zel_camera_omx_get_client(), nullptr);
}

TEST_F(CameraClientTest, AudioBitRateFollowsTheCodecsTable) {
  ASSERT_GE(ZEL_Camera_Open_Request(), 0);
  ASSERT_EQ(Done(ZEL_MSG_CAMERA_OPEN).as<ZEL_Camera_Open_Payload>().result, 1);
  struct Case {
    int32_t codec, index, result, bitrate, rate, channels;
  } cases[] = {
      {2, 7, 1, 64000, 22050, 1},
      {2, 16, 1, 288000, 48000, 2},
      {2, 17, code(ZEL_CMD_ERROR_INVALID_PARAMETER), 0, 0, 0},
      {1, 3, 1, 32000, 22050, 2},
      {1, 14, code(ZEL_CMD_ERROR_INVALID_PARAMETER), 0, 0, 0},
      {1, 0, 1, 128000, 44100, 2},
      {4, 1, code(ZEL_CMD_ERROR_INVALID_PARAMETER), 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.codec << "/" << c.index);
    ASSERT_GE(ZEL_Camera_Audio_Codec_Request(c.codec), 0);
    EXPECT_EQ(Done(ZEL_MSG_AUDIO_CODEC).as<ZEL_Camera_Value_Payload>().result, 1);
    ASSERT_GE(ZEL_Camera_Audio_Bitrate_Request(c.index), 0);
    const auto r = Done(ZEL_MSG_AUDIO_BITRATE).as<ZEL_Camera_Audio_Bitrate_Payload>();
    EXPECT_EQ(r.result, c.result);
    if (c.result != 1) continue;
    EXPECT_EQ(r.bitrate, c.bitrate);
    EXPECT_EQ(r.sampling_rate, c.rate);
    EXPECT_EQ(r.channels, c.channels);
    EXPECT_EQ(r.bits_per_sample, 16);
  }
  ASSERT_GE(ZEL_Camera_Audio_Codec_Request(3), 0);
  EXPECT_EQ(Done(ZEL_MSG_AUDIO_CODEC).as<ZEL_Camera_Value_Payload>().result, code(ZEL_CMD_ERROR_INVALID_PARAMETER));
}

TEST_F(CameraClientTest, TwoChannelCloseReportsReleaseAWaitForTwoAndClearTheMask) {
  ASSERT_GE(ZEL_Camera_Open_Request(), 0);
  ASSERT_EQ(Done(ZEL_MSG_CAMERA_OPEN).as<ZEL_Camera_Open_Payload>().result, 1);
  block_.rec_channel_count = 2;
  OMX_Camera_AppPriv* c = zel_camera_omx_get_client();
  ASSERT_NE(c->muxsink[1], nullptr);
  std::atomic<bool> released{false};
  std::thread waiter([&] {
    zel_camera_omx_fileclosecheck_sem_down(2);
    released = true;
  });
  auto close_report = [&](int ch) {
    const char path[] = "/mnt/SD0/EVENT/EVT_20130107_090000_0.mp4";
    zel_camera_omx_muxsinkEventHandler(c->muxsink[ch], c, OMX_EventVendorFileClosed, MUX_REC_IMPACT, 1,
                                       const_cast<char*>(path));
  };
  auto armed = [&] {
    pthread_mutex_lock(&c->mutex);
    const bool a = c->close_check != 0;
    pthread_mutex_unlock(&c->mutex);
    return a;
  };
  while (!armed()) usleep(1000);
  close_report(0);
  usleep(100000);
  EXPECT_FALSE(released.load());
  EXPECT_EQ(zel_camera_omx_close_flag(), 1u);
  close_report(1);
  waiter.join();
  EXPECT_TRUE(released.load());
  EXPECT_EQ(zel_camera_omx_close_flag(), 0u);
  // Each report also went to the camera thread as a file-closed request.
  EXPECT_EQ(Done(ZEL_MSG_FILE_CLOSED).as<ZEL_Camera_File_Closed_Payload>().result, code(ZEL_CMD_ERROR_INVALID_STATE));
  EXPECT_EQ(Done(ZEL_MSG_FILE_CLOSED).as<ZEL_Camera_File_Closed_Payload>().channel, 1);
}

}  // namespace
}  // namespace camtest
