/*
 * Turns console lines into calls on the player's UI functions and into posted messages. The
 * console reader waits for input and hands it to the parser, which finds the command word in the
 * table, records its type and runs the handler of that type. Handlers pick their dash options out
 * of the line and keep many of them in one shared state, where a missing number becomes 0 but a
 * file path stays from an earlier command. The console must be initialised before it is read,
 * while the parser also works on a line passed in directly.
 */
#include "player/app/zel_cui_video_dec.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "board/board.h"
#include "platform/zel_cui_option.h"
#include "platform/zel_error_codes.h"
#include "platform/zel_fb.h"
#include "platform/zel_time.h"
#include "player/app/zel_playlist_video.h"
#include "player/app/zel_ui_video_dec.h"
#include "player/app/zel_video_dec_msg.h"

// The fixed prefix consumes the first two arguments after the format, so each use must pass a name
// and __LINE__ before its own values. The format must be a string literal, as it is joined to the
// prefix.
#define CUI_PRINT(...) fprintf(stderr, "[%s] [%d] " __VA_ARGS__)

// The second column is how many leading characters must agree, the third the command type. Longer
// words therefore match too: "volume" runs "vol", and "resume" needs only "resum". The first
// matching row wins, so a new word must not begin with the compared part of an earlier row. The
// closing row has type 0 and a null name that ends the search.
const ZEL_CUI_Video_Dec_Command ZEL_CUI_Video_Dec_Command_Table[ZEL_CUI_VIDEO_DEC_COMMAND_ROWS + 1] = {
    {"open", 4, 1},   {"close", 5, 2},    {"play", 4, 3},    {"prev", 4, 4},     {"next", 4, 5},    {"stop", 4, 6},
    {"pause", 5, 7},  {"resume", 5, 8},   {"scan", 4, 9},    {"seek", 4, 13},    {"vol", 3, 16},    {"mode", 4, 17},
    {"list", 4, 18},  {"ab", 2, 19},      {"info", 4, 26},   {"content", 7, 27}, {"exit", 4, 28},   {"help", 4, 29},
    {"mute", 4, 43},  {"measure", 7, 50}, {"scr", 3, 51},    {"contcap", 7, 49}, {"rot", 3, 39},    {"destres", 7, 63},
    {"zoom", 4, 64},  {"extout", 4, 36},  {"hapath", 6, 66}, {"sst", 3, 67},     {"stlst", 5, 68},  {"selst", 5, 69},
    {"chvst", 5, 70}, {"chast", 5, 71},   {"chsst", 5, 72},  {"chpgsst", 7, 73}, {"chnvst", 6, 74}, {"vdtime", 6, 80},
    {"pts", 3, 81},   {"decinfo", 7, 48}, {nullptr, 0, 0},
};

namespace {

// The command state of the UI thread.
struct Command_State {
  // Negative while no console is open.
  int console_fd = -1;
  struct pollfd poll_entry {};
  int poll_timeout_ms = 1000;
  // Atomic, so that the current command can be asked for from another thread without a lock.
  std::atomic<int32_t> current_type{0};
  // Written only when a line has "-f", so the path outlives its command: "sst" without the option
  // posts the path given last. Handlers pass on a pointer to this buffer, whose content changes
  // with the next "-f".
  char file_option[kZelCuiStringMax];
  char list_option[kZelCuiStringMax];
  int32_t index_option = 0;
  int32_t time_option = 0;
  int32_t vdtime_option = 0;
  int32_t mode_option = 0;
  int32_t an_flag = 0;
  float scan_speed = 0.0f;
  int32_t d_option = 0;
};
Command_State g_cmd;

constexpr const char* kSeparators = " \t\r\n";

// ---- Options: a dash, a letter and the value, as a token of its own -----------------
//
// An option is recognised only where a token begins with it, so that the
// letters of a path ("-f/mnt/SD0/my-dir/x-a.mp4") are never taken for
// options of their own.

// The start of the first token beginning with the option, or null.
const char* option_token(const std::string& line, const char* option) {
  size_t len = strlen(option);
  size_t pos = 0;
  while ((pos = line.find_first_not_of(kSeparators, pos)) != std::string::npos) {
    // Only the beginning of a token is compared, and the value follows at once. In "play -i3 -t10"
    // the tokens begin at 0, 5 and 9; "-t" returns position 9, with "10" two characters on. The
    // result points into line, so the caller must keep that string alive while using it.
    if (line.compare(pos, len, option) == 0) return line.c_str() + pos;
    pos = line.find_first_of(kSeparators, pos);
  }
  return nullptr;
}

std::string copy_line(const char* line) {
  // A null line counts as empty, and a long one is cut to kZelCuiLineMax - 1 characters.
  return line == nullptr ? std::string() : std::string(line, strnlen(line, kZelCuiLineMax - 1));
}

// 1 with the decimal integer after the option (0 for no digits), 0 with the
// value 0 when the option is missing.
int token_value(const char* line, const char* option, int32_t* value) {
  std::string copy = copy_line(line);
  const char* at = option_token(copy, option);
  *value = 0;
  if (at == nullptr) return 0;
  // strtol skips blanks, so "-t 10" reads the same as "-t10".
  long v = strtol(at + strlen(option), nullptr, 10);
  *value = static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : v));
  return 1;
}

