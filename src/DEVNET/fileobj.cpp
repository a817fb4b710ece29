// The File Object class object and its instances.
#include "DEVNET/fileobj.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "DEVNET/dnadmit.h"
#include "DEVNET/dncodec.h"
#include "OS/log.h"
#include "lib/core/lang/byteorder.h"
#include "lib/core/sys/datafile.h"
#include "lib/core/sys/moduleinfo.h"
#include "lib/core/sys/whole.h"

namespace {

// Tag that every log line of this file carries as its source.
constexpr char const* kFoLogSource = "FILE-OBJECT";
// Block size for the stack buffers that copy a file and compute its checksum; it sets how many
// bytes each read asks for, not a limit on file size.
constexpr uint16_t kFoBlock = 1024;
// Value that instance attribute 8 always reports.
constexpr uint8_t kFoNoLimitByte = 255;

// Count of live instance objects: the instance constructor raises it and the destructor lowers it,
// so it follows every instance whether or not it has a file. Relaxed ordering is enough because
// the count is only read for the diagnostic and orders no other memory.
std::atomic<uint32_t> foLiveObjects{0};

// Reports the live count as both figures of the pool usage; the argument is not used.
usage FoPoolUsage(void const*) {
  uint32_t const n = foLiveObjects.load(std::memory_order_relaxed);
  return usage{n, n};
}

// The function-local static makes the registration run once per process, and C++ makes that first
// initialisation thread-safe. The diagnostic is never deleted, so it stays registered for the life
// of the process. FindOrCreate calls this before it makes a class object.
void FoRegisterPool() {
  static FreeListDiag* const diag =
      new FreeListDiag("file_obj:svr_file", static_cast<uint16_t>(sizeof(FILE_OBJECT_O)), &FoPoolUsage);
  (void)diag;
}

// The request log of the debug mode.
void FoLogRequest(uint16_t oid, uint8_t service, uint8_t const* request, uint16_t length, uint8_t result) {
  // Outside debug mode nothing is logged and nothing is formatted.
  if (!FILE_OBJECT::Debug()) return;
  // A successful request and a failed one are logged at different severities.
  auto const level = static_cast<Log::Severity>(result == dn::kSuccess ? 3 : 0);
  char const* tag = nullptr;
  // The number in the log is the service code, except for the two attribute services, where it
  // becomes the attribute id in the first request byte, or -1 when the request is empty.
  int number = service;
  switch (service) {
    case dn::kCreate: tag = "Create"; break;
    case dn::kDelete: tag = "Delete"; break;
    case dn::kRestore: tag = "Restore"; break;
    case dn::kGetAttributeSingle:
      tag = "GetAttributeSingle";
      number = length > 0 ? request[0] : -1;
      break;
    case dn::kSetAttributeSingle:
      tag = "SetAttributeSingle";
      number = length > 0 ? request[0] : -1;
      break;
    // Every other service is logged under one name, with its service code in the brackets.
    default:
      Log::Msg(level, kFoLogSource, "oid:%d -> %s(%d) returned %d", oid, "OtherServices", number, result);
      return;
  }
  // Only the attribute services print a number; Create, Delete and Restore print empty brackets.
  if (service == dn::kGetAttributeSingle || service == dn::kSetAttributeSingle)
    Log::Msg(level, kFoLogSource, "oid:%d -> %s(%d) returned %d", oid, tag, number, result);
  else
    Log::Msg(level, kFoLogSource, "oid:%d -> %s() returned %d", oid, tag, result);
}

// The type name of the file system that holds a path ("" when unknown):
// the longest mount point above its real path.
std::string FoFsTypeName(std::string const& path) {
  // realpath resolves links, "." and "..", so the prefix test below compares canonical paths. A
  // path that does not exist yields an empty name.
  char real[PATH_MAX];
  if (realpath(path.c_str(), real) == nullptr) return std::string();
  // Reads this process's view of the mount table, so mounts in other namespaces are not
  // considered.
  FILE* mounts = setmntent("/proc/self/mounts", "r");
  if (mounts == nullptr) return std::string();
  std::string best, type;
  mntent entry {};
  char buf[1024];
  size_t const n = strlen(real);
  while (getmntent_r(mounts, &entry, buf, sizeof buf) != nullptr) {
    size_t const m = strlen(entry.mnt_dir);
    // The root always counts. Any other mount point must be a prefix that ends on a component
    // boundary: "/data" is above "/data" and "/data/x" but not above "/database".
    bool const above = strcmp(entry.mnt_dir, "/") == 0 ||
                       (m <= n && strncmp(real, entry.mnt_dir, m) == 0 && (real[m] == '\0' || real[m] == '/'));
    // Because ">=" is used, a later entry with the same mount point replaces an earlier one, so
    // the most recently listed mount at that point wins.
    if (above && m >= best.size()) {
      best = entry.mnt_dir;
      type = entry.mnt_type;
    }
  }
  endmntent(mounts);
  return type;
}

// Keeps only the low 32 bits; a size of 0x100000010 is reported as 0x10.
uint32_t FoLow32(uint64_t v) { return static_cast<uint32_t>(v & 0xFFFFFFFFu); }

// Loops until every byte is written, because write may return a short count. An interrupted call
// is retried, and a zero return counts as failure so the loop cannot spin. On failure errno is
// left for callers, which map it with StoreFailureOf.
bool FoWriteAll(int fd, uint8_t const* data, size_t n) {
  while (n > 0) {
    ssize_t const w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// pread reads at an explicit position and leaves the descriptor's offset alone. Reaching the end
// of the file before n bytes are read is a failure, so a file that shrank after the transfer began
// fails the packet.
bool FoReadAt(int fd, uint8_t* data, size_t n, off_t at) {
  while (n > 0) {
    ssize_t const r = pread(fd, data, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    data += r;
    n -= static_cast<size_t>(r);
    at += r;
  }
  return true;
}

// Whether a descriptor opened without waiting is a regular file; it then
// blocks again like any file. Only regular files are served: the requests
// run under the object tree's mutex, and reading a FIFO or a device could
// hold it (and every later request and open) for good.
bool FoRegularFile(int fd) {
  // fstat checks the opened descriptor itself, not the path, so the name cannot be swapped for
  // another object between the open and this check.
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  int const fl = fcntl(fd, F_GETFL);
  // Clearing O_NONBLOCK makes later reads and writes wait normally. If fcntl fails, the descriptor
  // is treated as not regular.
  return fl >= 0 && fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0;
}

// Copies the regular file at path into the descriptor to; false with errno
// set when not all of it landed.
bool FoCopyInto(char const* path, int to) {
  // The source is opened read-only. The destination descriptor stays open and belongs to the
  // caller.
  int const from = OpenRegular(path, O_RDONLY, false);
  if (from < 0) return false;
  uint8_t block[kFoBlock];
  bool ok = true;
  for (;;) {
    ssize_t const r = read(from, block, sizeof block);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) ok = false;
    // Stops at end of file (r == 0) or on a read error; an interrupted read is retried above.
    if (r <= 0 || !ok) break;
    if (!FoWriteAll(to, block, static_cast<size_t>(r))) {
      ok = false;
      break;
    }
  }
  // errno is saved across close so that the caller sees the read or write error rather than one
  // from close.
  int const e = errno;
  close(from);
  errno = e;
  return ok;
}

// Adds the bytes modulo 65536: 0xFF and 0x02 give 0x0101, and the uint16_t cast drops any carry
// beyond 16 bits.
uint16_t FoByteSum(uint8_t const* data, size_t n) {
  uint16_t s = 0;
  for (size_t i = 0; i < n; ++i) s = static_cast<uint16_t>(s + data[i]);
  return s;
}

// A name relative to a directory: every component safe, none absolute.
bool FoJoinRelative(std::string const& dir, std::string const& name, std::string* out) {
  // Rejects an empty name, a leading '/' or '\', and embedded NULs before any component is
  // examined.
  if (name.empty() || name[0] == '/' || name[0] == '\\' || name.find('\0') != std::string::npos) return false;
  std::string path = dir;
  size_t at = 0;
  bool any = false;
  // The loop runs while at is at most the size, so the text after the last '/' is visited too.
  // Empty components are skipped: dir "/s/d" with name "x//y/" yields "/s/d/x/y". Every non-empty
  // component must pass SafeFileName, and the joined path is written to out only when the loop
  // completes.
  while (at <= name.size()) {
    size_t end = name.find('/', at);
    if (end == std::string::npos) end = name.size();
    std::string const part = name.substr(at, end - at);
    at = end + 1;
    if (part.empty()) continue;
    if (!SafeFileName(part.c_str())) return false;
    if (path.empty() || path.back() != '/') path += '/';
    path += part;
    any = true;
  }
  *out = path;
  return any;
}

// What a node may do that has not proven itself a board of this cabinet
// while the cabinet secret is set: read the builtin instances (and ask the
// class object its attributes other than the list of every instance's
// file). Shares, dynamic instances and every write are the cabinet's.
bool FoStrangerMay(bool classObject, bool builtin, uint8_t service, uint8_t const* request, uint16_t length) {
  // A read of an attribute is open to any node on the class object except attribute 32. An empty
  // request passes this test and is left to the attribute code. On an instance, a read is open
  // only when the instance is builtin.
  if (service == dn::kGetAttributeSingle) return classObject ? length < 1 || request[0] != 32 : builtin;
  // Every other service on the class object, and every service on a dynamic instance, needs proof
  // of the cabinet; a builtin instance allows only the three read services.
  if (classObject || !builtin) return false;
  return service == FILE_OBJECT_DEF::kInitiateUpload || service == FILE_OBJECT_DEF::kInitiatePartialRead ||
         service == FILE_OBJECT_DEF::kUploadTransfer;
}

// Refuses a request of a node that has not proven itself when the rule
// above forbids it; the refusal is logged with the node's MAC id.
bool FoRefused(uint16_t network, uint16_t requester, uint16_t oid, bool builtin, uint8_t service,
               uint8_t const* request, uint16_t length, uint8_t* general, uint8_t* additional) {
  // The stranger rule is tested first, so admission is looked up only for requests that the rule
  // does not already allow. The return is true only for a refused request, and only then are the
  // status bytes written.
  if (FoStrangerMay(oid == 0, builtin, service, request, length) || DnAdmit::Admitted(network, requester))
    return false;
  Log::Msg(Log::Warning, kFoLogSource, "node %d refused service 0x%02x on oid:%d: no proof of this cabinet",
           DnAdmit::PeerMac(network, requester), service, oid);
  *general = FILE_OBJECT_DEF::kPrivilegeViolation;
  *additional = dn::kNoAdditional;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- FILE_OBJECT_DEF

namespace {

// One row pairs a store failure code that goes to a client with an errno. A code may have several
// rows, as kStoreNoAccess does for EACCES and EPERM.
struct FoStoreFailureRow {
  uint8_t code;
  int error;
};
// The first row of a code gives its errno to a client.
constexpr FoStoreFailureRow kFoStoreFailures[] = {
    {FILE_OBJECT_DEF::kStoreFileTooLarge, EFBIG}, {FILE_OBJECT_DEF::kStoreNoSpace, ENOSPC},
    {FILE_OBJECT_DEF::kStoreQuota, EDQUOT},        {FILE_OBJECT_DEF::kStoreReadOnly, EROFS},
    {FILE_OBJECT_DEF::kStoreNoAccess, EACCES},     {FILE_OBJECT_DEF::kStoreNoAccess, EPERM},
    {FILE_OBJECT_DEF::kStoreNotRegular, kNotRegularFile}, {FILE_OBJECT_DEF::kStoreNotFound, ENOENT},
};

}  // namespace

// Returns the code of the first row whose errno matches; an errno that no row lists, such as ELOOP
// from a link, gives kStoreUnknown.
uint8_t FILE_OBJECT_DEF::StoreFailureOf(int e) {
  for (FoStoreFailureRow const& r : kFoStoreFailures)
    if (r.error == e) return r.code;
  return kStoreUnknown;
}

// Returns the errno of the first row with the code, so kStoreNoAccess gives EACCES. kStoreUnknown
// and any code that no row lists give EIO.
int FILE_OBJECT_DEF::ErrnoOfStoreFailure(uint8_t code) {
  for (FoStoreFailureRow const& r : kFoStoreFailures)
    if (r.code == code && code != kStoreUnknown) return r.error;
  return EIO;
}

// ---------------------------------------------------------------- FILE_OBJECT_C

FILE_OBJECT_C::FILE_OBJECT_C(uint16_t network) : ASC(network, kClassId, 0) {
  // The network's node deletes its class object with it.
  SetOwnedByParent();
}

FILE_OBJECT_C::~FILE_OBJECT_C() {
  // The instances go while the class object is still whole.
  std::lock_guard<Mutex> g(TreeLock());
  // The tree lock is held here, as in every other method that changes the object tree.
  remove();
}

FILE_OBJECT_C* FILE_OBJECT_C::FindOrCreate(uint16_t network) {
  // The lookup and the creation share one hold of the tree lock, so two callers cannot both create
  // a class object for one network.
  std::lock_guard<Mutex> g(TreeLock());
  // If the object at class id and instance 0 is of another type, dynamic_cast gives null and
  // nothing is created.
  if (ASC* c = instance(network, kClassId, 0)) return dynamic_cast<FILE_OBJECT_C*>(c);
  FoRegisterPool();
  FILE_OBJECT_C* c = whole::Make<FILE_OBJECT_C>(network);
  return c;
}

uint16_t FILE_OBJECT_C::FreeNumber() const {
  // Finds the lowest free number from 1 up. This relies on the children being listed in ascending
  // number order, because the walk stops at the first child above n. For children 1, 2 and 4, n
  // climbs to 3, child 4 ends the walk, and 3 is returned. Every child counts, not only file
  // instances.
  uint16_t n = 1;
  for (PTRLST const* at = FirstChild(); at != nullptr && at->Number() <= n; at = at->NextSibling())
    if (at->Number() == n) ++n;
  // 0 means no number up to kMaxInstance is free; callers treat it as "none".
  return n <= kMaxInstance ? n : 0;
}

// A builtin instance is named "i#" followed by its number, which is exactly what Builtin() tests.
// The class mutex is held only while the number is chosen and the object is made. OpenLocal then
// takes the tree lock again while this method already holds it, so that lock is taken recursively.
// An instance whose file fails to open is still returned, with an empty state.
FILE_OBJECT_O* FILE_OBJECT_C::AddBuiltin(std::string const& path) {
  std::lock_guard<Mutex> t(TreeLock());
  FILE_OBJECT_O* o = nullptr;
  {
    std::lock_guard<Mutex> g(mx);
    uint16_t const n = FreeNumber();
    if (n == 0) return nullptr;
    o = whole::Make<FILE_OBJECT_O>(Network(), n, "i#" + std::to_string(n));
  }
  o->OpenLocal(path);
  return o;
}

void FILE_OBJECT_C::DeleteObject(FILE_OBJECT_O* object) {
  // The lock order is the tree lock and then the class mutex, as in Describe and in instance
  // creation, so the lock order stays the same everywhere.
  std::lock_guard<Mutex> t(TreeLock());
  std::lock_guard<Mutex> g(mx);
  delete object;
}

// Builds a text report with one entry per file instance. Each name is cut to 15 characters and
// each path to 127, which keeps an entry inside the 512-byte line buffer.
std::string FILE_OBJECT_C::Describe() {
  std::lock_guard<Mutex> t(TreeLock());
  std::lock_guard<Mutex> g(mx);
  std::string text;
  char line[512];
  for (PTRLST* at = FirstChild(); at != nullptr; at = at->NextSibling()) {
    auto* o = dynamic_cast<FILE_OBJECT_O*>(at);
    if (o == nullptr) continue;
    snprintf(line, sizeof line, "%s -> dnet[%d]:inst[%d], objectname [%.15s]\n -> localpath [%.127s]\n",
             o->Builtin() ? "builtin" : "dynamic", Network(), o->InstanceNo(), o->Data().name.c_str(),
             o->Data().file.c_str());
    text += line;
  }
  return text;
}

bool FILE_OBJECT_C::execute(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
                            uint16_t* replyLength, uint8_t* general, uint8_t* additional) {
  // On entry the general status holds the requester's connection instance; on return it holds the
  // result status.
  std::lock_guard<Mutex> t(TreeLock());
  // The router passes the requester's connection instance in the general
  // status.
  uint16_t const requester = *general;
  bool served = false;
  // DnAdmit::Serve sees the request first. When it takes the request, its result is returned, and
  // neither the refusal check nor the log runs.
  if (DnAdmit::Serve(Network(), requester, service, request, length, reply, replyLength, general, additional,
                     &served))
    return served;
  // The class object is checked as oid 0 and never as builtin, which selects the class branch of
  // the stranger rule.
  if (FoRefused(Network(), requester, 0, false, service, request, length, general, additional)) {
    FoLogRequest(0, service, request, length, *general);
    return false;
  }
  bool const ok = ASC::execute(service, request, length, reply, replyLength, general, additional);
  FoLogRequest(0, service, request, length, ok ? uint8_t{dn::kSuccess} : *general);
  return ok;
}

ASC::DeviceNetResult FILE_OBJECT_C::Create(uint8_t const* request, uint16_t length, uint16_t* instance,
                                           uint8_t* reply, uint16_t* replyLength) {
  // The request holds only the new instance's name.
  DataDecoder dec(request, length);
  std::string const name = dec.pop_string_i();
  if (uint8_t const e = dec.get_error()) return e;
  if (name.empty()) return dn::kInvalidParameter;
  // The reply byte is checked before anything is created, so no instance is left behind for a
  // request whose reply cannot be sent.
  if (*replyLength < 1) return dn::kReplyDataTooLarge;
  // The duplicate check and the creation happen under one hold of the class mutex, so two requests
  // with the same name cannot both succeed.
  std::lock_guard<Mutex> g(mx);
  for (PTRLST* at = FirstChild(); at != nullptr; at = at->NextSibling())
    if (auto* o = dynamic_cast<FILE_OBJECT_O*>(at); o != nullptr && o->Data().name == name)
      return dn::kInvalidParameter;
  uint16_t const n = FreeNumber();
  if (n == 0) return dn::kResourceUnavailable;
  whole::Make<FILE_OBJECT_O>(Network(), n, name);
  *instance = n;
  reply[0] = 0xFF;
  *replyLength = 1;
  return dn::kSuccess;
}

std::span<DnAttr<FILE_OBJECT_C> const> FILE_OBJECT_C::Attributes() {
  using C = FILE_OBJECT_C;
  // Read under the class mutex (GetAttributeSingle).
  static constexpr DnAttr<C> kRows[] = {
      {.id = 3, .width = 2, .read = [](C& c) -> uint32_t {
         // Attribute 3 counts every child of the class object, not only file instances.
         uint32_t n = 0;
         for (PTRLST* at = c.FirstChild(); at != nullptr; at = at->NextSibling()) ++n;
         return n;
       }},
      // Each instance: its number, name and file.
      {.id = 32, .encode = [](C& c, uint8_t* buffer, uint16_t* length) -> DeviceNetResult {
         DataEncoder enc(buffer, length);
         bool any = false;
         for (PTRLST* at = c.FirstChild(); at != nullptr; at = at->NextSibling()) {
           auto* o = dynamic_cast<FILE_OBJECT_O*>(at);
           if (o == nullptr) continue;
           enc += o->InstanceNo();
           enc += string_i{o->Data().name};
           enc += string_i{o->Data().file};
           any = true;
         }
         // A list that does not fit is refused whole: the client then asks
         // the instances one by one.
         if (!any) return dn::kAttributeNotSupported;
         return enc;
       }},
  };
  return kRows;
}

ASC::DeviceNetResult FILE_OBJECT_C::GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) {
  // The class mutex keeps the child list fixed while attribute 3 or the instance list is read.
  std::lock_guard<Mutex> g(mx);
  return GetByRows(Attributes(), *this, attribute, buffer, length);
}

ASC::DeviceNetResult FILE_OBJECT_C::OtherServices(uint8_t service, uint8_t const* request, uint16_t length,
                                                  uint8_t* reply, uint16_t* replyLength, uint8_t*) {
  // Only the two file-system query services are served; each takes a name that must resolve inside
  // a share.
  if (service != kFsInfo && service != kFsUsage) return dn::kServiceNotSupported;
  DataDecoder dec(request, length);
  std::string const name = dec.pop_string(true);
  if (uint8_t const e = dec.get_error()) return e;
  std::string const path = folder_share::qualify(name);
  // An empty qualified path means the name lies outside every share.
  if (path.empty()) return dn::kInvalidParameter;
  struct statfs fs {};
  if (statfs(path.c_str(), &fs) != 0) return kStoreOperationFailure;
  DataEncoder enc(reply, replyLength);
  // kFsInfo replies with the block size, the total block count, the longest name length and the
  // type name of the file system. kFsUsage replies with the total inode count and the free block
  // count. Each 64-bit count is cut to its low 32 bits.
  if (service == kFsInfo) {
    enc += FoLow32(static_cast<uint64_t>(fs.f_bsize));
    enc += FoLow32(fs.f_blocks);
    enc += static_cast<uint16_t>(fs.f_namelen);
    enc += FoFsTypeName(path);
  } else {
    enc += FoLow32(fs.f_files);
    enc += FoLow32(fs.f_bfree);
  }
  return enc;
}

// ---------------------------------------------------------------- FILE_OBJECT_O

FILE_OBJECT_O::FILE_OBJECT_O(uint16_t network, uint16_t number, std::string name)
    : ASC(network, kClassId, number) {
  // The name sets the instance's kind: Builtin() compares it with "i#" and the number.
  d.name = std::move(name);
  // The class object deletes its instances with it.
  SetOwnedByParent();
  // Matched by the decrement in the destructor; FoPoolUsage reports the count.
  foLiveObjects.fetch_add(1, std::memory_order_relaxed);
}

FILE_OBJECT_O::~FILE_OBJECT_O() {
  // A download that never ended leaves the earlier file (or none).
  if (d.state == kDownloadInitiated || d.state == kDownloadInProgress) AbortDownload();
  // The descriptor is closed even when the state was never a download state.
  if (d.fd >= 0) close(d.fd);
  foLiveObjects.fetch_sub(1, std::memory_order_relaxed);
}

// The name is compared, not any separate flag: an instance counts as builtin exactly when its name
// is "i#" followed by its own number.
bool FILE_OBJECT_O::Builtin() const { return d.name == "i#" + std::to_string(InstanceNo()); }

// The path is taken as given, without the share check that SetFile applies, and is opened without
// being created.
bool FILE_OBJECT_O::OpenLocal(std::string const& path) {
  std::lock_guard<Mutex> t(TreeLock());
  d.file = path;
  return Open(false, false);
}

// Files in a group share are made group-writable; all others use kDataFileMode. DirMode follows
// the same rule for directories.
mode_t FILE_OBJECT_O::FileMode() const {
  folder_share const* s = folder_share::ShareOf(d.file);
  return s != nullptr && s->GroupShare() ? 0664 : kDataFileMode;
}

mode_t FILE_OBJECT_O::DirMode() const {
  folder_share const* s = folder_share::ShareOf(d.file);
  return s != nullptr && s->GroupShare() ? 0775 : kDataDirMode;
}

// Any transfer in progress ends here, because the state goes back to empty. The cached checksum is
// dropped, since the file may change before it is opened again.
void FILE_OBJECT_O::Close() {
  if (d.fd >= 0) close(d.fd);
  d.fd = -1;
  d.state = kFileEmpty;
  d.checksumValid = 0;
}

// Close runs first, so on any failure the state is empty and no descriptor is kept. An empty path
// fails at once.
bool FILE_OBJECT_O::Open(bool create, bool truncate) {
  Close();
  if (d.file.empty()) return false;
  struct stat st {};
  // stat follows links, so a link to a directory also counts as a directory. A directory is
  // "loaded" with no descriptor (fd stays -1), so an upload from it fails at its fstat.
  if (!create && stat(d.file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    d.state = kFileLoaded;
    return true;
  }
  // Opened without waiting (a FIFO would wait for its other end).
  int flags = O_RDWR | O_CLOEXEC | O_NONBLOCK;
  // A link at the last component is never followed into a new file.
  if (create) flags |= O_CREAT | O_NOFOLLOW | (truncate ? O_TRUNC : 0);
  int fd = open(d.file.c_str(), flags, FileMode());
  // A file this process may only read is still served for reading.
  if (fd < 0 && !create && (errno == EACCES || errno == EROFS))
    fd = open(d.file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // open's errno is left for the caller, which turns it into a store failure code.
  if (fd < 0) return false;
  if (!FoRegularFile(fd)) {
    close(fd);
    // kNotRegularFile is the errno that the failure table maps to kStoreNotRegular.
    errno = kNotRegularFile;
    return false;
  }
  d.fd = fd;
  d.state = kFileLoaded;
  return true;
}

// The new content is written to a temporary file. The earlier file is kept under a second
// temporary name and only then does the temporary take the real name, so a failed download can put
// the earlier file back. On success, fd writes the empty new file and aside holds the earlier
// content, which AbortDownload restores or DropAside removes.
bool FILE_OBJECT_O::ReplaceForDownload() {
  Close();
  char fresh[PATH_MAX];
  char aside[PATH_MAX];
  int const fd = CreateTempFile(d.file.c_str(), fresh, sizeof fresh);
  if (fd < 0) return false;
  // Removes both temporaries and keeps errno, so the caller maps the failure that caused the undo
  // rather than one from unlink or close.
  auto undo = [&](bool asideMade) {
    int const e = errno;
    close(fd);
    unlink(fresh);
    if (asideMade) unlink(aside);
    errno = e;
    return false;
  };
  struct stat st {};
  // lstat fails when the name is gone; the caller only takes this path for an existing regular
  // file.
  if (lstat(d.file.c_str(), &st) != 0) return undo(false);
  // The earlier file's mode where the file system lets it be set.
  (void)fchmod(fd, st.st_mode & 07777);
  // The earlier file keeps its content under a name of its own: a second
  // link to it where the file system has links, else a copy.
  int const a = CreateTempFile(d.file.c_str(), aside, sizeof aside);
  if (a < 0) return undo(false);
  close(a);
  // The placeholder only reserves a free name; link fails on an existing name, so it is removed
  // first. When link fails, for example on a file system without hard links, the content is copied
  // instead.
  if (unlink(aside) != 0 || link(d.file.c_str(), aside) != 0) {
    // O_EXCL makes the copy fail if the name was taken again after the unlink.
    int const c = OpenRegular(aside, O_WRONLY | O_CREAT | O_EXCL, false);
    if (c < 0) return undo(false);
    bool const copied = FoCopyInto(d.file.c_str(), c);
    int const e = errno;
    // Write errors can surface only at close, so a close failure undoes the replacement too. errno
    // then comes from the copy when the copy failed, and from close otherwise.
    if (close(c) != 0 || !copied) {
      if (!copied) errno = e;
      return undo(true);
    }
  }
  // The new file takes the name in one step: there is a file at it all the
  // time.
  if (rename(fresh, d.file.c_str()) != 0) return undo(true);
  d.fd = fd;
  d.aside = aside;
  // The name held a file before the download, so a failure restores the earlier file instead of
  // deleting the name.
  d.ownFile = false;
  d.state = kFileLoaded;
  return true;
}

// Close empties the state. With an aside, the earlier file is renamed back over the partial one.
// If that rename fails, the aside name is still forgotten and the earlier content stays under it,
// as the log says. Without an aside, a file that the download created is removed.
void FILE_OBJECT_O::AbortDownload() {
  Close();
  if (!d.aside.empty()) {
    if (rename(d.aside.c_str(), d.file.c_str()) != 0)
      Log::Msg(Log::Error, kFoLogSource, "the earlier '%.80s' stays as '%.80s': %s", d.file.c_str(),
               d.aside.c_str(), strerror(errno));
    d.aside.clear();
  } else if (d.ownFile) {
    unlink(d.file.c_str());
  }
  d.ownFile = false;
}

// Called once a download has landed whole: the earlier content is no longer needed.
void FILE_OBJECT_O::DropAside() {
  if (!d.aside.empty()) unlink(d.aside.c_str());
  d.aside.clear();
}

uint16_t FILE_OBJECT_O::FileChecksum() {
  // The value is cached until Close or a download write clears checksumValid.
  if (d.checksumValid) return d.fileChecksum;
  // A regular file only: a FIFO or a device could hold the tree's lock.
  int const fd = OpenRegular(d.file.c_str(), O_RDONLY, true);
  // A file that cannot be opened, or a read error, gives 0, and that 0 is not cached.
  if (fd < 0) return 0;
  uint8_t block[kFoBlock];
  uint16_t sum = 0;
  for (;;) {
    ssize_t const r = read(fd, block, sizeof block);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      close(fd);
      return 0;
    }
    if (r == 0) break;
    sum = static_cast<uint16_t>(sum + FoByteSum(block, static_cast<size_t>(r)));
  }
  close(fd);
  // The byte sum is negated so that the bytes plus the checksum add up to zero modulo 65536:
  // content 0x01 0x02 sums to 3 and gives 0xFFFD.
  d.fileChecksum = static_cast<uint16_t>(-sum);
  d.checksumValid = 1;
  return d.fileChecksum;
}

bool FILE_OBJECT_O::execute(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
                            uint16_t* replyLength, uint8_t* general, uint8_t* additional) {
  std::lock_guard<Mutex> t(TreeLock());
  // A Delete takes the object away: nothing of it is used after the call.
  uint16_t const oid = InstanceNo();
  // The general status carries the requester in, as it does for the class object.
  if (FoRefused(Network(), *general, oid, Builtin(), service, request, length, general, additional)) {
    FoLogRequest(oid, service, request, length, *general);
    return false;
  }
  bool const ok = ASC::execute(service, request, length, reply, replyLength, general, additional);
  FoLogRequest(oid, service, request, length, ok ? uint8_t{dn::kSuccess} : *general);
  return ok;
}

namespace {

// What the attributes tell of the instance's file.
struct FoFileStat {
  // Each construction stats the path again, so every attribute read reflects the file as it is
  // now. stat follows links; an empty path or a failed stat leaves known false.
  explicit FoFileStat(file_obj_data const& d) : known(!d.file.empty() && stat(d.file.c_str(), &st) == 0) {}
  // Only the owner's write bit is tested, not what this process may actually do.
  bool ReadOnly() const { return known && (st.st_mode & S_IWUSR) == 0; }
  struct stat st {};
  bool known;
};

}  // namespace

std::span<DnAttr<FILE_OBJECT_O> const> FILE_OBJECT_O::Attributes() {
  using O = FILE_OBJECT_O;
  using dnattr::kSetUnknown;
  // Attributes 3, 9 and 11 always read 0 and attribute 8 always reads kFoNoLimitByte. The others
  // are worked out from the state, the name, the path or a fresh stat each time they are read.
  static constexpr DnAttr<O> kRows[] = {
      {.id = 1, .width = 1, .read = [](O& o) -> uint32_t { return o.d.state; }},
      {.id = 2, .encode = [](O& o, uint8_t* b, uint16_t* n) { return PutText(o.d.name, b, n); }},
      {.id = 3, .width = 2, .read = [](O&) -> uint32_t { return 0; }},
      // The local file: an empty name only closes the instance; any other
      // must name a file inside a share.
      {.id = 4, .access = dnattr::kGetSet,
       .encode = [](O& o, uint8_t* b, uint16_t* n) { return PutText(o.d.file, b, n); },
       .decode = [](O& o, uint8_t const* data, uint16_t length) { return o.SetFile(data, length); }},
      {.id = 5, .width = 2, .read = [](O& o) -> uint32_t {
         FoFileStat const f(o.d);
         // Only the low 16 bits of the modification time in seconds are reported.
         return f.known ? static_cast<uint16_t>(f.st.st_mtime) : 0;
       }},
      {.id = 6, .width = 4, .read = [](O& o) -> uint32_t {
         FoFileStat const f(o.d);
         return f.known ? FoLow32(static_cast<uint64_t>(f.st.st_size)) : 0;
       }},
      {.id = 7, .width = 2, .read = [](O& o) -> uint32_t { return o.FileChecksum(); }},
      {.id = 8, .width = 1, .read = [](O&) -> uint32_t { return kFoNoLimitByte; }},
      {.id = 9, .width = 1, .read = [](O&) -> uint32_t { return 0; }},
      {.id = 10, .width = 1, .read = [](O& o) -> uint32_t { return FoFileStat(o.d).ReadOnly() ? 1 : 0; }},
      {.id = 11, .width = 1, .read = [](O&) -> uint32_t { return 0; }},
      // The file's entry: kind and access, size (regular files), modified,
      // then accessed and changed when they differ.
      {.id = 100, .access = dnattr::kGet | kSetUnknown,
       .encode = [](O& o, uint8_t* buffer, uint16_t* length) -> DeviceNetResult {
         FoFileStat const f(o.d);
         DataEncoder enc(buffer, length);
         if (!f.known) {
           // When the path cannot be stat'ed, the reply is the error marker alone.
           enc += kStatError;
           return enc;
         }
         bool const regular = S_ISREG(f.st.st_mode);
         // One byte gives the kind, with the read-only flag or'ed into it; only a regular file
         // gets a size.
         enc += static_cast<uint8_t>((regular ? kEntryRegular : kStatOther) | (f.ReadOnly() ? kStatReadOnly : 0));
         if (regular) enc += FoLow32(static_cast<uint64_t>(f.st.st_size));
         enc += static_cast<uint32_t>(f.st.st_mtime);
         // The access and change times are sent only when either of them differs from the
         // modification time, so the reply has a variable length.
         if (f.st.st_atime != f.st.st_mtime || f.st.st_ctime != f.st.st_mtime) {
           enc += static_cast<uint32_t>(f.st.st_atime);
           enc += static_cast<uint32_t>(f.st.st_ctime);
         }
         return enc;
       }},
  };
  return kRows;
}

ASC::DeviceNetResult FILE_OBJECT_O::PutText(std::string const& text, uint8_t* buffer, uint16_t* length) {
  // The encoder's result becomes the status, so a text that does not fit is reported by the
  // encoder.
  DataEncoder enc(buffer, length);
  enc += string_i{text};
  return enc;
}

ASC::DeviceNetResult FILE_OBJECT_O::GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) {
  return GetByRows(Attributes(), *this, attribute, buffer, length);
}

ASC::DeviceNetResult FILE_OBJECT_O::SetAttributeSingle(uint8_t attribute, uint8_t const* data, uint16_t length) {
  return SetByRows(Attributes(), *this, attribute, data, length);
}

// An empty name clears the path and leaves the instance closed. Any other name must qualify inside
// a share. Naming the current path again succeeds without reopening the file.
ASC::DeviceNetResult FILE_OBJECT_O::SetFile(uint8_t const* data, uint16_t length) {
  DataDecoder dec(data, length);
  std::string const name = dec.pop_string_i();
  if (uint8_t const e = dec.get_error()) return e;
  std::string const path = name.empty() ? std::string() : folder_share::qualify(name);
  if (!name.empty() && path.empty()) return dn::kInvalidParameter;
  if (path == d.file) return dn::kSuccess;
  // A loaded file is closed first. Any other state that is not empty is a transfer in progress,
  // which refuses the change.
  if (d.state == kFileLoaded) Close();
  if (d.state != kFileEmpty) return dn::kObjectStateConflict;
  d.file = path;
  d.ownFile = false;
  // When the open fails, the new path is kept with the state empty, so Restore can retry it.
  if (!path.empty() && !Open(false, false)) return kStoreOperationFailure;
  return dn::kSuccess;
}

// Builtin instances cannot be deleted. The reply length is set before the object goes, because
// after the delete the method only returns a constant.
ASC::DeviceNetResult FILE_OBJECT_O::DeleteInstance(uint8_t const*, uint16_t length, uint8_t*, uint16_t* replyLength) {
  if (length != 0) return dn::kTooMuchData;
  if (Builtin()) return kPrivilegeViolation;
  *replyLength = 0;
  auto* cls = dynamic_cast<FILE_OBJECT_C*>(instance(kClassId, 0));
  if (cls != nullptr) {
    // Deleting through the class object takes the class mutex, as other changes to the instance
    // list do.
    cls->DeleteObject(this);
  } else {
    delete this;
  }
  return dn::kSuccess;
}

ASC::DeviceNetResult FILE_OBJECT_O::Restore(uint8_t const*, uint16_t length, uint8_t*, uint16_t* replyLength) {
  if (length != 0) return dn::kTooMuchData;
  *replyLength = 0;
  // A loaded instance is reopened, which picks up a file that was replaced on disk.
  if (d.state == kFileLoaded) {
    Close();
    return Open(false, false) ? DeviceNetResult{dn::kSuccess} : kStoreOperationFailure;
  }
  if (d.state != kFileEmpty) return dn::kObjectStateConflict;
  d.ownFile = false;
  // An empty instance opens its existing file, or else creates an empty one without truncating. A
  // file made here is not owned by any download.
  if (Open(false, false) || Open(true, false)) return dn::kSuccess;
  return kStoreOperationFailure;
}

ASC::DeviceNetResult FILE_OBJECT_O::OtherServices(uint8_t service, uint8_t const* request, uint16_t length,
                                                  uint8_t* reply, uint16_t* replyLength, uint8_t* additional) {
  // Tests the current state against the states allowed for the requested service.
  auto in = [this](std::initializer_list<uint8_t> states) {
    return std::find(states.begin(), states.end(), d.state) != states.end();
  };
  bool allowed = false;
  // The first switch only decides from the state whether the service may run; an unknown service
  // is refused before any state check.
  switch (service) {
    case kDirectory:
    case kMakeDirectory:
    case kRename:
    case kClearFile:
      allowed = in({kFileLoaded});
      break;
    case kInitiateUpload:
    case kInitiatePartialRead:
      // An upload may be started again while one is running, which restarts it.
      allowed = in({kFileLoaded, kUploadInitiated, kUploadInProgress});
      break;
    case kInitiateDownload:
      // A full download is allowed in every state except during an upload.
      allowed = in({kFileEmpty, kFileLoaded, kDownloadInitiated, kDownloadInProgress});
      break;
    case kInitiatePartialWrite:
      allowed = in({kFileLoaded, kDownloadInitiated});
      break;
    case kUploadTransfer:
      allowed = in({kUploadInitiated, kUploadInProgress});
      break;
    case kDownloadTransfer:
      allowed = in({kDownloadInitiated, kDownloadInProgress});
      break;
    default:
      return dn::kServiceNotSupported;
  }
  if (!allowed) {
    *replyLength = 0;
    return dn::kObjectStateConflict;
  }
  switch (service) {
    case kDirectory:
      return Directory(request, length, reply, replyLength);
    case kMakeDirectory:
      *replyLength = 0;
      return MakeDirectory(request, length);
    case kRename:
      *replyLength = 0;
      return Rename(request, length);
    case kClearFile:
      *replyLength = 0;
      return ClearFile();
    case kInitiateUpload:
    case kInitiatePartialRead:
      return InitiateUpload(service == kInitiatePartialRead, request, length, reply, replyLength, additional);
    case kInitiateDownload:
    case kInitiatePartialWrite:
      return InitiateDownload(service == kInitiatePartialWrite, request, length, reply, replyLength, additional);
    case kUploadTransfer:
      return UploadTransfer(request, length, reply, replyLength, additional);
    // Only kDownloadTransfer reaches this branch, since the first switch returned for every other
    // service.
    default:
      return DownloadTransfer(request, length, reply, replyLength, additional);
  }
}

ASC::DeviceNetResult FILE_OBJECT_O::Directory(uint8_t const* request, uint16_t length, uint8_t* reply,
                                              uint16_t* replyLength) {
  // The request gives how many entries to skip, so a long listing is read in pages. The skip
  // counts readdir order, which assumes the order stays the same between requests.
  uint16_t const capacity = *replyLength;
  *replyLength = 0;
  DataDecoder dec(request, length);
  uint16_t skip = dec.pop_word();
  if (uint8_t const e = dec.get_error()) return e;
  DIR* dir = opendir(d.file.c_str());
  if (dir == nullptr) return kStoreOperationFailure;
  struct Entry {
    uint8_t type;
    std::string name;
  };
  // Every entry takes at least two bytes, so no reply holds more than this.
  std::vector<Entry> entries;
  bool atEnd = true;
  while (dirent* e = readdir(dir)) {
    // Names starting with '.' are never listed or counted, including "." and "..".
    if (e->d_name[0] == '.') continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    // Entries are collected only up to one more than the capacity could ever hold; reaching that
    // limit means more entries follow, so atEnd becomes false.
    if (entries.size() > capacity / 2u) {
      atEnd = false;
      break;
    }
    unsigned char type = e->d_type;
    // On file systems that leave d_type unknown, the type is looked up without following links, so
    // a link is listed as another kind.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    entries.push_back({type == DT_REG ? kEntryRegular : type == DT_DIR ? kEntryDirectory : kEntryOther,
                       e->d_name});
  }
  closedir(dir);
  // An entry goes in whole only while one byte stays free behind it (or it
  // is the directory's last); where the next entry does not fit, the reply
  // ends with its type byte alone, and the client asks again from there.
  uint32_t used = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    size_t const nameLength = std::min<size_t>(entries[i].name.size(), DataEncoder::kShortStringMax);
    uint32_t const need = static_cast<uint32_t>(2 + nameLength);
    bool const last = atEnd && i + 1 == entries.size();
    // Each entry takes its type byte, a length byte and a name cut to kShortStringMax. An entry
    // that is not the listing's last also needs one spare byte. With a capacity of 10, "ab" (4
    // bytes) fits, then "cdef" (6) would need 11. Only its type byte is added, and the 5-byte
    // reply tells the client to ask again with the skip raised by one.
    if (used + need + (last ? 0 : 1) <= capacity) {
      reply[used] = entries[i].type;
      reply[used + 1] = static_cast<uint8_t>(nameLength);
      std::memcpy(reply + used + 2, entries[i].name.data(), nameLength);
      used += need;
      continue;
    }
    // An entry that no reply can hold would stop the listing for good.
    if (used == 0) return dn::kReplyDataTooLarge;
    reply[used++] = entries[i].type;
    break;
  }
  *replyLength = static_cast<uint16_t>(used);
  return dn::kSuccess;
}

