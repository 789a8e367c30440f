// The include graph between the folders of the programs, drawn from the
// #include lines (both forms) of every source outside tests/: each arrow must
// run down the order in which the folders are built, or be one of the
// side-uses that a program is built with. The build holds the same rules
// (each library sees only the headers of what it links); this test names the
// broken rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// From the bottom up: the device layer; the common ground of both programs
// (platform services, the OpenMAX IL framework, the CDK media core); the
// recorder's recording formats, components and application; the player's
// demuxers, audio decoders, components and application; the bench tool; and
// the benchmarks' helpers.
const std::vector<std::string> kFolders = {
    "board",        "platform",    "omx",         "media/core",        "media/record", "recorder/components",
    "recorder/app", "media/demux", "media/audio", "player/components", "player/app",   "tools/zelbox",
    "tools/bench",
};

struct Use {
  const char* from;  // a folder of kFolders
  const char* to;    // a folder, or the path of a piece of one
  const char* why;
};

// Everything a folder may include besides its own headers and the device
// layer's public headers (board/, the only door to the devices, open to
// every folder; its emulated devices are not, below).
const Use kAllowed[] = {
    // The common ground.
    {"omx", "platform/", "the framework runs on the platform services"},
    {"media/core", "platform/zel_time.h", "the profiling totals time the file reads on the platform's clock"},
    // Recording formats and encoders stand on the common ground.
    {"media/record", "platform/", "recording formats stand on the common ground"},
    {"media/record", "omx/", "recording formats stand on the common ground"},
    {"media/record", "media/core/", "the audio encoders work on the CDK core's context"},
    // The recording pipeline: the common ground and the recording formats.
    {"recorder/components", "platform/", "the recording pipeline stands on the common ground"},
    {"recorder/components", "omx/", "the recorder's components are OpenMAX IL components"},
    {"recorder/components", "media/core/", "the recording pipeline stands on the common ground"},
    {"recorder/components", "media/record/", "the pipeline writes the store, muxes and encodes"},
    // The recorder application: everything of the recorder below it.
    {"recorder/app", "platform/", "the recorder stands on the common ground"},
    {"recorder/app", "omx/", "the camera client drives the OpenMAX IL graph"},
    {"recorder/app", "media/core/", "the camera client opens the CDK core"},
    {"recorder/app", "media/record/", "the application manages the store"},
    {"recorder/app", "recorder/components/", "the application builds the recording graph"},
    // The demuxers: the common ground, and of the recording formats only what
    // the player is built with (below).
    {"media/demux", "platform/", "the player's folders stand on the common ground"},
    {"media/demux", "omx/", "the player's folders stand on the common ground"},
    {"media/demux", "media/core/", "demuxers and decoders are CDK libraries"},
    // The audio decoders: the demuxers' codec convention.
    {"media/audio", "platform/", "the player's folders stand on the common ground"},
    {"media/audio", "media/core/", "decoders are CDK libraries"},
    {"media/audio", "media/demux/", "decoders follow the codec convention of the decoding glue"},
    // The playback components: the demuxers and decoders.
    {"player/components", "platform/", "the player's folders stand on the common ground"},
    {"player/components", "omx/", "the player's components are OpenMAX IL components"},
    {"player/components", "media/core/", "the components open CDK libraries"},
    {"player/components", "media/demux/", "the demuxer and decoder components wrap the demuxers and the glue"},
    {"player/components", "media/audio/", "the audio decoder component meters the decoded sound"},
    // The player application: everything of the player below it.
    {"player/app", "platform/", "the player stands on the common ground"},
    {"player/app", "omx/", "the playback client drives the OpenMAX IL graph"},
    {"player/app", "media/core/", "the playback client opens the CDK core"},
    {"player/app", "media/demux/", "the playback client probes files with the demuxers"},
    {"player/app", "media/audio/", "the playback client registers the audio decoders"},
    {"player/app", "player/components/", "the playback client builds the playback graph"},
    // The bench tool: the CRC-32 of the common ground and the recorder's rom
    // writers.
    {"tools/zelbox", "platform/zel_crc.h", "the bench tool is built with the CRC-32"},
    {"tools/zelbox", "platform/zel_time.h", "the bench tool pauses and reads the time on the platform's clock"},
    {"tools/zelbox", "recorder/app/fwupdate/zel_fw_rom.h", "the bench tool writes roms with the recorder's writers"},
    // The benchmarks' helpers may use anything.
    {"tools/bench", "", "the bench helpers drive any part of the programs"},
};

