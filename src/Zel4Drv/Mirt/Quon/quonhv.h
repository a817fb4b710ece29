// What the maintenance shell asks of the high-voltage controller device of
// a QUON board, whichever variant the board is (telegrams or dual-port
// RAM): the cascade test and its information, the test output, the
// "option.key" switch and the state of the DSP link.
//
// The device makes itself known with SetCurrent once it is built; the
// shell finds it with Current(). There is at most one per process.
#pragma once

#include <cstdio>

class QuonHvDevice {
 public:
  virtual ~QuonHvDevice() = default;

  // The board's device, null while there is none.
  static QuonHvDevice* Current();

  // Runs the cascade test on the board and gives its class: 0 reading
  // failed, 1 not connected, 2 "10A", 3 "2or4A", 4 shorted, 5 unknown.
  virtual int TestCascade() = 0;
  // The ranges (with debug), the last measured value, the configured and
  // the connected cascade.
  virtual void DumpCascadeInfo(FILE* out, bool debug) = 0;
  // Switches the cascade test output.
  virtual void cascade_test_on(bool on) = 0;
  // Empties "option.key", or with write puts "skip_testcascade" into it;
  // false when the file could not be written.
  virtual bool cascade_test_skip(bool write) = 0;
  // "watchdog failed", "dsp boot failed" or "Ok", each with a line break.
  virtual void DspCommStatus(FILE* out) = 0;

 protected:
  // Called by the device once it is built (null when it goes away).
  static void SetCurrent(QuonHvDevice* dev);
};
