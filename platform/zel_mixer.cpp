/*
 * Turns percent levels and switch states into values of ALSA control elements and writes them to
 * the card. A volume setter goes through ZEL_Audio_Mixer_Set_Control, which opens the card, looks
 * up the element, scales the percent into its range, writes it and closes again. g_mutex is held
 * for the whole of such a cycle and is not recursive, so the functions that combine several writes
 * must not hold it themselves. The atomics remember the last requested levels and the fade flag,
 * which steer the two ramps.
 */
#include "platform/zel_mixer.h"

#include <alsa/asoundlib.h>
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "board/sound.h"
#include "platform/zel_time.h"

namespace {

constexpr const char* kCard = "default";
constexpr unsigned kMaxChannels = 128;  // the values one element record holds

// One call has the card open at a time; the handle is kept here so that the
// failure paths close what they opened.
std::mutex g_mutex;
// Null whenever no call is in progress; touch it only with g_mutex held.
snd_ctl_t* g_handle = nullptr;

// The percent last asked for, not a value read back from the card; 0 until a setter runs.
std::atomic<int> g_output_volume{0};
std::atomic<int> g_capture_volume{0};
std::atomic<int> g_fade_flag{0};

int clamp_percent(int percent) { return std::clamp(percent, 0, 100); }

void close_handle() {
  if (g_handle) snd_ctl_close(g_handle);
  g_handle = nullptr;
}

// Opens the card and looks the element up; on success the handle is open and
// info describes the element. Call with g_mutex held.
// Opens card "default" into g_handle. Without the board's configuration the
// name would reach whatever card the machine calls "default", so a failed
// setup is a failed open.
int open_card() {
  // The negative code lets callers treat a failed board setup like any ALSA error.
  int err = board_sound_setup() == 0 ? snd_ctl_open(&g_handle, kCard, 0) : -ENODEV;
  if (err < 0) g_handle = nullptr;
  return err;
}

int open_element(unsigned numid, snd_ctl_elem_info_t* info) {
  int err = open_card();
  if (err < 0) return err;
  // The numid alone is enough for the lookup; the call below fills in type, range and channel
  // count.
  snd_ctl_elem_info_set_numid(info, numid);
  err = snd_ctl_elem_info(g_handle, info);
  // Closed here, so a caller can return on an error without cleaning up.
  if (err < 0) close_handle();
  return err;
}

int write_element(snd_ctl_elem_value_t* value) {
  int err = snd_ctl_elem_write(g_handle, value);
  close_handle();
  // ALSA may answer a successful write with a positive number when the value changed; that is
  // folded into 0.
  return err < 0 ? err : 0;
}

}  // namespace

long ZEL_Audio_Mixer_Percent_To_Value(int percent, long min, long max) {
  // A percent outside 0..100 is a caller's slip: clamped, so that it can
  // never reach the codec as the value -1.
  long p = clamp_percent(percent);
  // Integer division drops the fraction: 50 percent of 0..63 is 3150 / 100 = 31, and 90 percent is
  // 5670 / 100 = 56.
  long value = min + p * (max - min) / 100;
  // The bounds are sorted first because std::clamp needs low before high, so a range given
  // backwards works too: 50 percent of 10..0 is 5.
  return std::clamp(value, std::min(min, max), std::max(min, max));
}

int ZEL_Audio_Mixer_Set_Control(int percent, unsigned numid) {
  std::lock_guard<std::mutex> lock(g_mutex);
  snd_ctl_elem_info_t* info;
  // The alloca variants take stack memory that goes away on return, so nothing here is freed. The
  // ramps call this function once per step, which keeps their stack use flat.
  snd_ctl_elem_info_alloca(&info);
  int err = open_element(numid, info);
  if (err < 0) return err;

  snd_ctl_elem_id_t* id;
  snd_ctl_elem_id_alloca(&id);
  // Copies the complete id found by the lookup, so the write addresses the same element.
  snd_ctl_elem_info_get_id(info, id);
  snd_ctl_elem_value_t* value;
  snd_ctl_elem_value_alloca(&value);
  snd_ctl_elem_value_set_id(value, id);

  const unsigned count = std::min(snd_ctl_elem_info_get_count(info), kMaxChannels);
  if (snd_ctl_elem_info_get_type(info) == SND_CTL_ELEM_TYPE_INTEGER) {
    long v =
        ZEL_Audio_Mixer_Percent_To_Value(percent, snd_ctl_elem_info_get_min(info), snd_ctl_elem_info_get_max(info));
    for (unsigned ch = 0; ch < count; ++ch) snd_ctl_elem_value_set_integer(value, ch, v);
  }
  return write_element(value);
}

