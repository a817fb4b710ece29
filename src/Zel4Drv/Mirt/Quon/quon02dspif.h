// The typed telegram interface to the DSP of the high-voltage controller
// board (telegram variant, board type 32), on the DSP telegram link of the
// CPU-board FPGA (Zel4Drv/Bsp/dspspi.h).
//
// It keeps one buffer for every telegram the CPU and the DSP exchange: the
// cyclic command telegram (type 3) and its answer, the actual telegram
// (type 4), and a request and an answer buffer for each parameter and
// measurement telegram. The high-voltage device fills the payload words of
// the request buffers and reads the answers; this interface fills the type
// byte, sends, and checks the answer's type.
//
// Wire values: unsigned 16-bit words unless noted. "Q15 of full scale" is
// value / full scale x 32767, truncated through a signed 32-bit number to
// 16 bits (so a negative value travels as its two's complement). A float
// travels as an IEEE single in two words, the high word first.
//
// Trace: GetTraceBuffer reads 512 samples (current, voltage; raw signed
// Q15) from the DSP's trace buffer, seven pairs a type-16 telegram, into a
// ring; WriteBuffer prints and consumes them, current in uA (raw x current
// scale / 32767) and voltage in kV (raw x voltage scale / 32767).
//
// Threads: the high-voltage device task, the regulator and alarm threads
// (through the device) and the shell use the one object. Every transfer
// takes the link's mutex. The command telegram is edited and handed to the
// link under the interface's command lock (EditCommand), so no thread ever
// sends a half-edited command. The counters, scales and the high-voltage
// byte are atomics. The other buffers are not locked: the device task owns
// the parameter buffers, a shell dump may show one being rewritten. The
// trace ring belongs to the shell.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "OS/locks.h"
#include "Zel4Drv/Bsp/dspspi.h"

using QuonSpiTelegram = DSP_MESSAGE;

// Wire conversions.
// value / fullScale x 32767 truncated to a signed 32-bit number (limited to
// its range; not a number gives 0), then its low 16 bits.
uint16_t Quon02Q15(double value, double fullScale);
// Any value truncated through a signed 32-bit number to its low 16 bits.
uint16_t Quon02Word(double value);
// An IEEE single into words w (high half) and w + 1 (low half), and back.
void Quon02PutFloat(QuonSpiTelegram* t, unsigned w, float value);
float Quon02GetFloat(QuonSpiTelegram const& t, unsigned w);

class Quon02DspIf {
 public:
  // Telegram types.
  enum : uint8_t {
    kTypeCommand = 3,
    kTypeActual = 4,
    kTypeSetIpolAct = 5,
    kTypeGetIpolAct = 6,
    kTypeSetIpolPar1 = 7,
    kTypeGetIpolPar1 = 8,
    kTypeSetIpolPar2 = 9,
    kTypeGetIpolPar2 = 10,
    kTypeSetParam1 = 11,
    kTypeGetParam1 = 12,
    kTypeGetAnins = 13,
    kTypeSetControllerParam = 14,
    kTypeGetControllerParam = 15,
    kTypeVoltageBuffer = 16,
    kTypeSingleTest = 17,
    kTypeSendReceiveTest = 18,
  };

  // The telegram buffers, in their order.
  enum Buf {
    kCommand,
    kActual,
    kIpolActReq,
    kIpolActAns,
    kIpolPar1Req,
    kIpolPar1Ans,
    kIpolPar2Req,
    kIpolPar2Ans,
    kParam1Req,
    kParam1Ans,
    kAninReq,
    kAninAns,
    kCtrlReq,
    kCtrlAns,
    kVBufReq,
    kVBufAns,
    kBufCount
  };

  // Command telegram payload.
  static constexpr unsigned kCmdSetPoint = 1;
  static constexpr unsigned kCmdSlpLimSetP = 2;
  static constexpr unsigned kCmdBits = 3;
  static constexpr uint16_t kCmdBoost = 0x8000;
  static constexpr uint16_t kCmdResetPeak = 0x4000;
  static constexpr uint16_t kCmdAckErr = 0x2000;
  static constexpr uint16_t kCmdInitParams = 0x1000;
  static constexpr uint16_t kCmdFlashLeds = 0x0800;

  static constexpr unsigned kTraceSize = 512;
  struct TraceSample {
    uint32_t no;
    uint16_t curr;
    uint16_t volt;
  };

  // The single object of the process: made on the first call over the
  // link of the CPU-board FPGA (link set up, then 500 ms for the DSP).
  static Quon02DspIf* Create();

  // An interface over a given link, without setting it up (tests).
  explicit Quon02DspIf(f2812DspSpi* link);
  Quon02DspIf(Quon02DspIf const&) = delete;
  Quon02DspIf& operator=(Quon02DspIf const&) = delete;

  f2812DspSpi* Link() const { return mLink; }
  // A telegram buffer. The command telegram is changed only through
  // EditCommand and read through CommandCopy; answers are read through
  // Copy, since the device task and the shell exchange telegrams at once.
  QuonSpiTelegram& Telegram(Buf b) { return mBuf[b]; }
  // A consistent copy of a buffer (taken under the buffer lock, which every
  // exchange and the storing of the cyclic answer hold).
  QuonSpiTelegram Copy(Buf b);

