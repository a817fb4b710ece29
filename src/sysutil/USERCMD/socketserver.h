// TCP relay (SocketServer): a server thread that pairs every accepted client
// socket with a partner descriptor chosen by the derived class and copies
// bytes both ways; the derived class may rewrite what a client sends and
// answer it (FromClient), and rewrite what goes to the client (ToClient).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "OS/linuxhlp.h"
#include "OS/task.h"
#include "OS/locks.h"

class SocketServer : public Task {
 public:
  // Descriptors 0 to kRelaySize - 1 can be relayed; a client or partner of
  // a higher number is refused (both closed, the refusal logged).
  static constexpr int kRelaySize = 150;
  static constexpr unsigned kStackSize = 4096;
  // Pause before the listening socket is made again after a failure.
  static constexpr unsigned kRetryMs = 20000;
  // Bytes relayed per read.
  static constexpr size_t kReadSize = 81;
  // Most bytes FromClient may answer to one read.
  static constexpr size_t kReplyRoom = 512;
  // Most bytes ToClient may add to the doubled bytes of one read (a
  // command to the client put before them).
  static constexpr size_t kToClientExtra = 8;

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
  // Called in the server thread when the relay has closed a client's socket
  // (the client closed or reset the connection, a write to it failed, or
  // the server stopped), with the client's partner descriptor: still open,
  // or closed by the relay just before; -1 when the partner ended first.
  // The default does nothing.
  virtual void ClientGone(int partner);
  // Called in the server thread with the bytes just read from the client
  // socket `socket` (n at most kReadSize), before they go to its partner:
  // rewrites bytes[0, n) in place and returns how many of them go; may put
  // an answer for the client in reply[0, kReplyRoom), its length in
  // *replyLen (0 on the call), which goes to the client after what is on
  // its way to it already. The default passes them all and answers nothing.
  virtual size_t FromClient(int socket, uint8_t* bytes, size_t n, uint8_t* reply, size_t* replyLen);
  // Called in the server thread with the bytes just read from `partner`, the
  // partner of client socket `socket` (n at most kReadSize), before they go
  // to the client: writes what goes to out (room for 2 * n + kToClientExtra
  // bytes) and returns its length. The default copies them.
  virtual size_t ToClient(int socket, int partner, uint8_t const* bytes, size_t n, uint8_t* out);

  // Descriptor numbers below kRelaySize that are free now: how many more
  // descriptors could still be relayed. A snapshot (other threads open and
  // close descriptors too); any thread.
  static int FreeRelayDescriptors();

  unsigned short Port() const { return port; }
  // Port (host order) that the server listens on; 0 while it does not.
  unsigned short BoundPort() const { return boundPort.load(); }
  // Waits (real time) until the server listens; false on time-out.
  bool WaitListening(long timeoutMs);
  // Waits (real time) until the first try to listen has ended, well or not;
  // false on time-out.
  bool WaitFirstTry(long timeoutMs);
  // Why the last try to listen failed (the call and the system's reason,
  // e.g. "bind: Permission denied"); empty once it listens.
  std::string ListenFailure();
  // The address to listen on (network byte order).
  uint32_t Address() const { return address; }
  // The pause (ms) before the next try after a failure.
  unsigned RetryDelay() const { return retryMs.load(); }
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
  // why: the failure's text, or empty.
  int OpenListener(std::string& why);
  void SetBound(unsigned short p);
  void NoteTry(std::string const& why);
  bool Pause(unsigned ms);   // false when stopping

  unsigned short const port;
  uint32_t const address;
  std::atomic<unsigned short> boundPort{0};
  std::atomic<unsigned> retryMs{kRetryMs};
  std::atomic<bool> stopping{false};
  int wake[2] = {-1, -1};   // written by Stop to wake the thread
  Semaphore pause{0, 1};
  Mutex boundLock;
  std::condition_variable_any boundCv;
  // Guarded by boundLock.
  bool tried = false;
  std::string failure;
};
