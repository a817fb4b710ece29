// "mem": inspects and writes memory, either plain process addresses or the
// register windows that the board drivers have mapped (MapMemList).
//
// Every access is probed first, so an unreachable address shows as "??"
// instead of faulting: a read is allowed only when the kernel can copy the
// bytes (a write of them into a pipe succeeds), a write only when the bytes
// also lie in a writable mapping of the process.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib/core/lang/lang_str.h"
#include "lib/core/sys/datafile.h"
#include "sysutil/USERCMD/cmd_util.h"
#include "sysutil/USERCMD/stdcmds.h"
#include "OS/locks.h"
#include "sysutil/USERCMD/cmdarg.h"

// ---------------------------------------------------------------- MapMemList

namespace {

struct MapMemEntry {
  void* physical;
  void* mapped;
  char name[21];   // at most 20 characters, always terminated
  std::atomic<MapMemEntry*> next{nullptr};
};

// In the order added; entries are never removed, so readers walk the list
// without the lock.
std::atomic<MapMemEntry*> mapHead{nullptr};

Mutex& MapLock() {
  static Mutex m;
  return m;
}

}  // namespace

void MapMemList::Add(void* physical, void* mapped, const char* name) {
  MapMemEntry* e = new MapMemEntry;
  e->physical = physical;
  e->mapped = mapped;
  snprintf(e->name, sizeof e->name, "%s", name ? name : "");
  std::lock_guard<Mutex> g(MapLock());
  std::atomic<MapMemEntry*>* link = &mapHead;
  while (MapMemEntry* at = link->load(std::memory_order_acquire)) link = &at->next;
  link->store(e, std::memory_order_release);
}

void MapMemList::Report(FILE* out) {
  fputs("Name                 physAddr  mappedAddr\n", out);
  fputs("----------------------------------------\n", out);
  for (MapMemEntry* e = mapHead.load(std::memory_order_acquire); e != nullptr;
       e = e->next.load(std::memory_order_acquire))
    fprintf(out, "%-20s %8p  %8p\n", e->name, e->physical, e->mapped);
}

void* MapMemList::Lookup(const char* name) {
  if (name == nullptr) return nullptr;
  size_t len = std::strlen(name);
  MapMemEntry* match = nullptr;
  for (MapMemEntry* e = mapHead.load(std::memory_order_acquire); e != nullptr;
       e = e->next.load(std::memory_order_acquire)) {
    if (_strnicmp(e->name, name, len) != 0) continue;
    if (match != nullptr) return nullptr;   // ambiguous
    match = e;
  }
  return match ? match->physical : nullptr;
}

void* MapMemList::Lookup(void* physical) {
  for (MapMemEntry* e = mapHead.load(std::memory_order_acquire); e != nullptr;
       e = e->next.load(std::memory_order_acquire))
    if (e->physical == physical) return e->mapped;
  return nullptr;
}

// ---------------------------------------------------------------- probing

namespace {

// A pipe that the kernel copies probed bytes into. Raw system calls: the
// probe must not be seen as a read of the memory by a checking runtime.
class Probe {
 public:
  static Probe& Get() {
    static Probe p;
    return p;
  }

  // True when the n bytes at addr (n at most 4096) can be read.
  bool Readable(uintptr_t addr, size_t n) {
    if (n == 0) return true;
    if (addr + n < addr) return false;   // wraps around
    std::lock_guard<Mutex> g(lock);
    if (fds[0] < 0) return false;
    long w = syscall(SYS_write, fds[1], reinterpret_cast<void const*>(addr), n);
    // Drain whatever went in, so the pipe is empty for the next probe.
    char sink[4096];
    while (syscall(SYS_read, fds[0], sink, sizeof sink) > 0) {
    }
    return w == static_cast<long>(n);
  }

