// A store on a fresh 8 GB card, with packets put as the mux sink puts them.
#pragma once

#include <cstdint>

#include "media/record/qrx/qrx.h"
#include "tests/qrx/card_image.h"
#include "tests/support/board_root.h"

namespace qrxtest {

constexpr uint32_t kZone1Start = 3100000;  // 8 GB card, 20/50/20/10

class StoreTest : public zeltest::BoardRootTest {
 protected:
  void SetUp() override { card()->set_size_kb(kCard8G); }
  void TearDown() override { QRX_Deinit(); }

  // Puts a packet under the store's lock, as the mux sink does.
  int put(int zone, const Packet& p) {
    QRX_Lock();
    int r = QRX_PutFrame(zone, p.stream, p.media, p.kind, static_cast<uint32_t>(p.data.size()), p.data.data(), 0,
                         p.time, p.word2);
    QRX_Unlock();
    return r;
  }
};

}  // namespace qrxtest