// Gives 0 for a missing option as well as for one without a number, so callers cannot tell the two
// apart.
float token_float(const char* line, const char* option) {
  std::string copy = copy_line(line);
  const char* at = option_token(copy, option);
  return at == nullptr ? 0.0f : strtof(at + strlen(option), nullptr);
}

bool has_token(const char* line, const char* option) {
  std::string copy = copy_line(line);
  size_t pos = 0;
  while ((pos = copy.find_first_not_of(kSeparators, pos)) != std::string::npos) {
    size_t end = copy.find_first_of(kSeparators, pos);
    // The whole token must equal the option, unlike in option_token: "-a" is found in "seek -a"
    // but not in "seek -abc".
    if (copy.compare(pos, end == std::string::npos ? std::string::npos : end - pos, option) == 0) return true;
    pos = end;
  }
  return false;
}

// "-f": the rest of its token. 1 found (the buffer cleared first), 0 not.
int token_string(const char* line, const char* option, char (&out)[kZelCuiStringMax]) {
  std::string copy = copy_line(line);
  const char* at = option_token(copy, option);
  // Returns before the buffer is cleared, so a missing option leaves the previous text in place.
  if (at == nullptr) return 0;
  memset(out, 0, sizeof out);
  at += strlen(option);
  // The value must touch the option: "-f /mnt/a.mp4" with a blank between yields an empty text,
  // still reported as found.
  size_t n = strcspn(at, kSeparators);
  // Leaves the last byte zero from the memset, so a path that is too long is cut but terminated.
  if (n >= sizeof out) n = sizeof out - 1;
  memcpy(out, at, n);
  return 1;
}

// "-p", "-a", "-d" of list: the rest of the line after the option, which may
// hold blanks, less the line end.
int rest_of_line(const char* line, const char* option, char (&out)[kZelCuiStringMax]) {
  // Cleared before the search, unlike in token_string, so a missing option leaves an empty text.
  memset(out, 0, sizeof out);
  std::string copy = copy_line(line);
  const char* at = option_token(copy, option);
  if (at == nullptr) return 0;
  // "list -p/mnt/My Clips/a.lst" gives "/mnt/My Clips/a.lst". Any option written after this one
  // becomes part of the value.
  std::string rest(at + strlen(option));
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.pop_back();
  snprintf(out, sizeof out, "%s", rest.c_str());
  return 1;
}

// ---- Handlers -----------------------------------------------------------------------

int open_cmd(const char*) { return ZEL_Video_Dec_Post_Open(""), 1; }
// Nothing plays from the close on: the commands after it see that at once,
// not only once the main thread has taken the graph apart.
int close_cmd(const char*) {
  // Only a close that was accepted for posting changes the state; after a negative result it stays
  // as it was.
  if (ZEL_Video_Dec_Post_Close() >= 0) ZEL_UI_Video_Dec_State.play_state.store(2, std::memory_order_release);
  return 1;
}

// The target of play, prev and next: "-f" path (index 0), else "-i" index.
const char* read_target(const char* line) {
  bool have_file = token_string(line, "-f", g_cmd.file_option) == 1;
  int have_index = token_value(line, "-i", &g_cmd.index_option);
  token_value(line, "-t", &g_cmd.time_option);
  if (have_file) {
    // A path wins over an index, even when the line has both. The null returned further down tells
    // the caller to go by index_option, which is 0 when "-i" is missing.
    g_cmd.index_option = 0;
    return g_cmd.file_option;
  }
  if (have_index == 0) g_cmd.index_option = 0;
  return nullptr;
}

