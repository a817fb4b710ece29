// Telnet shell server: pseudo-terminal sessions and their login.
#include "sysutil/USERCMD/telnet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "OS/clock.h"
#include "OS/log.h"
#include "OS/osnet.h"
#include "OS/platform/platform.h"
#include "OS/threads.h"
#include "sysutil/USERCMD/appinfo.h"
#include "sysutil/USERCMD/session.h"
#include "sysutil/USERCMD/shellline.h"
#include "sysutil/USERCMD/telnet_password.h"
#include "sysutil/USERCMD/usercmd.h"
#include "OS/locks.h"

namespace {

std::atomic<int> liveSessions{0};
constexpr char kSessionName[] = "AdmCmdServer";
constexpr cc_t kSub = 26;   // ends a text transfer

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

// The session's terminal keeps its line discipline (lines, echo, erase),
// but the bytes a transfer passes arrive unchanged: no character raises a
// signal or flushes typed-ahead input, neither stops nor restarts output
// (no XON/XOFF), the extended editing characters (literal next, word
// erase, reprint, discard) are plain bytes, and SUB,
// which ends "ft put", also ends the line so that it is read at once (it
// stays in the input). So does Ctrl-C, so that the session drops the line
// typed so far and shows a fresh prompt at once (the second line end
// needs the extended functions on; their editing characters stay off).
// Without echo (a session that asks for the password first) nothing typed
// shows, not even a line's end; the terminal is made so before the relay
// passes on the client's first byte, so that also what a client sends at
// once as it connects shows nowhere.
// False when the terminal's attributes cannot be read or set.
bool SetSessionTerminal(int fd, bool echo) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  t.c_lflag &= ~static_cast<tcflag_t>(ISIG);
  if (!echo) t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  t.c_lflag |= NOFLSH | IEXTEN;
  t.c_cc[VLNEXT] = _POSIX_VDISABLE;
  t.c_cc[VWERASE] = _POSIX_VDISABLE;
  t.c_cc[VREPRINT] = _POSIX_VDISABLE;
  t.c_cc[VDISCARD] = _POSIX_VDISABLE;
  t.c_cc[VEOL2] = ShellLineReader::kInterrupt;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
  t.c_cc[VINTR] = _POSIX_VDISABLE;
  t.c_cc[VQUIT] = _POSIX_VDISABLE;
  t.c_cc[VSUSP] = _POSIX_VDISABLE;
#ifdef VDSUSP
  t.c_cc[VDSUSP] = _POSIX_VDISABLE;
#endif
  t.c_cc[VEOL] = kSub;
  // The characters that a client's erase commands stand for.
  t.c_cc[VERASE] = TelnetInput::kEraseCharByte;
  t.c_cc[VKILL] = TelnetInput::kEraseLineByte;
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

// The running sessions by the master of their pseudo-terminal, so that the
// relay can end the session of a client that has gone. A session enters
// itself before its thread runs and leaves in its destructor.
struct SessionEntry {
  int master;
  UserCmdTask* session;
};
Mutex& SessionsLock() {
  static Mutex* m = new Mutex;
  return *m;
}
std::vector<SessionEntry>& SessionList() {
  static auto* list = new std::vector<SessionEntry>;
  return *list;
}

}  // namespace

// The login's bookkeeping, shared by a server and its sessions: which
// addresses have clients at the password prompt, and the pause each address
// owes after failed tries. Fixed tables; any thread.
class AdmCmdServ::LoginGate {
 public:
  // Server thread: takes a new client from addr into the login, or refuses
  // it (false) when its address already has one there and fewer than
  // `freeAfter` descriptors stay free than the reserve needs.
  bool Admit(uint32_t addr, int freeAfter) {
    std::lock_guard<Mutex> g(lock);
    Pending* empty = nullptr;
    Pending* same = nullptr;
    for (Pending& p : pending) {
      if (p.count == 0 && !empty) empty = &p;
      if (p.count > 0 && p.addr == addr) same = &p;
    }
    if (same && freeAfter < kLoginReserveSlots * kClientDescriptors) return false;
    if (same) {
      ++same->count;
      return true;
    }
    if (!empty) return false;
    empty->addr = addr;
    empty->count = 1;
    return true;
  }

  // A client of addr has left the login (logged in, refused or gone).
  void Leave(uint32_t addr) {
    std::lock_guard<Mutex> g(lock);
    for (Pending& p : pending)
      if (p.count > 0 && p.addr == addr) {
        --p.count;
        return;
      }
  }

