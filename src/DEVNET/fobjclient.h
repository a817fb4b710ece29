// The File Object client: remote files and mounts of another node's shares.
//
// A mount is a device of the device file system whose driver is this client:
// every file operation becomes explicit requests to the File Object class
// (0x37) of the remote node, over an explicit connection taken from a pool
// (FobjExpConn, closed 9 s after its last user let go). A file within a
// share is named remotely as "share:path" with ':' as separator; each open
// client file uses a remote instance of its own, named "fo.<own MAC>.<slot>".
//
// Device handles: the number of the mount (1 for the first one), 0 when a
// mount failed; no pointer travels in it. Descriptors of the driver are
// numbers of a handle table.
//
// Threads and locks: the driver entry points run on the device file
// system's worker threads; one descriptor is used by one thread at a time.
// Locks, in the order a thread may take them: the pool lock (the list of
// pooled connections and their user counts) < one pooled connection's lock
// (its connect, close and each request; the process-wide explicit
// transaction mutex is taken inside) < the directory cache's lock; the
// handle table's lock and the file cache's lock are leaves. Delayed
// disconnects and the file cache's expiry run on alarm-job threads.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "DEVNET/dncodec.h"
#include "DEVNET/expclient.h"
#include "OS/alarm.h"
#include "OS/locks.h"

// The I/O layer's requests that the driver answers (the device file
// system's control codes).
enum FobjControl : int {
  kFobjMkdir = 60,
  kFobjRmdir = 61,
  kFobjReadDir = 62,
  kFobjStat = 63,
  kFobjRename = 65,
  kFobjSeek = 67,
  kFobjTell = 68,
  kFobjUnlink = 78,
  kFobjStatFs = 80,
};

// One entry of kFobjReadDir (in/out): the running index, the type (8 a
// regular file, 4 a directory, 0 other) and the name.
struct fobj_dirent {
  uint32_t count;
  uint8_t type;
  char name[31];
};

// A remote connection: which node, which share, and what its file system
// told.
struct fobj_conn_data {
  uint16_t network = 0;
  uint8_t mac = 0;
  char share[16] = {};   // at most 15 characters
  char fsType[16] = {};  // the remote file system's type name
  // 0 not fetched, 1 not available, else the longest name.
  uint16_t nameLength = 0;
  uint32_t totalBlocks = 0;
  uint32_t blockSize = 0;
};

// One mount (a share of a remote node). Mounts live until the process ends.
class FILE_OBJ_CLIENT_CONNECTION {
 public:
  // A connection record for share on mac of network; null when the network
  // has no Connection class, the MAC id is above 63 or is this node's own,
  // or the share name is longer than 15 characters (null counts as empty).
  static FILE_OBJ_CLIENT_CONNECTION* ConnectShare(uint16_t network, uint8_t mac, char const* share);
  // The newest connection for null, else the one after prev.
  static FILE_OBJ_CLIENT_CONNECTION* NextConnection(FILE_OBJ_CLIENT_CONNECTION const* prev);

  uint16_t DevnetNo() const { return d.network; }
  uint8_t DevnetMacId() const { return d.mac; }
  char const* ShareName() const { return d.share; }
  bool HasShare() const { return d.share[0] != '\0'; }
  // False when the remote file system gives no information.
  bool GetFsDiskSize(uint32_t* blockSize, uint32_t* totalBlocks);
  uint16_t GetFsPathNameLen();
  std::string GetFsTypeName();
  bool GetFsUsageInfo(uint32_t* fileNodes, uint32_t* freeBlocks);

  void SetDevice(int handle, std::string mountName);
  // The remote file system's type name when it was fetched, else
  // "fobj_client" (never asks the node).
  std::string KnownFsType();

 private:
  friend void fobj_client_devices_show(FILE* out);
  FILE_OBJ_CLIENT_CONNECTION() = default;
  // Fetches the file-system information once (under infoMx).
  void LoadFsInfo();

