// Arbitrary controller command lines through the player's command parser
// and its handlers, as the controller queue delivers them: at most 100
// bytes, cut at the first zero. The requests they post are freed unserved.
// The external-output row is left out: its TV modes wait a second for the
// output to settle, which would only slow the search down.
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "board/board.h"
#include "platform/zel_message.h"
#include "player/app/zel_cui_video_dec.h"
#include "player/app/zel_ui_video_dec.h"
#include "player/app/zel_video_dec_msg.h"
#include "tests/fuzz/fuzz_board_root.h"

namespace {

// A board root of its own (the list command scans folders under it).
bool set_up() {
  fuzzroot::make("player");
  board_mkdirs("/mnt/SD0/USER");
  ZEL_Video_Dec_Msg_List_Init();
  ZEL_Video_Dec_Msg_Init();
  ZEL_Message_Set_Program_Sender_Id(ZEL_SENDER_ID_PLAYER);
  ZEL_Message_Set_Sender_Id(0);
  ZEL_UI_Video_Dec_Init();
  ZEL_CUI_Video_Dec_Console_Init();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = set_up();
  (void)ready;
  char line[101] = {};
  memcpy(line, data, size < 100 ? size : 100);
  if (strncmp(line, "exto", 4) == 0) return 0;
  ZEL_CUI_Video_Dec_Message_Parser(line);
  ZEL_Message_Queue_Drain(ZEL_Video_Dec_Get_Request_List());
  ZEL_Message_Queue_Drain(ZEL_Video_Dec_Get_Reply_List());
  // A play drained unserved is answered by nobody: left counted as pending,
  // the next "stop" would wait for it for ever.
  ZEL_UI_Video_Dec_State.plays_pending.store(0);
  return 0;
}