void ZEL_Audio_Mixer_Set_Volume(int percent) {
  g_fade_flag = 0;
  // Each call takes g_mutex and opens the card on its own, so another thread's write may fall
  // between the two.
  ZEL_Audio_Mixer_Set_Control(percent, ZEL_MIXER_NUMID_OUTPUT_A);
  ZEL_Audio_Mixer_Set_Control(percent, ZEL_MIXER_NUMID_OUTPUT_B);
  g_output_volume = clamp_percent(percent);
}

int ZEL_Audio_Mixer_Set_Playback_Volume(int percent) {
  int r = ZEL_Audio_Mixer_Set_Control(percent, ZEL_MIXER_NUMID_PLAYBACK);
  // Shares the remembered output level with ZEL_Audio_Mixer_Set_Volume, but leaves the fade flag
  // as it is.
  g_output_volume = clamp_percent(percent);
  return r;
}

int ZEL_Audio_Mixer_Set_Capture_Volume(int percent) {
  int r = ZEL_Audio_Mixer_Set_Control(percent, ZEL_MIXER_NUMID_CAPTURE);
  g_capture_volume = clamp_percent(percent);
  return r;
}

int ZEL_Audio_Mixer_Set_Default() {
  ZEL_Audio_Mixer_Set_Volume(90);
  // Only the result of the capture write is reported.
  return ZEL_Audio_Mixer_Set_Capture_Volume(90);
}

void ZEL_Audio_Mixer_Set_Fade_Flag(int flag) { g_fade_flag = flag; }
int ZEL_Audio_Mixer_Get_Fade_Flag() { return g_fade_flag; }
int ZEL_Audio_Mixer_Get_Volume() { return g_output_volume; }
int ZEL_Audio_Mixer_Get_Capture_Volume() { return g_capture_volume; }

// Reads the fade flag but does not change it; the caller sets it. The call blocks for its pauses:
// 16 of 1 ms on the way in, 16 of 20 ms (320 ms) on the way out.
int ZEL_Audio_Mixer_Mute_Ramp(int target) {
  int first_error = 0;
  // Remembers the first error but lets the ramp go on, so the later steps are still tried.
  auto step = [&](int percent) {
    int r = ZEL_Audio_Mixer_Set_Control(percent, ZEL_MIXER_NUMID_FADE);
    if (r < 0 && first_error == 0) first_error = r;
  };
  if (target == 16 && g_fade_flag != 1) {
    for (int p = 0; p <= 16; ++p) {
      step(p);
      if (p < 16) ZEL_Sleep_Usec(1000);
    }
  } else if (target != 16 && g_fade_flag != 0) {
    for (int p = 16; p >= 0; --p) {
      step(p);
      if (p > 0) ZEL_Sleep_Usec(20000);
    }
  }
  return first_error;
}

int ZEL_Audio_Mixer_Volume_Ramp(int target) {
  target = clamp_percent(target);
  int p = g_output_volume;
  while (p != target) {
    // The max stops a downward step at the target: from 50 to 45 the values are 48, 46, 45.
    // Without it the last step would land on 44.
    p = p < target ? p + 1 : std::max(p - 2, target);
    int r = ZEL_Audio_Mixer_Set_Control(p, ZEL_MIXER_NUMID_VOLUME_RAMP);
    // Gives up at once, unlike the mute ramp. If the start equals the target, nothing is written
    // and the result is 0.
    if (r < 0) return r;
    ZEL_Sleep_Usec(1);
  }
  return 0;
}

int ZEL_Audio_Mixer_Set_Mic_Pair(int on) {
  int r = ZEL_Audio_Input_Set(ZEL_MIXER_NUMID_MIC, on);
  // Tried even when the first switch failed; the first failure is the one reported.
  int r2 = ZEL_Audio_Input_Set(ZEL_MIXER_NUMID_MIC_BIAS, on);
  return r != 0 ? r : r2;
}