  // Milliseconds the next try from addr waits; takes that turn, so that the
  // try after it waits one more pause.
  uint32_t ClaimTurn(uint32_t addr) {
    std::lock_guard<Mutex> g(lock);
    uint32_t now = linuxHlpClockMs();
    Backoff* b = Find(addr, now);
    if (!b) return 0;
    int32_t ahead = static_cast<int32_t>(b->nextTryMs - now);
    uint32_t wait = ahead > 0 ? static_cast<uint32_t>(ahead) : 0;
    b->nextTryMs = now + wait + Pause(b->failures);
    return wait;
  }

  void Failed(uint32_t addr) {
    std::lock_guard<Mutex> g(lock);
    uint32_t now = linuxHlpClockMs();
    Backoff* b = Find(addr, now);
    if (!b) {
      // A free entry, else the one quiet for longest.
      b = &backoff[0];
      for (Backoff& e : backoff) {
        if (e.failures == 0) {
          b = &e;
          break;
        }
        if (static_cast<int32_t>(e.lastFailMs - b->lastFailMs) < 0) b = &e;
      }
      *b = Backoff{};
      b->addr = addr;
      b->nextTryMs = now;
    }
    if (b->failures < 32) ++b->failures;
    b->lastFailMs = now;
    uint32_t due = now + Pause(b->failures);
    if (static_cast<int32_t>(due - b->nextTryMs) > 0) b->nextTryMs = due;
  }

  void Succeeded(uint32_t addr) {
    std::lock_guard<Mutex> g(lock);
    for (Backoff& e : backoff)
      if (e.failures > 0 && e.addr == addr) e = Backoff{};
  }

 private:
  struct Pending {
    uint32_t addr = 0;
    uint32_t count = 0;   // 0: entry free
  };
  struct Backoff {
    uint32_t addr = 0;
    uint32_t failures = 0;   // 0: entry free
    uint32_t lastFailMs = 0;
    uint32_t nextTryMs = 0;
  };

  static uint32_t Pause(uint32_t failures) {
    uint32_t ms = kLoginRetryFirstMs;
    for (uint32_t i = 1; i < failures && ms < kLoginRetryMaxMs; ++i) ms *= 2;
    return ms < kLoginRetryMaxMs ? ms : kLoginRetryMaxMs;
  }

  // The entry of addr; one quiet for long enough is forgotten.
  Backoff* Find(uint32_t addr, uint32_t now) {
    for (Backoff& e : backoff) {
      if (e.failures == 0 || e.addr != addr) continue;
      if (now - e.lastFailMs >= kLoginRetryForgetMs &&
          static_cast<int32_t>(e.nextTryMs - now) <= 0) {
        e = Backoff{};
        return nullptr;
      }
      return &e;
    }
    return nullptr;
  }

  Mutex lock;
  // Every client takes at least two relay descriptors.
  Pending pending[SocketServer::kRelaySize / 2];
  Backoff backoff[32];
};

// A telnet client's session: optionally asks for the password, then runs the
// shell; ends when the client goes and deletes itself.
class AdmCmdServ::Session : public UserCmdTask {
 public:
  // With a password, the client has been admitted to the gate's login.
  // terminalChanged is set whenever the session may have changed its
  // terminal's attributes: before each prompt, where a command says so
  // (UserCmdTask::TerminalChanged) and at each change of the login's echo.
  Session(int prio, FILE* in, FILE* out, std::string const& hash, uint32_t address,
          char const* peerText, uint32_t timeoutMs, std::shared_ptr<LoginGate> loginGate, int master,
          std::shared_ptr<std::atomic<bool>> terminalChanged)
      : UserCmdTask(kSessionName, prio, in, out, kStackSize, true),
        passwordHash(hash),
        priority(prio),
        addr(address),
        loginTimeoutMs(timeoutMs),
        gate(std::move(loginGate)),
        changed(std::move(terminalChanged)),
        inLogin(!hash.empty()) {
    snprintf(peer, sizeof peer, "%s", peerText);
    NoteTerminalChanges(changed);
    TakeNotices();
    liveSessions.fetch_add(1);
    {
      std::lock_guard<Mutex> g(SessionsLock());
      SessionList().push_back({master, this});
    }
    ReleaseStart();
  }
  ~Session() override {
    LeaveLogin();
    {
      std::lock_guard<Mutex> g(SessionsLock());
      auto& list = SessionList();
      for (size_t i = 0; i < list.size(); ++i)
        if (list[i].session == this) {
          list.erase(list.begin() + static_cast<long>(i));
          break;
        }
    }
    liveSessions.fetch_sub(1);
  }

