// Telnet shell server: AdmCmdServ, the TCP relay (socketserver.h) that gives
// each client a pseudo-terminal with a shell session on its slave side.
//
// The server takes the telnet commands a client sends (TelnetInput) and
// refuses every option the client offers, so the session stays a plain
// line-by-line terminal: a client that negotiates at connect gets DONT and
// WONT and stays in line mode, a client that sends raw bytes (nc, the
// node's own tools) is served as before. The one option the server offers
// is its own echo, while the session's terminal does not echo (the login,
// for which it is offered as the client connects): so a client that echoes
// what is typed stops doing so until the terminal echoes again. Ctrl-C of a
// telnet client (IAC IP) is the session's Ctrl-C, and its timing mark is
// answered, so the client shows the output after it. A byte 0xFF of the session's output goes to
// the client as IAC IAC (TelnetEscapeOutput). The line ends a client sends
// (TelnetLineEnds): CR LF and CR NUL reach the terminal as one CR, which
// ends the line.
// The session's terminal keeps its line discipline (lines, echo, erase), but
// no character raises a signal or flushes input and the extended editing
// characters are plain bytes; SUB, which ends "ft put", also ends a line. A
// maintenance password, kept only as a salted hash, makes the sessions ask
// for it before the welcome banner; the terminal is made without echo and
// echoes only once the login has ended, so that no password shows, also
// one sent at once on connecting, before the first question, or typed
// ahead while the last try is checked or before the next question. Without
// a password the server logs once that telnet has no login.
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

#include <atomic>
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

// What a telnet client sends, on its way to its session's terminal: the
// telnet commands are taken out and answered, the data bytes pass through
// TelnetLineEnds. Every option the client offers is refused (WILL x: DONT
// x; DO x: WONT x), except that DO TIMING-MARK is answered WILL
// TIMING-MARK, after the output already on its way, so that a client which
// hides the output until then shows it again. A WONT or DONT is never
// answered: every option is off already. The exception is ECHO, which the
// server offers itself while the session's terminal does not echo
// (TerminalEcho); its DO and DONT follow the option's state, each side
// answering only a change it did not ask for, so no exchange loops: a DO
// that answers the offer is agreement, a DONT refusal, a DONT once agreed
// is acknowledged (WONT), a DO while the terminal echoes is refused (WONT)
// and one while it does not is agreed to (WILL). IAC IAC is the data byte 0xFF;
// IAC IP is the session's Ctrl-C (the line typed so far is dropped), IAC EC
// and IAC EL the terminal's erase of a character and of the line; IAC AYT
// is answered "[Yes]" on a line of its own; the other commands (NOP, DM,
// BRK, AO, GA, ...) are dropped, and a subnegotiation (IAC SB ... IAC SE)
// is skipped whole. A command, an option or a subnegotiation may be split
// across reads. Pure: no I/O.
struct TelnetInput {
  static constexpr uint8_t kIac = 255;
  static constexpr uint8_t kDont = 254;
  static constexpr uint8_t kDo = 253;
  static constexpr uint8_t kWont = 252;
  static constexpr uint8_t kWill = 251;
  static constexpr uint8_t kSb = 250;
  static constexpr uint8_t kEl = 248;
  static constexpr uint8_t kEc = 247;
  static constexpr uint8_t kAyt = 246;
  static constexpr uint8_t kIp = 244;
  static constexpr uint8_t kSe = 240;
  static constexpr uint8_t kEcho = 1;
  static constexpr uint8_t kTimingMark = 6;
  // The bytes of the session's terminal that the commands stand for.
  static constexpr uint8_t kInterruptByte = 3;    // Ctrl-C
  static constexpr uint8_t kEraseCharByte = 127;  // DEL
  static constexpr uint8_t kEraseLineByte = 21;   // Ctrl-U
  // The answer to IAC AYT.
  static constexpr char kAytAnswer[] = "\r\n[Yes]\r\n";
  // The longest answer to one command.
  static constexpr size_t kLongestReply = sizeof kAytAnswer - 1;
  // Room the answers to n bytes may take: each command answered ends at a
  // byte of its own, and all but one began with an IAC in the same bytes.
  static constexpr size_t ReplyRoom(size_t n) { return kLongestReply * (n / 2 + 1); }