 private:
  Probe() {
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
  }
  Mutex lock;
  int fds[2] = {-1, -1};
};

// Bytes from addr (up to n) that lie in writable mappings of the process,
// read from the process's memory map; 0 when it cannot be read.
size_t WritableSpan(uintptr_t addr, size_t n) {
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == nullptr) return 0;
  uintptr_t cur = addr;
  uintptr_t const end = addr + n < addr ? UINTPTR_MAX : addr + n;
  char line[512];
  while (cur < end && fgets(line, sizeof line, maps) != nullptr) {
    unsigned long long lo = 0, hi = 0;
    char perms[8] = {};
    if (sscanf(line, "%llx-%llx %7s", &lo, &hi, perms) != 3) continue;
    if (hi <= cur) continue;
    if (lo > cur || perms[1] != 'w') break;   // a gap or a read-only mapping
    cur = hi > end ? end : static_cast<uintptr_t>(hi);
    // A line longer than the buffer: skip its rest.
    while (std::strchr(line, '\n') == nullptr && fgets(line, sizeof line, maps) != nullptr) {
    }
  }
  fclose(maps);
  return cur > addr ? cur - addr : 0;
}

bool Writable(uintptr_t addr, size_t n) { return Probe::Get().Readable(addr, n) && WritableSpan(addr, n) >= n; }

// Accesses of the width asked for (a register window may need them), made
// only after a probe. Unaligned words are taken byte by byte.
__attribute__((no_sanitize_address)) uint8_t Peek8(uintptr_t a) {
  return *reinterpret_cast<volatile uint8_t const*>(a);
}
__attribute__((no_sanitize_address)) void Poke8(uintptr_t a, uint8_t v) {
  *reinterpret_cast<volatile uint8_t*>(a) = v;
}
__attribute__((no_sanitize_address)) uint16_t Peek16Aligned(uintptr_t a) {
  return *reinterpret_cast<volatile uint16_t const*>(a);
}
__attribute__((no_sanitize_address)) void Poke16Aligned(uintptr_t a, uint16_t v) {
  *reinterpret_cast<volatile uint16_t*>(a) = v;
}
uint16_t Peek16(uintptr_t a) {
  if (a % 2 == 0) return Peek16Aligned(a);
  uint8_t b[2] = {Peek8(a), Peek8(a + 1)};
  uint16_t v;
  std::memcpy(&v, b, 2);
  return v;
}
void Poke16(uintptr_t a, uint16_t v) {
  if (a % 2 == 0) {
    Poke16Aligned(a, v);
    return;
  }
  uint8_t b[2];
  std::memcpy(b, &v, 2);
  Poke8(a, b[0]);
  Poke8(a + 1, b[1]);
}

char Printable(uint8_t c) { return c >= 32 && c <= 126 ? static_cast<char>(c) : '.'; }

// A hexadecimal word ("100" and "0x100" alike), whole and within the
// range of an address; false with a message naming the word otherwise.
bool ReadHex(FILE* out, char const* word, uintptr_t* value) {
  char const* digits = word;
  if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits += 2;
  bool ok = *digits != '\0';
  for (char const* p = digits; ok && *p != '\0'; ++p) ok = std::isxdigit(static_cast<unsigned char>(*p)) != 0;
  unsigned long long v = 0;
  if (ok) {
    errno = 0;
    v = std::strtoull(digits, nullptr, 16);
    ok = errno != ERANGE && v <= UINTPTR_MAX;
  }
  if (!ok) {
    fprintf(out, "'%s' is not a hexadecimal number\n", escaped_str(word).c_str());
    return false;
  }
  *value = static_cast<uintptr_t>(v);
  return true;
}

// The offset word of a sub-command, when given: the current offset is only
// changed once every word of the line has been read.
bool ReadOffset(FILE* out, TokenList const& words, uint32_t index, uintptr_t* offset) {
  return words.Count() <= index || ReadHex(out, words[index], offset);
}

}  // namespace

// ---------------------------------------------------------------- command

MemoryCmd::MemoryCmd() : UserCmd("mem", "[dump ..] | [set ..] | [setx ..] | [wm] | [heap] | [map]") {}

uintptr_t MemoryCmd::Address() const {
  uintptr_t mapped = base ? reinterpret_cast<uintptr_t>(MapMemList::Lookup(reinterpret_cast<void*>(base))) : 0;
  return mapped + offset;
}

