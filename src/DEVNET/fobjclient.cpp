// The File Object client: the mounts (connection records), the pool of
// explicit connections, the directory cache, the one-entry file cache and
// the driver entry points of the device file system.
#include "DEVNET/fobjclient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "DEVNET/connection.h"
#include "DEVNET/dnadmit.h"
#include "DEVNET/fileobj.h"
#include "OS/clock.h"
#include "OS/log.h"
#ifdef ZEL_HAVE_FUSE
#include "OS/fuse/iocfg.h"
#endif

#ifdef ZEL_HAVE_FUSE
// The driver answers the device file system's own codes and records.
static_assert(int{kFobjMkdir} == int{IOCFG_MKDIR} && int{kFobjRmdir} == int{IOCFG_RMDIR} &&
                  int{kFobjReadDir} == int{IOCFG_READDIR} && int{kFobjStat} == int{IOCFG_STAT} &&
                  int{kFobjRename} == int{IOCFG_RENAME} && int{kFobjSeek} == int{IOCFG_SEEK} &&
                  int{kFobjUnlink} == int{IOCFG_UNLINK} && int{kFobjStatFs} == int{IOCFG_STATFS},
              "control codes of the device file system");
// The driver passes the I/O layer's directory-entry buffer straight to ReadDirOf as a fobj_dirent.
// The size, the field offsets and the name capacity must therefore match iocfg_dirent exactly.
static_assert(sizeof(fobj_dirent) == sizeof(iocfg_dirent) && offsetof(fobj_dirent, type) == offsetof(iocfg_dirent, type) &&
                  offsetof(fobj_dirent, name) == offsetof(iocfg_dirent, name) &&
                  sizeof(fobj_dirent::name) == sizeof(iocfg_dirent::name),
              "directory entry record of the device file system");
#endif

namespace {

constexpr char const* kFobjSource = "FOBJ-CLIENT";
// The class id sent with every explicit request and given to the admission proof of each new
// connection.
constexpr uint16_t kFoClass = FILE_OBJECT_DEF::kClassId;

// Set only by fobj_client_debug_toggle. It decides whether FindOrCreate logs at all and whether
// TransmitExp logs its successes; TransmitExp logs failures either way.
std::atomic<bool> connDebug{false};

// ---------------------------------------------------------------- connections

Mutex connListMx;
// ConnectShare only prepends here, so a pointer obtained through NextConnection stays in the list
// while another thread adds mounts.
FILE_OBJ_CLIENT_CONNECTION* connHead = nullptr;   // newest first
#ifdef ZEL_HAVE_FUSE
// Raised under connListMx only after iocfg_dev_add succeeded, so the first successful mount gets 1
// and a failed mount uses up no number.
int connCount = 0;   // mounts made: the next device handle
#endif

// ---------------------------------------------------------------- pool

Mutex& PoolMx() {
  // A function-local static, built on first use, so FindOrCreate or Release called during static
  // initialisation still finds a constructed mutex of rank FobjPool.
  static Mutex m(LockRank::FobjPool);
  return m;
}
// New pooled connections are prepended by FindOrCreate; nothing here unlinks one.
FobjExpConn* poolHead = nullptr;   // under PoolMx

// ---------------------------------------------------------------- directory cache

struct DirEntry {
  uint8_t network = 0;
  uint8_t mac = 0;
  uint16_t instance = 0;
  uint16_t index = 0;
  uint16_t type = 0;   // 0: the end of a listing, or a free record
  // False marks a free record that fobj_dircache_add may reuse for any key.
  bool used = false;
  std::string name;
};

// Ranked last in the lock order, because fobj_dircache_drop is called while a pooled connection's
// lock is held.
Mutex dirMx(LockRank::FobjDirectory);
// Never freed (a record of the process's life).
std::vector<DirEntry*>& dirRecords = *new std::vector<DirEntry*>;

// ---------------------------------------------------------------- file cache

class FobjFileCache final : public AlarmJob {
 public:
  // A closed file object is kept for 10 s so that the next open reuses it instead of allocating a
  // new one.
  static constexpr uint32_t kKeepMs = 10000;
  FobjFileCache() : AlarmJob(AlarmJobPriLo, "FobjFileCache") {}
  ~FobjFileCache() override { Cancel(0); }
  // Keeps file (deleting the one kept before) for kKeepMs.
  void Put(FILE_OBJ_CLIENT_FILE* file) {
    // The swap happens under mx. The previously kept object is deleted after the lock is released,
    // so its destructor runs without mx held.
    FILE_OBJ_CLIENT_FILE* old;
    {
      std::lock_guard<Mutex> g(mx);
      old = cached;
      cached = file;
    }
    // Re-armed on every Put, so the kept object expires 10 s after the latest close, not after the
    // first.
    Set(linuxHlpClockMs() + kKeepMs);
    delete old;
  }
  FILE_OBJ_CLIENT_FILE* Take() {
    std::lock_guard<Mutex> g(mx);
    FILE_OBJ_CLIENT_FILE* f = cached;
    cached = nullptr;
    // The pending expiry is cancelled only when an object was actually handed out, since nothing
    // is left for it to delete.
    if (f) Cancel(1);
    return f;
  }
  // The alarm's work. When the object was taken in the meantime, Take returns null and the delete
  // does nothing.
  void StartJob() override { delete Take(); }

