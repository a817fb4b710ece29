// Simulated board: identity from settings, board programs and clock writes
// recorded instead of done (shell lines: sim_shell.cpp).
//
// Settings come from the environment, or from the file named by
// ZEL_SIM_SETTINGS (lines "NAME=value", "#" comments); the environment wins.
//   ZEL_SIM_BOARD_TYPE   board-type number            (default 1, or what
//                        the program sets: 23 for zelapp-nalb)
//   ZEL_SIM_BOARD_NAME   board name                   (default: the board
//                        type's name for the Mirt family's types, else
//                        "MIRT-SIM")
//   ZEL_SIM_BOARD_REV    board revision               (default 1)
//   ZEL_SIM_MACID        DeviceNet MAC id             (default 63; on the
//                        board types 19, 25 and 34, whose address is one
//                        select bit, 5 when it says 5, else 6; always 1
//                        on the Nalb board, whose program makes the Stov
//                        board the default)
//   ZEL_SIM_RAM_MB       RAM size in MiB              (default 256)
//   ZEL_SIM_CPU_MHZ      CPU speed in MHz             (default 400)
//   ETHADDRESS           hex bytes separated by ":"; the serial number is
//                        its bytes 3 to 6, byte 3 in the top byte (as the
//                        board support reads it)
//   ZEL_SIM_RECORD       file that every recorded action is appended to
//   ZEL_SIM_SHELL_REFUSE "1": every shell line is refused (environment only,
//                        read at each line)
//   ZEL_SIM_CAN_PCAP     file that the simulated CAN bus records its frames
//                        in (sim_canport.cpp)
//   ZEL_SIM_LED_FILE     file that shows the front LEDs (sim_leds.cpp)
//   ZEL_SIM_NFS_ROOT     host directory standing for the main computer's NFS
//                        exports (sim_nfs.cpp)
//   ZEL_SIM_APPID        what the board program "zerezaappid" prints (the
//                        Nalb board's application id; default 10 on board
//                        type 23, 255 on 255, else 0)
//   ZEL_SIM_CLOCK_MS     what the millisecond clock reads when the program
//                        starts (0 to 4294967295; default: the host's
//                        monotonic clock); the microsecond clock and every
//                        time-out move with it, so a run can cross the
//                        clocks' wrap within seconds
// Numbers are decimal or "0x" hexadecimal; a malformed or out-of-range value
// takes the default. Blanks around names and values are ignored.
#include "OS/platform/platform.h"
#include "sim_models.h"
#include "sim_nfs.h"
#include "sim_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <atomic>
#include <map>
#include <mutex>

namespace zelplat {
namespace {

// Without surrounding blanks and the carriage return of files written on
// other systems.
std::string Trim(std::string const& text) {
  size_t b = text.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = text.find_last_not_of(" \t\r");
  return text.substr(b, e - b + 1);
}

std::mutex recMutex;
std::vector<std::string> recorded;
std::atomic<RecordNotify> notify{nullptr};
std::atomic<BoardProgramAnswer> answer{nullptr};
std::atomic<int> defaultBoardType{1};
std::mutex clockMutex;
int64_t osClockOffsetNs = 0;   // simulated OS clock minus host clock
constexpr int64_t kMaxClockSec = 9000000000LL;   // about the year 2255

std::map<std::string, std::string> LoadSettings() {
  std::map<std::string, std::string> s;
  if (char const* file = getenv("ZEL_SIM_SETTINGS")) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      line = Trim(line);
      if (line.empty() || line[0] == '#') continue;
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      s[Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
    }
  }
  return s;
}

std::string Setting(std::map<std::string, std::string> const& s, char const* name,
                    char const* dflt) {
  if (char const* v = getenv(name)) return v;
  auto it = s.find(name);
  return it != s.end() ? it->second : dflt;
}

// A decimal number, or hexadecimal after "0x" (a leading 0 does not mean
// octal); the default when the setting is missing, malformed or outside
// lo .. hi.
long SettingLong(std::map<std::string, std::string> const& s, char const* name, long dflt,
                 long lo, long hi) {
  std::string v = Trim(Setting(s, name, ""));
  if (v.empty()) return dflt;
  int base = 10;
  char const* text = v.c_str();
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    text += 2;
  }
  if (!isxdigit(static_cast<unsigned char>(*text))) return dflt;
  char* end = nullptr;
  errno = 0;
  long n = strtol(text, &end, base);
  if (errno != 0 || !end || *end != '\0') return dflt;
  return (n >= lo && n <= hi) ? n : dflt;
}

// A 32-bit unsigned setting, written as SettingLong takes it (a long is
// 32 bits on the board); false when missing, malformed or out of range.
bool SettingU32(std::map<std::string, std::string> const& s, char const* name, uint32_t* out) {
  std::string v = Trim(Setting(s, name, ""));
  if (v.empty()) return false;
  int base = 10;
  char const* text = v.c_str();
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    text += 2;
  }
  if (!isxdigit(static_cast<unsigned char>(*text))) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long n = strtoull(text, &end, base);
  if (errno != 0 || !end || *end != '\0' || n > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(n);
  return true;
}

