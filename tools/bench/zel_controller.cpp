// The controller's side of the recorder's System V link, for the bench and
// the host's main job. It uses the keys of the same settings the recorder
// reads (ZEL_IPC_STATUS_KEY, ZEL_IPC_REQUEST_KEY, ZEL_IPC_REPLY_KEY).
//
//   zel_controller [-t ms] <command line>
//       Sends the line. For a command the recorder answers on the reply
//       queue (open, close, on, off, event, vbitrate, fps, motion, rescan,
//       mreconf) it waits up to ms (default 10000) for that answer and
//       prints it. Exit status: 0 done (or sent, for a command without an
//       answer), 1 refused, 2 no recorder or no answer in time (the
//       recorder answers "event" only when the event starts: a refused
//       one ends with 2).
//   zel_controller -s
//       Prints the status block's recording fields, one "name value" a line.
//   zel_controller [-t ms] -w ready|eos
//       With the player's queue keys: waits up to ms for its "player ready"
//       (type 1) or "player eos" (type 2) notice and prints it; notices of
//       the other type are shown and passed over. Exit status: 0 it came,
//       2 no player or no notice in time.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <time.h>

#include <string>

#include "platform/zel_ipc_settings.h"
#include "platform/zel_status_block.h"
#include "platform/zel_time.h"

