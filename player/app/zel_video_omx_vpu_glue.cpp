// The open's test decoder on the VPU decoder interface.
#include "player/app/zel_video_omx_vpu_glue.h"

#include <string.h>

#include "media/core/cdk_core.h"
#include "media/demux/vdec.h"

// Opens a decoder on the VPU, feeds it single packets and closes it. Each packet is copied into
// the decoder's bitstream buffer, then goes through a sequence header parse or one decode, and
// results are copied out only on success. Negative results go back to the caller unchanged. When
// initialisation fails after a handle was made, the handle is closed here and the caller gets
// null.
int32_t zel_video_vpu_open(void** decoder, int32_t codec, bool has_config, int32_t width, int32_t height) {
  *decoder = nullptr;
  vdec_register_decoders();
  cdk_entry_fn entry = cdk_vdec_get_decoder(codec);
  if (entry == nullptr) return VDEC_ERR;
  const cdk_context_t* core = cdk_get_callbacks();
  vdec_init_t init{};
  init.m_iBitstreamFormat = codec;
  init.m_bHasConfig = has_config ? 1 : 0;
  init.m_iPicWidth = width;
  init.m_iPicHeight = height;
  init.m_bEnableUserData = 0;
  init.m_uiDriverOption[0] = 1;
  init.m_uiDriverOption[1] = 1;
  init.m_bMpeg4Deblock = core->vdec_options[0];
  init.m_uiOption = static_cast<uint32_t>(core->vdec_options[1]);
  init.m_uiOptionPass = 1;
  init.m_iModeWord = core->vdec_options[2];
  init.copy = memcpy;
  init.fill = memset;
  vdec_bitstream_request_t request{};
  int32_t r = entry(VDEC_INIT, decoder, &init, &request);
  if (r < 0 && *decoder != nullptr) {
    entry(VDEC_CLOSE, decoder, nullptr, nullptr);
    *decoder = nullptr;
  }
  return r;
}

namespace {
// The length handed on is clamped to 0..VDEC_BITSTREAM_SIZE, so a longer packet reaches the
// decoder without its tail, and a negative length copies nothing.
vdec_input_t input_of(void* decoder, const uint8_t* data, int32_t length) {
  vdec_input_t in{};
  auto* virt = reinterpret_cast<uint8_t*>(vdec_get_bitstream_addr(decoder, 1));
  if (length > static_cast<int32_t>(VDEC_BITSTREAM_SIZE)) length = static_cast<int32_t>(VDEC_BITSTREAM_SIZE);
  if (length < 0) length = 0;
  if (virt != reinterpret_cast<uint8_t*>(UINTPTR_MAX) && data != nullptr && length > 0) memcpy(virt, data, length);
  in.m_pInp_phys = static_cast<uint32_t>(vdec_get_bitstream_addr(decoder, 0));
  in.m_pInp_virt = virt;
  in.m_iInpLen = length;
  return in;
}
}  // namespace

int32_t zel_video_vpu_seq_header(void* decoder, const uint8_t* data, int32_t length, zel_video_vpu_seq_t* seq) {
  if (decoder == nullptr) return VDEC_ERR_NULL;
  vdec_input_t in = input_of(decoder, data, length);
  vdec_seq_info_t info{};
  int32_t r = vdec_entry(VDEC_DEC_SEQ_HEADER, &decoder, &in, &info);
  if (r < 0) return r;
  seq->width = info.m_iPicWidth;
  seq->height = info.m_iPicHeight;
  seq->profile = info.m_iProfile;
  seq->level = info.m_iLevel;
  seq->frame_buf_delay = info.m_iFrameBufDelay;
  seq->interlace = info.m_iInterlace;
  // The raw copy needs equal sizes: 28 words of 4 bytes are 112 bytes, and a vdec_seq_info_t of
  // another size stops the build.
  static_assert(sizeof info == sizeof seq->words);
  memcpy(seq->words, &info, sizeof seq->words);
  return 0;
}

int32_t zel_video_vpu_decode_interlace(void* decoder, int32_t, const uint8_t* data, int32_t length,
                                       int32_t* interlace) {
  if (decoder == nullptr) return VDEC_ERR_NULL;
  vdec_input_t in = input_of(decoder, data, length);
  vdec_output_t out{};
  int32_t r = vdec_entry(VDEC_DECODE, &decoder, &in, &out);
  if (r < 0) return r;
  // The old *interlace counts too, so the caller must set it before the call: once nonzero it
  // gives 1 for later packets as well.
  const VpuDecOutputInfo& d = out.m_DecOutInfo;
  *interlace = (d.m_iInterlacedFrame != 0 || d.m_iFieldPicture != 0 || *interlace != 0) ? 1 : 0;
  return 0;
}

// Takes the handle by value, so the caller's own pointer still holds it and must be cleared there.
void zel_video_vpu_close(void* decoder) {
  if (decoder != nullptr) vdec_entry(VDEC_CLOSE, &decoder, nullptr, nullptr);
}
