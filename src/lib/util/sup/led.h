// Status LEDs: steady, flashing, pulsing and burst patterns, the same for
// every LED of the system. A pattern runs as a timed job on the medium
// level; what switches the physical LED is the virtual hook setled.
//
// Patterns (times in ms):
// - pulse(on, off): each event inverts the LED; it stays on for `on` and
//   off for `off`. Endless.
// - flash(n): n - 1 short flashes (on 75, off 300) and then an n-th on
//   phase held for 1000, then the cycle starts again. Endless.
// - burst(n): the LED changes every 1000 ms; after its n-th on phase (also
//   held for 1000) it is switched off and the pattern ends. The stored state
//   stays on, so a later toggle() stores off and writes off once more.
// The first event of a pattern comes one on time (pulse) or 1000 ms
// (flash, burst) after the call, and inverts whatever the LED shows then.
//
// Threads: every operation may be called from any thread, also while a
// pattern runs on the medium job thread. set(), pulse(), flash() and burst()
// first cancel the pattern's job and wait for an event being run (at once
// on the medium job thread itself); the new setting then holds. toggle()
// leaves a running pattern going. Mode, times and counters are kept under a
// short lock that is never held while setled is called. setled may be
// called from two threads at once (a caller's and the job thread), but the
// last value written is always the one the LED is to show: a writer that
// finds the wanted value changed while it wrote writes again.
//
// setled must not call operations of its own LED. A derived class whose
// setled uses its own members calls Cancel(0) first thing in its destructor.
#pragma once

#include <cstdint>
#include <mutex>

#include "OS/alarm.h"
#include "OS/locks.h"

class LED : public AlarmJob {
 public:
  enum PatternMode : uint8_t { ModeSteady = 0, ModeFlash = 1, ModePulse = 2, ModeBurst = 3 };

  LED();
  ~LED() override;

  // Cancels any pattern, stores the state and writes it.
  void set(bool on);
  // Inverts the stored state and writes it; a running pattern goes on.
  void toggle();
  // on_ms 0: set(false); off_ms 0: set(true); else the pulse pattern.
  void pulse(uint16_t on_ms, uint16_t off_ms);
  // n 0: set(false); else the flash pattern of n.
  void flash(uint16_t n);
  // n 0: set(false); else the burst of n.
  void burst(uint16_t n);

  bool State() const;          // the stored state (true: on)
  PatternMode Mode() const;    // steady once a burst has ended

  // The pattern's event, on the medium job thread.
  void StartJob() override;

  // An LED with the empty hook for users that need an LED but have none to
  // drive. Made at first use and never destroyed, so it may be used until
  // the process ends (exit handlers included).
  static LED& NoLed();

 protected:
  // Switches the physical LED; empty here.
  virtual void setled(bool on);

 private:
  // Writes `shown` until what was written last is still the wanted value.
  void Show();
  // flash and burst: n events counted from the step time on (0: off).
  void StartCounted(uint16_t n, PatternMode counted);

  mutable Mutex mx;       // the fields below
  PatternMode mode = ModeSteady;
  bool state = false;
  uint16_t onTime = 0;
  uint16_t offTime = 0;
  uint16_t flashCount = 0;
  uint16_t flashCounter = 0;
  uint32_t stepTime = 1000;
  bool shown = false;          // what the physical LED is to show
};

// A front LED of the board, switched through the board support's LED
// function with the LED's number.
class DeviceNetLed : public LED {
 public:
  // The board support's LED switch: led number, on (1) or off (0).
  typedef int (*BoardLedSet)(int led, int on);

  explicit DeviceNetLed(int frontLed);
  ~DeviceNetLed() override;

  int FrontLed() const { return frontLed; }

  // Installed by the board support once it can switch the front LEDs
  // (null removes it). Until one is installed, writing an LED does nothing.
  // Any thread; takes effect for the next write.
  static void SetBoardLedSet(BoardLedSet fn);

 protected:
  void setled(bool on) override;

 private:
  int frontLed;
};
