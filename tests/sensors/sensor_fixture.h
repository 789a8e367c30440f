// What the G-sensor and GPS thread tests share: a fresh board root, the
// message queues, the timer thread, the RTC, a status block in process
// memory with the recorder's defaults, and helpers that take what the
// threads sent off the camera and UI queues.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "board/test_clock.h"
#include "platform/zel_message.h"
#include "platform/zel_rtc.h"
#include "platform/zel_status_block.h"
#include "platform/zel_timer.h"
#include "recorder/app/zel_message_sender.h"
#include "recorder/app/zel_recorder_seams.h"
#include "recorder/components/shared/zel_camera_config.h"
#include "tests/support/board_root.h"

namespace zeltest {

class SensorThreadTest : public BoardRootTest {
 protected:
  void SetUp() override {
    ZEL_Camera_Config_Set_Default();
    ZEL_Message_Queue_Create_All();
    ZEL_Message_Queue_Init();
    ZEL_Message_Set_Sender_Id(ZEL_SENDER_ID_RECORDER);
    zel_timer_create();
    zel_timer_thread_create(nullptr);
    ZEL_RTC_Open();
    zel_status_block_set_defaults(&block);
    ZEL_Camera_Status_Block.store(&block);
    ZEL_Camera_Command_Init();
  }
  void TearDown() override {
    ZEL_Camera_Command_Deinit();
    ZEL_Camera_Status_Block.store(nullptr);
    ZEL_RTC_Close();
    zel_timer_thread_stop();
    for (auto* q : {ZEL_Message_Queue_Get_Camera(), ZEL_Message_Queue_Get_UI(), ZEL_Message_Queue_Get_GSensor(),
                    ZEL_Message_Queue_Get_GPS(), ZEL_Message_Queue_Get_ETC(), ZEL_Message_Queue_Get_Audio()})
      ZEL_Message_Queue_Drain(q);
    ZEL_Message_Queue_Deinit();
    ZEL_Message_Queue_Destroy_All();
  }

  // Takes every message off the camera queue into the lists; true once
  // done() holds, false after the time limit. The tests run on the test
  // clock and the limit is the clock's: the clock moves from one pending
  // deadline to the next, each time once clock_waiters threads are back at
  // their next wait, so that every look sees all that the threads did by
  // that time.
  bool collect_camera(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    namespace tc = board::test_clock;
    const int64_t end = tc::now_us() + std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    for (;;) {
      while (ZEL_Message* m = ZEL_Message_Queue_Camera_Pop()) {
        if (m->type == ZEL_MSG_GSENSOR_SAMPLE && m->payload != nullptr)
          samples.push_back(static_cast<ZEL_Camera_GSensor_Payload*>(m->payload)->sample);
        else if (m->type == ZEL_MSG_GPS_RECORD && m->payload != nullptr)
          records.push_back(static_cast<ZEL_Camera_GPS_Payload*>(m->payload)->record);
        else if (m->type == ZEL_MSG_EVENT && m->payload != nullptr)
          event_causes.push_back(static_cast<ZEL_Camera_Event_Info*>(m->payload)->cause);
        ZEL_Message_Call_Reply(m);
        ZEL_Message_Free(m);
      }
      if (done()) return true;
      const int64_t now = tc::now_us();
      if (!tc::running() || now >= end || !tc::wait_pending(clock_waiters)) return false;
      const int64_t next = tc::next_deadline_us();
      // A deadline at or before now is a waiter the last move woke that has
      // not left its wait yet: looked at again without a move.
      if (!tc::run_until(next > now ? std::min(next, end) : now, clock_waiters)) return false;
    }
  }
  // Takes the UI queue's messages of one type and class: their first words.
  std::vector<int32_t> ui_words(int32_t type, int32_t msg_class, size_t word = 0) {
    std::vector<int32_t> out;
    while (ZEL_Message* m = ZEL_Message_Queue_UI_Pop()) {
      if (m->type == type && m->msg_class == msg_class && m->payload != nullptr)
        out.push_back(static_cast<int32_t*>(m->payload)[word]);
      ZEL_Message_Free(m);
    }
    return out;
  }

  ZelCameraStatusBlock block{};
  // The threads a test runs on the test clock: collect_camera waits for them.
  int clock_waiters = 1;
  std::vector<GSensorSample> samples;
  std::vector<GpsRecord> records;
  std::vector<int32_t> event_causes;
};

}  // namespace zeltest
