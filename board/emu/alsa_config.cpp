// Writes the host board's ALSA configuration under the root.
#include "board/emu/alsa_config.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>

#include "board/board.h"
#include "board/sound.h"

namespace board::emu {

namespace {

std::vector<std::function<std::string(const AlsaPaths&)>>& sections() {
  static auto* s = new std::vector<std::function<std::string(const AlsaPaths&)>>;
  return *s;
}

std::mutex g_mutex;
std::string g_written_root;  // the root whose configuration libasound uses
std::string g_config_path;

std::string plugin_dir() {
  if (const char* env = getenv("ZEL_ALSA_PLUGIN_DIR"); env && *env) return env;
#ifdef ZEL_ALSA_PLUGIN_DIR
  return ZEL_ALSA_PLUGIN_DIR;
#else
  return ".";
#endif
}

AlsaConfigSection control_section([](const AlsaPaths& p) {
  return "# The codec's mixer controls (board/sound.h).\n"
         "ctl_type.zel {\n"
         "  lib " +
         alsa_quoted(p.plugin_dir + "/libasound_module_ctl_zel.so") +
         "\n"
         "}\n"
         "ctl.!default {\n"
         "  type zel\n"
         "  root " +
         alsa_quoted(p.root) +
         "\n"
         "  state " +
         alsa_quoted(p.state_dir + "/mixer.state") +
         "\n"
         "}\n";
});

}  // namespace

std::string alsa_quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string alsa_absolute(const std::string& p) {
  std::error_code ec;
  auto a = std::filesystem::absolute(p, ec);
  return ec ? p : a.lexically_normal().string();
}

AlsaConfigSection::AlsaConfigSection(std::function<std::string(const AlsaPaths&)> text) {
  sections().push_back(std::move(text));
}

int alsa_write_whole(const std::string& path, const std::string& text) {
  const std::string part = path + "." + std::to_string(getpid()) + ".part";
  // The part's name is known beforehand: a link planted at it is not followed.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  FILE* f = fd < 0 ? nullptr : fdopen(fd, "w");
  if (!f) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = fclose(f) == 0 && ok;
  if (!ok || ::rename(part.c_str(), path.c_str()) != 0) {
    ::unlink(part.c_str());
    return -1;
  }
  return 0;
}

std::string alsa_config_path() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_config_path;
}

}  // namespace board::emu

int board_sound_setup() {
  using namespace board::emu;
  std::lock_guard<std::mutex> lock(g_mutex);
  const std::string root = board_root();
  // A root folder removed and made again under the same name has lost its
  // configuration: write it again rather than trust the name.
  std::error_code exists_ec;
  if (!g_config_path.empty() && g_written_root == root && std::filesystem::exists(g_config_path, exists_ec)) return 0;
  if (board_mkdirs("/.board/alsa") != 0) return -1;
  // libasound opens the plugin and the plugin its state from any working
  // folder: give both absolute paths.
  auto absolute = alsa_absolute;
  AlsaPaths paths{absolute(plugin_dir()), absolute(board_path("/.board/alsa")), absolute(root)};
  std::string text = "# Written by the board layer: the board's sound card as \"default\".\n";
  for (auto& section : sections()) text += section(paths);
  std::string path = absolute(board_path("/.board/alsa/asound.conf"));
  // The recorder and the player write the file of one root as they start,
  // often at once. libasound reads it again only when its inode or its mtime
  // (in whole seconds) changes, so a program that parsed it while the other
  // had it truncated would keep a board without sound for good.
  if (alsa_write_whole(path, text) != 0) return -1;
  // libasound reads the variable at every configuration update and reloads
  // when the file list changes, so a new root takes effect at the next open.
  setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
  g_written_root = root;
  g_config_path = path;
  return 0;
}
