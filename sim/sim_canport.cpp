// Simulated CAN bus: a directory of Unix datagram sockets, one per attached
// port; a frame goes to every other socket of the directory.
#include "OS/platform/canport.h"
#include "OS/platform/portwait.h"
#include "sim_settings.h"
#include "sim_sharedword.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace zelplat {
namespace {

constexpr char kSockSuffix[] = ".can";
// A port's count of lost frames lies next to its socket: the socket's path
// with this suffix. The file holds one 32-bit word in the host's byte order
// and never grows: each sender adds 1 in place (an atomic add on a shared
// mapping) for each frame the port's full queue did not take; the port reads
// it and sets it back to 0. A sender takes only a regular file of its own
// user's, of one link and exactly this size, and never waits for it: anything
// else found under the name (a FIFO, a link, a directory) counts nothing.
// The file may be changed under a sender at any time (truncated, replaced,
// removed): the sender's mapping is guarded (sim_sharedword.h), so that the
// counting may stop but the sender goes on; the port makes its count again
// when it finds it changed.
constexpr char kLostSuffix[] = ".lost";
constexpr size_t kLostSize = sizeof(uint32_t);
// The word is shared between processes: its atomic operations must be the
// processor's own, not a lock of one process's.
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free, "a lock-free 32-bit word");

std::atomic<uint32_t> portSeq{0};

// The wire: a port's controller puts its frames on the wire one at a time
// at the bus's bit rate (kSimCanBitRate). Its transmit queue has
// kTxQueueFrames places, the frame on the wire included, and every frame
// needs one, whatever its identifier: a frame that finds them all taken
// waits in Send until the wire has freed one for it (each frame that ends
// frees one). Frames get the places that free, and then the wire, in the
// order arbitration gives (ArbitrationKey; frames of one identifier in the
// order sent): a frame that goes before the queued and the waiting ones
// waits only for the frame on the wire, never behind them. A frame reaches
// the receivers as it takes its place; so the receivers get no more than
// what the wire carried plus the kTxQueueFrames the queue held, a burst of
// many frames comes no faster than a real bus brings it, and a receiver
// sharing the sender's processor gets to read in between. Nobody waits for
// the wire with the port's lock.
constexpr size_t kTxQueueFrames = 64;
constexpr int64_t kNsPerBit = 1000000000 / kSimCanBitRate;

int64_t MonoNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The arbitration field as the wire carries it, first bit highest; the lower
// key wins (a dominant 0 overwrites a recessive 1). Standard frame: the 11
// identifier bits, RTR, IDE 0. Extended frame: the 11 base bits, SRR 1,
// IDE 1, the 18 extension bits, RTR. So a standard frame beats an extended
// one of the same base, and a data frame the remote request of its identifier.
uint64_t ArbitrationKey(uint32_t id) {
  const uint64_t rtr = (id & kCanRtrFlag) ? 1 : 0;
  if (!(id & kCanEffFlag)) return (uint64_t(id & kCanSffMask) << 21) | (rtr << 20);
  const uint32_t eid = id & kCanEffMask;
  return (uint64_t(eid >> 18) << 21) | (uint64_t{3} << 19) | (uint64_t(eid & 0x3FFFF) << 1) | rtr;
}

}  // namespace

// A port's transmit queue and wire, as times; used under the port's send
// lock. The frames themselves go to the receivers as they take a place.
class SimCanTxModel {
 public:
  // A frame that waits for a place, from Enter until Admit gave it one.
  struct Ticket {
    uint64_t key;
    uint64_t seq;
    bool operator<(const Ticket& o) const { return key != o.key ? key < o.key : seq < o.seq; }
  };

  // A frame with the arbitration key `key` asks for a place.
  Ticket Enter(uint64_t key) {
    const Ticket t{key, seq_++};
    waiting_.insert(t);
    return t;
  }

