// Telnet shell server: AdmCmdServ, the TCP relay (socketserver.h) that gives
// each client a pseudo-terminal with a shell session on its slave side.
//
// There is no telnet option negotiation: bytes pass unchanged both ways,
// except the line ends a client sends (TelnetLineEnds): CR LF and CR NUL
// reach the terminal as one CR, which ends the line.
// The session's terminal keeps its line discipline (lines, echo, erase), but
// no character raises a signal or flushes input and the extended editing
// characters are plain bytes; SUB, which ends "ft put", also ends a line. A
// maintenance password, kept only as a salted hash, makes the sessions ask
// for it before the welcome banner; without one the server logs once that
// telnet has no login.
//
// Settings (environment):
//   ZEL_TELNET_ADDR           dotted IPv4 address to listen on; default any
//                             address on the board, 127.0.0.1 on the
//                             simulated board; a malformed value listens on
//                             127.0.0.1
//   ZEL_TELNET_PORT           TCP port, default 23 (0: any free port)
//   ZEL_TELNET_PASSWORD_HASH  "pbkdf2-sha256:<iterations>:<salt hex>:<key hex>",
//                             the 32-byte PBKDF2-HMAC-SHA256 key of the
//                             password; unset or empty: no login. A malformed
//                             value refuses every login.
//   ZEL_TELNET_LOGIN_TIMEOUT  seconds (1 to 3600) a client has to log in, from
//                             its connection (waits imposed after failed
//                             tries are added); default 30. When they pass
//                             the client is told "Login timed out" and
//                             disconnected. A malformed value keeps 30.
//
// Login protection (only with a password):
// - After a failed try, the next prompt for the same client address comes
//   only after a pause: 1 s, doubling with every further failure up to
//   30 s. Tries from one address take turns, so parallel connections do not
//   multiply the rate. A successful login, or 5 minutes without a failure,
//   forgets the address. The pause is spent in the client's own session
//   thread; the server thread and other addresses never wait for it.
// - The password is hashed at the console session's priority (0, no
//   real-time scheduling) or the session's own, whichever is lower, so that
//   guessing cannot hold up the console or the real-time threads.
// - Descriptors of the relay table are the server's slots; a client takes
//   kClientDescriptors of them. The last kLoginReserveSlots clients' worth
//   are kept for addresses that have no client at the password prompt: an
//   address that already has one gets no more once the free descriptors
//   would drop below that reserve. Such a client is told "Too many logins in
//   progress, try again later" and disconnected, and the refusal is logged.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sysutil/USERCMD/socketserver.h"

// The line ends of a telnet client on their way to its session's terminal.
// A client in line mode ends each line with CR LF and sends a CR of its own
// as CR NUL; the terminal takes the CR for the line's end, so an LF or NUL
// right after a CR is dropped, also when it comes in the next read. Other
// bytes, a lone LF among them, pass unchanged. Pure: no I/O.
struct TelnetLineEnds {
  bool afterCr = false;   // the last byte taken was a CR
  // Rewrites bytes[0, n) in place; returns how many are kept.
  size_t Take(uint8_t* bytes, size_t n);
};

struct TelnetSettings {
  uint32_t address = htonl(INADDR_ANY);   // network byte order
  uint16_t port = 23;                     // host order
  std::string passwordHash;               // empty: no login
  uint32_t loginTimeoutS = 30;            // time to log in, seconds
};

// The settings from the environment (see the top of this file); problems
// with a value are logged.
TelnetSettings TelnetSettingsFromEnv();

class AdmCmdServ : public SocketServer {
 public:
  static constexpr int kMaxLoginFailures = 3;
  // Pause before the next try of an address after its first failure; it
  // doubles with each further failure up to kLoginRetryMaxMs. An address
  // without a failure for kLoginRetryForgetMs starts afresh.
  static constexpr uint32_t kLoginRetryFirstMs = 1000;
  static constexpr uint32_t kLoginRetryMaxMs = 30000;
  static constexpr uint32_t kLoginRetryForgetMs = 300000;
  // Priority of the password hashing at most: the console session's.
  static constexpr int kLoginHashPriority = 0;
  // Priority of the server's thread and its sessions at most: the console
  // session's (no real-time scheduling). A client can keep them busy
  // without limit (listings, their output through the relay), and the
  // real-time budget of the processor is the cycle's.
  static constexpr int kThreadPriority = 0;
  static int ThreadPriority(int priority) { return priority < kThreadPriority ? priority : kThreadPriority; }
  // Relay descriptors a client takes: its socket, the pseudo-terminal's
  // master and the session's two streams on the slave.
  static constexpr int kClientDescriptors = 4;
  // Clients' worth of descriptors kept for addresses with no login pending.
  static constexpr int kLoginReserveSlots = 2;

  // Listens on the port; the address and the password from the settings.
  AdmCmdServ(int priority, unsigned short port);
  AdmCmdServ(int priority, TelnetSettings const& settings);
  ~AdmCmdServ() override;

  void HandleNewClient(int socket, sockaddr_in* peer, int peerLength) override;
  int GetClient() override;
  // Ends the session on that pseudo-terminal master (see UserCmdTask::
  // EndSession), so that what it runs stops and its sleeps wake.
  void ClientGone(int partner) override;
  // Takes the client's line ends (TelnetLineEnds).
  size_t FromClient(int socket, uint8_t* bytes, size_t n) override;

  // Telnet sessions that are running, in all servers.
  static int Sessions();

 private:
  class Session;
  class LoginGate;
  void Init();

  int client = 0;   // master of the last client's pseudo-terminal; -1 none
  int const priority;   // of the server's thread and its sessions
  std::string const passwordHash;
  uint32_t const loginTimeoutMs;
  // Shared with the sessions, which may outlive the server.
  std::shared_ptr<LoginGate> const gate;
  // By client socket; the server thread's alone.
  TelnetLineEnds lineEnds[kRelaySize];
};

// Starts the telnet server (priority 10, run at ThreadPriority of it) with
// the settings from the environment. Called once by the program's start-up.
AdmCmdServ* StartTelnetServer();
