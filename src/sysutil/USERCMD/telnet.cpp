// Telnet shell server: TCP relay, pseudo-terminal sessions, login.
#include "sysutil/USERCMD/telnet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "OS/log.h"
#include "OS/osnet.h"
#include "OS/platform/platform.h"
#include "sysutil/USERCMD/appinfo.h"
#include "sysutil/USERCMD/session.h"

// ================================================================== SHA-256

namespace {

class Sha256 {
 public:
  static constexpr size_t kSize = 32;
  static constexpr size_t kBlock = 64;

  Sha256() { Reset(); }

  void Reset() {
    static constexpr uint32_t init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(h, init, sizeof h);
    used = 0;
    total = 0;
  }

  void Update(uint8_t const* data, size_t n) {
    total += n;
    while (n > 0) {
      size_t take = kBlock - used;
      if (take > n) take = n;
      memcpy(block + used, data, take);
      used += take;
      data += take;
      n -= take;
      if (used == kBlock) {
        Compress(block);
        used = 0;
      }
    }
  }

  void Final(uint8_t out[kSize]) {
    uint64_t bits = total * 8;
    uint8_t pad = 0x80;
    Update(&pad, 1);
    uint8_t zero = 0;
    while (used != kBlock - 8) Update(&zero, 1);
    uint8_t len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    Update(len, 8);
    for (int i = 0; i < 8; ++i) {
      out[4 * i] = static_cast<uint8_t>(h[i] >> 24);
      out[4 * i + 1] = static_cast<uint8_t>(h[i] >> 16);
      out[4 * i + 2] = static_cast<uint8_t>(h[i] >> 8);
      out[4 * i + 3] = static_cast<uint8_t>(h[i]);
    }
  }

 private:
  static uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

  void Compress(uint8_t const* p) {
    static constexpr uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
      w[i] = (uint32_t{p[4 * i]} << 24) | (uint32_t{p[4 * i + 1]} << 16) |
             (uint32_t{p[4 * i + 2]} << 8) | uint32_t{p[4 * i + 3]};
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 = hh + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
  }

  uint32_t h[8];
  uint8_t block[kBlock];
  size_t used;
  uint64_t total;
};

// HMAC-SHA256 with the inner and outer states prepared once per key.
class HmacSha256 {
 public:
  HmacSha256(uint8_t const* key, size_t keyLength) {
    uint8_t k[Sha256::kBlock] = {};
    if (keyLength > Sha256::kBlock) {
      Sha256 s;
      s.Update(key, keyLength);
      s.Final(k);
    } else if (keyLength > 0) {
      memcpy(k, key, keyLength);
    }
    uint8_t pad[Sha256::kBlock];
    for (size_t i = 0; i < sizeof pad; ++i) pad[i] = k[i] ^ 0x36;
    inner.Update(pad, sizeof pad);
    for (size_t i = 0; i < sizeof pad; ++i) pad[i] = k[i] ^ 0x5c;
    outer.Update(pad, sizeof pad);
    explicit_bzero(k, sizeof k);
    explicit_bzero(pad, sizeof pad);
  }

  // MAC of the concatenation of two parts (the second may be empty).
  void Mac(uint8_t const* a, size_t na, uint8_t const* b, size_t nb, uint8_t out[Sha256::kSize]) const {
    Sha256 i = inner;
    i.Update(a, na);
    if (nb) i.Update(b, nb);
    uint8_t ih[Sha256::kSize];
    i.Final(ih);
    Sha256 o = outer;
    o.Update(ih, sizeof ih);
    o.Final(out);
  }