  // The frame of ticket t, of `bits` bit-times, at `now`: when the places
  // free now are more than the waiting frames that go before it, it takes
  // one (or the idle wire) and Admit returns `now`; else it keeps waiting
  // and Admit returns when to ask again: the moment when enough frames will
  // have left the wire for it, unless frames that go before it come first.
  int64_t Admit(const Ticket& t, uint32_t bits, int64_t now) {
    // The wire moves on: queued frames go out in turn while it is free.
    while (!queued_.empty() && wireEnd_ <= now) {
      wireEnd_ += queued_.begin()->ns;
      queued_.erase(queued_.begin());
    }
    const size_t held = (wireEnd_ > now ? 1 : 0) + queued_.size();
    const size_t free = kTxQueueFrames - held;
    const auto at = waiting_.find(t);
    const size_t before = static_cast<size_t>(std::distance(waiting_.begin(), at));
    const int64_t ns = int64_t{bits} * kNsPerBit;
    if (before < free) {
      waiting_.erase(at);
      if (wireEnd_ <= now)   // the wire is idle: the frame goes on it at once
        wireEnd_ = now + ns;
      else
        queued_.insert(Entry{t, ns});
      return now;
    }
    // Places free as the frame on the wire and then the first queued ones
    // end; the first of them go to the frames before it.
    size_t toFree = before + 1 - free;
    int64_t until = wireEnd_;
    for (auto it = queued_.begin(); --toFree > 0 && it != queued_.end(); ++it) until += it->ns;
    // More frames wait than the queue has places, and those before it have
    // not come for theirs yet: it looks again a frame's time later.
    return until > now ? until : now + ns;
  }

 private:
  struct Entry {
    Ticket t;
    int64_t ns;
    bool operator<(const Entry& o) const { return t < o.t; }
  };
  std::set<Entry> queued_;     // holding a place, waiting for the wire, in the order they get it
  std::set<Ticket> waiting_;   // waiting for a place, in the order they get one
  int64_t wireEnd_ = 0;        // when the frame on the wire ends (not after now: the wire is idle)
  uint64_t seq_ = 0;
};

// A lock that senders of every priority take: with priority inheritance, so
// that a sender of low priority that is preempted while it holds the lock is
// raised to the priority of a real-time sender waiting for it and lets it
// go at once. Plain where the kernel (or an emulator) has no working
// priority-inheritance futexes: there a contended one would never wake.
class SimCanSendLock {
 public:
  SimCanSendLock() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    if (PiWorks()) pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT);
    if (pthread_mutex_init(&m_, &a) != 0) pthread_mutex_init(&m_, nullptr);
    pthread_mutexattr_destroy(&a);
  }
  ~SimCanSendLock() { pthread_mutex_destroy(&m_); }
  SimCanSendLock(const SimCanSendLock&) = delete;
  SimCanSendLock& operator=(const SimCanSendLock&) = delete;
  void lock() { pthread_mutex_lock(&m_); }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  // Releasing a priority-inheritance futex word that holds our own thread
  // id and no waiters succeeds wherever such futexes work.
  static bool PiWorks() {
    static const bool works = [] {
      int word = static_cast<int>(syscall(SYS_gettid));
      return syscall(SYS_futex, &word, FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG, 0, nullptr, nullptr, 0) == 0;
    }();
    return works;
  }
  pthread_mutex_t m_;
};

namespace {

// Bit times sent, by bus directory, and their lock. Never destroyed: threads
// that still send while the process exits (its static objects going) must
// find them.
SimCanSendLock& loadMutex = *new SimCanSendLock;
std::map<std::string, uint64_t>& busBits = *new std::map<std::string, uint64_t>;

// Bus directory of a bus name (see canport.h); empty for an unusable name.
std::string BusDir(const char* name) {
  if (!name || !*name) return "";
  std::string n = name;
  if (n.find('/') != std::string::npos) return n;
  if (n == "." || n == "..") return "";
  // The second controller's bus may lie apart from the others.
  if (n == "can1") {
    const char* own = getenv("ZEL_SIM_CANBUS1_DIR");
    if (own && *own) return own;
  }
  const char* env = getenv("ZEL_SIM_CANBUS_DIR");
  if (env && *env) return std::string(env) + "/" + n;
  // The default root lies in the shared /tmp: it must be this user's own
  // directory, so that no other user can listen on or inject into the bus.
  std::string root = "/tmp/zel-canbus-" + std::to_string(getuid());
  if (mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return "";
  struct stat st;
  if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 077) != 0) {
    errno = EACCES;
    return "";
  }
  return root + "/" + n;
}

// Makes the directory and its missing parents.
bool MakeDirs(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool SockAddr(const std::string& path, sockaddr_un* a) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  if (path.size() >= sizeof a->sun_path) return false;
  memcpy(a->sun_path, path.c_str(), path.size());
  return true;
}