uintptr_t MemoryCmd::Shown() const { return base + offset; }

void MemoryCmd::ExtendedHelp(FILE* out) {
  fputs("ex. of usage:\n", out);
  fputs("'mem'                   dumps memory from current location.\n", out);
  fputs("'mem dump'              dumps memory from current location.\n", out);
  fputs("'mem dump 0x100'        dumps memory from 0x100.\n", out);
  fputs("'mem map [name]'        show or select mapped mem.\n", out);
  fputs("'mem heap'              heap usage printout.\n", out);
  fputs("'mem set 255'           write 255 to current location.\n", out);
  fputs("'mem setx 0xff'         write 255 to current location.\n", out);
  fputs("'mem set 255 0x100'     write 255 to address 0x100.\n", out);
  fputs("'mem setx 0xff 0x100'   write 255 to address 0x100.\n", out);
  fputs("'mem wm'                toggle word access mode.\n", out);
  fputs("\n", out);
  fputs("If the contents of an address is printed as \"??\", then this is an\n", out);
  fputs("indication of an unreachable / illegal address (ex. BERR)\n", out);
}

int MemoryCmd::Dump(FILE* out) {
  uintptr_t const at = Address();
  uintptr_t const shown = Shown();
  Probe& probe = Probe::Get();
  for (unsigned line = 0; line < 8; ++line) {
    // Every line is labelled with the byte address of its first value.
    uintptr_t const a = at + 16u * line;
    fprintf(out, "%#10lx:", static_cast<unsigned long>(shown + 16u * line));
    char chars[17];
    if (wordMode) {
      for (unsigned i = 0; i < 16; i += 2) {
        if (probe.Readable(a + i, 2)) {
          uint16_t v = Peek16(a + i);
          uint8_t b[2];
          std::memcpy(b, &v, 2);
          fprintf(out, " %04x", v);
          chars[i] = Printable(b[0]);
          chars[i + 1] = Printable(b[1]);
        } else {
          fputs(" ????", out);
          chars[i] = chars[i + 1] = '?';
        }
      }
    } else {
      for (unsigned i = 0; i < 16; ++i) {
        if (probe.Readable(a + i, 1)) {
          uint8_t v = Peek8(a + i);
          fprintf(out, " %02x", v);
          chars[i] = Printable(v);
        } else {
          fputs(" ??", out);
          chars[i] = '?';
        }
      }
    }
    chars[16] = 0;
    fprintf(out, "  %s\n", chars);
  }
  if (base != 0) fputs("(physical addresses shown)\n", out);
  return CMD_OK;
}

int MemoryCmd::Set(FILE* out, long value) {
  if (value < 0 || value > (wordMode ? 0xFFFF : 0xFF)) {
    fputs("illegal value\n", out);
    return CMD_ILLEGAL_PARAM;
  }
  uintptr_t const a = Address();
  unsigned long const shown = static_cast<unsigned long>(Shown());
  if (!Writable(a, wordMode ? 2 : 1)) {
    fprintf(out, "cannot write to address %#lx\n", shown);
    return CMD_ILLEGAL_PARAM;
  }
  if (wordMode) {
    Poke16(a, static_cast<uint16_t>(value));
    fprintf(out, "%#lx: %04x\n", shown, Peek16(a));
  } else {
    Poke8(a, static_cast<uint8_t>(value));
    fprintf(out, "%#lx: %02x\n", shown, Peek8(a));
  }
  return CMD_OK;
}

