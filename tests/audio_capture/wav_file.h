// WAV files in the audio tests: made by sox, read back by a small parser
// that checks every chunk length against the file.
#pragma once

#include <stdint.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_tool.h"

namespace audiotest {

struct Wav {
  bool ok = false;
  uint16_t format_tag = 0;
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t bits = 0;
  uint32_t data_size_field = 0;  // what the header says
  std::string data;              // the data chunk as found in the file
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline uint32_t Le32(const std::string& s, size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + at);
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint16_t Le16(const std::string& s, size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + at);
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline Wav ParseWav(const std::string& s) {
  Wav w;
  if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0) return w;
  size_t pos = 12;
  while (pos + 8 <= s.size()) {
    uint32_t len = Le32(s, pos + 4);
    size_t body = pos + 8;
    if (s.compare(pos, 4, "fmt ") == 0 && len >= 16 && body + 16 <= s.size()) {
      w.format_tag = Le16(s, body);
      w.channels = Le16(s, body + 2);
      w.rate = Le32(s, body + 4);
      w.bits = Le16(s, body + 14);
    } else if (s.compare(pos, 4, "data") == 0) {
      w.data_size_field = len;
      w.data = s.substr(body, std::min<size_t>(len, s.size() - body));
      w.ok = w.channels != 0;
      return w;
    }
    if (len > s.size() - body) return w;
    pos = body + len + (len & 1);
  }
  return w;
}

inline Wav ReadWav(const std::string& path) { return ParseWav(ReadAll(path)); }

inline std::vector<int16_t> Samples(const std::string& bytes) {
  std::vector<int16_t> v(bytes.size() / 2);
  memcpy(v.data(), bytes.data(), v.size() * 2);
  return v;
}

// A 16-bit WAV test file of a sine sweep under a little noise, made by sox:
//   sox -n -r RATE -c CH -b 16 -e signed-integer FILE synth S whitenoise
//       vol 0.1 synth S sine mix 200-2500 vol 0.5
inline bool MakeInputWav(const std::string& path, unsigned rate, unsigned channels, double seconds) {
  std::vector<std::string> args = {"sox",
                                   "-n",
                                   "-r",
                                   std::to_string(rate),
                                   "-c",
                                   std::to_string(channels),
                                   "-b",
                                   "16",
                                   "-e",
                                   "signed-integer",
                                   path,
                                   "synth",
                                   std::to_string(seconds),
                                   "whitenoise",
                                   "vol",
                                   "0.1",
                                   "synth",
                                   std::to_string(seconds),
                                   "sine",
                                   "mix",
                                   "200-2500",
                                   "vol",
                                   "0.5"};
  zeltest::ToolOptions quiet;
  quiet.err = zeltest::ToolErr::capture;
  zeltest::ToolResult r = zeltest::run_tool(args, quiet);
  if (r.status != 0) fprintf(stderr, "sox failed: %s\n", r.err.c_str());
  return r.status == 0;
}

// Writes 16-bit PCM samples as a WAV file.
inline bool WriteWav(const std::string& path, unsigned rate, unsigned channels, const std::vector<int16_t>& samples) {
  auto le = [](std::string& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i));
  };
  const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
  std::string h = "RIFF";
  le(h, data + 36, 4);
  h += "WAVEfmt ";
  le(h, 16, 4);
  le(h, 1, 2);
  le(h, channels, 2);
  le(h, rate, 4);
  le(h, rate * channels * 2, 4);
  le(h, channels * 2, 2);
  le(h, 16, 2);
  h += "data";
  le(h, data, 4);
  std::ofstream out(path, std::ios::binary);
  out << h;
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(data));
  return static_cast<bool>(out);
}

// Rounds every sample of a 16-bit WAV file down to a multiple of 8: the
// linear resolution of A-law (13 bits) and finer than µ-law's (14 bits).
inline bool QuantizeWav(const std::string& path) {
  Wav w = ReadWav(path);
  if (!w.ok) return false;
  std::vector<int16_t> s = Samples(w.data);
  for (int16_t& v : s) v = static_cast<int16_t>(v & ~7);
  return WriteWav(path, w.rate, w.channels, s);
}

}  // namespace audiotest
