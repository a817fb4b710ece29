// Helpers of the configuration tests: a small test domain with an object
// type that keeps its objects in a vector, a probe type that runs a test's
// code as CreateInstance, a recorder of configuration events and text
// streams in memory.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/core/cfg/cfgcodes.h"
#include "OS/elog.h"
#include "lib/core/cfg/cfgdomain.h"
#include "lib/core/cfg/cfgtype.h"
#include "tests/support/event_recorder.h"
#include "tests/support/memstream.h"
#include "tests/support/scratch_dir.h"

namespace cfgtest {

// One configuration event (module 13) with its arguments as text.
using Event = zeltest::ElogEvent;

// Records the configuration events.
class EventRecorder : public zeltest::EventRecorder {
 public:
  EventRecorder() : zeltest::EventRecorder(Module(kCfgElogModule)) {}
};

// An object of the test type.
struct Item {
  std::string name;
  int32_t gain = 0;
  float ratio = 0;
  std::string mode;
  bool on = false;
  bool operator==(Item const&) const = default;
};

// Type "ITEM": -Gain (long), -Ratio (float), -Mode (string), -On (flag),
// the object's name is the first token left; "-Fail" makes it refuse the line.
class ItemType : public CfgTypeBase {
 public:
  explicit ItemType(char const* keyword = "ITEM") : CfgTypeBase(keyword) {}

  unsigned InstanceCount() override { return static_cast<unsigned>(items.size()); }
  bool GetInstanceName(unsigned i, dstr* n) override {
    if (i >= items.size()) return false;
    *n = items[i].name.c_str();
    return true;
  }
  bool CreateInstance() override {
    if (GetBool("Fail")) {
      CfgMessage("refused");
      return false;
    }
    Item it;
    GetLong("Gain", &it.gain);
    GetFloat("Ratio", &it.ratio);
    dstr mode;
    if (GetString("Mode", &mode)) it.mode = mode.c_str();
    it.on = GetBool("On");
    CfgToken* t = CurrentTokens();
    if (t == nullptr || t->Count() == 0) {
      CfgMessage("no name");
      return false;
    }
    it.name = (*t)[0].Text().c_str();
    (*t)[0].Remove();
    items.push_back(it);
    return true;
  }
  bool RecallInstance(unsigned i) override {
    if (i >= items.size()) return false;
    Item const& it = items[i];
    CurrentTokens()->Add(dstr(it.name.c_str()), 1, 0);
    PutLong("Gain", it.gain);
    PutFloat("Ratio", it.ratio);
    PutString("Mode", dstr(it.mode.c_str()));
    PutBool("On", it.on);
    return true;
  }

  std::vector<Item> items;
};

// Type whose CreateInstance is the test's own code.
class ProbeType : public CfgTypeBase {
 public:
  explicit ProbeType(char const* keyword = "PROBE") : CfgTypeBase(keyword) {}
  unsigned InstanceCount() override { return 0; }
  bool GetInstanceName(unsigned, dstr*) override { return false; }
  bool CreateInstance() override { return create ? create(*this) : true; }
  std::function<bool(ProbeType&)> create;
};

// Domain "TST" version 2 with the types ITEM and PROBE.
struct TestDomain {
  CfgDomain domain{"TST", 2, 0};
  ItemType item;
  ProbeType probe;
  TestDomain() {
    domain.AddType(&item);
    domain.AddType(&probe);
  }
};

// Reads text through a stream in memory.
using InText = zeltest::MemIn;

// Collects what is written to a stream.
class OutText : public zeltest::MemOut {
 public:
  std::string str() { return Text(); }
};

inline int ScanText(std::string const& text, char const* file = "test.cfg", FILE* echo = nullptr) {
  InText in(text);
  return CfgDomain::Scan(file, in.get(), echo);
}

// Keeps an object made by a load reachable to the end of the test program:
// for objects that devices or connections living on may still refer to.
inline void KeepReachable(void* object) {
  static std::vector<void*>* kept = new std::vector<void*>;   // never freed
  kept->push_back(object);
}

// Reads body as a whole file of the domain named: its header line first,
// "CFG_END" last.
inline int LoadDomain(char const* domain, std::string const& body, char const* file = "test.cfg") {
  std::string const end = body.empty() || body.back() == '\n' ? "CFG_END\n" : "\nCFG_END\n";
  return ScanText(std::string(domain) + ":CFG_2.0::\n" + body + end, file);
}

// What "cfg dump" writes for the domain named.
inline std::string DumpDomain(char const* domain) {
  OutText text;
  EXPECT_TRUE(CfgDomain::Dump(text.get(), domain, nullptr, nullptr));
  return text.str();
}

// The texts of the type messages and token errors recorded so far, in
// order; the recorder is cleared.
inline std::vector<std::string> TakeMessages(EventRecorder& rec) {
  std::vector<std::string> m;
  for (const auto& e : rec.Events())
    if ((e.code == cfgevent::TypeMessage || e.code == cfgevent::TokenError) && !e.args.empty())
      m.push_back(e.args[0]);
  rec.Clear();
  return m;
}

// Temporary directory removed with everything in it. Made under "/tmp" so
// that a pattern in it stays within the directory length that listings take.
class TempDir : public ScratchDir {
 public:
  TempDir() : ScratchDir("zelcfg.") {}

  std::string Write(std::string const& name, std::string const& text) const {
    std::string p = path + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
};

using zeltest::ReadFile;

}  // namespace cfgtest
