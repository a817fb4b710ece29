// Board support of the Nalb CPU board.
#include "Zel4Drv/Nalb/Bsp/nalbbsp.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "OS/clock.h"
#include "OS/platform/platform.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "lib/core/sys/system.h"
#include "sysutil/USERCMD/reset.h"
#include "sysutil/USERCMD/stdcmds.h"

namespace nalbbsp_detail {

// BoardTypeOfAppId maps application id 10 to type 23 and id 255 to type 255.
constexpr int kTypeStov = 23;
constexpr int kTypeTestAdapter = 255;
constexpr unsigned kAppIdStov = 10;
constexpr unsigned kAppIdTestAdapter = 255;

// The LED word of the Stov FPGA (word 8).
constexpr uint32_t kLedWordOffset = 2 * 8;
// Front LED 2..9 -> bit of the LED word.
constexpr uint16_t kLedBits[] = {0x04, 0x08, 0x01, 0x02, 0x40, 0x80, 0x10, 0x20};

struct TypeName {
  int type;
  const char* name;
};
constexpr TypeName kNames[] = {{kTypeStov, "STOV"}, {kTypeTestAdapter, "TESTADAPTER"}};

// Cached answers: filled on first use, the same value by every caller.
struct Caches {
  // Each Known flag is stored with release after its value, so a reader that loads it set with
  // acquire also sees the value; serial has no flag and treats 0 as not yet known.
  std::atomic<bool> appIdKnown{false};
  std::atomic<unsigned> appId{0};
  std::atomic<uint32_t> serial{0};
  std::atomic<bool> ramKnown{false};
  std::atomic<uint32_t> ramsize{0};
  std::atomic<bool> cpuKnown{false};
  std::atomic<uint32_t> cpuspeed{0};
};
Caches caches;

// Threads that find the flag clear at the same time each run zerezaappid and store their answer;
// once the flag is set, the command runs again only after ResetCaches.
unsigned AppId() {
  if (!caches.appIdKnown.load(std::memory_order_acquire)) {
    AppIdReader reader;
    caches.appId.store(reader.getID(), std::memory_order_relaxed);
    caches.appIdKnown.store(true, std::memory_order_release);
  }
  return caches.appId.load(std::memory_order_relaxed);
}

// A cpuinfo file that cannot be opened reaches CpuInfoValue as null and gives 0, which the callers
// then cache as known.
uint32_t CpuInfo(const char* key, float base) {
  FILE* f = zelplat::OpenCpuInfo();
  uint32_t const v = nalbbsp::CpuInfoValue(f, key, base);
  if (f != nullptr) fclose(f);
  return v;
}

}  // namespace nalbbsp_detail

// ---------------------------------------------------------------- helpers