// Previous and next always move and wrap from the commands: "no repeat" and
// "one track" are lifted to "total repeat" for the call.
template <void (*Step)(const char*, int32_t, int32_t)>
void step_wrapping(const char* path) {
  int32_t saved = ZEL_UI_Video_Dec_State.play_mode;
  // The mode is kept both in the UI state and in the playlist, so both are changed before the step
  // and both put back after it. For the other modes nothing is lifted, and the restore writes the
  // same value again.
  if (saved == ZEL_PLAYLIST_NO_REPEAT || saved == ZEL_PLAYLIST_ONE_TRACK) {
    ZEL_UI_Video_Dec_State.play_mode = ZEL_PLAYLIST_TOTAL_REPEAT;
    ZEL_Playlist_Video_Set_Play_Mode(ZEL_PLAYLIST_TOTAL_REPEAT);
  }
  Step(path, g_cmd.index_option, g_cmd.time_option);
  ZEL_UI_Video_Dec_State.play_mode = saved;
  ZEL_Playlist_Video_Set_Play_Mode(saved);
}

int prev_cmd(const char* line) {
  const char* path = read_target(line);
  CUI_PRINT(" Previous Track :  Time =%d \n", "ZEL_CUI_Video_Dec_Previouse", __LINE__, g_cmd.time_option);
  step_wrapping<ZEL_UI_Video_Dec_Prev>(path);
  return 1;
}

int next_cmd(const char* line) {
  const char* path = read_target(line);
  CUI_PRINT(" Next Track : Time = %d, Idx : %d \n", "ZEL_CUI_Video_Dec_Next", __LINE__, g_cmd.time_option,
            g_cmd.index_option);
  step_wrapping<ZEL_UI_Video_Dec_Next>(path);
  return 1;
}

int stop_cmd(const char*) {
  CUI_PRINT(" Track Stop \n", "ZEL_CUI_Video_Dec_Stop", __LINE__);
  ZEL_UI_Video_Dec_Stop();
  return 1;
}

int pause_cmd(const char*) {
  CUI_PRINT("Track pause\n", "ZEL_CUI_Video_Dec_Pause", __LINE__);
  ZEL_UI_Video_Dec_Pause();
  return 1;
}

int resume_cmd(const char*) {
  CUI_PRINT("Track resume\n", "ZEL_CUI_Video_Dec_Resume", __LINE__);
  ZEL_UI_Video_Dec_Resume();
  return 1;
}

int scan_cmd(const char* line) {
  g_cmd.scan_speed = token_float(line, "-s");
  if (g_cmd.scan_speed < 0)
    CUI_PRINT("ZEL_CUI_AUDIO_REW_SCAN_SET %f \n", "ZEL_CUI_Video_Dec_Scan", __LINE__, g_cmd.scan_speed);
  else
    CUI_PRINT("ZEL_CUI_AUDIO_FF_SCAN_SET %f \n", "ZEL_CUI_Video_Dec_Scan", __LINE__, g_cmd.scan_speed);
  // The sign of the speed gives the direction: "scan -s-2" passes -2 and prints the rewind text.
  // Without "-s" the speed is 0.
  ZEL_UI_Video_Dec_Scan(g_cmd.scan_speed, 1);
  return 1;
}

int seek_cmd(const char* line) {
  token_value(line, "-t", &g_cmd.time_option);
  g_cmd.an_flag = has_token(line, "-a") ? 1 : 0;
  CUI_PRINT("Track seek Time =%d\n", "ZEL_CUI_Video_Dec_Seek", __LINE__, g_cmd.time_option);
  // "seek -t30 -a" passes 30 and 1; without "-t" the time is 0, not the one used before.
  ZEL_UI_Video_Dec_Seek(g_cmd.time_option, g_cmd.an_flag);
  return 1;
}

int volume_cmd(const char* line) {
  int32_t level = 0;
  // A bare "vol" leaves the level at 0 and so sets volume 0.
  token_value(line, "-l", &level);
  CUI_PRINT("Set Volume %d \n", "ZEL_CUI_Video_Dec_Volume_Set", __LINE__, level);
  ZEL_UI_Video_Dec_Set_Volume(level);
  ZEL_CUI_Display_Video_Dec_Volume_Info(level);
  return 1;
}