ASC::DeviceNetResult FILE_OBJECT_O::MakeDirectory(uint8_t const* request, uint16_t length) {
  // The new directory's name is read from the request.
  DataDecoder dec(request, length);
  std::string const name = dec.pop_string(true);
  if (uint8_t const e = dec.get_error()) return e;
  // Taken relative to this instance's path, and it stays in that path's share.
  std::string path;
  folder_share const* share = folder_share::ShareOf(d.file);
  // The name is taken relative to this instance's path, and the result must still lie in that
  // path's share.
  if (share == nullptr || !FoJoinRelative(d.file, name, &path) || !share->Holds(path))
    return dn::kInvalidParameter;
  mode_t const mode = share->GroupShare() ? 0775 : kDataDirMode;
  // mkdir creates one level only, so "a/b" needs "a" to exist; the process umask still applies to
  // the mode.
  if (mkdir(path.c_str(), mode) != 0) return kStoreOperationFailure;
  return dn::kSuccess;
}

ASC::DeviceNetResult FILE_OBJECT_O::Rename(uint8_t const* request, uint16_t length) {
  DataDecoder dec(request, length);
  std::string const name = dec.pop_string(true);
  if (uint8_t const e = dec.get_error()) return e;
  // Both the file and its new name lie inside shares.
  std::string const path = folder_share::qualify(name);
  if (path.empty() || folder_share::ShareOf(d.file) == nullptr) return dn::kInvalidParameter;
  // The instance is closed and not reopened, so after the rename its state is empty under the new
  // path until Restore or another open.
  Close();
  if (rename(d.file.c_str(), path.c_str()) != 0) return kStoreOperationFailure;
  d.file = path;
  return dn::kSuccess;
}

