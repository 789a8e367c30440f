// The board's PCM device "default" on a host: the configuration section that
// loads the PCM plugin (board/alsa/pcm_zel.cpp) and the settings the tests
// and the demo give it.
#include <stdio.h>

#include "board/board.h"
#include "board/emu/alsa_config.h"
#include "board/sound.h"

namespace board::emu {

namespace {

constexpr const char* kSettingsPath = "/.board/alsa/pcm.settings";
constexpr const char* kPlaybackPath = "/.board/alsa/playback.wav";

AlsaConfigSection pcm_section([](const AlsaPaths& p) {
  return "# The codec's capture and playback on a clock (board/alsa/pcm_zel.cpp).\n"
         "pcm_type.zel {\n"
         "  lib " +
         alsa_quoted(p.plugin_dir + "/libasound_module_pcm_zel.so") +
         "\n"
         "}\n"
         "pcm.!default {\n"
         "  type zel\n"
         "  root " +
         alsa_quoted(p.root) +
         "\n"
         "  settings " +
         alsa_quoted(p.state_dir + "/pcm.settings") +
         "\n"
         "  playback " +
         alsa_quoted(p.state_dir + "/playback.wav") +
         "\n"
         "}\n";
});

}  // namespace

}  // namespace board::emu

int board_sound_set_pcm(const board::sound::PcmSettings& settings) {
  using namespace board::emu;
  if (board_sound_setup() != 0) return -1;
  board::sound::PcmSettings file = settings;
  if (!file.capture_file.empty()) file.capture_file = alsa_absolute(board_path(file.capture_file));
  const std::string text = board::sound::format_pcm_settings(file);
  // An open in another process reads the old settings or the new, never
  // half of them.
  if (alsa_write_whole(alsa_absolute(board_path(kSettingsPath)), text) != 0) return -1;
  return 0;
}

std::string board_sound_playback_path() { return board::emu::alsa_absolute(board_path(board::emu::kPlaybackPath)); }
