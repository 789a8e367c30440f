// Pictures that show their number, coded by the VPU encoder (H.264), for
// recordings whose shown pictures a test reads back by their numbers.
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "board/emu/physmem.h"
#include "media/record/venc/venc.h"
#include "tests/playback/playback_graph.h"

namespace playertest {

class NumberedPictures {
 public:
  // bars: how many bits of the number are drawn (numbers up to 2^bars - 1).
  NumberedPictures(int width, int height, int fps, int key_interval, int bars)
      : width_(width), height_(height), bars_(bars), size_(static_cast<uint32_t>(width * height * 3 / 2)) {
    VencParams vp{};
    vp.codec_standard = VPU_STD_H264;
    vp.width = width;
    vp.height = height;
    vp.frame_rate = fps;
    vp.bit_rate = 512;
    vp.key_interval = key_interval;
    vp.caller_word_b = 11;
    vp.instance_number = 1;
    EXPECT_EQ(venc_open(vp, &enc_), 0);
    phys_ = board::emu::phys_alloc("camera", size_);
    EXPECT_NE(phys_, 0u);
    if (!enc_) return;
    VencHeaderRequest sps{}, pps{};
    EXPECT_EQ(venc_encode_header(enc_, &sps), 0);
    EXPECT_EQ(venc_encode_header(enc_, &pps), 0);
    header.assign(sps.addr, sps.addr + sps.length + pps.length);
  }
  NumberedPictures(const NumberedPictures&) = delete;
  NumberedPictures& operator=(const NumberedPictures&) = delete;
  ~NumberedPictures() {
    if (enc_) venc_close(enc_);
    if (phys_) board::emu::phys_free(phys_);
  }
  bool ok() const { return enc_ && phys_ && !header.empty(); }
  // Picture n as the encoder gives it (its delimiter, then its units).
  std::vector<uint8_t> Encode(int n, bool* key) {
    playtest::DrawNumber(board::emu::phys_ptr(phys_, size_), width_, height_, n, bars_);
    VencPictureRequest r{};
    r.y_phys = phys_;
    r.cb_phys = phys_ + static_cast<uint32_t>(width_ * height_);
    r.cr_phys = r.cb_phys + static_cast<uint32_t>(width_ * height_ / 4);
    VencPictureResult res{};
    int motion = 0;
    EXPECT_EQ(venc_encode_picture(enc_, &r), 0);
    EXPECT_EQ(venc_get_encoded_picture(enc_, &res, &motion), 0);
    *key = res.picture_type == VPU_PIC_INTRA;
    return std::vector<uint8_t>(res.addr, res.addr + res.size);
  }
  std::vector<uint8_t> header;  // SPS and PPS

 private:
  int width_, height_, bars_;
  uint32_t size_;
  VencInstance* enc_ = nullptr;
  uint32_t phys_ = 0;
};

}  // namespace playertest
