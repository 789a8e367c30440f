// What the camera client tests share: a fresh board with a small formatted
// card and the store open, the status block and configuration record set for
// small pictures, the message queues, and a camera thread that runs the
// dispatcher on what arrives on the camera queue, as the recorder's main
// loop does. The test plays the UI and ETC threads: it sends requests with
// the senders and reads the done messages and notices they produce.
#pragma once

#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "media/record/qrx/qrx.h"
#include "platform/zel_message.h"
#include "platform/zel_rtc.h"
#include "platform/zel_status_block.h"
#include "recorder/app/zel_camera_command.h"
#include "recorder/app/zel_camera_omx_client.h"
#include "recorder/app/zel_message_sender.h"
#include "recorder/components/omx_camera_source_component.h"
#include "recorder/components/omx_mux_sink_component.h"
#include "recorder/components/shared/zel_camera_config.h"
#include "recorder/components/shared/zel_sd_status.h"
#include "tests/qrx/card_image.h"
#include "tests/qrx/store_reader.h"
#include "tests/support/board_root.h"

namespace camtest {

using namespace std::chrono_literals;

// One done message or notice as the test received it.
struct Received {
  int32_t type = 0;
  std::vector<uint8_t> payload;
  template <typename T>
  T as() const {
    T v{};
    if (!payload.empty()) memcpy(&v, payload.data(), std::min(sizeof v, payload.size()));
    return v;
  }
};

using Packet = qrxtest::PlayedPacket;

class CameraClientTest : public zeltest::BoardRootTest, protected qrxtest::StoreReading {
 protected:
  static constexpr int32_t kW = 320, kH = 240, kFps = 10;

  void SetUp() override {
    ASSERT_EQ(setenv("ZEL_FONT_DIR", ZEL_TEST_FONT_DIR, 1), 0);
    // Without TZ the C library rebuilds its time-zone name on every local
    // time conversion, under a lock of its own that the thread sanitizer
    // does not see, so two sinks stamping their files look like a race.
    // Naming the default zone explicitly keeps the state built once.
    if (getenv("TZ") == nullptr) {
      ASSERT_EQ(setenv("TZ", ":/etc/localtime", 1), 0);
    }
    tzset();
    qrxtest::card()->set_size_kb(qrxtest::kCardSmall);
    ASSERT_EQ(QRX_Format(20, 50, 20, 10), 1);
    ASSERT_EQ(QRX_Init(4, 1, 0x400000), 1);
    for (const char* d :
         {"/mnt/SD0/INFINITE", "/mnt/SD0/EVENT", "/mnt/SD0/CAPTURE", "/mnt/SD0/USER", "/mnt/SD0/PARKING"})
      ASSERT_EQ(board_mkdirs(d), 0);
    zel_status_block_set_defaults(&block_);
    block_.rec_channel_count = 1;
    ZEL_Camera_Status_Block.store(&block_);
    ZEL_Camera_Config_Set_Default();
    ZEL_Camera_Config_Set_Camera_Count(2);
    ZEL_Camera_Config_Set_Channel_Count(1);
    for (int c = 0; c < 2; ++c) {
      ZEL_Camera_Config_Set_Camera_Size(c, kW, kH);
      ZEL_Camera_Config_Set_Frame_Rate(c, kFps);
      ZEL_Camera_Config_Set_Iframe_Interval(c, kFps);
      ZEL_Camera_Config_Set_Bitrate(c, 400000);
    }
    omx_cdkmux_set_pair_wait_ms(2000);
    omx_camera_source_set_timing(2000, 10);
    ZEL_ETC_Store_SD_Status(kZelSdReady);
    ASSERT_EQ(ZEL_RTC_Open(), 1);
    ZEL_Message_Queue_Create_All();
    ZEL_Message_Queue_Init();
    // As the program's start does: the quit of an earlier case closed the
    // blocking requests.
    ZEL_Camera_Requests_Reopen();
    ZEL_Message_Set_Sender_Id(ZEL_SENDER_ID_RECORDER);
    ZEL_Camera_Command_Init();
    ZEL_Camera_Command_Set_Off_Pause_Ms(0);
    zel_camera_omx_set_close_wait_seconds(8);
    camera_thread_ = std::thread([] {
      for (;;) {
        ZEL_Message* m = ZEL_Message_Queue_Camera_Pop();
        if (m == nullptr) {
          usleep(2000);
          continue;
        }
        if (!ZEL_Camera_Command_Dispatch(m)) break;
      }
    });
  }

