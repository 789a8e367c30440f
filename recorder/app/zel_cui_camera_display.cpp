// What the command layer prints for a human: the result-code texts, the
// help menu and the information blocks, all on standard error.
#include <stdio.h>

#include <initializer_list>

#include "platform/zel_rtc.h"
#include "recorder/app/zel_cui_camera.h"
#include "recorder/app/zel_recorder_state.h"
#include "recorder/app/zel_ui_camera.h"

// The prefix joins onto the format by literal concatenation, so the first argument must be a
// string literal, and the caller has to pass __func__ and __LINE__ right after it to fill the
// prefix's %s and %d. Leaving them out would shift every later argument by two places.
#define P(...) fprintf(stderr, "[%s] [%d] " __VA_ARGS__)
// Passes the text as data to a "%s" format, so it may be a run-time pointer such as a table entry,
// and a percent sign in it prints as it stands. No newline is added: the text brings its own.
#define L(text) P("%s", __func__, __LINE__, text)

namespace {

// The leading newline ends the row that holds the "[function] [line]" prefix, so the rule of
// hashes starts at the left edge of the next row.
constexpr const char* kFooter = "\n#####################################################   \n";
// Without a leading newline, this rule stays on the same row as its prefix.
constexpr const char* kShortFooter = "#####################################################   \n";
constexpr const char* kHashFooter = "#############################################\n";
// The second newline leaves a blank row after each data block, which keeps repeated readings
// apart.
constexpr const char* kDataClose = "-----------------------------------------------\n\n";
// Shared by the mute, no-audio and input-type blocks; the line beneath it says which of the three
// is shown.
constexpr const char* kAudioInputHeader = "\n#############  Camera Audio Input Information ######################  \n";

// The record keeps knots; the line says km/h.
int kmh(double knots) { return static_cast<int>(knots * 1.852); }

// Any nonzero value counts as on, so a flag need not be exactly 1.
const char* on_off(int32_t v) { return v != 0 ? "On" : "Off"; }

// Names the display device by its number, 0 to 4. With with_none false the range starts at 1, so
// device 0 gives "Wrong Display Device Type" instead of "NONE". The prefix on these lines reads
// device_line, since __func__ is taken here and not in the caller.
void device_line(int32_t device, bool with_none) {
  static const char* const kNames[] = {"NONE", "LCD", "HDMI", "NTSC", "PAL"};
  // This range check also guards the index into kNames; a new device needs both a name in the
  // array and a higher upper bound.
  if (device >= (with_none ? 0 : 1) && device <= 4) {
    P("#\tDisplay Device is %s\n", __func__, __LINE__, kNames[device]);
  } else {
    L("#\tWrong Display Device Type \n");
  }
}

// Takes the caller's function name and line number, so the prefix points at the public display
// function and not at this helper. Header and footer therefore carry the same line number.
void header_footer(const char* function, int line, const char* header) {
  fprintf(stderr, "[%s] [%d] %s", function, line, header);
  fprintf(stderr, "[%s] [%d] %s", function, line, kFooter);
}

struct CodeText {
  uint32_t code;
  const char* text;
};
// Searched by value, so the order of rows doesn't matter unless a code appears twice, when the
// earlier row wins. The text may go on past the code's name with a hint for the reader, as in "...
// Wait".
constexpr CodeText kTexts[] = {
    {ZEL_CMD_ERROR_INVALID_OPERATION, "ZEL_CMD_ERROR_INVALID_OPERATION"},
    {ZEL_CMD_ERROR_INVALID_PARAMETER, "ZEL_CMD_ERROR_INVALID_PARAMETER"},
    {ZEL_CMD_ERROR_INVALID_STATE, "ZEL_CMD_ERROR_INVALID_STATE"},
    {ZEL_CMD_ERROR_DONOT_RECORDING, "ZEL_CMD_ERROR_DONOT_RECORDING"},
    {ZEL_CMD_ERROR_SAME_STATE, "ZEL_CMD_ERROR_SAME_STATE"},
    {ZEL_CMD_ERROR_SAME_PARAMETER, "ZEL_CMD_ERROR_SAME_PARAMETER"},
    {ZEL_CMD_ERROR_DONOT_EVENT_RECORDING_COMPLETE, "ZEL_CMD_ERROR_DONOT_EVENT_RECORDING_COMPLETE ... Wait"},
    {ZEL_CMD_ERROR_NO_SDCARD, "ZEL_CMD_ERROR_NO_SDCARD"},
    {ZEL_CMD_ERROR_SDCARD_NOT_SUPPORT_FILESYTEM, "ZEL_CMD_ERROR_SDCARD_NOT_SUPPORT_FILESYTEM"},
    {ZEL_CMD_ERROR_SDCARD_BROKEN_FILESYTEM, "ZEL_CMD_ERROR_SDCARD_BROKEN_FILESYTEM"},
    {ZEL_CMD_ERROR_SDCARD_NO_MOUNT, "ZEL_CMD_ERROR_SDCARD_NO_MOUNT"},
    {ZEL_CMD_ERROR_SDCARD_READ_ONLY, "ZEL_CMD_ERROR_SDCARD_READ_ONLY"},
    {ZEL_CMD_ERROR_FORMAT_ERROR, "ZEL_CMD_ERROR_FORMAT_ERROR "},
    {ZEL_CMD_ERROR_GPS_ON_OFF, "ZEL_CMD_ERROR_GPS_ON_OFF is not support  "},
    {ZEL_CMD_ERROR_GPS_ALREADY, "ZEL_CMD_ERROR_GPS_ALREADY working with same command   "},
    {ZEL_CMD_ERROR_RTC_TIME, "ZEL_CMD_ERROR_RTC_TIME Invalid Time Value   "},
    {ZEL_CMD_ERROR_RTC_USED_BY_GSP, "ZEL_CMD_ERROR_RTC_USED_BY_GSP : The RTS Time used by GPS"},
    {ZEL_CMD_ERROR_GSENSOR_OUTOF_BOUND,
     "ZEL_CMD_ERROR_GSENSOR_OUTOF_BOUND :The GSensor Thresold Value is out of bound "},
    {ZEL_CMD_ERROR_NO_DISPLAY_DEVICE, "ZEL_CMD_ERROR_NO_DISPLAY_DEVICE"},
    {ZEL_CMD_ERROR_NO_CHANG_CAMERA_NUM, "ZEL_CMD_ERROR_NO_CHANG_CAMERA_NUM : Can't Change Camera Num"},
    {ZEL_CMD_ERROR_SAME_CAMERA_NUM, "ZEL_CMD_ERROR_SAME_CAMERA_NUM : it is same with current camera num "},
    {ZEL_CMD_ERROR_CHANGE_CHANNEL_NUM, "ZEL_CMD_ERROR_CHANGE_CHANNEL_NUM : Change Camera Num "},
    {ZEL_CMD_ERROR_IS_OVER_MAX_CHANG_CAMERA_NUM,
     "ZEL_CMD_ERROR_IS_OVER_MAX_CHANG_CAMERA_NUM : it is over max camera num "},
};

}  // namespace

