// Helpers of the filter tests: a filter user with a path and sample rate of
// the test's choosing.
#pragma once

#include <string>

#include "filters/filter.h"

namespace flttest {

class TestUser : public FilterUser {
 public:
  explicit TestUser(std::string path, int32_t rateMs = 16) : path(std::move(path)), rate(rateMs) {}
  ~TestUser() override { Leave(); }
  dstr Path() const override { return dstr(path.c_str()); }
  int32_t SampleRate() const override { return rate; }

  std::string path;
  int32_t rate;
};

}  // namespace flttest
