// The ALSA configuration of the host board.
//
// board_sound_setup (board/sound.h) writes one configuration file under the
// root, made of the sections that the board's ALSA plugins register, and
// points libasound at it through ALSA_CONFIG_PATH. The control plugin
// registers "ctl.!default"; a PCM plugin adds its "pcm.!default" section the
// same way, in a file of its own.
#pragma once

#include <functional>
#include <string>

namespace board::emu {

struct AlsaPaths {
  std::string plugin_dir;  // folder of the libasound_module_*.so files
  std::string state_dir;   // real path of a folder under the root for plugin state
  std::string root;        // real path of the root, which the plugins open every file beneath
};

// Registers a section of the configuration; text(paths) gives its ALSA
// configuration text.
struct AlsaConfigSection {
  explicit AlsaConfigSection(std::function<std::string(const AlsaPaths&)> text);
};

// A path quoted for the ALSA configuration syntax.
std::string alsa_quoted(const std::string& s);
// An absolute, normalised form of a path (libasound and the plugins open
// files from any working folder).
std::string alsa_absolute(const std::string& path);

// Writes a file whole under a name of this process and renames it into
// place: a program reading it meanwhile reads the old file or the new, never
// a part of one. 0, or -1 with nothing left behind.
int alsa_write_whole(const std::string& path, const std::string& text);

// The real path of the configuration file of the current root ("" before
// board_sound_setup wrote it).
std::string alsa_config_path();

}  // namespace board::emu
