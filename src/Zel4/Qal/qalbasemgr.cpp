// Command 255, the base manager: its handler, its client calls and the
// lists that read their replies.
#include "Zel4/Qal/qalbasemgr.h"

#include <gnu/libc-version.h>
#include <sys/utsname.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "OS/platform/platform.h"
#include "Zel4/Qal/qalfamilies.h"
#include "Zel4/Qal/qalrecords.h"
#include "Zel4/Qal/qalsubcmd.h"
#include "lib/core/sys/moduleinfo.h"

namespace {

// BaseCall falls back to this node's own records only when the error code is 2, the code taken
// here for "cmd not found"; any other error goes back to the caller unchanged.
bool IsCmdNotFound(qal_err err) { return err.error_code() == 2; }

}  // namespace

// ---------------------------------------------------------------- lists

const char* ModuleList::CategoryName(unsigned category) {
  // The index is the category byte of a module record. MakeRecord's 1 and 5 show as "Library" and
  // "Vendor".
  static const char* const names[] = {"AppName", "Library", "FirmWare", "HardWare", "System", "Vendor"};
  return category < 6 ? names[category] : "???";
}

// pos is moved on to p only after a whole Module record ("wwwwbs") has been read. name then points
// into the reply's bytes, so it is valid only while the list lives.
bool ModuleList::get_next(uint32_t& pos, uint16_t version[4], uint8_t& category,
                          const char*& name) const {
  const QalData& d = data();
  uint32_t p = Start(pos);
  // Reaching the data's end is the normal end of the walk, not a decode error.
  if (p >= d.Length()) return false;
  if (!d.read(p, QalRecord::Module, &version[0], &version[1], &version[2], &version[3], &category, &name))
    return Fail(pos);
  pos = p;
  return true;
}

bool FreeList::get_next(uint32_t& pos, uint16_t& elementBytes, uint16_t& total, uint16_t& inuse,
                        const char*& name) const {
  const QalData& d = data();
  uint32_t p = Start(pos);
  if (p >= d.Length()) return false;
  // The same scheme as ModuleList::get_next, for the four-field Pool record "wwws".
  if (!d.read(p, QalRecord::Pool, &elementBytes, &total, &inuse, &name)) return Fail(pos);
  pos = p;
  return true;
}

// ---------------------------------------------------------------- module records

namespace {

void CopyName(char to[QalCommonModules::NameMax + 1], const char* from, size_t n) {
  // Longer names are cut to 63 characters, and the result is always terminated, so to needs
  // NameMax + 1 bytes.
  if (n > QalCommonModules::NameMax) n = QalCommonModules::NameMax;
  memcpy(to, from, n);
  to[n] = 0;
}

QalCommonModules::Record MakeRecord(const char* name, uint8_t category) {
  QalCommonModules::Record r{};
  CopyName(r.name, name, strlen(name));
  r.category = category;
  return r;
}

// The value of a "KEY=" line of os-release text: its start and length
// (without a line end), null when the key is absent.
const char* ValueOf(const char* text, const char* key, size_t& length) {
  size_t const k = strlen(key);
  for (const char* line = text; line != nullptr && *line != 0;) {
    const char* end = strchr(line, '\n');
    size_t const n = end != nullptr ? static_cast<size_t>(end - line) : strlen(line);
    // The key must start the line and be followed directly by '='. So "NAME" matches neither
    // "PRETTY_NAME=" nor "NAMEX=", and the first matching line wins. In "ID=x\nNAME="Debian"", the
    // second line has n 13, which gives length 8 and a value starting at the quote.
    if (n > k && strncmp(line, key, k) == 0 && line[k] == '=') {
      length = n - k - 1;
      return line + k + 1;
    }
    // The last line may lack '\n'; then the walk ends after it.
    line = end != nullptr ? end + 1 : nullptr;
  }
  return nullptr;
}

}  // namespace

// For "6.1.0-13": 6 and 1 are each followed by '.', then 0 is followed by '-', so the parse stops
// and version[3] stays 0. A null or non-digit text leaves 0.0.0.0.
void QalCommonModules::ParseDotted(const char* text, uint16_t version[4]) {
  for (unsigned i = 0; i < 4; ++i) version[i] = 0;
  const char* p = text;
  for (unsigned i = 0; p != nullptr && i < 4; ++i) {
    if (!isdigit(static_cast<unsigned char>(*p))) return;
    uint32_t v = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
      v = v * 10 + static_cast<uint32_t>(*p - '0');
      // The value is clamped on each digit, so it cannot overflow: "70000" gives 65535.
      if (v > 0xFFFF) v = 0xFFFF;
    }
    version[i] = static_cast<uint16_t>(v);
    if (*p != '.') return;
    ++p;
  }
}