  // Rewrites bytes[0, n) in place into what goes to the terminal and
  // returns how many they are; appends the answers for the client to
  // reply[*replyLen ...] (room for ReplyRoom(n) bytes) and adds their count
  // to *replyLen.
  size_t Take(uint8_t* bytes, size_t n, uint8_t* reply, size_t* replyLen);

  // Room TerminalEcho takes at most: one option command.
  static constexpr size_t kCommandSize = 3;
  // Whether the session's terminal echoes what is typed, told before each
  // piece of its output goes to the client. When that changed since the
  // last call, the server offers its echo (IAC WILL ECHO: the terminal has
  // turned its echo off, so the client is to stop echoing locally) or
  // withdraws the offer (IAC WONT ECHO), unless the client's answer to the
  // last of these is still awaited: that answer then leads to the command
  // (or to none, when the state wanted has come back). Writes the command
  // to out (room for kCommandSize bytes) and returns its length, 0 for
  // none. A client that refused the offer is not asked again until the
  // terminal's echo has been on and off again.
  size_t TerminalEcho(bool echoes, uint8_t* out);
  // Whether the client has agreed that the server echoes (and not since
  // been told otherwise).
  bool Echoing() const { return echo == Echo::Yes; }

 private:
  enum class State : uint8_t {
    Data,
    Command,      // after IAC
    Option,       // after IAC and WILL, WONT, DO or DONT: the option follows
    Sub,          // inside IAC SB ... IAC SE
    SubCommand,   // after IAC inside a subnegotiation
  };
  // The server's own echo, as each side last said (the client's answer
  // awaited in the Want states).
  enum class Echo : uint8_t { No, Yes, WantYes, WantNo };
  // The command byte after IAC; data it stands for is kept at bytes[*kept].
  void Command(uint8_t c, uint8_t* bytes, size_t* kept, uint8_t* reply, size_t* replyLen);
  void Pass(uint8_t c, uint8_t* bytes, size_t* kept);
  // The client's DO ECHO (on) or DONT ECHO; the answer, if any, goes to
  // reply.
  void EchoAsked(bool on, uint8_t* reply, size_t* replyLen);

  State state = State::Data;
  uint8_t verb = 0;   // WILL, WONT, DO or DONT of an option under way
  Echo echo = Echo::No;
  bool quiet = false;   // the terminal's echo is off: the server is to echo
  TelnetLineEnds lineEnds;
};

// The session's output on its way to a telnet client: each byte 0xFF is
// doubled (IAC IAC), the rest passes. Writes to out (room for 2 * n bytes)
// and returns the count. Pure.
size_t TelnetEscapeOutput(uint8_t const* in, size_t n, uint8_t* out);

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
  // Takes the client's telnet commands and line ends (TelnetInput).
  size_t FromClient(int socket, uint8_t* bytes, size_t n, uint8_t* reply, size_t* replyLen) override;
  // Doubles the byte 0xFF (TelnetEscapeOutput), after the offer or the
  // withdrawal of the server's echo when the echo of the session's terminal
  // changed (TelnetInput::TerminalEcho). The echo is read from the
  // pseudo-terminal's master only when the session has noted that it may
  // have changed it (before a prompt, where a command said so, at the
  // login's changes), not at every read.
  size_t ToClient(int socket, int partner, uint8_t const* bytes, size_t n, uint8_t* out) override;

  // Telnet sessions that are running, in all servers.
  static int Sessions();
  // How often the server has read a session's terminal attributes to
  // follow its echo; any thread.
  uint32_t TerminalReads() const { return terminalReads.load(std::memory_order_relaxed); }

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
  TelnetInput input[kRelaySize];
  // By client socket: set by the client's session where its terminal's
  // attributes may have changed, cleared by the server thread when it reads
  // them. Shared with the session, which may outlive the client.
  std::shared_ptr<std::atomic<bool>> terminalChanged[kRelaySize];
  std::atomic<uint32_t> terminalReads{0};
};

// Starts the telnet server (priority 10, run at ThreadPriority of it) with
// the settings from the environment. Called once by the program's start-up.
AdmCmdServ* StartTelnetServer();
