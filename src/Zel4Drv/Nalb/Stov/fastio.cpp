// The Stov FPGA's fast channels: interrupt inputs, pulse counters and
// their manager.
#include "Zel4Drv/Nalb/Stov/fastio.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <unistd.h>

#include "OS/platform/platform.h"

#include "Zel4/Dev/zeldomain.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "Zel4Drv/Mirt/CpuFpga/fpgaencstep.h"
#include "Zel4Drv/Nalb/Stov/stovparts.h"
#include "lib/core/lang/str_buf.h"

namespace {

// Seconds at 1, in tenths, from a sum of monitor passes.
double AccuSeconds(unsigned int sum) {
  // The count of monitor passes in the "on" state times the period in ms gives on-time in ms.
  // Dividing by 100 and then by 10 truncates it to tenths of a second. For example, a 10 ms period
  // and a sum of 1234 give 12340 / 100 = 123, which is 12.3 s. The int64 keeps the product from
  // overflowing.
  return static_cast<double>(int64_t{DigMonitorPeriodMs()} * sum / 100) / 10.0;
}

// Serves as the open end of the encoder's MinVal and MaxVal limits.
constexpr double kHuge = 1e100;

}  // namespace

// ---------------------------------------------------------------- LinuxFpgaDigin

LinuxFpgaDigin::LinuxFpgaDigin(const dstr& name, zelplat::RegWindow* w, unsigned ch)
    : ZelInputDevice(name, true, 6, 3), win(w), channel(ch) {
  // Edge interrupts on from the start, and "EdgeEnable" says so.
  if (win) win->Write16(stovio::Control(channel), stovio::kCtlEdges);
  EnableMonitorWhenWhole();
}

LinuxFpgaDigin::~LinuxFpgaDigin() { LinuxFpgaInt::Detach(channel, this); }

void LinuxFpgaDigin::OnWhole() {
  ZelInputDevice::OnWhole();
  // The channel is attached only once the device is whole, so edges reach only a complete device.
  LinuxFpgaInt::Attach(channel, this);
}

void LinuxFpgaDigin::OnRetire() {
  // The device is detached before the base class retires it, so no edge arrives during or after
  // retirement.
  LinuxFpgaInt::Detach(channel, this);
  ZelInputDevice::OnRetire();
}

bool LinuxFpgaDigin::SetEdges(bool on) {
  // An unchanged setting writes nothing. A failed register write leaves edgeEnable as it was and
  // returns false.
  if (edgeEnable.load() == on) return true;
  // A switch the channel did not take changes nothing.
  if (win == nullptr || !win->Write16(stovio::Control(channel), on ? stovio::kCtlEdges : 0)) return false;
  edgeEnable.store(on);
  return true;
}

const ZelDeviceTables& LinuxFpgaDigin::ClassTables() {
  using D = LinuxFpgaDigin;
  // The shared clear command means writing either "Mean" or "Accu" resets the same log.
  static constexpr ZelWriteFn kClear = ZelWriteBy<D, [](D& d, double) { d.log.Clear(); }>;
  static constexpr ZelSignalSpec signals[] = {
      {kSigValue, "Value", kUnitOnOff, ZelAccess::Read, {ZelCall<&D::Value>::Get}},
      {kSigMean, "Mean", kUnitPercent, ZelAccess::ReadCommand,
       {ZelGetBy<D, [](const D& d) { return d.log.RealMean() * 100.0; }>, kClear}},
      {kSigAccu, "Accu", Accumulated(kUnitOnOff), ZelAccess::ReadCommand,
       {ZelGetBy<D, [](const D& d) { return AccuSeconds(d.log.Sum()); }>, kClear}},
  };
  static constexpr ZelParamSpec params[] = {
      {kParMinVal, "MinVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::Read,
       {ZelGetBy<D, [](const D&) { return 0.0; }>}},
      {kParMaxVal, "MaxVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::Read,
       {ZelGetBy<D, [](const D&) { return 1.0; }>}},
      {kParEdgeEnable, "EdgeEnable", kUnitBoolean, 1.0, 0.0, 1.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelCall<&D::EdgesOn>::Get, ZelSetBy<D, [](D& d, double v) { return d.SetEdges(v != 0.0); }>}},
  };
  static const ZelDeviceTables tables{signals, params, &ZelInputDevice::ClassTables()};
  return tables;
}