  void TearDown() override {
    if (camera_thread_.joinable()) Quit();
    ZEL_Camera_Command_Deinit();
    Collect();
    // What reached the workers' queues after the camera thread quit (the
    // graph's last file notices) would be lost to the next case's queues.
    for (ZEL_Message_Queue* q : {ZEL_Message_Queue_Get_Camera(), ZEL_Message_Queue_Get_GSensor(),
                                 ZEL_Message_Queue_Get_GPS(), ZEL_Message_Queue_Get_Audio()})
      ZEL_Message_Queue_Drain(q);
    ZEL_Message_Queue_Deinit();
    ZEL_Message_Queue_Destroy_All();
    ZEL_ETC_Store_SD_Status(kZelSdNoCard);
    ZEL_RTC_Close();
    QRX_Deinit();
    ZEL_Camera_Status_Block.store(nullptr);
  }

  void Quit() {
    ASSERT_GE(ZEL_Camera_Quit_Request(), 0);
    EXPECT_EQ(Done(ZEL_MSG_QUIT).as<ZEL_Camera_Value_Payload>().result, 1);
    camera_thread_.join();
  }

  // Moves what the UI and ETC queues hold into the received lists.
  void Collect() {
    using Pop = ZEL_Message* (*)();
    const std::pair<Pop, std::vector<Received>*> sources[] = {{ZEL_Message_Queue_UI_Pop, &ui_},
                                                              {ZEL_Message_Queue_ETC_Pop, &etc_}};
    for (auto [pop, list] : sources) {
      while (ZEL_Message* m = pop()) {
        Received r;
        r.type = m->type;
        if (m->payload != nullptr && m->payload_size > 0) {
          const auto* b = static_cast<const uint8_t*>(m->payload);
          r.payload.assign(b, b + m->payload_size);
        }
        if (!m->payload_owned && m->payload_size > 0) m->payload_owned = 1;
        ZEL_Message_Free(m);
        list->push_back(std::move(r));
      }
    }
  }
  // The first done message of the type not yet taken.
  Received Done(int32_t type, std::chrono::milliseconds limit = 30s) { return Take(ui_, type, limit); }
  Received Notice(int32_t type, std::chrono::milliseconds limit = 30s) { return Take(etc_, type, limit); }
  Received Take(std::vector<Received>& list, int32_t type, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      Collect();
      for (size_t i = 0; i < list.size(); ++i)
        if (list[i].type == type) {
          Received r = std::move(list[i]);
          list.erase(list.begin() + static_cast<long>(i));
          return r;
        }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no message of type " << type;
        return {};
      }
      usleep(5000);
    }
  }
  // A file notice (300) whose text holds the part.
  std::string FileNotice(const std::string& part, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      Collect();
      for (size_t i = 0; i < etc_.size(); ++i) {
        if (etc_[i].type != ZEL_MSG_FILE_NOTICE) continue;
        const auto n = etc_[i].as<ZEL_Camera_File_Notice_Payload>();
        std::string text(n.text, strnlen(n.text, sizeof n.text));
        if (text.find(part) != std::string::npos) {
          etc_.erase(etc_.begin() + static_cast<long>(i));
          return text;
        }
      }
      usleep(5000);
    }
    ADD_FAILURE() << "no file notice " << part;
    return {};
  }

  // A file-opened notice (302) whose text holds the part.
  std::string OpenNotice(const std::string& part, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      Collect();
      for (size_t i = 0; i < etc_.size(); ++i) {
        if (etc_[i].type != ZEL_MSG_FILE_NOTICE_CHANNEL) continue;
        const auto n = etc_[i].as<ZEL_Camera_File_Notice_Channel_Payload>();
        std::string text(n.text, strnlen(n.text, sizeof n.text));
        if (text.find(part) != std::string::npos) {
          etc_.erase(etc_.begin() + static_cast<long>(i));
          return text;
        }
      }
      usleep(5000);
    }
    ADD_FAILURE() << "no open notice " << part;
    return {};
  }

  ZelCameraStatusBlock block_{};
  std::thread camera_thread_;
  std::vector<Received> ui_, etc_;
};

}  // namespace camtest
