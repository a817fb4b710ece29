// The service code of a board device: its "TuneCode" parameter opens the
// device's tuning or service parameters for the session that gave the code,
// and for no other.
//
// The session is the calling thread's Requester (OS/requester.h): a shell
// session (console, telnet, the command pipes of the network) or a protocol
// client (its address and port, from its first request until the server
// forgets it after its silence). Only an admitted session may give a code:
// a write of TuneCode by a client that is not trusted, or by a thread that
// works for no session (start-up configuration, timed jobs), is refused and
// changes nothing.
//
// The codes are a setting (environment; whole numbers other than 0,
// separated by commas or blanks), read at each write of TuneCode. Unset,
// empty or unusable, it holds no code and nothing opens.
//
// A code of the setting opens the device for the writing session; any other
// value (0 among them) closes it for that session. The opening lasts until
// the session writes another value or ends. A read of TuneCode never shows
// the code: it reads 1 while the device is open for the reading session,
// else 0. kHolders sessions can hold the device open at once; when all
// places are held, a further one takes them in turn (the session it displaces
// has to give the code again).
//
// While the device is open for a protocol client's session, that client is
// kept (Requester::Keep): it never gives way to a new client of its server.
//
// Threads: any; Open is lock-free (atomic words), Give takes a short mutex
// (and under it the keep hook's).
#pragma once

#include <atomic>
#include <cstdint>

#include "OS/locks.h"

class ServiceCodeGate {
 public:
  static constexpr unsigned kHolders = 4;

  // setting: the name of the setting that holds the codes (a constant).
  explicit ServiceCodeGate(const char* setting) : setting(setting) {}
  ServiceCodeGate(ServiceCodeGate const&) = delete;
  ServiceCodeGate& operator=(ServiceCodeGate const&) = delete;

  // A write of TuneCode by the calling thread's requester: false (nothing
  // changed) unless the requester is admitted; else opens or closes the
  // device for its session, as above, and true.
  bool Give(double code);
  // True while the device is open for the calling thread's requester.
  bool Open() const;
  // What a read of TuneCode shows the calling thread's requester.
  double Shown() const { return Open() ? 1.0 : 0.0; }

  // True when value is one of the codes of the setting text (null: unset).
  static bool Listed(const char* settingText, double value);

 private:
  const char* const setting;
  Mutex giveMx;   // serialises Give
  std::atomic<uint64_t> holders[kHolders] = {};
  unsigned oldest = 0;   // under giveMx
};
