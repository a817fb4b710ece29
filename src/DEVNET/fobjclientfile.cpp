// The remote file of the File Object client: opening by name, the transfer
// packets of reads and writes, stat records, directory listings, and the
// other file services.
#include <cerrno>
#include <cstring>
#include <ctime>

#include "DEVNET/connection.h"
#include "DEVNET/fileobj.h"
#include "DEVNET/fobjclient.h"
#include "OS/clock.h"

namespace {

typedef FILE_OBJECT_DEF FOD;

// The client slots 1..64 of this process.
Mutex slotMx;
// Bit i set means client slot i+1 is in use; guarded by slotMx.
uint64_t slotMask = 0;
// Count of CLIENT_FILE objects now alive, read by LiveCount without the mutex.
std::atomic<unsigned> liveFiles{0};

// Hands out the lowest free slot, numbered 1..64 (bit 0 gives slot 1, bit 63 slot 64). Returns 0
// when all 64 are taken; TakeOwnInstance then refuses to make a remote instance.
uint8_t TakeSlot() {
  std::lock_guard<Mutex> g(slotMx);
  for (unsigned i = 0; i < 64; ++i)
    if ((slotMask & (uint64_t{1} << i)) == 0) {
      slotMask |= uint64_t{1} << i;
      return static_cast<uint8_t>(i + 1);
    }
  return 0;
}

// Slot 0 is the "no slot" value from TakeSlot, so it is ignored here rather than clearing bit -1.
void GiveSlot(uint8_t slot) {
  if (slot == 0) return;
  std::lock_guard<Mutex> g(slotMx);
  slotMask &= ~(uint64_t{1} << (slot - 1));
}

// Sum of the bytes modulo 65536, e.g. bytes 0xFF, 0xFF, 0x03 give 0x0201. The transfer checksums
// of both directions are built from it.
uint16_t ByteSum(uint8_t const* p, unsigned n) {
  uint16_t s = 0;
  for (unsigned i = 0; i < n; ++i) s = static_cast<uint16_t>(s + p[i]);
  return s;
}

// '/' and '\' as ':' (the remote separator).
std::string RemotePath(char const* path) {
  std::string s;
  // Both separators become ':', e.g. "/a/b\\c" gives ":a:b:c"; a null path is read as empty.
  for (char const* p = path ? path : ""; *p; ++p) s += (*p == '/' || *p == '\\') ? ':' : *p;
  while (!s.empty() && s.front() == ':') s.erase(0, 1);
  return s;
}

}  // namespace

// Values above 65534 are taken as a time_t already. Smaller ones are times from a fixed local
// base, with tm_mon left 0 (January) and tm_mday 1; tm_isdst -1 lets mktime pick daylight saving.
time_t make_time_t(uint32_t value, bool revision) {
  if (value > 65534) return static_cast<time_t>(value);
  struct tm t {};
  t.tm_mday = 1;
  t.tm_isdst = -1;
  // As a revision, the high byte is hours and the low byte minutes after 2000-01-01 00:00. 0x0203
  // gives 02:03.
  if (revision) {
    t.tm_year = 100;
    t.tm_hour = static_cast<int>(value >> 8);
    t.tm_min = static_cast<int>(value & 0xFF);
  } else {
    t.tm_year = 110;
    // Otherwise the value is minutes after 2010-01-01 00:00. mktime normalises minutes above 59,
    // so 90 gives 01:30.
    t.tm_min = static_cast<int>(value);
  }
  return mktime(&t);
}

CLIENT_FILE::CLIENT_FILE() : slot(TakeSlot()) { liveFiles.fetch_add(1); }

// Order matters: the connection reference goes first, then the slot is freed, so the slot cannot
// be reused while this object still holds the connection.
CLIENT_FILE::~CLIENT_FILE() {
  FobjExpConn::Release(conn);
  GiveSlot(slot);
  liveFiles.fetch_sub(1);
}

unsigned CLIENT_FILE::LiveCount() { return liveFiles.load(); }

// Without a connection no message is sent: the result is -1 and the general status reads as
// kObjectDoesNotExist, as if the remote object were gone. The reply replaces the request in msg.
int CLIENT_FILE::Request(uint8_t service, uint16_t instance, FobjMessage& msg, uint8_t* general,
                         uint8_t* additional) {
  uint8_t g = 0, a = 0;
  int r = conn ? conn->TransmitExp(service, instance, msg, &g, &a) : -1;
  if (!conn) g = dn::kObjectDoesNotExist;
  if (general) *general = g;
  if (additional) *additional = a;
  return r;
}

std::string CLIENT_FILE::RemoteName(char const* path) const {
  // With no share the result still starts with ':', e.g. path "x/y" gives ":x:y".
  return std::string(share ? share->ShareName() : "") + ":" + RemotePath(path);
}

// ---------------------------------------------------------------- connection and instance

