/*
 * Tests the wrappers around System V message queues and shared memory against the kernel itself.
 * The fixture finds unused keys, creates objects through the wrappers and removes them in
 * TearDown, since such objects outlive the process. The last test forks a child that uses the raw
 * system calls, which pins down the message layout as another program sees it.
 */
#include "platform/zel_ipc.h"

#include <errno.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "gtest/gtest.h"

namespace {

// Each test uses keys of its own, derived from its pid, that nothing on the
// machine holds (checked), and removes what it created.
class Ipc : public ::testing::Test {
 protected:
  key_t fresh_key() {
    for (;;) {
      // The low 16 bits of the pid sit above an 8-bit counter: pid 0x1234 gives 0x5A123400, then
      // 0x5A123401.
      key_t k = static_cast<key_t>(0x5A000000 | ((getpid() & 0xFFFF) << 8) | (next_++ & 0xFF));
      // Without IPC_CREAT these calls only look a key up. ENOENT has to be checked, because a
      // failure such as EACCES means that the key is in use.
      if (msgget(k, 0) < 0 && errno == ENOENT && shmget(k, 0, 0) < 0 && errno == ENOENT) return k;
    }
  }
  int queue() {
    int q = ipc_msg_create(fresh_key());
    EXPECT_GE(q, 0);
    // A failed expectation does not end the test, so a negative id is kept out of the cleanup list
    // and callers assert on the result.
    if (q >= 0) queues_.push_back(q);
    return q;
  }
  int segment(size_t size) {
    int s = ipc_shm_create(fresh_key(), size);
    EXPECT_GE(s, 0);
    if (s >= 0) segments_.push_back(s);
    return s;
  }
  size_t queued_bytes(int q) {
    struct msqid_ds ds {};
    msgctl(q, IPC_STAT, &ds);
    return ds.msg_cbytes;
  }
  void TearDown() override {
    // The mode is a process-wide setting, and the test that changes it leaves the reset to this
    // line.
    ipc_set_mode(0666);
    for (int q : queues_) msgctl(q, IPC_RMID, nullptr);
    for (int s : segments_) shmctl(s, IPC_RMID, nullptr);
  }

