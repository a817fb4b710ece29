// Log and endpoint-event multicast: every node multicasts its text-log
// lines and event-log events (telegram kind 2) and the connect and
// disconnect events of its server connections (kind 1). A node that
// receives them forwards them to its other networks and hands them to its
// local receivers (QalLogMcastReceiver), e.g. the log printer.
//
// Telegrams (header byte = kind; values in the codec's letters):
//   kind 1: "s" path of the node whose connection changed, "b" event (< 255)
//   kind 2, text line: "s" path, "b" severity | 128, "u" seconds,
//           "u" nanoseconds, "s" source, "s" text
//   kind 2, event: "s" path, "b" module (< 128), "u" seconds,
//           "u" nanoseconds, "i" type, "i" code, then per argument "b" its
//           letter and the value ("d" real, "i" integer, "s" text)
// A text line's source and text leave the node escaped (escape_text, cut to
// the text log's 31 and 127 characters), so that no listener's screen is
// steered by what a record quotes from outside. An event's arguments leave
// as they were posted: the main computer reads them as data (a device's
// name is how it knows the device); every printer escapes them.
//
// The network side (sending on every server, forwarding to the other
// networks) is reached through hooks the endpoint layer installs; without
// them telegrams are only built and delivered locally.
//
// Threads: text lines are sent from the text log's task, events from the
// thread that posts them; received telegrams are decoded on the caller's
// thread (the transport hands them over on a delegate worker). Receivers
// are called under the receivers' mutex: a receiver must not add or remove
// receivers from inside ReceiveLog or ReceiveEvt.
#pragma once

#include <cstdint>

#include "Zel4/Qal/qaldata.h"

class QalLogMcast {
 public:
  static constexpr uint8_t kKindEndpointEvent = 1;
  static constexpr uint8_t kKindLog = 2;
  static constexpr unsigned kMaxArgs = 5;

  // One received or sent record.
  struct Message {
    bool event = false;
    uint32_t sec = 0;    // real-time clock
    uint32_t nsec = 0;
    // event
    int32_t type = 0;
    uint8_t module = 0;
    int32_t code = 0;
    unsigned count = 0;
    struct Arg {
      char tag;        // 'f' real, 'd' integer, 's' text, else unknown
      int32_t i;
      double f;
      char s[64];
    } args[kMaxArgs] = {};
    // text line
    int severity = 0;
    char source[32] = "";
    char text[128] = "";
  };

  // Sends a telegram on every server except those of the port named
  // (empty: all networks).
  using SendHook = void (*)(const QalData& telegram, const char* port);
  // Forwards a received telegram to the other networks: the path read from
  // it gets the receiving connection's index put in front.
  using ForwardHook = void (*)(uint8_t hop, const QalData& telegram, const char* port);
  // Local delivery (path of the origin node, record).
  using LocalHook = void (*)(const QalPath& path, const Message& message);
  static void SetSendHook(SendHook hook);
  static void SetForwardHook(ForwardHook hook);
  static void SetLocalHook(LocalHook hook);
  static SendHook GetSendHook();

  // Makes the one sink of text-log records and event-log events that
  // multicasts them; a second call does nothing.
  static void Initialize();

  // Builds the kind-2 telegram of a record (pooled message, caller frees).
  static QalData* Build(const Message& message);
  // A received kind-2 telegram: forwarded to the other networks first;
  // decoded and handed to the local hook only when one is set.
  static void ReceiveMcast(const QalData& telegram, uint8_t connection, const char* port);
  // Decodes a kind-2 telegram; a telegram that does not decode exactly
  // gives the text record "mcast decode failure" (severity 3, "qal/log").
  static void Decode(const QalData& telegram, uint8_t connection, QalPath& path, Message& message);
  // Hands a record of this node to the networks and the local receivers.
  static void Publish(const Message& message);
};

// A receiver is reached by the delivering threads only between Publish
// (made through whole::Make or whole::Held) and Retire, never while it is
// being built or destroyed.
class QalLogMcastReceiver {
 public:
  QalLogMcastReceiver();
  // Leaves the receivers' list if it is still there.
  virtual ~QalLogMcastReceiver();
  // Joins the receivers' list (once); the first receiver makes local
  // delivery reach the receivers.
  void Publish();
  // Leaves the list; once it returns no delivery reaches the receiver.
  void Retire();
  QalLogMcastReceiver(const QalLogMcastReceiver&) = delete;
  QalLogMcastReceiver& operator=(const QalLogMcastReceiver&) = delete;

  virtual void ReceiveLog(const QalPath& path, const QalLogMcast::Message& message);
  // Endpoint event: 0 created, 1 online, 2 offline, 3 removed.
  virtual void ReceiveEvt(const QalPath& path, int event);

 private:
  friend class McastForwarder;
  QalLogMcastReceiver* next = nullptr;
  bool joined = false;   // under the receivers' mutex
};

class McastForwarder {
 public:
  // Every receiver's ReceiveLog.
  static void LogReceive(const QalPath& path, const QalLogMcast::Message& message);
  // Sends the kind-1 telegram on every server but those of port (when the
  // send hook is set), then every receiver's ReceiveEvt.
  static void EventReceive(const QalPath& path, int event, const char* port);
  // A received kind-1 telegram (its path behind the connection index).
  // False for another kind or event 255 (a decode error, logged).
  static bool ReceiveEventTelegram(const QalData& telegram, uint8_t connection, const char* port);
};
