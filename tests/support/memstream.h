// Streams in memory for tests: an output whose text the test reads and an
// input that reads given bytes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zeltest {

class MemOut {
 public:
  MemOut() : f(open_memstream(&buf, &len)) {}
  ~MemOut() {
    if (f) fclose(f);
    free(buf);
  }
  MemOut(MemOut const&) = delete;
  MemOut& operator=(MemOut const&) = delete;
  FILE* get() const { return f; }
  std::string Text() {
    fflush(f);
    return std::string(buf, len);
  }

 private:
  char* buf = nullptr;
  size_t len = 0;
  FILE* f;
};

class MemIn {
 public:
  explicit MemIn(std::string const& text) : data(text) {
    f = data.empty() ? fopen("/dev/null", "r") : fmemopen(data.data(), data.size(), "r");
  }
  ~MemIn() { fclose(f); }
  MemIn(MemIn const&) = delete;
  MemIn& operator=(MemIn const&) = delete;
  FILE* get() const { return f; }

 private:
  std::string data;
  FILE* f;
};

}  // namespace zeltest