 protected:
  bool Begin(End* why) override {
    char origin[32];
    snprintf(origin, sizeof origin, "telnet %s", peer);
    UserCmd::SetSessionOrigin(origin);
    if (passwordHash.empty()) return true;
    // The terminal was made without echo (HandleNewClient) and stays so
    // until the login ends: a password sent at once on connecting, typed
    // ahead while a try is checked or during the pause before the next
    // question, shows nowhere, and the offer of the server's echo to a
    // telnet client stays made all along. A session whose login fails ends
    // with its terminal: only a login that succeeds gets the echo.
    int const fd = fileno(Input());
    uint32_t deadline = linuxHlpClockMs() + loginTimeoutMs;
    for (int attempt = 1; attempt <= kMaxLoginFailures; ++attempt) {
      // After failures of this address the prompt waits its turn; the wait
      // does not count against the time to log in.
      if (uint32_t wait = gate->ClaimTurn(addr)) {
        linuxHlpSleep(wait);
        deadline += wait;
      }
      char typed[120];
      Typed t = ReadPassword(typed, sizeof typed, deadline);
      if (t == Typed::TimedOut) {
        Log::Msg(Log::Warning, kSessionName, "login timed out from %s", peer);
        fputs("\nLogin timed out\n", Output());
        fflush(Output());
        LeaveLogin();
        *why = End::LoginRefused;
        return false;
      }
      if (t == Typed::Eof || t == Typed::Error) {
        LeaveLogin();
        *why = t == Typed::Eof ? End::InputEof : End::InputError;
        return false;
      }
      bool ok = t == Typed::Line && Check(typed);
      explicit_bzero(typed, sizeof typed);
      if (ok) {
        termios echoing{};
        if (tcgetattr(fd, &echoing) == 0) {
          echoing.c_lflag |= ECHO;
          tcsetattr(fd, TCSANOW, &echoing);
          changed->store(true);
        }
        gate->Succeeded(addr);
        LeaveLogin();
        Log::Msg(Log::Info, kSessionName, "login from %s", peer);
        WriteBanner(Output());
        return true;
      }
      gate->Failed(addr);
      Log::Msg(Log::Warning, kSessionName, "login failed from %s (%d of %d)", peer, attempt,
               kMaxLoginFailures);
      fputs("Login incorrect\n", Output());
      fflush(Output());
    }
    Log::Msg(Log::Warning, kSessionName, "login refused from %s after %d failures", peer,
             kMaxLoginFailures);
    LeaveLogin();
    *why = End::LoginRefused;
    return false;
  }

 private:
  enum class Typed {
    Line,       // a password
    Bad,        // a line too long or with a NUL byte: a wrong password
    Eof,        // the input reached its end
    Error,      // the input failed
    TimedOut,   // the deadline passed first
  };

  // The password check, at most at the console's priority: hashing is
  // slow on purpose and must not hold up the console or real-time threads.
  bool Check(char const* typed) {
    int low = priority < kLoginHashPriority ? priority : kLoginHashPriority;
    if (low != priority) linuxHlpTaskPriSet(0, low);
    bool ok;
    {
      block_state b("password check");
      ok = telnet_password_check(passwordHash.c_str(), typed);
    }
    if (low != priority) linuxHlpTaskPriSet(0, priority);
    return ok;
  }

  void LeaveLogin() {
    if (!inLogin) return;
    inLogin = false;
    gate->Leave(addr);
  }

  // Asks for the password (the terminal's echo is off) and reads one line
  // of it until the deadline (OS clock). Empty lines are skipped; a line too
  // long for the buffer or with a NUL byte is read to its end and given as
  // Bad. The descriptor is read directly: the stream is unbuffered, so
  // nothing waits in it.
  Typed ReadPassword(char* typed, size_t size, uint32_t deadline) {
    FILE* out = Output();
    fputs("Password: ", out);
    fflush(out);
    Typed t = ReadLine(fileno(Input()), typed, size, deadline);
    if (t != Typed::Line) explicit_bzero(typed, size);
    if (t == Typed::Line || t == Typed::Bad) {
      fputs("\n", out);
      fflush(out);
    }
    return t;
  }