bool LinuxFpgaDigin::Value() const {
  uint16_t w = 0;
  if (win == nullptr || !win->Read16(stovio::Control(channel), &w)) return false;
  // The input reads on when the level-low bit is clear. A missing window or a failed read gives
  // off.
  return (w & stovio::kLevelLow) == 0;
}

bool LinuxFpgaDigin::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  // Only connection 1 sets the target that receives edges. Every other connection goes to the base
  // class.
  if (conn != 1) return ZelInputDevice::SetConnection(conn, dev, peerConn);
  target.Set(dev, peerConn);
  return true;
}

void LinuxFpgaDigin::MonitorState() {
  bool const v = Value();
  // Each pass adds 1 or 0, so the log's mean is the on-fraction and its sum feeds AccuSeconds.
  log.Add(v ? 1u : 0u);
  if (ZelDevice* m = Mirror()) m->DirectWrite(v ? 1.0 : 0.0);
}

// Called from the interrupt task under ChannelMx. The edge is 0 or 1, taken from the status bit's
// position.
void LinuxFpgaDigin::Edge(unsigned edge, uint32_t timeMs) { target.Deliver(edge, timeMs); }

// ---------------------------------------------------------------- LinuxFpgaEncoder

LinuxFpgaEncoder::LinuxFpgaEncoder(const dstr& name, zelplat::RegWindow* w, unsigned ch, bool twoPhase)
    : ZelHwInputDevice(name, true, 6, 2),
      win(w),
      channel(ch),
      perCycle(twoPhase ? 4 : 1),
      nullCycles(std::numeric_limits<int32_t>::max()),
      minVal(twoPhase ? -kHuge : 0.0) {
  if (win) {
    // A two-phase encoder counts four edges per cycle (perCycle 4). Count and stamp are read here
    // as the baseline, so the first refresh counts only edges that come after construction.
    win->Write16(stovio::Control(channel), twoPhase ? stovio::kCtlTwoPhase : stovio::kCtlOnePhase);
    uint16_t c = 0;
    uint32_t s = 0;
    win->Read16(stovio::Count(channel), &c);
    win->Read32(stovio::Stamp(channel), &s);
    lastCount.store(c);
    lastStamp.store(s);
  }
  EnableRefresh(true);
}

LinuxFpgaEncoder::~LinuxFpgaEncoder() {}

// Writing 4 or 5 with v moves the offset so that 5 reads v.
const ZelDeviceTables& LinuxFpgaEncoder::ClassTables() {
  using E = LinuxFpgaEncoder;
  // The offset moves so that "Accu" reads v. For example, with CountNow() at 250 and v at 100, the
  // offset becomes 150.
  static constexpr ZelWriteFn kMoveOffset = ZelWriteBy<E, [](E& e, double v) { e.offset.store(e.CountNow() - v); }>;
  static constexpr ZelSignalSpec signals[] = {
      {kSigValue, "Value", kUnitHertz, ZelAccess::Read,
       {ZelGetBy<E, [](const E& e) { return e.InputFilter().RealValue(true); }>}},
      {4, "Mean", kNoUnit, ZelAccess::Command, {nullptr, kMoveOffset}},
      {kSigPosition, "Accu", Accumulated(kUnitHertz), ZelAccess::ReadWrite,
       {ZelGetBy<E, [](const E& e) { return e.CountNow() - e.offset.load(); }>, kMoveOffset}},
      {kSigRaw, "RawVal", kUnitHertz, ZelAccess::Read,
       {ZelGetBy<E, [](const E& e) { return e.InputFilter().RealValue(false); }>}},
  };
  static constexpr ZelParamSpec params[] = {
      {kParMinVal, "MinVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {ZelField<&E::minVal>::Get, ZelSetBy<E, [](E& e, double v) {
          // Only a two-phase encoder takes a MinVal, and only one at or below 0. On a one-phase
          // encoder MinVal stays 0, so writing 0 succeeds and anything else returns false.
          if (e.perCycle == 4 && v <= 0.0) e.minVal.store(v);
          return e.minVal.load() == v;
        }>}},
      {kParMaxVal, "MaxVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {ZelField<&E::maxVal>::Get, ZelSetBy<E, [](E& e, double v) {
          if (0.0 < v) e.maxVal.store(v);
          return e.maxVal.load() == v;
        }>}},
  };
  static const ZelDeviceTables tables{signals, params, &ZelHwInputDevice::ClassTables()};
  return tables;
}