// Linear search over kTexts. The pointer returned refers to a string literal, so the caller may
// keep it and must not free it. A code with no row gives nullptr, which has to be tested before
// printing.
const char* ZEL_CUI_Camera_Error_Text(uint32_t code) {
  for (const CodeText& t : kTexts)
    if (t.code == code) return t.text;
  return nullptr;
}

// Returns 0 once a text is printed. A code without text comes back as its distance from the base:
// 0x90005063 would give 0x63, that is 99.
int ZEL_CUI_Camera_Display_Error_Message(uint32_t code) {
  const char* text = ZEL_CUI_Camera_Error_Text(code);
  // The subtraction is unsigned and wraps for codes below the base, so code 0 gives 0x6FFFB000, a
  // large positive number and not a small negative one. Nothing has been printed at this point,
  // which leaves the reporting to the caller.
  if (text == nullptr) return static_cast<int>(code - 0x90005000u);
  P("\nZEL Error Message : %s\n", __func__, __LINE__, text);
  // For the two state codes the current camera state follows the message, so the reader can see
  // which state the command met.
  if (code == ZEL_CMD_ERROR_INVALID_STATE || code == ZEL_CMD_ERROR_SAME_STATE) ZEL_CUI_Display_Camera_State();
  return 0;
}

// Fixed text, not built from the command table: a command that is added, renamed or given new
// options has to be changed here by hand as well.
void ZEL_CUI_Camera_Display_Memu() {
  // Each entry is one printed row and carries its own newline. Neighbouring literals without a
  // comma between them join into one row, which is how the long option lines are split.
  static const char* const kMenu[] = {
      "############# Zelmar Linux Camera  #############\n",
      "#Display Current Information \t: info  \n",
      "-----------------Auto & Change Camera Command-----------------------\t\n",
      "#Auto Start\t\t\t     : start auto[auto_rec] on or off[preview]    \n",
      "#Change Camera Num                         : ccn -nN  [N== Camera Channel Num]  \n",
      "-----------------State Change Command-----------------------\t\n",
      "#Open (Ready->Open)                          : open  \n",
      "#Close (Open->Ready)                         : close  \n",
      "#Camera Working (Open -> Run)          : on \n",
      "#Goto Open(Run -> Open)                     : off \n",
      "-----------------Recording  Command--------------------------\t\n",
      "#Auto Recording\t\t\t: autorec \n",
      "#Recording stop\t\t\t: stop \n",
      "#Event User recording\t\t: user \n",
      "#Event Motion detection recording: motion -i[camera_index] on / off\n",
      "-----------------Preview   Command--------------------------\t\n",
      "#Preview\t\t\t: view on or off -i[cmaera_index] -d[display device]  \n",
      "#change display device \t: edisplay -m[N]\t\t(N ==> 1=LCD, 2=HDMI, 3=NTSC, 4=PAL)\n",
      "#chaneg display mode\t: mdisplay -m[N]\t\t(N ==> 0=Vertical, 1=Horizontal)\n",
      "-----------------Change Time  Command----------------------\t\n",
      "#Event recording start time\t\t: event_stime  \t\t-t[N]\n",
      "#Event recording end time\t\t: event_etime  \t\t-t[N]\n",
      "#Auto recording time\t: auto_time  \t\t-t[N]\n",
      "-----------------Change Vide Setting Command----------------------\t\n",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one line in two parts
      "#recording config\t: rconfig -i[camera_index (0 = front, 1 = rear, 2 = both)]  -nN   [N== 1~5 (Quality "
      "table index)] \n",
      "#framerate\t\t: fps -i[camera_index]  -nN   [N== FPS Number] \n",
      "#resolution\t\t: res -i[camera_index] -n[N]   \t(N ==> 1=FHD, 2=HD, 3=D1, 4=VGA, 5=QVGA)\n",
      "#Bitrate \t\t: vbitrate -i[camera_index]  -n[N] (N=6,8,10 Mbps  \t\n",
      "#I-frame interval\t: ifiv -i[camera_index]  -n[N] \n",
      "-----------------Change Audio Setting Command----------------------\t\n",
      "#Volume \t:      vol -l[Level] : Level 0 ~ 100\n",
      "#CaptureVolume \t:      cvol -l[Level] : Level 0 ~ 100\n",
      "#bitpersample\t\t: abitrate -n[N] \n",
      "#audio input type\t: ain\t -n[N] \t(N ==> 0=MIC, 1=LINE IN)\n",
      "#video only recording(no audio)\t: noa on or off \t\n",
      "#mute audio\t: mute on or off \t\n",
      "-----------------File System Command----------------------\t\n",
      "#format(FAT32,NTFS) : format -n[N]  (N==> 0=SD,1=NAND )\n",
      "-----------------Change Motion Setting  Command----------------------\t\n",
      "#set motion detector : set_md -i[camera_index] -t0:[pxl_thres] -t1:[block_thres] -t2:[motion_thres] "
      "-ai:[algorithm_interval] \n",
      "-----------------JPEG Capture Command----------------------\t\n",
      "#jpeg capture : cap -i[N] : N:0->front cam 1-> rear cam 2: front & rear cam\n",
      "#jpeg auto capture : acap -i[D] -n[N] (D:0->front cam 1-> rear cam 2: front & rear cam N: capture conut \n",
      "-----------------ETC Command----------------------\t\n",
      "#gps on/off : gps  on or off  \n",
      "#rtc time setting : rtc  -YNNNN -MNN -DNN -hNN -mNN -sNN [-Y2012-M01-D01-h13-m00-s00]\n",
      "#gsensor threshold setting : gsensor -tNN.N  [gsensor -d1.5]\n",
      "#Application  exit\t: exit \n",
      "#Display Menu\t\t: help\n",
      "#############################################\n",
  };
  // Goes through L, so an entry is never read as a format string. All rows show the same line
  // number, that of this loop.
  for (const char* line : kMenu) L(line);
}