bool CLIENT_FILE::MoveTo(FILE_OBJ_CLIENT_CONNECTION* to) {
  // Fails with EIO before anything is changed, so the file keeps its old connection and instance
  // when the node cannot be reached.
  FobjExpConn* next = FobjExpConn::FindOrCreate(to->DevnetNo(), to->DevnetMacId());
  if (next == nullptr) {
    errno = EIO;
    return false;
  }
  // Moving to another node deletes the instance made on the old one and forgets its directory
  // cache entries. Then a new instance is made on the new node by TakeOwnInstance.
  if (conn != next && conn != nullptr) {
    // The remote instance stays with the node it was made on.
    if (ownInstance != 0) {
      FobjMessage m;
      Request(dn::kDelete, ownInstance, m);
      fobj_dircache_drop_instance(conn->Network(), conn->Mac(), ownInstance);
    }
    ownInstance = curInstance = 0;
    instanceFileKnown = false;
  } else if (conn == next && ownInstance != 0) {
    // A node that came on line anew has lost the instance (its number may
    // be another client's by now): a new one is taken.
    CONNECTION_C const* cls = CONNECTION_C::Of(conn->Network());
    // instanceMs is when the instance was made or found; if the node restarted after that, the
    // number is forgotten but not deleted, since it may now belong to someone else.
    if (cls != nullptr && cls->Ucmm().NodeBackSince(conn->Mac(), instanceMs)) {
      ownInstance = curInstance = 0;
      instanceFileKnown = false;
    }
  }
  // The old connection is released and the found one kept. share is switched too, so RemoteName
  // uses the new share name.
  FobjExpConn::Release(conn);
  conn = next;
  share = to;
  return true;
}

bool CLIENT_FILE::TakeOwnInstance() {
  // The instance is made once and reused for every file this object opens on the node.
  if (ownInstance != 0) return true;
  CONNECTION_C* cls = CONNECTION_C::Of(conn->Network());
  uint8_t const own = cls ? cls->OwnMac() : 0;
  if (own == 0 || slot == 0) return false;
  char name[24];
  // The name joins this node's own MAC and the slot, e.g. MAC 5 and slot 3 give "fo.5.3". Each
  // live CLIENT_FILE of the process therefore asks for its own name.
  snprintf(name, sizeof name, "fo.%d.%d", own, slot);
  FobjMessage m;
  m.enc += string_i{name};
  uint8_t general = 0;
  if (Request(dn::kCreate, 0, m, &general) == 0) {
    DataDecoder dec = m.Reply();
    uint16_t const n = dec.pop_word();
    if (dec.Failed() || n == 0) return false;
    // Only numbers up to 255 are kept; a larger one is deleted again and the call fails.
    if (n >= 256) {
      FobjMessage del;
      Request(dn::kDelete, n, del);
      return false;
    }
    ownInstance = n;
    instanceMs = linuxHlpClockMs();
    instanceFile.clear();
    instanceFileKnown = true;
    return true;
  }
  // Any refusal other than kInvalidParameter is a plain failure; kInvalidParameter is read as
  // "name taken".
  if (general != dn::kInvalidParameter) return false;
  // The name is there already (made by this node before): find it.
  for (uint16_t i = 1; i <= 255; ++i) {
    FobjMessage q;
    q.enc += uint8_t{2};
    uint8_t g = 0;
    // Instances that do not exist are skipped; any other error stops the search, because the list
    // can no longer be trusted.
    if (Request(dn::kGetAttributeSingle, i, q, &g) != 0) {
      if (g == dn::kObjectDoesNotExist) continue;
      return false;
    }
    DataDecoder dec = q.Reply();
    // instanceFileKnown is not set on this path, so the next SetInstanceFile checks the remote
    // state before trusting the name it sets.
    if (dec.pop_string_i() == name && !dec.Failed()) {
      ownInstance = i;
      instanceMs = linuxHlpClockMs();
      return true;
    }
  }
  return false;
}

// Ends a transfer that the own instance still has open remotely, e.g. one left by an earlier run
// in the same slot. It returns false when attribute 1 reports no transfer, so the caller does not
// retry.
bool CLIENT_FILE::EndLeftTransfer() {
  FobjMessage q;
  q.enc += uint8_t{1};
  if (Request(dn::kGetAttributeSingle, ownInstance, q) != 0) return false;
  DataDecoder dec = q.Reply();
  uint8_t const remote = dec.pop_byte();
  if (dec.Failed()) return false;
  bool const upload = remote == FOD::kUploadInitiated || remote == FOD::kUploadInProgress;
  bool const download = remote == FOD::kDownloadInitiated || remote == FOD::kDownloadInProgress;
  if (!upload && !download) return false;
  // Numbers 0 and 128 are sent in turn; a download transfer also needs a packet type, an upload
  // transfer does not. The first refusal ends the loop but still counts as done.
  for (uint8_t const number : {uint8_t{0}, uint8_t{128}}) {
    FobjMessage m;
    m.enc += number;
    if (download) m.enc += kNoPacketType;
    if (Request(upload ? FOD::kUploadTransfer : FOD::kDownloadTransfer, ownInstance, m) != 0) break;
  }
  return true;
}

