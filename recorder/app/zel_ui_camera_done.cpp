// The completion handlers: a handled UI request comes back as a done
// message with its payload; the handler brings the UI's view up to date,
// prints the matching block, chooses the prompt and, for the controller's
// commands, sends the result on the reply queue.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <iterator>

#include "board/board.h"
#include "platform/zel_error_codes.h"
#include "platform/zel_log.h"
#include "platform/zel_mkfs.h"
#include "platform/zel_time.h"
#include "recorder/app/fwupdate/zel_fw_package.h"
#include "recorder/app/zel_cui_camera.h"
#include "recorder/app/zel_etc.h"
#include "recorder/app/zel_ipc_recorder.h"
#include "recorder/app/zel_led_ui.h"
#include "recorder/app/zel_message_sender.h"
#include "recorder/app/zel_recorder_seams.h"
#include "recorder/app/zel_recorder_state.h"
#include "recorder/app/zel_ui_camera.h"
#include "recorder/components/shared/zel_camera_config.h"

namespace {

// Updates the UI's view only. The configuration store is written elsewhere, by store_video and the
// handlers of the single settings, so a reply that merely describes the running cameras does not
// change configured values.
void copy_camera(int camera, const ZEL_Camera_Video_Block& b) {
  ZEL_Camera_State_Set_Frame_Rate(camera, b.frame_rate);
  ZEL_Camera_State_Set_Bitrate(camera, b.bitrate);
  ZEL_Camera_State_Set_Width(camera, b.width);
  ZEL_Camera_State_Set_Height(camera, b.height);
  ZEL_Camera_State_Set_Iframe_Interval(camera, b.iframe_interval);
}

// The count in the reply wins: a mismatch is reported on standard error and then adopted, so the
// caller goes on with its update instead of giving up. Equal counts leave everything untouched.
void camera_count_check(int32_t count) {
  if (count != ZEL_Camera_State_Get_Camera_Count()) {
    ZEL_UI_REPORT(ZEL_CMD_ERROR_CHANGE_CHANNEL_NUM);
    ZEL_Camera_State_Set_Camera_Count(count);
  }
}

// Shared by the Open and On handlers, whose replies have the same layout. It copies without
// looking at the result, so callers check that first; on a refusal the old view must stay.
void copy_open_reply(const ZEL_Camera_Open_Payload& p) {
  for (int camera = 0; camera < 2; ++camera) copy_camera(camera, p.camera[camera]);
  ZEL_Camera_State_Set_Audio_Channels(p.audio_channels);
  ZEL_Camera_State_Set_Bits_Per_Sample(p.bits_per_sample);
  ZEL_Camera_State_Set_Audio_Bitrate(p.audio_bitrate);
  ZEL_Camera_State_Set_Sampling_Rate(p.sampling_rate);
  ZEL_Camera_State_Set_Audio_Input_Type(p.audio_input_type);
}

// A result that is not success is reported; true for success.
bool ok(int32_t result, const char* function, int line) {
  // Done messages use 1 for success, unlike the requests, which return 0 when posted. A result of
  // 0 is therefore a failure here and is reported like any other code.
  if (result == 1) return true;
  ZEL_UI_Camera_Error_Message_Debug(static_cast<uint32_t>(result), function, line);
  return false;
}
// A macro so that __func__ and __LINE__ expand inside the handler; written within ok() they would
// name ok() for every failure.
#define ZEL_OK(result) ok(result, __func__, __LINE__)

// Speaks only for a missing card; other failures have already been reported by ok() and stay
// silent. The signed result is compared as an unsigned 32-bit value, the form in which the codes
// are reported.
void no_card_prompt(int32_t result) {
  if (static_cast<uint32_t>(result) == ZEL_CMD_ERROR_NO_SDCARD) ZEL_UI_Camera_Play_Prompt(12);
}

// Card failures as the stop and storage replies report them: the SD status,
// its code (0 for none) and prompt.
struct CardFailure {
  // The key of the table: card_failure() looks a row up by this value, and callers store the same
  // value as the new SD status.
  int32_t status;
  uint32_t code;
  int32_t prompt;
};
// Prompt 12 is kept for status 0, no card; the other rows share prompt 11. Status 1 has no row
// because it is the good state, and -6 and -7 have none because only the storage handler deals
// with them.
constexpr CardFailure kCardFailures[] = {
    {0, ZEL_CMD_ERROR_NO_SDCARD, 12},
    {-2, ZEL_CMD_ERROR_SDCARD_NO_MOUNT, 11},
    {-3, ZEL_CMD_ERROR_SDCARD_NOT_SUPPORT_FILESYTEM, 11},
    {-4, ZEL_CMD_ERROR_SDCARD_READ_ONLY, 11},
    {-5, ZEL_CMD_ERROR_SDCARD_BROKEN_FILESYTEM, 11},
};
// Returns a pointer into the constant table, valid for the whole run and not to be freed. For
// example -3 finds the unsupported file system row, while 1, -6 or an unknown status gives
// nullptr, which callers take as no listed failure.
const CardFailure* card_failure(int32_t status) {
  for (const CardFailure& f : kCardFailures)
    if (f.status == status) return &f;
  return nullptr;
}

template <typename T>
const T* as(void* payload, int32_t size) {
  // sizeof is cast to a signed type so that the comparison stays signed. Otherwise a size of -1
  // would turn into a huge unsigned number and pass as large enough. A payload longer than T is
  // accepted and only its leading record is read.
  if (payload == nullptr || size < static_cast<int32_t>(sizeof(T))) return nullptr;
  return static_cast<const T*>(payload);
}

// Refreshes the view from a full snapshot: graph state, both cameras, audio, preview and display.
// A failed query changes nothing. The recording and event kinds are not part of it and keep their
// values.
void ZEL_UI_Camera_Info_Done(const ZEL_Camera_Info_Payload& p) {
  if (!ZEL_OK(p.result)) return;
  ZEL_Camera_State_Set_Camera_State(p.camera_state);
  for (int camera = 0; camera < 2; ++camera) copy_camera(camera, p.camera[camera]);
  ZEL_Camera_State_Set_Audio_Channels(p.audio_channels);
  ZEL_Camera_State_Set_Bits_Per_Sample(p.bits_per_sample);
  ZEL_Camera_State_Set_Sampling_Rate(p.sampling_rate);
  ZEL_Camera_State_Set_Audio_Input_Type(p.audio_input_type);
  ZEL_Camera_State_Set_Preview_On(p.preview_on);
  ZEL_Camera_State_Set_Display_Mode(p.display_mode);
  ZEL_Camera_State_Set_Display_Device(p.display_device);
}

// On a refusal the view and the LED stay as they were, but the controller is sent the result code
// either way. The Close, Off and On handlers answer in the same manner.
void ZEL_UI_Camera_Open_Done(const ZEL_Camera_Open_Payload& p) {
  if (ZEL_OK(p.result)) {
    camera_count_check(p.camera_count);
    ZEL_Camera_State_Set_Camera_State(p.camera_state);
    copy_open_reply(p);
    ZEL_Camera_LED_Open();
  }
  ipc_send_response(ZEL_IPC_RESULT_CAM_OPEN, p.result);
}

void ZEL_UI_Camera_Close_Done(const ZEL_Camera_Close_Payload& p) {
  // The kinds are cleared only on success. After a refused close the graph may still be recording,
  // and the view has to go on saying so.
  if (ZEL_OK(p.result)) {
    ZEL_Camera_State_Set_Camera_State(p.camera_state);
    ZEL_Camera_LED_Close();
    ZEL_CUI_Display_Camera_Close();
    // A closed graph records nothing; an event it cut short sends no
    // closing report, so its mark would refuse a rescan for ever.
    ZEL_Camera_State_Set_Event_Kind(0);
    ZEL_Camera_State_Set_Recording_Kind(0);
  }
  ipc_send_response(ZEL_IPC_RESULT_CAM_CLOSE, p.result);
}

// Off leaves the graph open but stopped, hence the LED pattern of an open camera rather than a
// closed one. Preview and motion detection cannot outlive the running graph, so their marks go as
// well.
void ZEL_UI_Camera_Off_Done(const ZEL_Camera_Off_Payload& p) {
  if (ZEL_OK(p.result)) {
    ZEL_Camera_State_Set_Camera_State(p.camera_state);
    ZEL_Camera_LED_Open();
    ZEL_CUI_Display_Camera_Off();
    ZEL_Camera_State_Set_Preview_On(0);
    ZEL_UI_Camera_Set_Motion_Flags(0);
    // A stopped graph records nothing; an event it cut short sends no
    // closing report, so its mark would refuse a rescan for ever.
    ZEL_Camera_State_Set_Event_Kind(0);
    ZEL_Camera_State_Set_Recording_Kind(0);
  }
  ipc_send_response(ZEL_IPC_RESULT_CAM_OFF, p.result);
}

void ZEL_UI_Camera_On_Done(const ZEL_Camera_Open_Payload& p) {
  // Taken before the result is checked, unlike in the Open handler: a failed start may still have
  // moved the graph, and later requests are checked against this state. The rest of the reply is
  // used only on success.
  ZEL_Camera_State_Set_Camera_State(p.camera_state);
  if (ZEL_OK(p.result)) {
    camera_count_check(p.camera_count);
    copy_open_reply(p);
    ZEL_Camera_LED_Run();
  }
  ipc_send_response(ZEL_IPC_RESULT_CAM_ON, p.result);
}

// Maps the cause to the event kind and its prompt: 1 to prompt 6, 2 to prompt 7, 3 to prompt 5.
// Cause 0 clears the kind silently, and an unknown cause leaves it alone.
void ZEL_UI_Camera_Event_Done(const ZEL_Camera_Event_Info& p) {
  if (!ZEL_OK(p.result)) {
    no_card_prompt(p.result);
    return;
  }
  switch (p.cause) {
    case 1:
      ZEL_Camera_State_Set_Event_Kind(1);
      ZEL_UI_Camera_Play_Prompt(6);
      break;
    case 2:
      ZEL_Camera_State_Set_Event_Kind(2);
      ZEL_UI_Camera_Play_Prompt(7);
      break;
    case 3:
      ZEL_Camera_State_Set_Event_Kind(3);
      ZEL_UI_Camera_Play_Prompt(5);
      break;
    case 0: ZEL_Camera_State_Set_Event_Kind(0); break;
    default: break;
  }
  // Reached for any successful cause, including 0 and unknown ones: once an event reply succeeds,
  // the view no longer shows a normal recording. The failure path returns earlier and keeps the
  // recording kind.
  ZEL_Camera_State_Set_Recording_Kind(0);
}

void ZEL_UI_Camera_Recorde_Done(const ZEL_Camera_Record_Payload& p) {
  if (!ZEL_OK(p.result)) {
    no_card_prompt(p.result);
    return;
  }
  // Kind 1 plays prompt 3 and kind 2 plays prompt 4. Any other kind is accepted without a change
  // to the view or a prompt.
  if (p.kind == 1 || p.kind == 2) {
    ZEL_Camera_State_Set_Recording_Kind(p.kind);
    ZEL_UI_Camera_Play_Prompt(p.kind == 1 ? 3 : 4);
  }
}

void ZEL_UI_Camera_Stop_Done(const ZEL_Camera_Stop_Payload& p) {
  if (!ZEL_OK(p.result)) return;
  // The result tells whether the stop worked; state is the card's condition at that moment. A
  // state of 0 or below means no usable card, so the periodic prompt starts again and no sync is
  // run. With a good card, sync is run only if the request asked for it.
  if (p.state <= 0) {
    ZEL_UI_Camera_Restart_SD_Prompt_Timer();
  } else if (p.sync != 0) {
    const char* const argv[] = {"sync", nullptr};
    board_run(argv);
  }
  ZEL_UI_Camera_Play_Prompt(8);
  // The name fields are copied into zeroed buffers one byte longer, because a name that fills its
  // field has no terminator of its own. The extra byte ends the string in that case too.
  char first[sizeof p.first_name + 1] = {};
  char second[sizeof p.second_name + 1] = {};
  memcpy(first, p.first_name, sizeof p.first_name);
  memcpy(second, p.second_name, sizeof p.second_name);
  ZEL_CUI_Display_Camera_Stop(first, second);
  ZEL_Camera_State_Set_Event_Kind(0);
  ZEL_Camera_State_Set_Recording_Kind(0);
  // Runs after the stop prompt and the clearing of the kinds, so a stop caused by a card failure
  // is first announced as a stop and then explained. With state 0 this gives prompt 8, then prompt
  // 12, and the motion flags are cleared; with state 1 no row matches and nothing follows.
  if (const CardFailure* f = card_failure(p.state)) {
    ZEL_Camera_State_Set_SD_Status(f->status);
    ZEL_UI_Camera_Play_Prompt(f->prompt);
    ZEL_UI_REPORT(f->code);
    if (f->status == 0) ZEL_UI_Camera_Set_Motion_Flags(0);
  }
}

// A setting change closes an open or running graph and may start it again
// (types 22-24): the UI takes the state the camera thread left, so that the
// commands after it are checked against the graph as it is. A graph that
// was closed on the way records nothing any more.
void follow_reconfigured_graph() {
  // The old state must be read before line-by-line updates begin, since it decides both whether
  // marks are cleared and whether the LED changes. Callers run this before they check the result,
  // because a setting change that failed may still have closed the graph.
  const int32_t before = ZEL_Camera_State_Get_Camera_State();
  const int32_t now = ZEL_Camera_App_Get_State();
  // Clears the marks even when the state ends where it began. For example 2 before and 2 now means
  // the graph was closed and started again, so the recording, event and preview of the old run are
  // gone. With 0 before there was no graph to lose them.
  if (before != 0) {
    ZEL_Camera_State_Set_Event_Kind(0);
    ZEL_Camera_State_Set_Recording_Kind(0);
    ZEL_Camera_State_Set_Preview_On(0);
  }
  ZEL_Camera_State_Set_Camera_State(now);
  if (now == before) return;
  // Only the two end states change the LED here: 2 shows running and 0 shows closed. A change to
  // any other state, such as 2 to 1, updates the view but leaves the LED as it is.
  if (now == 2) {
    ZEL_Camera_LED_Run();
  } else if (now == 0) {
    ZEL_Camera_LED_Close();
  }
}

// Writes both the UI's view and the configuration, so the two agree after a successful change. The
// camera index is used unchecked; the recording configuration handler makes sure it is 0 or 1
// before calling.
void store_video(int32_t camera, int32_t width, int32_t height, int32_t bitrate, int32_t frame_rate, int32_t interval) {
  ZEL_Camera_State_Set_Width(camera, width);
  ZEL_Camera_State_Set_Height(camera, height);
  ZEL_Camera_State_Set_Bitrate(camera, bitrate);
  ZEL_Camera_State_Set_Frame_Rate(camera, frame_rate);
  ZEL_Camera_State_Set_Iframe_Interval(camera, interval);
  ZEL_Camera_Config_Set_Camera_Size(camera, width, height);
  ZEL_Camera_Config_Set_Bitrate(camera, bitrate);
  ZEL_Camera_Config_Set_Frame_Rate(camera, frame_rate);
  ZEL_Camera_Config_Set_Iframe_Interval(camera, interval);
}

void ZEL_UI_Camera_Motion_Detection_On_Off_Done(const ZEL_Camera_Motion_OnOff_Payload& p) {
  if (ZEL_OK(p.result)) {
    // Channel 2 stands for both cameras and goes through the helper that covers the configured
    // channels; any other channel number is used directly as the index of one flag.
    if (p.channel == 2) {
      ZEL_UI_Camera_Set_Motion_Flags(p.on);
    } else {
      ZEL_Camera_State_Set_Motion(p.channel, p.on);
    }
    // Turning detection on also clears the recording kind, while turning it off leaves that kind
    // alone. Other values of on store the flag and print the block without a prompt.
    if (p.on == 1) {
      ZEL_UI_Camera_Play_Prompt(9);
      ZEL_Camera_State_Set_Recording_Kind(0);
    } else if (p.on == 0) {
      ZEL_UI_Camera_Play_Prompt(10);
    }
    ZEL_CUI_Display_Camera_Motion(p.channel);
  } else {
    no_card_prompt(p.result);
  }
  ipc_send_response(ZEL_IPC_RESULT_MOTION, p.result);
}

// The reboot: the card's file system checked first when asked, the prompt
// that is playing heard to its end, the flash file system and a mounted card
// unmounted, then "reboot".
void reboot_sequence(bool check_fs) {
  if (check_fs) zel_mkfs_check_fs(0, 0);
  while (ZEL_Audio_UI_Get_Playing() != 0) ZEL_Sleep_Usec(100000);
  zel_mkfs_umount("/nand1");
  // The card is unmounted only in attach state 3, the mounted one; the flash file system is
  // unmounted without a test.
  if (zel_mkfs_get_sd_attach() == 3) zel_mkfs_umount("/mnt/SD0");
  const char* const argv[] = {"reboot", nullptr};
  board_run(argv);
}

void ZEL_UI_Camera_Auto_Start_Done(const ZEL_Camera_Auto_Start_Payload& p) {
  // The reply is a flat array of words. w[0] is the graph state, w[1] the recording kind, w[3] the
  // result, w[24] to w[26] preview and display, and w[28] the camera count. The count is compared
  // before the result, so it is adopted even when the start failed.
  const int32_t* w = p.words;
  camera_count_check(w[28]);
  if (!ZEL_OK(w[3])) return;
  // w4..w17 hold the two camera blocks of the On reply, w18..w21 audio
  // channels, bits per sample, audio bit rate and sampling rate.
  ZEL_Camera_Video_Block camera[2];
  // Copied out with memcpy instead of casting the word array to the block type, which the
  // language's aliasing rules would not allow. The two blocks cover 14 words, w[4] to w[17], so
  // their layout must stay in step with the sender's.
  memcpy(camera, &w[4], sizeof camera);
  ZEL_Camera_State_Set_Camera_State(w[0]);
  for (int i = 0; i < 2; ++i) copy_camera(i, camera[i]);
  ZEL_Camera_State_Set_Bits_Per_Sample(w[19]);
  ZEL_Camera_State_Set_Sampling_Rate(w[21]);
  ZEL_Camera_State_Set_Preview_On(w[24]);
  ZEL_Camera_State_Set_Display_Mode(w[25]);
  ZEL_Camera_State_Set_Display_Device(w[26]);
  // A recording kind counts only with a good card. If w[1] is 1 but the SD status is not 1, the
  // view shows no new recording and prompt 3 is not played.
  if (ZEL_Camera_State_Get_SD_Status() == 1) {
    if (w[1] == 1 || w[1] == 2) {
      ZEL_Camera_State_Set_Recording_Kind(w[1]);
      ZEL_UI_Camera_Play_Prompt(w[1] == 1 ? 3 : 4);
    }
  }
  ZEL_Camera_State_Set_Auto_Start_Done(1);
  // A card in the slot is being checked and reports itself; without one the
  // periodic prompt is kept going.
  if (ZEL_ETC_Is_SD_Attached() == 1) return;
  if (ZEL_Camera_State_Get_SD_Status() != 1) ZEL_UI_Camera_Restart_SD_Prompt_Timer();
}

void ZEL_UI_Camera_File_Report_Done(const ZEL_Camera_File_Closed_Payload& p) {
  // Only a file that was closed properly changes the view; a failed report or close is dropped
  // without a message.
  if (p.result != 1 || p.close_status != 1) return;
  // Types 3 to 10 end the current event. Type 8 is in that range but also opens event kind 1, so
  // the clearing has to come first: a type 8 report ends with kind 1 and prompt 6, and with the
  // two steps swapped it would end with kind 0.
  if (p.type >= 3 && p.type <= 10) ZEL_Camera_State_Set_Event_Kind(0);
  if (p.type == 8) {
    ZEL_Camera_State_Set_Event_Kind(1);
    ZEL_UI_Camera_Play_Prompt(6);
  }
}

void ZEL_UI_Camera_Change_Num_Done(const ZEL_Camera_Change_Num_Payload& p) {
  // The reboot request is handled before the result is looked at, so it takes effect for a failed
  // change too. The card is checked first in this case.
  if (p.reboot != 0) {
    ZEL_LOGF(ZEL_LOG_INFO, stderr, "[%s] [%d] Now reboot \n", __func__, __LINE__);
    reboot_sequence(true);
  }
  if (!ZEL_OK(p.result)) return;
  ZEL_Camera_State_Set_Camera_State(p.camera_state);
  ZEL_Camera_State_Set_Preview_On(p.preview_on);
  ZEL_CUI_Display_Camera_Channel_Num();
  ZEL_LOGF(ZEL_LOG_INFO, stderr, "[%s] [%d] pCamera_Change_Num_Cmd->Num %d\n", __func__, __LINE__, p.num);
  ZEL_LOGF(ZEL_LOG_INFO, stderr, "[%s] [%d] pCamera_Change_Num_Cmd->On_Off %d\n", __func__, __LINE__, p.on_off);
  // Records the switch for the one camera that was changed; the graph state and preview above are
  // taken from the reply because changing a camera can affect both.
  ZEL_Camera_State_Set_Camera_On(p.num, p.on_off);
}

// Status 1 means the card is usable and ends in an early return; the rest of the handler deals
// with a card that is missing or cannot be used. A reply whose own result is not 1 is ignored
// without a report.
void ZEL_UI_Camera_Hotplug_Device_InOut_Done(const ZEL_Camera_Storage_Payload& p) {
  if (p.result != 1) return;
  if (p.sd_status == 1) {
    ZEL_UI_Camera_Stop_SD_Prompt_Timer();
    ZEL_Camera_State_Set_Event_Kind(0);
    ZEL_Camera_State_Set_SD_Status(1);
    // A newer firmware package on the card is installed at once, with the
    // cameras closed.
    if (zel_fw_check_file() == 1) {
      // The pending mark is set and the prompt started before the close is posted, and the close
      // is posted before the upgrade request. The close is skipped when the graph is already
      // closed. Its completion arrives later as an ordinary done message.
      ZEL_Camera_State_Set_Firmware_Pending(1);
      ZEL_UI_Camera_Play_Prompt(43);
      if (ZEL_Camera_State_Get_Camera_State() != 0) ZEL_UI_Camera_Close();
      ZEL_ETC_Firmware_Upgrade_Request();
    }
    return;
  }
  ZEL_Camera_State_Set_Recording_Kind(0);
  ZEL_Camera_State_Set_Event_Kind(0);
  // The prompt is only chosen here and played at the end, because a quiet report must update the
  // status without speaking. For example -3 with quiet 0 stores -3, reports its code, plays prompt
  // 11 and restarts the timer; with quiet 1 only the first two happen.
  int32_t prompt = 0;
  if (const CardFailure* f = card_failure(p.sd_status)) {
    ZEL_Camera_State_Set_SD_Status(f->status);
    ZEL_UI_REPORT(f->code);
    if (f->status == 0) ZEL_UI_Camera_Set_Motion_Flags(0);
    prompt = f->prompt;
  } else if (p.sd_status == -6) {
    ZEL_Camera_State_Set_SD_Status(-6);
    ZEL_UI_REPORT(-6);
    prompt = 11;
  } else if (p.sd_status == -7) {
    ZEL_Camera_State_Set_SD_Status(-7);
  }
  if (p.quiet == 0) {
    if (prompt != 0) ZEL_UI_Camera_Play_Prompt(prompt);
    ZEL_UI_Camera_Restart_SD_Prompt_Timer();
  }
}

void ZEL_UI_Camera_Error_Detect_Done(const ZEL_Camera_Error_Payload& p) {
  if (p.status == 1) {
    // On an error the display is asked to go back to mode 0, unless it is there already. The view
    // is not changed here; the display mode handler does that when its reply arrives.
    if (ZEL_Camera_State_Get_Display_Mode() != 0) ZEL_Camera_Display_Mode_Request(0, -1);
    ZEL_LOGF(ZEL_LOG_ERROR, stderr, "[%s] [%d] ZEL_UI_Camera_Error_Detect_Done!!!!!!!!!!!!!!!!!\n", __func__, __LINE__);
  } else if (p.status == 2) {
    ZEL_LOGF(ZEL_LOG_INFO, stderr, "[%s] [%d] ZEL_UI_Camera_Recovery!!!!!!!!!!!!!!!!!\n", __func__, __LINE__);
  }
  // The controller is sent the status itself, 1 for an error and 2 for recovery, not a result code
  // as in the other replies.
  ipc_send_response(ZEL_IPC_RESULT_CAM_ERROR, p.status);
}

void ZEL_UI_Camera_Audio_Done(const ZEL_Camera_Audio_Info_Payload& p) {
  if (ZEL_OK(p.result)) ZEL_CUI_Display_Camera_Audio();
}

void ZEL_UI_Camera_Video_Done(const ZEL_Camera_Video_Info_Payload& p) {
  if (ZEL_OK(p.result)) ZEL_CUI_Display_Camera_Video();
}

void ZEL_UI_Camera_Mux_Done(const ZEL_Camera_Value_Payload& p) {
  if (!ZEL_OK(p.result)) return;
  ZEL_Camera_State_Set_Mux_Type(p.value);
  ZEL_CUI_Display_Camera_Mux();
}

void ZEL_UI_Camera_Filter_Done(const ZEL_Camera_Filter_Payload& p) {
  if (ZEL_OK(p.result)) ZEL_CUI_Display_Camera_Filter();
}

void ZEL_UI_Camera_Preview_Done(const ZEL_Camera_Preview_Payload& p) {
  if (!ZEL_OK(p.result)) return;
  ZEL_Camera_State_Set_Preview_On(p.on);
  ZEL_Camera_State_Set_Display_Mode(p.display_mode);
  ZEL_Camera_State_Set_Display_Device(p.display_device);
}

void ZEL_UI_Camera_Capture_Done(const ZEL_Camera_Capture_Payload& p) {
  if (ZEL_OK(p.result)) ZEL_CUI_Display_Camera_Capture();
}

void ZEL_UI_Camera_File_Name_Done(const ZEL_Camera_File_Name_Payload& p) { ZEL_OK(p.result); }

void ZEL_UI_Camera_Set_Recording_Config_Done(const ZEL_Camera_Recording_Config_Payload& p) {
  // Must come before the result check so that a failed change still updates the graph state. The
  // camera index is then tested because it selects the entries written by store_video.
  follow_reconfigured_graph();
  if (ZEL_OK(p.result) && p.camera >= 0 && p.camera < 2) {
    store_video(p.camera, p.width, p.height, p.bitrate, p.frame_rate, p.iframe_interval);
    ZEL_CUI_Display_Camera_Video_Frameresolution();
  }
}

void ZEL_UI_Camera_Set_Param_FrameResolution_Done(const ZEL_Camera_Resolution_Payload& p) {
  follow_reconfigured_graph();
  if (!ZEL_OK(p.result)) return;
  ZEL_Camera_State_Set_Width(p.camera, p.width);
  ZEL_Camera_State_Set_Height(p.camera, p.height);
  ZEL_Camera_Config_Set_Camera_Size(p.camera, p.width, p.height);
  ZEL_CUI_Display_Camera_Video_Frameresolution();
}

void ZEL_UI_Camera_Set_Param_Framerate_Done(const ZEL_Camera_Frame_Rate_Payload& p) {
  follow_reconfigured_graph();
  if (ZEL_OK(p.result)) {
    ZEL_Camera_State_Set_Frame_Rate(p.camera, p.frame_rate);
    // The key frame interval follows the frame rate: a change to 30 sets both to 30 in the view
    // and in the configuration. An interval set earlier is replaced, so one that differs has to be
    // requested after the frame rate.
    ZEL_Camera_State_Set_Iframe_Interval(p.camera, p.frame_rate);
    ZEL_Camera_Config_Set_Frame_Rate(p.camera, p.frame_rate);
    ZEL_Camera_Config_Set_Iframe_Interval(p.camera, p.frame_rate);
    ZEL_CUI_Display_Camera_Video_Frameresolution();
  }
  ipc_send_response(ZEL_IPC_RESULT_CAM_FPS, p.result);
}

// Does not call follow_reconfigured_graph, unlike the resolution and frame rate handlers, so
// recording, event and preview marks stay as they are.
void ZEL_UI_Camera_Set_Param_Video_Bitrate_Done(const ZEL_Camera_Video_Bitrate_Payload& p) {
  if (ZEL_OK(p.result)) {
    ZEL_Camera_State_Set_Bitrate(p.camera, p.bitrate);
    ZEL_Camera_Config_Set_Bitrate(p.camera, p.bitrate);
    ZEL_CUI_Display_Camera_Video();
  }
  ipc_send_response(ZEL_IPC_RESULT_CAM_BITRATE, p.result);
}

void ZEL_UI_Camera_Set_Param_Audio_Bitrate_Done(const ZEL_Camera_Audio_Bitrate_Payload& p) {
  // Taking channels, sample size and sampling rate from the reply along with the bit rate keeps
  // the four audio values in the view consistent with each other.
  if (!ZEL_OK(p.result)) return;
  ZEL_Camera_State_Set_Audio_Channels(p.channels);
  ZEL_Camera_State_Set_Bits_Per_Sample(p.bits_per_sample);
  ZEL_Camera_State_Set_Sampling_Rate(p.sampling_rate);
  ZEL_Camera_State_Set_Audio_Bitrate(p.bitrate);
  ZEL_CUI_Display_Camera_Audio_Encoder();
}

void ZEL_UI_Camera_Set_Param_Audio_OnOff_Done(const ZEL_Camera_Value_Payload& p) {
  if (!ZEL_OK(p.result)) return;
  ZEL_Camera_State_Set_Audio_Off(p.value);
  ZEL_CUI_Display_Camera_Audio_OnOff();
}

void ZEL_UI_Camera_Set_Param_Audio_Mute_Done(const ZEL_Camera_Value_Payload& p) {
  if (!ZEL_OK(p.result)) return;
  // Any nonzero value counts as muted and plays prompt 28; 0 plays prompt 29.
  ZEL_UI_Camera_Play_Prompt(p.value != 0 ? 28 : 29);
  ZEL_Camera_State_Set_Audio_Mute(p.value);
  ZEL_CUI_Display_Camera_Audio_Mute();
}

void ZEL_UI_Camera_Set_Param_Audio_Codec_Done(const ZEL_Camera_Value_Payload& p) {
  if (!ZEL_OK(p.result)) return;
  ZEL_Camera_State_Set_Audio_Codec(p.value);
  ZEL_CUI_Display_Camera_Audio();
}

void ZEL_UI_Camera_Set_Param_Video_Codec_Done(const ZEL_Camera_Value_Payload& p) {
  if (!ZEL_OK(p.result)) return;
  ZEL_Camera_State_Set_Video_Codec(p.value);
  ZEL_CUI_Display_Camera_Video();
}

void ZEL_UI_Camera_Set_Param_Audio_InputType_Done(const ZEL_Camera_Value_Payload& p) {
  if (!ZEL_OK(p.result)) return;
  ZEL_Camera_State_Set_Audio_Input_Type(p.value);
  ZEL_CUI_Display_Camera_Audio_Input();
}

void ZEL_UI_Camera_Set_Param_Video_Keyframe_Interval_Done(const ZEL_Camera_Keyframe_Payload& p) {
  if (!ZEL_OK(p.result)) return;
  ZEL_Camera_State_Set_Iframe_Interval(p.camera, p.interval);
  ZEL_Camera_Config_Set_Iframe_Interval(p.camera, p.interval);
  ZEL_CUI_Display_Camera_Video();
}

void ZEL_UI_Camera_Set_Motion_Detection_Done(const ZEL_Camera_Motion_Param_Payload& p) {
  // Any failure is reported as an invalid state, whatever code the reply carries. On success the
  // threshold block is printed for camera 0 only, and it shows the level held in the
  // configuration, looked up by its byte offset in the structure, not the values in the reply.
  if (p.result != 1) {
    ZEL_UI_REPORT(ZEL_CMD_ERROR_INVALID_STATE);
  } else if (p.param.nCamera == 0) {
    ZEL_CUI_Display_Motion_Threshold_Info(ZEL_Camera_Config_Get_Setting(offsetof(ZEL_Camera_Config_t, motion_level)));
  }
}

void ZEL_UI_Camera_Set_Capture_JPEG_Done(const ZEL_Camera_Capture_JPEG_Payload& p) {
  // Success returns here, so everything below is the failure path. A missing card is spoken as
  // well as reported, and the controller gets the original result code.
  if (ZEL_OK(p.result)) {
    ZEL_CUI_Display_Camera_Capture();
    ZEL_UI_Camera_Play_Prompt(27);
    return;
  }
  no_card_prompt(p.result);
  // Refused, or taken and no picture written: the controller hears of it as
  // of any other failure on the camera side.
  ZEL_LOGF(ZEL_LOG_ERROR, stderr, "[%s] [%d] Capture Failed: no picture was written\n", __func__, __LINE__);
  ipc_send_response(ZEL_IPC_RESULT_CAM_ERROR, p.result);
}

// The three time settings share their block.
void show_set_time(const ZEL_Camera_Value_Payload& p, const char* function, int line) {
  if (ok(p.result, function, line)) ZEL_CUI_Display_Camera_Set_Time(p.value);
}
void ZEL_UI_Camera_Set_Event_Start_Time_Done(const ZEL_Camera_Value_Payload& p) {
  show_set_time(p, __func__, __LINE__);
}
void ZEL_UI_Camera_Set_Event_End_Time_Done(const ZEL_Camera_Value_Payload& p) { show_set_time(p, __func__, __LINE__); }
void ZEL_UI_Camera_Set_Auto_Recording_Time_Done(const ZEL_Camera_Value_Payload& p) {
  show_set_time(p, __func__, __LINE__);
}

void ZEL_UI_Camera_Extend_Display_Device_Done(const ZEL_Camera_Value_Payload& p) {
  if (!ZEL_OK(p.result)) return;
  ZEL_Camera_State_Set_Display_Device(p.value);
  // Device 1 plays prompt 36, device 2 plays 37, and devices 3 and 4 share 38. Any other value is
  // stored in the view without a prompt.
  if (p.value == 1) ZEL_UI_Camera_Play_Prompt(36);
  if (p.value == 2) ZEL_UI_Camera_Play_Prompt(37);
  if (p.value == 3 || p.value == 4) ZEL_UI_Camera_Play_Prompt(38);
}

void ZEL_UI_Camera_Display_Mode_Done(const ZEL_Camera_Display_Mode_Payload& p) {
  if (ZEL_OK(p.result)) ZEL_Camera_State_Set_Display_Mode(p.mode);
}

// Turns a report from the hardware side into a new request: state 1 asks for the camera to be
// switched on, any other state for it to be switched off. The view changes only when the answer
// reaches the change handler. A refusal has been reported by the request itself, so its return
// value is not used.
void ZEL_UI_Camera_Rear_Attach_Done(const ZEL_Camera_Rear_Attach_Payload& p) {
  ZEL_UI_Camera_Play_Prompt(p.state == 1 ? 39 : 40);
  ZEL_UI_Camera_Change_Num(p.camera, p.state == 1 ? 1 : 0);
}

void ZEL_UI_Camera_Auto_Jpeg_Enc_Complete_Done(const ZEL_Camera_Word_Payload& p) {
  // The value is the number of pictures that failed, so 0 is the success case here, in contrast to
  // the results checked by ok(). With 3, one report is made, the log names 3 pictures and the
  // controller gets a single error.
  if (p.value == 0) {
    ZEL_LOGF(ZEL_LOG_INFO, stderr, "[%s] [%d] Auto Jpeg Enc Complete!!!!!!!!!!!!!!!!!\n", __func__, __LINE__);
    return;
  }
  ZEL_UI_REPORT(ZEL_CMD_ERROR_INVALID_OPERATION);
  ZEL_LOGF(ZEL_LOG_ERROR, stderr, "[%s] [%d] Auto Jpeg Enc Failed: %d pictures were not written\n", __func__, __LINE__,
           static_cast<int>(p.value));
  ipc_send_response(ZEL_IPC_RESULT_CAM_ERROR, static_cast<int32_t>(ZEL_CMD_ERROR_INVALID_OPERATION));
}

void ZEL_UI_Camera_GSensor_Set_Threshold_Done(const ZEL_Camera_GSensor_Threshold_Payload& p) {
  if (ZEL_OK(p.result)) ZEL_CUI_Display_GSensor_Threshold_Info(p.threshold);
}

void ZEL_UI_Camera_GSensor_Data_Done(const ZEL_Camera_GSensor_Payload& p) {
  // Stored before the display call, which takes no argument and so cannot be given the sample
  // directly. The GPS handler works in the same order.
  ZEL_UI_Camera_State.gsensor = p.sample;
  ZEL_CUI_Display_Get_Data_GSensor_Info();
}

void ZEL_UI_Camera_GPS_On_Off_Done(const ZEL_Camera_GPS_OnOff_Payload& p) {
  if (!ZEL_OK(p.result)) return;
  ZEL_UI_Camera_Set_GPS_Flag(p.on);
  ZEL_CUI_Display_GPS_Info();
}

void ZEL_UI_Camera_RTC_Set_Done(const ZEL_Camera_RTC_Payload& p) {
  if (ZEL_OK(p.result)) ZEL_CUI_Display_RTC_Info();
}

void ZEL_UI_Camera_RTC_Data_Done(const ZEL_Camera_RTC_Payload& p) {
  // The date and time fields are passed on exactly as they arrive; no offset is added to the year
  // or month here.
  ZEL_Camera_State_Set_RTC_Date(p.time.tm_year, p.time.tm_mon, p.time.tm_mday);
  ZEL_Camera_State_Set_RTC_Time(p.time.tm_hour, p.time.tm_min, p.time.tm_sec);
  ZEL_CUI_Display_Get_Data_RTC_Info();
}

void ZEL_UI_Camera_GPS_Data_Done(const ZEL_Camera_GPS_Payload& p) {
  ZEL_UI_Camera_State.gps = p.record;
  ZEL_CUI_Display_Get_Data_GPS_Info();
}

void ZEL_UI_Camera_Format_Done(const ZEL_Camera_Format_Payload& p) {
  if (ZEL_OK(p.result)) {
    // One byte longer than the field and zeroed, so a label that fills its field is still
    // terminated when it is printed.
    char label[sizeof p.label + 1] = {};
    memcpy(label, p.label, sizeof p.label);
    ZEL_UI_Camera_Set_Motion_Flags(0);
    ZEL_Camera_LED_Open();
    ZEL_UI_Camera_Play_Prompt(19);
    ZEL_CUI_Display_Format_End(p.device, label);
  }
  // Outside the success branch on purpose: a failed format has ended too, and leaving the mark set
  // would keep the UI showing a format in progress.
  ZEL_Camera_State_Set_Format_State(0);
}

void ZEL_UI_Camera_FW_Upgrade_Done(const ZEL_Camera_Result_Payload& p) {
  if (p.result != 1) {
    ZEL_LOGF(ZEL_LOG_ERROR, stderr, "[%s] [%d] Upgrade Failed.\n", __func__, __LINE__);
    return;
  }
  ZEL_LOGF(ZEL_LOG_INFO, stderr, "[%s] [%d] Upgrade Done.\n", __func__, __LINE__);
  ZEL_UI_Camera_Play_Prompt(44);
  // The wait in reboot_sequence ends at once if no prompt is playing when it looks, so this pause
  // gives prompt 44 time to start. The UI thread is blocked for the 3 seconds. No card check is
  // requested for this reboot.
  ZEL_Sleep_Msec(3000);
  reboot_sequence(false);
}

void ZEL_UI_Camera_Get_Recording_Current_Time_Done(const ZEL_Camera_Time_Payload& p) { ZEL_OK(p.result); }

void ZEL_UI_Camera_Get_Event_Current_Time_Done(const ZEL_Camera_Time_Payload& p) {
  if (ZEL_OK(p.result))
    ZEL_LOGF(ZEL_LOG_INFO, stderr, "[%s] [%d] [%s] time %d\n", __func__, __LINE__, __func__, p.seconds);
}

void ZEL_UI_Camera_Quit_Done(const ZEL_Camera_Value_Payload& p) {
  // Only a successful quit ends the UI loop. After a failed one the flag stays set and the loop
  // goes on serving messages.
  if (p.result == 1) ZEL_UI_Camera_Set_Running(false);
}

// The data acknowledgement carries nothing to read.
void data_requests_done(void*, int32_t) { ZEL_Camera_State_Clear_Data_Requests(); }

// A handler of a typed payload is called only with a payload that is there
// and holds its record; a short one is dropped unread.
template <typename F>
struct Payload_Of;
// Takes the record type out of a handler's signature. The general template has no definition, so a
// handler that does not take exactly one const reference and return void fails to compile when it
// is put in the table.
template <typename T>
struct Payload_Of<void (*)(const T&)> {
  using type = T;
};
// Makes one plain function per handler, all with the signature of Done_Handler, so handlers with
// different record types fit in one table. The size check follows the handler's own parameter type
// and cannot drift away from it.
template <auto Handler>
void with_payload(void* payload, int32_t size) {
  using T = typename Payload_Of<decltype(Handler)>::type;
  if (const T* p = as<T>(payload, size)) Handler(*p);
}

using Done_Handler = void (*)(void* payload, int32_t size);
// Pairs a message type with its adapter. To answer a new message, write its handler and add one
// row; the lookup and the payload check then need no change.
struct Done_Row {
  int32_t type;
  Done_Handler handler;
};

// One row per done message the UI answers; a type without a row is freed
// unread.
constexpr Done_Row kDoneHandlers[] = {
    {ZEL_MSG_CAMERA_INFO, with_payload<ZEL_UI_Camera_Info_Done>},
    {ZEL_MSG_CAMERA_OPEN, with_payload<ZEL_UI_Camera_Open_Done>},
    {ZEL_MSG_CAMERA_CLOSE, with_payload<ZEL_UI_Camera_Close_Done>},
    {ZEL_MSG_AUDIO_INFO, with_payload<ZEL_UI_Camera_Audio_Done>},
    {ZEL_MSG_VIDEO_INFO, with_payload<ZEL_UI_Camera_Video_Done>},
    {ZEL_MSG_MUX_TYPE, with_payload<ZEL_UI_Camera_Mux_Done>},
    {ZEL_MSG_FILTER, with_payload<ZEL_UI_Camera_Filter_Done>},
    {ZEL_MSG_CAMERA_OFF, with_payload<ZEL_UI_Camera_Off_Done>},
    {ZEL_MSG_CAMERA_ON, with_payload<ZEL_UI_Camera_On_Done>},
    {ZEL_MSG_EVENT, with_payload<ZEL_UI_Camera_Event_Done>},
    {ZEL_MSG_PREVIEW, with_payload<ZEL_UI_Camera_Preview_Done>},
    {ZEL_MSG_RECORD, with_payload<ZEL_UI_Camera_Recorde_Done>},
    {ZEL_MSG_CAPTURE, with_payload<ZEL_UI_Camera_Capture_Done>},
    {ZEL_MSG_STOP, with_payload<ZEL_UI_Camera_Stop_Done>},
    {ZEL_MSG_FILE_NAME, with_payload<ZEL_UI_Camera_File_Name_Done>},
    {ZEL_MSG_RECORDING_CONFIG, with_payload<ZEL_UI_Camera_Set_Recording_Config_Done>},
    {ZEL_MSG_FRAME_RESOLUTION, with_payload<ZEL_UI_Camera_Set_Param_FrameResolution_Done>},
    {ZEL_MSG_FRAME_RATE, with_payload<ZEL_UI_Camera_Set_Param_Framerate_Done>},
    {ZEL_MSG_VIDEO_BITRATE, with_payload<ZEL_UI_Camera_Set_Param_Video_Bitrate_Done>},
    {ZEL_MSG_AUDIO_BITRATE, with_payload<ZEL_UI_Camera_Set_Param_Audio_Bitrate_Done>},
    {ZEL_MSG_AUDIO_ONOFF, with_payload<ZEL_UI_Camera_Set_Param_Audio_OnOff_Done>},
    {ZEL_MSG_AUDIO_MUTE, with_payload<ZEL_UI_Camera_Set_Param_Audio_Mute_Done>},
    {ZEL_MSG_AUDIO_CODEC, with_payload<ZEL_UI_Camera_Set_Param_Audio_Codec_Done>},
    {ZEL_MSG_VIDEO_CODEC, with_payload<ZEL_UI_Camera_Set_Param_Video_Codec_Done>},
    {ZEL_MSG_AUDIO_INPUT_TYPE, with_payload<ZEL_UI_Camera_Set_Param_Audio_InputType_Done>},
    {ZEL_MSG_KEYFRAME_INTERVAL, with_payload<ZEL_UI_Camera_Set_Param_Video_Keyframe_Interval_Done>},
    {ZEL_MSG_MOTION_ONOFF, with_payload<ZEL_UI_Camera_Motion_Detection_On_Off_Done>},
    {ZEL_MSG_MOTION_PARAM, with_payload<ZEL_UI_Camera_Set_Motion_Detection_Done>},
    {ZEL_MSG_CAPTURE_JPEG, with_payload<ZEL_UI_Camera_Set_Capture_JPEG_Done>},
    {ZEL_MSG_AUTO_START, with_payload<ZEL_UI_Camera_Auto_Start_Done>},
    {ZEL_MSG_FILE_CLOSED, with_payload<ZEL_UI_Camera_File_Report_Done>},
    {ZEL_MSG_EVENT_START_TIME, with_payload<ZEL_UI_Camera_Set_Event_Start_Time_Done>},
    {ZEL_MSG_EVENT_END_TIME, with_payload<ZEL_UI_Camera_Set_Event_End_Time_Done>},
    {ZEL_MSG_AUTO_RECORDING_TIME, with_payload<ZEL_UI_Camera_Set_Auto_Recording_Time_Done>},
    {ZEL_MSG_EXTEND_DISPLAY, with_payload<ZEL_UI_Camera_Extend_Display_Device_Done>},
    {ZEL_MSG_DISPLAY_MODE, with_payload<ZEL_UI_Camera_Display_Mode_Done>},
    {ZEL_MSG_CHANGE_NUM, with_payload<ZEL_UI_Camera_Change_Num_Done>},
    {ZEL_MSG_REAR_ATTACH, with_payload<ZEL_UI_Camera_Rear_Attach_Done>},
    {ZEL_MSG_AUTO_CAPTURE_DONE, with_payload<ZEL_UI_Camera_Auto_Jpeg_Enc_Complete_Done>},
    {ZEL_MSG_CAMERA_ERROR, with_payload<ZEL_UI_Camera_Error_Detect_Done>},
    {ZEL_MSG_GSENSOR_THRESHOLD, with_payload<ZEL_UI_Camera_GSensor_Set_Threshold_Done>},
    {ZEL_MSG_GSENSOR_COPY, with_payload<ZEL_UI_Camera_GSensor_Data_Done>},
    {ZEL_MSG_GPS_ONOFF, with_payload<ZEL_UI_Camera_GPS_On_Off_Done>},
    {ZEL_MSG_RTC_SET, with_payload<ZEL_UI_Camera_RTC_Set_Done>},
    {ZEL_MSG_RTC_READ, with_payload<ZEL_UI_Camera_RTC_Data_Done>},
    {ZEL_MSG_GPS_COPY, with_payload<ZEL_UI_Camera_GPS_Data_Done>},
    {ZEL_MSG_FORMAT, with_payload<ZEL_UI_Camera_Format_Done>},
    {ZEL_MSG_STORAGE_CHANGE, with_payload<ZEL_UI_Camera_Hotplug_Device_InOut_Done>},
    {ZEL_MSG_FIRMWARE_UPGRADE, with_payload<ZEL_UI_Camera_FW_Upgrade_Done>},
    {ZEL_MSG_RECORDING_TIME, with_payload<ZEL_UI_Camera_Get_Recording_Current_Time_Done>},
    {ZEL_MSG_EVENT_TIME, with_payload<ZEL_UI_Camera_Get_Event_Current_Time_Done>},
    {ZEL_MSG_DATA_ACK, data_requests_done},
    {ZEL_MSG_QUIT, with_payload<ZEL_UI_Camera_Quit_Done>},
};

// Compares each pair of rows once while compiling. The lookup stops at the first match, so a
// second row for the same type would never run; the assertion below turns that mistake into a
// build error.
constexpr bool each_type_once() {
  for (size_t i = 0; i < std::size(kDoneHandlers); ++i)
    for (size_t j = i + 1; j < std::size(kDoneHandlers); ++j)
      if (kDoneHandlers[i].type == kDoneHandlers[j].type) return false;
  return true;
}
static_assert(each_type_once(), "a done message type has two handlers");

}  // namespace

// Runs the handler on the calling thread and returns when it has finished, including any wait for
// a reboot. The payload is lent for the duration of the call: nothing here frees it or keeps the
// pointer.
void ZEL_UI_Camera_Done(int32_t type, void* payload, int32_t size) {
  for (const Done_Row& row : kDoneHandlers) {
    if (row.type == type) {
      row.handler(payload, size);
      return;
    }
  }
}