  fobj_conn_data d;
  Mutex infoMx;
  // The device handle and mount name (under the connection list's lock).
  int device = 0;
  std::string mount;
  FILE_OBJ_CLIENT_CONNECTION* next = nullptr;
};

// A request and, after TransmitExp, its reply.
struct FobjMessage {
  static constexpr uint16_t kCapacity = 256;
  uint8_t data[kCapacity];
  uint16_t length = kCapacity;
  DataEncoder enc{data, &length};
  DataDecoder Reply() const { return DataDecoder(data, length); }
};

// A pooled explicit connection to one node. Pooled connections are never
// deleted; an idle one is closed 9 s after its last user let go and is
// taken again by the next user.
class FobjExpConn final : public IdleExpConn {
 public:
  static constexpr uint16_t kRateMs = 15000;

  // The connection to mac of network, open and counted as used; null when
  // it could not be opened.
  static FobjExpConn* FindOrCreate(uint16_t network, uint8_t mac);
  // Gives up the caller's use and clears its reference.
  static void Release(FobjExpConn*& conn);
  // One request to the File Object class (instance 0: the class). 0 on
  // success with the reply in msg; -1 with *general (and *additional) set.
  int TransmitExp(uint8_t service, uint16_t instance, FobjMessage& msg, uint8_t* general,
                  uint8_t* additional = nullptr);

  // Closes every connection without users now and unbinds it from its
  // network (before a network goes away).
  static void CloseIdle();
  // Pool figures: all connections and those in use.
  static void PoolCounts(unsigned* all, unsigned* inUse);

  // Closes the connection when it still has no users.
  void StartJob() override;
  ~FobjExpConn() override;

 private:
  explicit FobjExpConn(uint16_t network);
  // Opens (or keeps open) the connection to mac of network and has a new
  // one admitted; under Lock().
  bool Connect(uint16_t network, uint8_t mac);

  // Network and node are also read under the pool lock: both are changed
  // under the pool lock and Lock().
  int users = 0;          // under the pool lock
  FobjExpConn* next = nullptr;
};

// A directory entry handed out by ReadDirEnt.
struct FILE_OBJ_DIR_ENTRY {
  char* name;
  unsigned capacity;
  int type;   // 0 regular file, 1 directory, -1 other
};

enum FO_FILETIME { kFoModified = 0, kFoAccessed = 1, kFoChanged = 2 };

// A remote file as the driver sees it.
class FILE_OBJ_CLIENT_FILE {
 public:
  virtual bool OpenFile(FILE_OBJ_CLIENT_CONNECTION* share, char const* name, bool truncate) = 0;
  virtual bool CreateFile(FILE_OBJ_CLIENT_CONNECTION* share, char const* name) = 0;
  // Ends a transfer in progress; false with errno (the server's reason)
  // when the end of a download was refused.
  virtual bool CloseFile() = 0;
  virtual bool IsDirectory() = 0;
  virtual bool IsReadOnly() = 0;
  virtual bool ReadDirEnt(unsigned index, FILE_OBJ_DIR_ENTRY* entry) = 0;
  virtual int32_t FileSize() = 0;
  virtual time_t FileTime(FO_FILETIME which) = 0;
  virtual int ReadFile(void* buffer, unsigned length) = 0;
  virtual int WriteFile(void const* data, unsigned length) = 0;
  virtual int32_t GetFilePos() = 0;
  virtual bool SetFilePos(int32_t position) = 0;
  virtual bool DeleteFile() = 0;
  virtual bool RenameFile(char const* newName) = 0;
  virtual bool MakeDirectory(char const* name) = 0;
  virtual FILE_OBJ_CLIENT_CONNECTION* GetShareConnection() = 0;
  virtual ~FILE_OBJ_CLIENT_FILE() = default;

