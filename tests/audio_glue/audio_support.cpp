/*
 * Backs the audio tests with two ways of turning a file into a description and samples. One drives
 * the demuxer and decoder glue in this process; the other runs ffprobe and ffmpeg as outside tools
 * and parses their output. Both demuxer paths set up the core through core() before CDMX_INIT,
 * pass the shared services() record, and send CDMX_CLOSE even when the open failed.
 */
#include "tests/audio_glue/audio_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "media/demux/cdk_adec.h"
#include "tests/support/run_tool.h"

namespace audiotest {

namespace {

int seek64(FILE* f, int64_t off, int whence) { return fseeko(f, static_cast<off_t>(off), whence); }
int64_t tell64(FILE* f) { return ftello(f); }

}  // namespace

cdk_callback_t* services() {
  // Built on the first call and kept until exit, so the pointers handed to the core and the
  // demuxer stay valid between tests.
  static cdk_callback_t cb = [] {
    cdk_callback_t c{};
    c.alloc = malloc;
    c.alloc_contig = malloc;
    c.free = free;
    c.free_contig = free;
    c.copy = memcpy;
    c.fill = memset;
    c.resize = realloc;
    c.move = memmove;
    c.alloc_zeroed = calloc;
    c.compare = memcmp;
    c.open = fopen;
    c.read = fread;
    c.seek = fseek;
    c.tell = ftell;
    c.write = fwrite;
    c.close = fclose;
    c.eof = feof;
    c.flush = fflush;
    c.seek64 = seek64;
    c.tell64 = tell64;
    return c;
  }();
  return &cb;
}

cdk_context_t* core(int32_t mode) {
  static void* handle = nullptr;
  if (!handle) cdk_core_command(0, &handle, nullptr, nullptr);
  cdk_core_param_t p{};
  p.word[0] = 3;
  p.word[1] = reinterpret_cast<intptr_t>(services());
  p.word[2] = mode;
  // Runs on every call, unlike the creation above, so a later call can set another mode on the
  // same handle.
  cdk_core_command(103, &handle, &p, nullptr);
  return cdk_get_callbacks();
}

admx_init_t open_record(const std::string& path, int32_t start_offset) {
  // Keeps the characters behind c_str() alive after the return; the next call replaces them, so
  // use one record at a time.
  static std::string keep;
  keep = path;
  admx_init_t in;
  admx_init_fill(&in, keep.c_str(), services());
  in.start_offset = start_offset;
  return in;
}

std::string fixture(const std::string& name) { return std::string(ZEL_AUDIO_DATA_DIR) + "/" + name; }

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

std::string write_temp(const std::string& name, const std::vector<uint8_t>& bytes) {
  // The process id keeps test programs running in parallel apart; the same name within one process
  // overwrites the earlier file.
  std::string path = "/tmp/zel_audio_" + std::to_string(getpid()) + "_" + name;
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::map<std::string, std::string> probe(const std::string& path) {
  auto r = zeltest::run_tool({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                              "stream=sample_rate,channels,bit_rate,duration:format=duration,bit_rate,size", "-of",
                              "default=noprint_wrappers=1", path});
  std::map<std::string, std::string> m;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first '=' only, so a value may itself contain one.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    if (m.count(key)) key = "format_" + key;  // the format section repeats duration and bit_rate
    m[key] = line.substr(eq + 1);
  }
  return m;
}

double probe_number(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  // A missing key and ffprobe's "N/A" both give -1.
  if (it == m.end() || it->second == "N/A") return -1;
  return atof(it->second.c_str());
}

std::vector<int16_t> ffmpeg_s16(const std::string& path) {
  auto r = zeltest::run_tool({"ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-acodec", "pcm_s16le", "-"});
  // Two bytes make a sample and an odd last byte is dropped: 5 bytes give 2 samples.
  std::vector<int16_t> s(r.out.size() / 2);
  memcpy(s.data(), r.out.data(), s.size() * 2);
  return s;
}

// Samples are appended to out->pcm, which is not cleared here, so pass a fresh record. After a
// failure inside the packet loop it still holds what was decoded before.
bool decode_file(const std::string& path, int32_t codec_type, decoded* out, std::string* why) {
  cdk_context_t* ctx = core(1);
  if (cdmx_audio_entry(CDMX_INIT, nullptr, const_cast<char*>(path.c_str()), services()) != 0) {
    *why = "CDMX_INIT failed";
    cdmx_audio_entry(CDMX_CLOSE, nullptr, nullptr, nullptr);
    return false;
  }
  out->info = cdmx_info_t{};
  cdmx_audio_entry(CDMX_GET_INFO, nullptr, nullptr, &out->info);
  int32_t r = cdk_adec_init(ctx, &out->info, codec_type, CDK_CONTAINER_WAV);
  if (r != 0) {
    *why = "cdk_adec_init " + std::to_string(r);
    cdk_adec_close(ctx);
    cdmx_audio_entry(CDMX_CLOSE, nullptr, nullptr, nullptr);
    return false;
  }
  out->channels = cdk_adec_get_channels();
  out->rate = cdk_adec_get_samplerate();
  std::vector<uint8_t> pending;
  std::vector<int16_t> pcm(0x40000 / 2);
  cdmx_input_t req{};
  cdmx_output_t res{};
  bool ok = true;
  for (;;) {
    int32_t g = cdmx_audio_entry(CDMX_GET_STREAM, nullptr, &req, &res);
    if (g == CDMX_ERR_END) break;
    if (g != 0) {
      *why = "CDMX_GET_STREAM " + std::to_string(g);
      ok = false;
      break;
    }
    // Bytes the decoder left go in front of the new packet.
    pending.insert(pending.end(), res.data, res.data + res.length);
    adec_stream_t s{};
    s.data = pending.data();
    s.bytes = static_cast<int32_t>(pending.size());
    // One packet may take several calls: 0 with bytes left means decode again, a positive result
    // means fetch the next packet, and a negative one ends the whole run.
    for (;;) {
      int32_t produced = 0;
      int32_t d = cdk_adec_decode(ctx, &s, codec_type, 0, pcm.data(), static_cast<int32_t>(pcm.size() * 2), &produced);
      // produced counts bytes while pcm holds 16-bit samples, hence the halving: 4096 bytes add
      // 2048 samples.
      out->pcm.insert(out->pcm.end(), pcm.begin(), pcm.begin() + produced / 2);
      if (d < 0) {
        *why = "cdk_adec_decode " + std::to_string(d);
        ok = false;
        break;
      }
      if (d != 0 || s.bytes == 0) break;
    }
    if (!ok) break;
    // s.data points into pending, so the unread tail is copied out before pending is replaced.
    std::vector<uint8_t> rest(s.data, s.data + s.bytes);
    pending.swap(rest);
  }
  // Asked before the close, while the decoder is still open.
  out->delay = cdk_adec_get_delay();
  cdk_adec_close(ctx);
  cdmx_audio_entry(CDMX_CLOSE, nullptr, nullptr, nullptr);
  return ok;
}

opened::opened(const std::string& path) {
  core(1);
  result = cdmx_audio_entry(CDMX_INIT, nullptr, const_cast<char*>(path.c_str()), services());
  // After a failed open, info stays zeroed and result holds the error code.
  if (result == 0) cdmx_audio_entry(CDMX_GET_INFO, nullptr, nullptr, &info);
}

opened::~opened() { cdmx_audio_entry(CDMX_CLOSE, nullptr, nullptr, nullptr); }

int32_t opened::read(cdmx_output_t* out) {
  cdmx_input_t in{};
  // out goes in as the caller left it, so fields set beforehand, such as parser_input and length
  // in the ADIF test, reach the demuxer.
  return cdmx_audio_entry(CDMX_GET_STREAM, nullptr, &in, out);
}

int32_t opened::seek(int32_t ms, int32_t mode, cdmx_output_t* out) {
  cdmx_seek_t s{ms, mode};
  return cdmx_audio_entry(CDMX_SEEK, nullptr, &s, out);
}

}  // namespace audiotest