 private:
  int next_ = 0;
  std::vector<int> queues_, segments_;
};

// The kernel does not count mtype in a message's size, so a full frame is 4 + 4 + 100 = 108 bytes.
struct Frame {
  long mtype;
  int32_t code;
  int32_t length;
  char data[100];
};

TEST_F(Ipc, SendCountsLengthPlusEightAndReceiveReadsTheFrame) {
  int q = queue();
  ASSERT_GE(q, 0);
  EXPECT_EQ(ipc_msg_count(q), 0);
  std::vector<uint8_t> store(sizeof(ipc_message) + 100);
  auto* m = reinterpret_cast<ipc_message*>(store.data());
  memcpy(m->data, "status", 7);
  ASSERT_EQ(ipc_msg_send(q, 1, 0x20, 100, m, 0), 0);
  EXPECT_EQ(queued_bytes(q), 108u);
  ASSERT_EQ(ipc_msg_send(q, 2, 0x21, 4, m, 0), 0);
  EXPECT_EQ(queued_bytes(q), 108u + 12u);
  EXPECT_EQ(ipc_msg_count(q), 2);

  std::vector<uint8_t> in_store(sizeof(ipc_message) + 100);
  auto* in = reinterpret_cast<ipc_message*>(in_store.data());
  // Type 2 is fetched first although type 1 was queued earlier: the type selects the message.
  EXPECT_EQ(ipc_msg_receive(q, 2, 4, in, 0), 12);
  EXPECT_EQ(in->code, 0x21);
  EXPECT_EQ(in->length, 4);
  EXPECT_EQ(ipc_msg_receive(q, 1, 100, in, 0), 108);
  EXPECT_STREQ(reinterpret_cast<char*>(in->data), "status");
  // Without IPC_NOWAIT this call would block, as the queue is empty by now.
  EXPECT_EQ(ipc_msg_receive(q, 1, 100, in, IPC_NOWAIT), -1);
  EXPECT_EQ(errno, ENOMSG);
}

TEST_F(Ipc, RefusalsWithoutASystemCall) {
  ipc_message m{};
  EXPECT_EQ(ipc_msg_send(-1, 1, 0, 0, &m, 0), -1);
  // Queue id 0 is not negative, so here it is the null message that causes the refusal, with a
  // code of its own.
  EXPECT_EQ(ipc_msg_send(0, 1, 0, 0, nullptr, 0), -2);
  EXPECT_EQ(ipc_msg_receive(-1, 1, 0, &m, 0), -2);
  EXPECT_EQ(ipc_msg_receive(0, 1, 0, nullptr, 0), -3);
  EXPECT_EQ(ipc_msg_count(-1), -2);
  EXPECT_EQ(ipc_msg_remove(-1), -1);

  int q = queue();
  EXPECT_EQ(ipc_msg_send(q, 1, 0, -9, &m, 0), -1);  // a length that would undercut the header
  EXPECT_EQ(ipc_msg_remove(q), 0);
  // A removed queue gives -1, a negative id -2. TearDown's second removal of q simply fails.
  EXPECT_EQ(ipc_msg_count(q), -1);
}

TEST_F(Ipc, ModeIsASettingWithTheDefault0666) {
  key_t k = fresh_key();
  int q = ipc_msg_create(k);
  ASSERT_GE(q, 0);
  EXPECT_EQ(ipc_msg_create(k), q);  // opening an existing queue
  struct msqid_ds ds {};
  ASSERT_EQ(msgctl(q, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.msg_perm.mode & 0777, 0666u);
  // This queue was not made through queue(), so TearDown does not know about it.
  msgctl(q, IPC_RMID, nullptr);

  // The mode is applied on creation, so it must be set before the segment is made.
  ipc_set_mode(0600);
  int s = segment(288);
  ASSERT_GE(s, 0);
  struct shmid_ds sds {};
  ASSERT_EQ(shmctl(s, IPC_STAT, &sds), 0);
  EXPECT_EQ(sds.shm_perm.mode & 0777, 0600u);
}

TEST_F(Ipc, SharedMemoryIsSharedBetweenAttachments) {
  int s = segment(288);
  ASSERT_GE(s, 0);
  auto* a = static_cast<uint8_t*>(ipc_shm_attach(s));
  auto* b = static_cast<uint8_t*>(ipc_shm_attach(s));
  ASSERT_TRUE(a && b);
  a[172] = 60;
  EXPECT_EQ(b[172], 60);
  EXPECT_EQ(ipc_shm_detach(a), 1);
  EXPECT_EQ(ipc_shm_detach(b), 1);
  EXPECT_EQ(ipc_shm_detach(b), -1);
  EXPECT_EQ(ipc_shm_attach(-1), nullptr);
}

// The controller is another program that speaks the kernel's calls directly.
TEST_F(Ipc, AnswersAControllerProcess) {
  int in = queue(), out = queue();
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);  // never outlive a failed parent
    Frame cmd{};
    cmd.mtype = 1;
    cmd.code = 7;
    cmd.length = 100;
    strcpy(cmd.data, "event\n");
    if (msgsnd(in, &cmd, 108, 0) != 0) _exit(1);
    Frame reply{};
    if (msgrcv(out, &reply, 108, 2, 0) != 12) _exit(2);
    int32_t value;
    memcpy(&value, reply.data, 4);
    // _exit keeps the child from running the parent's test cleanup. The status names the step that
    // failed: 1 for sending, 2 for the reply's size, 3 for its contents.
    _exit(reply.code == 2 && reply.length == 4 && value == 0x1234 ? 0 : 3);
  }
  std::vector<uint8_t> store(sizeof(ipc_message) + 100);
  auto* m = reinterpret_cast<ipc_message*>(store.data());
  ASSERT_EQ(ipc_msg_receive(in, 1, 100, m, 0), 108);
  EXPECT_EQ(m->code, 7);
  EXPECT_EQ(m->length, 100);
  EXPECT_STREQ(reinterpret_cast<char*>(m->data), "event\n");
  int32_t value = 0x1234;
  memcpy(m->data, &value, 4);
  ASSERT_EQ(ipc_msg_send(out, 2, 2, 4, m, 0), 0);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
