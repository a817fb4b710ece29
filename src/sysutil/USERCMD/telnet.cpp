// Telnet shell server: pseudo-terminal sessions and their login.
#include "sysutil/USERCMD/telnet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "OS/log.h"
#include "OS/osnet.h"
#include "OS/platform/platform.h"
#include "sysutil/USERCMD/appinfo.h"
#include "sysutil/USERCMD/session.h"
#include "sysutil/USERCMD/telnet_password.h"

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
// stays in the input).
// False when the terminal's attributes cannot be read or set.
bool SetSessionTerminal(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  t.c_lflag &= ~static_cast<tcflag_t>(ISIG | IEXTEN);
  t.c_lflag |= NOFLSH;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
  t.c_cc[VINTR] = _POSIX_VDISABLE;
  t.c_cc[VQUIT] = _POSIX_VDISABLE;
  t.c_cc[VSUSP] = _POSIX_VDISABLE;
#ifdef VDSUSP
  t.c_cc[VDSUSP] = _POSIX_VDISABLE;
#endif
  t.c_cc[VEOL] = kSub;
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

// The running sessions by the master of their pseudo-terminal, so that the
// relay can end the session of a client that has gone. A session enters
// itself before its thread runs and leaves in its destructor.
struct SessionEntry {
  int master;
  UserCmdTask* session;
};
std::mutex& SessionsLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::vector<SessionEntry>& SessionList() {
  static auto* list = new std::vector<SessionEntry>;
  return *list;
}

}  // namespace

// A telnet client's session: optionally asks for the password, then runs the
// shell; ends when the client goes and deletes itself.
class AdmCmdServ::Session : public UserCmdTask {
 public:
  Session(int priority, FILE* in, FILE* out, std::string const& hash, char const* peerText, int master)
      : UserCmdTask(kSessionName, priority, in, out, kStackSize, true), passwordHash(hash) {
    snprintf(peer, sizeof peer, "%s", peerText);
    liveSessions.fetch_add(1);
    {
      std::lock_guard<std::mutex> g(SessionsLock());
      SessionList().push_back({master, this});
    }
    ReleaseStart();
  }
  ~Session() override {
    {
      std::lock_guard<std::mutex> g(SessionsLock());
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

void AdmCmdServ::ClientGone(int partner) {
  if (partner < 0) return;
  std::lock_guard<std::mutex> g(SessionsLock());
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
  else if (!SetSessionTerminal(slave))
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
  // A session still entered under this master's number has lost its client.
  ClientGone(master);
  new Session(priority, in, out, passwordHash, from, master);
  client = master;
}

AdmCmdServ* StartTelnetServer() {
  static AdmCmdServ* server = [] {
    TelnetSettings s = TelnetSettingsFromEnv();
    return new AdmCmdServ(10, s);
  }();
  return server;
}
