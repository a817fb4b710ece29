// The domain threads: regulator cycle, connection task, supervisor task.
#include "Zel4/Dev/zeltasks.h"

#include <mutex>

#include "OS/clock.h"
#include "OS/rtc.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Dev/zeldomain.h"
#include "Zel4/Dev/zelinput.h"
#include "Zel4/Sup/supervision.h"
#include "OS/locks.h"

namespace {

// Guards the whole list of ZelTask objects: taskHead and the next field of every task.
Mutex taskListMx;
ZelTask* taskHead = nullptr;   // under taskListMx

// Holds the one regulator task. Its constructor publishes it with release order and its destructor
// clears it; SetInterval, IsMonitorThread and Regulator read it from any thread.
std::atomic<ZelRegTask*> theRegulator{nullptr};
// Each hook is a plain function pointer swapped atomically, so a setter never waits for a pass
// that is still using the old hook.
std::atomic<void (*)()> connStatusHook{nullptr};
std::atomic<void (*)()> mcastHook{nullptr};
std::atomic<void (*)()> polledHook{nullptr};
// Starts on. EnableSupervision, installed as the domain's supervision switch, turns it off and on;
// Pass reads it.
std::atomic<bool> supervisionOn{true};

void RunHook(std::atomic<void (*)()> const& hook) {
  // The hook is loaded once, so the call uses that pointer even if another thread empties the hook
  // between the test and the call.
  void (*h)() = hook.load(std::memory_order_acquire);
  if (h != nullptr) h();
}

// Keeps the shortest and longest of the pass times (us), written by the
// task's own thread only.
void KeepTimes(uint32_t us, std::atomic<uint32_t>& best, std::atomic<uint32_t>& worst) {
  // The load and the store are separate steps, which holds only while the pass thread is the one
  // writer. The starting best of 0x7FFFFFFF lets the first pass set it.
  if (us < best.load(std::memory_order_relaxed)) best.store(us, std::memory_order_relaxed);
  if (us > worst.load(std::memory_order_relaxed)) worst.store(us, std::memory_order_relaxed);
}

}  // namespace

// ------------------------------------------------------------------ ZelTask

ZelTask::ZelTask() {
  std::lock_guard<Mutex> g(taskListMx);
  // The new task goes in at the head, which is why Next walks from newest to oldest.
  next = taskHead;
  taskHead = this;
}

ZelTask::~ZelTask() {
  std::lock_guard<Mutex> g(taskListMx);
  // Walking pointer-to-pointer makes unlinking the head the same assignment as unlinking an inner
  // task. A task that is not found leaves the list unchanged.
  for (ZelTask** p = &taskHead; *p != nullptr; p = &(*p)->next) {
    if (*p == this) {
      *p = next;
      break;
    }
  }
}

ZelTask* ZelTask::Next(const ZelTask* t) {
  // Each step takes the mutex on its own, so a walk is not one snapshot: a task built during a
  // walk joins at the head and is missed.
  std::lock_guard<Mutex> g(taskListMx);
  return t == nullptr ? taskHead : t->next;
}

void ZelTask::ClearStat() {
  // ClearInfo runs without the list mutex, because Next has released it before returning.
  for (ZelTask* t = Next(nullptr); t != nullptr; t = Next(t)) t->ClearInfo();
}

// ------------------------------------------------------------------ ZelRegTask

ZelRegTask::ZelRegTask(int priority, long period, bool start)
    : CyclicTask("Zel Regulator", priority, period, 0) {
  // This is published before SetInterval below, so that call finds this task and sets its period.
  theRegulator.store(this, std::memory_order_release);
  // ZelDevice now asks IsMonitorThread whether a caller runs on this task's thread.
  ZelDevice::SetMonitorThreadTest(&ZelRegTask::IsMonitorThread);
  SetInterval(period);
  if (start) ReleaseStart();
}

ZelRegTask::~ZelRegTask() {
  Stop();
  ZelRegTask* self = this;
  // This clears theRegulator only while it still points at this task, so destroying an older
  // regulator leaves a newer one published.
  theRegulator.compare_exchange_strong(self, nullptr);
}

namespace {

// The regulator cycle's steps, in the order they run (zeltasks.h says what
// each does and which hook fills it).
using CycleStep = void (*)(ZelRegTask& task);
// The array order is the cycle order. Step 1 comes first so that every later step sees MonitorTime
// for this cycle's grid point, not the previous one.
constexpr CycleStep kRegulatorCycle[] = {
    [](ZelRegTask& task) {   // 1. the cycle's time
      ZelDevice::MonitorTime.store(CompactGlobalTime::FromLocal(task.NextStart()).Raw(),
                                   std::memory_order_release);
    },
    [](ZelRegTask&) { ZelHwInputDevice::RefreshInputs(); },   // 2. hardware inputs
    [](ZelRegTask&) { ZelInputDevice::MonitorAll(); },        // 3. monitor pass, regulation
    [](ZelRegTask&) { ZelAlarm::Monitor(true); },             // 4. high-priority supervision
    [](ZelRegTask&) { RunHook(connStatusHook); },             // 5. connection status
    [](ZelRegTask&) { RunHook(mcastHook); },                  // 6. data multicast
};

}  // namespace

