// What the store holds on the card, read back the way the player reads it:
// the record names of a zone, and every packet of a record.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/record/qrx/qrx.h"

namespace qrxtest {

struct PlayedPacket {
  uint8_t stream, media, kind;
  uint32_t time;
  std::vector<uint8_t> data;
};

// For fixtures whose test recorded into the store and then reads it back.
struct StoreReading {
  // Turns the recorder's store into a reader of what is on the card.
  static void BecomeReader() {
    QRX_Deinit();
    ASSERT_EQ(QRX_AllocBuffers(), 1);
  }
  static std::vector<std::string> Records(int zone) {
    char names[64][qrx::kNameLen] = {};
    uint32_t durations[64] = {}, sizes[64] = {};
    const int n = QRX_GetFileList(zone, 64, names, durations, sizes);
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.emplace_back(names[i], strnlen(names[i], qrx::kNameLen));
    return v;
  }
  static std::vector<PlayedPacket> Play(int zone, const std::string& name) {
    std::vector<PlayedPacket> out;
    const uint32_t start = QRX_FindFile(zone, name.c_str());
    EXPECT_NE(start, 0u) << name;
    if (!start || QRX_PlaybackStart(zone, start) != 1) return out;
    std::vector<uint8_t> buf(0x100000);
    for (int i = 0; i < 200000; ++i) {
      uint8_t st = 0, md = 0, kd = 0;
      uint32_t len = static_cast<uint32_t>(buf.size()), t = 0;
      if (QRX_GetFrame(&st, &md, &kd, &len, buf.data(), &t) != 0) break;
      out.push_back({st, md, kd, t, std::vector<uint8_t>(buf.begin(), buf.begin() + len)});
    }
    QRX_PlaybackStop();
    return out;
  }
};

}  // namespace qrxtest