// Names of the Mirt family's board types, as the board reports them.
char const* MirtBoardName(int type) {
  switch (type) {
    case kBoardWemb: return "WEMB-03";
    case kBoardTirv03: return "TIRV-03";
    case kBoardNesh: return "NESH-03";
    case kBoardLosk: return "LOSK-05";
    case kBoardTirv01: return "TIRV-01";
    case kBoardFrad: return "FRAD";
    case kBoardQuon02: return "QUON-02";
    case kBoardRyv: return "RYV";
    case kBoardMesk: return "MESK-02";
    case kBoardQuon02B: return "QUON-02B";
    case kBoardTestAdapter: return "TESTADAPTER";
    case kBoardStov: return "STOV";
    default: return nullptr;
  }
}

// Serial number from "ETHADDRESS" as the board support makes it: bytes 3 to
// 6 of the MAC address, byte 3 in the top byte (00:11:22:33:44:55 gives
// 0x22334455). The address is six bytes of one or two hex digits separated
// by ":"; 0 when malformed.
uint32_t SerialFromEthAddress(std::string const& mac) {
  uint32_t serial = 0;
  int bytes = 0;
  size_t pos = 0;
  for (;;) {
    size_t colon = mac.find(':', pos);
    std::string part = mac.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    if (part.empty() || part.size() > 2 || !isxdigit(static_cast<unsigned char>(part[0])) ||
        !isxdigit(static_cast<unsigned char>(part.back())))
      return 0;
    serial = (serial << 8) | static_cast<uint32_t>(strtoul(part.c_str(), nullptr, 16));
    if (++bytes > 6) return 0;
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  // Shifted through 32 bits, the first two bytes have left.
  return bytes == 6 ? serial : 0;
}

void Record(std::string const& what) {
  {
    // The file gets the records in the same order as the list.
    std::lock_guard<std::mutex> lk(recMutex);
    recorded.push_back(what);
    if (char const* file = getenv("ZEL_SIM_RECORD")) {
      int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (FILE* f = fd >= 0 ? fdopen(fd, "a") : nullptr) {
        fprintf(f, "%s\n", what.c_str());
        fclose(f);
      } else if (fd >= 0) {
        close(fd);
      }
    }
  }
  if (RecordNotify n = notify.load()) n(what.c_str());
}

// "zerezaappid": the application id of the settings, else the one of the
// board type (10 the Stov board, 255 the test adapter).
bool AppIdAnswer(std::string const& line, FILE* out) {
  std::string const word = Trim(line.substr(0, line.find_first_of(" \t")));
  if (word != "zerezaappid") return false;
  auto s = LoadSettings();
  int const type = Identity().type;
  long const dflt = type == kBoardStov ? 10 : type == kBoardTestAdapter ? 255 : 0;
  long const id = SettingLong(s, "ZEL_SIM_APPID", dflt, 0, 0x7FFFFFFF);
  if (out != nullptr) {
    fprintf(out, "%ld\n", id);
    fflush(out);
  }
  return true;
}

}  // namespace

std::string SimSetting(char const* name) { return Setting(LoadSettings(), name, ""); }

const char* Name() { return "sim"; }

bool ServesOtherHosts() { return false; }

int DriverCall(int, DriverRequest, void*) {
  errno = ENOTTY;
  return -1;
}

int DriverCall(int, DriverRequest request, long arg) {
  // The board model's I2C bus answers the choice of a slave.
  if (request == DriverRequest::I2cSlave) return SimI2cSelect(arg);
  errno = ENOTTY;
  return -1;
}

const BoardIdentity& Identity() {
  static BoardIdentity const id = [] {
    auto s = LoadSettings();
    BoardIdentity b;
    // Ranges: what the board support can report (a board-type byte, a
    // DeviceNet MAC id, sizes that fit the 32-bit fields).
    b.type = static_cast<int>(SettingLong(s, "ZEL_SIM_BOARD_TYPE", defaultBoardType.load(), 0, 255));
    b.revision = static_cast<int>(SettingLong(s, "ZEL_SIM_BOARD_REV", 1, 0, 0x7FFFFFFF));
    char const* typeName = MirtBoardName(b.type);
    b.name = Setting(s, "ZEL_SIM_BOARD_NAME", typeName ? typeName : "MIRT-SIM");
    b.macid = static_cast<int>(SettingLong(s, "ZEL_SIM_MACID", 63, 0, 63));
    // These boards tell their address by one select bit: 5 or 6.
    if (b.type == kBoardTirv03 || b.type == kBoardTirv01 || b.type == kBoardMesk)
      b.macid = b.macid == 5 ? 5 : 6;
    // The Nalb board (its program makes the Stov board the default) is
    // always node 1 of the cabinet.
    if (defaultBoardType.load() == kBoardStov) b.macid = 1;
    b.ramsize = static_cast<uint32_t>(SettingLong(s, "ZEL_SIM_RAM_MB", 256, 1, 4095)) * 1024u * 1024u;
    b.ramstart = 0;
    b.cpuspeed = static_cast<uint32_t>(SettingLong(s, "ZEL_SIM_CPU_MHZ", 400, 1, 4294)) * 1000000u;
    b.serial = SerialFromEthAddress(Trim(Setting(s, "ETHADDRESS", "")));
    return b;
  }();
  return id;
}