  // Writes the type into the request, sends it and fetches the answer; up
  // to two tries. True when an answer of that type came. A wrong type
  // counts a SyncErr, a failed transfer an SPI error.
  bool ReadAndCheck(QuonSpiTelegram* request, QuonSpiTelegram* answer, uint8_t type, int32_t delayMs);

  int SetIpolAct() { return Typed(kIpolActReq, kTypeSetIpolAct, 0); }
  int GetIpolAct() { return Typed(kIpolActReq, kTypeGetIpolAct, 0); }
  int SetIpolPar1() { return Typed(kIpolPar1Req, kTypeSetIpolPar1, 0); }
  int GetIpolPar1() { return Typed(kIpolPar1Req, kTypeGetIpolPar1, 0); }
  int SetIpolPar2() { return Typed(kIpolPar2Req, kTypeSetIpolPar2, 0); }
  int GetIpolPar2() { return Typed(kIpolPar2Req, kTypeGetIpolPar2, 0); }
  int SetParam1() { return Typed(kParam1Req, kTypeSetParam1, 0); }
  int GetParam1() { return Typed(kParam1Req, kTypeGetParam1, 0); }
  int GetAnins() { return Typed(kAninReq, kTypeGetAnins, 0); }
  int SetControllerParam() { return Typed(kCtrlReq, kTypeSetControllerParam, 1); }
  int GetControllerParam() { return Typed(kCtrlReq, kTypeGetControllerParam, 0); }

  // Makes the command telegram the one the link sends cyclically.
  bool UpdateDefaultMessage();
  // Edits the command telegram and sends it, both under the command lock.
  template <class Edit>
  bool EditCommand(Edit edit) {
    MutexLock lock(mCmdMutex);
    edit(mBuf[kCommand]);
    return mLink->SetTransmitBuffer(&mBuf[kCommand]);
  }
  // A consistent copy of the command telegram.
  QuonSpiTelegram CommandCopy();

  // Reads the cyclic answer: true and copied into the actual buffer when it
  // is an actual telegram. A failed read counts an SPI error; another type
  // counts a SyncErr only with countWrongType.
  bool ReadDefault(bool countWrongType);

  bool SendAndCheckAliveTelegram() { return mLink->SendAndCheckAliveMsg(); }
  // Six telegrams with a wrong checksum: the DSP resynchronises.
  bool Resync() { return mLink->SendCRCErrTelegrams(6); }
  uint32_t CrcErrCnt() { return mLink->CheckSumErrCnt(); }
  uint32_t AliveErrCnt() { return mLink->AliveErrCnt(); }
  uint32_t AliveTelegramTypeErr() { return mLink->AliveTelegramTypeErr(); }
  uint32_t AliveSendReceiveErr() { return mLink->AliveSendReceiveErr(); }
  void ClearStatus();
  uint32_t SyncErr() const { return mSyncErr.load(); }
  uint32_t SpiErr() const { return mSpiErr.load(); }

  // Link tests of the shell: a type-17 telegram without answer, a type-18
  // telegram and its mirrored answer. The lines go to out (null: stdout).
  bool SendSingle(FILE* out);
  bool SendAndReceiveSingle(FILE* out);

  // Set by the device while the high voltage is on: no trace is read then.
  void SetHvOn(bool on) { mHvOn.store(on ? 1 : 0); }
  bool HvOn() const { return mHvOn.load() != 0; }
  void SetScales(uint32_t currentUa, uint32_t voltageKv) {
    mCurrScale.store(currentUa);
    mVoltScale.store(voltageKv);
  }
  uint32_t CurrScale() const { return mCurrScale.load(); }
  uint32_t VoltScale() const { return mVoltScale.load(); }

  // Reads the DSP's trace buffer into the ring; false when the high voltage
  // is on or a telegram failed.
  bool GetTraceBuffer(FILE* out);
  // Prints and consumes the ring, into the file at path (when not null) or
  // onto out. False when the file cannot be opened.
  bool WriteBuffer(FILE* out, const char* path);
  uint32_t TraceCount() const { return mCount; }
  TraceSample TraceAt(unsigned i) const { return mRing[(mRead + i) % kTraceSize]; }

 private:
  int Typed(Buf request, uint8_t type, int32_t delayMs) {
    MutexLock lock(mBufMutex);
    return ReadAndCheck(&mBuf[request], &mBuf[request + 1], type, delayMs) ? 1 : 0;
  }

  f2812DspSpi* mLink;
  std::array<QuonSpiTelegram, kBufCount> mBuf{};
  Mutex mCmdMutex;
  Mutex mBufMutex;   // the request and answer buffers
  std::atomic<uint32_t> mSyncErr{0};
  std::atomic<uint32_t> mSpiErr{0};
  std::atomic<uint8_t> mHvOn{0};
  std::atomic<uint32_t> mCurrScale{1};
  std::atomic<uint32_t> mVoltScale{1};
  std::array<TraceSample, kTraceSize> mRing{};
  uint32_t mWrite = 0;
  uint32_t mRead = 0;
  uint32_t mCount = 0;
};