 private:
  Sha256 inner;
  Sha256 outer;
};

constexpr char kHashScheme[] = "pbkdf2-sha256";
constexpr uint32_t kMaxIterations = 10000000;
constexpr size_t kMaxSalt = 64;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes exactly n hex digits into n / 2 bytes.
bool FromHex(char const* text, size_t n, uint8_t* out) {
  if (n % 2) return false;
  for (size_t i = 0; i < n; i += 2) {
    int hi = HexDigit(text[i]);
    int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i / 2] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

std::string ToHex(uint8_t const* data, size_t n) {
  static char const digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}

struct StoredHash {
  uint32_t iterations = 0;
  uint8_t salt[kMaxSalt] = {};
  size_t saltLength = 0;
  uint8_t key[kTelnetKeySize] = {};
};

bool ParseHash(char const* text, StoredHash* h) {
  if (!text) return false;
  size_t scheme = strlen(kHashScheme);
  if (strncmp(text, kHashScheme, scheme) != 0 || text[scheme] != ':') return false;
  char const* p = text + scheme + 1;
  if (*p < '1' || *p > '9') return false;
  uint64_t n = 0;
  while (*p >= '0' && *p <= '9') {
    n = n * 10 + static_cast<uint64_t>(*p - '0');
    if (n > kMaxIterations) return false;
    ++p;
  }
  if (*p++ != ':') return false;
  h->iterations = static_cast<uint32_t>(n);
  char const* colon = strchr(p, ':');
  if (!colon) return false;
  size_t saltDigits = static_cast<size_t>(colon - p);
  if (saltDigits < 2 || saltDigits > 2 * kMaxSalt || !FromHex(p, saltDigits, h->salt)) return false;
  h->saltLength = saltDigits / 2;
  p = colon + 1;
  if (strlen(p) != 2 * kTelnetKeySize) return false;
  return FromHex(p, 2 * kTelnetKeySize, h->key);
}

}  // namespace

void telnet_pbkdf2(char const* password, size_t passwordLength, uint8_t const* salt,
                   size_t saltLength, uint32_t iterations, uint8_t key[kTelnetKeySize]) {
  // One block of output: the derived key is exactly one SHA-256 long.
  HmacSha256 mac(reinterpret_cast<uint8_t const*>(password), passwordLength);
  uint8_t const blockIndex[4] = {0, 0, 0, 1};
  uint8_t* saltIndex = new uint8_t[saltLength + 4];
  if (saltLength) memcpy(saltIndex, salt, saltLength);
  memcpy(saltIndex + saltLength, blockIndex, 4);
  uint8_t u[Sha256::kSize];
  mac.Mac(saltIndex, saltLength + 4, nullptr, 0, u);
  delete[] saltIndex;
  memcpy(key, u, kTelnetKeySize);
  for (uint32_t i = 1; i < iterations; ++i) {
    mac.Mac(u, sizeof u, nullptr, 0, u);
    for (size_t j = 0; j < kTelnetKeySize; ++j) key[j] ^= u[j];
  }
  explicit_bzero(u, sizeof u);
}

std::string telnet_password_hash(char const* password, uint8_t const* salt, size_t saltLength,
                                 uint32_t iterations) {
  uint8_t key[kTelnetKeySize];
  telnet_pbkdf2(password, strlen(password), salt, saltLength, iterations, key);
  std::string s = std::string(kHashScheme) + ":" + std::to_string(iterations) + ":" +
                  ToHex(salt, saltLength) + ":" + ToHex(key, sizeof key);
  explicit_bzero(key, sizeof key);
  return s;
}

bool telnet_hash_valid(char const* stored) {
  StoredHash h;
  return ParseHash(stored, &h);
}

bool telnet_password_check(char const* stored, char const* password) {
  StoredHash h;
  if (!ParseHash(stored, &h) || !password) return false;
  uint8_t key[kTelnetKeySize];
  telnet_pbkdf2(password, strlen(password), h.salt, h.saltLength, h.iterations, key);
  // Every byte is compared, whatever the first difference.
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < kTelnetKeySize; ++i) diff = static_cast<uint8_t>(diff | (key[i] ^ h.key[i]));
  explicit_bzero(key, sizeof key);
  return diff == 0;
}

// ================================================================== sockets

namespace {

sockaddr_in Endpoint(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = port;
  return a;
}

bool LocalName(int socket, sockaddr_in* a) {
  socklen_t len = sizeof *a;
  return getsockname(socket, reinterpret_cast<sockaddr*>(a), &len) == 0 && a->sin_family == AF_INET;
}

}  // namespace

