// A recording made by the recorder program itself on a test's board root,
// as the main job makes one: the card prepared by zel_card, the recorder
// started with keys of its own and steered through its controller queues
// (both cameras at QVGA and 10 pictures a second, continuous recording for
// the seconds asked), then ended by "exit". Both cameras of the emulated
// board are attached, so every record holds two channels.
//
// Needs ZEL_RECORDER_PROGRAM and ZEL_CARD_PROGRAM (the programs' paths).
#pragma once

#include <signal.h>
#include <string.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/zel_status_block.h"
#include "tests/support/child_program.h"
#include "tests/support/run_tool.h"

namespace rectest {

struct ProgramRecording {
  bool ok = false;
  std::string failure;  // what went wrong, with the recorder's output
  // The head files' device paths ("/mnt/SD0/..."), sorted by name.
  std::vector<std::string> heads;
};

// Sends a command and, for one the recorder answers, waits for its answer
// (the reply whose code is answer_code); camera reports are passed over.
inline bool RecorderCommand(const zeltest::IpcKeys& keys, const std::string& line, int32_t answer_code) {
  if (!zeltest::send_command(keys.request, line)) return false;
  if (answer_code == 0) return true;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    zeltest::Reply r{};
    if (!zeltest::receive_reply(keys.reply, &r, 1000)) continue;
    if (r.code == answer_code) return r.value == 1;
  }
  return false;
}

// Channel 0's open recording file, as the controller reads it from the
// status block ("" while there is no block).
inline std::string RecordingPath(key_t status_key) {
  const int id = shmget(status_key, 0, 0);
  if (id < 0) return "";
  void* at = shmat(id, nullptr, SHM_RDONLY);
  if (at == reinterpret_cast<void*>(-1)) return "";
  const auto* block = static_cast<const ZelCameraStatusBlock*>(at);
  char copy[sizeof block->rec_path + 1] = {};
  memcpy(copy, const_cast<const char*>(block->rec_path), sizeof block->rec_path);
  shmdt(at);
  return copy;
}

// "autorec" until the continuous recording's file is open. The recorder
// refuses to record on a card it has not yet found checked, and a refused
// request posts nothing; the card's ready state reaches the camera side a
// little after "SD Mount Finish" (and the check's end marker), so the request
// is asked again while the refusal is the card's. A refusal for the camera
// state is not asked again.
inline bool RecordContinuously(const zeltest::IpcKeys& keys, const zeltest::ChildProgram& recorder,
                               int timeout_ms = 30000) {
  auto continuous = [&] { return RecordingPath(keys.status).find("/INFINITE/") != std::string::npos; };
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const size_t from = recorder.err().size();
    if (!zeltest::send_command(keys.request, "autorec")) return false;
    bool refused = false;
    while (!refused && std::chrono::steady_clock::now() < end) {
      if (continuous()) return true;
      const std::string said = recorder.err().substr(from);
      if (said.find("[ZEL_UI_Camera_Recorde:") != std::string::npos) {
        if (said.find("ZEL_CMD_ERROR_INVALID_STATE") != std::string::npos) return false;
        refused = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!refused) return continuous();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Waits (up to timeout_ms) until the recorder has closed every recording
// file it began: its error output holds a "#recording end" line for each
// "### recording start" line (a stop closes the files in the background).
inline bool WaitFilesClosed(const zeltest::ChildProgram& recorder, int timeout_ms = 30000) {
  auto count = [](const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const std::string said = recorder.err();
    if (count(said, "#recording end..:") >= count(said, "### recording start")) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// env: more settings for the recorder; prepared: called once the card is
// prepared, before the recorder starts; prepare_card false records onto the
// card as it is (a card that holds recordings already, which a player may be
// reading meanwhile); small false keeps the recorder's own settings (both
// cameras at 720p and 30 pictures a second) instead of QVGA at 10;
// recording: called once the continuous recording's file is open.
inline ProgramRecording RecordWithRecorder(const std::string& root, int seconds, std::vector<std::string> env = {},
                                           const std::function<void()>& prepared = {}, bool prepare_card = true,
                                           bool small = true, const std::function<void()>& recording = {}) {
  ProgramRecording rec;
  std::vector<std::string> prepare{"env", "ZEL_BOARD_ROOT=" + root};
  for (const std::string& w : zeltest::program_command(ZEL_CARD_PROGRAM)) prepare.push_back(w);
  prepare.push_back("prepare");
  const zeltest::ToolResult card = prepare_card ? zeltest::run_tool(prepare, {true, zeltest::ToolErr::capture})
                                                : zeltest::ToolResult{0, "", ""};
  if (card.status != 0) {
    rec.failure = "zel_card prepare: " + card.err;
    return rec;
  }
  if (prepared) prepared();
  zeltest::IpcKeys keys = zeltest::fresh_ipc_keys();
  zeltest::remove_ipc(keys);
  env.insert(env.begin(), {"ZEL_IPC_REMOVE_AT_EXIT=1", "TZ=UTC"});
  {
    zeltest::ChildProgram recorder(ZEL_RECORDER_PROGRAM, "recorder", root, keys, env);
    auto fail = [&](const std::string& what) {
      rec.failure = what + "\n---- recorder ----\n" + recorder.out() + "\n---- stderr ----\n" + recorder.err();
      recorder.signal(SIGKILL);
      recorder.wait_exit(5000);
    };
    if (!recorder.wait_output("QRX_SetModelInfo", 30000) || !recorder.wait_output("SD Mount Finish", 30000)) {
      fail("the recorder did not start");
      zeltest::remove_ipc(keys);
      return rec;
    }
    // (Answer codes: on 1, off 2, close 3, open 4, fps 13; res is not answered.)
    std::vector<std::pair<std::string, int32_t>> before = {
        {"res -i0 -n5", 0}, {"res -i1 -n5", 0}, {"fps -i0 -n10", 13}, {"fps -i1 -n10", 13}, {"open", 4}, {"on", 1}};
    if (!small) before.erase(before.begin(), before.begin() + 4);
    for (const auto& [line, code] : before)
      if (!RecorderCommand(keys, line, code)) {
        fail("\"" + line + "\" failed");
        zeltest::remove_ipc(keys);
        return rec;
      }
    if (!RecordContinuously(keys, recorder)) {
      fail("\"autorec\" opened no continuous recording");
      zeltest::remove_ipc(keys);
      return rec;
    }
    if (recording) recording();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const std::vector<std::pair<std::string, int32_t>> after = {{"stop", 0}, {"off", 2}, {"close", 3}, {"exit", 0}};
    for (const auto& [line, code] : after) {
      if (line == "off" && !WaitFilesClosed(recorder)) {
        fail("the stop did not close the recording files");
        zeltest::remove_ipc(keys);
        return rec;
      }
      if (!RecorderCommand(keys, line, code)) {
        fail("\"" + line + "\" failed");
        zeltest::remove_ipc(keys);
        return rec;
      }
    }
    const int status = recorder.wait_exit(30000);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fail("the recorder did not end in order");
      zeltest::remove_ipc(keys);
      return rec;
    }
  }
  zeltest::remove_ipc(keys);
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root + "/mnt/SD0", ec))
    if (e.is_regular_file() && e.path().extension() == ".mp4")
      rec.heads.push_back(e.path().string().substr(root.size()));
  std::sort(rec.heads.begin(), rec.heads.end());
  rec.ok = !rec.heads.empty();
  if (!rec.ok) rec.failure = "no head file was written";
  return rec;
}

}  // namespace rectest
