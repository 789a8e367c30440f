// The help menu and the information displays, printed on standard error.
#include <libgen.h>
#include <stdio.h>
#include <string.h>

#include "player/app/zel_cui_video_dec.h"
#include "player/app/zel_playlist_video.h"
#include "player/app/zel_ui_video_dec.h"

// Every line behind "[display name] [source line] ".
#define P(...) fprintf(stderr, "[%s] [%d] " __VA_ARGS__)

namespace {

// Gives a reference, not a copy, so each read in a display sees the state at that moment; nothing
// here holds the values still between two lines.
ZEL_UI_Video_Dec_State_Record& ui() { return ZEL_UI_Video_Dec_State; }

// The ms field keeps the whole time in milliseconds, not the remainder after the seconds.
struct Hms {
  int h, m, s, ms;
};
// Minutes and seconds wrap at 60 while hours do not. 3725400 gives h = 1, m = 62 % 60 = 2, s =
// 5400 / 1000 = 5 and ms = 3725400, printed as [1:2:5](3725400ms).
Hms hms(int32_t ms) { return {ms / 3600000, (ms / 60000) % 60, (ms % 60000) / 1000, ms}; }

// The caller hands in its own __func__, because __func__ in here would print the helper's name.
// The line number in the prefix is still the helper's. Each P call must pass name and __LINE__
// first, since the macro puts "[%s] [%d] " in front of the format.
void track_lines(const char* name) {
  P("#Track Index = %d\n", name, __LINE__, ui().current_index);
  P("#Track Name = %s\n", name, __LINE__, ui().track_name);
}

// The numbers are those of the menu's "mode -m" command. A mode outside 0 to 3 prints no line at
// all.
void play_mode_line(const char* name, int32_t mode) {
  switch (mode) {
    case 0: P("#Current Play Mode = %d : NO_REPEAT  \n", name, __LINE__, mode); break;
    case 1: P("#Current Play Mode = %d : ONETRACK_REPEAT  \n", name, __LINE__, mode); break;
    case 2: P("#Current Play Mode = %d : TOTAL_REPEAT  \n", name, __LINE__, mode); break;
    case 3: P("#Current Play Mode = %d : RANDOM_TRACK  \n", name, __LINE__, mode); break;
    default: break;
  }
}

// The resume, pause and stop displays: the track and one position line.
void position_display(const char* name, const char* header, const char* position_label) {
  P("\n", name, __LINE__);
  // The header goes through "%s" because P joins its prefix to the format at compile time and so
  // needs a string literal there.
  P("%s", name, __LINE__, header);
  track_lines(name);
  // The prefix is printed without a newline and the next call completes the line. The label brings
  // its own spacing and equals sign, which differ between the three displays.
  fprintf(stderr, "[%s] [%d] ", name, __LINE__);
  fprintf(stderr, "%s%d(ms)\n", position_label, ui().current_time);
  P("#################################################\n", name, __LINE__);
}

}  // namespace

void ZEL_CUI_Video_Dec_Memu_Display() {
  // Each entry carries its own newline. The destres entry is two adjacent literals that the
  // compiler joins into one, hence the parentheses; a comma forgotten between two other entries
  // would join them just as silently.
  static const char* const kLines[] = {
      "# Play New file :\t\t\tplay or play -f[file_Path/file_name] or play -i[Index(Playlist)]   \n",
      "# Previous track :\t\t\tprev \n",
      "# next track : \t\t\t\tnext \n",
      "# stop this track :\t\t\tstop\n",
      "# pause this track : \t\t\tpause\n",
      "# resume this track :\t\t\tresume\n",
      "# seek : \t\t\t\tseek -t[time(ms)]\n",
      "# scan : \t\t\t\tscan -s[..-8,-4,-2, 2,4,8..]\n",
      "# AB Repeat :\t\t\t\tab  -m[0: start],[1 : end],[2 : clear]\n",
      "# vdtime set : \t\t\t\tvdtime -d[0 ~ 100\n",
      "# PlayList : \t\t\t\tlist -p[file_Path] -a[file_Path/file_name] -d[file_Path/file_name] \n",
      "# Change Play Mode : \t\t\tmode  -m[0 : no repeat],[1 : one track],[2 : total repeat],[3 : random]\n",
      "# track info : \t\t\t\tinfo\n",
      "# Volume : \t\t\t\tvol -l[Level] : Level 0 ~ 100\n",
      "# mute onoff :\t\t\t\tmute on, mute off\n",
      "# content info : \t\t\tcontent -f[file_Path/file_name] or content -i[Index(Playlist)]   \n",
      "# change screen mode : \t\t\tscr\n",
      "# extout set :\t\t\t\textout -p[0: NONE 1: hmdi 2: tvout(pal) 3 :tvout(ntsc)\n",
      ("# set destination res. : \t\tdestres -x[startX] -y[startY] -w[width] -h[heigth] (ex) destres -x0 -y0 "
       "-w1920 -h1080\n"),
      "# Show stream information : \t\tsst -f[filepath]\n",
      "# Select stream : \t\t\tselst -s[stream_id] \n",
      "# Display Video Stream Information : \t\tstlst\n",
      "# Video Multi-Video Stream Change : \t\tchvst -s[Video Stream ID]\n",
      "# Video Multi-Audio Stream Change : \t\tchast -s[Audio Stream ID]\n",
      "# Video Multi-Subtitle Stream Change : \t\tchsst -s[Subtitle Stream ID]\n",
      "# Video Multi-Subtitle PGS Stream Change :\tchpgsst -s[Subtitle PGS Stream ID]\n",
      "# Video Multi-Video Stream Change Next:\tchnvst -s[stream_type] 0:video 1:audio 2:graphic 3:subtitle\n",
      "# Display Menu : \t\t\thelp\n",
      "# exit : \t\t\t\texit\n",
  };
  const char* name = __func__;
  P("\n", name, __LINE__);
  P("#############  Video Player Command #############\n", name, __LINE__);
  // All entries are printed from this one statement, so they share one source line number in the
  // prefix.
  for (const char* line : kLines) P("%s", name, __LINE__, line);
  P("#############################################\n", name, __LINE__);
}

