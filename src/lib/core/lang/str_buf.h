// Fixed-capacity string: a plain array of N characters, always
// NUL-terminated, so it holds at most N-1 characters; longer texts are cut.
#pragma once

#include "lib/core/lang/dstr.h"

template <unsigned N>
class str_buf {
  static_assert(N > 0, "str_buf needs room for the NUL");

 public:
  str_buf() { buf[0] = 0; }
  str_buf(char const* s) { assign(s); }
  str_buf(dstr const& s) { s.CopyTo(buf, N); }
  str_buf& operator=(char const* s) {
    assign(s);
    return *this;
  }
  str_buf& operator=(dstr const& s) {
    s.CopyTo(buf, N);
    return *this;
  }

  operator char const*() const { return buf; }
  operator char*() { return buf; }
  char const* c_str() const { return buf; }
  char* data() { return buf; }
  static constexpr unsigned capacity() { return N; }

 private:
  // Copies at most N-1 characters; a null source gives the empty string.
  // The copy runs forward, so a source inside this buffer is safe.
  void assign(char const* s) {
    unsigned i = 0;
    if (s != nullptr)
      for (; i < N - 1 && s[i] != 0; ++i) buf[i] = s[i];
    buf[i] = 0;
  }

  char buf[N];
};