int mode_cmd(const char* line) {
  if (token_value(line, "-m", &g_cmd.mode_option) == 0) {
    CUI_PRINT("invalid cmd!!  \n", "ZEL_CUI_Video_Dec_Play_Mode", __LINE__);
    // A missing mode changes nothing, yet the result is 1: handlers report that the command was
    // recognised, not that it succeeded.
    return 1;
  }
  ZEL_UI_Video_Dec_Set_Play_Mode(g_cmd.mode_option);
  return 1;
}

int list_cmd(const char* line) {
  // The options are tried in the order -p, -a, -d, and the first one present decides. Each try
  // clears list_option, so after three misses it is empty.
  if (rest_of_line(line, "-p", g_cmd.list_option) == 1) {
    ZEL_UI_Video_Dec_Change_Playlist(g_cmd.list_option);
  } else if (rest_of_line(line, "-a", g_cmd.list_option) == 1) {
    ZEL_UI_Video_Dec_Add_Playlist(g_cmd.list_option);
  } else if (rest_of_line(line, "-d", g_cmd.list_option) == 1) {
    ZEL_UI_Video_Dec_Del_Playlist(g_cmd.list_option);
  } else {
    ZEL_CUI_Display_Error_Message(ZEL_ERROR_WRONG_COMMAND_OPTION);
    return 1;
  }
  CUI_PRINT("Set Play List\n", "ZEL_CUI_Video_Dec_Play_List", __LINE__);
  ZEL_CUI_Display_Video_Dec_Playlist_Info();
  return 1;
}

int ab_cmd(const char* line) {
  if (token_value(line, "-m", &g_cmd.mode_option) == 1) ZEL_UI_Video_Dec_AB_Repeat(g_cmd.mode_option);
  CUI_PRINT("Set AP Repeat\n", "ZEL_CUI_Video_Dec_AP_Repeat", __LINE__);
  return 1;
}

// The comma operator discards what the call returns and makes the handler report 1; the other
// one-line handlers do the same.
int info_cmd(const char*) { return ZEL_CUI_Display_Video_Dec_Info(), 1; }

int content_cmd(const char* line) {
  // A path goes with index 0 and an index with a null path, so the callee gets one target. "-i" is
  // looked for only when "-f" is missing.
  if (token_string(line, "-f", g_cmd.file_option) == 1) {
    ZEL_UI_Video_Dec_Get_Content_Info(g_cmd.file_option, 0);
  } else if (token_value(line, "-i", &g_cmd.index_option) == 1) {
    ZEL_UI_Video_Dec_Get_Content_Info(nullptr, g_cmd.index_option);
  } else {
    CUI_PRINT("ZEL_CUI_GetContentInfo  Command Error\n", "ZEL_CUI_Video_Dec_GetContentInfo", __LINE__);
  }
  return 1;
}

int exit_cmd(const char*) {
  CUI_PRINT("Application Exit\n", "ZEL_CUI_Video_Dec_Exit", __LINE__);
  ZEL_UI_Video_Dec_Exit();
  return 1;
}

int help_cmd(const char*) { return ZEL_CUI_Video_Dec_Memu_Display(), 1; }

int mute_cmd(const char* line) {
  int mute = ZEL_CUI_Get_Mute(line);
  // Only 1 and 0 are passed on; any other answer leaves the mute state alone.
  if (mute == 1) {
    CUI_PRINT("Mute On Set\n", "ZEL_CUI_Video_Dec_Mute_Set", __LINE__);
  } else if (mute == 0) {
    CUI_PRINT("Mute Off Set\n", "ZEL_CUI_Video_Dec_Mute_Set", __LINE__);
  } else {
    CUI_PRINT("invalid cmd!!", "ZEL_CUI_Video_Dec_Mute_Set", __LINE__);
    return 1;
  }
  ZEL_UI_Video_Dec_Set_Mute(mute);
  ZEL_CUI_Display_Video_Dec_Mute_Info();
  return 1;
}

int measure_cmd(const char*) { return ZEL_Video_Dec_Post_Measure(), 1; }
int screen_cmd(const char*) { return ZEL_Video_Dec_Post_Screen_Mode(), 1; }

int contcap_cmd(const char* line) {
  // Without "-i" the index posted is 0.
  token_value(line, "-i", &g_cmd.index_option);
  ZEL_Video_Dec_Post_Capture(g_cmd.index_option);
  return 1;
}

