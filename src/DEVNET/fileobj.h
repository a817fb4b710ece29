// The File Object server (class 0x37) and the shared folders.
//
// Other nodes read, write, list, create, rename and delete files of this
// node through the File Object class of every network. A share maps a share
// name to a local folder; a client names a file by the share name, a colon
// and a path whose separators are colons too ("data:node5:autoexec.bat").
// Each open remote file is one instance (1..199) with the transfer state
// machine of the file object (initiate upload/download, packet transfers
// with a transfer number, a 16-bit two's-complement checksum on the last
// packet) and the vendor services for directory listing, making a
// directory, renaming and file-system information.
//
// Names from the network: every name a client sends is resolved inside its
// share folder. A name without a share, an unknown or empty share, a ".."
// or otherwise unsafe component (SafeFileName) and a result whose real path
// (after links) lies outside the share qualify to nothing. Files are made
// with mode 0644 and directories with 0755; in a group-writable share folder
// 0664 and 0775. Nothing is ever made world-writable.
//
// Threads and locks: requests arrive on the connection tasks, which hold
// the object tree's mutex (PTRLST::TreeLock) around every request; the
// objects take it again themselves (it is recursive), so a request that
// reaches an object another way is serialised the same. Then the class
// object's mutex guards its instance list (create, delete, listing,
// ShowShares); ShowShares copies under the locks and prints without them.
// The share list only grows: a new share is published at its head with one
// atomic store and read without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "DEVNET/asc.h"
#include "OS/locks.h"
#include "lib/core/sys/whole.h"

// Codes of the file object.
struct FILE_OBJECT_DEF {
  static constexpr uint16_t kClassId = 0x37;
  // Instance numbers 1 .. kMaxInstance.
  static constexpr uint16_t kMaxInstance = 199;

  // Instance states (attribute 1).
  enum State : uint8_t {
    kFileEmpty = 1,
    kFileLoaded = 2,
    kUploadInitiated = 3,
    kDownloadInitiated = 4,
    kUploadInProgress = 5,
    kDownloadInProgress = 6,
  };

  // Services.
  enum Service : uint8_t {
    kFsInfo = 0x40,
    kFsUsage = 0x41,
    kDirectory = 0x32,
    kMakeDirectory = 0x33,
    kRename = 0x34,
    kInitiateUpload = 0x4B,
    kInitiateDownload = 0x4C,
    kInitiatePartialRead = 0x4D,
    kInitiatePartialWrite = 0x4E,
    kUploadTransfer = 0x4F,
    kDownloadTransfer = 0x50,
    kClearFile = 0x51,
  };

  // General status codes of this object beyond the common ones.
  static constexpr uint8_t kPrivilegeViolation = 0x0F;
  static constexpr uint8_t kStoreOperationFailure = 0x19;
  static constexpr uint8_t kChecksumMismatch = 0xD0;

  // Additional codes of dn::kInvalidParameter.
  enum Additional : uint8_t {
    kOffsetBeyondFile = 2,
    kOffsetSizeBeyondFile = 3,
    kSizeTooLarge = 4,
    kBadTransferNumber = 6,
    kBadPacket = 7,
    kTransferSizeTooSmall = 8,
    kBadFileName = 0x0A,
  };

  // Additional codes of kStoreOperationFailure: why the node's file system
  // refused (0 when no reason is known). A client gives the writer the
  // system's error for it.
  enum StoreFailure : uint8_t {
    kStoreUnknown = 0,
    kStoreFileTooLarge = 1,   // EFBIG: the serving process's file-size limit
    kStoreNoSpace = 2,        // ENOSPC
    kStoreQuota = 3,          // EDQUOT
    kStoreReadOnly = 4,       // EROFS
    kStoreNoAccess = 5,       // EACCES, EPERM
    kStoreNotRegular = 6,     // a FIFO, a socket or a device at the name
    kStoreNotFound = 7,       // ENOENT: a folder of the name is missing
  };
  // The additional code of a store failure for errno e, and the errno a
  // client gives for an additional code (EIO for one it does not know).
  static uint8_t StoreFailureOf(int e);
  static int ErrnoOfStoreFailure(uint8_t code);

  // Packet types of the transfers.
  enum PacketType : uint8_t { kFirstPacket = 0, kMiddlePacket = 1, kLastPacket = 2 };

