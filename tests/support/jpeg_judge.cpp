/*
 * Has djpeg write a PNM file, splits that into header and samples, and measures how far two sample
 * arrays differ.
 */
#include "tests/support/jpeg_judge.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include "tests/support/run_tool.h"

namespace zeltest {

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

Decoded djpeg(const std::string& jpg, const std::string& pnm) {
  Decoded d;
  const ToolResult r =
      run_tool({"djpeg", "-nosmooth", "-outfile", pnm, jpg}, {.capture_out = false, .err = ToolErr::capture});
  d.status = r.status;
  d.warnings = r.err;
  const std::string data = read_all(pnm);
  std::istringstream s(data);
  std::string magic;
  int maxval = 0;
  s >> magic >> d.width >> d.height >> maxval;
  // Exactly one whitespace byte ends the header; skipping more could swallow samples that look
  // like whitespace.
  s.get();
  if (s) d.pixels.assign(data.begin() + s.tellg(), data.end());
  return d;
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += (a[i] - b[i]) * double(a[i] - b[i]);
  // The peak is 255: if every sample is off by 1, the result is 10 * log10(65025), about 48.1.
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * a.size() / se);
}

}  // namespace zeltest