int rotate_cmd(const char*) { return ZEL_Video_Dec_Post_Rotate(), 1; }

// x, y, w, h; true only when all four were given.
bool read_rect(const char* line, int32_t (&r)[4]) {
  static const char* const kOptions[] = {"-x", "-y", "-w", "-h"};
  bool all = true;
  // The call stands before "&& all" so that it runs for all four options even after one was
  // missing. Missing ones become 0, which the caller may still print.
  for (int i = 0; i < 4; ++i) all = token_value(line, kOptions[i], &r[i]) == 1 && all;
  return all;
}

int destres_cmd(const char* line) {
  int32_t r[4] = {};
  bool all = read_rect(line, r);
  // "destres -x0 -y0 -w800 -h480" posts 0, 0, 800, 480. Without "-h" nothing is posted, but the
  // line below still prints H as 0.
  if (all) ZEL_Video_Dec_Post_Destination(r[0], r[1], r[2], r[3]);
  CUI_PRINT("Destination Resolution - X : %d, Y : %d, W : %d, H : %d\n", "ZEL_CUI_Video_Dec_Set_DestResolution",
            __LINE__, r[0], r[1], r[2], r[3]);
  return 1;
}

int zoom_cmd(const char* line) {
  int32_t r[4] = {};
  if (read_rect(line, r)) ZEL_Video_Dec_Post_Zoom(r[0], r[1], r[2], r[3]);
  return 1;
}

int extout_cmd(const char* line) {
  static const char* kName = "ZEL_CUI_Video_ExtOUt_Mode";
  int32_t mode = 0;
  // Without "-p" the mode is 0, which is a valid choice below.
  token_value(line, "-p", &mode);
  if (mode < 0 || mode > 3) return 1;
  if (mode == 2 || mode == 3) {
    // Choices 2 and 3 are one output mode with different TV modes: "-p2" sets TV mode 1, "-p3" TV
    // mode 0, and both go on as mode 2. The messages below therefore show 2 for either.
    zel_extend_output_client_settvmode(mode == 2 ? 1 : 0);
    mode = 2;
    zel_extend_output_client_setmode(mode);
    // Holds up the calling thread for a whole second before the resolution is asked for; the other
    // modes wait 20 ms.
    ZEL_Sleep_Msec(1000);
  } else {
    zel_extend_output_client_setmode(mode);
    ZEL_Sleep_Usec(20000);
  }
  CUI_PRINT("Change Output - mode : %d, w : %d, h : %d\n", kName, __LINE__, mode, 0, 0);
  int width = 0, height = 0;
  if (mode == 0) {
    int fd = ZEL_FB_Open("/dev/fb0");
    if (fd < 0) {
      CUI_PRINT("can't open %s", kName, __LINE__, "/dev/fb0");
      return 1;
    }
    struct fb_var_screeninfo info {};
    if (ZEL_FB_Get_VScreenInfo(fd, &info) == 0) {
      width = static_cast<int>(info.xres);
      height = static_cast<int>(info.yres);
    }
    ZEL_FB_Close(fd);
  } else {
    zel_extend_output_client_getresolution(&width, &height);
    // If the client reports no width or no height, both are replaced, so a half-filled size is not
    // passed on.
    if (width == 0 || height == 0) {
      width = 800;
      height = 480;
    }
  }
  // Mode 1 ends here without a call to the UI, so the size found above goes unused for it.
  if (mode == 1) {
    CUI_PRINT("hdmi mode setting ok!!!!!\n", kName, __LINE__);
    return 1;
  }
  ZEL_UI_Video_Dec_Set_ExtOut_Mode(mode, width, height);
  CUI_PRINT("Change Output - mode : %d, w : %d, h : %d\n", kName, __LINE__, mode, width, height);
  return 1;
}

int sst_cmd(const char* line) {
  token_string(line, "-f", g_cmd.file_option);
  CUI_PRINT(" Show Stream Info : %s\n", "ZEL_CUI_Video_Dec_Show_StreamInfo", __LINE__, g_cmd.file_option);
  ZEL_Video_Dec_Post_Stream_Info(g_cmd.file_option);
  return 1;
}

int stlst_cmd(const char*) {
  CUI_PRINT(" Show Stream List\n", "ZEL_CUI_Video_Dec_Show_StreamList", __LINE__);
  ZEL_Video_Dec_Post_Stream_List();
  return 1;
}

