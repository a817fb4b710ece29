// TCP relay server: accepts clients and copies bytes between each client
// socket and its partner descriptor.
#include "sysutil/USERCMD/socketserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "OS/log.h"
#include "OS/osnet.h"
#include "sysutil/USERCMD/sockutil.h"
#include "OS/locks.h"

namespace {

// What may wait for one descriptor: one read's bytes, doubled on their way
// to a client with what ToClient adds, and the client's answers to one of
// its reads.
constexpr size_t kToClientSize = 2 * SocketServer::kReadSize + SocketServer::kToClientExtra;
constexpr size_t kPendingSize = kToClientSize + SocketServer::kReplyRoom;

}  // namespace

// One relayed descriptor: its partner and what could not yet be written to it.
struct SocketServer::Slot {
  bool inUse = false;
  bool isSocket = false;   // written with send, which raises no SIGPIPE
  bool closing = false;    // its partner has gone: closed once pending is out
  bool client = false;     // an accepted client socket (not a partner)
  int partner = -1;
  uint8_t pending[kPendingSize];
  size_t pendingOff = 0;
  size_t pendingLen = 0;
};

// The pairs of the server, kept by the server thread alone. A descriptor is
// read only while its partner has nothing pending, so at most one read's
// bytes wait for the partner; a client is read only while what waits for it
// leaves room for the answers to one read. What waits goes out as soon as
// the descriptor is writable, in the order it came.
class SocketServer::Relay {
 public:
  explicit Relay(SocketServer* s) : server(s) {
    FD_ZERO(&readWatch);
    FD_ZERO(&writeWatch);
  }

  fd_set readWatch;
  fd_set writeWatch;
  int highest = -1;

  bool Fits(int fd) const { return fd >= 0 && fd < kRelaySize; }

  // a: the client socket, b: its partner.
  void Pair(int a, int b) {
    Open(a, b);
    Open(b, a);
    slots[a].client = true;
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
      size_t len = static_cast<size_t>(n);
      int const q = slots[d].partner;
      if (slots[d].client) {
        uint8_t reply[kReplyRoom];
        size_t replyLen = 0;
        len = server->FromClient(d, buf, len, reply, &replyLen);
        if (replyLen > kReplyRoom) replyLen = kReplyRoom;
        if (replyLen > 0 && !Queue(d, reply, replyLen)) return;
        if (len > 0) Queue(q, buf, len);
      } else {
        uint8_t out[kToClientSize];
        len = server->ToClient(q, d, buf, len, out);
        if (len > sizeof out) len = sizeof out;
        if (len > 0) Queue(q, out, len);
      }
      return;
    }
    if (n < 0 && Transient(errno)) return;
    // End of file, a reset, or a partner that has gone (a pseudo-terminal
    // master whose session ended reads EIO): the pair ends.
    End(d);
  }

  // Whether d is to be read now (see the class comment).
  bool Readable(int d) const {
    Slot const& s = slots[d];
    if (!s.inUse || s.closing) return false;
    if (s.partner >= 0 && slots[s.partner].pendingLen > 0) return false;
    return !s.client || s.pendingLen <= kPendingSize - kReplyRoom;
  }

  // Watches d and its partner for reading as Readable says.
  void Rewatch(int d) {
    for (int e : {d, slots[d].partner}) {
      if (e < 0 || !slots[e].inUse) continue;
      if (Readable(e))
        FD_SET(e, &readWatch);
      else
        FD_CLR(e, &readWatch);
    }
  }

  // Writes p[0, n) to q after what waits for it; what does not fit the
  // socket or pipe waits in q. False when q failed and its pair was closed.
  bool Queue(int q, uint8_t const* p, size_t n) {
    Slot& s = slots[q];
    if (s.pendingLen == 0) {
      ssize_t w = Send(q, p, n);
      if (w < 0) {
        if (!Transient(errno)) {
          ClosePair(q);
          return false;
        }
        w = 0;
      }
      p += w;
      n -= static_cast<size_t>(w);
      if (n == 0) return true;
      s.pendingOff = 0;
    }
    if (s.pendingOff + s.pendingLen + n > kPendingSize) {
      memmove(s.pending, s.pending + s.pendingOff, s.pendingLen);
      s.pendingOff = 0;
    }
    // The reads are held back so that this never cuts anything.
    if (s.pendingLen + n > kPendingSize) n = kPendingSize - s.pendingLen;
    memcpy(s.pending + s.pendingOff + s.pendingLen, p, n);
    s.pendingLen += n;
    FD_SET(q, &writeWatch);
    Rewatch(q);
    return true;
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
    if (s.pendingLen == 0) {
      s.pendingOff = 0;
      FD_CLR(q, &writeWatch);
      if (s.closing) {
        CloseOne(q);
        return;
      }
    }
    Rewatch(q);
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
    bool const client = slots[d].client;
    int const partner = slots[d].partner;
    FD_CLR(d, &readWatch);
    FD_CLR(d, &writeWatch);
    if (d != 0) close(d);
    slots[d] = Slot{};
    if (client) server->ClientGone(partner);
  }

  SocketServer* const server;
  Slot slots[kRelaySize];
};

// ================================================================== server