  static FILE_OBJ_CLIENT_FILE* CreateFileObject();
  // Closes, then deletes.
  static void DeleteFileObject(FILE_OBJ_CLIENT_FILE* file);

  // The open flags of the driver's open.
  int openFlags = 0;
};

// The remote file of a share mount (or of a mount by instance names).
class CLIENT_FILE final : public FILE_OBJ_CLIENT_FILE {
 public:
  static constexpr uint8_t kFlagRegular = 1;
  static constexpr uint8_t kFlagOther = 2;
  static constexpr uint8_t kFlagReadOnly = 4;
  static constexpr uint8_t kFlagError = 128;
  static constexpr uint8_t kByInstanceName = 0x81;
  static constexpr uint8_t kNotFound = 0x82;
  // The transfer number step that abandons an upload.
  static constexpr uint8_t kAbandonStep = 77;
  // A packet type that no server takes: it ends a download.
  static constexpr uint8_t kNoPacketType = 3;
  static constexpr uint8_t kMaxTransfer = 253;

  CLIENT_FILE();
  ~CLIENT_FILE() override;

  bool OpenFile(FILE_OBJ_CLIENT_CONNECTION* share, char const* name, bool truncate) override;
  bool CreateFile(FILE_OBJ_CLIENT_CONNECTION* share, char const* name) override;
  bool CloseFile() override;
  bool IsDirectory() override;
  bool IsReadOnly() override;
  bool ReadDirEnt(unsigned index, FILE_OBJ_DIR_ENTRY* entry) override;
  int32_t FileSize() override;
  time_t FileTime(FO_FILETIME which) override;
  int ReadFile(void* buffer, unsigned length) override;
  int WriteFile(void const* data, unsigned length) override;
  int32_t GetFilePos() override { return pos; }
  bool SetFilePos(int32_t position) override;
  bool DeleteFile() override;
  bool RenameFile(char const* newName) override;
  bool MakeDirectory(char const* name) override;
  FILE_OBJ_CLIENT_CONNECTION* GetShareConnection() override { return share; }

  // For tests and diagnostics.
  uint16_t OwnInstance() const { return ownInstance; }
  uint8_t Slot() const { return slot; }
  uint8_t State() const { return state; }
  static unsigned LiveCount();

 private:
  bool MoveTo(FILE_OBJ_CLIENT_CONNECTION* share);
  bool TakeOwnInstance();
  // A mount without a share name: the node's instances by their file names.
  bool OpenByInstanceName(FILE_OBJ_CLIENT_CONNECTION* share, char const* name, bool truncate);
  bool FindInstance(std::string const& name, uint16_t* instance);
  bool FetchInstanceList(unsigned index);
  // Names the own instance's file; false with errno (ENOENT: no such file).
  bool SetInstanceFile(std::string const& remote);
  // A transfer that a cut request left the own instance in (its reply was
  // lost, or the connection was given up before the transfer's end got
  // through) holds the instance on the server: a new file name and a new
  // download are refused (0x0C) until it ends. A transfer number that the
  // server does not expect ends an upload, a packet type that it does not
  // take ends a download (and so removes the file that the download was
  // writing). The number the server expects is not known here: the first
  // request (number 0) may be it or the one before, which the server takes
  // as asked again; the second, 128 further on, then is neither. True when
  // there was such a transfer.
  bool EndLeftTransfer();
  // A request on the own instance; one that is refused with 0x0C while the
  // instance is held by a transfer left over is asked once more after
  // EndLeftTransfer.
  int OwnInstanceRequest(uint8_t service, FobjMessage& msg, uint8_t* general = nullptr,
                         uint8_t* additional = nullptr);
  // Initiate Download of remoteName (created or truncated), or with null an
  // Initiate Partial Write at the position. A refusal leaves its reason in
  // writeError, as SendPacket does.
  bool StartWriteTo(std::string const* remoteName);
  // The errno of a write the server refused with general code general and
  // additional code additional (the store's reason; EIO when none).
  static int WriteRefusal(uint8_t general, uint8_t additional);
  bool SendPacket(uint8_t type, uint8_t const* data, unsigned length);
  bool FinishDownload();
  void AbandonUpload();
  // Ends any transfer in progress: state 2 (or 1 when a download failed).
  bool EndTransfer();
  bool StartUpload(unsigned request);
  // One upload packet into packet[]; its data length in *got.
  bool FetchPacket(uint8_t* packet, unsigned* got);
  bool LoadStat();
  bool FetchDirectory(unsigned index);
  std::string RemoteName(char const* path) const;
  int Request(uint8_t service, uint16_t instance, FobjMessage& msg, uint8_t* general = nullptr,
              uint8_t* additional = nullptr);
  bool Transferring() const { return state >= 3; }
  bool Uploading() const { return state == 3 || state == 5; }
  bool Downloading() const { return state == 4 || state == 6; }