 private:
  Mutex mx;
  FILE_OBJ_CLIENT_FILE* cached = nullptr;
};

FobjFileCache& FileCache() {
  // Lives until the process ends (alarm jobs may still run at exit).
  static FobjFileCache* const cache = new FobjFileCache;
  return *cache;
}

// ---------------------------------------------------------------- handle table

constexpr int kMaxHandles = 1024;
// A leaf lock, held only for a single scan or slot access.
Mutex handleMx;
FILE_OBJ_CLIENT_FILE* handles[kMaxHandles] = {};

// Gives the lowest free slot, so descriptor 0 is valid. When all 1024 slots are taken it returns
// -1, which fobj_drv_open turns into EMFILE.
int AddHandle(FILE_OBJ_CLIENT_FILE* f) {
  std::lock_guard<Mutex> g(handleMx);
  for (int i = 0; i < kMaxHandles; ++i)
    if (!handles[i]) {
      handles[i] = f;
      return i;
    }
  return -1;
}

// The range is checked before locking. The pointer is used after the lock is released, which
// relies on one descriptor being used by only one thread at a time.
FILE_OBJ_CLIENT_FILE* Handle(int fd) {
  if (fd < 0 || fd >= kMaxHandles) return nullptr;
  std::lock_guard<Mutex> g(handleMx);
  return handles[fd];
}

// Clearing the slot lets the next AddHandle reuse this number at once, even while the file is
// still being closed.
FILE_OBJ_CLIENT_FILE* RemoveHandle(int fd) {
  if (fd < 0 || fd >= kMaxHandles) return nullptr;
  std::lock_guard<Mutex> g(handleMx);
  FILE_OBJ_CLIENT_FILE* f = handles[fd];
  handles[fd] = nullptr;
  return f;
}

// The driver's error convention: errno is set and -1 is returned.
int Fail(int e) {
  errno = e;
  return -1;
}

}  // namespace

bool fobj_client_debug() { return connDebug.load(); }

// ================================================================ FILE_OBJ_CLIENT_CONNECTION

FILE_OBJ_CLIENT_CONNECTION* FILE_OBJ_CLIENT_CONNECTION::ConnectShare(uint16_t network, uint8_t mac,
                                                                     char const* share) {
  CONNECTION_C* cls = CONNECTION_C::Of(network);
  // MAC ids run from 0 to 63. A connection to this node's own MAC id is refused as well.
  if (cls == nullptr || mac > 63 || mac == cls->OwnMac()) return nullptr;
  if (share == nullptr) share = "";
  // The terminator must fit in share[16]: a 15-character name is accepted and a 16-character name
  // is rejected.
  if (strlen(share) >= sizeof(fobj_conn_data::share)) return nullptr;
  auto* c = new FILE_OBJ_CLIENT_CONNECTION;
  c->d.network = network;
  c->d.mac = mac;
  snprintf(c->d.share, sizeof c->d.share, "%s", share);
  // The lock covers only the insertion. The record becomes visible to other threads only once it
  // is linked in.
  std::lock_guard<Mutex> g(connListMx);
  c->next = connHead;
  connHead = c;
  return c;
}

FILE_OBJ_CLIENT_CONNECTION* FILE_OBJ_CLIENT_CONNECTION::NextConnection(FILE_OBJ_CLIENT_CONNECTION const* prev) {
  std::lock_guard<Mutex> g(connListMx);
  return prev ? prev->next : connHead;
}

