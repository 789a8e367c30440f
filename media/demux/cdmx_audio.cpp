// The audio-file demuxer: recognises WAVE, FLAC, ADIF, APE, MPEG audio and
// ADTS files (behind an optional ID3v2 tag) and hands every operation to the
// parser of the format. One open file at a time.
#include <string.h>

#include "media/demux/admx.h"
#include "media/demux/admx_io.h"
#include "media/demux/cdmx.h"

namespace {

// One static state block links all the operations: init examines the file's first bytes, picks a
// parser entry and opens it, and later read and seek calls go to that entry with the handle it
// stored. On the way, requests and results are translated between the caller's cdmx structures and
// the parsers' admx ones. Without an open parser, reads and seeks answer with the end result. A
// new init first closes whatever was open.
constexpr int32_t kAdtsChunk = 1536;
constexpr int32_t kAdtsReads = 10;

struct front_state {
  admx_init_t init;
  admx_info_t info;
  admx_input_t input;
  admx_output_t output;
  cdk_entry_fn parser;
  void* handle;
  int32_t kind;
  int32_t start_offset;
};

front_state st;

// Twelve sync bits and two zero layer bits must match, while bit 3 and the lowest bit of the
// second byte may be either: FF F1 passes, FF FB (MPEG layer 3) does not.
bool adts_sync(const uint8_t* p) { return p[0] == 0xFF && ((p[1] & 0xFE) == 0xF0 || (p[1] & 0xFE) == 0xF8); }

// ADTS is taken when, within the first 1536 bytes tested, a header is
// followed one frame length further by another, over at most ten reads of
// 1536 bytes from the current position (as the AAC stream parser detects
// its transport).
bool adts_test(admx_io& io, uint8_t* buf) {
  int32_t held = 0;
  for (int32_t i = 0; i < kAdtsReads; ++i) {
    int32_t n = io.read(buf + held, kAdtsChunk);
    if (n <= 0) break;
    held += n;
  }
  // The bound on held keeps buf[i + 5], the last byte the length needs, inside what was read.
  for (int32_t i = 0; i <= kAdtsChunk && i + 6 <= held; ++i) {
    if (!adts_sync(buf + i)) continue;
    // The 13-bit frame length spans three bytes: 80 2E 7F gives 0 + 368 + 3 = 371.
    int32_t len = ((buf[i + 3] & 3) << 11) | (buf[i + 4] << 3) | (buf[i + 5] >> 5);
    // A length under 7 cannot hold the header itself, and a length of 0 would make the header
    // confirm itself.
    if (len >= 7 && i + len + 2 <= held && adts_sync(buf + i + len)) return true;
  }
  return false;
}

// Can be called with nothing open. front_init runs it before zeroing st.init, while the scan data
// reached through that block can still be released.
void close_parser() {
  if (st.parser && st.handle) st.parser(ADMX_CLOSE, &st.handle, nullptr, nullptr);
  st.handle = nullptr;
  st.parser = nullptr;
  mpa_dmx_free_scan(&st.init);
}

int32_t front_init(const char* path, const cdk_callback_t* cb) {
  close_parser();
  // The previous file is already closed here, so even a rejected call ends it.
  if (!path || !cb || !cb->fill || !cb->open || !cb->read || !cb->seek || !cb->tell || !cb->close || !cb->alloc ||
      !cb->free)
    return -1;
  cb->fill(&st.init, 0, sizeof st.init);
  cb->fill(&st.info, 0, sizeof st.info);
  cb->fill(&st.input, 0, sizeof st.input);
  cb->fill(&st.output, 0, sizeof st.output);
  admx_init_t& in = st.init;
  admx_init_fill(&in, path, cb);

  admx_io io{&in};
  if (!io.open()) return -1;
  uint8_t head[16] = {};
  int32_t n = io.read(head, 10);
  st.start_offset = admx_id3_offset(head, static_cast<size_t>(n));
  in.start_offset = st.start_offset;
  // Clearing keeps bytes of the first read out of the signature tests when the second read comes
  // up short.
  memset(head, 0, sizeof head);
  io.seek(st.start_offset);
  io.read(head, 16);
  int64_t after_head = io.tell();

  cdk_entry_fn parser = nullptr;
  // Bytes 4 to 7 hold the RIFF size, so they are not compared.
  if (!memcmp(head, "RIFF", 4) && !memcmp(head + 8, "WAVE", 4)) {
    st.kind = ADMX_KIND_WAVE;
    parser = wav_dmx_entry;
  } else if (!memcmp(head, "fLaC", 4)) {
    st.kind = ADMX_KIND_FLAC;
    st.info.format_tag = ADMX_TAG_FLAC;
    parser = flac_dmx_entry;
  } else if (!memcmp(head, "ADIF", 4)) {
    st.kind = ADMX_KIND_AAC;
    st.info.format_tag = ADMX_TAG_AAC;
    parser = aac_dmx_entry;
  } else if (!memcmp(head, "MAC ", 4)) {
    st.kind = ADMX_KIND_APE;
    st.info.format_tag = ADMX_TAG_APE;
    parser = ape_dmx_entry;
  } else {
    // Files without a known signature get the MPEG probe first; the ADTS search runs only when it
    // finds no layer.
    int32_t layer = mpa_dmx_probe(&in, io.f);
    if (layer == 3) {
      st.kind = ADMX_KIND_MP3;
      st.info.format_tag = ADMX_TAG_MP3;
      parser = mpa_dmx_entry;
    } else if (layer == 1 || layer == 2) {
      st.kind = ADMX_KIND_MPA;
      st.info.format_tag = ADMX_TAG_MPA;
      parser = mpa_dmx_entry;
    } else if (layer <= 0) {
      auto* buf = static_cast<uint8_t*>(io.alloc(kAdtsChunk * kAdtsReads));
      if (!buf) {
        io.close();
        return -1;
      }
      io.seek(after_head);
      if (adts_test(io, buf)) {
        st.kind = ADMX_KIND_AAC;
        st.info.format_tag = ADMX_TAG_AAC;
        parser = aac_dmx_entry;
      }
      io.seek(after_head);
      io.free(buf);
    }
  }
  io.close();
  if (!parser) {
    mpa_dmx_free_scan(&in);
    return -1;
  }
  in.kind = st.kind;
  st.parser = parser;
  int32_t r = parser(ADMX_OPEN, &st.handle, &in, &st.info);
  if (r < 0) {
    // Only a parser that left its state behind is closed later.
    if (!st.handle) st.parser = nullptr;
    return r;
  }
  return 0;
}

// The extra data pointer is borrowed from st.info, and the next init clears that block.
int32_t front_get_info(cdmx_info_t* out) {
  if (!out) return 0;
  const admx_info_t& i = st.info;
  out->m_sVideoInfo.m_iFourCC = 0;
  cdmx_audio_info_t& a = out->m_sAudioInfo;
  a.m_iSamplePerSec = i.sample_rate;
  a.m_iBitsPerSample = i.bits_per_sample;
  a.m_iChannels = i.channels;
  a.m_iFormatId = i.format_tag;
  a.m_pExtraData = i.config;
  a.m_iExtraDataLen = i.config_len;
  a.m_iBlockAlign = i.block_align;
  out->m_iDuration = i.duration;
  out->file_size = i.file_size;
  a.bit_rate = i.bit_rate;
  a.input_threshold = i.threshold_hint;
  return 0;
}

int32_t front_get_stream(const cdmx_input_t* req, cdmx_output_t* out) {
  if (!req || !out) return -1;
  if (!st.parser || !st.handle) return CDMX_ERR_END;
  st.input.buffer = req->buffer;
  st.input.buffer_size = req->buffer_size;
  st.input.packet_type = req->packet_type;
  // out->length works both ways: bytes already held on entry, packet length on return.
  st.input.held_bytes = out->length;
  st.output.length = out->length;
  st.output.caller_word = out->parser_input;
  int32_t r = st.parser(ADMX_READ, &st.handle, &st.input, &st.output);
  // A parser's -1 becomes the end result; other negative codes pass through, and out stays
  // unchanged in both cases.
  if (r == -1) return CDMX_ERR_END;
  if (r < 0) return r;
  out->data = st.output.data;
  out->length = st.output.length;
  out->packet_type = CDMX_PACKET_AUDIO;
  out->time = st.output.time;
  out->last_packet = st.output.last_packet == 1 ? 1 : 0;
  out->parser_word = st.output.parser_word;
  return 0;
}

int32_t front_seek(const cdmx_seek_t* req, cdmx_output_t* out) {
  if (!req) return -1;
  if (!st.parser || !st.handle) return CDMX_ERR_END;
  // Drops an end mark left by an earlier read, so it cannot carry over past the seek.
  st.output.last_packet = 0;
  // The parser takes a writable pointer, so it gets a copy and the caller's request stays as it
  // was.
  cdmx_seek_t copy = *req;
  int32_t r = st.parser(ADMX_SEEK, &st.handle, &copy, &st.output);
  if (r == -1) return CDMX_ERR_END;
  if (r < 0) return r;
  if (out) out->time = st.output.time;
  return 0;
}

}  // namespace

// For CDMX_INIT, in is the path and out the callback table. Unknown operations return 0, the same
// as success.
int32_t cdmx_audio_entry(int32_t op, void** /*handle*/, void* in, void* out) {
  switch (op) {
    case CDMX_INIT: return front_init(static_cast<const char*>(in), static_cast<const cdk_callback_t*>(out));
    case CDMX_GET_INFO: return front_get_info(static_cast<cdmx_info_t*>(out));
    case CDMX_GET_STREAM:
      return front_get_stream(static_cast<const cdmx_input_t*>(in), static_cast<cdmx_output_t*>(out));
    case CDMX_SEEK: return front_seek(static_cast<const cdmx_seek_t*>(in), static_cast<cdmx_output_t*>(out));
    case CDMX_CLOSE: close_parser(); return 0;
    default: return 0;
  }
}