// The pieces of the recorder's folders that the player is built with:
// side-uses open to each of the player's folders.
const Use kPlayerSideUses[] = {
    {"", "media/record/qrx/", "the player reads recordings from the QRX store"},
    {"", "media/record/jpu/", "frame capture encodes with the JPEG encoder library"},
    {"", "media/record/mp4mux/mp4_util.h", "the MP4 demuxer uses the muxer's string and calendar routines"},
    {"", "recorder/components/jpu_glue/", "frame capture goes through the JPU glue"},
    {"", "recorder/components/picture_fit/", "the video sink fits pictures as the preview renderer does"},
};
const char* const kPlayerFolders[] = {"media/demux", "media/audio", "player/components", "player/app"};

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The folder of kFolders that holds a root-relative path, or "".
std::string FolderOf(const std::string& path) {
  std::string best;
  for (const auto& f : kFolders)
    if (StartsWith(path, f + "/") && f.size() > best.size()) best = f;
  return best;
}

// Whether a path has a "." or ".." step.
bool HasDotStep(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string step = path.substr(start, end - start);
    if (step == "." || step == "..") return true;
    start = end + 1;
  }
  return false;
}

// The emulated devices' internals: the emulation's own and the tests'.
bool IsEmulation(const std::string& header) {
  return StartsWith(header, "board/emu/") ||
         (StartsWith(header, "board/alsa/") && header != "board/alsa/pcm_settings.h");
}

// Empty when `from` (a folder) may include `header` (a root-relative path);
// otherwise the broken rule.
std::string Judge(const std::string& from, const std::string& header) {
  if (StartsWith(header, "tests/")) return from + " may not use the tests";
  // A path that climbs out of its folder would pass by the rules below.
  if (HasDotStep(header)) return "includes go by their paths from the top of the tree, without . or ..";
  const std::string to = FolderOf(header);
  if (to.empty() || to == from) return "";
  if (IsEmulation(header)) return from + " may not use the emulated devices (board/emu/, board/alsa/)";
  if (to == "board") return "";
  for (const auto& u : kAllowed)
    if (from == u.from && StartsWith(header, u.to)) return "";
  for (const char* p : kPlayerFolders)
    if (from == p)
      for (const auto& u : kPlayerSideUses)
        if (StartsWith(header, u.to)) return "";
  return from + " may not use " + to;
}

struct Include {
  std::string file;  // root-relative
  int line;
  std::string header;
};

bool IsSource(const fs::path& p) {
  const std::string e = p.extension().string();
  return e == ".h" || e == ".hpp" || e == ".cpp" || e == ".c" || e == ".inc";
}

// The path an #include line names, in either form ("" for another line).
std::string IncludedPath(const std::string& line) {
  static const std::regex kInclude(R"re(^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>))re");
  std::smatch m;
  if (!std::regex_search(line, m, kInclude)) return "";
  return m[1].matched ? m[1].str() : m[2].str();
}

