// The player's command language: one text line per controller command,
// matched against a fixed table of 38 rows by prefix, each row with its own
// compare length; the handler reads its options ("-t1500", "-f/path", ...)
// and calls the UI layer. The informational displays print on standard
// error, every line behind "[function] [line] ".
#pragma once

#include <stdint.h>

struct ZEL_CUI_Video_Dec_Command {
  const char* name;
  int32_t compare_length;
  int32_t type;
};

constexpr int ZEL_CUI_VIDEO_DEC_COMMAND_ROWS = 38;
// The 38 command rows and the end row.
extern const ZEL_CUI_Video_Dec_Command ZEL_CUI_Video_Dec_Command_Table[ZEL_CUI_VIDEO_DEC_COMMAND_ROWS + 1];

// 1 when a handler ran, 0 when "Edit help" was printed.
int ZEL_CUI_Video_Dec_Message_Parser(const char* line);
// The type of the row last matched (0 after "Edit help").
int32_t ZEL_CUI_Video_Dec_Current_Command();
void ZEL_CUI_Video_Dec_Console_Init();
void ZEL_CUI_Video_Dec_Console_Deinit();
int ZEL_CUI_Video_Dec_Console_Read();
int ZEL_CUI_Video_Dec_Play(const char* line);

// ---- Displays --------------------------------------------------------------------------

void ZEL_CUI_Video_Dec_Memu_Display();
void ZEL_CUI_Display_Video_Dec_Play_Info();
void ZEL_CUI_Display_Video_Dec_Seek_Info();
void ZEL_CUI_Display_Video_Dec_Resume_Info();
void ZEL_CUI_Display_Video_Dec_Pause_Info();
void ZEL_CUI_Display_Video_Dec_Stop_Info();
void ZEL_CUI_Display_Video_Dec_Volume_Info(int32_t level);
void ZEL_CUI_Display_Video_Dec_Mute_Info();
void ZEL_CUI_Display_Video_Dec_Info();
void ZEL_CUI_Display_Video_AB_Repeat_Info();
void ZEL_CUI_Display_Video_Contents_Info();
void ZEL_CUI_Display_Video_Dec_Playlist_Info();
void ZEL_CUI_Display_Video_Dec_Current_Time();
