// "tpuboot": connects the calling shell session transparently to the TPU's
// serial port. The PPP daemon ("zerezapppd stop") gives the port up, its
// device path comes from "zerezapppd getport"; the session's terminals and
// the port run raw (the port at 115200 baud) and every byte is copied both
// ways until the session's input ends; then the terminals get their
// attributes back and "zerezapppd start" brings the PPP link up again, also
// after a failure.
//
// Results: 0 the session ran and ended; 3 an argument was given (nothing
// is done); 4 the daemon did not stop, the port did not open or broke, or
// the daemon did not start again.
//
// Threads: the session runs in the calling shell's thread and holds it
// until its input ends.
#pragma once

#include <termios.h>

#include <cstdio>

#include "sysutil/USERCMD/usercmd.h"

namespace tpu {

// One descriptor of a transparent session: saves the terminal attributes
// when made and gives them back when destroyed. The first error text is
// kept (and logged); the descriptor is not closed here.
class fd_holder {
 public:
  fd_holder(const char* name, int fd);
  ~fd_holder();
  fd_holder(const fd_holder&) = delete;
  fd_holder& operator=(const fd_holder&) = delete;

  // Raw mode: no echo, no line editing, no signals, bytes as they come.
  bool set_rawmode();
  // 115200 baud.
  bool set_baudrate();
  // Reads at most 2048 bytes and writes them all to other: "read error"
  // here when nothing or an error was read, "write error" on other when
  // fewer were written.
  bool copyto(fd_holder& other);
  // Keeps the first text and logs it with the system error text.
  void setstatus(const char* text);

  int fd() const { return desc; }
  const char* status() const { return error; }
  bool failed() const { return error != nullptr; }

 private:
  int desc;
  const char* name;
  const char* error = nullptr;
  termios saved{};
  bool haveSaved = false;
};

class TpuBootCmd : public UserCmd {
 public:
  TpuBootCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
  // The session on the descriptors of the shell's streams.
  static int Session(int in, int out);
};

// Creates the command "tpuboot" once; later calls do nothing.
void TpuBootInit();

}  // namespace tpu