void ZelRegTask::DoCycle() {
  for (CycleStep step : kRegulatorCycle) step(*this);
}

void ZelRegTask::SetInterval(long ms) {
  // The refresh and monitor rates are set even before any regulator exists; the period is narrowed
  // to 32 bits.
  ZelHwInputDevice::SetRefreshRate(static_cast<int32_t>(ms));
  ZelInputDevice::SetMonitorRate(static_cast<int32_t>(ms));
  ZelRegTask* reg = theRegulator.load(std::memory_order_acquire);
  if (reg != nullptr) reg->SetPeriod(ms);
}

bool ZelRegTask::IsMonitorThread() {
  ZelRegTask* reg = theRegulator.load(std::memory_order_acquire);
  // This is false before the regulator is built; pthread_equal returns nonzero for the same
  // thread.
  return reg != nullptr && pthread_equal(reg->ThreadId(), pthread_self()) != 0;
}

ZelRegTask* ZelRegTask::Regulator() { return theRegulator.load(std::memory_order_acquire); }

void ZelRegTask::SetConnectionStatusHook(void (*hook)()) { connStatusHook.store(hook, std::memory_order_release); }

void ZelRegTask::SetMulticastHook(void (*hook)()) { mcastHook.store(hook, std::memory_order_release); }

// ------------------------------------------------------------------ ZelSupTask

ZelSupTask::ZelSupTask(int priority, long period, bool start) : Task("Zel Supervisor", priority, 3500) {
  // The period is stored only as the ZelAlarm rate. Interval reads it back, so a later SetRate
  // also changes the sleep in Main.
  SetInterval(period);
  ZelDomain::SetSupervisionSwitch(&ZelSupTask::EnableSupervision);
  if (start) ReleaseStart();
}

ZelSupTask::~ZelSupTask() {
  // The loop tests the flag only between passes, so destruction can wait up to one sleep plus one
  // pass.
  stop.store(true);
  WaitFinished();
  // The switch is removed only after the thread has ended, so no pass runs without it.
  ZelDomain::SetSupervisionSwitch(nullptr);
}

void ZelSupTask::Main() {
  while (!stop.load()) {
    Pass();
    // An interval of 0 or less sleeps 1 ms, so the loop never spins without sleeping.
    linuxHlpSleep(static_cast<unsigned>(Interval() > 0 ? Interval() : 1));
  }
}

void ZelSupTask::Pass() {
  // A skipped pass records no time, so best and worst cover only passes that ran.
  if (!SupervisionEnabled()) return;
  uint32_t const t0 = linuxHlpClockUs();
  ZelAlarm::Monitor(false);
  // The unsigned difference stays right across a wrap of the clock: t0 0xFFFFFFF0 and end 0x10
  // give 0x20, which is 32 us.
  KeepTimes(linuxHlpClockUs() - t0, best, worst);
}

long ZelSupTask::Interval() const { return ZelAlarm::GetRate(); }

void ZelSupTask::ClearInfo() {
  worst.store(0, std::memory_order_relaxed);
  // These are the starting values, so the next pass sets both best and worst.
  best.store(0x7FFFFFFF, std::memory_order_relaxed);
}

void ZelSupTask::EnableSupervision(bool on) { supervisionOn.store(on, std::memory_order_release); }

bool ZelSupTask::SupervisionEnabled() { return supervisionOn.load(std::memory_order_acquire); }

void ZelSupTask::SetInterval(long ms) { ZelAlarm::SetRate(static_cast<int32_t>(ms)); }

// ------------------------------------------------------------------ ZelLinkTask

ZelLinkTask::ZelLinkTask(int priority, long periodMs, bool start)
    : Task("Zel Connections", priority, 3000), period(periodMs) {
  if (start) ReleaseStart();
}

ZelLinkTask::~ZelLinkTask() {
  stop.store(true);
  WaitFinished();
}

void ZelLinkTask::Main() {
  while (!stop.load()) {
    Pass();
    // A period of 0 or less sleeps 1 ms instead.
    linuxHlpSleep(static_cast<unsigned>(period > 0 ? period : 1));
  }
}

void ZelLinkTask::Pass() {
  uint32_t const t0 = linuxHlpClockUs();
  // An empty hook is timed too, so best and worst then show only the cost of the check.
  RunHook(polledHook);
  KeepTimes(linuxHlpClockUs() - t0, best, worst);
}

void ZelLinkTask::ClearInfo() {
  worst.store(0, std::memory_order_relaxed);
  best.store(0x7FFFFFFF, std::memory_order_relaxed);
}

void ZelLinkTask::SetPolledHook(void (*hook)()) { polledHook.store(hook, std::memory_order_release); }
