// Remote owners of this node's devices: command 1 (QalZelAgCmd), the
// records that stand for the owning clients (QalAgentServerX), the handler
// that hands values and paint states of owned devices to their owners
// (QalAgentHandler) and, on the owner's side, the sink that applies them
// to the proxies (QalAgentHandlerSink).
//
// Wire forms (letters of qaldata.h; the handle is a QalSignalHandle of a
// device of the serving node):
//   1/0 owner       w handle, [s owner name] -> i Status() when taken or
//                   released, else -1 (no name: release)
//   1/1 write       w handle, r value, [w time] -> empty (no time:
//                   DirectWrite; time: TrigWrite; both checked)
//   1/2 negotiate   w handle, s text, b code -> i Negotiate(code, text)
//   1/3 notify      w handle, b code (bit 7 on) -> empty
//   1/4 sink ack    i request id, i result -> empty (not taken: refused)
// Agent sink telegram (misc multicast code 256): "birww" kind (0 value,
// 1 paint), request id, value, CompactGlobalTime of the time to apply,
// device handle.
//
// An owner is a client connection; its record is connected as the
// "Owner" (connection 1) of each device it took and is named "<port>/
// <address> .. <owner name>" (the owner name's control bytes, DEL and bytes
// above 7E as "\xHH"; at most 47 characters; a longer name is refused with
// "device not found", and so is a client already removed).
// When the client connection is lost every device it owned is written 0.0
// (DirectWrite) and released and the domain event 3250 is written once, on
// the low delegate worker one device per step (a lost-client handler,
// qalendpoint.h, which no number of clients lost at once can drop).
//
// Only the client whose record owns a device writes, negotiates and
// notifies it by command 1; any other client is refused ("false
// returned"). A write passes the checks of every set-point write, as a
// write of command 0 does: the blocking flags, then the owner's access test
// (the owner record's, or an interlocker's for its members); with a time it
// is TrigWrite, without one DirectSet (the same checks, put on at once). A
// write is answered empty only when it landed: a refused TrigWrite or
// DirectSet (a device without a set point, or one that refused the value;
// they say why on a ZelClampNote) answers "false returned". A sink
// acknowledgement (1/4) is taken only from the client the pending request
// went to and for its id; any other is refused ("false returned") and
// changes nothing.
//
// Threads: command 1 runs on the high delegate worker. The record list
// mutex is held only while searching or binding, never across a device
// call. Sink requests are served one at a time: each waits up to 500 ms
// for the acknowledgement of its own id from its owner.
#pragma once

#include <cstdint>

#include "Zel4/Calib/calibrator.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Qal/qaldevcmd.h"
#include "Zel4/Qal/qalendpoint.h"
#include "Zel4/Qal/zelmcast.h"

class QalZelAgCmd {
 public:
  static qal_err ExecuteRequest(QalDataSender& sender, const QalData& request);
  // Installs command 1 at priority 1 and the clean-up of lost clients.
  static bool Install();

  // ---- client calls to the node of the record's path (QalCmd::Execute
  // rules). The record's handles are those the node gave (DevCreatData).
  // Sub 0 with the proxy handle: takes ownership in the name, or releases
  // it with a null name; the reply's integer, -1 without handle or number.
  static int32_t AgentSetOwner(const DevCreatData& record, const char* name);
  // Sub 1 with the device handle; false without handle or on failure.
  // noReply: true once sent (for the regulator cycle).
  static bool AgentWrite(const DevCreatData& record, double value, const CompactGlobalTime* time,
                         bool noReply = false);
  // Sub 2; the reply's integer or -1.
  static int32_t AgentNegotiate(const DevCreatData& record, int code, const char* text);
  // Sub 3, the code or-ed with 128 when on.
  static qal_err AgentNotify(const DevCreatData& record, bool on, int code);
  // Sub 4 to the node of a server connection of this node.
  static qal_err AgentSinkAck(uint8_t server, int32_t id, int32_t result);
};

// One remote owner. Records are kept for the life of the process (newest
// first) and reused once free (no client).
class QalAgentServerX : public ZelDevice {
 public:
  static constexpr unsigned NameRoom = 47;

