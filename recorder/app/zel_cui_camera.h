// The recorder's command language: one text line per command, a command
// word and its options, looked up in a fixed 47-row table and turned into a
// UI request; and everything the command layer prints for a human (help,
// information blocks, result-code texts), all on standard error.
#pragma once

#include <stdint.h>

#include <array>

// ---- Command table ----
struct ZEL_CUI_Camera_Command_Row {
  const char* name;
  int length;
  int code;
};
constexpr int kZelCuiCommandCount = 47;
// In code order; each row is paired with its parser in zel_cui_camera.cpp.
extern const std::array<ZEL_CUI_Camera_Command_Row, kZelCuiCommandCount> ZEL_CUI_Camera_Command;

// The code (1-47) of the row whose name is the line's first word, 0 when
// none is.
int ZEL_CUI_Camera_Find_Command(const char* line);
// 1 when a row matched (the command ran or was refused), 0 otherwise.
int ZEL_CUI_Camera_Message_Parser(const char* line);
// The code of the last command that matched, 0 before any.
int ZEL_CUI_Camera_Last_Command();

void ZEL_CUI_Camera_Open_Console();
void ZEL_CUI_Camera_Close_Console();
void ZEL_CUI_Camera_Read_Console();
// The getdata switch: on, one data request now and one a second; off again.
void ZEL_CUI_Camera_Get_Data();
void ZEL_CUI_Camera_Get_Data_Timer_Callback();
bool ZEL_CUI_Camera_Get_Data_On();

// ---- Displays ----
// The code's text (and the camera-state line for the two state codes);
// a code without text prints nothing and gives the code minus 0x90005000.
int ZEL_CUI_Camera_Display_Error_Message(uint32_t code);
const char* ZEL_CUI_Camera_Error_Text(uint32_t code);
void ZEL_CUI_Camera_Display_Memu();
void ZEL_CUI_Display_Camera_State();
void ZEL_CUI_Display_Camera_Video();
void ZEL_CUI_Display_Camera_Video_Frameresolution();
void ZEL_CUI_Display_Camera_Audio();
void ZEL_CUI_Display_Camera_Audio_Encoder();
void ZEL_CUI_Display_Camera_Info();
void ZEL_CUI_Display_Camera_Open();
void ZEL_CUI_Display_Camera_Run();
void ZEL_CUI_Display_Camera_Recode();
void ZEL_CUI_Display_Camera_Off();
void ZEL_CUI_Display_Camera_Close();
void ZEL_CUI_Display_Camera_Preview();
void ZEL_CUI_Display_Camera_Display_Device();
void ZEL_CUI_Display_Camera_Channel_Num();
void ZEL_CUI_Display_Camera_Mux();
void ZEL_CUI_Display_Camera_Audio_Mute();
void ZEL_CUI_Display_Camera_Audio_OnOff();
void ZEL_CUI_Display_Camera_Audio_Input();
void ZEL_CUI_Display_Camera_Motion(int32_t channel);
void ZEL_CUI_Display_Motion_Threshold_Info(int32_t level);
void ZEL_CUI_Display_GSensor_Threshold_Info(double threshold);
void ZEL_CUI_Display_Camera_Volume_Info();
void ZEL_CUI_Display_RTC_Info();
void ZEL_CUI_Display_GPS_Info();
void ZEL_CUI_Display_Camera_Set_Time(int32_t seconds);
void ZEL_CUI_Display_Camera_Stop(const char* first_name, const char* second_name);
void ZEL_CUI_Display_Format_Start(int32_t device);
void ZEL_CUI_Display_Format_End(int32_t device, const char* label);
void ZEL_CUI_Display_Get_Data_RTC_Info();
void ZEL_CUI_Display_Get_Data_GSensor_Info();
void ZEL_CUI_Display_Get_Data_GPS_Info();
void ZEL_CUI_Display_Camera_Capture();
void ZEL_CUI_Display_Camera_Filter();
void ZEL_CUI_Display_Camera_Error();
void ZEL_CUI_Display_Camera_File();
void ZEL_CUI_Display_Camera_GPS();
void ZEL_CUI_Display_Camera_GSensor();
void ZEL_CUI_Display_Camera_ETC();
void ZEL_CUI_Display_Camera_Time();