namespace nalbbsp {

int BoardTypeOfAppId(unsigned id) {
  using namespace nalbbsp_detail;
  if (id == kAppIdStov) return kTypeStov;
  if (id == kAppIdTestAdapter) return kTypeTestAdapter;
  return 0;
}

const char* BoardNameOfType(int type) {
  using namespace nalbbsp_detail;
  for (TypeName const& t : kNames)
    if (t.type == type) return t.name;
  return "Undefined";
}

uint32_t SerialOfEthAddress(const char* text) {
  using namespace nalbbsp_detail;
  // Null text gives 0; the copy keeps at most 20 characters, so a longer text is cut.
  if (text == nullptr) return 0;
  char copy[21];
  snprintf(copy, sizeof copy, "%s", text);
  uint32_t groups[6] = {0, 0, 0, 0, 0, 0};
  char* p = copy;
  for (int i = 0; i < 6; ++i) {
    // Each group is read as hex and masked to 8 bits; once no colon follows, the remaining groups
    // stay 0. E.g. "00:11:22:33:44:55" gives 0x22334455.
    groups[i] = static_cast<uint32_t>(strtoul(p, nullptr, 16)) & 0xFFu;
    char* colon = strchr(p, ':');
    if (colon == nullptr) break;
    p = colon + 1;
  }
  return (groups[2] << 24) | (groups[3] << 16) | (groups[4] << 8) | groups[5];
}

uint32_t SaturateU32(float value) {
  using namespace nalbbsp_detail;
  // NaN, zero and negative values give 0; the range is checked before the cast because converting
  // an out-of-range float to uint32_t is undefined.
  if (std::isnan(value) || value <= 0.0f) return 0;
  // 4294967296 is the first float not below the range.
  if (value >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(value);
}

uint32_t CpuInfoValue(FILE* f, const char* key, float base) {
  using namespace nalbbsp_detail;
  if (f == nullptr || key == nullptr) return 0;
  char line[129];
  while (fgets(line, sizeof line, f) != nullptr) {
    char name[31] = "";
    char unit[11] = "";
    float number = 0;
    // Only lines where sscanf fills name, number and unit count; the name is read up to a blank,
    // so a key holding a blank never matches.
    if (sscanf(line, "%30s : %f %10s", name, &number, unit) != 3) continue;
    if (strcasecmp(name, key) != 0) continue;
    float value = number;
    // The cases fall through: "G" scales three times, "M" twice, "k" once. E.g. "clock : 800 MHz"
    // with base 1000 gives 800000000. The first matching line with any other unit returns 0.
    switch (unit[0]) {
      case 'g': case 'G': value *= base; [[fallthrough]];
      case 'm': case 'M': value *= base; [[fallthrough]];
      case 'k': case 'K': value *= base; break;
      default: return 0;
    }
    return SaturateU32(value);
  }
  return 0;
}

void ResetCaches() {
  using namespace nalbbsp_detail;
  caches.appIdKnown = false;
  caches.appId = 0;
  caches.serial = 0;
  caches.ramKnown = false;
  caches.ramsize = 0;
  caches.cpuKnown = false;
  caches.cpuspeed = 0;
}

}  // namespace nalbbsp

// ---------------------------------------------------------------- the id

uint8_t AppIdReader::getID() {
  using namespace nalbbsp_detail;
  // Only the first line, at most 30 characters, is read; a line without a leading number gives 0,
  // which BoardTypeOfAppId maps to type 0.
  FILE* f = System::Execute_fp(dstr("zerezaappid"));
  if (f == nullptr) {
    printf("unable to open shell command file and run zerezaappid.\n");
    fflush(stdout);
    return 0;
  }
  char line[31];
  if (fgets(line, sizeof line, f) == nullptr) {
    fclose(f);
    printf("Nothing returned from zerezaappid\n");
    fflush(stdout);
    return 0;
  }
  fclose(f);
  return static_cast<uint8_t>(atoi(line) & 0xFF);
}

// ---------------------------------------------------------------- the table

void NalbBspInstall(BspOps& table) {
  using namespace nalbbsp_detail;
  table.init = linux_nalb_bsp_init;
  table.reset = linux_nalb_bsp_reset;
  table.ledset.store(linux_nalb_bsp_ledset);
  table.board_type = linux_nalb_bsp_board_type;
  table.board_revision = linux_nalb_bsp_board_revision;
  table.board_serial = linux_nalb_bsp_board_serial;
  table.board_name = linux_nalb_bsp_board_name;
  table.ramsize = linux_nalb_bsp_ramsize;
  table.ramstart = linux_nalb_bsp_ramstart;
  table.cpuspeed = linux_nalb_bsp_cpuspeed;
  table.devnet_macid = linux_nalb_bsp_devnet_macid;
  table.name = "NalbBsp";
  table.version = 0x01000000u;
}

int linux_nalb_bsp_init() {
  using namespace nalbbsp_detail;
  // The board needs nothing at start; the rest of the system asks the
  // board support from now on.
  BspServeFromTable();
  return 0;
}

void linux_nalb_bsp_reset(int kind) {
  using namespace nalbbsp_detail;
  // Kind 0 forces a reboot, and kind 1 ends the process at once with status 12 (_exit runs no exit
  // handlers or destructors). Any other kind goes straight to the wait below.
  if (kind == 0) {
    printf("\n->bsp reset (cold)");
    fflush(stdout);
    System::RunBoardProgram("reboot -f", nullptr);
  } else if (kind == 1) {
    printf("\n->bsp reset (warm)");
    fflush(stdout);
    _exit(12);
  }
  // The board goes down meanwhile; where the reboot is only recorded (the
  // simulated board) nothing goes down and the caller goes on at once.
  if (zelplat::BoardProgramsTakeEffect()) linuxHlpSleep(15000);
}

int linux_nalb_bsp_ledset(int led, int on) {
  using namespace nalbbsp_detail;
  // Only LEDs 2 to 9 have a bit; LED 4, for instance, uses kLedBits[2] = 0x01.
  if (led < 2 || led > 9) return -1;
  zelplat::RegWindow* w = StovFpgaInterface::Instance().GetStovFpgaMemMap();
  // Without the FPGA window nothing is written, yet the result is 0, as on success.
  if (w == nullptr) return 0;
  uint16_t const bit = kLedBits[led - 2];
  // Switching an LED on clears its bit, and switching it off sets the bit.
  w->Modify16(kLedWordOffset, on ? 0 : bit, on ? bit : 0);
  return 0;
}

int linux_nalb_bsp_board_type() {
  using namespace nalbbsp_detail;
  unsigned const id = AppId();
  int const type = nalbbsp::BoardTypeOfAppId(id);
  // The message comes on every call with an unknown id, since only the id is cached, not the type.
  if (type == 0) {
    printf("FATAL ERROR: unknown board (%u)!\n", id);
    fflush(stdout);
  }
  return type;
}

int linux_nalb_bsp_board_revision() { return 1; }

uint32_t linux_nalb_bsp_board_serial() {
  using namespace nalbbsp_detail;
  // A missing ETHADDRESS, or one that gives 0, is looked up again at each call.
  if (uint32_t const s = caches.serial.load()) return s;
  std::string text;
  if (!zelplat::BootEnv("ETHADDRESS", &text)) return 0;
  uint32_t const serial = nalbbsp::SerialOfEthAddress(text.c_str());
  caches.serial = serial;
  return serial;
}

const char* linux_nalb_bsp_board_name() {
  using namespace nalbbsp_detail;
  return nalbbsp::BoardNameOfType(nalbbsp::BoardTypeOfAppId(AppId()));
}

uint32_t linux_nalb_bsp_ramsize() {
  using namespace nalbbsp_detail;
  if (!caches.ramKnown.load(std::memory_order_acquire)) {
    // Scaled by 1024 per unit step: "memory : 512 MB" gives 536870912.
    caches.ramsize.store(CpuInfo("memory", 1024.0f), std::memory_order_relaxed);
    caches.ramKnown.store(true, std::memory_order_release);
  }
  return caches.ramsize.load(std::memory_order_relaxed);
}

uint32_t linux_nalb_bsp_ramstart() { return 0; }

uint32_t linux_nalb_bsp_cpuspeed() {
  using namespace nalbbsp_detail;
  if (!caches.cpuKnown.load(std::memory_order_acquire)) {
    // Scaled by 1000 per unit step; a failed reading is cached as 0.
    caches.cpuspeed.store(CpuInfo("clock", 1000.0f), std::memory_order_relaxed);
    caches.cpuKnown.store(true, std::memory_order_release);
  }
  return caches.cpuspeed.load(std::memory_order_relaxed);
}

int linux_nalb_bsp_devnet_macid() { return 1; }