int sockutil_connect(uint32_t address, uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) return -1;
  sockaddr_in a = Endpoint(address, port);
  if (wrap_connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

int sockutil_listen(uint16_t port) { return sockutil_listen_on(htonl(INADDR_ANY), port); }

int sockutil_listen_on(uint32_t address, uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) return -1;
  sockaddr_in a = Endpoint(address, port);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 128) != 0) {
    close(s);
    return -1;
  }
  return s;
}

uint16_t sockutil_port(int socket) {
  sockaddr_in a{};
  return LocalName(socket, &a) ? a.sin_port : 65535;
}

uint32_t sockutil_address(int socket) {
  sockaddr_in a{};
  return LocalName(socket, &a) ? a.sin_addr.s_addr : 0xFFFFFFFFu;
}

// ================================================================== relay

namespace {
constexpr size_t kReadSize = 81;   // bytes relayed per read
}  // namespace

// One relayed descriptor: its partner and what could not yet be written to it.
struct SocketServer::Slot {
  bool inUse = false;
  bool isSocket = false;   // written with send, which raises no SIGPIPE
  bool closing = false;    // its partner has gone: closed once pending is out
  int partner = -1;
  uint8_t pending[kReadSize];
  size_t pendingOff = 0;
  size_t pendingLen = 0;
};

// The pairs of the server, kept by the server thread alone. A descriptor is
// read only while its partner has nothing pending, so at most one read's
// bytes wait per descriptor; they go out as soon as it is writable.
class SocketServer::Relay {
 public:
  Relay() {
    FD_ZERO(&readWatch);
    FD_ZERO(&writeWatch);
  }

  fd_set readWatch;
  fd_set writeWatch;
  int highest = -1;

  bool Fits(int fd) const { return fd >= 0 && fd < kRelaySize; }

  void Pair(int a, int b) {
    Open(a, b);
    Open(b, a);
  }

  // Handles what select reported for the relayed descriptors.
  void Serve(fd_set const& r, fd_set const& w) {
    for (int d = 0; d <= highest && d < kRelaySize; ++d) {
      if (slots[d].inUse && FD_ISSET(d, &w) && FD_ISSET(d, &writeWatch)) Flush(d);
      if (slots[d].inUse && FD_ISSET(d, &r) && FD_ISSET(d, &readWatch)) Read(d);
    }
  }

  void CloseAll() {
    for (int d = 0; d < kRelaySize; ++d)
      if (slots[d].inUse) CloseOne(d);
  }