bool IsPortSocket(const char* entry) {
  size_t n = strlen(entry), s = sizeof kSockSuffix - 1;
  return n > s && strcmp(entry + n - s, kSockSuffix) == 0;
}

// Maps the count of the open file fd (when ok) and closes fd; null when
// not ok or the mapping failed.
uint32_t* MapCountAndClose(int fd, bool ok) {
  uint32_t* word = ok ? MapSharedWord(fd) : nullptr;
  close(fd);
  return word;
}

// The count file at path mapped for counting, or null when there is no
// count there: anything but a regular file of this user's with one link and
// kLostSize bytes. Opening never waits (a FIFO or a device is opened without
// blocking and then refused) and never follows a link.
uint32_t* MapLostCount(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  return MapCountAndClose(fd, fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                                  st.st_nlink == 1 && st.st_size == static_cast<off_t>(kLostSize));
}

void UnmapLostCount(uint32_t*& word) { UnmapSharedWord(word); }

// Makes the port's count file afresh (0), in place of whatever a dead
// process of the same id left there (or whatever was put at its name), and
// maps it; null when it cannot. *made: the file's identity.
uint32_t* MakeLostCount(const std::string& path, struct stat* made) {
  unlink(path.c_str());
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  uint32_t* word = MapCountAndClose(fd, ftruncate(fd, kLostSize) == 0 && fstat(fd, made) == 0);
  if (word == nullptr) unlink(path.c_str());
  return word;
}

// Sends one datagram to a port socket; a socket left by a dead process is
// removed with its count of lost frames. Returns 0 or the error number.
int SendTo(int fd, const std::string& path, const uint8_t* buf, int flags) {
  sockaddr_un a;
  if (!SockAddr(path, &a)) return ENAMETOOLONG;
  if (sendto(fd, buf, kCanWireSize, flags | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a),
             sizeof a) == static_cast<ssize_t>(kCanWireSize))
    return 0;
  int err = errno;
  if (err == ECONNREFUSED) {
    unlink(path.c_str());
    unlink((path + kLostSuffix).c_str());
  }
  return err;
}

// Sends an error frame to each port socket path; returns how many got it.
int InjectError(const std::vector<std::string>& paths, uint32_t classes, const uint8_t* data8) {
  CanFrame f;
  f.id = kCanErrFlag | (classes & kCanEffMask);
  f.len = 8;
  if (data8) memcpy(f.data, data8, 8);
  uint8_t buf[kCanWireSize];
  EncodeCanFrame(f, buf, sizeof buf);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int n = 0;
  for (const auto& p : paths)
    if (SendTo(fd, p, buf, MSG_DONTWAIT) == 0) ++n;
  close(fd);
  return n;
}

// Port sockets of a bus directory; false when it cannot be read.
bool ListPorts(const std::string& dir, std::vector<std::string>* names) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  while (dirent* e = readdir(d))
    if (IsPortSocket(e->d_name)) names->push_back(e->d_name);
  closedir(d);
  return true;
}

// The frame record (canport.h): one file for the process, written record by
// record so that it can be read at any moment.
std::mutex pcapMutex;
std::string pcapName;   // the file being written ("" none)
int pcapFd = -1;
std::atomic<bool> pcapOn{false};

// Follows the setting: starts, changes or ends the record. At each Open.
void PcapFollowSetting() {
  std::string want = SimSetting("ZEL_SIM_CAN_PCAP");
  std::lock_guard<std::mutex> lk(pcapMutex);
  if (want == pcapName) return;
  if (pcapFd >= 0) close(pcapFd);
  pcapFd = -1;
  pcapName = want;
  if (!want.empty()) {
    pcapFd = open(want.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    uint8_t head[kPcapHeaderSize];
    EncodePcapHeader(head);
    if (pcapFd >= 0 && write(pcapFd, head, sizeof head) != static_cast<ssize_t>(sizeof head)) {
      close(pcapFd);
      pcapFd = -1;
    }
  }
  pcapOn = pcapFd >= 0;
}

void PcapRecord(const CanFrame& f) {
  if (!pcapOn.load(std::memory_order_relaxed)) return;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  uint8_t rec[kPcapRecordSize];
  if (!EncodePcapRecord(f, static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_nsec / 1000), rec))
    return;
  std::lock_guard<std::mutex> lk(pcapMutex);
  if (pcapFd >= 0 && write(pcapFd, rec, sizeof rec) != static_cast<ssize_t>(sizeof rec)) {
    // A failed write (full disk) ends the record.
    close(pcapFd);
    pcapFd = -1;
    pcapOn = false;
  }
}


}  // namespace