int32_t stream_id(const char* line) {
  int32_t id = 0;
  // A missing "-s" gives 0, so the handlers using this cannot tell it from stream 0.
  token_value(line, "-s", &id);
  return id;
}

int selst_cmd(const char* line) {
  int32_t id = stream_id(line);
  CUI_PRINT(" Select Video Stream: %d\n", "ZEL_CUI_Video_Dec_Select_Stream", __LINE__, id);
  ZEL_Video_Dec_Post_Select_Stream(id, 0, 0, 0);
  return 1;
}

int chvst_cmd(const char* line) {
  int32_t id = stream_id(line);
  CUI_PRINT(" Select Video Stream: %d\n", "ZEL_CUI_Video_Dec_Change_Video_Stream", __LINE__, id);
  // The position of the id selects the kind of stream: first video, then audio, subtitle and PGS,
  // as the next three handlers show. The other positions are filled with 0.
  ZEL_Video_Dec_Post_Change_Stream(id, 0, 0, 0);
  return 1;
}

int chast_cmd(const char* line) {
  int32_t id = stream_id(line);
  CUI_PRINT(" Select Audio Stream: %d\n", "ZEL_CUI_Video_Dec_Change_Audio_Stream", __LINE__, id);
  ZEL_Video_Dec_Post_Change_Stream(0, id, 0, 0);
  return 1;
}

int chsst_cmd(const char* line) {
  int32_t id = stream_id(line);
  CUI_PRINT(" Select Subtitle Stream: %d\n", "ZEL_CUI_Video_Dec_Change_Subtitle_Stream", __LINE__, id);
  ZEL_Video_Dec_Post_Change_Stream(0, 0, id, 0);
  return 1;
}

int chpgsst_cmd(const char* line) {
  int32_t id = stream_id(line);
  CUI_PRINT(" Select PGS Stream: %d\n", "ZEL_CUI_Video_Dec_Change_Subtitle_PGS_Stream", __LINE__, id);
  ZEL_Video_Dec_Post_Change_Stream(0, 0, 0, id);
  return 1;
}

int chnvst_cmd(const char* line) {
  int32_t type = stream_id(line);
  CUI_PRINT(" Select Next Stream, [0:video 1:audio 2:graphic 3:subtitle] stream type:%d \n",
            "ZEL_CUI_Video_Dec_Change_Next_Stream", __LINE__, type);
  // Here "-s" holds a kind of stream, not an id: "chnvst -s1" asks for the next audio stream.
  ZEL_Video_Dec_Post_Next_Stream(type);
  return 1;
}

int vdtime_cmd(const char* line) {
  // As with the other numbers, a missing "-d" sets the value to 0.
  token_value(line, "-d", &g_cmd.vdtime_option);
  CUI_PRINT(" VDTime : %d \n", "ZEL_CUI_Video_Dec_VDTime", __LINE__, g_cmd.vdtime_option);
  ZEL_UI_Video_Dec_Set_VDTime(g_cmd.vdtime_option);
  return 1;
}

// Relies on the parser having matched the three letters, since it reads from the fourth character
// on. "pts" alone points at the terminator and posts 0.
int pts_cmd(const char* line) {
  // The number written right after the command word ("pts1234").
  ZEL_Video_Dec_Post_PTS(static_cast<int32_t>(strtol(line + 3, nullptr, 10)));
  return 1;
}

int decinfo_cmd(const char*) { return ZEL_Video_Dec_Post_Decoding_Info(), 1; }

// Ties a type from the command table to the function that serves it; the parser passes the whole
// line, command word included.
struct Handler {
  int32_t type;
  int (*run)(const char* line);
};

// Searched by type, so the order is free. A type of the command table without an entry here, such
// as 66, ends in the parser's help message.
constexpr Handler kHandlers[] = {
    {1, open_cmd},     {2, close_cmd},    {3, ZEL_CUI_Video_Dec_Play},
    {4, prev_cmd},     {5, next_cmd},     {6, stop_cmd},
    {7, pause_cmd},    {8, resume_cmd},   {9, scan_cmd},
    {13, seek_cmd},    {16, volume_cmd},  {17, mode_cmd},
    {18, list_cmd},    {19, ab_cmd},      {26, info_cmd},
    {27, content_cmd}, {28, exit_cmd},    {29, help_cmd},
    {43, mute_cmd},    {50, measure_cmd}, {51, screen_cmd},
    {49, contcap_cmd}, {39, rotate_cmd},  {63, destres_cmd},
    {64, zoom_cmd},    {36, extout_cmd},  {67, sst_cmd},
    {68, stlst_cmd},   {69, selst_cmd},   {70, chvst_cmd},
    {71, chast_cmd},   {72, chsst_cmd},   {73, chpgsst_cmd},
    {74, chnvst_cmd},  {80, vdtime_cmd},  {81, pts_cmd},
    {48, decinfo_cmd},
};

}  // namespace