 private:
  void Open(int d, int partner) {
    Slot& s = slots[d];
    s = Slot{};
    s.inUse = true;
    s.partner = partner;
    int type = 0;
    socklen_t len = sizeof type;
    s.isSocket = getsockopt(d, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
    // The relay thread must never block on one client.
    int fl = fcntl(d, F_GETFL);
    if (fl >= 0 && !(fl & O_NONBLOCK)) fcntl(d, F_SETFL, fl | O_NONBLOCK);
    FD_SET(d, &readWatch);
    if (d > highest) highest = d;
  }

  static bool Transient(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

  ssize_t Send(int d, uint8_t const* p, size_t n) {
    if (slots[d].isSocket) return send(d, p, n, MSG_NOSIGNAL);
    return write(d, p, n);
  }

  void Read(int d) {
    uint8_t buf[kReadSize];
    ssize_t n = read(d, buf, sizeof buf);
    if (n > 0) {
      Deliver(slots[d].partner, d, buf, static_cast<size_t>(n));
      return;
    }
    if (n < 0 && Transient(errno)) return;
    // End of file, a reset, or a partner that has gone (a pseudo-terminal
    // master whose session ended reads EIO): the pair ends.
    End(d);
  }

  // Writes bytes read from `from` to q; what does not fit waits in q.
  void Deliver(int q, int from, uint8_t const* p, size_t n) {
    ssize_t w = Send(q, p, n);
    if (w < 0) {
      if (!Transient(errno)) {
        ClosePair(q);
        return;
      }
      w = 0;
    }
    if (static_cast<size_t>(w) == n) return;
    Slot& s = slots[q];
    memcpy(s.pending, p + w, n - static_cast<size_t>(w));
    s.pendingOff = 0;
    s.pendingLen = n - static_cast<size_t>(w);
    FD_SET(q, &writeWatch);
    FD_CLR(from, &readWatch);
  }

  void Flush(int q) {
    Slot& s = slots[q];
    ssize_t w = Send(q, s.pending + s.pendingOff, s.pendingLen);
    if (w < 0) {
      if (Transient(errno)) return;
      if (s.closing)
        CloseOne(q);
      else
        ClosePair(q);
      return;
    }
    s.pendingOff += static_cast<size_t>(w);
    s.pendingLen -= static_cast<size_t>(w);
    if (s.pendingLen > 0) return;
    FD_CLR(q, &writeWatch);
    if (s.closing) {
      CloseOne(q);
      return;
    }
    int from = s.partner;
    if (from >= 0 && slots[from].inUse) FD_SET(from, &readWatch);
  }

  // d has reached its end: its partner still gets what waits for it.
  void End(int d) {
    int q = slots[d].partner;
    CloseOne(d);
    if (q < 0 || !slots[q].inUse) return;
    Slot& s = slots[q];
    if (s.pendingLen == 0) {
      CloseOne(q);
      return;
    }
    s.closing = true;
    s.partner = -1;
    FD_CLR(q, &readWatch);
  }

  void ClosePair(int d) {
    int q = slots[d].partner;
    CloseOne(d);
    if (q >= 0 && slots[q].inUse) CloseOne(q);
  }

  void CloseOne(int d) {
    FD_CLR(d, &readWatch);
    FD_CLR(d, &writeWatch);
    if (d != 0) close(d);
    slots[d] = Slot{};
  }

  Slot slots[kRelaySize];
};

// ================================================================== server

SocketServer::SocketServer(char const* name, int priority, unsigned short p, uint32_t a)
    : Task(name, priority, kStackSize), port(p), address(a) {
  socket_init();
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    wake[0] = wake[1] = -1;
  } else if (wake[0] >= FD_SETSIZE) {
    close(wake[0]);
    close(wake[1]);
    wake[0] = wake[1] = -1;
  }
  // Without the pipe the thread looks for a stop request twice a second.
  if (wake[0] < 0) Log::Msg(Log::Error, name, "no wake-up pipe: stopping the server takes up to 500 ms");
}

SocketServer::~SocketServer() {
  Stop();
  socket_term();
  if (wake[0] >= 0) close(wake[0]);
  if (wake[1] >= 0) close(wake[1]);
}

void SocketServer::Stop() {
  if (!stopping.exchange(true)) {
    if (wake[1] >= 0) {
      char c = 1;
      ssize_t n = write(wake[1], &c, 1);
      (void)n;
    }
    pause.Signal();
  }
  WaitFinished();
}

int SocketServer::GetClient() { return 0; }

bool SocketServer::Pause(unsigned ms) {
  if (stopping.load()) return false;
  pause.Wait(static_cast<long>(ms));
  return !stopping.load();
}

void SocketServer::SetBound(unsigned short p) {
  {
    std::lock_guard<std::mutex> g(boundLock);
    boundPort.store(p);
  }
  boundCv.notify_all();
}

bool SocketServer::WaitListening(long timeoutMs) {
  std::unique_lock<std::mutex> g(boundLock);
  return boundCv.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return boundPort.load() != 0; });
}

// One round of making the listening socket; -1 after a failure (logged).
int SocketServer::OpenListener() {
  char const* name = linuxHlpTaskName(linuxHlpTaskCurrent());
  Log::Msg(Log::Info, name, "Create listen socket");
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (s < 0) {
    Log::Msg(Log::Error, name, "socket() returned %d", errno);
    return -1;
  }
  Log::Msg(Log::Info, name, "Created listen socket %d", s);
  int one = 1;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    Log::Msg(Log::Error, name, "setsockopt() returned %d", errno);
  } else {
    sockaddr_in a = Endpoint(address, htons(port));
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Log::Msg(Log::Error, name, "bind() on port %u returned %d", port, errno);
    } else if (listen(s, 128) != 0) {
      Log::Msg(Log::Error, name, "listen() on port %u returned %d", port, errno);
    } else if (s >= FD_SETSIZE) {
      Log::Msg(Log::Error, name, "listen socket %d cannot be watched", s);
    } else {
      return s;
    }
  }
  close(s);
  return -1;
}

