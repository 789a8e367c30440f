// An emulated camera behind a real camera source, for the tests of the
// components that take its frames. The test plays the render and the client:
// it takes each frame as the camera source delivers it (the description on
// port 0, the two addresses on port 1), passes it on, and hands the capture
// buffer back when the consumer is done with it.
#pragma once

#include <stdint.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/emu/camera.h"
#include "omx/omx_vendor.h"
#include "recorder/components/omx_camera_source_component.h"
#include "tests/omx/omx_test_support.h"

namespace zeltest {

struct CameraFrame {
  uint32_t phys = 0;
  uint32_t user = 0;
  uint8_t index = 0;
  uint32_t bytes = 0;       // nFilledLen
  uint32_t port1_user = 0;  // the mapped address the port-1 buffer carried
  int64_t stamp_ms = 0;     // capture time
  const uint8_t* pixels() const { return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(user)); }
};

class CameraFeed {
 public:
  void Start(int index, uint32_t w, uint32_t h, uint32_t fps, board::emu::Camera::Scene scene,
             std::chrono::milliseconds onset = std::chrono::milliseconds(0)) {
    const char* names[] = {CAMERA_SOURCE_NAME_0, CAMERA_SOURCE_NAME_1, CAMERA_SOURCE_NAME_2, CAMERA_SOURCE_NAME_3};
    cam_ = board::emu::device<board::emu::Camera>("/dev/video" + std::to_string(index));
    ASSERT_NE(cam_, nullptr);
    cam_->set_frame_rate(fps);
    cam_->set_scene(scene, onset);
    OMX_COMPONENTTYPE* c = h_.h;
    ASSERT_EQ(omx_camera_source_component_Constructor(c, const_cast<OMX_STRING>(names[index])), OMX_ErrorNone);
    client_.Attach(c);
    ZEL_FrameSize size{w, h};
    ASSERT_EQ(c->SetParameter(c, OMX_IndexVendorParamFrameSize, &size), OMX_ErrorNone);
    ASSERT_EQ(c->SendCommand(c, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
    for (OMX_U32 port = 0; port < 2; ++port)
      for (int i = 0; i < 4; ++i) {
        OMX_BUFFERHEADERTYPE* b = nullptr;
        ASSERT_EQ(c->AllocateBuffer(c, &b, port, nullptr, CAMERA_PORT_BUFFER_SIZE), OMX_ErrorNone);
        headers_[port].push_back(b);
      }
    ASSERT_TRUE(client_.WaitCmd(c, OMX_CommandStateSet, OMX_StateIdle));
    ASSERT_EQ(c->SetParameter(c, OMX_IndexVendorParamCameraOpen, nullptr), OMX_ErrorNone);
    ASSERT_EQ(c->SendCommand(c, OMX_CommandStateSet, OMX_StateExecuting, nullptr), OMX_ErrorNone);
    ASSERT_TRUE(client_.WaitCmd(c, OMX_CommandStateSet, OMX_StateExecuting));
    OMX_U32 cam_index = static_cast<OMX_U32>(index);
    ASSERT_EQ(c->SetConfig(c, OMX_IndexVendorConfigStartStreaming, &cam_index), OMX_ErrorNone);
    for (OMX_U32 port = 0; port < 2; ++port)
      for (OMX_BUFFERHEADERTYPE* b : headers_[port]) ASSERT_EQ(c->FillThisBuffer(c, b), OMX_ErrorNone);
    started_ = true;
  }

  // The next frame; its capture buffer stays out of the driver until
  // HandBack. False when none came.
  bool Next(CameraFrame* frame) {
    OMX_COMPONENTTYPE* c = h_.h;
    for (;;) {
      for (; !done_.empty(); done_.erase(done_.begin())) {
        OMX_BUFFERHEADERTYPE* b = done_.front();
        const bool got = b->nOutputPortIndex == 0 && b->nFilledLen > 0;
        if (b->nOutputPortIndex == 1 && b->nFilledLen > 0) memcpy(&port1_user_, b->pBuffer + 4, 4);
        if (got) {
          memcpy(&frame->phys, b->pBuffer, 4);
          memcpy(&frame->user, b->pBuffer + 4, 4);
          frame->index = b->pBuffer[8];
          frame->bytes = b->nFilledLen;
          frame->port1_user = port1_user_;
          frame->stamp_ms = b->nTimeStamp;
        }
        b->nFilledLen = 0;
        c->FillThisBuffer(c, b);
        if (got) {
          done_.erase(done_.begin());
          return true;
        }
      }
      if (!client_.WaitBuffers(1)) return false;
      std::vector<OMX_BUFFERHEADERTYPE*> more = client_.TakeDone();
      done_.insert(done_.end(), more.begin(), more.end());
    }
  }

  void HandBack(uint32_t capture_index) {
    OMX_U32 i = capture_index;
    ASSERT_EQ(h_.h->SetConfig(h_.h, OMX_IndexVendorConfigQueueCaptureBuffer, &i), OMX_ErrorNone);
  }

  // Hold, Idle, Loaded, close: as the client stops a camera.
  void Stop() {
    if (!started_) return;
    started_ = false;
    OMX_COMPONENTTYPE* c = h_.h;
    uint8_t stop[ZEL_STOP_RECORD_HOLD_OFFSET + 4] = {};
    const OMX_U32 on = 1;
    memcpy(stop + ZEL_STOP_RECORD_HOLD_OFFSET, &on, 4);
    ASSERT_EQ(c->SetConfig(c, OMX_IndexVendorConfigStop, stop), OMX_ErrorNone);
    client_.Clear();
    ASSERT_EQ(c->SendCommand(c, OMX_CommandStateSet, OMX_StateIdle, nullptr), OMX_ErrorNone);
    ASSERT_TRUE(client_.WaitCmd(c, OMX_CommandStateSet, OMX_StateIdle));
    ASSERT_EQ(c->SendCommand(c, OMX_CommandStateSet, OMX_StateLoaded, nullptr), OMX_ErrorNone);
    for (OMX_U32 port = 0; port < 2; ++port)
      for (OMX_BUFFERHEADERTYPE* b : headers_[port]) c->FreeBuffer(c, port, b);
    ASSERT_TRUE(client_.WaitCmd(c, OMX_CommandStateSet, OMX_StateLoaded));
    OMX_U32 index = 0;
    ASSERT_EQ(c->SetParameter(c, OMX_IndexVendorParamCameraClose, &index), OMX_ErrorNone);
  }
  ~CameraFeed() { Stop(); }

  board::emu::Camera& camera() { return *cam_; }

 private:
  omxtest::Client client_;
  omxtest::Handle h_;
  std::shared_ptr<board::emu::Camera> cam_;
  std::vector<OMX_BUFFERHEADERTYPE*> headers_[2];
  std::vector<OMX_BUFFERHEADERTYPE*> done_;
  uint32_t port1_user_ = 0;
  bool started_ = false;
};

}  // namespace zeltest
