// djpeg as the judge of JPEG pictures: the decoded pixels of a file, with
// what djpeg complained about, and the PSNR of two pictures.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace zeltest {

struct Decoded {
  int status = -1;       // djpeg's exit status
  std::string warnings;  // its standard error
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;  // PNM samples: RGB, or grey for one channel
};

// djpeg without smoothing, so chroma comes back as plain repeats of its
// samples. pnm is where the decoded picture is written.
Decoded djpeg(const std::string& jpg, const std::string& pnm);

// Of two pictures of the same size; 0 for different sizes, 99 when equal.
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

std::string read_all(const std::string& path);

}  // namespace zeltest