// The state number is the index into kStates: 0 Ready, 1 Open, 2 Run, 3 Exit. A new state needs
// its text at the matching position and a wider range check below.
void ZEL_CUI_Display_Camera_State() {
  static const char* const kStates[] = {"#- Camera State is Ready \n", "#- Camera State is Open \n",
                                        "#- Camera State is Run \n", "#- Camera State is Exit\n"};
  int32_t s = ZEL_Camera_State_Get_Camera_State();
  // A number outside the table prints nothing, so a block that includes this line then has no
  // state row.
  if (s >= 0 && s <= 3) L(kStates[s]);
}

void ZEL_CUI_Display_Camera_Video() {
  // Both cameras, 0 and 1, are listed whatever the current channel count is.
  for (int camera = 0; camera < 2; ++camera) {
    P("#Video info [%d]\n", __func__, __LINE__, camera);
    P("#\t- Width\t\t%d pixel\n", __func__, __LINE__, ZEL_Camera_State_Get_Width(camera));
    P("#\t- Height\t%d pixel\n", __func__, __LINE__, ZEL_Camera_State_Get_Height(camera));
    P("#\t- FrameRate\t%d fps\n", __func__, __LINE__, ZEL_Camera_State_Get_Frame_Rate(camera));
    // Bits are divided by 1024 * 1024 in whole numbers, so the remainder is dropped: 8388608 shows
    // as 8 Mbps, while 6000000 shows as 5.
    P("#\t- Bit Rate \t%d Mbps\n", __func__, __LINE__, ZEL_Camera_State_Get_Bitrate(camera) / 1048576);
    P("#\t- I Frame Interval  %d\n", __func__, __LINE__, ZEL_Camera_State_Get_Iframe_Interval(camera));
  }
}

