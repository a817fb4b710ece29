// The process's file-size limit lowered for a part of a test, as a node
// runs under "prlimit --fsize": SIGXFSZ is ignored as the program's
// start-up ignores it, so a write beyond the limit fails with EFBIG. Both
// are put back when the object ends. The limit holds for every thread of
// the test process: keep the part short.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace zeltest {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ok = getrlimit(RLIMIT_FSIZE, &old) == 0 && sigaction(SIGXFSZ, &ignore, &before) == 0;
    struct rlimit now = old;
    now.rlim_cur = bytes;
    ok = ok && setrlimit(RLIMIT_FSIZE, &now) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &before, nullptr);
  }
  FileSizeLimit(FileSizeLimit const&) = delete;
  FileSizeLimit& operator=(FileSizeLimit const&) = delete;

  // Whether the limit is in force.
  bool Set() const { return ok; }

 private:
  struct rlimit old {};
  struct sigaction before {};
  bool ok = false;
};

}  // namespace zeltest
