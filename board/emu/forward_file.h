// An open of a device whose ioctls (and maps) the device object answers.
#pragma once

#include <memory>

#include "board/emu/device.h"

namespace board::emu {

template <class D>
class ForwardFile : public File {
 public:
  explicit ForwardFile(std::shared_ptr<D> dev) : dev_(std::move(dev)) {}
  int ioctl(unsigned long request, void* arg) override { return dev_->ioctl(request, arg); }
  short poll_events() override { return POLLOUT; }

 protected:
  std::shared_ptr<D> dev_;
};

template <class D>
std::unique_ptr<File> forward_open(D* dev) {
  return std::make_unique<ForwardFile<D>>(std::static_pointer_cast<D>(dev->shared_from_this()));
}

}  // namespace board::emu
