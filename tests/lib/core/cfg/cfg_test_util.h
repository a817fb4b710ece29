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

#include "OS/elog.h"
#include "lib/core/cfg/cfgdomain.h"
#include "lib/core/cfg/cfgtype.h"

namespace cfgtest {

// One configuration event (module 13) with its arguments as text.
struct Event {
  int code = 0;
  std::vector<std::string> args;
};

class EventRecorder : public ElogSubscriber {
 public:
  EventRecorder() : ElogSubscriber(ElogSubscriber::Deferred{}) { Subscribe(); }
  ~EventRecorder() override { Unsubscribe(); }

  void Notify(uint32_t, int module, int, int code, int count, TagVaList* args) override {
    if (module != 13) return;
    Event e;
    e.code = code;
    for (int i = 0; i < count; ++i) {
      char buf[200];
      TagVaListSPrintF(buf, sizeof buf, args[i]);
      e.args.push_back(buf);
    }
    std::lock_guard<std::mutex> lock(mx);
    events.push_back(e);
  }

  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mx);
    return events;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mx);
    events.clear();
  }

 private:
  std::mutex mx;
  std::vector<Event> events;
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
class InText {
 public:
  explicit InText(std::string const& s) : text(s) {
    f = fmemopen(text.empty() ? nullptr : text.data(), text.empty() ? 1 : text.size(), "r");
  }
  ~InText() {
    if (f != nullptr) fclose(f);
  }
  InText(InText const&) = delete;
  InText& operator=(InText const&) = delete;
  FILE* get() const { return f; }

 private:
  std::string text;
  FILE* f = nullptr;
};

// Collects what is written to a stream.
class OutText {
 public:
  OutText() { f = open_memstream(&buf, &size); }
  ~OutText() {
    if (f != nullptr) fclose(f);
    free(buf);
  }
  OutText(OutText const&) = delete;
  OutText& operator=(OutText const&) = delete;
  FILE* get() const { return f; }
  std::string str() {
    fflush(f);
    return std::string(buf, size);
  }

 private:
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = nullptr;
};

inline int ScanText(std::string const& text, char const* file = "test.cfg", FILE* echo = nullptr) {
  InText in(text);
  return CfgDomain::Scan(file, in.get(), echo);
}

// Temporary directory removed with everything in it. Made under "/tmp" so
// that a pattern in it stays within the directory length that listings take.
class TempDir {
 public:
  TempDir() {
    std::string t = "/tmp/zelcfg.XXXXXX";
    std::vector<char> b(t.begin(), t.end());
    b.push_back(0);
    if (mkdtemp(b.data()) != nullptr) path = b.data();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  TempDir(TempDir const&) = delete;
  TempDir& operator=(TempDir const&) = delete;

  std::string Write(std::string const& name, std::string const& text) const {
    std::string p = path + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  std::string path;
};

inline std::string ReadFile(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace cfgtest
