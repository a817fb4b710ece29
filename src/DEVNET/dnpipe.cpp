// Command pipes on pseudo-terminals, and the gate of the server pipes.
#include "DEVNET/dnpipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "DEVNET/dnadmit.h"
#include "DEVNET/dnparam.h"
#include "DEVNET/expclient.h"
#include "OS/clock.h"
#include "OS/locks.h"
#include "OS/log.h"
#include "OS/semaphore.h"
#include "OS/task.h"
#include "lib/core/sys/zel_assert.h"

namespace {

constexpr int kNoPipeId = 2032;
// 100 pending bytes are read as 40, 40 and 20, and the next FIONREAD of 0 ends Drain.
constexpr int kDrainBlock = 40;
// At most 4 set-up attempts, so at most 3 waits of 1200 ms.
constexpr int kSetUpTries = 4;
constexpr uint32_t kSetUpAgainMs = 1200;
constexpr uint8_t kAttrVendor = 1;
constexpr uint8_t kAttrDeviceType = 2;

// Both hooks are these until the first Create, so Open and Resolve before it log the error and
// give -1.
int NotInitializedOpen(int, DnPipe**, int) {
  fprintf(stderr, "dnpipe not initialized\n");
  Log::Msg(Log::Error, "DnPipe", "dnpipe not initialized");
  return -1;
}

int NotInitializedResolve(FILE*) {
  fprintf(stderr, "dnpipe not initialized\n");
  Log::Msg(Log::Error, "DnPipe", "dnpipe not initialized");
  return -1;
}

// All pipes, newest first.
Mutex& ListLock() {
  // A function-local static exists from its first use, whatever the order of static
  // initialisation.
  static Mutex m;
  return m;
}
DnPipe2* firstPipe = nullptr;

// Reads the peer's Identity: 0 a board of this system, 1 a read failed,
// 2 another device.
int IdentifyPeer(uint16_t network, uint8_t mac) {
  // Failing to open gives 1 with nothing to close; past this point the client is closed on every
  // path.
  EXP_CONNECTION_CLIENT client(network);
  uint8_t general = 0, additional = 0;
  if (client.open_request(mac, MsgGroup(3, 2, 1, 0), UcmmCallback{}, EXP_CONNECTION_CLIENT::kUnchangedRate) != 0)
    return 1;
  uint16_t values[2] = {};
  int result = 0;
  uint8_t const attributes[2] = {kAttrVendor, kAttrDeviceType};
  // Stops at the first failure; each reply must be exactly 2 bytes, little-endian: {0xA5, 0x03} is
  // 0x03A5 = 933.
  for (int i = 0; i < 2 && result == 0; ++i) {
    uint8_t reply[8] = {};
    uint16_t length = sizeof reply;
    if (client.transmit_exp(dn::kGetAttributeSingle, dn::kIdentityClass, 1, &attributes[i], 1, reply, &length,
                            &general, &additional) != 0 ||
        length != 2)
      result = 1;
    else
      values[i] = static_cast<uint16_t>(reply[0] | reply[1] << 8);
  }
  client.Close(&general, &additional);
  if (result != 0) return result;
  return values[0] == kZelVendorId && values[1] == DN_QAL_DEVICE ? 0 : 2;
}

// Decides which peers may use the server pipes (see dnpipe.h).
class ShellGate final : public DnStreamGate, public Task {
 public:
  ShellGate() : Task("DnShellGate", 10, 16000) {
    // Read once, at first use. With the secret set, callers decide by proof and never ask Known,
    // so the list then has no effect.
    allowed = DnPipe2::ParseAllowList(getenv("ZEL_DN_SHELL_ALLOW"));
    if (allowed != 0 && DnAdmit::SecretSet())
      Log::Msg(Log::Warning, "DnShellGate",
               "ZEL_DN_SHELL_ALLOW is not used: with the cabinet secret every node proves itself");
    ReleaseStart();
  }

  bool ByProof() override { return DnAdmit::SecretSet(); }

  static ShellGate& Instance() {
    // Never deleted, so the gate thread and the pointers given to SetGate stay valid.
    static ShellGate* gate = new ShellGate;
    return *gate;
  }

  Verdict Known(uint16_t network, uint8_t mac) override {
    // A listed MAC id is allowed at once, without the cache or a check.
    if (mac > 63) return Verdict::kRefused;
    if (allowed & (uint64_t{1} << mac)) return Verdict::kAllowed;
    std::lock_guard<Mutex> g(mx);
    Entry const& e = verdicts[Key(network, mac)];
    // A verdict counts for kVerdictMs; the signed difference survives clock wrap: since 0xFFFFFF00
    // and now 0x100 differ by 512.
    if (e.known && static_cast<int32_t>(linuxHlpClockMs() - e.since) < static_cast<int32_t>(DnPipe2::kVerdictMs))
      return e.allowed ? Verdict::kAllowed : Verdict::kRefused;
    return Verdict::kUnknown;
  }