bool LinuxFpgaEncoder::DefParam(int par, double* def, double* min, double* max) const {
  switch (par) {
    case kParMinVal:
      return perCycle == 4 ? PutParamDef(def, min, max, -kHuge, -kHuge, 0.0) : PutParamDef(def, min, max, 0.0, 0.0, 0.0);
    case kParMaxVal: return PutParamDef(def, min, max, kHuge, 0.0, kHuge);
    default: return ZelHwInputDevice::DefParam(par, def, min, max);
  }
}

int32_t LinuxFpgaEncoder::RefreshMs() {
  int32_t const r = RefreshRate();
  // The value is kept at 1 or above, so NullLimit never divides by zero.
  return r < 1 ? 1 : r;
}

int32_t LinuxFpgaEncoder::NullLimit() const {
  int32_t l = nullLimit.load(std::memory_order_acquire);
  if (l == 0) {
    // The limit is one second's worth of refresh cycles, for example 1000 / 10 = 100. It is
    // computed once, and the compare-exchange makes concurrent first callers settle on one value.
    int32_t fixed = 1000 / RefreshMs();
    if (fixed < 1) fixed = 1;
    nullLimit.compare_exchange_strong(l, fixed);
    l = nullLimit.load(std::memory_order_acquire);
  }
  return l;
}

double LinuxFpgaEncoder::AccurateCount(bool extrapolate) const {
  double count = accumulated.load(std::memory_order_acquire);
  if (win == nullptr) return count;
  uint16_t c = 0;
  if (!win->Read16(stovio::Count(channel), &c)) return count;
  // The 16-bit difference is read as signed, so the counter's wrap is handled. For example, a last
  // count of 65530 and a count of 4 give +10.
  int64_t const pending = static_cast<int16_t>(static_cast<uint16_t>(c - lastCount.load()));
  count += static_cast<double>(pending);
  int64_t const v = speed.load();
  // Extrapolation happens only while the encoder is not standing still and the pending edges agree
  // in sign with the speed. The time since the last edge times the scaled speed gives the extra
  // part of a count.
  if (extrapolate && nullCycles.load() < NullLimit() && (pending > 0) == (v > 0)) {
    uint32_t now = 0, stamp = 0;
    if (win->Read32(stovio::kTimeCounter, &now) && win->Read32(stovio::Stamp(channel), &stamp)) {
      // An edge time ahead of the counter (read between the two) adds
      // nothing.
      int64_t const since = static_cast<int32_t>(now - stamp);
      if (since > 0) count += static_cast<double>(since * v / stovio::kTicksPerSecond) / kSpeedScale;
    }
  }
  return count;
}

double LinuxFpgaEncoder::CountNow() const {
  // Only the monitor thread reads the hardware. Other threads see the count as of the last
  // refresh.
  double const c = ZelDevice::IsMonitorThread() ? AccurateCount(true) : accumulated.load(std::memory_order_acquire);
  return c / perCycle;
}

void LinuxFpgaEncoder::RefreshInput() {
  if (win == nullptr) return;
  uint16_t c = 0;
  uint32_t stamp = 0;
  if (!win->Read16(stovio::Count(channel), &c) || !win->Read32(stovio::Stamp(channel), &stamp)) return;
  int32_t const r = RefreshMs();
  int32_t const limit = NullLimit();
  int16_t const delta = static_cast<int16_t>(static_cast<uint16_t>(c - lastCount.load()));
  // The stamp difference is taken modulo 2^32 and scaled by perCycle, so both encoder kinds hand
  // fpgaenc::Refresh ticks on the same scale.
  int64_t const ticks = int64_t{static_cast<uint32_t>(stamp - lastStamp.load())} * perCycle;
  fpgaenc::Speed const step =
      fpgaenc::Refresh({speed.load(), nullCycles.load()}, delta, ticks, limit, r, kSpeedNumerator);
  int64_t v = step.raw;
  int32_t const empty = step.emptyCycles;
  // The speed is kept in 32 bits: two edges a few ticks apart (a glitch)
  // give the largest speed, never one of the other sign.
  if (v > std::numeric_limits<int32_t>::max()) v = std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) v = std::numeric_limits<int32_t>::min();
  // The baseline is updated only after both reads succeed. A failed read returns earlier and keeps
  // its edges for the next refresh.
  lastCount.store(c);
  lastStamp.store(stamp);
  accumulated.store(accumulated.load() + delta, std::memory_order_release);
  nullCycles.store(empty);
  speed.store(static_cast<int32_t>(v), std::memory_order_release);
  double const perSecond = static_cast<double>(v) / kSpeedScale;
  InputFilter().SampleReal(perSecond);
  if (ZelDevice* m = Mirror()) m->DirectWrite(perSecond);
}

