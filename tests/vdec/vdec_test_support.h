// Test streams for the VPU decoder: ffmpeg makes a short movie, the
// recorded-file demuxer reads its samples as the player's demuxer would, and
// ffmpeg's own decoding of the same movie is the reference picture by picture.
#pragma once

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/emu/physmem.h"
#include "media/demux/cdmx.h"
#include "tests/cdk/cdk_test_hooks.h"
#include "tests/support/run_tool.h"

namespace vdectest {

constexpr uint32_t kW = 160, kH = 120;

struct Sample {
  std::vector<uint8_t> data;
  int32_t time_ms = 0;
  bool key = false;
};

struct Stream {
  std::string file;       // the movie
  std::string reference;  // what ffmpeg decodes it from (the DIV3 movie before its tag is patched)
  cdmx_info_t info{};
  std::vector<Sample> samples;
};

enum class Codec { h264, h264_bframes, mpeg4, div3 };

inline const char* codec_name(Codec c) {
  switch (c) {
    case Codec::h264: return "H264";
    case Codec::h264_bframes: return "H264BFrames";
    case Codec::mpeg4: return "Mpeg4";
    case Codec::div3: return "MsMpeg4v3";
  }
  return "?";
}

inline zeltest::ToolResult quiet(const std::vector<std::string>& argv) {
  zeltest::ToolOptions o;
  o.capture_out = true;
  o.err = zeltest::ToolErr::capture;
  return zeltest::run_tool(argv, o);
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// frames pictures of a moving test scene, a key frame every 8.
inline bool make_movie(Codec c, const std::string& dir, int frames, Stream* s) {
  std::vector<std::string> a = {"ffmpeg",
                                "-v",
                                "error",
                                "-f",
                                "lavfi",
                                "-i",
                                "testsrc=size=" + std::to_string(kW) + "x" + std::to_string(kH) + ":rate=10",
                                "-frames:v",
                                std::to_string(frames),
                                "-pix_fmt",
                                "yuv420p",
                                "-g",
                                "8"};
  switch (c) {
    case Codec::h264: a.insert(a.end(), {"-c:v", "libx264", "-bf", "0"}); break;
    case Codec::h264_bframes: a.insert(a.end(), {"-c:v", "libx264", "-bf", "2"}); break;
    case Codec::mpeg4: a.insert(a.end(), {"-c:v", "mpeg4", "-q:v", "4"}); break;
    case Codec::div3: a.insert(a.end(), {"-c:v", "msmpeg4", "-q:v", "4", "-tag:v", "3IVD"}); break;
  }
  const bool mov = c == Codec::div3;
  s->reference = dir + "/ref" + (mov ? ".mov" : ".mp4");
  a.insert(a.end(), {"-y", s->reference});
  if (quiet(a).status != 0) return false;
  s->file = s->reference;
  if (mov) {
    // The player knows the codec by its "DIV3" FourCC.
    std::string bytes = read_file(s->reference);
    const size_t at = bytes.find("3IVD");
    if (at == std::string::npos) return false;
    bytes.replace(at, 4, "DIV3");
    s->file = dir + "/div3.mov";
    std::ofstream(s->file, std::ios::binary | std::ios::trunc) << bytes;
  }
  return true;
}

// Every video sample of the file through the recorded-file demuxer.
inline bool read_samples(Stream* s, cdk_callback_t* hooks) {
  if (cdmx_rec_entry(CDMX_INIT, nullptr, const_cast<char*>(s->file.c_str()), hooks) != 0) return false;
  if (cdmx_rec_entry(CDMX_GET_INFO, nullptr, nullptr, &s->info) != 0) return false;
  std::vector<uint8_t> buf(0x100000);
  for (int i = 0; i < 10000; ++i) {
    cdmx_input_t in{buf.data(), static_cast<int32_t>(buf.size()), CDMX_PACKET_VIDEO, {0, 0}, 0};
    cdmx_output_t out{};
    if (cdmx_rec_entry(CDMX_GET_STREAM, nullptr, &in, &out) < 0) break;
    if (out.packet_type != CDMX_PACKET_VIDEO) continue;
    s->samples.push_back({std::vector<uint8_t>(out.data, out.data + out.length), out.time, out.key_frame != 0});
  }
  // The stream information points into the demuxer: keep only its words.
  s->info.m_sVideoInfo.m_pExtraData = nullptr;
  s->info.m_sVideoInfo.m_iExtraDataLen = 0;
  s->info.name = nullptr;
  s->info.text1 = s->info.text2 = nullptr;
  s->info.m_sVideoInfo.codec_name = nullptr;
  s->info.m_sVideoInfo.text = nullptr;
  s->info.m_sAudioInfo = cdmx_audio_info_t{};
  cdmx_rec_entry(CDMX_CLOSE, nullptr, nullptr, nullptr);
  return !s->samples.empty();
}

// ffmpeg's decoding of the movie: planar 4:2:0 pictures, in display order.
inline std::vector<std::string> reference_frames(const std::string& file, uint32_t w = kW, uint32_t h = kH,
                                                 const char* format = nullptr) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error"};
  if (format) argv.insert(argv.end(), {"-f", format});
  argv.insert(argv.end(), {"-i", file, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"});
  const zeltest::ToolResult r = quiet(argv);
  std::vector<std::string> frames;
  const size_t size = static_cast<size_t>(w) * h * 3 / 2;
  if (r.status != 0) return frames;
  for (size_t at = 0; at + size <= r.out.size(); at += size) frames.push_back(r.out.substr(at, size));
  return frames;
}

// A picture in frame-buffer planes (luma lines of stride bytes) as packed
// planar 4:2:0 of w x h.
inline std::string read_planes(uint32_t y, uint32_t cb, uint32_t cr, uint32_t stride, uint32_t w = kW,
                               uint32_t h = kH) {
  std::string out;
  auto copy = [&](uint32_t phys, uint32_t width, uint32_t height, uint32_t pitch) {
    const uint8_t* p = board::emu::phys_ptr(phys, static_cast<size_t>(pitch) * height);
    if (!p) return;
    for (uint32_t r = 0; r < height; ++r) out.append(reinterpret_cast<const char*>(p + size_t(r) * pitch), width);
  };
  copy(y, w, h, stride);
  copy(cb, w / 2, h / 2, stride / 2);
  copy(cr, w / 2, h / 2, stride / 2);
  return out;
}

// What a JPEG decoder without smoothing shows of a planar 4:2:0 picture.
inline std::vector<uint8_t> rgb(const std::string& yuv) {
  std::vector<uint8_t> out;
  const uint8_t* y = reinterpret_cast<const uint8_t*>(yuv.data());
  const uint8_t* cb = y + size_t(kW) * kH;
  const uint8_t* cr = cb + size_t(kW) * kH / 4;
  for (uint32_t r = 0; r < kH; ++r)
    for (uint32_t c = 0; c < kW; ++c) {
      const double Y = y[size_t(r) * kW + c];
      const size_t ci = size_t(r / 2) * (kW / 2) + c / 2;
      const double Cb = cb[ci] - 128.0, Cr = cr[ci] - 128.0;
      for (double v : {Y + 1.402 * Cr, Y - 0.344136 * Cb - 0.714136 * Cr, Y + 1.772 * Cb})
        out.push_back(static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)));
    }
  return out;
}

}  // namespace vdectest