  const char* Name() const override { return m_name; }
  void Notify(bool, int) override {}
  // A set point of a device it owns passes when its own client asks for it
  // (commands 0 and 1) or a writer of this node does; one that another
  // client asks for is refused as every owned output refuses it (event
  // 3201).
  bool AccessTest(ZelDevice* requester, double value, uint32_t& time) override;

  // True when client may act on the devices this record owns: it is the
  // record's client.
  bool Admits(const QalClientConnection* client) const;
  // True when the client asking may write, negotiate and notify the device
  // by command 1: a device owned through command 1 answers to its owner's
  // client alone; any other device to every client.
  static bool MayAct(const QalClientConnection* client, ZelDevice* device);

  // Length of the name a client's owner name would give.
  static size_t NameLength(const QalClientConnection& client, const char* owner);
  // The client's record, else a free or new one bound to it (named, a
  // reference taken on the client). Null when the name would not fit.
  static QalAgentServerX* FindOrCreateX(QalClientConnection* client, const char* owner);
  // Connects the record as the device's owner; true when it is already.
  static bool TakeOwnerShip(QalAgentServerX* agent, ZelDevice* device);
  // Releases a device the client owns (forced: DirectWrite(0.0) first);
  // false when another owns it. Forced gives true.
  static bool FreeOwnerShip(QalClientConnection* client, ZelDevice* device, bool forced);
  // The record that owns the device, else null.
  static QalAgentServerX* OwnerOf(ZelDevice* device);
  // The client of a record (null: free) and its usage count.
  QalClientConnection* Client() const;
  int UsageCount() const;
  // Lost-client handler (qalendpoint.h): writes domain event 3250 once,
  // then releases the client's devices one per step, each written 0 first.
  static bool CleanupLost(QalClientConnection& client, QalClientConnection::LostState& state);

 private:
  template <class T, class... A>
  friend T* whole::Make(A&&... args);
  // Named before it is published.
  explicit QalAgentServerX(const char* name);
  friend struct AgentList;
  QalClientConnection* m_client = nullptr;   // under the list mutex
  int m_usage = 0;                           // under the list mutex
  bool m_cleaning = false;                   // a clean-up of its lost client runs
  char m_name[NameRoom + 1] = {};
  QalAgentServerX* m_next = nullptr;
};

// Hands values and paint states of devices owned through command 1 to
// their owners (the agent sink telegram) and waits for their answer.
class QalAgentHandler : public DeviceHandler {
 public:
  static constexpr long AckWaitMs = 500;

  int ApplyValue(ZelDevice* device, double value, long time) override;
  int ApplyPaint(ZelDevice* device, double value, long time) override;

  // -1 for a device without remote owner (nothing sent); 1 when the owner
  // acknowledged this request with 1 in time, else 0.
  static int SendSinkMulticast(int kind, ZelDevice* device, double value, long time);
  // An owner's acknowledgement (command 1/4) from client: taken (true)
  // only while a request waits, from the client it went to and for its id.
  static bool set_acknowledge(const QalClientConnection* client, int32_t id, int32_t result);
  // The one handler, made with the first owner record.
  static QalAgentHandler& Instance();

  // How the telegram leaves (ZelMcast::MakeByCallback; tests put their
  // own).
  typedef bool (*TelegramSender)(unsigned code, ZelMcast::Callback callback, void* argument);
  static void SetTelegramSender(TelegramSender sender);   // null: the default
};

// The owner's side: applies a received agent sink request to the proxy of
// the device and answers with 1/4. The proxies belong to the layer above
// (qaldev.h), which hands in how one is found by its server connection and
// device handle when it installs the sink.
class QalAgentHandlerSink : public ZelMcastSink {
 public:
  // The proxy device of a server connection's device handle, else null.
  typedef ZelDevice* (*ProxyFinder)(uint8_t server, QalSignalHandle handle);

  void OnParamChanged(const QalPath&, const char*, unsigned, double, unsigned short) override {}
  void OnMiscMcastReceive(const QalPath& path, unsigned code, const QalData& telegram,
                          unsigned position) override;
  // Reads one request and answers it; nothing when no proxy matches.
  static void HandleDevHandleMcast(uint8_t server, const QalData& telegram, unsigned position);
  // Made and joined once; finder is kept (null: no proxy is ever found).
  static void Install(ProxyFinder finder);
};
