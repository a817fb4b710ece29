// "ver": board, board support, application and module versions; and the
// number formatting of sizes and speeds that it shares with the start-up.
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>

#include "OS/platform/platform.h"
#include "lib/core/sys/moduleinfo.h"
#include "sysutil/USERCMD/appinfo.h"
#include "sysutil/USERCMD/cmd_util.h"
#include "sysutil/USERCMD/stdcmds.h"

namespace {

// Board support's name and version (major in the high byte).
constexpr uint16_t kBspVersion = 0x0100;

// Used only when the board support has not reported its own name.
std::string BspName() { return std::string("linux_bsp-") + zelplat::Name(); }

// What the board support reported of itself (null name: not started).
std::atomic<const char*> bspName{nullptr};
// Name in the high half, major then minor in its two bytes: 0x01020000 prints as v1.2.
std::atomic<uint32_t> bspVersion{0};

}  // namespace

// Divides by divisor until the value is below it, counting the steps to pick a unit letter:
// 3500000 with 1000 goes to 3500, then 3.5, two steps, giving "3.50 M".
str_buf<32> SysFmtValue(float value, int divisor) {
  int n = 0;
  // A divisor below 2 never makes the value smaller, and an infinite value
  // stays infinite: neither is divided.
  if (divisor >= 2 && std::isfinite(value)) {
    while (value >= static_cast<float>(divisor)) {
      value /= static_cast<float>(divisor);
      ++n;
    }
  }
  char text[32];
  if (n == 0) {
    snprintf(text, sizeof text, "%.2f", static_cast<double>(value));
  } else {
    static char const kUnits[] = "kMGT";
    // Step 1 is k and step 4 is T; more steps than letters leave the unit empty.
    char unit = n <= 4 ? kUnits[n - 1] : '\0';
    snprintf(text, sizeof text, "%.2f %c", static_cast<double>(value), unit);
  }
  return str_buf<32>(text);
}

str_buf<32> SysFmtRamSize(uint32_t reported) {
  // The platform turns the reported figure into bytes; with 1024 as divisor 536870912 bytes reads
  // "512.00 MB".
  float bytes = static_cast<float>(zelplat::RamBytes(reported));
  std::string text = SysFmtValue(bytes, 1024).c_str();
  text += "B";
  return str_buf<32>(text.c_str());
}

// The overloads without an argument read the figure from the board's identity.
str_buf<32> SysFmtRamSize() { return SysFmtRamSize(zelplat::Identity().ramsize); }

str_buf<32> SysFmtCpuSpeed(uint32_t hz) {
  std::string text = SysFmtValue(static_cast<float>(hz), 1000).c_str();
  text += "Hz";
  return str_buf<32>(text.c_str());
}

str_buf<32> SysFmtCpuSpeed() { return SysFmtCpuSpeed(zelplat::Identity().cpuspeed); }

VersionCmd::VersionCmd() : UserCmd("ver", "[appinfo|buildname]") {}

int VersionCmd::Execute(TokenList& words, FILE* in, FILE* out) {
  stdcmd::NullSafeStreams streams(in, out);
  if (!streams.Ok(in, out)) return CMD_OK;
  appinfo::Info const app = appinfo::Get();
  // Revision word: revision in the high byte, build number in the low one.
  unsigned const rev = ((static_cast<unsigned>(app.revision) & 0xFFu) << 8) |
                       (static_cast<unsigned>(app.build) & 0xFFu);

  // "appinfo" and "buildname" print one line each and return; any other word is refused before the
  // full listing.
  if (words.Count() > 1 && std::strcmp(words[1], "appinfo") == 0) {
    fprintf(out, "%s v%d.%d", app.name, app.major, app.minor);
    if (rev != 0) fprintf(out, ".%d.%d", rev >> 8, rev & 0xFFu);
    fprintf(out, " %s %s\n", app.buildDate, app.buildTime);
    return CMD_OK;
  }
  if (words.Count() > 1 && std::strcmp(words[1], "buildname") == 0) {
    fprintf(out, "%s\n", app.buildName);
    return CMD_OK;
  }
  if (words.Count() > 1) return stdcmd::Unknown(out, words[1]);

  zelplat::BoardIdentity const& id = zelplat::Identity();
  fprintf(out, "\t** Board Type   : %s, %s RAM, %s\n", id.name.c_str(), SysFmtRamSize().c_str(),
          SysFmtCpuSpeed().c_str());
  // A null name means SetBspVersionInfo has not run, so the built-in name and kBspVersion (0x0100,
  // shown as v1.0) are used instead.
  if (const char* name = bspName.load()) {
    uint32_t const v = bspVersion.load() >> 16;
    fprintf(out, "\t** Bsp Type     : %s v%d.%d\n", name, static_cast<int>(v >> 8),
            static_cast<int>(v & 0xFF));
  } else {
    fprintf(out, "\t** Bsp Type     : %s v%d.%d\n", BspName().c_str(), kBspVersion >> 8,
            kBspVersion & 0xFF);
  }
  fprintf(out, "\t** Application  : %s version %d.%d", app.name, app.major, app.minor);
  if (rev != 0) fprintf(out, ".%d (build no %d)", rev >> 8, rev & 0xFFu);
  fprintf(out, "\n\t** Build Time   : %s %s\n", app.buildDate, app.buildTime);
  fprintf(out, "\t** Build Name   : %s\n", app.buildName);
  // Only firmware and operating-system modules are listed; other categories are skipped.
  for (ModuleInfo* m = ModuleInfo::Next(nullptr); m != nullptr; m = ModuleInfo::Next(m)) {
    if (m->Category() == ModuleInfo::Firmware)
      fprintf(out, "\t** Firmware     : %s version %d.%d\n", m->Name(), m->Major(), m->Minor());
    else if (m->Category() == ModuleInfo::OperatingSystem)
      fprintf(out, "\t** System (OS)  : %s version %d.%d\n", m->Name(), m->Major(), m->Minor());
  }
  fputc('\n', out);
  return CMD_OK;
}

VersionCmd* VersionCmdInit() {
  static VersionCmd* const cmd = new VersionCmd;
  return cmd;
}

void SetBspVersionInfo(const char* name, uint32_t version) {
  // The version is stored before the name, and readers load the name first and the version after,
  // so a reader that sees the name also sees the version stored with it.
  bspVersion.store(version);
  bspName.store(name);
}