SocketServer::SocketServer(char const* name, int priority, unsigned short p, uint32_t a)
    : Task(name, priority, kStackSize), port(p), address(a) {
  socket_init();
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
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

int SocketServer::FreeRelayDescriptors() {
  int n = 0;
  for (int d = 0; d < kRelaySize; ++d)
    if (fcntl(d, F_GETFD) < 0 && errno == EBADF) ++n;
  return n;
}

void SocketServer::ClientGone(int) {}

size_t SocketServer::FromClient(int, uint8_t*, size_t n, uint8_t*, size_t*) { return n; }

size_t SocketServer::ToClient(int, int, uint8_t const* bytes, size_t n, uint8_t* out) {
  memcpy(out, bytes, n);
  return n;
}

bool SocketServer::Pause(unsigned ms) {
  if (stopping.load()) return false;
  pause.Wait(static_cast<long>(ms));
  return !stopping.load();
}

void SocketServer::SetBound(unsigned short p) {
  {
    std::lock_guard<Mutex> g(boundLock);
    boundPort.store(p);
  }
  boundCv.notify_all();
}

bool SocketServer::WaitListening(long timeoutMs) {
  std::unique_lock<Mutex> g(boundLock);
  return boundCv.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return boundPort.load() != 0; });
}

bool SocketServer::WaitFirstTry(long timeoutMs) {
  std::unique_lock<Mutex> g(boundLock);
  return boundCv.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return tried; });
}

std::string SocketServer::ListenFailure() {
  std::lock_guard<Mutex> g(boundLock);
  return failure;
}

void SocketServer::NoteTry(std::string const& why) {
  {
    std::lock_guard<Mutex> g(boundLock);
    tried = true;
    failure = why;
  }
  boundCv.notify_all();
}

namespace {

// "call: reason" of the failed call, for the console and the log.
std::string Failed(char const* call, int err) {
  char buf[96];
  return std::string(call) + ": " + strerror_r(err, buf, sizeof buf);
}

}  // namespace

// One round of making the listening socket; -1 after a failure (logged).
int SocketServer::OpenListener(std::string& why) {
  char const* name = linuxHlpTaskName(linuxHlpTaskCurrent());
  why.clear();
  Log::Msg(Log::Info, name, "Create listen socket");
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (s < 0) {
    why = Failed("socket", errno);
    Log::Msg(Log::Error, name, "socket() returned %d", errno);
    return -1;
  }
  Log::Msg(Log::Info, name, "Created listen socket %d", s);
  int one = 1;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    why = Failed("setsockopt", errno);
    Log::Msg(Log::Error, name, "setsockopt() returned %d", errno);
  } else {
    sockaddr_in a = sockutil_endpoint(address, htons(port));
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      why = Failed("bind", errno);
      Log::Msg(Log::Error, name, "bind() on port %u returned %d", port, errno);
    } else if (listen(s, 128) != 0) {
      why = Failed("listen", errno);
      Log::Msg(Log::Error, name, "listen() on port %u returned %d", port, errno);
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
  auto relayOwner = std::make_unique<Relay>(this);
  Relay& relay = *relayOwner;
  int listener = -1;
  while (!stopping.load()) {
    if (listener >= 0) {
      close(listener);
      SetBound(0);
    }
    std::string why;
    listener = OpenListener(why);
    if (listener < 0) {
      NoteTry(why);
      if (!Pause(retryMs.load())) break;
      continue;
    }
    unsigned short bound = ntohs(sockutil_port(listener));
    SetBound(bound);
    NoteTry(why);

    // Watched with poll(), which takes any descriptor number: the
    // listening socket and the wake-up pipe may be made when many
    // descriptors are open (the relayed ones stay below kRelaySize).
    pollfd fds[kRelaySize + 2];
    while (!stopping.load()) {
      nfds_t nfds = 0;
      fds[nfds++] = pollfd{listener, POLLIN, 0};
      if (wake[0] >= 0) fds[nfds++] = pollfd{wake[0], POLLIN, 0};
      nfds_t const first = nfds;
      for (int d = 0; d <= relay.highest && d < kRelaySize; ++d) {
        short const events = static_cast<short>((FD_ISSET(d, &relay.readWatch) ? POLLIN : 0) |
                                                (FD_ISSET(d, &relay.writeWatch) ? POLLOUT : 0));
        if (events != 0) fds[nfds++] = pollfd{d, events, 0};
      }
      int n = wrap_poll(fds, nfds, wake[0] >= 0 ? -1 : 500);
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
      if (wake[0] >= 0 && fds[1].revents != 0) {
        char buf[16];
        while (read(wake[0], buf, sizeof buf) > 0) {
        }
        continue;
      }
      // What poll found for the relayed descriptors, as the relay reads it
      // (an error or a hang-up counts as readable: the read then ends the
      // pair, as on a select).
      fd_set r, w;
      FD_ZERO(&r);
      FD_ZERO(&w);
      for (nfds_t i = first; i < nfds; ++i) {
        if ((fds[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0) FD_SET(fds[i].fd, &r);
        if ((fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) FD_SET(fds[i].fd, &w);
      }
      if (fds[0].revents != 0) {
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