void SocketServer::Main() {
  char const* name = linuxHlpTaskName(linuxHlpTaskCurrent());
  if (!name) name = "SocketServer";
  Log::Msg(Log::Info, name, "SocketServer starting (Port %d)", port);
  // The pairs outlive a rebuilt listening socket.
  Relay relay;
  int listener = -1;
  while (!stopping.load()) {
    if (listener >= 0) {
      close(listener);
      SetBound(0);
    }
    listener = OpenListener();
    if (listener < 0) {
      if (!Pause(retryMs.load())) break;
      continue;
    }
    unsigned short bound = ntohs(sockutil_port(listener));
    SetBound(bound);

    while (!stopping.load()) {
      fd_set r = relay.readWatch;
      fd_set w = relay.writeWatch;
      FD_SET(listener, &r);
      int top = relay.highest > listener ? relay.highest : listener;
      if (wake[0] >= 0) {
        FD_SET(wake[0], &r);
        if (wake[0] > top) top = wake[0];
      }
      timeval poll{0, 500000};
      int n = wrap_select(top + 1, &r, &w, nullptr, wake[0] >= 0 ? nullptr : &poll);
      if (n == 0) {
        if (wake[0] >= 0) Log::Msg(Log::Info, name, "select timed out!");
        continue;
      }
      if (n < 0) {
        if (errno != EINTR) {
          char err[80];
          Log::Msg(Log::Info, name, "error in select %s", strerror_r(errno, err, sizeof err));
          linuxHlpSleep(100);   // no spinning on a lasting error
        }
        continue;
      }
      if (wake[0] >= 0 && FD_ISSET(wake[0], &r)) {
        char buf[16];
        while (read(wake[0], buf, sizeof buf) > 0) {
        }
        continue;
      }
      if (FD_ISSET(listener, &r)) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int s = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s < 0) {
          int e = errno;
          // A client that gave up before it was taken is no failure of the
          // listening socket.
          bool gone = e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED ||
                      e == EPROTO || e == ENETDOWN || e == ENOPROTOOPT || e == EHOSTDOWN ||
                      e == ENONET || e == EHOSTUNREACH || e == ENETUNREACH;
          if (!gone) {
            Log::Msg(Log::Error, name, "accept() on port %d returned %d", bound, e);
            break;   // a new listening socket at once
          }
        } else if (!relay.Fits(s)) {
          Log::Msg(Log::Error, name, "client refused: descriptor %d beyond the relay table", s);
          close(s);
        } else {
          HandleNewClient(s, &peer, static_cast<int>(len));
          int p = GetClient();
          if (p <= 0 || p == s) {
            Log::Msg(Log::Error, name, "client refused: no partner for socket %d", s);
            close(s);
          } else if (!relay.Fits(p)) {
            Log::Msg(Log::Error, name, "client refused: partner descriptor %d beyond the relay table", p);
            close(s);
            close(p);
          } else {
            relay.Pair(s, p);
          }
        }
      }
      relay.Serve(r, w);
    }
  }
  if (listener >= 0) close(listener);
  SetBound(0);
  relay.CloseAll();
}

// ================================================================== telnet

namespace {

std::atomic<int> liveSessions{0};
constexpr char kSessionName[] = "AdmCmdServer";

void WriteBanner(FILE* out) {
  appinfo::Info i = appinfo::Get();
  char stars[81];
  memset(stars, '*', 80);
  stars[80] = '\0';
  fprintf(out, "%s\n\n", stars);
  fprintf(out, "     Welcome to the %s application version %d.%d.%d\n", i.name, i.major, i.minor, i.revision);
  fprintf(out, "     Build date %s %s\n", i.buildDate, i.buildTime);
  fprintf(out, "     %s\n\n", i.notice);
  fprintf(out, "%s\n\n", stars);
  fflush(out);
}

}  // namespace