// A request to the own instance that is retried once if the server reports a state conflict that
// EndLeftTransfer could clear.
int CLIENT_FILE::OwnInstanceRequest(uint8_t service, FobjMessage& msg, uint8_t* general, uint8_t* additional) {
  uint16_t const length = msg.length;
  uint8_t request[FobjMessage::kCapacity];
  // Request overwrites msg with the reply, so the request bytes are saved first for the retry.
  memcpy(request, msg.data, length);
  uint8_t g = 0, a = 0;
  int r = Request(service, ownInstance, msg, &g, &a);
  if (r != 0 && g == dn::kObjectStateConflict && EndLeftTransfer()) {
    FobjMessage again;
    again.enc.append(request, length);
    r = Request(service, ownInstance, again, &g, &a);
    // The retry's reply is copied back into msg, so the caller reads its reply the same way on
    // either path.
    memcpy(msg.data, again.data, again.length);
    msg.length = again.length;
  }
  if (general) *general = g;
  if (additional) *additional = a;
  return r;
}

int CLIENT_FILE::WriteRefusal(uint8_t general, uint8_t additional) {
  // Only a store failure carries a meaningful additional code; it is mapped through
  // FOD::ErrnoOfStoreFailure, and anything else is EIO.
  return general == FOD::kStoreOperationFailure ? FOD::ErrnoOfStoreFailure(additional) : EIO;
}

