// The node's data directories in tests: "calib/" and "index/" made under a
// scratch directory and handed out through the ZelPath hook for as long as
// the object lives. A test may point either elsewhere by assigning the
// path (ending in "/").
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Zel4/Dev/zelpath.h"

namespace domtest {

class DataDirs {
 public:
  explicit DataDirs(const std::string& base) {
    calib = base + "/calib/";
    index = base + "/index/";
    std::error_code e1, e2;
    std::filesystem::create_directories(calib, e1);
    std::filesystem::create_directories(index, e2);
    EXPECT_FALSE(e1 || e2) << "no data directories under " << base;
    ZelPath::CreatePathHook(Hook);
  }
  ~DataDirs() { ZelPath::CreatePathHook(nullptr); }
  DataDirs(const DataDirs&) = delete;
  DataDirs& operator=(const DataDirs&) = delete;

  inline static std::string calib;
  inline static std::string index;

 private:
  static dstr Hook(ZelPath::Path kind) {
    if (kind == ZelPath::Calibration) return dstr(calib.c_str());
    if (kind == ZelPath::IndexTables) return dstr(index.c_str());
    return dstr("");
  }
};

}  // namespace domtest
