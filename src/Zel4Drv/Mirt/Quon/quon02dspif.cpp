// The typed telegram interface to the high-voltage board's DSP.
#include "Zel4Drv/Mirt/Quon/quon02dspif.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "OS/clock.h"
#include "lib/core/lang/lang_str.h"
#include "lib/core/sys/datafile.h"

namespace {

// A null stream means stdout, so every shell printer below can be called without a file.
FILE* Out(FILE* out) { return out ? out : stdout; }

}  // namespace

// Not a number gives 0; values past the signed 32-bit range clamp to its limits before the low 16
// bits are kept. For example, 70000.9 truncates to 70000 (0x11170) and travels as 0x1170.
uint16_t Quon02Word(double value) {
  if (std::isnan(value)) return 0;
  int32_t v;
  if (value >= 2147483647.0)
    v = INT32_MAX;
  else if (value <= -2147483648.0)
    v = INT32_MIN;
  else
    v = static_cast<int32_t>(value);   // truncates toward zero
  return static_cast<uint16_t>(static_cast<uint32_t>(v) & 0xFFFFu);
}

// A zero full scale gives 0 rather than dividing. For example, value -5 of full scale 10 gives
// -16383.5, truncated to -16383, which travels as 0xC001.
uint16_t Quon02Q15(double value, double fullScale) {
  if (fullScale == 0) return 0;
  return Quon02Word(value / fullScale * 32767.0);
}

void Quon02PutFloat(QuonSpiTelegram* t, unsigned w, float value) {
  uint32_t bits = 0;
  static_assert(sizeof bits == sizeof value);
  std::memcpy(&bits, &value, sizeof bits);
  t->words[w] = static_cast<uint16_t>(bits >> 16);
  t->words[w + 1] = static_cast<uint16_t>(bits & 0xFFFFu);
}

