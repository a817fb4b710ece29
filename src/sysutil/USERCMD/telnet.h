// Telnet shell server: AdmCmdServ, the TCP relay (socketserver.h) that gives
// each client a pseudo-terminal with a shell session on its slave side.
//
// There is no telnet option negotiation: bytes pass unchanged both ways.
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
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "sysutil/USERCMD/socketserver.h"

struct TelnetSettings {
  uint32_t address = htonl(INADDR_ANY);   // network byte order
  uint16_t port = 23;                     // host order
  std::string passwordHash;               // empty: no login
};

// The settings from the environment (see the top of this file); problems
// with a value are logged.
TelnetSettings TelnetSettingsFromEnv();

class AdmCmdServ : public SocketServer {
 public:
  static constexpr int kMaxLoginFailures = 3;

  // Listens on the port; the address and the password from the settings.
  AdmCmdServ(int priority, unsigned short port);
  AdmCmdServ(int priority, TelnetSettings const& settings);
  ~AdmCmdServ() override;

  void HandleNewClient(int socket, sockaddr_in* peer, int peerLength) override;
  int GetClient() override;
  // Ends the session on that pseudo-terminal master (see UserCmdTask::
  // EndSession), so that what it runs stops and its sleeps wake.
  void ClientGone(int partner) override;

  // Telnet sessions that are running, in all servers.
  static int Sessions();

 private:
  class Session;
  void Init();

  int client = 0;   // master of the last client's pseudo-terminal; -1 none
  int const priority;
  std::string const passwordHash;
};

// Starts the telnet server (priority 10) with the settings from the
// environment. Called once by the program's start-up.
AdmCmdServ* StartTelnetServer();