// Taken under connListMx because fobj_client_devices_show reads device and mount under that lock.
void FILE_OBJ_CLIENT_CONNECTION::SetDevice(int handle, std::string mountName) {
  std::lock_guard<Mutex> g(connListMx);
  device = handle;
  mount = std::move(mountName);
}

// Runs under infoMx. nameLength moves from 0 to 1 (nothing to report) or to more than 1 (loaded),
// and only a failed open of the connection puts it back to 0.
void FILE_OBJ_CLIENT_CONNECTION::LoadFsInfo() {
  if (d.nameLength != 0) return;
  if (!HasShare()) {
    d.nameLength = 1;
    return;
  }
  // Set to 1 before asking, so a refused request or a short reply leaves "not available" for good
  // instead of asking again on every call.
  d.nameLength = 1;
  FobjExpConn* conn = FobjExpConn::FindOrCreate(d.network, d.mac);
  if (conn == nullptr) {
    d.nameLength = 0;   // asked again once the node answers
    return;
  }
  FobjMessage m;
  // The request names the share alone, as "share:" with an empty path.
  m.enc += std::string(d.share) + ":";
  uint8_t general = 0;
  if (conn->TransmitExp(FILE_OBJECT_DEF::kFsInfo, 0, m, &general) == 0) {
    DataDecoder dec = m.Reply();
    uint32_t const bs = dec.pop_dword();
    uint32_t const total = dec.pop_dword();
    uint16_t const len = dec.pop_word();
    std::string const type = dec.pop_string(true);
    if (!dec.Failed()) {
      d.blockSize = bs;
      d.totalBlocks = total;
      // A reported length of 0 or 1 is stored as 1, so a reply without a usable length still reads
      // as not available. A reported 255 is kept as 255.
      d.nameLength = len > 1 ? len : 1;
      // "%.15s" keeps at most 15 characters, which fits fsType[16] with its terminator.
      snprintf(d.fsType, sizeof d.fsType, "%.15s", type.c_str());
    }
  }
  FobjExpConn::Release(conn);
}

bool FILE_OBJ_CLIENT_CONNECTION::GetFsDiskSize(uint32_t* blockSize, uint32_t* totalBlocks) {
  std::lock_guard<Mutex> g(infoMx);
  LoadFsInfo();
  if (d.nameLength <= 1) return false;
  *blockSize = d.blockSize;
  *totalBlocks = d.totalBlocks;
  return true;
}

uint16_t FILE_OBJ_CLIENT_CONNECTION::GetFsPathNameLen() {
  std::lock_guard<Mutex> g(infoMx);
  LoadFsInfo();
  return d.nameLength;
}

std::string FILE_OBJ_CLIENT_CONNECTION::GetFsTypeName() {
  std::lock_guard<Mutex> g(infoMx);
  LoadFsInfo();
  return d.fsType;
}

// Asks the node on every call, unlike LoadFsInfo, which asks only once. Network, MAC and share are
// written only by ConnectShare, so infoMx is not taken here.
bool FILE_OBJ_CLIENT_CONNECTION::GetFsUsageInfo(uint32_t* fileNodes, uint32_t* freeBlocks) {
  if (!HasShare()) return false;
  FobjExpConn* conn = FobjExpConn::FindOrCreate(d.network, d.mac);
  if (conn == nullptr) return false;
  FobjMessage m;
  m.enc += std::string(d.share) + ":";
  uint8_t general = 0;
  bool ok = false;
  if (conn->TransmitExp(FILE_OBJECT_DEF::kFsUsage, 0, m, &general) == 0) {
    DataDecoder dec = m.Reply();
    uint32_t const nodes = dec.pop_dword();
    uint32_t const free = dec.pop_dword();
    // The outputs are written only when both values decoded; otherwise the caller's values are
    // left untouched.
    if (!dec.Failed()) {
      *fileNodes = nodes;
      *freeBlocks = free;
      ok = true;
    }
  }
  FobjExpConn::Release(conn);
  return ok;
}

// ================================================================ FobjExpConn

FobjExpConn::FobjExpConn(uint16_t network_) : IdleExpConn("FobjExpConn", network_, MsgGroup(4, 3, 2, 1), kRateMs, LockRank::FobjConnection) {}

// Cancels any pending delayed disconnect, so the alarm cannot fire for a destroyed connection.
FobjExpConn::~FobjExpConn() { Cancel(0); }