ASC::DeviceNetResult FILE_OBJECT_O::ClearFile() {
  Close();
  struct stat st {};
  // lstat means a link is removed itself even when it points at a directory; rmdir only removes an
  // empty directory.
  bool const isDir = lstat(d.file.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  // The path is kept and the state is empty, so Restore can create an empty file there again.
  int const r = isDir ? rmdir(d.file.c_str()) : unlink(d.file.c_str());
  return r == 0 ? DeviceNetResult{dn::kSuccess} : kStoreOperationFailure;
}

ASC::DeviceNetResult FILE_OBJECT_O::InitiateUpload(bool partial, uint8_t const* request, uint16_t length,
                                                   uint8_t* reply, uint16_t* replyLength, uint8_t* additional) {
  uint16_t const capacity = *replyLength;
  *replyLength = 0;
  DataDecoder dec(request, length);
  // A partial read gives an offset and a size before the maximum transfer byte; a full upload
  // sends the whole file from offset 0.
  uint32_t offset = partial ? dec.pop_dword() : 0;
  uint32_t size = partial ? dec.pop_dword() : 0;
  uint8_t const maximum = dec.pop_byte();
  if (uint8_t const e = dec.get_error()) return e;
  // The packet size is the smaller of the client's maximum and the reply capacity, and at least 4
  // bytes are needed.
  uint16_t const transfer = std::min<uint16_t>(maximum, capacity);
  if (transfer < 4) {
    *additional = kTransferSizeTooSmall;
    return dn::kInvalidParameter;
  }
  struct stat st {};
  if (d.fd < 0 || fstat(d.fd, &st) != 0) return kStoreOperationFailure;
  // Sizes beyond 32 bits are capped, since sizes go over the wire as dwords.
  uint64_t const fileSize = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), 0xFFFFFFFFu);
  if (!partial) {
    size = static_cast<uint32_t>(fileSize);
  } else if (uint64_t{offset} + size > fileSize) {
    *additional = offset > fileSize ? kOffsetBeyondFile : kOffsetSizeBeyondFile;
    return dn::kInvalidParameter;
  }
  if (lseek(d.fd, offset, SEEK_SET) < 0) return kStoreOperationFailure;
  *replyLength = capacity;
  DataEncoder enc(reply, replyLength);
  enc += size;
  enc += static_cast<uint8_t>(transfer);
  if (enc.Overflow()) return dn::kReplyDataTooLarge;
  d.counter = 0;
  d.checksum = 0;
  // Two bytes of each reply are left for the packet number and type. A maximum of 64 with a
  // capacity of 200 gives 62 data bytes per packet.
  d.packetSize = static_cast<uint16_t>(transfer - 2);
  // remaining holds the total to send and never shrinks; UploadTransfer works out progress from
  // the packet counter.
  d.remaining = size;
  d.offset = offset;
  d.state = kUploadInitiated;
  return dn::kSuccess;
}

