// Identity of the running application.
#include "sysutil/USERCMD/appinfo.h"
#include "lib/core/lang/lang_str.h"

#include <cstdio>
#include <mutex>
#include "OS/locks.h"

namespace appinfo {
namespace {

// Guards every read and change of the record that Current returns.
Mutex lock;

// The product's application record: the one place that names the program,
// its version and its notice line.
Info Initial() {
  // Value-initialised, so every text is empty and every number 0 before the fields are filled.
  // snprintf cuts a text longer than its field.
  Info i{};
  snprintf(i.name, sizeof i.name, "%s", "ZEL");
  i.major = 4;
  i.minor = 60;
  i.revision = 4;
  i.build = 5;
  // The compile moment of this file, kept until SetBuild replaces it.
  snprintf(i.buildDate, sizeof i.buildDate, "%s", __DATE__);
  snprintf(i.buildTime, sizeof i.buildTime, "%s", __TIME__);
  snprintf(i.notice, sizeof i.notice, "%s", "ZEL process control of the painting robot cabinet");
  snprintf(i.buildName, sizeof i.buildName, "%s", "zelapp");
  return i;
}

Info& Current() {
  // Built on first use. A static local is initialised once even when several threads arrive
  // together.
  static Info info = Initial();
  return info;
}


}  // namespace

void Set(char const* name, int major, int minor, int revision, int build) {
  std::lock_guard<Mutex> g(lock);
  Info& i = Current();
  CopyText(i.name, sizeof i.name, name);
  i.major = major;
  i.minor = minor;
  i.revision = revision;
  i.build = build;
}

void SetBuild(char const* date, char const* time) {
  std::lock_guard<Mutex> g(lock);
  Info& i = Current();
  CopyText(i.buildDate, sizeof i.buildDate, date);
  CopyText(i.buildTime, sizeof i.buildTime, time);
}

void SetBuildName(char const* name) {
  std::lock_guard<Mutex> g(lock);
  CopyText(Current().buildName, sizeof Current().buildName, name);
}

void SetNotice(char const* notice) {
  std::lock_guard<Mutex> g(lock);
  CopyText(Current().notice, sizeof Current().notice, notice);
}

// Returns a copy taken under the lock, so a caller never sees a half-done Set.
Info Get() {
  std::lock_guard<Mutex> g(lock);
  return Current();
}

}  // namespace appinfo