int ZEL_CUI_Video_Dec_Play(const char* line) {
  const char* path = read_target(line);
  g_cmd.an_flag = has_token(line, "-a") ? 1 : 0;
  token_value(line, "-d", &g_cmd.d_option);
  // "play -f/mnt/a.mp4 -t5 -a" passes the path, index 0, flag 1, time 5 and 0 for the missing
  // "-d". Without "-f" the path is null and the index decides.
  ZEL_UI_Video_Dec_Play(path, g_cmd.index_option, g_cmd.an_flag, g_cmd.time_option, g_cmd.d_option);
  return 1;
}

int ZEL_CUI_Video_Dec_Message_Parser(const char* line) {
  // An empty line matches no command word and runs on to the closing row.
  if (line == nullptr) line = "";
  const ZEL_CUI_Video_Dec_Command* row = ZEL_CUI_Video_Dec_Command_Table;
  // The end row (compare length 0) matches every line.
  while (row->name != nullptr && strncmp(line, row->name, static_cast<size_t>(row->compare_length)) != 0) ++row;
  // Stored before the handler runs, so the current command can already be read during the call; it
  // stays set afterwards.
  g_cmd.current_type.store(row->type);
  for (const Handler& h : kHandlers)
    if (h.type == row->type) return h.run(line);
  CUI_PRINT("\n############# Edit help ####################\n", "ZEL_CUI_Video_Dec_Message_Parser", __LINE__);
  // Reached by unknown lines and by type 66. That type stays readable as the current command
  // although the result is 0, so a caller can tell it from an unknown line.
  if (row->type != 66) g_cmd.current_type.store(0);
  return 0;
}

int32_t ZEL_CUI_Video_Dec_Current_Command() { return g_cmd.current_type.load(); }

void ZEL_CUI_Video_Dec_Console_Init() {
  // Closes a console left open by an earlier call, so that repeated initialisation does not leak
  // its descriptor.
  ZEL_CUI_Video_Dec_Console_Deinit();
  g_cmd.current_type.store(0);
  memset(g_cmd.file_option, 0, sizeof g_cmd.file_option);
  memset(g_cmd.list_option, 0, sizeof g_cmd.list_option);
  g_cmd.index_option = g_cmd.time_option = g_cmd.vdtime_option = g_cmd.mode_option = 0;
  g_cmd.an_flag = g_cmd.d_option = 0;
  g_cmd.scan_speed = 0.0f;
  g_cmd.console_fd = board_open("/dev/console", O_RDWR | O_NONBLOCK);
  // Holds its own copy of the descriptor, so it has to be filled again after each open.
  g_cmd.poll_entry = {g_cmd.console_fd, POLLIN | POLLPRI, 0};
  g_cmd.poll_timeout_ms = 1000;
}

void ZEL_CUI_Video_Dec_Console_Deinit() {
  if (g_cmd.console_fd >= 0) board_close(g_cmd.console_fd);
  // Marks the console closed, so a second call does not close a descriptor number that may by then
  // belong to something else.
  g_cmd.console_fd = -1;
}

int ZEL_CUI_Video_Dec_Console_Read() {
  if (g_cmd.console_fd < 0) return 0;
  // Waits up to poll_timeout_ms, one second after initialisation. A time-out and an error both
  // return 0, the same as an unrecognised line.
  if (board_poll(&g_cmd.poll_entry, 1, g_cmd.poll_timeout_ms) <= 0) return 0;
  // One byte longer than the read may fill, and zeroed, so the text is always terminated.
  char line[kZelCuiLineMax + 1] = {};
  ssize_t n = board_read(g_cmd.console_fd, line, kZelCuiLineMax);
  if (n <= 0) return 0;
  // Whatever a single read delivers is treated as one command line.
  return ZEL_CUI_Video_Dec_Message_Parser(line);
}