// A telnet client's session: optionally asks for the password, then runs the
// shell; ends when the client goes and deletes itself.
class AdmCmdServ::Session : public UserCmdTask {
 public:
  Session(int priority, FILE* in, FILE* out, std::string const& hash, char const* peerText)
      : UserCmdTask(kSessionName, priority, in, out, kStackSize, true), passwordHash(hash) {
    snprintf(peer, sizeof peer, "%s", peerText);
    liveSessions.fetch_add(1);
    ReleaseStart();
  }
  ~Session() override { liveSessions.fetch_sub(1); }

 protected:
  bool Begin(End* why) override {
    if (passwordHash.empty()) return true;
    for (int attempt = 1; attempt <= kMaxLoginFailures; ++attempt) {
      char typed[120];
      bool ok = false;
      if (!ReadPassword(typed, sizeof typed, why)) return false;
      ok = telnet_password_check(passwordHash.c_str(), typed);
      explicit_bzero(typed, sizeof typed);
      if (ok) {
        Log::Msg(Log::Info, kSessionName, "login from %s", peer);
        WriteBanner(Output());
        return true;
      }
      Log::Msg(Log::Warning, kSessionName, "login failed from %s (%d of %d)", peer, attempt,
               kMaxLoginFailures);
      fputs("Login incorrect\n", Output());
      fflush(Output());
    }
    Log::Msg(Log::Warning, kSessionName, "login refused from %s after %d failures", peer,
             kMaxLoginFailures);
    *why = End::LoginRefused;
    return false;
  }

 private:
  // Asks for the password with echo off and reads one line of it. Empty
  // lines (the second half of a client's CR LF) are skipped; a line too long
  // for the buffer is read to its end and given as an empty password, which
  // never matches. False when the input failed (*why set).
  bool ReadPassword(char* typed, size_t size, End* why) {
    FILE* in = Input();
    FILE* out = Output();
    int fd = fileno(in);
    termios saved{};
    bool restore = tcgetattr(fd, &saved) == 0;
    if (restore) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(fd, TCSANOW, &quiet);
    }
    fputs("Password: ", out);
    fflush(out);
    bool got = false;
    bool tooLong = false;
    while (!got) {
      errno = 0;
      if (!fgets(typed, static_cast<int>(size), in)) {
        if (!feof(in) && errno == EINTR) {
          clearerr(in);
          continue;
        }
        *why = feof(in) ? End::InputEof : End::InputError;
        break;
      }
      size_t len = strlen(typed);
      bool lineEnd = len > 0 && typed[len - 1] == '\n';
      if (!lineEnd) {
        tooLong = true;   // the rest of the line is read and dropped
        continue;
      }
      while (len > 0 && (typed[len - 1] == '\n' || typed[len - 1] == '\r')) typed[--len] = '\0';
      if (tooLong) {
        typed[0] = '\0';
        got = true;
      } else if (len > 0) {
        got = true;
      }
    }
    if (restore) tcsetattr(fd, TCSANOW, &saved);
    if (!got) {
      explicit_bzero(typed, size);
      return false;
    }
    fputs("\n", out);
    fflush(out);
    return true;
  }

  std::string const passwordHash;
  char peer[20];
};

namespace {

TelnetSettings WithPort(TelnetSettings s, unsigned short port) {
  s.port = port;
  return s;
}

}  // namespace

TelnetSettings TelnetSettingsFromEnv() {
  TelnetSettings s;
  s.address = zelplat::ServesOtherHosts() ? htonl(INADDR_ANY) : htonl(INADDR_LOOPBACK);
  if (char const* v = getenv("ZEL_TELNET_ADDR"); v && *v) {
    in_addr a{};
    if (inet_pton(AF_INET, v, &a) == 1) {
      s.address = a.s_addr;
    } else {
      s.address = htonl(INADDR_LOOPBACK);
      Log::Msg(Log::Error, "AdmCmdDaemon", "ZEL_TELNET_ADDR '%.40s' is no IPv4 address: listening on 127.0.0.1", v);
    }
  }
  if (char const* v = getenv("ZEL_TELNET_PORT"); v && *v) {
    char* end = nullptr;
    errno = 0;
    unsigned long p = strtoul(v, &end, 10);
    if (errno == 0 && end && *end == '\0' && v[0] >= '0' && v[0] <= '9' && p <= 65535)
      s.port = static_cast<uint16_t>(p);
    else
      Log::Msg(Log::Error, "AdmCmdDaemon", "ZEL_TELNET_PORT '%.20s' is no port: using %u", v, s.port);
  }
  if (char const* v = getenv("ZEL_TELNET_PASSWORD_HASH")) s.passwordHash = v;
  return s;
}

