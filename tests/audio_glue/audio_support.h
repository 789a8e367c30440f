// Helpers of the audio tests: the C library behind the CDK service record,
// fixtures, a chain that demuxes and decodes a file as the player would, and
// the outside judges ffprobe and ffmpeg.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "media/core/cdk_core.h"
#include "media/demux/admx.h"
#include "media/demux/cdmx.h"

namespace audiotest {

// The C library's memory and stdio functions in a service record.
cdk_callback_t* services();
// Creates the CDK core (once per process) and gives it services() with the
// audio decoding mode.
cdk_context_t* core(int32_t mode = 1);
// An open record over services() for a parser called directly.
admx_init_t open_record(const std::string& path, int32_t start_offset = 0);

std::string fixture(const std::string& name);
std::vector<uint8_t> read_file(const std::string& path);
std::string write_temp(const std::string& name, const std::vector<uint8_t>& bytes);

// ffprobe's first audio stream and format fields (key=value).
std::map<std::string, std::string> probe(const std::string& path);
double probe_number(const std::map<std::string, std::string>& m, const std::string& key);
// ffmpeg's decoding of the file to interleaved signed 16-bit samples.
std::vector<int16_t> ffmpeg_s16(const std::string& path);

// Opens the file through the audio-file demuxer, decodes every packet
// through the glue and closes both; false (with a message) on a failure.
struct decoded {
  std::vector<int16_t> pcm;
  int32_t channels = 0;
  int32_t rate = 0;
  int32_t delay = 0;  // the lag the decoder told of, at the end
  cdmx_info_t info{};
};
bool decode_file(const std::string& path, int32_t codec_type, decoded* out, std::string* why);

// A file opened through the audio-file demuxer for as long as it lives.
struct opened {
  int32_t result = 0;
  cdmx_info_t info{};
  explicit opened(const std::string& path);
  ~opened();
  int32_t read(cdmx_output_t* out);
  int32_t seek(int32_t ms, int32_t mode, cdmx_output_t* out);
};

}  // namespace audiotest
