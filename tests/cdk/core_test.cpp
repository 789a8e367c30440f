/*
 * Drives the core through its numbered operations and checks what each leaves in the one context
 * that cdk_get_callbacks returns. Most cases open the core with a hook record, plant entries,
 * buffers or streams in the context, run an operation and read the context back. Stub entries log
 * themselves in g_calls and return distinct numbers, so both the order of calls and the source of
 * a result can be seen. The context, the registration tables and the profiling totals outlive a
 * single test, so a case must set or undo what it depends on. The last tests cover timed reads,
 * table bounds and the string helpers.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "board/test_clock.h"
#include "tests/cdk/cdk_test_hooks.h"

using namespace cdktest;

namespace {

// Nothing empties this by itself: a test that closes the core again must clear it first, or the
// earlier calls stay in the comparison.
std::vector<std::pair<int32_t, int32_t>> g_calls;  // (entry id, operation)

// The result 11 belongs to this stub alone; when a close returns it, no later library has replaced
// it.
int32_t dmx_entry(int32_t op, void**, void*, void*) {
  g_calls.push_back({1, op});
  return 11;
}
int32_t vdec_entry(int32_t op, void** handle, void*, void*) {
  g_calls.push_back({2, op});
  EXPECT_NE(handle, nullptr);
  return 22;
}
int32_t extra_entry(int32_t op, void**, void*, void*) {
  g_calls.push_back({3, op});
  return 33;
}
// Logs the class word where the other stubs log an operation, so {4, 32} means the audio close ran
// while the class word was 32.
int32_t audio_close(cdk_context_t* ctx) {
  g_calls.push_back({4, ctx->class_word});
  return 44;
}

// The rewind makes the text readable from its start and is also the repositioning that C requires
// between writing and reading one stream. The character is kept as an int so that byte 0xFF isn't
// taken for EOF.
std::string slurp(FILE* f) {
  std::string s;
  rewind(f);
  int c;
  while ((c = fgetc(f)) != EOF) s.push_back(static_cast<char>(c));
  return s;
}

}  // namespace

TEST(CdkCoreCommand, HandleAndOperationTable) {
  void* handle = nullptr;
  cdk_core_param_t p{};
  // Two kinds of missing handle give the same error: here the slot exists but holds null, on the
  // next line there is no slot at all. Operation 0 is the one that accepts an empty slot, because
  // it fills it.
  EXPECT_EQ(cdk_core_command(100, &handle, &p, nullptr), CDK_ERR_NO_HANDLE);
  EXPECT_EQ(cdk_core_command(4, nullptr, &p, nullptr), CDK_ERR_NO_HANDLE);

  auto* state = static_cast<cdk_core_state_t*>(nullptr);
  EXPECT_EQ(cdk_core_command(0, &handle, nullptr, nullptr), 0);
  state = static_cast<cdk_core_state_t*>(handle);
  ASSERT_NE(state, nullptr);
  // The context lives inside the state block, so a write through the getter and a read through the
  // handle meet in the same memory.
  EXPECT_EQ(&state->context, cdk_get_callbacks());

  struct Row {
    int32_t op;
    int32_t result;
  };
  // The unknown numbers sit at the edges of the accepted ones: 5 just after close, 99 just below
  // 100, 108 just above 107, and -1 below the whole range.
  for (Row r : {Row{1, 0}, Row{2, 0}, Row{3, 0}, Row{5, CDK_ERR_UNKNOWN_OP}, Row{99, CDK_ERR_UNKNOWN_OP},
                Row{108, CDK_ERR_UNKNOWN_OP}, Row{-1, CDK_ERR_UNKNOWN_OP}}) {
    EXPECT_EQ(cdk_core_command(r.op, &handle, &p, nullptr), r.result) << "operation " << r.op;
  }

  // Operation 0 clears the scratch area but keeps the context.
  state->scratch[17] = 0x5A;
  cdk_get_callbacks()->param100 = 7;
  cdk_core_command(0, &handle, nullptr, nullptr);
  EXPECT_EQ(state->scratch[17], 0);
  EXPECT_EQ(cdk_get_callbacks()->param100, 7);
}

TEST(CdkCoreCommand, ParameterOperationsStoreTheirWords) {
  cdk_callback_t cb = libc_hooks();
  void* handle = open_core(&cb, 768);
  cdk_context_t* c = cdk_get_callbacks();
  EXPECT_EQ(c->callbacks, &cb);
  EXPECT_EQ(c->mode, 1);
  EXPECT_EQ(c->vdec_open, 1);
  EXPECT_EQ(c->flags, 768);
  const cdk_services_t* s = cdk_services();
  EXPECT_EQ(s->alloc, cb.alloc);
  EXPECT_EQ(s->open, cb.open);
  EXPECT_EQ(s->tell64, cb.tell64);

  cdk_core_param_t p{};
  p.word[1] = reinterpret_cast<intptr_t>(&cb);
  // This flag decides how word 5 is kept. With it, 255 is stored as the integer 255; without it,
  // the same word counts tenths and becomes 25.5 in real_value.
  p.word[4] = CDK_FLAG_INT_VALUE;
  p.word[5] = 255;
  p.word[6] = 6;
  p.word[7] = 7;
  p.word[8] = 8;
  ASSERT_EQ(cdk_core_command(103, &handle, &p, nullptr), 0);
  EXPECT_EQ(c->int_value, 255);
  EXPECT_EQ(c->vdec_options[0], 6);
  EXPECT_EQ(c->vdec_options[2], 8);
  p.word[4] = 0;
  p.word[5] = 255;
  ASSERT_EQ(cdk_core_command(103, &handle, &p, nullptr), 0);
  EXPECT_FLOAT_EQ(c->real_value, 25.5f);
  // The named form puts each word in its place.
  const cdk_hook_params_t named{&cb, 2, 0, CDK_FLAG_INT_VALUE, 77, {4, 5, 6}};
  ASSERT_EQ(cdk_core_set_hooks(&handle, named), 0);
  EXPECT_EQ(c->callbacks, &cb);
  EXPECT_EQ(c->mode, 2);
  EXPECT_EQ(c->vdec_open, 0);
  EXPECT_EQ(c->flags, CDK_FLAG_INT_VALUE);
  EXPECT_EQ(c->int_value, 77);
  EXPECT_EQ(c->vdec_options[0], 4);
  EXPECT_EQ(c->vdec_options[1], 5);
  EXPECT_EQ(c->vdec_options[2], 6);

  cdk_core_param_t a{};
  // Every word gets a value that names its own index, so a field filled from the wrong word shows
  // up at once: 104 in channels can only have come from word 4.
  for (int i = 1; i <= 7; ++i) a.word[i] = 100 + i;
  ASSERT_EQ(cdk_core_command(107, &handle, &a, nullptr), 0);
  EXPECT_EQ(c->audio_codec, 101);
  EXPECT_EQ(c->sample_rate, 102);
  EXPECT_EQ(c->bits_per_sample, 103);
  EXPECT_EQ(c->channels, 104);
  EXPECT_EQ(c->bit_rate, 105);
  EXPECT_EQ(c->audio_word2, 107);

  char in[] = "in.pcm";
  cdk_core_param_t f{};
  f.word[1] = 9;
  f.word[2] = reinterpret_cast<intptr_t>(in);
  ASSERT_EQ(cdk_core_command(105, &handle, &f, nullptr), 0);
  EXPECT_EQ(c->file_word, 9);
  EXPECT_EQ(c->input_path, in);
}

TEST(CdkCoreClose, RunsTheLibrariesAndReleasesEverything) {
  cdk_callback_t cb = libc_hooks();
  void* handle = open_core(&cb);
  cdk_context_t* c = cdk_get_callbacks();
  // The audio close is registered under class word 32 and is chosen later by comparing with
  // class_word, unlike the three entries below, which are planted in the context directly.
  cdk_core_set_audio_close(32, audio_close);
  c->dmx_entry = dmx_entry;
  c->vdec_entry = vdec_entry;
  c->extra_entry = extra_entry;
  c->class_word = 32;
  // Allocated through the counting hook's function so that the matching free hook can release it
  // during close.
  c->audio_work_buffer = count_alloc(0x24000);
  c->dump_buffer_b = count_alloc(16);
  c->dump_stream_c = tmpfile();
  c->input_stream = tmpfile();
  // Reset after the setup, so the counts below belong to the close alone: two buffers freed and
  // two streams closed.
  g_frees = g_closes = 0;

  EXPECT_EQ(cdk_core_command(4, &handle, nullptr, nullptr), 44);
  // The order matters as well as the set: demuxer and video decoder get operation 4, the extra
  // entry gets operation 1, and the audio close comes last, which is why its 44 is the command's
  // result.
  std::vector<std::pair<int32_t, int32_t>> want = {{1, 4}, {2, 4}, {3, 1}, {4, 32}};
  EXPECT_EQ(g_calls, want);
  EXPECT_EQ(g_frees, 2);
  EXPECT_EQ(g_closes, 2);
  EXPECT_EQ(c->audio_work_buffer, nullptr);
  EXPECT_EQ(c->dump_buffer_b, nullptr);
  EXPECT_EQ(c->dump_stream_c, nullptr);
  EXPECT_EQ(c->input_stream, nullptr);
  EXPECT_EQ(c->extra_entry, nullptr);

  EXPECT_EQ(c->dmx_entry, nullptr);
  EXPECT_EQ(c->vdec_entry, nullptr);

  // Nothing is called twice; the video decoder waits for its open word; the
  // audio close runs only for its own class word.
  g_calls.clear();
  // The first close nulled the three entries, but the class word is still 32 and the audio close
  // is still registered, so it alone runs again.
  EXPECT_EQ(cdk_core_command(4, &handle, nullptr, nullptr), 44);
  want = {{4, 32}};
  EXPECT_EQ(g_calls, want);

  g_calls.clear();
  c->dmx_entry = dmx_entry;
  c->vdec_entry = vdec_entry;
  // With the open word at 0 the planted decoder is passed over, and class word 16 doesn't match
  // the registered 32. The demuxer is then the last library called, and its 11 becomes the result.
  c->vdec_open = 0;
  c->class_word = 16;
  EXPECT_EQ(cdk_core_command(4, &handle, nullptr, nullptr), 11);
  want = {{1, 4}};
  EXPECT_EQ(g_calls, want);

  g_calls.clear();
  // With no library left to call, the result is 0.
  EXPECT_EQ(cdk_core_command(4, &handle, nullptr, nullptr), 0);
  EXPECT_TRUE(g_calls.empty());
}

TEST(CdkCoreClose, ProfilingTotalsFollowTheFlags) {
  const std::string rule(80, '=');
  struct Row {
    int32_t flags;
    std::string demux, audio, video;
  };
  // 0x7 sets the three low bits and prints every total, while 0x2 prints audio alone. 0x17 is 0x7
  // plus 0x10, and that extra bit silences all three. 0x300 has none of the low bits and prints
  // nothing. The read total is 0 because no timed read is made here.
  const Row rows[] = {
      {0x7, rule + "\nTotal Demuxing Time: 5 us \nTotal File Read Time: 0 us \n",
       rule + "\nTotal Audio Decoding Time: 6 us \n", rule + "\nTotal Video Decoding Time: 7 us \n"},
      {0x2, "", rule + "\nTotal Audio Decoding Time: 6 us \n", ""},
      {0x17, "", "", ""},
      {0x300, "", "", ""},
  };
  for (const Row& r : rows) {
    cdk_callback_t cb = libc_hooks();
    cb.close = [](FILE*) { return 0; };  // keep the streams readable
    void* handle = open_core(&cb, r.flags);
    FILE* d = tmpfile();
    FILE* a = tmpfile();
    FILE* v = tmpfile();
    cdk_profile_set_streams(d, a, v);
    cdk_profile_add_demux_us(5);
    cdk_profile_add_audio_us(6);
    cdk_profile_add_video_us(7);
    cdk_core_command(4, &handle, nullptr, nullptr);
    EXPECT_EQ(slurp(d), r.demux) << "flags " << r.flags;
    EXPECT_EQ(slurp(a), r.audio) << "flags " << r.flags;
    EXPECT_EQ(slurp(v), r.video) << "flags " << r.flags;
    fclose(d);
    fclose(a);
    fclose(v);
    // The totals add up across rows and a close doesn't clear them. Taking the same amounts off
    // again keeps the next row at 5, 6 and 7 instead of 10, 12 and 14.
    cdk_profile_add_demux_us(-5);
    cdk_profile_add_audio_us(-6);
    cdk_profile_add_video_us(-7);
  }
}

// The read's time is the platform clock's: on the test clock, exactly the
// time the read took.
size_t SlowRead(void* buf, size_t size, size_t count, FILE* stream) {
  board::test_clock::advance_us(1234);
  return fread(buf, size, count, stream);
}

TEST(CdkCoreProfile, TimedReadCountsBytesAndTheTimeTheReadsTook) {
  board::test_clock::Scope clock;
  cdk_read_fn read = cdk_timed_read_register(SlowRead);
  FILE* f = tmpfile();
  fputs("0123456789", f);
  rewind(f);
  char buf[8];
  // The read time is a running total, so only the growth is compared: two reads at 1234 us each
  // give 2468.
  const int64_t before = cdk_profile_read_us();
  // The hook returns items, not bytes: 4 items of 2 bytes make 8, and the single byte after them
  // brings the byte count to 9.
  EXPECT_EQ(read(buf, 2, 4, f), 4u);
  EXPECT_EQ(read(buf, 1, 1, f), 1u);
  EXPECT_EQ(cdk_profile_read_bytes(), 9u);
  EXPECT_EQ(cdk_profile_read_us() - before, 2 * 1234);
  fclose(f);
}

TEST(CdkTables, LookupsStayInsideTheTables) {
  EXPECT_EQ(cdk_dmx_set_demuxer(2, dmx_entry), 0);
  EXPECT_EQ(cdk_dmx_set_demuxer(8, extra_entry), 0);
  EXPECT_EQ(cdk_dmx_get_demuxer(2), dmx_entry);
  EXPECT_EQ(cdk_dmx_get_demuxer(8), extra_entry);
  EXPECT_EQ(cdk_dmx_get_demuxer(3), nullptr);
  // The table size itself is the first index past the end. Both extremes of int are tried too, so
  // a check of one bound alone would not pass.
  for (int32_t bad : {-1, CDK_DMX_TABLE_SIZE, INT_MIN, INT_MAX}) {
    EXPECT_EQ(cdk_dmx_get_demuxer(bad), nullptr) << bad;
    EXPECT_EQ(cdk_dmx_set_demuxer(bad, dmx_entry), -1) << bad;
  }
  EXPECT_EQ(cdk_vdec_set_decoder(10, vdec_entry), 0);
  EXPECT_EQ(cdk_vdec_get_decoder(10), vdec_entry);
  for (int32_t bad : {-1, CDK_VDEC_TABLE_SIZE, INT_MIN}) {
    EXPECT_EQ(cdk_vdec_get_decoder(bad), nullptr) << bad;
    EXPECT_EQ(cdk_vdec_set_decoder(bad, vdec_entry), -1) << bad;
  }
}

TEST(CdkStrings, ExtensionAndBoundedCompare) {
  struct Row {
    const char* path;
    const char* ext;
  };
  // The extension is what follows the last dot. Without a dot the whole name comes back, and a dot
  // at the very end gives an empty string.
  for (Row r :
       {Row{"/mnt/SD0/EVENT/EVT_1.mp4", "mp4"}, Row{"a.b.tar.gz", "gz"}, Row{"noext", "noext"}, Row{"dot.", ""}}) {
    char out[64];
    cdk_get_file_ext(r.path, out);
    EXPECT_STREQ(out, r.ext) << r.path;
  }
  EXPECT_EQ(cdk_strncmp("RIFFxx", "RIFFyy", 4), 0);
  EXPECT_NE(cdk_strncmp("RIFFxx", "RIFFyy", 5), 0);
  EXPECT_EQ(cdk_strncmp("ab", "ab\0z", 4), 0);  // stops at the NUL
  EXPECT_EQ(cdk_toupper('a'), 'A');
  EXPECT_EQ(cdk_toupper(0xE4), 0xE4);  // ASCII only
}