ASC::DeviceNetResult FILE_OBJECT_O::UploadTransfer(uint8_t const* request, uint16_t length, uint8_t* reply,
                                                   uint16_t* replyLength, uint8_t* additional) {
  uint16_t const capacity = *replyLength;
  *replyLength = 0;
  DataDecoder dec(request, length);
  uint8_t const number = dec.pop_byte();
  if (uint8_t const e = dec.get_error()) return e;
  bool repeat = false;
  // Packet numbers are the low 8 bits of the counter, so they wrap after 255.
  if (number != static_cast<uint8_t>(d.counter)) {
    // The client asks again for the last packet: it is sent once more.
    if (d.counter > 0 && number == static_cast<uint8_t>(d.counter - 1)) {
      --d.counter;
      repeat = true;
    } else {
      // Anything else ends the transfer.
      d.state = kFileLoaded;
      *additional = kBadTransferNumber;
      return dn::kInvalidParameter;
    }
  }
  // The offset reached is derived from the packet count, capped at the total.
  uint64_t const sent = std::min<uint64_t>(uint64_t{d.packetSize} * d.counter, d.remaining);
  uint32_t const chunk = static_cast<uint32_t>(std::min<uint64_t>(d.packetSize, d.remaining - sent));
  // The last packet carries the checksum as well: it must fit the reply too.
  bool const last = sent + chunk == d.remaining && chunk + 2u <= d.packetSize;
  // A reply that cannot hold the packet ends the upload and returns the state to loaded.
  if (chunk + (last ? 4u : 2u) > capacity) {
    d.state = kFileLoaded;
    return dn::kReplyDataTooLarge;
  }
  if (!FoReadAt(d.fd, reply + 2, chunk, static_cast<off_t>(d.offset + sent))) {
    d.state = kFileLoaded;
    return kStoreOperationFailure;
  }
  if (!repeat) d.checksum = static_cast<uint16_t>(d.checksum + FoByteSum(reply + 2, chunk));
  reply[0] = number;
  uint32_t used = 2 + chunk;
  if (last) {
    reply[1] = kLastPacket;
    // The checksum is sent negated, so the client's byte sum plus this value is zero modulo 65536.
    put_le16(reply + used, static_cast<uint16_t>(-d.checksum));
    used += 2;
    d.state = kFileLoaded;
  } else {
    // The first packet is marked as such, and every other packet that is not the last is a middle
    // one.
    reply[1] = d.counter == 0 ? kFirstPacket : kMiddlePacket;
    ++d.counter;
    d.state = kUploadInProgress;
  }
  *replyLength = static_cast<uint16_t>(used);
  return dn::kSuccess;
}