  static Typed ReadLine(int fd, char* typed, size_t size, uint32_t deadline) {
    // Longest wait in one poll: a stepped OS clock is seen this soon.
    constexpr int32_t kSliceMs = 250;
    size_t len = 0;
    bool bad = false;
    for (;;) {
      int32_t left = static_cast<int32_t>(deadline - linuxHlpClockMs());
      if (left <= 0) return Typed::TimedOut;
      pollfd p{fd, POLLIN, 0};
      int n = poll(&p, 1, left < kSliceMs ? left : kSliceMs);
      if (n < 0 && errno != EINTR) return Typed::Error;
      if (n <= 0) continue;
      // The terminal hands out at most one line per read.
      char chunk[64];
      ssize_t r = read(fd, chunk, sizeof chunk);
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Typed::Error;
      }
      if (r == 0) return Typed::Eof;
      bool done = false;
      for (ssize_t i = 0; i < r && !done; ++i) {
        char c = chunk[i];
        if (c == '\n') {
          while (len > 0 && typed[len - 1] == '\r') --len;
          typed[len] = '\0';
          done = bad || len > 0;   // an empty line is no try
        } else if (c == '\0' || len + 1 >= size) {
          bad = true;
        } else {
          typed[len++] = c;
        }
      }
      explicit_bzero(chunk, sizeof chunk);
      if (done) return bad ? Typed::Bad : Typed::Line;
    }
  }

  std::string const passwordHash;
  int const priority;
  uint32_t const addr;
  uint32_t const loginTimeoutMs;
  std::shared_ptr<LoginGate> const gate;
  std::shared_ptr<std::atomic<bool>> const changed;
  bool inLogin;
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
  if (char const* v = getenv("ZEL_TELNET_LOGIN_TIMEOUT"); v && *v) {
    char* end = nullptr;
    errno = 0;
    unsigned long t = strtoul(v, &end, 10);
    if (errno == 0 && end && *end == '\0' && v[0] >= '0' && v[0] <= '9' && t >= 1 && t <= 3600)
      s.loginTimeoutS = static_cast<uint32_t>(t);
    else
      Log::Msg(Log::Error, "AdmCmdDaemon", "ZEL_TELNET_LOGIN_TIMEOUT '%.20s' is no time of 1 to 3600 s: using %u",
               v, s.loginTimeoutS);
  }
  return s;
}

AdmCmdServ::AdmCmdServ(int prio, unsigned short port)
    : AdmCmdServ(prio, WithPort(TelnetSettingsFromEnv(), port)) {}

AdmCmdServ::AdmCmdServ(int prio, TelnetSettings const& s)
    : SocketServer("AdmCmdDaemon", ThreadPriority(prio), s.port, s.address),
      priority(ThreadPriority(prio)),
      passwordHash(s.passwordHash),
      loginTimeoutMs((s.loginTimeoutS >= 1 && s.loginTimeoutS <= 3600 ? s.loginTimeoutS : 30) * 1000),
      gate(std::make_shared<LoginGate>()) {
  if (passwordHash.empty())
    Log::Msg(Log::Warning, "AdmCmdDaemon",
             "telnet has no login: whoever reaches port %u gets the shell", s.port);
  else if (!telnet_hash_valid(passwordHash.c_str()))
    Log::Msg(Log::Error, "AdmCmdDaemon", "the telnet password hash is malformed: every login is refused");
  ReleaseStart();
}

AdmCmdServ::~AdmCmdServ() { Stop(); }

int AdmCmdServ::GetClient() { return client; }

