// The Nalb board's temperature sensor on the I2C bus ("/dev/i2c-0", slave
// 0x48): two bytes, the top 10 bits a count of 0.25 degrees Celsius.
//
// Threads: each reading opens, reads and closes the device on the caller's
// thread (the supervision task of the "Board" device); nothing is shared.
#pragma once

#include <cstdint>

#include "Zel4Drv/Mirt/Safety/safety.h"

class i2cTempReader : public TempReader {
 public:
  static constexpr const char* kDevice = "/dev/i2c-0";
  static constexpr long kSlave = 0x48;

  // 1 with *celsius set, 0 with *celsius 0.0 when the sensor cannot be
  // read. The device is never left open.
  int GetTempCelsius(double* celsius) const override;
  // The device opened and the sensor selected; -1 on failure.
  int OpenDevice() const;
  // True when fd was closed (false for descriptor 0 or a failed close).
  bool CloseDevice(int fd) const;

  // Degrees Celsius of the two bytes read.
  static double Convert(uint8_t high, uint8_t low);
};
