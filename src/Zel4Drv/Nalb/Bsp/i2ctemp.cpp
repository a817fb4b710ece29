// The Nalb board's temperature sensor.
#include "Zel4Drv/Nalb/Bsp/i2ctemp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "OS/platform/platform.h"

double i2cTempReader::Convert(uint8_t high, uint8_t low) {
  // The two bytes are joined high byte first and shifted right by 6, which keeps the top 10 bits;
  // e.g. 0x19, 0x40 gives 0x1940 >> 6 = 101 counts, 25.25 degrees.
  unsigned const count = ((static_cast<unsigned>(high) << 8) | low) >> 6;
  return count * 0.25;
}

int i2cTempReader::OpenDevice() const {
  int const fd = zelplat::OpenBoardDevice(kDevice, O_RDONLY);
  if (fd < 0) return -1;
  if (zelplat::DriverCall(fd, zelplat::DriverRequest::I2cSlave, kSlave) < 0) {
    CloseDevice(fd);
    return -1;
  }
  return fd;
}

bool i2cTempReader::CloseDevice(int fd) const {
  if (fd == 0) return false;
  return close(fd) == 0;
}

int i2cTempReader::GetTempCelsius(double* celsius) const {
  if (celsius == nullptr) return 0;
  *celsius = 0.0;
  int const fd = OpenDevice();
  if (fd < 0) return 0;
  uint8_t bytes[2];
  ssize_t n;
  // A read cut short by a signal (EINTR) is retried; any other failure or a short read ends with
  // 0.
  do {
    n = read(fd, bytes, sizeof bytes);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof bytes)) {
    CloseDevice(fd);
    return 0;
  }
  *celsius = Convert(bytes[0], bytes[1]);
  // A failed close gives 0 even though *celsius already holds the reading.
  return CloseDevice(fd) ? 1 : 0;
}
