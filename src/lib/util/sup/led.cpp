/*
 * Drives the LED patterns as one alarm job. The public setters store mode, times and counters
 * under mx, cancel any earlier event and schedule the first event with Set. Each StartJob event
 * moves the pattern on, updates shown, writes it through Show and schedules the next event.
 * DeviceNetLed sends writes to a board function kept in one process-wide atomic, so installing
 * that function needs no lock.
 */
#include "lib/util/sup/led.h"

#include <atomic>

#include "OS/clock.h"
#include "OS/locks.h"

namespace {

// Phase lengths of the short flashes. The on phase that reaches the count uses stepTime instead.
constexpr uint32_t kFlashOnMs = 75;
constexpr uint32_t kFlashOffMs = 300;

// Shared by every DeviceNetLed. The release store in SetBoardLedSet pairs with the acquire load in
// setled.
std::atomic<DeviceNetLed::BoardLedSet> boardLedSet{nullptr};

}  // namespace

// ---------------------------------------------------------------- LED

LED::LED() : AlarmJob(AlarmJobPriMed, "LED") {}

LED::~LED() { Cancel(0); }

void LED::setled(bool) {}

void LED::Show() {
  bool v;
  {
    std::lock_guard<Mutex> lock(mx);
    v = shown;
  }
  for (;;) {
    setled(v);
    // The lock is held only for the comparison and is released at the end of each pass, before the
    // next setled.
    std::lock_guard<Mutex> lock(mx);
    if (shown == v) return;
    v = shown;
  }
}

void LED::set(bool on) {
  // Cancel runs before mx is taken. It waits for a running StartJob, which takes mx itself, so
  // holding mx here would leave both waiting.
  Cancel(0);
  {
    std::lock_guard<Mutex> lock(mx);
    mode = ModeSteady;
    state = on;
    shown = on;
  }
  Show();
}

void LED::toggle() {
  {
    std::lock_guard<Mutex> lock(mx);
    state = !state;
    shown = state;
  }
  Show();
}

void LED::pulse(uint16_t on_ms, uint16_t off_ms) {
  if (on_ms == 0) return set(false);
  if (off_ms == 0) return set(true);
  Cancel(0);
  {
    std::lock_guard<Mutex> lock(mx);
    onTime = on_ms;
    offTime = off_ms;
    mode = ModePulse;
  }
  // The first event inverts the current state, so pulse itself does not change what the LED shows.
  Set(linuxHlpClockMs() + on_ms);
}

void LED::flash(uint16_t n) { StartCounted(n, ModeFlash); }

void LED::burst(uint16_t n) { StartCounted(n, ModeBurst); }

void LED::StartCounted(uint16_t n, PatternMode counted) {
  if (n == 0) return set(false);
  Cancel(0);
  uint32_t step;
  {
    std::lock_guard<Mutex> lock(mx);
    flashCount = n;
    flashCounter = 0;
    mode = counted;
    // stepTime is read under the lock. The first counted event comes stepTime (1000 ms unless
    // changed) after the call.
    step = stepTime;
  }
  Set(linuxHlpClockMs() + step);
}

bool LED::State() const {
  std::lock_guard<Mutex> lock(mx);
  return state;
}

LED::PatternMode LED::Mode() const {
  std::lock_guard<Mutex> lock(mx);
  return mode;
}

void LED::StartJob() {
  uint32_t delay = 0;
  bool rearm = true;
  {
    std::lock_guard<Mutex> lock(mx);
    switch (mode) {
      case ModeSteady:
        return;
      case ModePulse:
        state = !state;
        delay = state ? onTime : offTime;
        break;
      case ModeFlash:
        state = !state;
        // The counter rises only on off-to-on changes, so it counts on phases. Example flash(2)
        // from off: on 75, off 300, then the second on phase hits the count, resets it and lasts
        // stepTime, then off 300 and the cycle repeats.
        flashCounter = static_cast<uint16_t>(flashCounter + (state ? 1 : 0));
        if (flashCounter == flashCount) {
          flashCounter = 0;
          delay = stepTime;
        } else {
          delay = state ? kFlashOnMs : kFlashOffMs;
        }
        break;
      case ModeBurst:
        // Example burst(2) from off: on, off, on, each 1000 ms, then this branch.
        if (flashCounter == flashCount) {
          // The last on phase is over: off, the stored state stays on.
          shown = false;
          mode = ModeSteady;
          rearm = false;
          break;
        }
        state = !state;
        flashCounter = static_cast<uint16_t>(flashCounter + (state ? 1 : 0));
        delay = stepTime;
        break;
    }
    // When a burst ends, shown has already been set false and state is left alone. So only a
    // running pattern copies state into shown.
    if (mode != ModeSteady) shown = state;
  }
  Show();
  // A set() or new pattern meanwhile cancelled this run: the Set is ignored.
  if (rearm) Set(linuxHlpClockMs() + delay);
}

LED& LED::NoLed() {
  static LED* const led = new LED;
  return *led;
}

// ---------------------------------------------------------------- DeviceNetLed

DeviceNetLed::DeviceNetLed(int led) : frontLed(led) {}

DeviceNetLed::~DeviceNetLed() { Cancel(0); }

void DeviceNetLed::SetBoardLedSet(BoardLedSet fn) { boardLedSet.store(fn, std::memory_order_release); }

void DeviceNetLed::setled(bool on) {
  BoardLedSet fn = boardLedSet.load(std::memory_order_acquire);
  // The int the board function returns is ignored.
  if (fn) fn(frontLed, on ? 1 : 0);
}
