// Arbitrary files through the audio-file demuxer's front end: the ID3v2 skip,
// the format detection (MPEG frame scan, ADTS test) and whichever parser it
// picks, then packets and seeks as the player asks for them.
//
// Input: {seek target in tens of ms (16-bit), seek mode}, then the file.
#include "media/demux/cdmx.h"
#include "tests/fuzz/audio_fuzz_files.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  audiofuzz::init_core();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  audiofuzz::g_contents = {data + 3, size - 3};
  audiofuzz::g_open_files = 0;
  audiofuzz::g_live_blocks = 0;
  char path[] = "/card/song";
  if (cdmx_audio_entry(CDMX_INIT, nullptr, path, &audiofuzz::hooks()) == 0) {
    cdmx_info_t info{};
    cdmx_audio_entry(CDMX_GET_INFO, nullptr, nullptr, &info);
    cdmx_input_t in{};
    cdmx_output_t out{};
    for (int i = 0; i < 64 && cdmx_audio_entry(CDMX_GET_STREAM, nullptr, &in, &out) == 0; ++i)
      if (out.length < 0 || (out.length > 0 && !out.data)) abort();
    cdmx_seek_t s{static_cast<int16_t>(data[0] | (data[1] << 8)) * 10, data[2] & 1};
    if (cdmx_audio_entry(CDMX_SEEK, nullptr, &s, &out) == 0)
      for (int i = 0; i < 8 && cdmx_audio_entry(CDMX_GET_STREAM, nullptr, &in, &out) == 0; ++i) {
      }
  }
  cdmx_audio_entry(CDMX_CLOSE, nullptr, nullptr, nullptr);
  if (audiofuzz::g_open_files != 0 || audiofuzz::g_live_blocks != 0) abort();
  return 0;
}
