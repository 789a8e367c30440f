// The settings file of the board's PCM device: written by the board layer
// (board_sound_set_pcm, board/sound.h), read by the PCM plugin at every open
// (all of it) and at every prepare (the fault). One setting a line, "key
// value"; unknown keys and malformed lines are skipped, so an older file
// degrades to the defaults.
//
//   capture_file <real path>   WAV file the microphone hears (16-bit PCM);
//                              absent: the built-in test signal
//   fault none|open|read       open refused with -EBUSY, or every capture
//                              read failing with -EIO
//   rates <rate> <rate> ...    the rates the codec offers; absent: any rate
//                              from 8000 to 48000 Hz
//
// Header-only: the plugin is a module of its own and links nothing of ours.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace board::sound {

enum class PcmFault { None, Open, Read };

struct PcmSettings {
  std::string capture_file;  // real path; "" for the test signal
  PcmFault fault = PcmFault::None;
  std::vector<unsigned> rates;  // empty: 8000..48000
};

constexpr unsigned kPcmRateMin = 8000;
constexpr unsigned kPcmRateMax = 48000;
constexpr unsigned kPcmChannelsMax = 2;

inline std::string format_pcm_settings(const PcmSettings& s) {
  std::string text;
  if (!s.capture_file.empty()) text += "capture_file " + s.capture_file + "\n";
  text += "fault ";
  text += s.fault == PcmFault::Open ? "open" : s.fault == PcmFault::Read ? "read" : "none";
  text += "\n";
  if (!s.rates.empty()) {
    text += "rates";
    for (unsigned r : s.rates) text += " " + std::to_string(r);
    text += "\n";
  }
  return text;
}

inline PcmSettings parse_pcm_settings(const std::string& text) {
  PcmSettings s;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    std::string key = line.substr(0, sp);
    std::string value = line.substr(sp + 1);
    if (key == "capture_file") {
      s.capture_file = value;
    } else if (key == "fault") {
      s.fault = value == "open" ? PcmFault::Open : value == "read" ? PcmFault::Read : PcmFault::None;
    } else if (key == "rates") {
      const char* p = value.c_str();
      char* next = nullptr;
      for (;;) {
        unsigned long r = strtoul(p, &next, 10);
        if (next == p) break;
        p = next;
        if (r >= kPcmRateMin && r <= kPcmRateMax) s.rates.push_back(static_cast<unsigned>(r));
      }
    }
  }
  return s;
}

}  // namespace board::sound
