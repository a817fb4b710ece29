#include "ZelApp/startup.h"

#include "OS/rtc.h"

namespace zelapp {

namespace {
constexpr uint32_t kMiB = 1024u * 1024u;
constexpr uint32_t kKiB = 1024u;
}  // namespace

void FormatRamSize(uint32_t bytes, char* out, size_t size) {
  if (bytes >= kMiB && bytes % kMiB == 0)
    snprintf(out, size, "%luMB", static_cast<unsigned long>(bytes / kMiB));
  else if (bytes >= kKiB)
    snprintf(out, size, "%luKB", static_cast<unsigned long>(bytes / kKiB));
  else
    snprintf(out, size, "%luB", static_cast<unsigned long>(bytes));
}

void FormatCpuSpeed(uint32_t hz, char* out, size_t size) {
  if (hz >= 1000000u)
    snprintf(out, size, "%luMHz", static_cast<unsigned long>((hz + 500000u) / 1000000u));
  else if (hz >= 1000u)
    snprintf(out, size, "%lukHz", static_cast<unsigned long>((hz + 500u) / 1000u));
  else
    snprintf(out, size, "%luHz", static_cast<unsigned long>(hz));
}

void PrintBoardLine(FILE* out, zelplat::BoardIdentity const& id) {
  char type[16];
  char ram[16];
  char cpu[16];
  snprintf(type, sizeof type, "%d", id.type);
  FormatRamSize(id.ramsize, ram, sizeof ram);
  FormatCpuSpeed(id.cpuspeed, cpu, sizeof cpu);
  fprintf(out, " - board type %s, %s RAM, %s\n", type, ram, cpu);
  fflush(out);
}

void StartRealTimeClock(int boardType) {
  RealTimeClock::OsInitialize();
  if (boardType == 23)
    RealTimeClock::SyncFromOs(1);
  else
    RealTimeClock::SyncToOs(30);
}

}  // namespace zelapp