  // Directory entry and stat record types.
  static constexpr uint8_t kEntryRegular = 1;
  static constexpr uint8_t kEntryDirectory = 2;
  static constexpr uint8_t kEntryOther = 128;
  static constexpr uint8_t kStatOther = 2;
  static constexpr uint8_t kStatReadOnly = 4;
  static constexpr uint8_t kStatError = 128;

  // The largest end of a download (offset + size).
  static constexpr uint32_t kMaxDownloadEnd = 0x7FFFFFFE;
  // Burn figures of an initiate-download reply.
  static constexpr uint32_t kIncrementalBurn = 0x00100000;
};

// One shared folder: share name -> absolute local folder. The list only
// grows (new entries at the head).
class folder_share {
 public:
  folder_share(std::string name, std::string folder) : name(std::move(name)), folder(std::move(folder)) {}

  // The newest share, then each older one.
  static folder_share const* First() { return head.load(std::memory_order_acquire); }
  folder_share const* Next() const { return next; }
  static folder_share const* Find(std::string_view name);

  // Adds the share at the head; the caller checked the name is new.
  static void Add(folder_share* share);

  // A name a client sent ("share:path:with:colons") as a local path inside
  // the share's folder; "share:" alone is the folder itself. The empty
  // string when the name names no share (also a name without ':', an empty
  // or unknown share), has an unsafe component, or leads (after links)
  // outside the share's folder.
  static std::string qualify(std::string_view name);

  // Whether a local path lies inside a share folder (after links, the last
  // component not followed): the share, or null.
  static folder_share const* ShareOf(std::string const& path);

  // Whether a local path lies inside this share's folder (after links,
  // the last component not followed).
  bool Holds(std::string const& path) const;

  // Files and directories made in this share are group-writable when the
  // share folder is.
  bool GroupShare() const;

  std::string const name;
  std::string const folder;

 private:
  folder_share const* next = nullptr;
  static std::atomic<folder_share const*> head;
};

// The state of one instance.
struct file_obj_data {
  std::string name;         // instance name
  std::string file;         // local path
  uint8_t state = FILE_OBJECT_DEF::kFileEmpty;
  uint16_t checksum = 0;    // running byte sum of the current transfer
  uint16_t packetSize = 0;  // packet data size
  uint32_t counter = 0;     // packet counter (its low byte is the transfer number)
  uint32_t remaining = 0;   // the upload's size
  int fd = -1;
  uint8_t checksumValid = 0;
  uint16_t fileChecksum = 0;
  uint32_t offset = 0;      // where the upload started
  bool ownFile = false;     // the download made the file: removed when it fails
  std::string aside;        // the earlier file, kept under this name while a download replaces it
};

class FILE_OBJECT_O;

// The class object (instance 0) of one network.
class FILE_OBJECT_C : public ASC, public FILE_OBJECT_DEF {
 public:
  // The class object of the network, made (and published) when there is
  // none. The network must exist.
  static FILE_OBJECT_C* FindOrCreate(uint16_t network);
  ~FILE_OBJECT_C() override;

  // Makes a builtin instance ("i#<n>") with the lowest free number on the
  // file (opened, never created). Null when all numbers are taken.
  FILE_OBJECT_O* AddBuiltin(std::string const& path);

  bool execute(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
               uint16_t* replyLength, uint8_t* general, uint8_t* additional) override;
  DeviceNetResult Create(uint8_t const* request, uint16_t length, uint16_t* instance, uint8_t* reply,
                         uint16_t* replyLength) override;
  // Attribute 3 the instance count, 32 the instance list.
  static std::span<DnAttr<FILE_OBJECT_C> const> Attributes();
  DeviceNetResult GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) override;
  DeviceNetResult OtherServices(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
                                uint16_t* replyLength, uint8_t* additional) override;

  // Removes and deletes a dynamic instance (under the locks).
  void DeleteObject(FILE_OBJECT_O* object);
  // One line pair per instance, as ShowShares prints them.
  std::string Describe();

 private:
  template <class T, class... A>
  friend T* whole::Make(A&&... args);
  explicit FILE_OBJECT_C(uint16_t network);
  // The lowest free instance number, 0 when none; under the class mutex.
  uint16_t FreeNumber() const;

  Mutex mx;   // the instance list
};