void ZEL_CUI_Display_Camera_Video_Frameresolution() {
  L("\n#############  Camera Video Resolution Information ######################  \n");
  ZEL_CUI_Display_Camera_Video();
  L(kFooter);
}

void ZEL_CUI_Display_Camera_Audio() {
  L("#Audio info\n");
  P("#\t- Channels\t\t%d\n", __func__, __LINE__, ZEL_Camera_State_Get_Audio_Channels());
  P("#\t- BitPerSample\t%d\n", __func__, __LINE__, ZEL_Camera_State_Get_Bits_Per_Sample());
  P("#\t- SamplingRate\t%d\n", __func__, __LINE__, ZEL_Camera_State_Get_Sampling_Rate());
  // A bit rate of 0 leaves the row out instead of printing a zero.
  if (int32_t rate = ZEL_Camera_State_Get_Audio_Bitrate(); rate != 0) P("#\t- BitRate\t%d\n", __func__, __LINE__, rate);
  P("#\t- Input Type\t%s\n", __func__, __LINE__, ZEL_Camera_State_Get_Audio_Input_Type() != 0 ? "LINE IN" : "MIC");
}

void ZEL_CUI_Display_Camera_Audio_Encoder() {
  L("\n#############  Camera Audio Encoder Information ######################  \n");
  ZEL_CUI_Display_Camera_Audio();
  L(kFooter);
}

// Prints on/off, device and mode from three separate getters. The device and mode rows appear even
// when the view is off.
void ZEL_CUI_Display_Camera_Preview() {
  // The mode numbers have gaps and include -1, so the table is searched by value and can't be
  // indexed by mode.
  static const struct {
    int32_t mode;
    const char* line;
  } kModes[] = {{0, "#\tDisplay Mode is 1CH \n"},
                {1, "#\tDisplay Mode is 2CH\n"},
                {4, "#\tDisplay Mode is VERTICAL\n"},
                {5, "#\tDisplay Mode is HORIZONTAL\n"},
                {-1, "#\tDisplay Mode is NONE\n"}};
  L("#Preview Information \n");
  P("#\tView %s\n", __func__, __LINE__, on_off(ZEL_Camera_State_Get_Preview_On()));
  // Device 0 is a valid answer here and prints as NONE.
  device_line(ZEL_Camera_State_Get_Display_Device(), true);
  int32_t mode = ZEL_Camera_State_Get_Display_Mode();
  // This text stays in place when no row matches, for example with mode 2 or 3.
  const char* line = "#\tWrong Display Mode Type \n";
  for (const auto& m : kModes)
    if (m.mode == mode) line = m.line;
  L(line);
}

