// The UI thread's side of the reply list: the dispatcher and the handlers of
// the done messages and notices that the main thread sends back.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform/zel_cui_option.h"
#include "platform/zel_log.h"
#include "platform/zel_time.h"
#include "platform/zel_timer.h"
#include "player/app/zel_cui_video_dec.h"
#include "player/app/zel_ipc_player.h"
#include "player/app/zel_playlist_video.h"
#include "player/app/zel_ui_video_dec.h"
#include "player/app/zel_video_dec_msg.h"

namespace {

ZEL_UI_Video_Dec_State_Record& ui() { return ZEL_UI_Video_Dec_State; }
// Release order pairs with the acquire in Get_Play_State, so the timer callback reads a properly
// published state.
void set_state(int32_t s) { ui().play_state.store(s, std::memory_order_release); }

void show_error(int32_t code) { ZEL_CUI_Display_Error_Message(static_cast<uint32_t>(code)); }

// The source is a fixed field that need not end in a zero, so its length is bounded by the field's
// size. Longer text is cut: 1500 characters into 1024 bytes leave 1023 and the terminator.
void copy_text(char* out, size_t size, const char* text, size_t text_size) {
  size_t n = strnlen(text, text_size);
  if (n >= size) n = size - 1;
  memcpy(out, text, n);
  out[n] = '\0';
}

void play_done(ZEL_Video_Dec_Play_Info* p) {
  int32_t pending = ui().plays_pending.load();
  // Lowers the count by one but never below 0. A failed exchange reloads pending, so the test for
  // above 0 is repeated on the fresh value.
  while (pending > 0 && !ui().plays_pending.compare_exchange_weak(pending, pending - 1)) {
  }
  // Name, path and index are taken before the result is looked at, so a failed play also shows
  // which file it concerned.
  copy_text(ui().track_name, sizeof ui().track_name, p->file_name, sizeof p->file_name);
  copy_text(ui().content_path, sizeof ui().content_path, p->path, sizeof p->path);
  ui().current_index = p->track_count;
  if (p->result == 1) {
    set_state(p->state_after);
    ui().current_time = p->current_time;
    ui().total_time = p->total_time;
    ui().width = p->width;
    ui().height = p->height;
    ui().seekable = p->seekable;
    ui().scannable = p->scannable;
    ZEL_CUI_Display_Video_Dec_Play_Info();
    // Audio has its own result: the track counts as playing even when this one reports an error.
    if (p->audio_result != 0) show_error(p->audio_result);
  } else {
    // State 2 is outside the 3 to 6 that Stop acts on, so a later stop posts nothing unless
    // another play is pending. The result itself is the error code.
    set_state(2);
    ui().current_time = p->current_time;
    ui().total_time = p->total_time;
    show_error(p->result);
  }
}

// Serves pause and resume, which differ only in the display call. A failure leaves the state as it
// was.
void pause_done(ZEL_Video_Dec_Pause_Info* p, void (*display)()) {
  if (p->result == 1) {
    set_state(p->state_after);
    display();
  } else {
    show_error(p->result);
  }
}

void stop_done(ZEL_Video_Dec_Stop_Info* p) {
  if (p->result != 1) return;
  set_state(p->state_after);
  ui().stop_time = p->stop_time;
  ZEL_CUI_Display_Video_Dec_Stop_Info();
}

void seek_done(ZEL_Video_Dec_Seek_Info* p) {
  // Taken on failure too, as the answer carries the state in either case; the time is only updated
  // on success.
  set_state(p->state_after);
  if (p->result == 1) {
    ui().current_time = p->time;
    ZEL_CUI_Display_Video_Dec_Seek_Info();
  } else {
    ZEL_LOGF(ZEL_LOG_ERROR, stderr, "[%s] [%d] SEEK FAILED  \n", "ZEL_UI_Video_Dec_Seek_Done", __LINE__);
  }
}

void scan_done(ZEL_Video_Dec_Scan_Info* p) {
  set_state(p->state_after);
  if (p->result == 1)
    ui().current_time = p->time;
  else
    show_error(p->result);
}

void content_done(ZEL_Video_Dec_Content_Info* p) {
  copy_text(ui().content_path, sizeof ui().content_path, p->path, sizeof p->path);
  // An index outside the playlist finds no entry below, and the track name then stays as it was.
  ui().current_index = p->playlist_index;
  // The name shown beside the index is that entry's.
  if (const ZEL_Playlist_Video_Entry* e = ZEL_Playlist_Video_Get_Entry(p->playlist_index))
    copy_text(ui().track_name, sizeof ui().track_name, e->name, sizeof e->name);
  ui().width = p->width;
  ui().height = p->height;
  ui().total_time = p->total_time;
  // Success is 0 here, unlike the other answers, where it is 1.
  if (p->result == 0)
    ZEL_CUI_Display_Video_Contents_Info();
  else
    show_error(p->result);
}

void current_time_done(ZEL_Video_Dec_Time_Info* p) {
  if (p->result != 1) return;
  ui().current_time = p->time;
  // Each good answer starts the timer again, and its callback asks for the next time while
  // playback is active. A failed answer returns above and does not restart it.
  zel_timer_start(0, 300, ui().timer_id, ZEL_UI_Video_Dec_Get_Current_Time);
}

void ab_done(ZEL_Video_Dec_AB_Info* p) {
  if (p->result == 1) {
    ui().ab_state = p->ab_state;
    ui().ab_a_time = p->a_time;
    ui().ab_b_time = p->b_time;
    ZEL_CUI_Display_Video_AB_Repeat_Info();
  } else {
    // A failed request clears both points, so no old range stays beside state 2.
    ui().ab_a_time = 0;
    ui().ab_b_time = 0;
    ui().ab_state = 2;
    show_error(p->result);
  }
}

template <typename T>
T* payload_of(ZEL_Message* m) {
  // Checked before the cast, so a handler never reads past a payload that is missing or too short
  // for its type; the message is then passed over but still freed by the dispatcher.
  if (m->payload == nullptr || m->payload_size < static_cast<int32_t>(sizeof(T))) return nullptr;
  return static_cast<T*>(m->payload);
}

template <typename T, typename F>
void with(ZEL_Message* m, F handler) {
  if (T* p = payload_of<T>(m)) handler(p);
}

void done(ZEL_Message* m) {
  switch (m->type) {
    case ZEL_VIDEO_DEC_MSG_PLAY:
    case ZEL_VIDEO_DEC_MSG_PLAY_ALT1:
    case ZEL_VIDEO_DEC_MSG_PLAY_ALT2: with<ZEL_Video_Dec_Play_Info>(m, play_done); break;
    case ZEL_VIDEO_DEC_MSG_PAUSE:
      with<ZEL_Video_Dec_Pause_Info>(m, [](auto* p) { pause_done(p, ZEL_CUI_Display_Video_Dec_Pause_Info); });
      break;
    case ZEL_VIDEO_DEC_MSG_RESUME:
      with<ZEL_Video_Dec_Pause_Info>(m, [](auto* p) { pause_done(p, ZEL_CUI_Display_Video_Dec_Resume_Info); });
      break;
    case ZEL_VIDEO_DEC_MSG_STOP: with<ZEL_Video_Dec_Stop_Info>(m, stop_done); break;
    case ZEL_VIDEO_DEC_MSG_EOF:
      // The controller is told of the end even if the payload was unusable and the state could not
      // be updated.
      with<ZEL_Video_Dec_Play_Info>(m, [](auto* p) { set_state(p->state_after); });
      // The controller decides what comes next, whatever the main thread said.
      ipc_send_response(ZEL_VIDEO_DEC_IPC_EOS, 1);
      break;
    case ZEL_VIDEO_DEC_MSG_SEEK: with<ZEL_Video_Dec_Seek_Info>(m, seek_done); break;
    case ZEL_VIDEO_DEC_MSG_SCAN: with<ZEL_Video_Dec_Scan_Info>(m, scan_done); break;
    case ZEL_VIDEO_DEC_MSG_CONTENT_INFO: with<ZEL_Video_Dec_Content_Info>(m, content_done); break;
    case ZEL_VIDEO_DEC_MSG_CURRENT_TIME: with<ZEL_Video_Dec_Time_Info>(m, current_time_done); break;
    case ZEL_VIDEO_DEC_MSG_EXIT:
      with<ZEL_Video_Dec_Exit_Info>(m, [](auto* p) {
        // Only clears the run flag; the UI loop still runs the replies left in the list before it
        // ends.
        if (p->exit_flag == 1) ZEL_UI_Video_Dec_Stop_Running();
      });
      break;
    default: break;
  }
}

void notice(ZEL_Message* m) {
  switch (m->type) {
    case ZEL_VIDEO_DEC_MSG_AB_REPEAT: with<ZEL_Video_Dec_AB_Info>(m, ab_done); break;
    case ZEL_VIDEO_DEC_MSG_ERROR: with<ZEL_Video_Dec_Error_Info>(m, [](auto* p) { show_error(p->code); }); break;
    // Needs no payload: the state is set to 2 outright.
    case ZEL_VIDEO_DEC_MSG_STOP_NOTICE:
      set_state(2);
      ZEL_CUI_Display_Video_Dec_Stop_Info();
      break;
    default: break;
  }
}

}  // namespace