struct CanPort::Impl {
  std::string name;
  std::string dir;
  std::string sockName;   // inside dir
  std::string sockPath;
  int fd = -1;
  int wakeFd = -1;
  std::atomic<bool> closed{false};
  std::atomic<bool> receiveOwn{false};
  std::atomic<CanBusState> state{CanBusState::kErrorActive};
  std::atomic<int> failReceive{0};   // SimCanFailReceive
  // The port's own count of lost frames (kLostSuffix), mapped, and the file
  // it was made as (under lostMutex once the port is open).
  mutable std::mutex lostMutex;
  uint32_t* lost = nullptr;
  dev_t lostDev = 0;
  ino_t lostIno = 0;
  SimCanSendLock sendMutex;
  SimCanTxModel tx;   // the controller's transmit queue and the wire (under sendMutex)
  // What this port keeps of each peer it sends to (under sendMutex): its own
  // sending socket, so that frames waiting in one peer's queue never fill
  // the buffer that frames to the others take; whether the peer's queue was
  // full at the last send (stalled, until it takes a frame again); and the
  // peer's count of lost frames, mapped while stalled (null: none to count in).
  struct Peer {
    int fd = -1;
    bool stalled = false;
    uint32_t* lost = nullptr;
  };
  std::map<std::string, Peer> out;
  // The bus's port sockets as last listed (under sendMutex), and the
  // directory's change time then; reused while the directory is unchanged.
  std::vector<std::string> peers;
  int64_t peersChangeNs = -1;   // -1: list again at the next send
  bool relisted = false;        // listed anew since the last send looked
};

namespace {

// The bus's port sockets for a send: listed again only when the directory
// changed (a port came or went). A change time less than 50 ms old is not
// trusted, since directory times move in coarse steps: a port added in the
// same step would otherwise never be seen.
bool PeersOf(CanPort::Impl& impl, const std::vector<std::string>** peers) {
  struct stat st;
  if (stat(impl.dir.c_str(), &st) != 0) return false;
  const int64_t change = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (change != impl.peersChangeNs) {
    impl.peers.clear();
    if (!ListPorts(impl.dir, &impl.peers)) return false;
    impl.relisted = true;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t nowNs = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
    impl.peersChangeNs = nowNs - change > 50000000 ? change : -1;
  }
  *peers = &impl.peers;
  return true;
}

void ForgetPeer(CanPort::Impl::Peer& q) {
  if (q.fd >= 0) close(q.fd);
  q.fd = -1;
  UnmapLostCount(q.lost);
}

// Takes the port off the bus: its socket and its count of lost frames.
void Leave(const CanPort::Impl& impl) {
  unlink(impl.sockPath.c_str());
  unlink((impl.sockPath + kLostSuffix).c_str());
}

// The port's own count, for reading or clearing (under lostMutex). Made
// again when the file at its name is no longer the one the port made as
// senders take it (removed, truncated, grown, replaced, a link or a second
// name put there) or its page was lost under the mapping: the senders that
// look for the count find it again. What the old mapping still holds is
// kept. Null when the port has no count.
uint32_t* OwnLostCount(CanPort::Impl& impl) {
  // A port off the bus makes no file again.
  if (impl.closed || impl.sockPath.empty()) return impl.lost;
  const std::string path = impl.sockPath + kLostSuffix;
  struct stat st;
  if (impl.lost && !SharedWordDetached(impl.lost) && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_dev == impl.lostDev && st.st_ino == impl.lostIno && st.st_nlink == 1 &&
      st.st_size == static_cast<off_t>(kLostSize))
    return impl.lost;
  uint32_t* made = MakeLostCount(path, &st);
  if (!made) return impl.lost;
  if (impl.lost) {
    // A page lost under the mapping reads 0 here (it is replaced on the
    // access), never ends the port.
    SharedWordStore(made, SharedWordLoad(impl.lost));
    UnmapLostCount(impl.lost);
  }
  impl.lost = made;
  impl.lostDev = st.st_dev;
  impl.lostIno = st.st_ino;
  return impl.lost;
}

}  // namespace