// The #include lines of every source of the folders.
std::vector<Include> ReadIncludes(const fs::path& root, std::map<std::string, int>* sources_per_folder) {
  std::vector<Include> out;
  for (const std::string top : {"board", "platform", "omx", "media", "recorder", "player", "tools"}) {
    if (!fs::exists(root / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      if (!entry.is_regular_file() || !IsSource(entry.path())) continue;
      const std::string rel = fs::relative(entry.path(), root).generic_string();
      ++(*sources_per_folder)[FolderOf(rel)];
      std::ifstream in(entry.path());
      std::string text;
      for (int n = 1; std::getline(in, text); ++n) {
        std::string header = IncludedPath(text);
        if (!header.empty()) out.push_back({rel, n, std::move(header)});
      }
    }
  }
  return out;
}

TEST(Layering, EveryIncludeBetweenFoldersRunsDownTheOrder) {
  const fs::path root = ZEL_SOURCE_DIR;
  std::map<std::string, int> sources;
  const std::vector<Include> includes = ReadIncludes(root, &sources);
  // A walk of the wrong tree would judge nothing.
  for (const auto& f : kFolders) EXPECT_GT(sources[f], 0) << "no sources found in " << f;

  std::map<std::pair<std::string, std::string>, int> arrows;
  std::string broken;
  for (const auto& inc : includes) {
    const std::string from = FolderOf(inc.file);
    const std::string to = FolderOf(inc.header);
    if (!to.empty() && to != from) ++arrows[{from, to}];
    const std::string why = Judge(from, inc.header);
    if (!why.empty())
      broken += inc.file + ":" + std::to_string(inc.line) + ": #include " + inc.header + ": " + why + "\n";
  }
  std::string graph;
  for (const auto& [arrow, n] : arrows)
    graph += "  " + arrow.first + " -> " + arrow.second + " (" + std::to_string(n) + ")\n";
  EXPECT_TRUE(broken.empty()) << "includes against the layering:\n" << broken << "the graph:\n" << graph;
}

TEST(Layering, TheRulesRefuseArrowsAgainstTheOrder) {
  struct Case {
    const char* from;
    const char* header;
    bool allowed;
  };
  const Case cases[] = {
      // Up the order, or sideways between the two programs.
      {"media/demux", "recorder/app/zel_etc.h", false},
      {"media/demux", "media/audio/aac/aac_dec.h", false},
      {"recorder/components", "recorder/app/zel_ui_camera.h", false},
      {"recorder/components", "player/components/omx_cdkdmx_component.h", false},
      {"recorder/app", "media/demux/cdmx.h", false},
      {"platform", "omx/omx_core.h", false},
      {"media/core", "platform/zel_ipc.h", false},
      {"player/app", "recorder/app/fwupdate/zel_fw_rom.h", false},
      {"player/components", "media/record/venc/venc.h", false},
      {"player/app", "recorder/components/zel_mux_queue.h", false},
      {"media/demux", "media/record/mp4mux/mp4mux.h", false},
      {"tools/zelbox", "recorder/app/zel_etc.h", false},
      {"tools/zelbox", "platform/zel_ipc.h", false},
      {"player/app", "tests/support/board_root.h", false},
      {"media/demux", "../../recorder/app/zel_etc.h", false},
      {"media/demux", "platform/../recorder/app/zel_etc.h", false},
      {"media/demux", "media/demux/./cdmx.h", false},
      {"media/demux", "media/demux/../audio/aac/aac_dec.h", false},
      // The emulated devices are the emulation's; the media core gets the
      // platform's hooks from the programs, never by itself.
      {"media/record", "board/emu/mmc_card.h", false},
      {"platform", "board/alsa/beneath.h", false},
      {"player/app", "board/emu/device.h", false},
      {"media/core", "platform/zel_hooks.h", false},
      {"tools/zelbox", "recorder/app/fwupdate/zel_fw_package.h", false},
      // Down the order, and the side-uses.
      {"media/audio", "media/demux/adec/cdk_adec_codec.h", true},
      {"media/demux", "platform/zel_status_block.h", true},
      {"media/demux", "media/record/qrx/qrx.h", true},
      {"media/demux", "media/record/mp4mux/mp4_util.h", true},
      {"player/components", "recorder/components/jpu_glue/zel_jpu_glue.h", true},
      {"player/components", "recorder/components/picture_fit/zel_picture_fit.h", true},
      {"recorder/app", "recorder/components/shared/zel_camera_config.h", true},
      {"tools/zelbox", "recorder/app/fwupdate/zel_fw_rom.h", true},
      {"tools/zelbox", "platform/zel_crc.h", true},
      {"tools/bench", "recorder/app/zel_etc.h", true},
      {"platform", "board/board.h", true},
      {"platform", "board/alsa/pcm_settings.h", true},
      {"board", "board/emu/device.h", true},
      {"omx", "omx_vendor.h", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Judge(c.from, c.header).empty(), c.allowed) << c.from << " -> " << c.header;
}

TEST(Layering, BothIncludeFormsAreRead) {
  const struct {
    const char* line;
    const char* path;
  } cases[] = {
      {"#include \"platform/zel_ipc.h\"", "platform/zel_ipc.h"},
      {"#include <platform/../recorder/app/zel_etc.h>", "platform/../recorder/app/zel_etc.h"},
      {"  #  include   <board/emu/mmc_card.h>  // why", "board/emu/mmc_card.h"},
      {"#include <string>", "string"},
      {"// #include \"platform/zel_ipc.h\"", ""},
      {"#define X \"platform/zel_ipc.h\"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(IncludedPath(c.line), c.path) << c.line;
}

TEST(Layering, LibrariesListTheirSources) {
  // A globbed folder takes in whatever lands in it, a header of the wrong
  // layer's code included; outside the tests every source is named. The one
  // glob is the include folders' mirror (cmake/ZelHeaders.cmake), which
  // offers a folder's headers to the targets that link it and compiles none.
  const fs::path root = ZEL_SOURCE_DIR;
  std::string globbing;
  for (const std::string top : {"board", "platform", "omx", "media", "recorder", "player", "tools", "cmake"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || (name != "CMakeLists.txt" && entry.path().extension() != ".cmake")) continue;
      if (name == "ZelHeaders.cmake") continue;
      std::ifstream in(entry.path());
      std::string text;
      for (int n = 1; std::getline(in, text); ++n)
        if (text.find("file(GLOB") != std::string::npos)
          globbing += fs::relative(entry.path(), root).generic_string() + ":" + std::to_string(n) + "\n";
    }
  }
  std::ifstream top(root / "CMakeLists.txt");
  std::string text;
  for (int n = 1; std::getline(top, text); ++n)
    if (text.find("file(GLOB") != std::string::npos ||
        text.find("include_directories(${CMAKE_SOURCE_DIR})") != std::string::npos)
      globbing += "CMakeLists.txt:" + std::to_string(n) + "\n";
  EXPECT_TRUE(globbing.empty()) << "globbed sources or the whole tree on the include path:\n" << globbing;
}

}  // namespace
