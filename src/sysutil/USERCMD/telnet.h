// Telnet shell server: a TCP relay (SocketServer) that pairs every accepted
// client socket with a partner descriptor and copies bytes both ways, and
// its specialisation AdmCmdServ, which gives each client a pseudo-terminal
// with a shell session on its slave side.
//
// There is no telnet option negotiation: bytes pass unchanged both ways. A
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

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "OS/linuxhlp.h"
#include "OS/task.h"

// ------------------------------------------------------------------ sockets
// Addresses and ports in network byte order.

// TCP socket connected to address:port; -1 when the connect fails.
int sockutil_connect(uint32_t address, uint16_t port);
// TCP socket bound to any address and the port, listening (backlog 128);
// -1 on failure.
int sockutil_listen(uint16_t port);
// The same, bound to one address.
int sockutil_listen_on(uint32_t address, uint16_t port);
// Local port of the socket; 65535 when it cannot be read.
uint16_t sockutil_port(int socket);
// Local IPv4 address of the socket; 0xFFFFFFFF when it cannot be read.
uint32_t sockutil_address(int socket);

// ------------------------------------------------------------------ relay server

class SocketServer : public Task {
 public:
  // Descriptors 0 to kRelaySize - 1 can be relayed; a client or partner of
  // a higher number is refused (both closed, the refusal logged).
  static constexpr int kRelaySize = 150;
  static constexpr unsigned kStackSize = 4096;
  // Pause before the listening socket is made again after a failure.
  static constexpr unsigned kRetryMs = 20000;

  // port: TCP port in host order, 0 for any free port (see BoundPort).
  // address: the address to listen on, network byte order (INADDR_ANY:
  // every address). The derived class releases the thread.
  SocketServer(char const* name, int priority, unsigned short port,
               uint32_t address = htonl(INADDR_ANY));
  // Stops the thread if the derived class has not done so.
  ~SocketServer() override;

  void Main() override;

  // Called in the server thread for every accepted client, with the socket
  // (non-blocking). The partner is then asked with GetClient.
  virtual void HandleNewClient(int socket, sockaddr_in* peer, int peerLength) = 0;
  // The partner descriptor of the client just handled; 0 or less: none, the
  // client is closed.
  virtual int GetClient();

  unsigned short Port() const { return port; }
  // Port (host order) that the server listens on; 0 while it does not.
  unsigned short BoundPort() const { return boundPort.load(); }
  // Waits (real time) until the server listens; false on time-out.
  bool WaitListening(long timeoutMs);
  // Changes the pause after a failure of the listening socket; a pause in
  // progress ends at once.
  void SetRetryDelay(unsigned ms) {
    retryMs.store(ms);
    pause.Signal();
  }

 protected:
  // Stops and joins the server thread; it closes every relayed descriptor.
  // The most-derived destructor calls it first. Idempotent.
  void Stop();

 private:
  struct Slot;
  class Relay;
  int OpenListener();
  void SetBound(unsigned short p);
  bool Pause(unsigned ms);   // false when stopping

  unsigned short const port;
  uint32_t const address;
  std::atomic<unsigned short> boundPort{0};
  std::atomic<unsigned> retryMs{kRetryMs};
  std::atomic<bool> stopping{false};
  int wake[2] = {-1, -1};   // written by Stop to wake the thread
  Semaphore pause{0, 1};
  std::mutex boundLock;
  std::condition_variable boundCv;
};

// ------------------------------------------------------------------ telnet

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

// ------------------------------------------------------------------ passwords

// Length of a derived key.
constexpr size_t kTelnetKeySize = 32;

// PBKDF2-HMAC-SHA256 of the password with the salt, kTelnetKeySize bytes.
void telnet_pbkdf2(char const* password, size_t passwordLength, uint8_t const* salt,
                   size_t saltLength, uint32_t iterations, uint8_t key[kTelnetKeySize]);
// Stored form of a password: "pbkdf2-sha256:<iterations>:<salt hex>:<key hex>".
std::string telnet_password_hash(char const* password, uint8_t const* salt, size_t saltLength,
                                 uint32_t iterations);
// True when the text is a well-formed stored form (iterations 1 to
// 10000000, salt of 1 to 64 bytes).
bool telnet_hash_valid(char const* stored);
// True when the password matches the stored form; the keys are compared in
// constant time. False for a malformed stored form.
bool telnet_password_check(char const* stored, char const* password);