// One instance: an open remote file.
class FILE_OBJECT_O : public ASC, public FILE_OBJECT_DEF {
 public:
  // Joins the class object's tree as number; state 1 (file empty).
  FILE_OBJECT_O(uint16_t network, uint16_t number, std::string name);
  ~FILE_OBJECT_O() override;

  // Whether the name is the builtin form "i#<number>".
  bool Builtin() const;
  file_obj_data const& Data() const { return d; }

  // Sets the local file and opens it (no creation); false when it did not
  // reach state 2.
  bool OpenLocal(std::string const& path);

  bool execute(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
               uint16_t* replyLength, uint8_t* general, uint8_t* additional) override;
  // The attributes, one row each; only the local file (4) is settable.
  static std::span<DnAttr<FILE_OBJECT_O> const> Attributes();
  DeviceNetResult GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) override;
  DeviceNetResult SetAttributeSingle(uint8_t attribute, uint8_t const* data, uint16_t length) override;
  DeviceNetResult DeleteInstance(uint8_t const* request, uint16_t length, uint8_t* reply,
                                 uint16_t* replyLength) override;
  DeviceNetResult Restore(uint8_t const* request, uint16_t length, uint8_t* reply,
                          uint16_t* replyLength) override;
  DeviceNetResult OtherServices(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
                                uint16_t* replyLength, uint8_t* additional) override;

 private:
  // Opens the file: a directory counts as loaded without a descriptor; a
  // file is opened read-write, for a download created and truncated.
  // State 2 on success, else 1.
  bool Open(bool create, bool truncate);
  // A set of the local file (attribute 4): closes the old one, opens the new.
  DeviceNetResult SetFile(uint8_t const* data, uint16_t length);
  // A text attribute: an international string.
  static DeviceNetResult PutText(std::string const& text, uint8_t* buffer, uint16_t* length);
  void Close();
  // A download over an existing regular file: a new, empty file takes its
  // name at once (the mount's client finds a file there while the packets
  // come) and the earlier one is kept aside (d.aside) until the download
  // ends. False with errno set when that cannot be done; nothing changed.
  bool ReplaceForDownload();
  // A download failed: the file is closed and, when the download made it,
  // removed; an earlier file kept aside is put back at its name.
  void AbortDownload();
  // A download landed whole: what was kept aside goes.
  void DropAside();
  uint16_t FileChecksum();
  mode_t FileMode() const;
  mode_t DirMode() const;

  DeviceNetResult Directory(uint8_t const* request, uint16_t length, uint8_t* reply, uint16_t* replyLength);
  DeviceNetResult MakeDirectory(uint8_t const* request, uint16_t length);
  DeviceNetResult Rename(uint8_t const* request, uint16_t length);
  DeviceNetResult InitiateUpload(bool partial, uint8_t const* request, uint16_t length, uint8_t* reply,
                                 uint16_t* replyLength, uint8_t* additional);
  DeviceNetResult UploadTransfer(uint8_t const* request, uint16_t length, uint8_t* reply,
                                 uint16_t* replyLength, uint8_t* additional);
  DeviceNetResult InitiateDownload(bool partial, uint8_t const* request, uint16_t length, uint8_t* reply,
                                   uint16_t* replyLength, uint8_t* additional);
  DeviceNetResult DownloadTransfer(uint8_t const* request, uint16_t length, uint8_t* reply,
                                   uint16_t* replyLength, uint8_t* additional);
  DeviceNetResult ClearFile();

  file_obj_data d;
};

// The node's side of the file shares.
class FILE_OBJECT {
 public:
  // Makes the class object on every network of the tree; with both
  // arguments also adds the share (a new, non-empty name; the path made
  // absolute, up to 4096 characters, must open as a directory). 1 on
  // success, else 0.
  static int AddSharedFolder(char const* shareName, char const* localPath);
  // A builtin instance for one local file on the network. 0 when all
  // instance numbers are taken, else 1.
  static int AddSharedFile(uint16_t network, char const* localPath);
  // The shares and every instance of every network.
  static void ShowShares(FILE* out);
  // Flips the request log.
  static void ToggleDebug(FILE* out);
  static bool Debug();
};