void AdmCmdServ::ClientGone(int partner) {
  if (partner < 0) return;
  std::lock_guard<Mutex> g(SessionsLock());
  auto& list = SessionList();
  // Each entry is ended once: the descriptor number may later serve a new
  // client.
  for (size_t i = 0; i < list.size();) {
    if (list[i].master == partner) {
      list[i].session->EndSession();
      list.erase(list.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
}

int AdmCmdServ::Sessions() { return liveSessions.load(); }

size_t TelnetLineEnds::Take(uint8_t* bytes, size_t n) {
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t const c = bytes[i];
    bool const drop = afterCr && (c == '\n' || c == '\0');
    afterCr = c == '\r';
    if (!drop) bytes[kept++] = c;
  }
  return kept;
}

static_assert(TelnetInput::kInterruptByte == ShellLineReader::kInterrupt,
              "a client's Ctrl-C is the session's");
static_assert(TelnetInput::ReplyRoom(SocketServer::kReadSize) <= SocketServer::kReplyRoom,
              "the answers to one read fit the relay's room for them");

void TelnetInput::Pass(uint8_t c, uint8_t* bytes, size_t* kept) {
  bytes[*kept] = c;
  *kept += lineEnds.Take(bytes + *kept, 1);
}

void TelnetInput::Command(uint8_t c, uint8_t* bytes, size_t* kept, uint8_t* reply, size_t* replyLen) {
  state = State::Data;
  switch (c) {
    case kIac: Pass(kIac, bytes, kept); break;
    case kWill:
    case kWont:
    case kDo:
    case kDont:
      verb = c;
      state = State::Option;
      break;
    case kSb: state = State::Sub; break;
    case kIp: Pass(kInterruptByte, bytes, kept); break;
    case kEc: Pass(kEraseCharByte, bytes, kept); break;
    case kEl: Pass(kEraseLineByte, bytes, kept); break;
    case kAyt:
      memcpy(reply + *replyLen, kAytAnswer, kLongestReply);
      *replyLen += kLongestReply;
      break;
    default: break;   // NOP, DM, BRK, AO, GA, a stray SE, ...
  }
}

size_t TelnetInput::Take(uint8_t* bytes, size_t n, uint8_t* reply, size_t* replyLen) {
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t const c = bytes[i];
    switch (state) {
      case State::Data:
        if (c == kIac)
          state = State::Command;
        else
          Pass(c, bytes, &kept);
        break;
      case State::Command: Command(c, bytes, &kept, reply, replyLen); break;
      case State::Option: {
        state = State::Data;
        if (c == kEcho && (verb == kDo || verb == kDont)) {
          EchoAsked(verb == kDo, reply, replyLen);
          break;
        }
        uint8_t answer = 0;
        if (verb == kWill) answer = kDont;
        if (verb == kDo) answer = c == kTimingMark ? kWill : kWont;
        if (answer != 0) {
          uint8_t* r = reply + *replyLen;
          r[0] = kIac;
          r[1] = answer;
          r[2] = c;
          *replyLen += 3;
        }
        break;
      }
      case State::Sub:
        if (c == kIac) state = State::SubCommand;
        break;
      case State::SubCommand:
        // IAC IAC is a data byte of the subnegotiation; any command but SE
        // ends one that lacks its end and counts as it stands.
        if (c == kIac)
          state = State::Sub;
        else if (c == kSe)
          state = State::Data;
        else
          Command(c, bytes, &kept, reply, replyLen);
        break;
    }
  }
  return kept;
}

namespace {

size_t PutCommand(uint8_t verb, uint8_t option, uint8_t* out) {
  out[0] = TelnetInput::kIac;
  out[1] = verb;
  out[2] = option;
  return TelnetInput::kCommandSize;
}

}  // namespace

// Each side answers only a change it did not ask for; a change wanted
// while an answer is awaited is asked for once the answer has come.
void TelnetInput::EchoAsked(bool on, uint8_t* reply, size_t* replyLen) {
  uint8_t answer = 0;
  switch (echo) {
    case Echo::No:
      // Asked unoffered: agreed to while the terminal does not echo.
      if (on) {
        echo = quiet ? Echo::Yes : Echo::No;
        answer = quiet ? kWill : kWont;
      }
      break;
    case Echo::Yes:
      // The client takes its agreement back: acknowledged.
      if (!on) {
        echo = Echo::No;
        answer = kWont;
      }
      break;
    case Echo::WantYes:
      // The answer to the offer; the terminal may have echoed again since.
      echo = on ? Echo::Yes : Echo::No;
      if (on && !quiet) {
        echo = Echo::WantNo;
        answer = kWont;
      }
      break;
    case Echo::WantNo:
      // The answer to the withdrawal; the terminal may have stopped
      // echoing again since. A DO breaks the rules here: it holds only
      // when the server's echo is wanted again by now.
      echo = on && quiet ? Echo::Yes : Echo::No;
      if (!on && quiet) {
        echo = Echo::WantYes;
        answer = kWill;
      }
      break;
  }
  if (answer != 0) *replyLen += PutCommand(answer, kEcho, reply + *replyLen);
}

size_t TelnetInput::TerminalEcho(bool echoes, uint8_t* out) {
  if (quiet == !echoes) return 0;
  quiet = !echoes;
  if (quiet && echo == Echo::No) {
    echo = Echo::WantYes;
    return PutCommand(kWill, kEcho, out);
  }
  if (!quiet && echo == Echo::Yes) {
    echo = Echo::WantNo;
    return PutCommand(kWont, kEcho, out);
  }
  return 0;
}

size_t TelnetEscapeOutput(uint8_t const* in, size_t n, uint8_t* out) {
  size_t len = 0;
  for (size_t i = 0; i < n; ++i) {
    out[len++] = in[i];
    if (in[i] == TelnetInput::kIac) out[len++] = TelnetInput::kIac;
  }
  return len;
}

size_t AdmCmdServ::FromClient(int socket, uint8_t* bytes, size_t n, uint8_t* reply, size_t* replyLen) {
  if (socket < 0 || socket >= kRelaySize) return n;
  return input[socket].Take(bytes, n, reply, replyLen);
}

static_assert(TelnetInput::kCommandSize <= SocketServer::kToClientExtra,
              "the offer of the echo fits the room before the output");

size_t AdmCmdServ::ToClient(int socket, int partner, uint8_t const* bytes, size_t n, uint8_t* out) {
  size_t len = 0;
  if (socket >= 0 && socket < kRelaySize) {
    // The echo can change only where the session noted it (before a
    // prompt, where a command said so, at the login's changes), and the
    // note comes before the output that follows the change. Then the
    // master reads the attributes of its slave, the session's terminal, as
    // they are now: at least as new as the bytes just read, so an offer
    // comes before the prompt written once the echo was off.
    std::atomic<bool>* const changed = terminalChanged[socket].get();
    termios t{};
    if (!changed || changed->exchange(false)) {
      terminalReads.fetch_add(1, std::memory_order_relaxed);
      if (tcgetattr(partner, &t) == 0) len = input[socket].TerminalEcho((t.c_lflag & ECHO) != 0, out);
    }
  }
  return len + TelnetEscapeOutput(bytes, n, out + len);
}

void AdmCmdServ::HandleNewClient(int socket, sockaddr_in* peer, int) {
  client = -1;
  // The terminal's echo is read before the first output.
  auto changed = std::make_shared<std::atomic<bool>>(true);
  if (socket >= 0 && socket < kRelaySize) {
    input[socket] = TelnetInput{};
    terminalChanged[socket] = changed;
  }
  char from[20];
  uint32_t addr = peer ? peer->sin_addr.s_addr : 0;
  osnet_inet_ntoa(&addr, from, sizeof from);
  Log::Msg(Log::Info, kSessionName, "connect client, from %s", from);

  int one = 1;
  if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    Log::Msg(Log::Error, "ConnectClient", "Could not set TCP_NODELAY");
  // A client's Synch sends the DM of its IAC DM as urgent data: kept in the
  // stream, the pair is taken out as a command, where otherwise the IAC
  // would take the next byte typed with it.
  if (setsockopt(socket, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one) != 0)
    Log::Msg(Log::Error, "ConnectClient", "Could not set SO_OOBINLINE");

  char const* failed = nullptr;
  int err = 0;
  int master = -1;
  int slave = -1;
  int slave2 = -1;
  FILE* in = nullptr;
  FILE* out = nullptr;
  char slaveName[40];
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
  else if (!SetSessionTerminal(slave, passwordHash.empty()))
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

  if (!passwordHash.empty() &&
      !gate->Admit(addr, SocketServer::FreeRelayDescriptors())) {
    Log::Msg(Log::Warning, kSessionName, "client from %s refused: the free slots are kept for other addresses",
             from);
    static constexpr char kBusy[] = "Too many logins in progress, try again later\r\n";
    ssize_t sent = send(socket, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL);
    (void)sent;
    fclose(in);
    fclose(out);
    close(master);
    return;
  }
  if (passwordHash.empty()) {
    WriteBanner(out);
  } else if (socket >= 0 && socket < kRelaySize) {
    // The terminal does not echo from the start, so the offer of the
    // server's echo goes out at once, before anything the session writes:
    // a client stops echoing as early as it can, also when a password it
    // sent at once is taken before the relay has passed on the question.
    uint8_t offer[TelnetInput::kCommandSize];
    size_t const n = input[socket].TerminalEcho(false, offer);
    ssize_t sent = send(socket, offer, n, MSG_NOSIGNAL);
    (void)sent;
  }
  // A session still entered under this master's number has lost its client.
  ClientGone(master);
  new Session(priority, in, out, passwordHash, addr, from, loginTimeoutMs, gate, master, changed);
  client = master;
}

AdmCmdServ* StartTelnetServer() {
  static AdmCmdServ* server = [] {
    TelnetSettings s = TelnetSettingsFromEnv();
    return new AdmCmdServ(10, s);
  }();
  return server;
}
