// An MP4 test file coded by ffmpeg from two of its generated sources.
#pragma once

#include <string>
#include <vector>

#include "tests/support/run_tool.h"

namespace playertest {

// ffmpeg codes the video source as H.264 in yuv420p (with key_every above
// 0: a key picture every that many pictures, none at scene cuts, no B
// pictures) and the audio source as AAC at audio_rate; `more` goes right
// before the output file (such as -ac 2 or -shortest).
inline zeltest::ToolResult FfmpegMp4(const std::string& video, const std::string& audio, int key_every,
                                     const std::string& audio_rate, const std::string& out,
                                     const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v",    "error", "-y",  "-f",   "lavfi",  "-i",
                                   video,    "-f",       "lavfi", "-i",    audio, "-c:v", "libx264"};
  if (key_every > 0) {
    const std::string k = std::to_string(key_every);
    args.insert(args.end(), {"-g", k, "-keyint_min", k, "-sc_threshold", "0", "-bf", "0"});
  }
  args.insert(args.end(), {"-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", audio_rate});
  args.insert(args.end(), more.begin(), more.end());
  args.push_back(out);
  return zeltest::run_tool(args, {true, zeltest::ToolErr::capture});
}

}  // namespace playertest
