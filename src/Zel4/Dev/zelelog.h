// Domain event log: devices post events from any thread, including the
// regulator thread, without ever waiting for their delivery. Each event is
// packed into a small big-endian message, repeats of a quick event within
// 12 s are merged away, and the message is queued in a 512-byte ring. The
// task "Zel Elog" takes the messages out in posting order and hands them to
// every ElogSubscriber of the event log as module 13.
//
// Devices travel in messages as their 32-bit handle (ZelDevice::Handle()),
// never as a pointer, so the layout is the same on every target.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "OS/elog.h"
#include "OS/linuxhlp.h"
#include "OS/task.h"
#include "Zel4/Dev/zelcodes.h"

class ZelDevice;

// One event as queued. Layout (big-endian):
//   0  4  time in ms (linuxHlpClockMs) when the event was posted
//   4  2  event code
//   6  1  high 4 bits event type, low 4 bits kind (1 quick, 0 slow)
//   7  1  quick: signal number (low 8 bits)
//   8  4  quick: device handle
//   7 ..  slow: packed arguments (TagVaListPackVaList), at most 113 bytes
class MessageBuf {
 public:
  static constexpr unsigned kQuickSize = 12;
  static constexpr unsigned kHeadSize = 7;
  static constexpr unsigned kMaxArgBytes = 113;
  static constexpr unsigned kMaxSize = kHeadSize + kMaxArgBytes;   // 120
  static constexpr int kModule = kZelElogModule;
  static constexpr unsigned kKindQuick = 1;
  static constexpr unsigned kKindSlow = 0;

  // A quick message (12 bytes).
  void pack(uint32_t time, int code, int type, uint32_t device, int signal);
  // A slow message; false (nothing usable) when an argument letter is not
  // 'd', 'i', 's' or 'f', or the packed arguments exceed 113 bytes. The
  // letters are those of the event log: 'd' and 'i' take an int, 'f' a
  // double, 's' a text.
  bool pack(uint32_t time, int code, int type, char const* argTypes, va_list args);
  // Takes a message as read from the stream; false when len is not a
  // possible message length (too short, or a quick message not 12 bytes).
  bool assign(uint8_t const* bytes, unsigned len);

  // Turns the message into its event and delivers it (notify_all). A quick
  // message carries one text: the device name, and "/" with the signal name
  // when the signal is not 3, cut to 31 characters. A slow message whose
  // arguments cannot be rebuilt is dropped ("unpack valist fail"): false.
  bool unpack();
  // ElogSubscriber::NotifyAll(time, 13, type, code, count, args).
  void notify_all(int count, TagVaList* args) const;

  uint32_t Time() const;
  int Code() const;
  int Type() const;
  bool IsQuick() const;
  int Signal() const;        // quick only
  uint32_t Device() const;   // quick only: the handle
  uint8_t const* Bytes() const { return data; }
  unsigned Size() const { return len; }

  // Differs when the device or the code word at offset 4 (code, type, kind,
  // signal) differs.
  friend bool operator!=(MessageBuf const& a, MessageBuf const& b);

 private:
  uint8_t data[kMaxSize] = {};
  unsigned len = 0;
};

// Quick messages seen within the last 12 s: a repeat is merged away. The
// ring has a fixed number of nodes, allocated once, so that a post never
// allocates memory and never searches an unbounded list; when every node
// holds a message younger than 12 s the oldest is given up (that message
// may then be delivered again, never lost).
class RecentList {
 public:
  static constexpr unsigned kNodes = 256;
  static constexpr uint32_t kWindowMs = 12000;

  // True when m is new (remembered now); false for a repeat within 12 s.
  bool Append(MessageBuf const& m);
  // Forgets the message remembered by the last Append that returned true,
  // when it was m (its delivery failed, so a repeat must get through).
  void Forget(MessageBuf const& m);
  void Clear();
  unsigned Count();   // messages remembered, expired ones included
  // The list's mutex (recursive): held by a poster from Append until its
  // message is queued.
  Mutex& Lock() { return lock; }

