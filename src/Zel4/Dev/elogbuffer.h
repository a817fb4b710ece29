// The "zel" sub-command "elog": keeps the latest events of the event log
// for inspection from the shell.
//
// ElogBuffer subscribes to the event log and keeps each event, its
// arguments as text, in a mailbox of a fixed number of slots. Posting never
// blocks: when the mailbox is full the oldest event is dropped and counted.
// "zel elog" takes every kept event out and prints it, oldest first.
//
// Threads: Notify runs in the posting thread (the "Zel Elog" task for device
// events, a loading shell session for configuration errors, any thread for
// other modules); Execute runs in the shell session that typed the line.
// The mailbox serialises them; posters are serialised among themselves by a
// short lock that is never held while anything else is waited for.
//
// Ownership: made once during start-up (ElogBufferInit) and kept until the
// process ends; a test may destroy one it made last.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "OS/elog.h"
#include "OS/mailbox.h"
#include "Zel4/Dev/zelcmd.h"
#include "OS/locks.h"

class ElogBuffer : public ZelCmd, public ElogSubscriber {
 public:
  static constexpr unsigned kArgs = 5;      // argument texts kept per event
  static constexpr unsigned kArgText = 64;  // bytes per argument text, NUL included

  // One kept event (336 bytes).
  struct Slot {
    int32_t module;
    int32_t type;
    int32_t code;
    char args[kArgs][kArgText];
    int32_t count;  // argument texts used
  };

  // Registers the sub-command "elog" (help "elog - dump latest messages")
  // and subscribes to the event log; keeps the latest `slots` events.
  explicit ElogBuffer(unsigned slots);
  ~ElogBuffer() override;

  // Keeps the event; when the mailbox is full, drops the oldest kept event
  // and counts it. Never waits for the shell.
  void Notify(uint32_t time, int module, int type, int code, int count, TagVaList* args) override;

  // "zel elog [check]": "node %d messages:\n", then "buf empty\n" (result
  // 0) or every kept event as "unit=<module>, <info|warn|error|unknown
  // type=N>, code=<code>[, argN=<text>]...\n", oldest first, each text
  // escaped (escape_text). With "check"
  // (word 2) stops after the first event with result 1. After the last
  // event, when events were dropped, "\nthese are the latest messages (%d
  // has been lost)\n" and the count starts again. Result 0.
  int Execute(TokenList& words, FILE* in, FILE* out) override;

  // Events dropped since the last full dump.
  static unsigned Lost() { return lost.load(std::memory_order_relaxed); }

 private:
  MailBox box;
  const unsigned capacity;   // slots of the box
  Mutex posters;  // one Notify at a time drops and retries
  static std::atomic<unsigned> lost;
};

// Makes the sub-command with 10 slots on the first call; returns it.
ElogBuffer* ElogBufferInit();