// A reused connection returns early: only a freshly opened one has its cached listings dropped and
// has to pass the admission proof.
bool FobjExpConn::Connect(uint16_t net, uint8_t remote) {
  switch (IdleExpConn::Connect(net, remote)) {
    case kReused: return true;
    case kOpened: break;
    default: return false;
  }
  // What was cached of the node may be of a run before (it came on line
  // anew): listed afresh.
  fobj_dircache_drop(network, remote);
  // A board of this cabinet proves it on every new connection.
  if (DnAdmit::Prove(*this, network, remote, kFoClass) != 0) {
    // A connection that fails admission is closed again at once, so it is not left open in the
    // pool.
    uint8_t general = 0, additional = 0;
    Close(&general, &additional);
    return false;
  }
  // The final IsOpen check reports the state after the admission exchange, not just the open
  // result.
  return IsOpen();
}

// Preference order: first the same node, either with users or idle but still open; then any idle
// connection; then a new one. Example: the pool holds A (node 5, 2 users) and B (node 7, idle,
// open). A request for node 7 takes B as it is. A request for node 9 finds no match in the first
// loop, takes B in the second, closes it, and reconnects it to node 9.
FobjExpConn* FobjExpConn::FindOrCreate(uint16_t network, uint8_t mac) {
  FobjExpConn* found = nullptr;
  std::lock_guard<Mutex> pool(PoolMx());
  for (FobjExpConn* c = poolHead; c && !found; c = c->next) {
    if (c->network != network || c->mac != mac) continue;
    // A connection with users is taken without checking IsOpen, because users are only counted
    // after a successful Connect.
    if (c->users > 0) {
      found = c;
    } else {
      // The connection's lock is taken inside the pool lock, following the order pool <
      // connection.
      std::lock_guard<Mutex> g(c->Lock());
      if (c->IsOpen()) found = c;
    }
  }
  for (FobjExpConn* c = poolHead; c && !found; c = c->next)
    if (c->users == 0) found = c;
  if (!found) {
    found = new FobjExpConn(network);
    found->next = poolHead;
    poolHead = found;
  }
  // Its delayed disconnect is off: it is about to be used.
  found->Cancel(1);
  bool ok;
  {
    std::lock_guard<Mutex> g(found->Lock());
    // Only an idle connection that is open to a different node is closed first, and its node's
    // cached listings are dropped with it. A closed one is simply connected.
    if (found->users == 0 && found->IsOpen() && (found->network != network || found->mac != mac)) {
      // An idle connection to another node is taken over.
      uint8_t general = 0, additional = 0;
      fobj_dircache_drop(found->network, found->mac);
      found->Close(&general, &additional);
    }
    // The pool lock is still held, so no other thread can pick this same idle connection while it
    // connects.
    ok = found->Connect(network, mac);
  }
  if (ok) ++found->users;
  else if (found->users == 0) found->mac = kNoMac;
  if (connDebug.load())
    Log::Msg(ok ? Log::Debug : Log::Error, kFobjSource, "ExpFindOrCreate(%d/%d) -> %p", network, mac,
             ok ? static_cast<void*>(found) : nullptr);
  return ok ? found : nullptr;
}

// The caller's reference is cleared first. The user count never drops below 0, and only the
// release that brings it to 0 schedules the delayed close.
void FobjExpConn::Release(FobjExpConn*& conn) {
  FobjExpConn* c = conn;
  conn = nullptr;
  if (c == nullptr) return;
  std::lock_guard<Mutex> pool(PoolMx());
  if (c->users > 0 && --c->users == 0) c->CloseWhenIdle();
}

// The delayed close. A user that took the connection after it was scheduled keeps it open, because
// users is checked under the pool lock.
void FobjExpConn::StartJob() {
  std::lock_guard<Mutex> pool(PoolMx());
  if (users != 0) return;
  std::lock_guard<Mutex> g(Lock());
  fobj_dircache_drop(network, mac);
  CloseNow();
}

// Only connections without users are touched. The pending delayed close of each is cancelled
// before it is closed now and unbound from its network.
void FobjExpConn::CloseIdle() {
  std::lock_guard<Mutex> pool(PoolMx());
  for (FobjExpConn* c = poolHead; c; c = c->next) {
    if (c->users != 0) continue;
    c->Cancel(1);
    std::lock_guard<Mutex> g(c->Lock());
    fobj_dircache_drop(c->network, c->mac);
    c->CloseNow();
    c->UseDevnet(0);
  }
}

