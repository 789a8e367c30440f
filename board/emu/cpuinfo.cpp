/*
 * Serves the processor description as a read-only text that is fixed when the file is opened. Each
 * open builds its own TextFile, from the replacement text if one is set and from the board's text
 * otherwise, so a later replacement reaches only later opens.
 */
#include "board/emu/cpuinfo.h"

#include <errno.h>
#include <fcntl.h>

namespace board::emu {

namespace {

constexpr const char* kBoardCpuInfo =
    "Processor\t: ARMv7 Processor rev 1 (v7l)\n"
    "BogoMIPS\t: 1495.04\n"
    "Features\t: swp half thumb fastmult vfp edsp neon vfpv3 tls\n"
    "CPU implementer\t: 0x41\n"
    "CPU architecture: 7\n"
    "CPU variant\t: 0x2\n"
    "CPU part\t: 0xc08\n"
    "CPU revision\t: 1\n"
    "\n"
    "Hardware\t: ZEL dash-cam board\n"
    "Revision\t: 0000\n"
    "Serial\t\t: 0000000000000000\n";

}  // namespace

CpuInfo::CpuInfo(const std::string&) {}

std::unique_ptr<File> CpuInfo::open(const std::string&, int flags, mode_t) {
  // Only the access mode counts: O_WRONLY and O_RDWR are refused, while extra flags such as
  // O_CLOEXEC pass.
  if ((flags & O_ACCMODE) != O_RDONLY) {
    errno = EACCES;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return std::make_unique<TextFile>(text_.empty() ? std::string(kBoardCpuInfo) : text_);
}

void CpuInfo::set_text(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  text_ = text;
}

ZEL_BOARD_DEVICE(CpuInfo, "/proc/cpuinfo");

}  // namespace board::emu