int ZEL_Audio_Mixer_Set_Mute_Switch(int on) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (board_sound_setup() != 0) return -ENODEV;  // as open_card
  // The element is found by name here, so this uses ALSA's high-level control interface with its
  // own handle; g_mutex still keeps it apart from the other calls.
  snd_hctl_t* hctl = nullptr;
  int err = snd_hctl_open(&hctl, kCard, 0);
  if (err < 0) return err;
  // The search below looks only through elements that have been loaded.
  err = snd_hctl_load(hctl);
  if (err >= 0) {
    snd_ctl_elem_id_t* id;
    snd_ctl_elem_id_alloca(&id);
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, "Mute");
    snd_hctl_elem_t* elem = snd_hctl_find_elem(hctl, id);
    snd_ctl_elem_info_t* info;
    snd_ctl_elem_info_alloca(&info);
    if (!elem) {
      err = -ENOENT;
    } else if ((err = snd_hctl_elem_info(elem, info)) >= 0) {
      snd_ctl_elem_value_t* value;
      snd_ctl_elem_value_alloca(&value);
      // Replaces the search key, which held only interface and name, with the element's full id.
      snd_hctl_elem_get_id(elem, id);
      snd_ctl_elem_value_set_id(value, id);
      const unsigned count = std::min(snd_ctl_elem_info_get_count(info), kMaxChannels);
      for (unsigned ch = 0; ch < count; ++ch) snd_ctl_elem_value_set_boolean(value, ch, on != 0);
      err = snd_hctl_elem_write(elem, value);
    }
  }
  // Reached by every path after a successful open, so the handle is closed whatever failed.
  snd_hctl_close(hctl);
  return err < 0 ? err : 0;
}

int ZEL_Audio_Input_Set(unsigned numid, int value) {
  std::lock_guard<std::mutex> lock(g_mutex);
  int err = open_card();
  if (err < 0) {
    fprintf(stderr, "[%s] [%d] Control %s open error: %s\n", __func__, __LINE__, kCard, snd_strerror(err));
    // Positive, while the other errors are negative, so callers should test for non-zero and not
    // for less than zero.
    return 1;
  }
  snd_ctl_elem_info_t* info;
  snd_ctl_elem_info_alloca(&info);
  snd_ctl_elem_info_set_numid(info, numid);
  err = snd_ctl_elem_info(g_handle, info);
  if (err < 0) {
    fprintf(stderr, "[%s] [%d] Cannot find the given element from control %s\n", __func__, __LINE__, kCard);
    close_handle();
    return err;
  }
  snd_ctl_elem_id_t* id;
  snd_ctl_elem_id_alloca(&id);
  snd_ctl_elem_info_get_id(info, id);
  snd_ctl_elem_value_t* v;
  snd_ctl_elem_value_alloca(&v);
  snd_ctl_elem_value_set_id(v, id);
  const unsigned count = std::min(snd_ctl_elem_info_get_count(info), kMaxChannels);
  const snd_ctl_elem_type_t type = snd_ctl_elem_info_get_type(info);
  // The same value means different things by type: 2 becomes true for a boolean element and item 2
  // for an enumerated one.
  for (unsigned ch = 0; ch < count; ++ch) {
    if (type == SND_CTL_ELEM_TYPE_BOOLEAN) snd_ctl_elem_value_set_boolean(v, ch, value != 0);
    if (type == SND_CTL_ELEM_TYPE_ENUMERATED) snd_ctl_elem_value_set_enumerated(v, ch, static_cast<unsigned>(value));
  }
  err = snd_ctl_elem_write(g_handle, v);
  if (err < 0) fprintf(stderr, "[%s] [%d]  snd_ctl_elem_write error  \n", __func__, __LINE__);
  close_handle();
  return err < 0 ? err : 0;
}

int ZEL_Audio_Input_Select() {
  // The source is chosen before the microphone is switched on; only the second result is returned.
  ZEL_Audio_Input_Set(ZEL_MIXER_NUMID_INPUT_SOURCE, 0);
  return ZEL_Audio_Input_Set(ZEL_MIXER_NUMID_MIC, 1);
}