void FobjExpConn::PoolCounts(unsigned* all, unsigned* inUse) {
  std::lock_guard<Mutex> pool(PoolMx());
  *all = *inUse = 0;
  for (FobjExpConn* c = poolHead; c; c = c->next) {
    ++*all;
    if (c->users > 0) ++*inUse;
  }
}

int FobjExpConn::TransmitExp(uint8_t service, uint16_t instance, FobjMessage& msg, uint8_t* general,
                             uint8_t* additional) {
  uint8_t g = 0, a = 0;
  int r;
  uint8_t state;   // read under the lock: another thread's transfer sets it
  {
    std::lock_guard<Mutex> lock(Lock());
    // When the encoder ran past the 256-byte buffer, nothing is sent: the call fails locally with
    // kTooMuchData.
    if (msg.enc.Overflow()) {
      r = -1;
      g = dn::kTooMuchData;
    } else {
      uint16_t const sendLength = msg.length;
      // msg.data is also the reply buffer, so the request is copied out before Transmit writes the
      // reply over it.
      uint8_t request[FobjMessage::kCapacity];
      memcpy(request, msg.data, sendLength);
      // On input, the length tells Transmit the room for the reply; on return it holds the reply's
      // length.
      msg.length = FobjMessage::kCapacity;
      r = Transmit(service, kFoClass, instance, request, sendLength, msg.data, &msg.length, &g, &a);
      // A failed request leaves an empty reply, so a decoder over it fails instead of reading the
      // request bytes.
      if (r != 0) msg.length = 0;
    }
    state = TransferState();
  }
  if (general) *general = g;
  if (additional) *additional = a;
  if (r != 0) {
    // Failures are always logged: a store-operation failure as a warning, any other as an error.
    Log::Msg(g == FILE_OBJECT_DEF::kStoreOperationFailure ? Log::Warning : Log::Error, kFobjSource,
             "ExpTransmit(%p:%d:%d) -> %s (%d:%d:%d)", static_cast<void*>(this), service, instance, "FAIL",
             state, g, a);
  } else if (connDebug.load()) {
    Log::Msg(Log::Debug, kFobjSource, "ExpTransmit(%p:%d:%d) -> %s (%d:%d:%d)", static_cast<void*>(this),
             service, instance, "OK", state, g, a);
  }
  return r;
}

// ================================================================ directory cache

int fobj_dircache_find(uint16_t network, uint8_t mac, uint16_t instance, uint16_t index, uint16_t* type,
                       std::string* name) {
  std::lock_guard<Mutex> g(dirMx);
  // Returns the first matching record in vector order. The network is compared by its low byte
  // only, so networks 1 and 257 share records.
  for (DirEntry* e : dirRecords) {
    if (!e->used || e->network != static_cast<uint8_t>(network) || e->mac != mac || e->instance != instance)
      continue;
    // Example: entries 0 to 4 are cached and an end record (type 0) sits at index 5. A lookup of
    // index 7 finds no exact entry, but 5 <= 7, so it returns 1 with type 0: the listing ends
    // before index 7.
    if (e->index == index || (e->type == 0 && e->index <= index)) {
      *type = e->index == index ? e->type : 0;
      *name = e->name;
      return 1;
    }
  }
  return 0;
}

void fobj_dircache_add(uint16_t network, uint8_t mac, uint16_t instance, uint16_t index, uint16_t type,
                       std::string const& name) {
  std::lock_guard<Mutex> g(dirMx);
  DirEntry* slot = nullptr;
  // The scan continues past the first free record in search of a record with the same key. A key
  // is updated in place and never duplicated; a free record is used only when the key is absent.
  for (DirEntry* e : dirRecords) {
    if (e->used && e->network == static_cast<uint8_t>(network) && e->mac == mac && e->instance == instance &&
        e->index == index) {
      slot = e;
      break;
    }
    if (!e->used && !slot) slot = e;
  }
  // A new record is allocated only when no record is free. Records are never freed, so the vector
  // only grows.
  if (!slot) {
    slot = new DirEntry;
    dirRecords.push_back(slot);
  }
  slot->network = static_cast<uint8_t>(network);
  slot->mac = mac;
  slot->instance = instance;
  slot->index = index;
  slot->type = type;
  slot->name = name;
  slot->used = true;
}