// Unlike the seek display, this one calls the UI layer for the current time first.
// ZEL_CUI_Display_Video_Dec_Info also uses it as its last part.
void ZEL_CUI_Display_Video_Dec_Play_Info() {
  const char* name = __func__;
  P("\n", name, __LINE__);
  P("############  Play Information ################  \n", name, __LINE__);
  track_lines(name);
  // Must stay ahead of the two conversions: t and c are copies, so a change made to the state
  // after them would not show in the lines below.
  ZEL_UI_Video_Dec_Get_Current_Time();
  Hms t = hms(ui().total_time), c = hms(ui().current_time);
  P("#Track Total Time[h:m:s] (ms) = [%d:%d:%d](%dms) \n", name, __LINE__, t.h, t.m, t.s, t.ms);
  P("#Track Current Time[h:m:s](ms) = [%d:%d:%d](%dms)\n", name, __LINE__, c.h, c.m, c.s, c.ms);
  P("###############################################\n", name, __LINE__);
}

// Prints the position the state already holds, so a seek handler has to store the new time before
// calling this.
void ZEL_CUI_Display_Video_Dec_Seek_Info() {
  const char* name = __func__;
  P("\n", name, __LINE__);
  P("############  Seek  Information ##############  \n", name, __LINE__);
  track_lines(name);
  Hms t = hms(ui().total_time), c = hms(ui().current_time);
  P("#Track Total Time[h:m:s](ms) = [%d:%d:%d](%dms) \n", name, __LINE__, t.h, t.m, t.s, t.ms);
  P("#Track Current Time[h:m:s](ms) = [%d:%d:%d](%dms) \n", name, __LINE__, c.h, c.m, c.s, c.ms);
  P("##############################################\n", name, __LINE__);
}

// __func__ is taken here rather than in the helper, so the prefix names the resume display; pause
// and stop do the same.
void ZEL_CUI_Display_Video_Dec_Resume_Info() {
  position_display(__func__, "############  Resume Information ################  \n", "#Track Resume  Time = ");
}

void ZEL_CUI_Display_Video_Dec_Pause_Info() {
  position_display(__func__, "#############  Pause Information ################  \n", "# Track Pause  Time = ");
}

void ZEL_CUI_Display_Video_Dec_Stop_Info() {
  position_display(__func__, "#############  Stop Information #################  \n", "# Track Stop  Time =");
}

// The argument only decides whether the level is acceptable; the number printed comes from the UI
// state. The new volume therefore has to be in the state before this call, or the old one is
// shown.
void ZEL_CUI_Display_Video_Dec_Volume_Info(int32_t level) {
  const char* name = __func__;
  // The cast makes one comparison cover both ends: -1 becomes 4294967295 and is refused like 128,
  // while 0 and 127 pass.
  if (static_cast<uint32_t>(level) >= 128) {
    P("############ Set Volume Level 0 ~ 127 #############\n", name, __LINE__);
    return;
  }
  P("############## Volume Information ############  \n", name, __LINE__);
  P("#Current Volume Level = %d\n", name, __LINE__, ui().volume);
  P("#############################################\n", name, __LINE__);
}

void ZEL_CUI_Display_Video_Dec_Mute_Info() {
  const char* name = __func__;
  P("\n", name, __LINE__);
  P("############### Mute Information #############  \n", name, __LINE__);
  // A mute value other than 0 or 1 matches neither test, and the frame is printed with nothing
  // inside.
  if (ui().mute == 0) P("#Current Mute Mode = %d : Off  \n", name, __LINE__, ui().mute);
  if (ui().mute == 1) P("#Current Mute Mode = %d : On \n", name, __LINE__, ui().mute);
  P("#############################################\n", name, __LINE__);
}