// ---------------------------------------------------------------- LinuxFpgaEncManager

LinuxFpgaEncManager::LinuxFpgaEncManager(zelplat::RegWindow* w)
    : ZelFxDevManager(nullptr), win(w != nullptr ? w : StovFpgaInterface::Instance().GetStovFpgaMemMap()) {
  if (win)
    for (unsigned ch = 0; ch < stovio::kChannels; ++ch) win->Write16(stovio::Control(ch), 0);
  CtorFinalize("FpgaEncoder", false);
}

LinuxFpgaEncManager::~LinuxFpgaEncManager() {
  // The devices are taken out under the lock and destroyed after it is released.
  ListRemove(this);
  std::vector<ZelDevice*> made;
  {
    std::lock_guard<Mutex> g(mx);
    made.swap(devices);
  }
  for (ZelDevice* d : made) ZelDevice::Destroy(d);
}

uint16_t LinuxFpgaEncManager::UsedChannels() const {
  std::lock_guard<Mutex> g(mx);
  return used;
}

ZelDevice* LinuxFpgaEncManager::AllocateDevice(unsigned index, unsigned kind) {
  // The index is zero-based. A two-phase encoder i uses the channel pair 2i and 2i+1, so
  // TwoPhaseEnc3 takes channel 4 and the pins 0x30.
  if (index >= 16) return nullptr;
  unsigned channel = index;
  uint32_t pins = 1u << index;
  char name[32];
  switch (kind) {
    case kIntDigin: std::snprintf(name, sizeof name, "IntDigin%u", index + 1); break;
    case kOnePhaseEnc: std::snprintf(name, sizeof name, "OnePhaseEnc%u", index + 1); break;
    case kTwoPhaseEnc:
      if (index >= 8) return nullptr;
      channel = 2 * index;
      pins = 3u << channel;
      std::snprintf(name, sizeof name, "TwoPhaseEnc%u", index + 1);
      break;
    default: return nullptr;
  }
  std::lock_guard<Mutex> g(mx);
  // A name that already exists returns that device. A pin overlap refuses: OnePhaseEnc5 (pin 0x10)
  // fails after TwoPhaseEnc3.
  if (ZelDevice* d = ZelDevice::FindExisting(name)) return d;
  if ((used & pins) != 0) return nullptr;
  // Without the driver an input still shows its level; it takes no edges.
  if (kind == kIntDigin) LinuxFpgaInt::Start(win);
  ZelDevice* d = nullptr;
  if (kind == kIntDigin)
    d = ZelDevice::Make<LinuxFpgaDigin>(dstr(name), win, channel);
  else
    d = ZelDevice::Make<LinuxFpgaEncoder>(dstr(name), win, channel, kind == kTwoPhaseEnc);
  if (d == nullptr) return nullptr;
  // An unregistered device is destroyed and its pins stay free.
  if (!d->IsRegistered()) {
    ZelDevice::Destroy(d);
    return nullptr;
  }
  used = static_cast<uint16_t>(used | pins);
  devices.push_back(d);
  return d;
}

ZelDevice* LinuxFpgaEncManager::Create(const dstr& name) {
  static constexpr struct {
    const char* word;
    Kind kind;
  } kKeys[] = {
      {"IntDigin", kIntDigin},
      {"OnePhaseEnc", kOnePhaseEnc},
      {"TwoPhaseEnc", kTwoPhaseEnc},
  };
  // Parsing runs on a copy, since CutMask and CutLong move the pointer. The number must be at
  // least 1 and becomes the zero-based index.
  str_buf<64> copy(name);
  for (const auto& k : kKeys) {
    const char* p = copy.c_str();
    unsigned n = 0;
    if (CutMask(p, k.word) == 1 && CutLong(p, n) == 2 && n >= 1) return AllocateDevice(n - 1, k.kind);
  }
  return nullptr;
}

