// The board's sound card as ALSA's card "default".
//
// On the board the codec driver is the kernel's card. On a host the board
// layer writes an ALSA configuration under the root whose "default" control
// device is the board's own control plugin and whose "default" PCM device is
// its PCM plugin (capture and playback paced by a clock), and points libasound
// at it, so the mixer and sound code run against real libasound and `amixer`,
// `arecord` and `aplay` see what the system sees. The machine's own ALSA setup
// is not used.
//
// The codec's control list below is the one place that fixes names, types and
// ranges; the plugin serves exactly this list. ALSA numbers the elements of a
// control device from 1 in list order, so element numid N is entry N - 1.
#pragma once

#include <cstddef>

// Makes ALSA's "default" card the board's before a program opens it: nothing
// on the board; on a host (once per root) writes the configuration under the
// root and sets ALSA_CONFIG_PATH to it. 0, or -1 when it cannot be written.
#if ZEL_BOARD_HOST
int board_sound_setup();
#else
inline int board_sound_setup() { return 0; }
#endif

#if ZEL_BOARD_HOST
#include <string>

#include "board/alsa/pcm_settings.h"

// Settings of the emulated PCM device (board/alsa/pcm_settings.h): what the
// microphone hears, a fault to inject, the rates offered. capture_file is a
// device path here (e.g. "/mnt/SD0/mic.wav"; "" for the built-in test
// signal). The plugin reads them at every open (the fault also at every
// prepare), in this process and in any program started from it. 0, or -1
// when they cannot be written.
int board_sound_set_pcm(const board::sound::PcmSettings& settings);
// The real path of the file that playback appends to: ".board/alsa/
// playback.wav" under the root, 16-bit PCM WAV at the rate and channel count
// of the stream that wrote it, its header updated after every write. A stream
// of another format starts the file afresh.
std::string board_sound_playback_path();
#endif

namespace board::sound {

enum class ControlType { Integer, Boolean, Enumerated };

struct Control {
  unsigned numid;
  const char* name;  // mixer interface
  ControlType type;
  unsigned channels;
  long min, max;  // integer range; 0..1 for switches; item indices for enums
  long initial;
  const char* items[4];  // enumerated item names
};

// The codec's controls at the numids the mixer uses. Every numid from 1 to
// kControlCount that is not listed is a plain codec register: "Codec Register
// NN" (NN the numid, two digits), integer, one channel, 0..255, initially 0.
constexpr Control kControls[] = {
    {1, "DAC Ramp Volume", ControlType::Integer, 1, 0, 100, 90, {}},
    {4, "Mic Switch", ControlType::Boolean, 1, 0, 1, 0, {}},
    {5, "Headphone Playback Volume", ControlType::Integer, 2, 0, 127, 100, {}},
    {7, "Speaker Playback Volume", ControlType::Integer, 2, 0, 127, 100, {}},
    {11, "Fade Volume", ControlType::Integer, 1, 0, 255, 0, {}},
    {13, "Capture Source", ControlType::Enumerated, 1, 0, 1, 1, {"Mic", "Line"}},
    {16, "DAC Playback Volume", ControlType::Integer, 2, -60, 0, 0, {}},
    {21, "Capture Volume", ControlType::Integer, 2, 0, 31, 23, {}},
    {50, "Mic Bias Switch", ControlType::Boolean, 1, 0, 1, 0, {}},
    {51, "Mute", ControlType::Boolean, 1, 0, 1, 0, {}},
};
constexpr unsigned kControlCount = 51;

constexpr unsigned kRegisterMax = 255;

// The entry for a numid (1..kControlCount), or nullptr for a codec register.
constexpr const Control* find_control(unsigned numid) {
  for (const Control& c : kControls)
    if (c.numid == numid) return &c;
  return nullptr;
}

}  // namespace board::sound