namespace {

// The wire records of the recorder's queues.
struct CommandMessage {
  long mtype;
  int32_t code;
  int32_t length;
  char text[100];
};
constexpr size_t kCommandBody = 108;
static_assert(sizeof(CommandMessage) - sizeof(long) >= kCommandBody);

struct ReplyMessage {
  long mtype;
  int32_t code;
  int32_t length;
  int32_t value;
};
constexpr size_t kReplyBody = 12;

// The result code each answered command comes back with.
struct Answered {
  const char* word;
  int32_t code;
};
constexpr Answered kAnswered[] = {
    {"on", 1},     {"off", 2},     {"close", 3},  {"open", 4},   {"vbitrate", 5},
    {"rescan", 6}, {"mreconf", 7}, {"motion", 8}, {"event", 10}, {"fps", 13},
};

// A camera error (1) or its recovery (2), sent whenever it happens.
constexpr int32_t kCameraReport = 12;

int32_t answer_code(const std::string& line) {
  std::string word = line.substr(0, line.find(' '));
  for (const Answered& a : kAnswered)
    if (word == a.word) return a.code;
  return 0;
}

long now_ms() { return static_cast<long>(ZEL_Get_Monotonic_Usec() / 1000); }

int print_status(const zel_ipc_settings& s) {
  int id = shmget(s.status_key, 0, 0);
  if (id < 0) {
    fprintf(stderr, "zel_controller: no status block (key %d): %s\n", static_cast<int>(s.status_key), strerror(errno));
    return 2;
  }
  void* at = shmat(id, nullptr, SHM_RDONLY);
  if (at == reinterpret_cast<void*>(-1)) {
    fprintf(stderr, "zel_controller: status block not readable: %s\n", strerror(errno));
    return 2;
  }
  auto* block = static_cast<const ZelCameraStatusBlock*>(at);
  char path[sizeof block->rec_path + 1] = {};
  memcpy(path, block->rec_path, sizeof block->rec_path);
  printf("rec_path %s\n", path);
  printf("recording_type %d\n", static_cast<int>(__atomic_load_n(&block->recording_type, __ATOMIC_RELAXED)));
  printf("event_file_count %d\n", static_cast<int>(__atomic_load_n(&block->event_file_count, __ATOMIC_RELAXED)));
  printf("rec_channel_count %d\n", static_cast<int>(__atomic_load_n(&block->rec_channel_count, __ATOMIC_RELAXED)));
  printf("pictures_lost %d\n", static_cast<int>(__atomic_load_n(&block->pictures_lost, __ATOMIC_RELAXED)));
  shmdt(at);
  return 0;
}

// The next message of the reply queue, polled until the deadline; false
// when none came by then.
bool next_reply(int reply, long deadline, ReplyMessage* out) {
  for (;;) {
    if (msgrcv(reply, out, kReplyBody, 0, IPC_NOWAIT) == static_cast<ssize_t>(kReplyBody)) return true;
    if (now_ms() > deadline) return false;
    ZEL_Sleep_Msec(5);
  }
}

int usage() {
  fprintf(stderr,
          "usage: zel_controller [-t ms] <command line>\n       zel_controller -s\n"
          "       zel_controller [-t ms] -w ready|eos\n");
  return 2;
}

// The player's notices on its reply queue: the message type is the notice,
// its code the same number, its one word 1.
int wait_notice(const zel_ipc_settings& s, const std::string& which, long timeout_ms) {
  const long wanted = which == "ready" ? 1 : which == "eos" ? 2 : 0;
  if (wanted == 0) return usage();
  int reply = msgget(s.reply_key, 0);
  if (reply < 0) {
    fprintf(stderr, "zel_controller: no player reply queue (key %d): %s\n", static_cast<int>(s.reply_key),
            strerror(errno));
    return 2;
  }
  const long deadline = now_ms() + timeout_ms;
  ReplyMessage notice{};
  while (next_reply(reply, deadline, &notice)) {
    if (notice.mtype == wanted) {
      printf("player %s %d\n", which.c_str(), static_cast<int>(notice.value));
      return 0;
    }
    printf("(notice %ld, value %d) ", notice.mtype, static_cast<int>(notice.value));
  }
  fprintf(stderr, "zel_controller: no \"player %s\" within %ld ms\n", which.c_str(), timeout_ms);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const zel_ipc_settings& settings = zel_ipc_settings_get();
  long timeout_ms = 10000;
  int i = 1;
  if (i < argc && strcmp(argv[i], "-s") == 0) return argc == 2 ? print_status(settings) : usage();
  if (i + 1 < argc && strcmp(argv[i], "-t") == 0) {
    char* end = nullptr;
    timeout_ms = strtol(argv[i + 1], &end, 10);
    if (end == argv[i + 1] || *end != '\0' || timeout_ms < 0) return usage();
    i += 2;
  }
  if (i + 2 == argc && strcmp(argv[i], "-w") == 0) return wait_notice(settings, argv[i + 1], timeout_ms);
  if (i + 1 != argc) return usage();
  std::string line = argv[i];
  if (line.empty() || line.size() > sizeof CommandMessage{}.text) {
    fprintf(stderr, "zel_controller: a command line holds 1 to %zu characters\n", sizeof CommandMessage{}.text);
    return 2;
  }

  int request = msgget(settings.request_key, 0);
  int reply = msgget(settings.reply_key, 0);
  if (request < 0 || reply < 0) {
    fprintf(stderr, "zel_controller: no recorder queues (keys %d, %d): %s\n", static_cast<int>(settings.request_key),
            static_cast<int>(settings.reply_key), strerror(errno));
    return 2;
  }
  CommandMessage command{};
  command.mtype = 1;
  command.length = static_cast<int32_t>(line.size());
  memcpy(command.text, line.data(), line.size());
  if (msgsnd(request, &command, kCommandBody, IPC_NOWAIT) != 0) {
    fprintf(stderr, "zel_controller: \"%s\" not sent: %s\n", line.c_str(), strerror(errno));
    return 2;
  }
  int32_t wanted = answer_code(line);
  if (wanted == 0) {
    printf("%s: sent\n", line.c_str());
    return 0;
  }

  // Other answers may come first (a camera error, an event the G-sensor
  // started): they are shown and the wait goes on.
  const long deadline = now_ms() + timeout_ms;
  ReplyMessage answer{};
  while (next_reply(reply, deadline, &answer)) {
    if (answer.code == wanted) {
      if (answer.value == 1) {
        printf("%s: done\n", line.c_str());
        return 0;
      }
      printf("%s: refused (0x%08x)\n", line.c_str(), static_cast<unsigned>(answer.value));
      return 1;
    }
    if (answer.code == kCameraReport)
      printf("(camera report: %s) ", answer.value == 2 ? "recovered" : "error");
    else
      printf("(answer %d, value 0x%08x) ", answer.code, static_cast<unsigned>(answer.value));
  }
  fprintf(stderr, "zel_controller: no answer to \"%s\" within %ld ms\n", line.c_str(), timeout_ms);
  return 2;
}