  FobjExpConn* conn = nullptr;
  FILE_OBJ_CLIENT_CONNECTION* share = nullptr;
  uint8_t slot = 0;
  uint8_t flags = 0;
  uint16_t ownInstance = 0;
  uint32_t instanceMs = 0;   // when ownInstance was taken
  uint16_t curInstance = 0;
  uint32_t mtime = 0, atime = 0, ctime = 0;
  bool statLoaded = false;
  uint8_t state = 0;
  uint16_t checksum = 0;
  uint8_t xferNo = 0;
  uint8_t xferSize = 0;
  int writeError = EIO;   // why the last download request failed
  int32_t pos = -1;
  int32_t size = -1;
  uint8_t stageCount = 0;
  uint8_t stage[FobjMessage::kCapacity];
  bool oneByOne = false;
  // The name last given to the own instance ("known" false: not known, as
  // for an instance found again by its name).
  std::string instanceFile;
  bool instanceFileKnown = false;
};

// A file revision or time as time_t: a value above 65534 is one already;
// else for a revision 2000-01-01 hour:minute (high and low byte), otherwise
// 2010-01-01 00:00 plus the value in minutes (local time).
time_t make_time_t(uint32_t value, bool revision);

// Mounts share of mac on network at mountName; the device handle, 0 when it
// failed.
int fobj_client_device_create(char const* mountName, uint16_t network, uint8_t mac, char const* share);
void fobj_client_devices_show(FILE* out);
void fobj_client_debug_toggle(FILE* out);
bool fobj_client_debug();

// The driver's entry points (the device file system calls them; tests too).
int fobj_drv_open(void* connection, char const* path, int flags, int mode);
int fobj_drv_close(int fd);
int fobj_drv_read(int fd, void* buffer, unsigned count);
int fobj_drv_write(int fd, void const* buffer, unsigned count);
int fobj_drv_ioctl(int fd, int code, long argument);

// The remote directory records of network/mac (instance 0 also the class
// list): all of them, or those of one instance.
void fobj_dircache_drop(uint16_t network, uint8_t mac);
void fobj_dircache_drop_instance(uint16_t network, uint8_t mac, uint16_t instance);
// The cached file object, deleted now (tests; the cache's alarm does it
// 10 s after the close).
void fobj_file_cache_flush();

// The device file system's mounts for the "ft" listing.
struct FobjMountInfo {
  char const* name;
  char const* mountPath;
};
unsigned fobj_client_list_devices(FobjMountInfo* list, unsigned max);

// The directory cache (records are never freed: a dropped one is reused).
// Find: 1 with the entry's type and name (type 0: the listing ends there),
// 0 when the entry is not cached.
int fobj_dircache_find(uint16_t network, uint8_t mac, uint16_t instance, uint16_t index, uint16_t* type,
                       std::string* name);
void fobj_dircache_add(uint16_t network, uint8_t mac, uint16_t instance, uint16_t index, uint16_t type,
                       std::string const& name);