bool CLIENT_FILE::SetInstanceFile(std::string const& remote) {
  auto set = [this](std::string const& text, uint8_t* general) {
    FobjMessage m;
    m.enc += uint8_t{4};
    m.enc += string_i{text};
    return OwnInstanceRequest(dn::kSetAttributeSingle, m, general) == 0;
  };
  uint8_t general = 0;
  // same is true when the previous name is unknown or unchanged. In that case setting the name
  // alone may not reload the file, so the state is checked below.
  bool const same = !instanceFileKnown || instanceFile == remote;
  // The remembered name is updated before the request, even if it then fails.
  instanceFile = remote;
  instanceFileKnown = true;
  bool ok = set(remote, &general);
  if (ok && same) {
    // The server leaves an instance alone when it is given the name it
    // has: it must hold the file open (state 2), else the name is given
    // afresh after an empty one.
    FobjMessage q;
    q.enc += uint8_t{1};
    uint8_t state = 0;
    if (Request(dn::kGetAttributeSingle, ownInstance, q) == 0) {
      DataDecoder dec = q.Reply();
      state = dec.pop_byte();
    }
    // A failed state query leaves state 0, so the name is cleared and set again. Only a state
    // equal to FOD::kFileLoaded skips this.
    if (state != FOD::kFileLoaded) ok = set("", &general) && set(remote, &general);
  }
  if (!ok) {
    errno = general == FOD::kStoreOperationFailure || general == dn::kInvalidParameter ? ENOENT : EIO;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- open, create, close

bool CLIENT_FILE::OpenFile(FILE_OBJ_CLIENT_CONNECTION* to, char const* name, bool truncate) {
  // A file that is already open is refused without setting errno.
  if (state != 0 || to == nullptr) return false;
  if (!to->HasShare()) return OpenByInstanceName(to, name, truncate);
  if (!MoveTo(to)) return false;
  if (!TakeOwnInstance()) {
    errno = EIO;
    return false;
  }
  statLoaded = false;
  flags = 0;
  stageCount = 0;
  if (!SetInstanceFile(RemoteName(name))) return false;
  curInstance = ownInstance;
  state = FOD::kFileLoaded;
  // An empty remote path means the share's root, marked kFlagOther. StartWriteTo then refuses it
  // with EISDIR.
  if (name == nullptr || *RemotePath(name).c_str() == '\0') flags = kFlagOther;
  pos = 0;
  // size -1 means "not yet known"; FileSize and LoadStat fetch it on demand.
  size = -1;
  std::string const remote = RemoteName(name);
  // The truncation is done by starting a fresh download under the name, so the file stays in
  // download state until the first write or close.
  if (truncate && !StartWriteTo(&remote)) {
    // writeError is saved first, so the errno left by CloseFile cannot replace the server's
    // reason.
    int const why = writeError;
    CloseFile();
    errno = why;
    return false;
  }
  return true;
}

// A name of the listing of the node's instances: the file name with '/'
// and '\' as '_'.
static std::string FoListedName(std::string const& file) {
  // Used for both sides of the comparison in FindInstance, e.g. "dir/a.txt" and "dir\\a.txt" both
  // give "dir_a.txt".
  std::string s = file;
  for (char& c : s)
    if (c == '/' || c == '\\') c = '_';
  return s;
}

// Walks the cached instance list of the node (cache instance 0) from index 0, fetching missing
// entries. An entry with number 0 marks the end of the list; on success *instance gets the stored
// instance number.
bool CLIENT_FILE::FindInstance(std::string const& name, uint16_t* instance) {
  for (unsigned index = 0; index < 0xFFFF; ++index) {
    uint16_t type = 0;
    std::string listed;
    if (!fobj_dircache_find(conn->Network(), conn->Mac(), 0, static_cast<uint16_t>(index), &type, &listed)) {
      if (!FetchInstanceList(index)) return false;
      if (!fobj_dircache_find(conn->Network(), conn->Mac(), 0, static_cast<uint16_t>(index), &type, &listed))
        return false;
    }
    if (type == 0) return false;
    if (listed == name) {
      *instance = type;
      return true;
    }
  }
  return false;
}

bool CLIENT_FILE::FetchInstanceList(unsigned index) {
  uint16_t const net = conn->Network();
  uint8_t const mac = conn->Mac();
  // The whole list is first asked from the class (instance 0). If that is refused, oneByOne stays
  // set for this object and later calls go one instance at a time.
  if (!oneByOne) {
    FobjMessage m;
    m.enc += uint8_t{32};
    if (Request(dn::kGetAttributeSingle, 0, m) == 0) {
      DataDecoder dec = m.Reply();
      unsigned at = 0;
      // Each record is a word instance number, a string that is skipped, and the file name. A zero
      // number or a short record ends the list.
      while (dec.bytes_left() > 0) {
        uint16_t const number = dec.pop_word();
        dec.pop_string_i();
        std::string const file = dec.pop_string_i();
        if (dec.Failed() || number == 0) break;
        fobj_dircache_add(net, mac, 0, static_cast<uint16_t>(at++), number, FoListedName(file));
      }
      // The end marker goes after the last good record, so callers stop there rather than fetching
      // again.
      fobj_dircache_add(net, mac, 0, static_cast<uint16_t>(at), 0, "");
      return true;
    }
    // The list does not come whole: the instances are asked one by one.
    oneByOne = true;
  }
  FobjMessage q;
  q.enc += uint8_t{4};
  // In the one-by-one mode, list index i is instance i+1. The first instance that does not answer
  // ends the list, so a gap hides every later instance.
  uint16_t const number = static_cast<uint16_t>(index + 1);
  if (Request(dn::kGetAttributeSingle, number, q) != 0) {
    fobj_dircache_add(net, mac, 0, static_cast<uint16_t>(index), 0, "");
    return true;
  }
  DataDecoder dec = q.Reply();
  std::string const file = dec.pop_string_i();
  if (dec.Failed()) return false;
  fobj_dircache_add(net, mac, 0, static_cast<uint16_t>(index), number, FoListedName(file));
  return true;
}

bool CLIENT_FILE::OpenByInstanceName(FILE_OBJ_CLIENT_CONNECTION* to, char const* name, bool truncate) {
  if (!MoveTo(to)) return false;
  statLoaded = false;
  stageCount = 0;
  std::string const wanted = FoListedName(name ? name : "");
  uint16_t instance = 0;
  // An empty name is the mount's root. kNotFound makes IsDirectory true and ReadDirEnt list the
  // node's instances.
  if (wanted.empty()) {
    // The mount's root: the list of the node's instances.
    flags = kNotFound;
    curInstance = 0;
    state = FOD::kFileEmpty;
    pos = 0;
    size = 0;
    return true;
  }
  if (!FindInstance(wanted, &instance)) {
    flags = kNotFound;
    errno = ENOENT;
    return false;
  }
  flags = kByInstanceName;
  curInstance = instance;
  FobjMessage q;
  q.enc += uint8_t{1};
  if (Request(dn::kGetAttributeSingle, instance, q) != 0) {
    errno = ENOENT;
    return false;
  }
  DataDecoder dec = q.Reply();
  uint8_t remoteState = dec.pop_byte();
  // An instance that does not hold its file is told to restore it before reading; if that fails,
  // the open fails with ENOENT.
  if (remoteState != FOD::kFileLoaded) {
    FobjMessage r;
    if (Request(dn::kRestore, instance, r) != 0) {
      errno = ENOENT;
      return false;
    }
    remoteState = FOD::kFileLoaded;
  }
  state = remoteState;
  pos = 0;
  size = -1;
  // The instance was already restored; only the local state is reset.
  if (truncate) {
    // Emptied by a write of nothing from the start.
    errno = EINVAL;
    state = 0;
    return false;
  }
  return true;
}

bool CLIENT_FILE::CreateFile(FILE_OBJ_CLIENT_CONNECTION* to, char const* name) {
  if (state != 0 || to == nullptr || !to->HasShare()) {
    errno = EINVAL;
    return false;
  }
  if (!MoveTo(to) || !TakeOwnInstance()) {
    errno = EIO;
    return false;
  }
  curInstance = ownInstance;
  statLoaded = false;
  stageCount = 0;
  std::string const remote = RemoteName(name);
  bool const ok = StartWriteTo(&remote);
  // The node's cached listings are dropped whether or not the create worked.
  fobj_dircache_drop(conn->Network(), conn->Mac());
  if (!ok) {
    // The server's reason (a missing folder, its disk full, its limit).
    state = 0;
    errno = writeError;
    return false;
  }
  flags = kFlagRegular;
  return true;
}


bool CLIENT_FILE::StartWriteTo(std::string const* remoteName) {
  // EIO is the default reason; only a server refusal or the directory check sets another.
  writeError = EIO;
  if (flags != 0 && (flags & kFlagOther) != 0) {   // a directory
    writeError = EISDIR;
    return false;
  }
  FobjMessage m;
  // A named download writes the whole file from the start: a zero dword, two zero words, and the
  // name. Without a name it is a partial write at pos.
  if (remoteName) {
    m.enc += uint32_t{0};
    m.enc += uint16_t{0};
    m.enc += uint16_t{0};
    m.enc += string_i{*remoteName};
  } else {
    m.enc += static_cast<uint32_t>(pos);
    m.enc += uint32_t{0};
    m.enc += uint16_t{0};
    m.enc += uint16_t{0};
  }
  uint8_t const service = remoteName ? FOD::kInitiateDownload : FOD::kInitiatePartialWrite;
  // The instance's file name is updated so that a later SetInstanceFile with the same name is seen
  // as unchanged.
  if (remoteName) instanceFile = *remoteName;
  uint8_t g = 0, a = 0;
  // The own instance gets the conflict retry of OwnInstanceRequest; an instance opened by name is
  // asked directly.
  if ((curInstance == ownInstance ? OwnInstanceRequest(service, m, &g, &a)
                                  : Request(service, curInstance, m, &g, &a)) != 0) {
    writeError = WriteRefusal(g, a);
    return false;
  }
  DataDecoder dec = m.Reply();
  dec.pop_dword();
  dec.pop_word();
  uint8_t const transfer = dec.pop_byte();
  // Each packet carries the transfer number and type before its data. A size below 3 leaves no
  // room for data, so it is refused.
  if (dec.Failed() || transfer < 3) return false;
  // The size is capped to kMaxTransfer; e.g. an offer of 3 gives 1 data byte per packet.
  xferSize = transfer > kMaxTransfer ? kMaxTransfer : transfer;
  checksum = 0;
  xferNo = 0;
  state = FOD::kDownloadInitiated;
  // A named download replaces the file, so the local position and size start at 0.
  if (remoteName) {
    pos = 0;
    size = 0;
    flags = kFlagRegular;
  }
  return true;
}

bool CLIENT_FILE::SendPacket(uint8_t type, uint8_t const* data, unsigned length) {
  FobjMessage m;
  m.enc += xferNo;
  m.enc += type;
  m.enc.append(data, static_cast<uint16_t>(length));
  uint8_t g = 0, a = 0;
  writeError = EIO;
  if (Request(FOD::kDownloadTransfer, curInstance, m, &g, &a) != 0) {
    writeError = WriteRefusal(g, a);
    return false;
  }
  DataDecoder dec = m.Reply();
  uint8_t const echo = dec.pop_byte();
  // The reply must echo the packet's number; a mismatch fails without advancing xferNo.
  if (dec.Failed() || echo != xferNo) return false;
  ++xferNo;
  return true;
}

bool CLIENT_FILE::FinishDownload() {
  // The negated sum makes all data bytes plus this word add up to 0 modulo 65536. A byte sum of
  // 0x0105 sends 0xFEFB, low byte first (FB FE).
  uint16_t const sum = static_cast<uint16_t>(-checksum);
  uint8_t const tail[2] = {static_cast<uint8_t>(sum), static_cast<uint8_t>(sum >> 8)};
  bool const ok = SendPacket(FOD::kLastPacket, tail, 2);
  // A refused last packet leaves the instance marked empty, since the server did not accept the
  // file.
  state = ok ? FOD::kFileLoaded : FOD::kFileEmpty;
  xferSize = 0;
  return ok;
}

void CLIENT_FILE::AbandonUpload() {
  // A transfer number the server does not expect ends its upload.
  FobjMessage m;
  // The reply is ignored: the local side ends the upload whatever the server answers. Staged bytes
  // are dropped.
  m.enc += static_cast<uint8_t>(xferNo + kAbandonStep);
  Request(FOD::kUploadTransfer, curInstance, m);
  state = FOD::kFileLoaded;
  xferSize = 0;
  stageCount = 0;
}

bool CLIENT_FILE::EndTransfer() {
  // Only a download's end can fail; an ended upload always counts as success.
  if (Downloading()) return FinishDownload();
  if (Uploading()) AbandonUpload();
  return true;
}

bool CLIENT_FILE::CloseFile() {
  if (state == 0) return true;
  bool const ok = EndTransfer();
  // (For the root of a mount by instance names: the class-level list.)
  if (conn) fobj_dircache_drop_instance(conn->Network(), conn->Mac(), curInstance);
  state = 0;
  pos = -1;
  size = -1;
  stageCount = 0;
  // Only a refused end of download sets errno here.
  if (!ok) errno = writeError;   // why the end of the download was refused
  return ok;
}

// ---------------------------------------------------------------- write

int CLIENT_FILE::WriteFile(void const* data, unsigned length) {
  if (state == 0) {
    errno = EBADF;
    return -1;
  }
  // A read in progress is ended first, so a write always runs in a download transfer.
  if (Uploading()) AbandonUpload();
  // With no download open, a partial write is started at the current pos.
  if (!Downloading() && !StartWriteTo(nullptr)) {
    errno = writeError;
    return -1;
  }
  auto const* p = static_cast<uint8_t const*>(data);
  // The checksum covers all bytes of this call before any is sent. A failed packet below leaves
  // the sum wrong, but the transfer is then given up.
  checksum = static_cast<uint16_t>(checksum + ByteSum(p, length));
  // Two bytes of each packet are the number and type. With xferSize 100, 250 bytes go as 98, 98
  // and 54.
  unsigned const chunk = xferSize - 2u;
  // A zero length sends no packet but still leaves the download open from StartWriteTo.
  for (unsigned done = 0; done < length;) {
    unsigned const n = length - done < chunk ? length - done : chunk;
    if (!SendPacket(xferNo == 0 ? FOD::kFirstPacket : FOD::kMiddlePacket, p + done, n)) {
      state = FOD::kFileEmpty;
      xferSize = 0;
      errno = writeError;
      return -1;
    }
    state = FOD::kDownloadInProgress;
    done += n;
  }
  pos += static_cast<int32_t>(length);
  // The local size grows with writes past the end and is kept over the server's size while the
  // download lasts.
  if (pos > size) size = pos;
  return static_cast<int>(length);
}

// ---------------------------------------------------------------- read

bool CLIENT_FILE::StartUpload(unsigned request) {
  // The wanted packet data size is held to 4..251, plus 2 header bytes. A read of 1000 asks for
  // 253, a read of 1 asks for 6.
  unsigned want = request < 4 ? 4 : request > 251 ? 251 : request;
  want += 2;
  FobjMessage m;
  uint8_t service = FOD::kInitiateUpload;
  // From the start the whole file is read. From elsewhere it is a partial read of size - pos bytes
  // at pos, so size must be known first, as ReadFile ensures.
  if (pos != 0) {
    service = FOD::kInitiatePartialRead;
    m.enc += static_cast<uint32_t>(pos);
    m.enc += static_cast<uint32_t>(size - pos);
  }
  m.enc += static_cast<uint8_t>(want);
  if (Request(service, curInstance, m) != 0) return false;
  DataDecoder dec = m.Reply();
  dec.pop_dword();
  uint8_t const transfer = dec.pop_byte();
  // Below 4, a packet cannot carry the 2 header bytes and the 2 checksum bytes of the last packet.
  if (dec.Failed() || transfer < 4) return false;
  xferSize = transfer;
  xferNo = 0;
  checksum = 0;
  state = FOD::kUploadInitiated;
  return true;
}

bool CLIENT_FILE::FetchPacket(uint8_t* packet, unsigned* got) {
  FobjMessage m;
  m.enc += xferNo;
  if (Request(FOD::kUploadTransfer, curInstance, m) != 0) return false;
  // A reply is number, type and data; the last packet's data ends with a 2-byte checksum.
  if (m.length < 2) return false;
  uint8_t const number = m.data[0];
  uint8_t const type = m.data[1];
  // The number must be the one asked for; the type must be known, and a first packet may only come
  // as number 0.
  if (number != xferNo || type > FOD::kLastPacket || (type == FOD::kFirstPacket && number != 0)) return false;
  unsigned n = m.length - 2u;
  if (type == FOD::kLastPacket) {
    if (n < 2) return false;
    n -= 2;
  }
  // More data than the agreed packet size is refused.
  if (n > xferSize - 2u) return false;
  memcpy(packet, m.data + 2, n);
  checksum = static_cast<uint16_t>(checksum + ByteSum(packet, n));
  if (type == FOD::kLastPacket) {
    uint16_t const sent = static_cast<uint16_t>(m.data[2 + n] | (m.data[3 + n] << 8));
    // The data bytes plus the sent checksum must add up to 0 modulo 65536, as FinishDownload
    // builds it.
    if (sent != static_cast<uint16_t>(-checksum)) return false;
    // After the last packet the upload is over locally; xferNo is not advanced.
    xferSize = 0;
    state = FOD::kFileLoaded;
  } else {
    ++xferNo;
    state = FOD::kUploadInProgress;
  }
  *got = n;
  return true;
}

int CLIENT_FILE::ReadFile(void* buffer, unsigned length) {
  if (state == 0) {
    errno = EBADF;
    return -1;
  }
  auto* out = static_cast<uint8_t*>(buffer);
  unsigned done = 0;
  // What the last packet left over first.
  unsigned n = stageCount < length ? stageCount : length;
  memcpy(out, stage, n);
  memmove(stage, stage + n, stageCount - n);
  stageCount = static_cast<uint8_t>(stageCount - n);
  done = n;
  pos += static_cast<int32_t>(n);
  if (done == length) return static_cast<int>(done);
  unsigned const left = length - done;
  if (Uploading() && xferSize != 0) {
    unsigned const packetSize = xferSize - 2u;
    // An open upload whose packet size does not suit this read is ended, and a new one sized for
    // it starts at pos. E.g. packet size 251 with 100 bytes wanted is restarted. Packets of 6 or
    // less or of 251 are kept.
    if ((left < packetSize && packetSize > 6) || (left > packetSize && packetSize < 251)) AbandonUpload();
  }
  // Written data is first sent off, so the read sees it.
  if (Downloading() && !FinishDownload()) {
    errno = writeError;
    return -1;
  }
  if (!Uploading()) {
    if (size < 0 && FileSize() < 0) {
      errno = EIO;
      return -1;
    }
    // At or past the end nothing more is read; the staged bytes already copied are returned.
    if (pos >= size) return static_cast<int>(done);
    if (!StartUpload(left)) {
      state = FOD::kFileLoaded;
      errno = EIO;
      return -1;
    }
  }
  // Packets are fetched until the request is met or the last packet ends the upload. A short count
  // only means the upload ended; the next read starts a partial read at pos.
  while (done < length && Uploading()) {
    uint8_t packet[FobjMessage::kCapacity];
    unsigned got = 0;
    if (!FetchPacket(packet, &got)) {
      // The server's side of the upload is ended too.
      if (Uploading()) AbandonUpload();
      state = FOD::kFileLoaded;
      xferSize = 0;
      errno = EIO;
      return -1;
    }
    unsigned const take = got < length - done ? got : length - done;
    memcpy(out + done, packet, take);
    done += take;
    pos += static_cast<int32_t>(take);
    // The rest of a packet waits for the next read.
    memcpy(stage, packet + take, got - take);
    stageCount = static_cast<uint8_t>(got - take);
  }
  return static_cast<int>(done);
}

bool CLIENT_FILE::SetFilePos(int32_t position) {
  // A position beyond the known size is refused, so a seek cannot extend the file.
  if (state == 0 || position < 0) return false;
  if (size < 0 && FileSize() < 0) return false;
  if (position > size) return false;
  // A seek to the current place keeps any open transfer and staged bytes.
  if (position == pos) return true;
  // Data written so far is kept: a download is finished, an upload ended.
  bool const ok = EndTransfer();
  // Staged bytes belong to the old place; the next read or write restarts its transfer at the new
  // pos.
  stageCount = 0;
  pos = position;
  return ok;
}

// ---------------------------------------------------------------- stat

bool CLIENT_FILE::LoadStat() {
  // Results are cached until something clears statLoaded (open, delete, rename).
  if (statLoaded) return true;
  if (state == 0) return false;
  if (flags == kNotFound || flags == kByInstanceName) {
    // A builtin instance: size (attribute 6) and revision (5).
    if (flags == kByInstanceName) {
      FobjMessage a;
      a.enc += uint8_t{6};
      if (Request(dn::kGetAttributeSingle, curInstance, a) != 0) return false;
      DataDecoder dec = a.Reply();
      uint32_t const n = dec.pop_dword();
      if (dec.Failed()) return false;
      // While downloading, the local size counts bytes not yet at the server, so it is not
      // overwritten.
      if (!Downloading()) size = static_cast<int32_t>(n);
      FobjMessage r;
      r.enc += uint8_t{5};
      uint32_t revision = 0;
      bool known = false;
      if (Request(dn::kGetAttributeSingle, curInstance, r) == 0) {
        DataDecoder rd = r.Reply();
        revision = rd.pop_word();
        known = !rd.Failed();
      }
      // A revision that cannot be read gives times of 0.
      mtime = atime = ctime = known ? static_cast<uint32_t>(make_time_t(revision, true)) : 0;
    } else {
      size = 0;
      mtime = atime = ctime = 0;
    }
    statLoaded = true;
    return true;
  }
  FobjMessage m;
  m.enc += uint8_t{100};
  if (Request(dn::kGetAttributeSingle, curInstance, m) != 0) return false;
  DataDecoder dec = m.Reply();
  uint8_t const type = dec.pop_byte();
  // The stat reply starts with a type byte. kFlagError or a short reply closes the file, so later
  // calls see it as not open.
  if (dec.Failed() || type == kFlagError) {
    CloseFile();
    return false;
  }
  uint32_t fileSize = 0;
  // Only a regular file carries a size dword before the modification time.
  if (type & kFlagRegular) fileSize = dec.pop_dword();
  uint32_t const mt = dec.pop_dword();
  uint32_t at = mt, ct = mt;
  // Access and change times come only if 8 more bytes follow; otherwise both copy the modification
  // time.
  if (dec.bytes_left() >= 8) {
    at = dec.pop_dword();
    ct = dec.pop_dword();
  }
  if (dec.Failed()) {
    CloseFile();
    return false;
  }
  flags = type;
  mtime = mt;
  atime = at;
  ctime = ct;
  // A size written here counts over what the server has seen so far.
  if (!Downloading()) size = (type & kFlagRegular) ? static_cast<int32_t>(fileSize) : 0;
  statLoaded = true;
  return true;
}

int32_t CLIENT_FILE::FileSize() {
  // During a download the local size is used, without asking the server.
  if (Downloading() && size >= 0) return size;
  if (!LoadStat()) return -1;
  return IsDirectory() ? 0 : size;
}

time_t CLIENT_FILE::FileTime(FO_FILETIME which) {
  if (!LoadStat()) return 0;
  // Any value other than kFoModified or kFoAccessed selects the change time; 0 means the stat
  // could not be loaded.
  return static_cast<time_t>(which == kFoModified ? mtime : which == kFoAccessed ? atime : ctime);
}

bool CLIENT_FILE::IsDirectory() {
  if (flags == kNotFound) return true;
  if (flags == kByInstanceName) return false;
  // flags is loaded lazily; a failed load leaves the old flags in use.
  if (flags == 0 || (!statLoaded && state != 0)) LoadStat();
  return (flags & kFlagOther) != 0;
}

bool CLIENT_FILE::IsReadOnly() {
  if (flags == kNotFound || flags == kByInstanceName) return false;
  if (flags == 0 || (!statLoaded && state != 0)) LoadStat();
  return (flags & kFlagReadOnly) != 0;
}

// ---------------------------------------------------------------- directories

bool CLIENT_FILE::FetchDirectory(unsigned index) {
  // The request names the first index wanted; the reply lists entries from there on.
  FobjMessage m;
  m.enc += static_cast<uint16_t>(index);
  if (Request(FOD::kDirectory, curInstance, m) != 0) return false;
  DataDecoder dec = m.Reply();
  unsigned at = index;
  for (;;) {
    if (dec.bytes_left() == 0) {
      // The whole rest of the listing came: its end is known.
      fobj_dircache_add(conn->Network(), conn->Mac(), curInstance, static_cast<uint16_t>(at), 0, "");
      return true;
    }
    // A lone type byte: the next entry did not fit, ask again from there.
    if (dec.bytes_left() == 1) return at > index;
    uint8_t const type = dec.pop_byte();
    std::string const name = dec.pop_string(true);
    if (dec.Failed()) return at > index;
    // A type of 0 is stored as 128, since 0 in the cache marks the end of the listing.
    fobj_dircache_add(conn->Network(), conn->Mac(), curInstance, static_cast<uint16_t>(at), type ? type : 128,
                      name);
    ++at;
  }
}

bool CLIENT_FILE::ReadDirEnt(unsigned index, FILE_OBJ_DIR_ENTRY* entry) {
  // Cache indexes are 16-bit, and 0xFFFF is kept out of range.
  if (state == 0 || conn == nullptr || index > 0xFFFE) return false;
  if (flags == kNotFound) {
    // The node's instances, each a file.
    uint16_t number = 0;
    std::string listed;
    if (!fobj_dircache_find(conn->Network(), conn->Mac(), 0, static_cast<uint16_t>(index), &number, &listed)) {
      if (!FetchInstanceList(index)) return false;
      if (!fobj_dircache_find(conn->Network(), conn->Mac(), 0, static_cast<uint16_t>(index), &number, &listed))
        return false;
    }
    // Number 0 is the end marker written by FetchInstanceList.
    if (number == 0) return false;
    // The name is cut to fit entry->capacity and always ends with a terminator.
    snprintf(entry->name, entry->capacity, "%s", listed.c_str());
    entry->type = 0;
    return true;
  }
  uint16_t type = 0;
  std::string name;
  if (!fobj_dircache_find(conn->Network(), conn->Mac(), curInstance, static_cast<uint16_t>(index), &type, &name)) {
    if (!FetchDirectory(index)) return false;
    if (!fobj_dircache_find(conn->Network(), conn->Mac(), curInstance, static_cast<uint16_t>(index), &type, &name))
      return false;
  }
  if (type == 0) return false;
  snprintf(entry->name, entry->capacity, "%s", name.c_str());
  // Types other than FOD::kEntryRegular and FOD::kEntryDirectory are reported as -1.
  entry->type = type == FOD::kEntryRegular ? 0 : type == FOD::kEntryDirectory ? 1 : -1;
  return true;
}

// ---------------------------------------------------------------- delete, rename, make directory

bool CLIENT_FILE::DeleteFile() {
  if (state == 0) return false;
  // The result is ignored: the file is cleared even if the end of a download was refused.
  EndTransfer();
  FobjMessage m;
  if (Request(FOD::kClearFile, curInstance, m) != 0) {
    errno = EIO;
    return false;
  }
  // The instance stays open but empty; every cached listing of the node is dropped.
  state = FOD::kFileEmpty;
  statLoaded = false;
  fobj_dircache_drop(conn->Network(), conn->Mac());
  return true;
}

bool CLIENT_FILE::RenameFile(char const* newName) {
  if (state == 0 || newName == nullptr) return false;
  EndTransfer();
  FobjMessage m;
  // The new name is named within the share like every other.
  std::string const remote = RemoteName(newName);
  m.enc += remote;
  if (Request(FOD::kRename, curInstance, m) != 0) {
    errno = EIO;
    return false;
  }
  // The instance's name follows the rename, so SetInstanceFile sees it as unchanged later.
  instanceFile = remote;
  statLoaded = false;
  fobj_dircache_drop(conn->Network(), conn->Mac());
  return true;
}

bool CLIENT_FILE::MakeDirectory(char const* name) {
  if (state == 0 || name == nullptr) return false;
  while (*name == '/' || *name == '\\') ++name;
  FobjMessage m;
  m.enc += std::string_view(name);
  if (Request(FOD::kMakeDirectory, curInstance, m) != 0) {
    errno = EIO;
    return false;
  }
  // The new folder must show up in listings, so the node's cached listings are dropped.
  fobj_dircache_drop(conn->Network(), conn->Mac());
  return true;
}