// Volume, play mode and mute are printed even without contents, because they do not belong to a
// track. The count comes from the UI state, not from the playlist module.
void ZEL_CUI_Display_Video_Dec_Info() {
  const char* name = __func__;
  P("\n", name, __LINE__);
  P("########## Video Decoding  Information ##############  \n", name, __LINE__);
  if (ui().total_count == 0) {
    P("#No Contents \n", name, __LINE__);
  } else {
    P("#Toal Track Number = %d\n", name, __LINE__, ui().total_count);
    P("#Current Track Index = %d\n", name, __LINE__, ui().current_index);
    P("#Current Track Name = %s\n", name, __LINE__, ui().track_name);
  }
  P("#Current Volume Level =%d\n", name, __LINE__, ui().volume);
  play_mode_line(name, ui().play_mode);
  if (ui().mute == 0) P("#Current Mute Mode =%d : Off  \n", name, __LINE__, ui().mute);
  if (ui().mute == 1) P("#Current Mute Mode =%d : On \n", name, __LINE__, ui().mute);
  P("#####################################################\n", name, __LINE__);
  int32_t state = ZEL_UI_Video_Dec_Get_Play_State();
  // In play states 3 and 4 the play display follows as a second framed block, under its own name
  // in the prefix; in other states the output ends here.
  if (state == 3 || state == 4) ZEL_CUI_Display_Video_Dec_Play_Info();
}

// Both times are printed whatever the AB state is, so after a clear they show what the state still
// holds. A start of 65000 reads [0:1:5](65000ms).
void ZEL_CUI_Display_Video_AB_Repeat_Info() {
  const char* name = __func__;
  P("\n", name, __LINE__);
  P("############  AB Repeat  Information #############  \n", name, __LINE__);
  if (ui().ab_state == 0) P("#Current AB Mode:  Cleared  \n", name, __LINE__);
  if (ui().ab_state == 1) P("#Current AB Mode:  Working  \n", name, __LINE__);
  Hms a = hms(ui().ab_a_time), b = hms(ui().ab_b_time);
  P("#Current AB Mode: Start Time[h:m:s](ms) = [%d:%d:%d](%dms)  \n", name, __LINE__, a.h, a.m, a.s, a.ms);
  P("#Current AB Mode: End  Time[h:m:s](ms) = [%d:%d:%d](%dms)  \n", name, __LINE__, b.h, b.m, b.s, b.ms);
  P("##################################################\n", name, __LINE__);
}

// Path, size and total time are read from the UI state alone; no file is opened here, so they must
// have been stored before the call.
void ZEL_CUI_Display_Video_Contents_Info() {
  const char* name = __func__;
  P("\n", name, __LINE__);
  P("############  Contents Information ###############  \n", name, __LINE__);
  P("#Track Path = %s\n", name, __LINE__, ui().content_path);
  P("#Track Index = %d\n", name, __LINE__, ui().current_index);
  P("Track Video Size = %d X %d \n", name, __LINE__, ui().width, ui().height);
  Hms t = hms(ui().total_time);
  P("#Track Total Time[h:m:s](ms) = [%d:%d:%d](%dms) \n", name, __LINE__, t.h, t.m, t.s, t.ms);
  P("##################################################\n", name, __LINE__);
}

void ZEL_CUI_Display_Video_Dec_Playlist_Info() {
  const char* name = __func__;
  // The folder of the entry at the UI's current index; an empty playlist
  // has none.
  char folder[ZEL_PLAYLIST_PATH_MAX] = "";
  // The lookup gives null for an index outside the playlist's 1 to count, and folder then stays
  // empty. The index is the UI's own, not the playlist's current one.
  if (const ZEL_Playlist_Video_Entry* e = ZEL_Playlist_Video_Get_Entry(ui().current_index)) {
    char copy[ZEL_PLAYLIST_PATH_MAX];
    // dirname may write into its argument and may return a pointer into it, so it works on a
    // scratch copy and the playlist entry stays intact. The result is copied out before the
    // scratch array goes out of scope: "/a/b/c.mp4" gives "/a/b", and a bare file name gives ".".
    snprintf(copy, sizeof copy, "%s", e->full_path);
    snprintf(folder, sizeof folder, "%s", dirname(copy));
  }
  P("\n", name, __LINE__);
  P("############  Playlist  Information ################  \n", name, __LINE__);
  P("#Current Play Folder = %s   \n", name, __LINE__, folder);
  P("#Toal Track Number = %d\n", name, __LINE__, ui().total_count);
  P("#Current Track Index = %d\n", name, __LINE__, ui().current_index);
  P("#Current Track Name = %s\n", name, __LINE__, ui().track_name);
  play_mode_line(name, ui().play_mode);
  P("####################################################\n", name, __LINE__);
}

void ZEL_CUI_Display_Video_Dec_Current_Time() {
  Hms c = hms(ui().current_time);
  // The cast to long is there for %ld, since an int does not match that format on platforms where
  // the two sizes differ.
  P("#Current Time[h:m:s](ms) = [%d:%d:%d] (%ldms)\n", __func__, __LINE__, c.h, c.m, c.s, static_cast<long>(c.ms));
}