int ZEL_UI_Video_Dec_Reply_Pump() {
  ZEL_Message_Queue* list = ZEL_Video_Dec_Get_Reply_List();
  int32_t count = ZEL_Message_Queue_Count(list);
  // Only an empty list sleeps, which paces callers that loop until 0. With three messages queued,
  // successive calls return 3, 2 and 1, then 0 after the sleep.
  if (count <= 0) {
    ZEL_Sleep_Usec(10000);
    return 0;
  }
  ZEL_Message* m = ZEL_Message_Queue_Pop(list);
  if (m == nullptr) return count;
  // A message from any other sender is dropped without reaching the handlers.
  if (m->sender_id == ZEL_SENDER_ID_PLAYER)
    ZEL_UI_Video_Dec_Reply_Dispatch(m);
  else
    ZEL_Message_Drop(m);
  return count;
}

void ZEL_UI_Video_Dec_Reply_Dispatch(ZEL_Message* m) {
  if (m->msg_class == ZEL_MESSAGE_CLASS_DONE)
    done(m);
  else if (m->msg_class == ZEL_MESSAGE_CLASS_NOTICE)
    notice(m);
  // Called after the handler, so the record is already up to date, and before the free, which ends
  // the message's life. Messages of an unhandled class or type take this path too.
  ZEL_Message_Call_Reply(m);
  ZEL_Message_Free(m);
}

// Used at shutdown: the messages are discarded without running their handlers, so the record is
// not changed and nothing is displayed.
void ZEL_UI_Video_Dec_Drain_Queue() {
  ZEL_Message_Queue* list = ZEL_Video_Dec_Get_Reply_List();
  while (ZEL_Message* m = ZEL_Message_Queue_Pop(list)) ZEL_Message_Drop(m);
}