// The request holds the offset for a partial write, then the size, two words that are not used,
// and for a full download the file name. Every failure goes through AbortDownload, so the instance
// ends closed and empty.
ASC::DeviceNetResult FILE_OBJECT_O::InitiateDownload(bool partial, uint8_t const* request, uint16_t length,
                                                     uint8_t* reply, uint16_t* replyLength, uint8_t* additional) {
  uint16_t const capacity = *replyLength;
  *replyLength = 0;
  // A partial write goes into a file the download did not make: a failure
  // leaves that file in place.
  if (partial && d.state == kFileLoaded) d.ownFile = false;
  auto fail = [&](DeviceNetResult r, uint8_t extra = dn::kNoAdditional) {
    AbortDownload();
    *additional = extra;
    return r;
  };
  DataDecoder dec(request, length);
  uint32_t const offset = partial ? dec.pop_dword() : 0;
  uint32_t const size = dec.pop_dword();
  dec.pop_word();
  dec.pop_word();
  std::string const name = partial ? std::string() : dec.pop_string_i();
  if (uint8_t const e = dec.get_error()) return fail(e);
  if (partial) {
    struct stat st {};
    if (d.fd < 0 || fstat(d.fd, &st) != 0) return fail(kStoreOperationFailure);
    // An offset equal to the current size is allowed, which appends to the file.
    if (offset > static_cast<uint64_t>(st.st_size)) return fail(dn::kInvalidParameter, kOffsetBeyondFile);
  }
  if (uint64_t{offset} + size > kMaxDownloadEnd)
    return fail(dn::kInvalidParameter, partial ? kOffsetSizeBeyondFile : kSizeTooLarge);
  if (!partial) {
    std::string const path = folder_share::qualify(name);
    if (path.empty()) return fail(dn::kInvalidParameter, kBadFileName);
    // A download begun again: the earlier file goes back first.
    if (!d.aside.empty()) AbortDownload();
    Close();
    d.ownFile = false;
    d.file = path;
    // An existing file is replaced only when the download lands whole; a
    // new one is removed when it fails.
    struct stat st {};
    // An existing regular file is replaced through a temporary. Anything else is created and
    // truncated with O_NOFOLLOW, so a link at the name fails with an errno that maps to
    // kStoreUnknown.
    bool const existing = lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (existing ? !ReplaceForDownload() : !Open(true, true))
      return fail(kStoreOperationFailure, StoreFailureOf(errno));
    // Only a file that this download created is owned, so only such a file is removed on failure.
    d.ownFile = !existing;
  }
  // Data is written at the descriptor's position, so a partial write lands at its offset and a
  // full download starts at 0.
  if (lseek(d.fd, offset, SEEK_SET) < 0) return fail(kStoreOperationFailure, StoreFailureOf(errno));
  // The packet size goes to the client in one byte, so it is capped at 255. Unlike an upload, it
  // counts data bytes only.
  uint16_t const transfer = std::min<uint16_t>(capacity, 255);
  *replyLength = capacity;
  DataEncoder enc(reply, replyLength);
  enc += kIncrementalBurn;
  enc += uint16_t{0};
  enc += static_cast<uint8_t>(transfer);
  if (enc.Overflow()) return fail(dn::kReplyDataTooLarge);
  d.counter = 0;
  d.checksum = 0;
  d.packetSize = transfer;
  d.state = kDownloadInitiated;
  return dn::kSuccess;
}