void fobj_dircache_drop(uint16_t network, uint8_t mac) {
  std::lock_guard<Mutex> g(dirMx);
  for (DirEntry* e : dirRecords)
    if (e->used && e->network == static_cast<uint8_t>(network) && e->mac == mac) {
      // Freeing also resets type to 0. The name's storage stays with the record for reuse.
      e->used = false;
      e->type = 0;
    }
}

void fobj_dircache_drop_instance(uint16_t network, uint8_t mac, uint16_t instance) {
  std::lock_guard<Mutex> g(dirMx);
  for (DirEntry* e : dirRecords)
    if (e->used && e->network == static_cast<uint8_t>(network) && e->mac == mac && e->instance == instance) {
      e->used = false;
      e->type = 0;
    }
}

void fobj_file_cache_flush() { delete FileCache().Take(); }

// ================================================================ file objects

FILE_OBJ_CLIENT_FILE* FILE_OBJ_CLIENT_FILE::CreateFileObject() { return new CLIENT_FILE; }

// Null is ignored. The object is closed before it is deleted, so a transfer in progress is ended
// first.
void FILE_OBJ_CLIENT_FILE::DeleteFileObject(FILE_OBJ_CLIENT_FILE* file) {
  if (!file) return;
  file->CloseFile();
  delete file;
}

// ================================================================ driver

int fobj_drv_open(void* context, char const* path, int flags, int) {
  auto* share = static_cast<FILE_OBJ_CLIENT_CONNECTION*>(context);
  if (share == nullptr || path == nullptr) return Fail(EINVAL);
  int const access = flags & O_ACCMODE;
  // O_CREAT or O_TRUNC together with read-only access is refused, since either would change the
  // file.
  if ((flags & (O_CREAT | O_TRUNC)) != 0 && access == O_RDONLY) return Fail(EINVAL);
  // Reuses the file object kept by the last close, if there is one.
  FILE_OBJ_CLIENT_FILE* f = FileCache().Take();
  if (f == nullptr) f = FILE_OBJ_CLIENT_FILE::CreateFileObject();
  // Only one leading separator is stripped, so "/a/b" becomes "a/b".
  if (path[0] == '/' || path[0] == '\\') ++path;
  bool const exclusive = (flags & O_EXCL) != 0;
  errno = 0;
  // Truncation is skipped under O_EXCL, so an exclusive open of an existing file fails with EEXIST
  // before clearing it.
  bool opened = f->OpenFile(share, path, (flags & O_TRUNC) != 0 && !exclusive);
  if (opened && exclusive) {
    FILE_OBJ_CLIENT_FILE::DeleteFileObject(f);
    return Fail(EEXIST);
  }
  // With O_CREAT|O_EXCL on a missing file, OpenFile fails and CreateFile makes the file.
  if (!opened && (flags & O_CREAT) != 0) opened = f->CreateFile(share, path);
  if (!opened) {
    // errno was cleared before the open, so any reason set by OpenFile or CreateFile survives;
    // ENOENT is used when neither set one.
    int const e = errno ? errno : ENOENT;
    FILE_OBJ_CLIENT_FILE::DeleteFileObject(f);
    return Fail(e);
  }
  // Kept for the access checks of read and write and for O_APPEND.
  f->openFlags = flags;
  int fd = AddHandle(f);
  if (fd < 0) {
    FILE_OBJ_CLIENT_FILE::DeleteFileObject(f);
    return Fail(EMFILE);
  }
  return fd;
}

int fobj_drv_close(int fd) {
  FILE_OBJ_CLIENT_FILE* f = RemoveHandle(fd);
  if (!f) return Fail(EBADF);
  // The handle is already removed, so its number can be reused while the close talks to the
  // server.
  bool const ok = f->CloseFile();
  // Captured before Put, because Put may delete the previously kept object and change errno.
  int const why = errno;   // the reason a failed close left
  // The object goes to the cache even when its close failed.
  FileCache().Put(f);
  return ok ? 0 : Fail(why > 0 ? why : EIO);
}

int fobj_drv_read(int fd, void* buffer, unsigned count) {
  FILE_OBJ_CLIENT_FILE* f = Handle(fd);
  if (!f) return Fail(EBADF);
  // A descriptor opened write-only cannot read.
  if ((f->openFlags & O_ACCMODE) == O_WRONLY) return Fail(EBADF);
  int r = f->ReadFile(buffer, count);
  if (r < 0 && errno == 0) errno = EIO;
  return r;
}