namespace {
// Common body of the info, open, run and record blocks. Each inner function reads the recorder
// state afresh and prefixes its rows with its own name; the outer header and footer carry the
// caller's name and line. With channels set, the channel block adds its own header and footer
// inside this one.
void state_block(const char* function, int line, const char* header, bool channels) {
  fprintf(stderr, "[%s] [%d] %s", function, line, header);
  ZEL_CUI_Display_Camera_State();
  ZEL_CUI_Display_Camera_Video();
  ZEL_CUI_Display_Camera_Audio();
  ZEL_CUI_Display_Camera_Preview();
  if (channels) ZEL_CUI_Display_Camera_Channel_Num();
  fprintf(stderr, "[%s] [%d] %s", function, line, kShortFooter);
}
// Used by more than one block, so the function name in the prefix and the state row beneath are
// what tell them apart.
constexpr const char* kOpenHeader = "\n#############  Camera Open Information ##############  \n";
}  // namespace

void ZEL_CUI_Display_Camera_Info() {
  state_block(__func__, __LINE__, "\n#############  Camera Information ##############  \n", true);
}
void ZEL_CUI_Display_Camera_Open() { state_block(__func__, __LINE__, kOpenHeader, true); }
// Differs from the open block just in leaving out the channel count.
void ZEL_CUI_Display_Camera_Run() { state_block(__func__, __LINE__, kOpenHeader, false); }
void ZEL_CUI_Display_Camera_Recode() {
  state_block(__func__, __LINE__, "\n#############  Camera Record Information #####################  \n", true);
}

// Prints the same four parts as state_block without channels, but calls them directly.
void ZEL_CUI_Display_Camera_Off() {
  L("\n#############  Camera Close Information ######################  \n");
  ZEL_CUI_Display_Camera_State();
  ZEL_CUI_Display_Camera_Video();
  ZEL_CUI_Display_Camera_Audio();
  ZEL_CUI_Display_Camera_Preview();
}

// Shows the state alone; no video, audio or preview values are read.
void ZEL_CUI_Display_Camera_Close() {
  L(kOpenHeader);
  ZEL_CUI_Display_Camera_State();
  L(kShortFooter);
}

void ZEL_CUI_Display_Camera_Display_Device() {
  L("\n#############  Camera Display Information ####################  \n");
  // NONE is not accepted here: device 0, which the preview block shows as NONE, is reported as a
  // wrong type.
  device_line(ZEL_Camera_State_Get_Display_Device(), false);
  L(kFooter);
}

void ZEL_CUI_Display_Camera_Channel_Num() {
  L("\n#############  Camera Channel  Information ######################  \n");
  P("Camera Channel Num: %d\n", __func__, __LINE__, ZEL_Camera_State_Get_Camera_Count());
  L(kFooter);
}

// The container is shown by name, MP4 for any nonzero type and TS for 0, while the two codecs are
// printed as their raw numbers.
void ZEL_CUI_Display_Camera_Mux() {
  L("\n#############  Camera Mux Information #######################  \n");
  P("#Current Mux Type : %s\n", __func__, __LINE__, ZEL_Camera_State_Get_Mux_Type() != 0 ? "MP4" : "TS");
  P("#Audio Codec Type : %d\n", __func__, __LINE__, ZEL_Camera_State_Get_Audio_Codec());
  P("#Video Codec Type : %d\n", __func__, __LINE__, ZEL_Camera_State_Get_Video_Codec());
  L(kFooter);
}

void ZEL_CUI_Display_Camera_Audio_Mute() {
  L(kAudioInputHeader);
  P("Camera Audio Mute: %s\n", __func__, __LINE__, on_off(ZEL_Camera_State_Get_Audio_Mute()));
  L(kFooter);
}
void ZEL_CUI_Display_Camera_Audio_OnOff() {
  L(kAudioInputHeader);
  // The flag means that audio is left out, so "On" here stands for recording without sound.
  P("Camera No Audio : %s\n", __func__, __LINE__, on_off(ZEL_Camera_State_Get_Audio_Off()));
  L(kFooter);
}
void ZEL_CUI_Display_Camera_Audio_Input() {
  L(kAudioInputHeader);
  P("Camera Audio Input Type: %s\n", __func__, __LINE__,
    ZEL_Camera_State_Get_Audio_Input_Type() != 0 ? "LINE IN" : "MIC");
  L(kFooter);
}