  void StartCheck(uint16_t network, uint8_t mac) override {
    {
      std::lock_guard<Mutex> g(mx);
      // Claims made during a check queue the peer once, so one identity read serves them all.
      for (auto const& q : queue)
        if (q == Key(network, mac)) return;
      queue.push_back(Key(network, mac));
    }
    wake.Signal();
  }

  void Main() override {
    for (;;) {
      wake.Wait();
      // Empties the queue on each wake. The front key stays queued during the read, so StartCheck
      // for that peer adds nothing; it is popped together with its verdict.
      for (;;) {
        unsigned key = 0;
        {
          std::lock_guard<Mutex> g(mx);
          if (queue.empty()) break;
          key = queue.front();
        }
        // Undoes Key: key 133 gives network 133 >> 6 = 2 and MAC 133 & 63 = 5.
        uint16_t const network = static_cast<uint16_t>(key >> 6);
        uint8_t const mac = static_cast<uint8_t>(key & 63);
        // Runs without mx, so Known and StartCheck do not wait for the read.
        int const who = IdentifyPeer(network, mac);
        bool const ok = who == 0;
        if (!ok)
          Log::Msg(Log::Warning, "DnShellGate", "node %d is no board of this system (%s): shell refused", mac,
                   who == 1 ? "identity not readable" : "other device");
        {
          std::lock_guard<Mutex> g(mx);
          // A node that did not answer is asked again on its next claim.
          Entry& e = verdicts[key];
          e.known = who != 1;
          e.allowed = ok;
          e.since = linuxHlpClockMs();
          queue.pop_front();
        }
        Tell(network, mac, ok);
      }
    }
  }

 private:
  struct Entry {
    bool known = false;
    bool allowed = false;
    uint32_t since = 0;
  };
  // The network's low 6 bits and the MAC id give 0..4095, the index into verdicts; networks equal
  // modulo 64 share entries.
  static unsigned Key(uint16_t network, uint8_t mac) { return (static_cast<unsigned>(network & 63) << 6) | mac; }

  // Every server pipe of the network that waits for the peer.
  static void Tell(uint16_t network, uint8_t mac, bool ok) {
    // Lock order: the list lock, then each stream's mutex inside PeerChecked, which ignores pipes
    // with another peer or no held data.
    std::lock_guard<Mutex> g(ListLock());
    for (DnPipe2* p = firstPipe; p != nullptr; p = p->NextInList())
      if (p->Network() == network) p->PeerChecked(mac, ok);
  }

  uint64_t allowed = 0;
  Mutex mx;
  Entry verdicts[64 * 64];
  std::deque<unsigned> queue;
  Semaphore wake{0, 1};
};

}  // namespace

// Atomic, so Open and Resolve on shell threads see hooks installed on another thread.
std::atomic<DnPipe::OpenHook> DnPipe::openHook{NotInitializedOpen};
std::atomic<DnPipe::ResolveHook> DnPipe::resolveHook{NotInitializedResolve};

void DnPipe::SetHooks(OpenHook open, ResolveHook resolve) {
  openHook = open;
  resolveHook = resolve;
}

DnPipe* DnPipe::Create(int network, char const* name) {
  // Without a stream class on the network, not even the hooks change.
  if (DeviceNetDataStream_C::Of(static_cast<uint16_t>(network)) == nullptr) return nullptr;
  SetHooks(DnPipe2::PipeOpen, DnPipe2::PipeResolve);
  auto* pipe = new DnPipe2(network, name != nullptr ? name : DnPipe2::kServerName);
  // Only server-named pipes are gated, and the gate is set before Publish, so the pipe is never
  // found unguarded.
  if (std::strcmp(pipe->Name(), DnPipe2::kServerName) == 0) pipe->SetGate(&ShellGate::Instance());
  pipe->Publish();
  return pipe;
}

// ------------------------------------------------------------------ buffers