int fobj_drv_write(int fd, void const* buffer, unsigned count) {
  FILE_OBJ_CLIENT_FILE* f = Handle(fd);
  if (!f) return Fail(EBADF);
  if ((f->openFlags & O_ACCMODE) == O_RDONLY) return Fail(EBADF);
  // Under O_APPEND, every write first moves to the current file size.
  if ((f->openFlags & O_APPEND) != 0 && !f->SetFilePos(f->FileSize())) return Fail(EIO);
  int r = f->WriteFile(buffer, count);
  if (r < 0 && errno == 0) errno = EIO;
  return r;
}

namespace {

// Directories report size 0 without asking for a size. Only owner bits are set: 0400 when
// read-only, else 0600. A negative size becomes EIO.
int StatOf(FILE_OBJ_CLIENT_FILE* f, struct stat* st) {
  memset(st, 0, sizeof *st);
  bool const dir = f->IsDirectory();
  int32_t const size = dir ? 0 : f->FileSize();
  if (size < 0) return Fail(EIO);
  st->st_mode = (dir ? S_IFDIR : S_IFREG) | (f->IsReadOnly() ? 0400 : 0600);
  st->st_size = size;
  st->st_mtime = f->FileTime(kFoModified);
  st->st_atime = f->FileTime(kFoAccessed);
  st->st_ctime = f->FileTime(kFoChanged);
  st->st_nlink = 1;
  return 0;
}

int StatFsOf(FILE_OBJ_CLIENT_FILE* f, struct statfs* sf) {
  FILE_OBJ_CLIENT_CONNECTION* c = f->GetShareConnection();
  if (!c) return Fail(EIO);
  uint32_t bs = 0, total = 0, nodes = 0, free = 0;
  // ENOSYS when the remote file system gives no disk size. A failed usage query is ignored,
  // leaving 0 free blocks and 0 nodes.
  if (!c->GetFsDiskSize(&bs, &total)) return Fail(ENOSYS);
  c->GetFsUsageInfo(&nodes, &free);
  sf->f_bsize = bs;
  sf->f_blocks = total;
  sf->f_bfree = free;
  sf->f_bavail = free;
  sf->f_files = nodes;
  sf->f_namelen = c->GetFsPathNameLen();
  return 0;
}

// count is the running index: 0 yields ".", 1 yields "..", and n >= 2 yields remote entry n-2.
// Example: count 3 reads ReadDirEnt(1) and returns with count 4.
int ReadDirOf(FILE_OBJ_CLIENT_FILE* f, fobj_dirent* e) {
  uint32_t const n = e->count;
  if (n < 2) {
    snprintf(e->name, sizeof e->name, "%s", n == 0 ? "." : "..");
    e->type = 4;
  } else {
    // The type starts as -1 (other) in case ReadDirEnt leaves it untouched.
    FILE_OBJ_DIR_ENTRY entry{e->name, sizeof e->name, -1};
    if (!f->ReadDirEnt(n - 2, &entry)) return -1;
    // Maps 0 to 8 (regular), 1 to 4 (directory), and anything else to 0.
    e->type = entry.type == 0 ? 8 : entry.type == 1 ? 4 : 0;
  }
  e->count = n + 1;
  return 0;
}

}  // namespace

int fobj_drv_ioctl(int fd, int code, long argument) {
  FILE_OBJ_CLIENT_FILE* f = Handle(fd);
  if (!f) return Fail(EBADF);
  // The argument is read as a pointer to text, to a stat, statfs or fobj_dirent record, or as a
  // position, depending on the code.
  auto text = [argument] { return reinterpret_cast<char const*>(argument); };
  switch (code) {
    case kFobjMkdir:
      return f->MakeDirectory(text()) ? 0 : Fail(errno ? errno : EIO);
    case kFobjRmdir:
    // Both codes delete the object this descriptor has open.
    case kFobjUnlink:
      return f->DeleteFile() ? 0 : Fail(errno ? errno : EIO);
    case kFobjReadDir:
      return ReadDirOf(f, reinterpret_cast<fobj_dirent*>(argument));
    case kFobjStat:
      return StatOf(f, reinterpret_cast<struct stat*>(argument));
    case kFobjRename:
      return f->RenameFile(text()) ? 0 : Fail(errno ? errno : EIO);
    case kFobjSeek:
      // Only the low 32 bits are kept, then read as signed: 0xFFFFFFFF becomes -1.
      return f->SetFilePos(static_cast<int32_t>(static_cast<uint32_t>(argument))) ? 0 : Fail(EINVAL);
    case kFobjTell:
      return f->GetFilePos();
    case kFobjStatFs:
      return StatFsOf(f, reinterpret_cast<struct statfs*>(argument));
    default:
      // Unknown codes get ENOTTY.
      return Fail(ENOTTY);
  }
}

