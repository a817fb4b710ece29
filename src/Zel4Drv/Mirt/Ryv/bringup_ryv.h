// The steps of the RYV board's bring-up (RyvIoInit in bringup.h) that have
// rules of their own: the service-code setting, the handshake with the
// motor-position drivers, the DSP's reset line and boot, and the outputs
// off of the reset and exit handlers.
//
// Threads: the start-up thread (bring-up); OutputsOff also from the reset
// and exit handlers.
#pragma once

#include <cstdint>

#include "Zel4Drv/Bsp/fpgaarea.h"

namespace ryvboard {

// The FPGA image of the CPU board and the DSP's image.
constexpr const char* kFpgaImage = "RYV_TOP.rbf";
constexpr const char* kDspImage = "ryvdsp.bin";

// Motor-position drivers: request and retry words written to RAM word 256,
// the answer the drivers leave there, and the status words whose bit 0x80
// asks for a retry (one per channel).
constexpr unsigned kDriverWord = 256;
constexpr uint16_t kDriverStart = 177;
constexpr uint16_t kDriverRetry = 49;
constexpr uint16_t kDriverDone = 140;
constexpr unsigned kDriverStatus[3] = {268, 276, 284};
constexpr uint16_t kDriverRetryBit = 0x80;
// Bound of each wait for the answer (1 ms polls) and most retries.
constexpr unsigned kDriverWaitMs = 1000;
constexpr int kDriverMaxRetries = 10;

// DSP boot: attempts, the wait after a load and the polls of the ready mark.
constexpr int kBootAttempts = 5;
constexpr unsigned kReadyDelayMs = 100;
constexpr int kReadyPolls = 15;
constexpr unsigned kReadyPollMs = 10;
constexpr unsigned kRetryDelayMs = 100;

// How the handshake with the motor-position drivers ended.
struct DriverInit {
  enum Result { kDone, kNoAnswer, kTooManyRetries } result = kDone;
  int retries = 0;
};
// The handshake: 177, wait for 140; while a driver asks for a retry, 49,
// wait for 140 and the whole handshake again. Every wait and the number of
// retries are bounded; progress and failures are printed.
DriverInit InitMotorDrivers(const FpgaArea& dpr);

// The DSP's reset line: GPIO data-out bit 0x800 and bit 0x400 of the
// CPU-board FPGA's 32-bit word at byte 0x58 (hold: GPIO bit set, FPGA bit
// clear).
void DspReset(bool hold);

// Boots the DSP from its image, at most kBootAttempts times; on success the
// CPU-board word 36 := 0 and the start mark goes into RAM word 9. False
// after "******** Unable to boot DSP *********".
bool BootDsp(const FpgaArea& dpr);

// The RAM lies whole inside the CPU-board window.
bool DprFits(const FpgaArea& dpr);

// The valves shut (command word of each channel := 2) and CPU-board word
// 49 := 0.
void OutputsOff();

}  // namespace ryvboard