int MemoryCmd::SetFile(FILE* out, const char* file) {
  FILE* f = FOpenRegular(file, "rb", true);
  if (f == nullptr) {
    int const why = errno;
    if (why == ENOENT)
      fprintf(out, "file '%s' not found\n", escaped_str(file).c_str());
    else
      fprintf(out, "file '%s' cannot be read: %s\n", escaped_str(file).c_str(), CreateFailure(why, file));
    return CMD_ILLEGAL_PARAM;
  }
  uintptr_t const start = Address();
  size_t placed = 0;
  if (wordMode) {
    uint8_t b[2];
    size_t n;
    while ((n = fread(b, 1, 2, f)) > 0) {
      uintptr_t a = start + placed;
      if (!Writable(a, n)) break;
      if (n == 2) {
        uint16_t v;
        std::memcpy(&v, b, 2);
        Poke16(a, v);
      } else {
        Poke8(a, b[0]);
      }
      placed += n;
    }
  } else {
    static uint8_t buf[4096];   // under the command's lock
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
      uintptr_t a = start + placed;
      size_t ok = WritableSpan(a, n);
      if (ok > n) ok = n;
      if (!Probe::Get().Readable(a, ok)) ok = 0;
      for (size_t i = 0; i < ok; ++i) Poke8(a + i, buf[i]);
      placed += ok;
      if (ok < n) break;
    }
  }
  fclose(f);
  unsigned long const first = static_cast<unsigned long>(Shown());
  fprintf(out, "placed %d bytes from %#lx to %#lx\n", static_cast<int>(placed), first,
          placed ? first + placed - 1 : first);
  return CMD_OK;
}

int MemoryCmd::Execute(TokenList& words, FILE* in, FILE* out) {
  stdcmd::NullSafeStreams streams(in, out);
  if (!streams.Ok(in, out)) return CMD_OK;
  std::lock_guard<Mutex> g(lock);
  uint32_t const n = words.Count();
  char const* sub = n > 1 ? words[1] : "dump";

  uintptr_t at = offset;
  if (std::strcmp(sub, "dump") == 0) {
    if (!ReadOffset(out, words, 2, &at)) return CMD_ILLEGAL_PARAM;
    offset = at;
    return Dump(out);
  }
  if (std::strcmp(sub, "set") == 0 || std::strcmp(sub, "setx") == 0) {
    if (n < 3) return CMD_ILLEGAL_PARAM;
    // A value that does not read as a number is not written, and a line
    // with a word that does not read changes nothing.
    long value = 0;
    if (sub[3] == 'x') {
      uintptr_t v = 0;
      if (!ReadHex(out, words[2], &v)) return CMD_ILLEGAL_PARAM;
      value = v > 0xFFFFu ? -1 : static_cast<long>(v);
    } else if (!cmdarg::Whole(out, words[2], &value)) {
      return CMD_ILLEGAL_PARAM;
    }
    if (!ReadOffset(out, words, 3, &at)) return CMD_ILLEGAL_PARAM;
    offset = at;
    return Set(out, value);
  }
  if (std::strcmp(sub, "setf") == 0) {
    if (n < 3) return CMD_ILLEGAL_PARAM;
    if (!ReadOffset(out, words, 3, &at)) return CMD_ILLEGAL_PARAM;
    offset = at;
    return SetFile(out, words[2]);
  }
  if (std::strcmp(sub, "wm") == 0) {
    wordMode = !wordMode;
    fprintf(out, "now using %s access mode\n", wordMode ? "word" : "byte");
    return CMD_OK;
  }
  if (std::strcmp(sub, "map") == 0) {
    if (n < 3) {
      MapMemList::Report(out);
    } else {
      void* physical = MapMemList::Lookup(words[2]);
      if (physical == nullptr) {
        void* p = nullptr;
        if (sscanf(words[2], "%p", &p) == 1 && MapMemList::Lookup(p) != nullptr) physical = p;
      }
      base = reinterpret_cast<uintptr_t>(physical);
      offset = 0;
    }
    fprintf(out, "\ncurrent preselected (physical) address is now : %#lx\n", static_cast<unsigned long>(base));
    return CMD_OK;
  }
  if (std::strcmp(sub, "heap") == 0) {
    fputs("** heap_report not implemented **\n", out);
    return CMD_OK;
  }
  return CMD_ILLEGAL_PARAM;
}

MemoryCmd* MemoryCmdInit() {
  static MemoryCmd* const cmd = new MemoryCmd;
  return cmd;
}