// Channel 2 has no flag of its own here: the row says index:2 but shows the flag of camera 0. Any
// other channel goes to the getter as given, with no range check in this function.
void ZEL_CUI_Display_Camera_Motion(int32_t channel) {
  L("\n#############  Camera Motion Information ####################  \n");
  P("#\tindex:%d camera Motion Detection %s\n", __func__, __LINE__, channel,
    on_off(ZEL_Camera_State_Get_Motion(channel == 2 ? 0 : channel)));
  L(kFooter);
}

// Levels 0, 1 and 2 are Low, Middle and High. Any other level prints the header and footer with
// nothing between them.
void ZEL_CUI_Display_Motion_Threshold_Info(int32_t level) {
  static const char* const kLevels[] = {"Camera Motion Detector Level : Low \n",
                                        "Camera Motion Detector Level : Middle \n",
                                        "Camera Motion Detector Level : High \n"};
  L("############## Motion Threshold Information ############  \n");
  if (level >= 0 && level <= 2) L(kLevels[level]);
  L(kHashFooter);
}

void ZEL_CUI_Display_GSensor_Threshold_Info(double threshold) {
  L("############## GSensor Threshold Information ############  \n");
  // Shows the caller's value rounded to one decimal, so 1.26 appears as 1.3G; the recorder state
  // is not consulted.
  P("Camera GSensor : %1.1fG\n", __func__, __LINE__, threshold);
  L(kHashFooter);
}

// Playback and capture volume are separate settings, and both are shown whichever of them was
// changed.
void ZEL_CUI_Display_Camera_Volume_Info() {
  L("############## Volume Information ############  \n");
  P("#Current Volume Level = %d\n", __func__, __LINE__, ZEL_Camera_State_Get_Playback_Volume());
  P("#Current CapTure Volume Level = %d\n", __func__, __LINE__, ZEL_Camera_State_Get_Capture_Volume());
  L(kHashFooter);
}

void ZEL_CUI_Display_RTC_Info() {
  // Zero-filled before the call, so the print below has a terminated, empty string even if nothing
  // is written to it.
  char text[128] = {};
  ZEL_RTC_Get_Time_String(text, sizeof text);
  L("############## RTC Information ############  \n");
  P("Camera RTC: %s\n", __func__, __LINE__, text);
  L(kHashFooter);
}

void ZEL_CUI_Display_GPS_Info() {
  L("############## GPS Information ############  \n");
  P("Camera GPS: %s\n", __func__, __LINE__, on_off(ZEL_Camera_State_Get_GPS_Flag()));
  L(kHashFooter);
}

// Prints the seconds it is handed and reads nothing back from the recorder state, so the caller
// must pass the value that took effect.
void ZEL_CUI_Display_Camera_Set_Time(int32_t seconds) {
  L("\n#############  Camera Time Information ######################  \n");
  P("Camera Set Time : %d sec\n", __func__, __LINE__, seconds);
  L(kFooter);
}

// Takes up to two file names and prints them in argument order. Both are optional: with neither,
// the block still reports that the stop went through.
void ZEL_CUI_Display_Camera_Stop(const char* first_name, const char* second_name) {
  L("\n#############  Camera Stop Information ######################  \n");
  L("Camera  Stop OK \n");
  for (const char* name : {first_name, second_name})
    if (name != nullptr && name[0] != '\0') P("Camera File Name :%s\n", __func__, __LINE__, name);
  L(kFooter);
}

void ZEL_CUI_Display_Format_Start(int32_t device) {
  L("\n#############Camera Format Start  ######################  \n");
  // Only 1 is shown as NAND; every other number reads as SD, so a bad device number can't be
  // recognised from this row.
  P("#Format Device \t      : %s\n", __func__, __LINE__, device == 1 ? "NAND" : "SD");
  L(kFooter);
}