float Quon02GetFloat(QuonSpiTelegram const& t, unsigned w) {
  // This reassembles in the same high-first order that Quon02PutFloat writes, so the two
  // round-trip.
  uint32_t const bits = (static_cast<uint32_t>(t.words[w]) << 16) | t.words[w + 1];
  float value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// ------------------------------------------------------------------ object

Quon02DspIf* Quon02DspIf::Create() {
  // The function-local static runs the lambda once, even when several threads call at the same
  // time. Later calls return the same pointer and never touch the link again.
  static Quon02DspIf* const it = [] {
    f2812DspSpiMIRT* link = f2812DspSpiMIRT::Create();
    auto* dspIf = new Quon02DspIf(link);   // kept to the end
    link->InitSpi();
    linuxHlpSleep(500);
    return dspIf;
  }();
  return it;
}

// The command type byte is set only here. EditCommand callers change payload words and leave the
// type alone.
Quon02DspIf::Quon02DspIf(f2812DspSpi* link) : mLink(link) { mBuf[kCommand].SetType(kTypeCommand); }

bool Quon02DspIf::ReadAndCheck(QuonSpiTelegram* request, QuonSpiTelegram* answer, uint8_t type,
                               int32_t delayMs) {
  // The type is rewritten on each try, since a failed exchange may have left the request buffer
  // changed. A transfer failure and a wrong answer type each use up one of the two tries.
  for (int attempt = 0; attempt < 2; ++attempt) {
    request->SetType(type);
    if (!mLink->SendReceive(request, answer, delayMs)) {
      mSpiErr.fetch_add(1);
      continue;
    }
    if (answer->Type() == type) return true;
    mSyncErr.fetch_add(1);
  }
  return false;
}

bool Quon02DspIf::UpdateDefaultMessage() {
  MutexLock lock(mCmdMutex);
  return mLink->SetTransmitBuffer(&mBuf[kCommand]);
}

QuonSpiTelegram Quon02DspIf::CommandCopy() {
  MutexLock lock(mCmdMutex);
  return mBuf[kCommand];
}

bool Quon02DspIf::ReadDefault(bool countWrongType) {
  QuonSpiTelegram copy;
  // The answer is read into a local copy outside the buffer lock. Only an actual telegram replaces
  // mBuf[kActual], so that buffer keeps the last good answer on any failure.
  if (!mLink->ReadReceiveBuffer(&copy, true)) {
    mSpiErr.fetch_add(1);
    return false;
  }
  if (copy.Type() != kTypeActual) {
    if (countWrongType) mSyncErr.fetch_add(1);
    return false;
  }
  MutexLock lock(mBufMutex);
  mBuf[kActual] = copy;
  return true;
}

QuonSpiTelegram Quon02DspIf::Copy(Buf b) {
  MutexLock lock(mBufMutex);
  return mBuf[b];
}

// The link's counters and this object's own counters are cleared together.
void Quon02DspIf::ClearStatus() {
  mLink->ClearCounters();
  mSyncErr.store(0);
  mSpiErr.store(0);
}

bool Quon02DspIf::SendSingle(FILE* out) {
  FILE* const o = Out(out);
  QuonSpiTelegram t;
  t.SetType(kTypeSingleTest);
  for (unsigned i = 1; i < DSP_MESSAGE::kWords; ++i) t.words[i] = static_cast<uint16_t>(i);
  fprintf(o, "send single telegram header (- crc) %x (%x)\n", 0, kTypeSingleTest);
  for (unsigned i = 1; i < DSP_MESSAGE::kWords; ++i) fprintf(o, "%x ", t.words[i]);
  fprintf(o, "\n");
  return mLink->SendSingle(&t);
}

bool Quon02DspIf::SendAndReceiveSingle(FILE* out) {
  FILE* const o = Out(out);
  QuonSpiTelegram t;
  t.SetType(kTypeSendReceiveTest);
  // Word k holds nibble 16 - k repeated four times: word 1 is 0xFFFF, word 2 is 0xEEEE, and so on.
  // The expected reply is the same words in reverse order.
  for (unsigned k = 1; k < DSP_MESSAGE::kWords; ++k) {
    uint16_t const nibble = static_cast<uint16_t>(16 - k);
    t.words[k] = static_cast<uint16_t>(nibble * 0x1111u);
  }
  fprintf(o, "send telegram: header %x, then %x w/crc=0\n", kTypeSendReceiveTest, 1);
  for (unsigned i = 1; i < DSP_MESSAGE::kWords; ++i) fprintf(o, "%x ", t.words[i]);
  fprintf(o, "\n");
  fprintf(o, "\nexpected response: header %x\n", kTypeSendReceiveTest);
  for (unsigned i = DSP_MESSAGE::kWords - 1; i >= 1; --i) fprintf(o, "%x ", t.words[i]);
  fprintf(o, "\n");
  QuonSpiTelegram rsp;
  return mLink->SendAndReceiveSingle(&t, &rsp);
}

// ------------------------------------------------------------------ trace

bool Quon02DspIf::GetTraceBuffer(FILE* out) {
  FILE* const o = Out(out);
  if (HvOn()) {
    fprintf(o, "Disable HV before reading tracebuffer\n");
    return false;
  }
  // The ring is reset first, so any samples not yet written out are dropped.
  mWrite = mRead = mCount = 0;
  fprintf(o, "collecting data, please wait\n");
  uint32_t const start = linuxHlpClockMs();
  uint32_t hi = 0;
  uint32_t lo = 1000;
  uint32_t sampleNo = 0;
  while (mCount < kTraceSize) {
    uint32_t const t0 = linuxHlpClockMs();
    if (!ReadAndCheck(&mBuf[kVBufReq], &mBuf[kVBufAns], kTypeVoltageBuffer, 0)) {
      fprintf(o, "failed to read tracebuffer\n");
      return false;
    }
    QuonSpiTelegram const& a = mBuf[kVBufAns];
    // Answer words 1..14 carry seven current/voltage pairs, current in the odd word. Filling 512
    // samples takes 74 telegrams: 73 telegrams give 511 samples, and the 74th adds one.
    for (unsigned p = 0; p < 7 && mCount < kTraceSize; ++p) {
      mRing[mWrite] = TraceSample{sampleNo++, a.words[1 + 2 * p], a.words[2 + 2 * p]};
      mWrite = (mWrite + 1) % kTraceSize;
      ++mCount;
    }
    // hi and lo track the slowest and fastest single telegram. lo starts at 1000 ms.
    uint32_t const took = linuxHlpClockMs() - t0;
    if (took > hi) hi = took;
    if (took < lo) lo = took;
  }
  double const whole = static_cast<double>(linuxHlpClockMs() - start) / 1000.0;
  fprintf(o, "Telegram AllTimeHi %lu ms, Telegram AllTimeLo %lu ms, entire buffer: %f s\n",
          static_cast<unsigned long>(hi), static_cast<unsigned long>(lo), whole);
  return true;
}

bool Quon02DspIf::WriteBuffer(FILE* out, const char* path) {
  FILE* const o = Out(out);
  FILE* dst = o;
  if (path) {
    dst = FOpenNoFollow(path, "w");
    if (dst == nullptr) {
      int const why = errno;
      fprintf(o, "failed to open %s: %s\n", escaped_str(path).c_str(), CreateFailure(why, path));
      return false;
    }
  }
  if (mCount > 0) {
    fprintf(dst, "no    currAct voltAct \n");
    double const cs = mCurrScale.load();
    double const vs = mVoltScale.load();
    while (mCount > 0) {
      TraceSample const s = mRing[mRead];
      mRead = (mRead + 1) % kTraceSize;
      --mCount;
      // Samples with 0xFFFF in either word are still consumed from the ring but are not printed.
      if (s.curr == 0xFFFF || s.volt == 0xFFFF) continue;
      // The raw word is read as signed Q15. For example, raw 16384 with a scale of 100 prints as
      // about 50.00.
      double const curr = static_cast<int16_t>(s.curr) * cs / 32767.0;
      double const volt = static_cast<int16_t>(s.volt) * vs / 32767.0;
      fprintf(dst, "%4lu  %6.2f  %6.2f\n", static_cast<unsigned long>(s.no), curr, volt);
    }
  }
  // Only a file this function opened is closed; out is left open. The ring has already been
  // consumed by this point, even if the close then fails.
  if (path) {
    int why = 0;
    if (!CloseWritten(dst, &why)) {
      fprintf(o, "failed to write %s: %s\n", escaped_str(path).c_str(), strerror(why));
      return false;
    }
    fprintf(o, "log written to %s\n", escaped_str(path).c_str());
  }
  return true;
}