void QalCommonModules::ParseOsRelease(const char* text, char name[NameMax + 1], uint16_t version[4]) {
  CopyName(name, "os-release", 10);
  for (unsigned i = 0; i < 4; ++i) version[i] = 0;
  if (text == nullptr) return;
  size_t n = 0;
  if (const char* v = ValueOf(text, "NAME", n)) {
    size_t len = 0;
    // With a quote, the search for the closing quote covers the n - 1 bytes after it. For "Debian
    // GNU/Linux" in quotes, n is 18 and len is 16. Without a closing quote, the rest of the value
    // is kept.
    if (n > 0 && v[0] == '"') {
      const char* close = static_cast<const char*>(memchr(v + 1, '"', n - 1));
      ++v;
      len = close != nullptr ? static_cast<size_t>(close - v) : n - 1;
    } else {
      while (len < n && !isspace(static_cast<unsigned char>(v[len]))) ++len;
    }
    // An empty NAME keeps the name "os-release".
    if (len > 0) CopyName(name, v, len);
  }
  if (const char* v = ValueOf(text, "VERSION_ID", n)) {
    char number[32];
    // Only a leading quote is skipped. A closing quote stays in number, but ParseDotted stops at
    // it: "12" in quotes gives 12.0.0.0.
    if (n > 0 && (v[0] == '"' || v[0] == '\'')) {
      ++v;
      --n;
    }
    // Longer values are cut to 31 characters before parsing.
    if (n >= sizeof number) n = sizeof number - 1;
    memcpy(number, v, n);
    number[n] = 0;
    ParseDotted(number, version);
  }
}

QalCommonModules QalCommonModules::Read(BootLoaderFn bootLoader, const char* osRelease) {
  QalCommonModules m{};
  // The record slots 0 to 5 are fixed, one per source, so the order of ModuleInfo registration
  // matches this order.
  m.records[0] = MakeRecord("qal", 1);
  for (unsigned i = 0; i < 4; ++i) m.records[0].version[i] = QalBaseManager::QalVersion[i];
  m.records[1] = MakeRecord("zel systems", 5);
  m.records[2] = MakeRecord("U-Boot", ModuleInfo::Firmware);
  uint16_t boot[4] = {0, 0, 0, 0};
  if (bootLoader != nullptr && bootLoader(boot))
    for (unsigned i = 0; i < 4; ++i) m.records[2].version[i] = boot[i];
  // The operating system: os-release read as a file, at most 4 kB.
  m.records[3] = MakeRecord("os-release", ModuleInfo::OperatingSystem);
  char text[4096];
  size_t got = 0;
  // The "e" mode flag is glibc's close-on-exec. If the file cannot be opened, the record keeps the
  // name "os-release" and version 0.
  if (FILE* f = osRelease != nullptr ? fopen(osRelease, "re") : nullptr) {
    // One byte is held back for the terminator that ParseOsRelease needs. Text beyond 4095 bytes
    // is not read.
    got = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[got] = 0;
    ParseOsRelease(text, m.records[3].name, m.records[3].version);
  }
  m.records[4] = MakeRecord("kernel", ModuleInfo::OperatingSystem);
  utsname u{};
  if (uname(&u) == 0) {
    // The kernel's sysname replaces "kernel" when it is not empty. A release such as
    // "6.1.0-13-amd64" gives 6.1.0.0.
    if (u.sysname[0] != 0) CopyName(m.records[4].name, u.sysname, strlen(u.sysname));
    ParseDotted(u.release, m.records[4].version);
  }
  m.records[5] = MakeRecord("gnu libc", 1);
  ParseDotted(gnu_get_libc_version(), m.records[5].version);
  return m;
}