void ZEL_CUI_Display_Format_End(int32_t device, const char* label) {
  L("\n#############  Camera Format End   ######################  \n");
  P("#Format Device \t      : %s\n", __func__, __LINE__, device == 1 ? "NAND" : "SD");
  // A null label becomes an empty string, because passing null to %s is undefined in C.
  P("#Lavel Name            : %s\n", __func__, __LINE__, label != nullptr ? label : "");
  L(kFooter);
}

// Takes date and time from the recorder state, whereas ZEL_CUI_Display_RTC_Info asks the RTC
// module for a ready-made string.
void ZEL_CUI_Display_Get_Data_RTC_Info() {
  // These start without values, so both getters must have filled them before the print.
  int32_t y, mo, d, h, mi, s;
  ZEL_Camera_State_Get_RTC_Date(&y, &mo, &d);
  ZEL_Camera_State_Get_RTC_Time(&h, &mi, &s);
  L("--------------Get Data RTC Info----------------\n");
  // Zero padding keeps the columns steady: 7 March 2024, 9:05:02 prints as "2024 / 03 / 07 - 09 :
  // 05 : 02".
  P("%04d / %02d / %02d - %02d : %02d : %02d\n", __func__, __LINE__, y, mo, d, h, mi, s);
  L(kDataClose);
}

void ZEL_CUI_Display_Get_Data_GSensor_Info() {
  GSensorSample sample{};
  ZEL_Camera_State_Get_GSensor_Sample(&sample);
  L("------------Get Data GSensor Info--------------\n");
  // The plus flag shows the sign of positive values too, so 0.5 prints as +0.50 and keeps the
  // width of -0.50.
  P("X:%+.02f Y:%+.02f Z:%+.02f", __func__, __LINE__, sample.x, sample.y, sample.z);
  L(kDataClose);
}

// Works on a local copy of the GPS record, filled by one call, so speed and position come from the
// same read.
void ZEL_CUI_Display_Get_Data_GPS_Info() {
  GpsRecord gps{};
  ZEL_Camera_State_Get_GPS_Record(&gps);
  L("--------------Get Data GPS Info----------------\n");
  // Numbers are printed for status 'A' alone. With any other status the record's figures are
  // ignored and dashes take their place.
  if (gps.status == 'A') {
    // The conversion to km/h cuts off the fraction: 30 knots is 55.56 km/h and prints as 055.
    // Latitude and longitude are printed to four decimals exactly as the record holds them,
    // without conversion.
    P("speed : %03d Km/h, lati : %.4f, longi : %.4f \n", __func__, __LINE__, kmh(gps.speed), gps.latitude,
      gps.longitude);
  } else {
    L("speed : --- Km/h, lati : ----, longi : ---- \n");
  }
  L(kDataClose);
}

// This block and those after it read no state: they print a header and footer through
// header_footer, passing their own __func__ and __LINE__ so that the prefix names them.
void ZEL_CUI_Display_Camera_Capture() {
  header_footer(__func__, __LINE__, "\n#############  Camera Capture Information ####################  \n");
}
void ZEL_CUI_Display_Camera_Filter() {
  header_footer(__func__, __LINE__, "\n#############  Camera Filter Information ######################  \n");
}
void ZEL_CUI_Display_Camera_Error() {
  header_footer(__func__, __LINE__, "\n#############  Camera Error  Information #####################  \n");
}
void ZEL_CUI_Display_Camera_File() {
  header_footer(__func__, __LINE__, "\n#############  Camera File Information #######################  \n");
}
// A bare frame; the on/off state of the GPS is printed by ZEL_CUI_Display_GPS_Info.
void ZEL_CUI_Display_Camera_GPS() {
  header_footer(__func__, __LINE__, "\n#############  Camera GPS  Information ######################  \n");
}
void ZEL_CUI_Display_Camera_GSensor() {
  header_footer(__func__, __LINE__, "\n#############  Camera GSensor  Information ###################  \n");
}
void ZEL_CUI_Display_Camera_ETC() {
  header_footer(__func__, __LINE__, "\n#############  Camera ETC  Information ######################  \n");
}
// Has the same header text as ZEL_CUI_Display_Camera_Set_Time; the function name in the prefix
// tells the two apart in the output.
void ZEL_CUI_Display_Camera_Time() {
  header_footer(__func__, __LINE__, "\n#############  Camera Time Information ######################  \n");
}
