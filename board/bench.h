// Driver interfaces of the board's own peripherals that only the bench tool
// drives: the transport-stream interface, the thermistor ADC, the analog
// audio/video switch, the FM transmitter, and the smartcard slot (the NAND's serial
// number request is in board/flash.h). Request numbers are the drivers' own plain numbers. Records
// that carry the caller's memory hold pointers, so on a 64-bit host they take
// the natural layout (the sizes noted are the 32-bit board's).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace board::bench {

// ---- Transport-stream interface (/dev/zel-tsif) ----
constexpr const char* kTsifDevice = "/dev/zel-tsif";
constexpr unsigned long kTsifDmaStart = 64513;  // TsifDmaRecord
struct TsifDmaRecord {
  uint32_t packets_per_interrupt;  // 64
  uint32_t interrupts_per_buffer;  // 16
  uint32_t flags;                  // 0
};
static_assert(sizeof(TsifDmaRecord) == 12);
constexpr size_t kTsPacketBytes = 188;

// ---- NTC thermistor ADC (/dev/zel_thermistor) ----
constexpr const char* kThermistorDevice = "/dev/zel_thermistor";
constexpr unsigned long kThermistorReadAdc = 0xA0040001;  // uint32_t out: 12-bit ADC value

// ---- Analog audio/video switch (/dev/analog-switch) ----
constexpr const char* kAnalogSwitchDevice = "/dev/analog-switch";
constexpr unsigned long kSwitchAudioOn = 16;  // main audio on, AUX audio off
constexpr unsigned long kSwitchAuxAudioOn = 17;
constexpr unsigned long kSwitchCvbsOn = 32;  // main CVBS on, AUX CVBS off
constexpr unsigned long kSwitchAuxCvbsOn = 33;

// ---- FM transmitter (/dev/fmt) ----
constexpr const char* kFmtDevice = "/dev/fmt";
constexpr unsigned long kFmtDumpRegisters = 62308;
constexpr unsigned long kFmtSetFrequency = 62309;
constexpr unsigned long kFmtSetRegister = 62310;
struct FmtRecord {
  uint32_t reserved;       // 0
  uint32_t frequency_khz;  // kFmtSetFrequency
  uint32_t reg_address;    // kFmtSetRegister
  uint32_t reg_value;
};
static_assert(sizeof(FmtRecord) == 16);

// ---- Smartcard slot (/dev/smartcard) ----
constexpr const char* kSmartcardDevice = "/dev/smartcard";
constexpr unsigned long kSmartcardReset = 3;       // SmartcardResetRecord
constexpr unsigned long kSmartcardDetectCard = 8;  // uint32_t out: 1 card present
constexpr size_t kSmartcardAtrBytes = 256;
struct SmartcardResetRecord {
  uint32_t reserved[2];  // 0, 0
  uint8_t* atr;          // board +8: kSmartcardAtrBytes of the caller's memory
  uint32_t* atr_length;  // board +12
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(SmartcardResetRecord) == 16 && offsetof(SmartcardResetRecord, atr_length) == 12);
#endif

}  // namespace board::bench
