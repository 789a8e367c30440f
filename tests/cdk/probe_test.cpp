/*
 * Checks how cdk_probe_container names a file's container, using files written to a temporary
 * directory and read through the hook record. The cases follow the probe's sources of evidence:
 * the magic at the start, the file's extension, and a count of transport stream sync bytes. WAV is
 * also the answer when none of them matches, so many rows use it to show that a rule did not fire.
 * Tests that replace a hook change cb_ and call open_core again before probing.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/cdk/cdk_test_hooks.h"

using namespace cdktest;

namespace {

// The record is a member because the core keeps a pointer to it, so it has to live as long as the
// test's probes.
class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    cb_ = libc_hooks();
    open_core(&cb_);
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/cdkprobe.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The files go first because rmdir removes only an empty directory. A name written twice is
    // listed twice; its second unlink fails without harm.
    for (const std::string& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  // The temporary stream is destroyed at the end of its statement, so the bytes are on disk before
  // the path is returned. Writing the same name again replaces the old contents.
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    files_.push_back(path);
    return path;
  }
  // A file that can't be opened yields an empty string, so callers must check for that before
  // probing.
  static std::string fixture(const std::string& name) {
    std::ifstream in(std::string(ZEL_CDK_DATA_DIR) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  cdk_callback_t cb_;
  std::string dir_;
  std::vector<std::string> files_;
};

// The whole literal, embedded zeros included.
template <size_t N>
std::string lit(const char (&s)[N]) {
  // N counts the literal's closing zero, hence N - 1. Building the string from the pointer alone
  // would stop at the first embedded zero.
  return std::string(s, N - 1);
}

// 188-byte packets, payload only: a transport stream to the sync test.
std::string ts_packets(size_t bytes) {
  // The size need not be a multiple of 188: the last packet may be cut short, and the check on p +
  // 3 keeps its header byte inside the string.
  std::string s(bytes, '\0');
  for (size_t p = 0; p < bytes; p += 188) {
    s[p] = 0x47;
    if (p + 3 < bytes) s[p + 3] = 0x10;
  }
  return s;
}

}  // namespace

TEST_F(Probe, FixturesOfEachContainer) {
  struct Row {
    const char* file;
    int32_t type;         // with its own name
    int32_t type_as_bin;  // the same bytes named .bin: the magic alone
  };
  const Row rows[] = {
      {"sample.mp4", CDK_CONTAINER_MP4, CDK_CONTAINER_MP4}, {"sample.mov", CDK_CONTAINER_MP4, CDK_CONTAINER_MP4},
      {"sample.3gp", CDK_CONTAINER_MP4, CDK_CONTAINER_MP4}, {"sample.mkv", CDK_CONTAINER_MKV, CDK_CONTAINER_MKV},
      {"sample.avi", CDK_CONTAINER_AVI, CDK_CONTAINER_AVI}, {"sample.mpg", CDK_CONTAINER_MPG, CDK_CONTAINER_MPG},
      {"sample.ts", CDK_CONTAINER_TS, CDK_CONTAINER_WAV},   {"sample.asf", CDK_CONTAINER_ASF, CDK_CONTAINER_ASF},
      {"sample.ogg", CDK_CONTAINER_OGG, CDK_CONTAINER_OGG}, {"sample.flv", CDK_CONTAINER_FLV, CDK_CONTAINER_WAV},
      {"sample.wav", CDK_CONTAINER_WAV, CDK_CONTAINER_WAV},
  };
  // Each sample is probed under two names. The .ts and .flv samples are recognised by extension
  // only and fall back to WAV as .bin; the others keep their type.
  for (const Row& r : rows) {
    std::string bytes = fixture(r.file);
    ASSERT_FALSE(bytes.empty()) << r.file;
    EXPECT_EQ(cdk_probe_container(write(r.file, bytes).c_str()), r.type) << r.file;
    EXPECT_EQ(cdk_probe_container(write(std::string(r.file) + ".bin", bytes).c_str()), r.type_as_bin) << r.file;
  }
}

TEST_F(Probe, MagicRules) {
  const std::string asf_guid = lit("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C");
  struct Row {
    const char* name;
    std::string bytes;
    int32_t type;
  };
  // A magic that begins to match but then fails isn't rescued by the extension: "RIFF" alone, or
  // an ASF identifier with only its 16th byte changed, is unknown even as .mp4. "RIF" is too short
  // to match at all, so it goes on to the fallback, WAV.
  const Row rows[] = {
      {"a.avi",
       lit("\0\0\0\x18"
           "ftypisom"),
       CDK_CONTAINER_MP4},  // whatever the extension
      {"a.bin", lit("RIFF\x10\0\0\0WAVEfmt "), CDK_CONTAINER_WAV},
      {"a.mp4", lit("RIFF\x10\0\0\0CDXAfmt "), CDK_CONTAINER_MPG},
      {"a.mp4", lit("RIFF\x10\0\0\0RMIDdata"), CDK_CONTAINER_UNKNOWN},
      {"a.bin", lit("RIFF\x10\0\0\0AVIXLIST"), CDK_CONTAINER_AVI},
      {"a.bin", lit("\0\0\x01\xBA\x44\0\x04\0"), CDK_CONTAINER_MPG},
      {"a.bin", lit(".RMF\0\0\0\x12"), CDK_CONTAINER_RM},
      {"a.bin", asf_guid + std::string(8, '\0'), CDK_CONTAINER_ASF},
      {"a.mp4", "0" + asf_guid.substr(1, 14) + "X", CDK_CONTAINER_UNKNOWN},
      {"a.bin", lit("\x1A\x45\xDF\xA3 doc matroska"), CDK_CONTAINER_MKV},
      // Files shorter than a magic: the rule may only look at what was read.
      {"a.bin", "RIF", CDK_CONTAINER_WAV},
      {"a.mp4", "RIFF", CDK_CONTAINER_UNKNOWN},
      {"a.3gp", lit("\0\0\0\0fty"), CDK_CONTAINER_MP4},
      {"a.bin", "", CDK_CONTAINER_WAV},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(cdk_probe_container(write(r.name, r.bytes).c_str()), r.type) << r.name << " " << r.bytes;
  }
  EXPECT_EQ(cdk_probe_container((dir_ + "/missing.mp4").c_str()), CDK_CONTAINER_OPEN_FAILED);
}

TEST_F(Probe, ExtensionRules) {
  struct Row {
    const char* name;
    int32_t type;
  };
  // The contents match no magic, so the name decides. Case is ignored, .tsv counts as .ts does,
  // and .m2t gets the fallback 8 although .m2ts gives 5.
  for (Row r : {Row{"x.MP4", 2}, Row{"x.mov", 2}, Row{"x.3gpp", 2}, Row{"x.mpg", 4}, Row{"x.vob", 4}, Row{"x.dat", 4},
                Row{"x.mkv", 1}, Row{"x.avi", 3}, Row{"x.ts", 5}, Row{"x.tsv", 5}, Row{"x.tp", 5}, Row{"x.trp", 5},
                Row{"x.m2ts", 5}, Row{"x.flv", 11}, Row{"x.aac", 8}, Row{"x.mp3", 8}, Row{"x", 8}, Row{"x.m2t", 8}}) {
    EXPECT_EQ(cdk_probe_container(write(r.name, "no magic here").c_str()), r.type) << r.name;
  }
}

TEST_F(Probe, ReadHookThatFillsMoreThanItReports) {
  // The buffer holds a magic the read did not deliver: only the reported
  // bytes count.
  cb_.read = [](void* buf, size_t, size_t count, FILE*) -> size_t {
    memset(buf, 0, count);
    // At offset 4 this would make the file an MP4 if the probe looked at the whole buffer. With 3
    // bytes reported it must not be seen, and the .bin name leads to WAV.
    memcpy(static_cast<char*>(buf) + 4, "ftyp", 4);
    return 3;
  };
  open_core(&cb_);
  EXPECT_EQ(cdk_probe_container(write("short.bin", "abc").c_str()), CDK_CONTAINER_WAV);
}

TEST_F(Probe, TransportStreamBySyncCount) {
  // A file of exactly the probe size is examined for syncs; one byte less and the test doesn't
  // apply, however regular the packets are.
  EXPECT_EQ(cdk_probe_container(write("a.bin", ts_packets(CDK_TS_PROBE_BYTES)).c_str()), CDK_CONTAINER_TS);
  EXPECT_EQ(cdk_probe_container(write("b.bin", ts_packets(CDK_TS_PROBE_BYTES - 1)).c_str()), CDK_CONTAINER_WAV);

  std::string flagged = ts_packets(CDK_TS_PROBE_BYTES);
  // The top bit of a packet's second byte marks a transport error, and packets carrying it don't
  // count as syncs.
  for (size_t p = 0; p + 1 < flagged.size(); p += 188) flagged[p + 1] = '\x80';  // transport error
  EXPECT_EQ(cdk_probe_container(write("c.bin", flagged).c_str()), CDK_CONTAINER_WAV);

  // 53 syncs on one phase is the least that counts.
  std::string buf(CDK_TS_PROBE_BYTES, '\0');
  // Uses 192-byte spacing to show that 188 isn't the only packet size tried. The last sync lands
  // at 52 * 192 = 9984, and 0x30 announces an adaptation field together with payload.
  for (int i = 0; i < 53; ++i) {
    buf[i * 192] = 0x47;
    buf[i * 192 + 3] = 0x30;
  }
  const auto* b = reinterpret_cast<const uint8_t*>(buf.data());
  EXPECT_EQ(cdk_probe_mpegts(b, 192), 53);
  EXPECT_EQ(cdk_probe_container(write("d.bin", buf).c_str()), CDK_CONTAINER_TS);
  // Removing the last sync leaves 52, one below the threshold, and the file drops to WAV.
  buf[52 * 192] = 0;
  EXPECT_EQ(cdk_probe_container(write("e.bin", buf).c_str()), CDK_CONTAINER_WAV);
  // Packet sizes the count doesn't accept give 0 instead of a scan; a size of 0 could never step
  // forward.
  EXPECT_EQ(cdk_probe_mpegts(b, 0), 0);
  EXPECT_EQ(cdk_probe_mpegts(b, 217), 0);
}

TEST_F(Probe, FilesGoThroughTheServicesAndAreClosed) {
  std::string path = write("x.bin", ts_packets(CDK_TS_PROBE_BYTES));
  // Cleared after the file is written, so the counts cover one probe: a single buffer for the sync
  // test, freed again, and one stream closed.
  g_allocs = g_frees = g_closes = 0;
  EXPECT_EQ(cdk_probe_container(path.c_str()), CDK_CONTAINER_TS);
  EXPECT_EQ(g_allocs, 1);
  EXPECT_EQ(g_frees, 1);
  EXPECT_EQ(g_closes, 1);
  // The same file now gives WAV instead of TS: a failed allocation costs the sync test but doesn't
  // make the probe fail.
  cb_.alloc = [](size_t) -> void* { return nullptr; };  // the sync test is skipped
  open_core(&cb_);
  EXPECT_EQ(cdk_probe_container(path.c_str()), CDK_CONTAINER_WAV);
}
