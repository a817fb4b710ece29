// Who the calling thread works for: the shell session that typed the line
// it runs, or the protocol client whose request it serves.
//
// A session is a number that is given once in the life of the process and
// never again: a shell session takes one when its loop starts, a protocol
// client connection when its record is taken for a new client. So a right
// that a session was given ends with the session: no later session, and no
// new client on the same address and port, can present its number.
//
// "admitted" tells whether the session may be given rights at all: every
// shell session is (it is typed on the console, on telnet after its login,
// on the board's own command pipes); a protocol client is when its address
// is one of the trusted senders.
//
// The requester is kept per thread: the session loop and the protocol's
// dispatch set it with a RequesterScope around the work they run; a thread
// that runs no such work (start-up, timed jobs, the regulator) acts for no
// session. Any thread.
#pragma once

#include <cstdint>

struct Requester {
  uint64_t session = 0;   // 0: no session
  bool admitted = false;

  bool Admitted() const { return session != 0 && admitted; }

  // A number for a new session: never 0 and never given before.
  static uint64_t NewSession();
  // A right given to a session that outlives the request that gave it (a
  // service code it opened): on when given, off when it goes. The protocol
  // whose client the session stands for keeps that client meanwhile (the
  // hook; none: nothing). Any thread.
  typedef bool (*KeepHook)(uint64_t session, bool on);
  static void Keep(uint64_t session, bool on);
  static void SetKeepHook(KeepHook hook);
  // The calling thread's requester.
  static Requester Current();
};

// Makes the calling thread work for a requester until the scope ends; the
// requester it worked for before comes back then.
class RequesterScope {
 public:
  explicit RequesterScope(Requester who);
  ~RequesterScope();
  RequesterScope(RequesterScope const&) = delete;
  RequesterScope& operator=(RequesterScope const&) = delete;

 private:
  Requester before;
};
