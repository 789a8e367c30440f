// The emulated JPEG unit of the host board.
//
// The unit has no device node: the system maps its register window from
// /dev/mem and reaches the registers through the register calls of board.h,
// which hand every access to this object. It acts on them as the unit's bus
// logic does: the data ports take one table word per write, the status
// register clears the bits written to it, a write of 1 to the start register
// starts a picture. A coder thread of the unit then codes the picture from
// the planes at the programmed addresses with the tables loaded through the
// ports, writes it below the end address and raises the status bits; the
// program polls them as it would on the board. Register offsets and bits:
// board/jpu.h.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "board/emu/device.h"

namespace board::emu {

class Jpu : public RegisterUnit {
 public:
  Jpu();
  ~Jpu() override;
  // The unit's bus decodes words: a byte read answers the byte lane of its
  // register, a byte write is a write of the whole register with the byte in
  // its lane and zeros elsewhere.
  uint32_t read(uint32_t offset, unsigned width) override;
  void write(uint32_t offset, uint32_t value, unsigned width) override;

  // ---- Test hooks ----
  // Pictures started from now on never finish (a hung unit); false lets the
  // next ones finish again.
  void set_stalled(bool stalled);
  // Pictures the unit has taken since it was created.
  int pictures();
  // The registers (one word per 4 bytes, offsets 0 to 0x23c) when the last
  // picture was started, and the tables loaded for it.
  std::vector<uint32_t> registers_at_start();
  std::vector<uint32_t> huffman_words();
  std::vector<uint32_t> quant_words(int component);

 private:
  struct Started;  // what a picture is coded from
  struct Coded;    // a coded picture on its way out
  void write_word(uint32_t offset, uint32_t value);
  void start_picture();
  void write_out(Coded& pic);
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<uint32_t> regs_;
  // The table memories and their ports' positions.
  std::vector<uint32_t> huff_;
  uint32_t huff_index_ = 0;
  bool huff_loading_ = false;
  std::vector<uint32_t> quant_[3];
  uint32_t quant_index_ = 0;
  uint32_t quant_comp_ = 0;
  bool quant_loading_ = false;
  // Counts every start and flush: a picture coded for an older one is
  // dropped (the program gave up on it, or started another).
  uint32_t current_ = 0;
  std::unique_ptr<Started> queued_;  // started, not yet taken by the coder
  std::unique_ptr<Started> last_;    // for the test hooks
  std::unique_ptr<Coded> waiting_;   // stopped on a full bitstream buffer
  bool room_asked_ = false;          // its buffer condition was acknowledged
  bool stalled_ = false;
  bool stop_ = false;
  int pictures_ = 0;
  std::thread coder_;
};

}  // namespace board::emu