void QalBaseManager::RegisterCommonModules() {
  static std::once_flag once;
  // call_once makes repeated Install calls create the six ModuleInfo objects only once.
  std::call_once(once, [] {
    // The records keep their names for the process.
    static QalCommonModules const m = QalCommonModules::Read(&zelplat::BootLoaderVersion, "/etc/os-release");
    // Each ModuleInfo gets a name pointer into the static m, which is why m must outlive them.
    for (const QalCommonModules::Record& r : m.records) new ::ModuleInfo(r.name, r.category, r.version);
  });
}

// ---------------------------------------------------------------- records

void QalBaseManager::AppendModules(QalData& reply) {
  // The walk starts from Next(nullptr) and follows Next until it returns null.
  for (::ModuleInfo* m = ::ModuleInfo::Next(nullptr); m != nullptr; m = ::ModuleInfo::Next(m)) {
    uint16_t const version[4] = {m->Version(0), m->Version(1), m->Version(2), m->Version(3)};
    AppendModule(reply, version, static_cast<unsigned>(m->Category()), m->Name());
  }
}

void QalBaseManager::AppendModule(QalData& reply, const uint16_t version[4], unsigned category,
                                  const char* name) {
  // category is masked to its low byte, so 0x105 goes out as 5.
  reply.append(QalRecord::Module, unsigned{version[0]}, unsigned{version[1]}, unsigned{version[2]},
               unsigned{version[3]}, category & 0xFFu, name);
}

void QalBaseManager::AppendPools(QalData& reply) {
  for (FreeListDiag* f = FreeListDiag::Next(nullptr); f != nullptr; f = FreeListDiag::Next(f)) {
    usage const u = f->Usage();
    // Counts above a 16-bit word are sent as 65535; for example, 70000 allocated shows as 65535.
    auto word = [](uint32_t v) { return v > 0xFFFFu ? 0xFFFFu : static_cast<unsigned>(v); };
    reply.append(QalRecord::Pool, unsigned{f->ElementSize()}, word(u.allocated), word(u.inuse), f->Name());
  }
}

// ---------------------------------------------------------------- client calls

namespace {

// A 255 call; on this node without command 255, the reply made by fill.
QalRes BaseCall(const QalPath& path, unsigned sub, void (*fill)(QalData&)) {
  QalRes res = QalCmdBaseT<QalFamily::BaseManager>::Execute(path, "b", sub);
  // Replies from other nodes and errors other than "cmd not found" are returned as they are. Only
  // this node (path[0] 0) builds the reply locally.
  if (path[0] != 0 || !IsCmdNotFound(res.error())) return res;
  QalData* reply = QalData::Create(0);
  fill(*reply);
  // If fill produced an invalid reply, the reply is freed here and the call reports
  // TransmissionFailed instead of a partial list.
  if (!reply->IsValid()) {   // more records than a reply carries
    QalData::Free(reply);
    return QalRes(qal_err::TransmissionFailed, nullptr);
  }
  return QalRes(nullptr, reply);
}

}  // namespace

ModuleList QalBaseManager::ModuleInfo(const QalPath& path) {
  return ModuleList(BaseCall(path, QalBaseManagerSub::ModuleInfo, &AppendModules));
}

FreeList QalBaseManager::FreeListInfo(const QalPath& path) {
  return FreeList(BaseCall(path, QalBaseManagerSub::FreeListInfo, &AppendPools));
}

// ---------------------------------------------------------------- handler

namespace {

qal_err ModuleRecords(QalSubCall& c) {
  QalBaseManager::AppendModules(*c.reply);
  // nullptr as qal_err means success.
  return nullptr;
}

qal_err PoolRecords(QalSubCall& c) {
  QalBaseManager::AppendPools(*c.reply);
  return nullptr;
}

// The handler answers sub-commands in this table; QalSubDispatch handles the others.
constexpr QalSubCmd BaseTable[] = {
    {QalBaseManagerSub::ModuleInfo, QalReply::Values, &ModuleRecords},
    {QalBaseManagerSub::FreeListInfo, QalReply::Values, &PoolRecords},
};

}  // namespace

qal_err QalBaseManager::ExecuteRequest(QalDataSender& sender, const QalData& request) {
  return QalSubDispatch(BaseTable, sender, request);
}

bool QalBaseManager::Install() {
  // The common module records are registered before the handler is installed, so the first
  // 255/ModuleInfo already lists them.
  RegisterCommonModules();
  return QalCmdBaseT<QalFamily::BaseManager>::Install(&QalBaseManager::ExecuteRequest, 0);
}