std::unique_ptr<CanPort> CanPort::Open(const char* name, std::string* error) {
  auto fail = [error](std::string why) {
    if (error) *error = std::move(why);
    return nullptr;
  };
  PcapFollowSetting();
  std::string dir = BusDir(name);
  if (dir.empty()) return fail("invalid CAN bus name");
  if (!MakeDirs(dir)) return fail("CAN bus directory " + dir + ": " + strerror(errno));
  auto* impl = new Impl;
  std::unique_ptr<CanPort> port(new CanPort(impl));
  impl->name = name;
  impl->dir = dir;
  impl->sockName = std::to_string(getpid()) + "-" + std::to_string(portSeq++) + kSockSuffix;
  impl->sockPath = dir + "/" + impl->sockName;
  sockaddr_un a;
  if (!SockAddr(impl->sockPath, &a)) return fail("CAN bus directory name too long: " + dir);
  impl->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  impl->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->fd < 0 || impl->wakeFd < 0) return fail(std::string("socket: ") + strerror(errno));
  // The count is there before the socket: a sender that finds the port
  // finds its count.
  const std::string lostPath = impl->sockPath + kLostSuffix;
  struct stat made;
  impl->lost = MakeLostCount(lostPath, &made);
  if (impl->lost) {
    impl->lostDev = made.st_dev;
    impl->lostIno = made.st_ino;
  }
  if (bind(impl->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // A file of the same name is left by a dead process of the same id.
    if (errno != EADDRINUSE || unlink(impl->sockPath.c_str()) != 0 ||
        bind(impl->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      int err = errno;
      if (impl->lost) unlink(lostPath.c_str());
      impl->sockPath.clear();   // not ours to remove
      return fail("bind " + dir + ": " + strerror(err));
    }
  }
  return port;
}

CanPort::CanPort(Impl* impl) : impl_(impl) {}

CanPort::~CanPort() {
  if (impl_->fd >= 0) close(impl_->fd);
  if (impl_->wakeFd >= 0) close(impl_->wakeFd);
  UnmapLostCount(impl_->lost);
  for (auto& p : impl_->out) ForgetPeer(p.second);
  if (!impl_->closed && !impl_->sockPath.empty()) Leave(*impl_);
  delete impl_;
}

const std::string& CanPort::Name() const { return impl_->name; }

bool CanPort::Send(const CanFrame& f, int* err) {
  auto fail = [err](int e) {
    if (err) *err = e;
    return false;
  };
  if (f.len > 8 || (f.id & kCanErrFlag)) return fail(EINVAL);
  if (impl_->closed) return fail(EBADF);
  if (impl_->state == CanBusState::kBusOff) return fail(ENETDOWN);
  uint8_t buf[kCanWireSize];
  EncodeCanFrame(f, buf, sizeof buf);
  std::unique_lock<SimCanSendLock> lk(impl_->sendMutex);
  const SimCanTxModel::Ticket ticket = impl_->tx.Enter(ArbitrationKey(f.id));
  for (;;) {
    const int64_t now = MonoNs();
    const int64_t until = impl_->tx.Admit(ticket, CanFrameBits(f), now);
    if (until == now) break;
    // The transmit queue has no place for the frame: this sender alone
    // waits for the wire to free one; the port's other senders go on.
    lk.unlock();
    const timespec t{static_cast<time_t>(until / 1000000000), static_cast<long>(until % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
    lk.lock();
  }
  const std::vector<std::string>* listed = nullptr;
  if (!PeersOf(*impl_, &listed)) return fail(errno);
  const std::vector<std::string>& peers = *listed;   // a dead one removed shows at the next send
  for (const auto& p : peers) {
    if (p == impl_->sockName) continue;
    Impl::Peer& q = impl_->out[p];
    if (q.fd < 0) {
      q.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (q.fd < 0) continue;
    }
    const std::string path = impl_->dir + "/" + p;
    // A full queue never holds the sender (a wait of even 1 ms costs a
    // sending node's job its level's limit): the frame is lost at once for
    // that receiver alone, and counted.
    int e = SendTo(q.fd, path, buf, MSG_DONTWAIT);
    if (e == 0 && q.stalled) {
      q.stalled = false;
      UnmapLostCount(q.lost);
    }
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (!q.stalled) {
        q.stalled = true;
        q.lost = MapLostCount(path + kLostSuffix);
      }
      if (q.lost) SharedWordAdd(q.lost, 1);
    }
  }
  // Peers gone from the bus, looked for only when the bus was listed anew.
  for (auto it = impl_->out.begin(); impl_->relisted && it != impl_->out.end();) {
    if (std::find(peers.begin(), peers.end(), it->first) != peers.end()) {
      ++it;
      continue;
    }
    ForgetPeer(it->second);
    it = impl_->out.erase(it);
  }
  impl_->relisted = false;
  if (impl_->receiveOwn) SendTo(impl_->fd, impl_->sockPath, buf, MSG_DONTWAIT);
  PcapRecord(f);
  std::lock_guard<SimCanSendLock> lk2(loadMutex);
  busBits[impl_->dir] += CanFrameBits(f);
  return true;
}

CanRecv CanPort::Receive(CanFrame* f, int32_t timeoutMs, int* err) {
  int64_t deadline = portwait::Deadline(timeoutMs);
  for (;;) {
    if (impl_->closed) return CanRecv::kClosed;
    if (int e = impl_->failReceive.load()) {
      if (err) *err = e;
      return CanRecv::kError;
    }
    uint8_t buf[kCanWireSize + 1];
    sockaddr_un from;
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(impl_->fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                         &fromLen);
    if (n >= 0) {
      CanFrame got;
      if (!DecodeCanFrame(buf, static_cast<size_t>(n), &got)) continue;   // not a frame
      impl_->state = CanStateAfter(impl_->state, got);
      // The echo of an own frame was recorded when it was sent.
      bool own = fromLen > offsetof(sockaddr_un, sun_path) &&
                 strncmp(from.sun_path, impl_->sockPath.c_str(), sizeof from.sun_path) == 0;
      if (!own) PcapRecord(got);
      got.own = own;
      *f = got;
      return CanRecv::kFrame;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (err) *err = errno;
      return CanRecv::kError;
    }
    int w = portwait::WaitReadable(impl_->fd, impl_->wakeFd, timeoutMs, deadline, err);
    if (w == 0) return CanRecv::kTimeout;
    if (w < 0) return CanRecv::kError;
  }
}

void CanPort::Close() {
  // The bus forgets the port at once: no sender waits for its queue. A
  // reader of the count that saw the port open has made its file first.
  if (!impl_->closed.exchange(true) && !impl_->sockPath.empty()) {
    std::lock_guard<std::mutex> lk(impl_->lostMutex);
    Leave(*impl_);
  }
  uint64_t one = 1;
  if (write(impl_->wakeFd, &one, sizeof one) < 0) {
    // The counter is already set: a waiter wakes anyway.
  }
}

bool CanPort::SetReceiveOwn(bool on) {
  impl_->receiveOwn = on;
  return true;
}

CanBusState CanPort::BusState() const { return impl_->state; }

uint64_t CanPort::Overruns() const {
  std::lock_guard<std::mutex> lk(impl_->lostMutex);
  uint32_t* lost = OwnLostCount(*impl_);
  return lost ? SharedWordLoad(lost) : 0;
}

void CanPort::ClearOverruns() {
  std::lock_guard<std::mutex> lk(impl_->lostMutex);
  if (uint32_t* lost = OwnLostCount(*impl_)) SharedWordStore(lost, 0);
}

bool SimCanInjectError(const CanPort& port, uint32_t classes, const uint8_t* data8) {
  return InjectError({port.impl_->sockPath}, classes, data8) == 1;
}

bool SimCanFailReceive(const CanPort& port, int err) {
  port.impl_->failReceive = err;
  return true;
}

int SimCanInjectErrorOnBus(const char* bus, uint32_t classes, const uint8_t* data8) {
  std::string dir = BusDir(bus);
  std::vector<std::string> names;
  if (dir.empty() || !ListPorts(dir, &names)) return -1;
  for (auto& n : names) n = dir + "/" + n;
  return InjectError(names, classes, data8);
}

uint64_t SimCanBusBitTimes(const char* bus) {
  std::string dir = BusDir(bus);
  std::lock_guard<SimCanSendLock> lk(loadMutex);
  auto it = busBits.find(dir);
  return it == busBits.end() ? 0 : it->second;
}

}  // namespace zelplat