void SetDefaultBoardType(int type) { defaultBoardType.store(type); }

// The simulated board has no boot-loader flash.
bool BootLoaderVersion(uint16_t*) { return false; }

FILE* OpenCpuInfo() {
  auto s = LoadSettings();
  std::string text = Setting(s, "ZEL_SIM_CPUINFO", "");
  if (text.empty()) {
    long mb = SettingLong(s, "ZEL_SIM_RAM_MB", 256, 1, 4095);
    long mhz = SettingLong(s, "ZEL_SIM_CPU_MHZ", 400, 1, 4294);
    text = "processor\t: 0\ncpu\t\t: e300c4\nclock\t\t: " + std::to_string(mhz) +
           ".000000MHz\nmemory\t\t: " + std::to_string(mb) + "M\n";
  }
  // A memory stream that owns its copy of the text.
  FILE* f = tmpfile();
  if (f == nullptr) return nullptr;
  fputs(text.c_str(), f);
  rewind(f);
  return f;
}

bool BootEnv(const char* name, std::string* value) {
  auto s = LoadSettings();
  if (getenv(name) == nullptr && s.find(name) == s.end()) return false;
  *value = Setting(s, name, "");
  return true;
}

// Relative: inside the working directory, never the host's /etc.
const char* ConfigDir() { return "etc/opt/zel"; }

// The settings are the simulated board's identity.
void SetIdentitySource(IdentitySource) {}

bool ClockStartMs(uint32_t* ms) {
  uint32_t v = 0;
  if (!SettingU32(LoadSettings(), "ZEL_SIM_CLOCK_MS", &v)) return false;
  if (ms) *ms = v;
  return true;
}

int OsClockGet(timespec* ts) {
  timespec host;
  if (clock_gettime(CLOCK_REALTIME, &host) != 0) return -1;
  int64_t ns = int64_t(host.tv_sec) * 1000000000 + host.tv_nsec;
  {
    std::lock_guard<std::mutex> lk(clockMutex);
    ns += osClockOffsetNs;
  }
  ts->tv_sec = static_cast<time_t>(ns / 1000000000);
  ts->tv_nsec = static_cast<long>(ns % 1000000000);
  return 0;
}

int OsClockSet(timespec const& ts) {
  // As the real clock: no time before 1970, nor one whose ns count would
  // not fit 64 bits.
  if (ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000 || ts.tv_sec < 0 ||
      static_cast<int64_t>(ts.tv_sec) > kMaxClockSec) {
    errno = EINVAL;
    return -1;
  }
  timespec host;
  if (clock_gettime(CLOCK_REALTIME, &host) != 0) return -1;
  int64_t want = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  int64_t have = int64_t(host.tv_sec) * 1000000000 + host.tv_nsec;
  {
    std::lock_guard<std::mutex> lk(clockMutex);
    osClockOffsetNs = want - have;
  }
  char buf[64];
  snprintf(buf, sizeof buf, "clock_settime %lld.%09ld", static_cast<long long>(ts.tv_sec),
           static_cast<long>(ts.tv_nsec));
  Record(buf);
  return 0;
}

int RunBoardProgram(char const* cmdline, FILE* out) {
  Record(std::string("system ") + (cmdline ? cmdline : ""));
  BoardProgramAnswer a = answer.load();
  if (a) return a(cmdline ? cmdline : "", out);
  if (AppIdAnswer(cmdline ? cmdline : "", out)) return 0;
  int status = 0;
  std::string what;
  if (SimNfsAnswer(cmdline ? cmdline : "", out, &status, &what)) {
    if (!what.empty()) Record(what);
    return status;
  }
  return 0;
}

void SetBoardProgramAnswer(BoardProgramAnswer a) { answer.store(a); }

bool BoardProgramsTakeEffect() { return false; }

std::vector<std::string> Recorded() {
  std::lock_guard<std::mutex> lk(recMutex);
  return recorded;
}

void SetRecordNotify(RecordNotify n) { notify.store(n); }

void ClearRecorded() {
  std::lock_guard<std::mutex> lk(recMutex);
  recorded.clear();
}

}  // namespace zelplat