void DnPipeBuf2::Drain(int fd) {
  for (;;) {
    int avail = 0;
    // The poll with timeout 0 keeps read from blocking on the slave, which is opened without
    // O_NONBLOCK.
    if (ioctl(fd, FIONREAD, &avail) != 0 || avail <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return;
    uint8_t block[kDrainBlock];
    if (read(fd, block, sizeof block) <= 0) return;
  }
}

int InboundPipe::Read(uint8_t*, int, int) {
  // The shell reads the slave through its FILE; the stream side only writes here.
  Assert(!"InboundPipe::Read");
  return -1;
}

int InboundPipe::Write(uint8_t const* data, int length, int timeoutMs) {
  Assert(timeoutMs == 0);
  // Bytes written to the master are the shell's input. The master is non-blocking, so a full
  // pseudo-terminal gives -1 or a short count, which Consume treats as a failed write.
  ssize_t n = write(master, data, static_cast<size_t>(length));
  return n < 0 ? -1 : static_cast<int>(n);
}

int InboundPipe::UsedSpace() {
  Assert(!"InboundPipe::UsedSpace");
  return -1;
}

void InboundPipe::Reset(bool flush) {
  if (flush) {
    // The raw slave settings pass the end-of-session byte to the shell unchanged.
    Drain(fileno(slave));
    return;
  }
  uint8_t const end = kEndOfSession;
  if (write(master, &end, 1) != 1) Log::Msg(Log::Debug, "DnPipe", "end of session not delivered");
}

int OutboundPipe::Read(uint8_t* buffer, int length, int timeoutMs) {
  Assert(timeoutMs == 0);
  // A failed FIONREAD (-1) reads nothing; EAGAIN counts as 0 bytes, other errors as -1.
  if (UsedSpace() <= 0) return 0;
  ssize_t n = read(master, buffer, static_cast<size_t>(length));
  return n < 0 ? (errno == EAGAIN ? 0 : -1) : static_cast<int>(n);
}

int OutboundPipe::Write(uint8_t const*, int, int) {
  // Produce and Consume never write the outbound buffer or ask for its free space.
  Assert(!"OutboundPipe::Write");
  return -1;
}

int OutboundPipe::FreeSpace() {
  Assert(!"OutboundPipe::FreeSpace");
  return -1;
}

int OutboundPipe::UsedSpace() {
  int avail = 0;
  if (ioctl(master, FIONREAD, &avail) != 0) {
    Log::Msg(Log::Error, "DnPipe", "FIONREAD on pipe failed: %s", strerror(errno));
    return -1;
  }
  return avail;
}

void OutboundPipe::Reset(bool flush) {
  // Without flush, output still pending stays on the master.
  if (flush) Drain(master);
}

// ------------------------------------------------------------------ pipe

DnPipe2::Pty DnPipe2::OpenPty() {
  Pty p;
  // Each step ends the program on failure. The slave is set raw: no CR/LF mapping or output
  // processing, 8 bits, no echo, no line editing or signal keys, and reads return after one byte.
  p.master = open("/dev/ptmx", O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  AssertErrno(p.master >= 0 && "open(/dev/ptmx)");
  AssertErrno(grantpt(p.master) == 0 && "grantpt");
  AssertErrno(unlockpt(p.master) == 0 && "unlockpt");
  char name[41] = {};
  AssertErrno(ptsname_r(p.master, name, sizeof name) == 0 && "ptsname");
  p.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  AssertErrno(p.slave >= 0 && "open(slave)");
  termios t{};
  AssertErrno(tcgetattr(p.slave, &t) == 0 && "tcgetattr");
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  AssertErrno(tcsetattr(p.slave, TCSANOW, &t) == 0 && "tcsetattr");
  // Separate descriptors give In and Out their own FILE, so closing one leaves the other open.
  int rd = open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  AssertErrno(rd >= 0 && "open(slave, r)");
  p.in = fdopen(rd, "r");
  AssertErrno(p.in != nullptr && "fdopen(r)");
  int wr = open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  AssertErrno(wr >= 0 && "open(slave, w)");
  p.out = fdopen(wr, "w");
  AssertErrno(p.out != nullptr && "fdopen(w)");
  // Unbuffered, so shell output reaches the master at once and no input waits in stdio, where
  // Drain cannot reach it.
  setvbuf(p.in, nullptr, _IONBF, 0);
  setvbuf(p.out, nullptr, _IONBF, 0);
  return p;
}

// Members are set up in declaration order, pty first, so in, out and the buffers take its
// descriptors; the base only stores the buffer addresses.
DnPipe2::DnPipe2(int network, char const* name)
    : DeviceNetDataStream(static_cast<uint16_t>(network), name, &inBuf, &outBuf),
      pty(OpenPty()),
      in(pty.in),
      out(pty.out),
      inBuf(pty.in, this, pty.master),
      outBuf(pty.out, this, pty.master) {}

DnPipe2::~DnPipe2() {
  {
    // Unlinked first, so Tell, PipeOpen and PipeResolve stop finding it; the pointer-to-pointer
    // walk unlinks the head like any other entry.
    std::lock_guard<Mutex> g(ListLock());
    for (DnPipe2** p = &firstPipe; *p != nullptr; p = &(*p)->next)
      if (*p == this) {
        *p = next;
        break;
      }
  }
  remove();
  // The shell session that used the streams must be gone.
  if (pty.in) fclose(pty.in);
  if (pty.out) fclose(pty.out);
  if (pty.slave >= 0) close(pty.slave);
  if (pty.master >= 0) close(pty.master);
}

void DnPipe2::Publish() {
  ASC::Publish();
  std::lock_guard<Mutex> g(ListLock());
  next = firstPipe;
  firstPipe = this;
}

void DnPipe2::Close() {
  // The connections go before taken is cleared, so PipeOpen cannot reuse the pipe while it is
  // being torn down.
  ResetStream();
  std::lock_guard<Mutex> g(ListLock());
  taken = false;
}

int DnPipe2::PipeOpen(int mac, DnPipe** result, int network) {
  DnPipe2* pipe = nullptr;
  {
    std::lock_guard<Mutex> g(ListLock());
    // Marked taken under the same lock that found it, so two callers never share a pipe.
    for (DnPipe2* p = firstPipe; p != nullptr && pipe == nullptr; p = p->next)
      if (!p->taken && p->Network() == network && std::strcmp(p->Name(), kClientName) == 0 &&
          p->StreamState() == dnstream::kIdle)
        pipe = p;
    if (pipe != nullptr) pipe->taken = true;
  }
  if (pipe == nullptr) {
    DeviceNetDataStream_C* cls = DeviceNetDataStream_C::Of(static_cast<uint16_t>(network));
    if (cls == nullptr) return 1;
    {
      // A free instance number must be left.
      std::lock_guard<Mutex> g(PTRLST::TreeLock());
      // Instance numbers run 1..254, so 254 streams leave none free.
      uint16_t count = 0;
      for (PTRLST* c = cls->FirstChild(); c != nullptr; c = c->NextSibling()) ++count;
      if (count >= 254) return 1;
    }
    pipe = new DnPipe2(network, kClientName);
    pipe->taken = true;
    pipe->Publish();
  }
  // A set-up that failed after the claim mostly lacked message ids for
  // the I/O connections (on either side), held for a short time by other
  // connections: it is tried again once some have had time to go. The
  // remote stream that it claimed is ours to claim again.
  int set = -1;
  for (int attempt = 0;; ++attempt) {
    set = pipe->SetUpConnection(static_cast<uint8_t>(mac), kServerName, kPipeSize, kPipeRateMs, kPipeInhibitMs);
    // Only EIO is retried; EACCES and EINVAL end at once.
    if (set == 0 || errno != EIO || attempt + 1 >= kSetUpTries) break;
    Log::Msg(Log::Info, "DnPipe", "pipe to node %d not set up (%d), again", mac, set);
    linuxHlpSleep(kSetUpAgainMs);
  }
  if (set != 0) {
    // errno is kept across the lock for the caller; the pipe stays listed, untaken, for a later
    // Open.
    int const err = errno;
    std::lock_guard<Mutex> g(ListLock());
    pipe->taken = false;
    errno = err;
    return 2;
  }
  *result = pipe;
  return 0;
}

int DnPipe2::PipeResolve(FILE* stream) {
  DnPipe2* pipe = nullptr;
  bool isIn = false;
  {
    std::lock_guard<Mutex> g(ListLock());
    for (DnPipe2* p = firstPipe; p != nullptr && pipe == nullptr; p = p->next)
      if (stream != nullptr && (stream == p->in || stream == p->out)) {
        pipe = p;
        isIn = stream == p->in;
      }
  }
  // Pipes are never freed while the program runs.
  if (pipe == nullptr) return kNoPipeId;
  return isIn ? pipe->GetConsumeId() : pipe->GetProduceId();
}

uint64_t DnPipe2::ParseAllowList(char const* text) {
  uint64_t mask = 0;
  if (text == nullptr) return 0;
  std::string list = text;
  size_t at = 0;
  // at <= size also visits the empty entry after a trailing comma; at = size + 1 ends the loop.
  while (at <= list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(at, end - at);
    size_t const first = entry.find_first_not_of(' ');
    size_t const last = entry.find_last_not_of(' ');
    entry = first == std::string::npos ? "" : entry.substr(first, last - first + 1);
    // Only plain decimal MAC ids count.
    if (!entry.empty() && entry.size() <= 2 && entry.find_first_not_of("0123456789") == std::string::npos) {
      int const mac = std::stoi(entry);
      if (mac <= 63) mask |= uint64_t{1} << mac;
    }
    at = end + 1;
  }
  return mask;
}