// ---------------------------------------------------------------- LinuxFpgaInt

namespace {

constexpr char kTaskName[] = "FpgaInt";
constexpr int kTaskPriority = 50;
// How long the exit waits for the task to end.
constexpr int kExitWaitMs = 1000;

Mutex& StartMx() {
  static Mutex m;
  return m;
}
std::atomic<LinuxFpgaInt*> gTask{nullptr};

// The interrupt input of each channel; under ChannelMx, which the task holds
// while it hands an edge to an input, so an input that left the table is
// never called afterwards.
Mutex& ChannelMx() {
  static Mutex m;
  return m;
}
LinuxFpgaDigin* gChannels[stovio::kChannels] = {};

void ShutdownAtExit() {
  LinuxFpgaInt* t = gTask.load();
  // The handler does not stop the task when it runs on the task's own thread.
  if (t == nullptr || pthread_equal(pthread_self(), t->ThreadId())) return;
  LinuxFpgaInt::Shutdown();
}

}  // namespace

LinuxFpgaInt::LinuxFpgaInt(zelplat::RegWindow* w, int f)
    : FpgaEdgeTask(kTaskName, kTaskPriority, w, f, {stovio::kIntStatus, 2, stovio::kStatusBits}) {
  // All 16 bits of the interrupt status word are written before the task may run.
  w->Write16(stovio::kIntStatus, 0xFFFF);
  // Without its wake-up pipe the task could not be stopped: it never runs.
  if (Opened()) ReleaseStart();
}

void LinuxFpgaInt::Deliver(unsigned bit, uint32_t nowMs) {
  std::lock_guard<Mutex> g(ChannelMx());
  // The status bit encodes the channel in bit / 2 and the edge in bit % 2. For example, bit 5 is
  // edge 1 of channel 2.
  if (LinuxFpgaDigin* d = gChannels[bit / 2]) d->Edge(bit % 2, nowMs);
}

void LinuxFpgaInt::ReadError() { std::fputs("error from read()\n", stderr); }

bool LinuxFpgaInt::Start(zelplat::RegWindow* win) {
  std::lock_guard<Mutex> g(StartMx());
  // Once the task exists, further calls succeed without opening the driver again. After a failure
  // the next call tries again.
  if (gTask.load() != nullptr) return true;
  int const f = win != nullptr ? zelplat::OpenBoardDevice("/dev/nalbio", O_RDWR) : -1;
  LinuxFpgaInt* t = f >= 0 ? new LinuxFpgaInt(win, f) : nullptr;
  if (t == nullptr || !t->Opened()) {
    delete t;
    std::fputs("can't open nalbio driver!\n", stderr);
    return false;
  }
  static bool exitArranged = false;
  if (!exitArranged) {
    // The mutex is constructed before atexit registers the handler, so it is destroyed only after
    // the handler has run.
    ChannelMx();   // the table's lock outlives the exit's stop of the task
    exitArranged = true;
    atexit(ShutdownAtExit);
  }
  gTask.store(t);
  return true;
}

void LinuxFpgaInt::Shutdown() {
  std::lock_guard<Mutex> g(StartMx());
  LinuxFpgaInt* t = gTask.load();
  if (t == nullptr) return;
  // If the task does not stop within kExitWaitMs, gTask still points to it and it is not deleted.
  if (!t->Stop(kExitWaitMs)) return;   // left to the end of the process
  gTask.store(nullptr);
  delete t;
}

LinuxFpgaInt* LinuxFpgaInt::Running() { return gTask.load(); }

void LinuxFpgaInt::Attach(unsigned channel, LinuxFpgaDigin* dev) {
  if (channel >= stovio::kChannels) return;
  std::lock_guard<Mutex> g(ChannelMx());
  // Any earlier input on the channel is replaced. Channels outside the table are ignored.
  gChannels[channel] = dev;
}

void LinuxFpgaInt::Detach(unsigned channel, LinuxFpgaDigin* dev) {
  if (channel >= stovio::kChannels) return;
  std::lock_guard<Mutex> g(ChannelMx());
  // The entry is cleared only if it still holds this device, so a newer input on the channel stays
  // attached.
  if (gChannels[channel] == dev) gChannels[channel] = nullptr;
}

namespace stov {
// Made once by the bring-up; it lives for the process.
void MakeEncoderManager() { new LinuxFpgaEncManager(); }
}  // namespace stov