ASC::DeviceNetResult FILE_OBJECT_O::DownloadTransfer(uint8_t const* request, uint16_t length, uint8_t* reply,
                                                     uint16_t* replyLength, uint8_t* additional) {
  uint16_t const capacity = *replyLength;
  *replyLength = 0;
  auto fail = [&](DeviceNetResult r, uint8_t extra = dn::kNoAdditional) {
    AbortDownload();
    *additional = extra;
    return r;
  };
  // At least one reply byte is needed for the acknowledgement; this is checked before anything is
  // written.
  if (capacity < 1) return fail(dn::kReplyDataTooLarge);
  if (length < 2) return fail(dn::kNotEnoughData);
  uint8_t const number = request[0];
  uint8_t const type = request[1];
  // Each packet is the number, the type and the data, and for the last packet also a 2-byte
  // little-endian checksum.
  if (number == static_cast<uint8_t>(d.counter)) {
    if (type > kLastPacket) return fail(dn::kInvalidParameter, kBadPacket);
    uint32_t data = length - 2u;
    if (type == kLastPacket) {
      if (data < 2) return fail(dn::kInvalidParameter, kBadPacket);
      data -= 2;
    }
    // Data longer than the packet size is refused, and a first-packet type is refused unless its
    // number is 0.
    if (data > d.packetSize || (type == kFirstPacket && number != 0))
      return fail(dn::kInvalidParameter, kBadPacket);
    if (!FoWriteAll(d.fd, request + 2, data)) return fail(kStoreOperationFailure, StoreFailureOf(errno));
    d.checksum = static_cast<uint16_t>(d.checksum + FoByteSum(request + 2, data));
    // The cached file checksum no longer holds once the file has been written.
    d.checksumValid = 0;
    if (type == kLastPacket) {
      // Data bytes 0x10 and 0x20 sum to 0x30, so the trailer must be 0xFFD0, sent as D0 FF. A
      // mismatch puts the earlier file back, or removes the new one.
      if (get_le16(request + 2 + data) != static_cast<uint16_t>(-d.checksum)) return fail(kChecksumMismatch);
      // Reopening replaces the write descriptor and sets the state to loaded. Only after that are
      // the new file kept and the aside removed.
      if (!Open(false, false)) return fail(kStoreOperationFailure, StoreFailureOf(errno));
      d.ownFile = false;
      DropAside();
    } else {
      d.state = kDownloadInProgress;
      ++d.counter;
    }
  } else if (number != static_cast<uint8_t>(d.counter - 1)) {
    return fail(dn::kInvalidParameter, kBadTransferNumber);
  }
  // A repeated packet is acknowledged and not written again.
  reply[0] = number;
  *replyLength = 1;
  return dn::kSuccess;
}