 private:
  struct Node {
    uint8_t bytes[MessageBuf::kQuickSize];
  };
  Mutex lock;
  Node nodes[kNodes] = {};
  unsigned write = 0;    // next node to fill
  unsigned oldest = 0;   // oldest remembered node (== write: none)
};

// Byte ring of 512 bytes holding messages as a length byte and the message
// bytes; one byte always stays free. Any number of writers (under the
// stream mutex, never waiting for space: a message that does not fit is
// dropped), one reader (the task), which takes no lock.
//
// The reader sleeps on an event descriptor that a writer signals only when
// the reader has said it is about to sleep. A writer therefore never shares
// a lock with the low-priority reader: a reader preempted at any point
// cannot hold up a writer running at the regulator's priority.
class MessageStream {
 public:
  static constexpr unsigned kSize = 512;

  MessageStream();
  ~MessageStream();
  MessageStream(MessageStream const&) = delete;
  MessageStream& operator=(MessageStream const&) = delete;

  // Queues len bytes; false (dropped, counted) when the ring lacks len + 1
  // free bytes. Never waits for the reader, and never logs: the reader
  // reports drops (TakeUnreported), so that a writer does not even touch
  // the text log's queue.
  bool append(void const* data, unsigned char len);
  // Waits for the next message and copies it into buf (at least 255 bytes);
  // returns its length, or 0 when woken without a message (Wake).
  int get_next_message(unsigned char* buf);
  // As above, waiting at most timeoutMs (real time; 0 polls); 0 on time-out.
  int get_next_message(unsigned char* buf, long timeoutMs);
  // Wakes the reader without a message (its next wait returns 0 at once
  // when the ring is empty).
  void Wake();

  unsigned Free() const;          // bytes a writer may still use
  uint32_t Dropped() const { return dropped.load(); }
  // Drops since the last call (for the reader to report).
  uint32_t TakeUnreported() { return unreported.exchange(0); }
  void ResetCounters();

 private:
  int Take(unsigned char* buf);
  void Kick();

  uint8_t ring[kSize] = {};
  std::atomic<unsigned> readIdx{0};
  std::atomic<unsigned> writeIdx{0};
  std::atomic<bool> readerWaiting{false};
  std::atomic<bool> wakeRequest{false};
  std::atomic<uint32_t> dropped{0};
  std::atomic<uint32_t> unreported{0};
  Mutex lock;                            // writers only
  int eventFd = -1;
};

class ZelElog : public Task {
 public:
  // Event types, as those of the event log.
  enum Type { Info = 1, Warning = 2, Error = 3, Debug = 4 };

  // The domain's event codes (zelcodes.h), also as ZelElog::ClipMax etc.
  using QuickEvent = zelevent::QuickEvent;
  using SlowEvent = zelevent::SlowEvent;
  using enum zelevent::QuickEvent;
  using enum zelevent::SlowEvent;

  // Creates the message stream (once per process) and starts "Zel Elog".
  // One instance at a time.
  explicit ZelElog(int priority);
  ~ZelElog() override;

  // Posts a quick event; never waits for delivery. A repeat of the same
  // event (code, type, device, signal) within 12 s is merged away.
  static void Send(Type type, QuickEvent code, ZelDevice const* dev, int sig);
  // Posts a slow event; never merged.
  static void Send(Type type, SlowEvent code, char const* argTypes, ...);
  static void SendV(Type type, SlowEvent code, char const* argTypes, va_list args);

  // Counters since start (or ResetCounters): events delivered to the
  // subscribers, quick repeats merged away, events dropped (ring full, too
  // large, not unpackable, or posted before the stream exists).
  static uint32_t Delivered();
  static uint32_t Merged();
  static uint32_t Dropped();
  static void ResetCounters();
  // Forgets every remembered quick event (a repeat is then delivered again).
  static void ClearRecent();

  void Main() override;

 private:
  static void Post(MessageBuf const& m, bool quick);
  // Logs the drops of posters since the last call (posters never log).
  void ReportDrops(MessageStream* stream);

  std::atomic<bool> stopping{false};
  bool fullLogged = false;     // "append : out of space" was logged ...
  uint32_t fullLogTime = 0;    // ... at this ms
};