// ================================================================ devices

#ifdef ZEL_HAVE_FUSE
namespace {
// The device-file layer itself is started by the board support.
driver_t* Driver() {
  // Registered once, on first use. The same result, including null, is returned on every later
  // call.
  static driver_t* const driver =
      iocfg_drv_add(fobj_drv_open, fobj_drv_close, fobj_drv_read, fobj_drv_write, fobj_drv_ioctl);
  return driver;
}
}  // namespace
#endif

int fobj_client_device_create(char const* mountName, uint16_t network, uint8_t mac, char const* share) {
  if (mountName == nullptr || *mountName == '\0') return 0;
  FILE_OBJ_CLIENT_CONNECTION* c = FILE_OBJ_CLIENT_CONNECTION::ConnectShare(network, mac, share);
  if (c == nullptr) return 0;
#ifdef ZEL_HAVE_FUSE
  driver_t* driver = Driver();
  // The device number is handed out only after the device was added.
  if (driver == nullptr || iocfg_dev_add(driver, mountName, c) == nullptr) return 0;
  int handle;
  {
    std::lock_guard<Mutex> g(connListMx);
    handle = ++connCount;
  }
  c->SetDevice(handle, mountName);
  return handle;
#else
  Log::Msg(Log::Error, kFobjSource, "no device file system: '%s' not mounted", mountName);
  return 0;
#endif
}

// Counts every device but fills only the first max entries, so a return above max shows the list
// was cut. With 5 devices and max 3, it fills 3 and returns 5.
unsigned fobj_client_list_devices(FobjMountInfo* list, unsigned max) {
  unsigned n = 0;
#ifdef ZEL_HAVE_FUSE
  for (iocfg_dev_t* d = iocfg_dev_get(nullptr); d; d = iocfg_dev_get(d), ++n)
    if (n < max) list[n] = {iocfg_dev_name(d), iocfg_mount_name(d)};
#else
  (void)list;
  (void)max;
#endif
  return n;
}

void fobj_client_devices_show(FILE* out) {
  // The lines are made under the list's lock and printed without it.
  std::string text = "mounted file-object-shares :\n";
  {
    std::lock_guard<Mutex> g(connListMx);
    for (FILE_OBJ_CLIENT_CONNECTION* c = connHead; c; c = c->next) {
      // Records without a device number are skipped.
      if (c->device == 0) continue;
      char line[256];
      snprintf(line, sizeof line, "localpath [%s] -> dnet[%d]:macid[%d], sharename [%s] - (fs:%s)\n",
               c->mount.c_str(), c->d.network, c->d.mac, c->d.share, c->KnownFsType().c_str());
      text += line;
    }
  }
  fputs(text.c_str(), out);
  fflush(out);
}

// Reads only what LoadFsInfo stored. It is called with connListMx held, and it never triggers a
// request there.
std::string FILE_OBJ_CLIENT_CONNECTION::KnownFsType() {
  std::lock_guard<Mutex> g(infoMx);
  return d.nameLength > 1 && d.fsType[0] != '\0' ? d.fsType : "fobj_client";
}

void fobj_client_debug_toggle(FILE* out) {
  // Both on; connection off, driver on; connection on, driver off; both off.
  static std::atomic<unsigned> step{0};
  // fetch_add gives each call its own step even when calls overlap; the step modulo 4 picks the
  // next of the four combinations.
  unsigned const s = step.fetch_add(1) % 4;
  bool const conn = s == 0 || s == 2;
  bool const drv = s == 0 || s == 1;
  connDebug.store(conn);
#ifdef ZEL_HAVE_FUSE
  iocfg_drv_dbg(Driver(), drv ? 1 : 0);
#endif
  fprintf(out, "file-object (client) connection debug-mode %sABLED\n", conn ? "EN" : "DIS");
  fprintf(out, "file-object (client) fsinterface debug-mode %sABLED\n", drv ? "EN" : "DIS");
  fflush(out);
}