AdmCmdServ::AdmCmdServ(int prio, unsigned short port)
    : AdmCmdServ(prio, WithPort(TelnetSettingsFromEnv(), port)) {}

AdmCmdServ::AdmCmdServ(int prio, TelnetSettings const& s)
    : SocketServer("AdmCmdDaemon", prio, s.port, s.address), priority(prio), passwordHash(s.passwordHash) {
  if (passwordHash.empty())
    Log::Msg(Log::Warning, "AdmCmdDaemon",
             "telnet has no login: whoever reaches port %u gets the shell", s.port);
  else if (!telnet_hash_valid(passwordHash.c_str()))
    Log::Msg(Log::Error, "AdmCmdDaemon", "the telnet password hash is malformed: every login is refused");
  ReleaseStart();
}

AdmCmdServ::~AdmCmdServ() { Stop(); }

int AdmCmdServ::GetClient() { return client; }

int AdmCmdServ::Sessions() { return liveSessions.load(); }

void AdmCmdServ::HandleNewClient(int socket, sockaddr_in* peer, int) {
  client = -1;
  char from[20];
  uint32_t addr = peer ? peer->sin_addr.s_addr : 0;
  osnet_inet_ntoa(&addr, from, sizeof from);
  Log::Msg(Log::Info, kSessionName, "connect client, from %s", from);

  int one = 1;
  if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    Log::Msg(Log::Error, "ConnectClient", "Could not set TCP_NODELAY");

  char const* failed = nullptr;
  int err = 0;
  int master = -1;
  int slave = -1;
  int slave2 = -1;
  FILE* in = nullptr;
  FILE* out = nullptr;
  char slaveName[40];
  termios attrs{};
  // O_NOCTTY: the pseudo-terminal must never become this process's
  // controlling terminal.
  if ((master = open("/dev/ptmx", O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) < 0)
    failed = "open /dev/ptmx";
  else if (grantpt(master) != 0)
    failed = "grantpt";
  else if (unlockpt(master) != 0)
    failed = "unlockpt";
  else if ((err = ptsname_r(master, slaveName, sizeof slaveName)) != 0)
    failed = "ptsname_r";
  else if ((slave = open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0)
    failed = "open slave";
  else if (tcgetattr(slave, &attrs) != 0 || tcsetattr(slave, TCSANOW, &attrs) != 0)
    failed = "terminal attributes";
  else if ((slave2 = fcntl(slave, F_DUPFD_CLOEXEC, 0)) < 0)
    failed = "dup";
  else if (!(in = fdopen(slave, "r")))
    failed = "fdopen";
  if (in) slave = -1;   // the stream owns it now
  if (!failed && !(out = fdopen(slave2, "w"))) failed = "fdopen";
  if (out) slave2 = -1;
  if (!failed && (setvbuf(in, nullptr, _IONBF, 0) != 0 || setvbuf(out, nullptr, _IONBF, 0) != 0))
    failed = "setvbuf";
  if (failed && err == 0) err = errno;

  if (failed) {
    char text[80];
    Log::Msg(Log::Error, kSessionName, "client from %s refused: no pseudo-terminal (%s: %s)", from,
             failed, strerror_r(err, text, sizeof text));
    if (in) fclose(in);
    if (out) fclose(out);
    if (slave >= 0) close(slave);
    if (slave2 >= 0) close(slave2);
    if (master >= 0) close(master);
    return;
  }

  if (passwordHash.empty()) WriteBanner(out);
  new Session(priority, in, out, passwordHash, from);
  client = master;
}

AdmCmdServ* StartTelnetServer() {
  static AdmCmdServ* server = [] {
    TelnetSettings s = TelnetSettingsFromEnv();
    return new AdmCmdServ(10, s);
  }();
  return server;
}
