// Pseudo-terminals for tests, and reading a descriptor (terminal or socket)
// until an expected text has arrived.
//
// Everything here is for the test's own thread. Nothing touches the test
// program's own terminal: the pair is new and is nobody's controlling
// terminal.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace zeltest {

// Reads from fd, appending to got, until done() holds, the time-out passes
// or a read finds the end or fails (then closed turns true). Checks done()
// before reading at all; the result is done().
template <class F>
bool ReadFdUntil(int fd, std::string& got, bool& closed, F done, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0 || closed) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      closed = true;
      return done();
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// A pseudo-terminal pair. The test writes and reads the master side; the
// code under test gets the slave side (as streams or the descriptor). Both
// descriptors still held are closed at the end. master < 0 when the system
// has no pseudo-terminals to give; Ok() is false when either side failed.
class Pty {
 public:
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    char name[64];
    if (master >= 0 && (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0)) {
      CloseMaster();   // no usable pair: master < 0 tells so
    }
    if (master >= 0) slave = open(name, O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    CloseMaster();
    if (slave >= 0) close(slave);
  }
  Pty(Pty const&) = delete;
  Pty& operator=(Pty const&) = delete;

  bool Ok() const { return master >= 0 && slave >= 0; }

  // A stream on a copy of the slave; the caller closes it.
  FILE* Stream(char const* mode) const { return fdopen(dup(slave), mode); }
  // Unbuffered input and output streams on the slave, handed over to the
  // caller (or the session given them) together with the slave itself.
  void Streams(FILE** in, FILE** out) {
    *in = fdopen(slave, "r");
    *out = fdopen(dup(slave), "w");
    setvbuf(*in, nullptr, _IONBF, 0);
    setvbuf(*out, nullptr, _IONBF, 0);
    slave = -1;
  }

  // The slave's settings now.
  termios Attr() const {
    termios t{};
    tcgetattr(slave, &t);
    return t;
  }
  // Raw mode on the slave: bytes pass unchanged both ways, no echo.
  bool Raw() const {
    termios t = Attr();
    cfmakeraw(&t);
    return tcsetattr(slave, TCSANOW, &t) == 0;
  }

  // Writes s to the master: what the code under test reads next.
  bool Send(std::string const& s) const {
    return write(master, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  }
  // Reads from the master until want has appeared in everything read so
  // far (kept in got), the slave side is gone or the time-out passes.
  bool ReadUntil(std::string const& want, int timeoutMs = 10000) {
    return ReadFdUntil(master, got, closed, [&] { return got.find(want) != std::string::npos; }, timeoutMs);
  }
  // Hangs up: the slave's reads fail from now on.
  void CloseMaster() {
    if (master >= 0) close(master);
    master = -1;
  }

  int master = -1;
  int slave = -1;
  std::string got;
  bool closed = false;
};

}  // namespace zeltest
