// "tpuboot": the transparent connection to the TPU's serial port.
#include "Zel4Drv/Nalb/Tpu/tpuboot.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "OS/log.h"
#include "lib/core/sys/system.h"

namespace tpu {
namespace {

constexpr const char* kTpuBootSource = "TpuBoot";
constexpr size_t kTpuCopyMax = 2048;

// The TPU port's device path from "zerezapppd getport"; false when none.
bool TpuBootLookupPort(char (&path)[32]) {
  FILE* f = System::Execute_fp("zerezapppd getport");
  if (f == nullptr) return false;
  bool const found = fscanf(f, "%31s", path) == 1;
  fclose(f);
  return found;
}

}  // namespace

// ------------------------------------------------------------ fd_holder

fd_holder::fd_holder(const char* holderName, int fd) : desc(fd), name(holderName) {
  // A descriptor whose attributes cannot be read, such as one that is not a terminal, makes this
  // holder failed from the start. Raw mode is then skipped for it. For input or output, the
  // session loop also ends at once without a failure text.
  if (tcgetattr(desc, &saved) == 0)
    haveSaved = true;
  else
    setstatus("save attribs failed");
}

fd_holder::~fd_holder() {
  // Attributes are put back only when they were saved, so a descriptor that never had them read is
  // left as it is.
  if (haveSaved && tcsetattr(desc, TCSANOW, &saved) != 0)
    Log::Msg(Log::Error, kTpuBootSource, "%s-stream : %s (%s)", name, "restore attribs failed", strerror(errno));
}

bool fd_holder::set_rawmode() {
  termios t{};
  if (tcgetattr(desc, &t) != 0) {
    setstatus("get attribs failed");
    return false;
  }
  // VMIN 1 with VTIME 0 makes read wait for at least one byte with no timer, so a read after poll
  // returns what has arrived.
  cfmakeraw(&t);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(desc, TCSANOW, &t) != 0) {
    setstatus("set rawmode attribs failed");
    return false;
  }
  return true;
}

bool fd_holder::set_baudrate() {
  termios t{};
  // The attributes are read again here, so the raw mode set just before is kept while both
  // directions change to 115200.
  if (tcgetattr(desc, &t) != 0 || cfsetispeed(&t, B115200) != 0 || cfsetospeed(&t, B115200) != 0) {
    setstatus("configure baudrate failed");
    return false;
  }
  if (tcsetattr(desc, TCSANOW, &t) != 0) {
    setstatus("set baudrate attribs failed");
    return false;
  }
  return true;
}

bool fd_holder::copyto(fd_holder& other) {
  char buffer[kTpuCopyMax];
  ssize_t const n = read(desc, buffer, sizeof buffer);
  // A result of 0 is the end of the stream, for example the session's input closing. errno is
  // cleared so the logged system text does not come from an earlier call. The holder becomes
  // failed either way.
  if (n <= 0) {
    if (n == 0) errno = 0;
    setstatus("read error");
    return false;
  }
  size_t done = 0;
  while (done < static_cast<size_t>(n)) {
    ssize_t const w = write(other.desc, buffer + done, static_cast<size_t>(n) - done);
    // An interrupted write is retried. A partial write is continued from done until all n bytes
    // are out.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      other.setstatus("write error");
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

void fd_holder::setstatus(const char* text) {
  // Only the first text is kept and logged, so status() reports the original cause, not what
  // followed from it.
  if (error != nullptr) return;
  error = text;
  Log::Msg(Log::Error, kTpuBootSource, "%s-stream : %s (%s)", name, text, strerror(errno));
}

// ------------------------------------------------------------ command

TpuBootCmd::TpuBootCmd() : UserCmd("tpuboot", "Set up a transparent connection to the TPU (stops PPP stack)") {}

int TpuBootCmd::Execute(TokenList& words, FILE* in, FILE* out) {
  // Any word after the command name is refused before the daemon is touched.
  if (words.Count() > 1) return CMD_ILLEGAL_PARAM;
  // Pending stdio output goes out first, because the session writes to the raw descriptor behind
  // out directly.
  fflush(out);
  return Session(fileno(in), fileno(out));
}

int TpuBootCmd::Session(int in, int out) {
  // If the daemon does not stop, nothing else happens and no restart is tried.
  if (!System::Execute("zerezapppd stop", nullptr)) {
    Log::Msg(Log::Error, kTpuBootSource, "stop PPP daemon failed");
    return CMD_FAILED;
  }
  const char* failure = nullptr;
  char path[32] = "";
  int port = -1;
  if (!TpuBootLookupPort(path)) {
    failure = "lookup tpuport failed";
  } else {
    // A descriptor below 0 is the failure; 0 is a descriptor like any other.
    port = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (port < 0) failure = "open tpuport failed";
  }
  // The holders live in an inner scope, so their destructors restore the terminals before the port
  // is closed below.
  if (port >= 0) {
    {
      fd_holder tpu("tpu", port);
      fd_holder input("input", in);
      fd_holder output("output", out);
      for (fd_holder* h : {&tpu, &input, &output})
        if (!h->failed()) h->set_rawmode();
      if (!tpu.failed()) tpu.set_baudrate();
      for (;;) {
        // A failed input or output ends the session without a failure text, which is how end of
        // input finishes it normally. A failed TPU stream counts as a failure.
        if (input.failed() || output.failed()) break;
        if (tpu.failed()) {
          failure = "tpu stream broken";
          break;
        }
        // poll, not select: the descriptors may lie above FD_SETSIZE.
        pollfd wait[2] = {{port, POLLIN, 0}, {in, POLLIN, 0}};
        int const r = poll(wait, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          failure = "select failed";
          break;
        }
        if (wait[0].revents != 0) tpu.copyto(output);
        // Input is copied only while the TPU and output streams are still good, so a broken side
        // is never written again.
        if (wait[1].revents != 0 && !tpu.failed() && !output.failed()) input.copyto(tpu);
      }
      // The holders give the terminals their attributes back here.
    }
    close(port);
  }
  if (failure != nullptr) Log::Msg(Log::Error, kTpuBootSource, "%s", failure);
  // The restart runs on every path past a successful stop, including a failed lookup or open.
  if (!System::Execute("zerezapppd start", nullptr)) {
    Log::Msg(Log::Error, kTpuBootSource, "start PPP daemon failed");
    return CMD_FAILED;
  }
  return failure != nullptr ? CMD_FAILED : CMD_OK;
}

void TpuBootInit() {
  static std::once_flag once;
  // call_once makes the command object exactly once even when several threads call this at the
  // same time.
  std::call_once(once, [] { new TpuBootCmd; });
}

}  // namespace tpu
