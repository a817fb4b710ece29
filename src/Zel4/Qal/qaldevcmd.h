// Device access over QAL: command 0 (QalZelPriCmd: read and write single
// signals and parameters) and command 258 (QalZelDevCmd: list devices,
// signals and connections, find or create a device and hand out signal
// handles, subscribe signals), the handle table of exported signals
// (ZelDevMap) and the result record of a name resolution (DevCreatData).
//
// Wire forms (letters of qaldata.h; every request body starts with the
// sub-command byte, every reply with the request's header byte):
//   0/0 read        s device, b index            -> r value (empty when the
//                                                    device refuses the read)
//   0/1 write       s device, b index, r value, [w time]   -> empty
//   0/2 by handle   w handle, r value, [w time]            -> empty
//   0/3 read names  s device, s name             -> r value
//   0/4 write names s device, s name, r value, [w time]    -> empty
//   258/0 devices   s start name ("" first)      -> per device "bis" fixed,
//                                                    status, name; "b" 2 when cut
//   258/1 signals   s device -> "i" status; per readable signal "bbsr";
//                   per readable parameter "bbsr" with bit 6 (defaults,
//                   then "rrr" default, min, max) or bit 7 in the number
//   258/2 conns     s device, i mode (1: from "Owner") -> per conn "ssb"
//   258/3 names     s device -> one "s" per name of signals 67, 68, ...
//   258/4 find      s name, i want-text -> "swwbbbs" path, handle, proxy
//                   handle, signals, parameters or code, virtual node, text
//   258/5 subscribe w handle, b signal (bit 7 on) -> empty or error
// The time word is a CompactGlobalTime, taken only when bytes are left and
// never for a parameter write; absent it gives the local time 0. A value
// or a time word cut short by the end of the request is "invalid request"
// and nothing is written.
//
// Index byte of 0/0 and 0/1: 1..127 address a signal; bit 7 marks a
// parameter, the index becoming SignalLast() + (byte & 127). An index above
// SignalLast() and at most 99 addresses parameter index - SignalLast(); a
// marked parameter that lands above 99 answers "signal not found"; any
// other index addresses a signal. Index 0 of a read gives Status() / 4096.
//
// Threads: command 0 runs on the high delegate worker, 258 on the low one
// (a request that wants no reply runs in the receiving thread); devices
// take their own locks. The hook setters are for start-up.
#pragma once

#include <cstdint>

#include "OS/rtc.h"
#include "Zel4/Qal/qalcmd.h"
#include "Zel4/Qal/qaldata.h"

class ZelDevice;

// Handle of an exported device signal: bits 15-5 the slot number + 1 in the
// handle table, bits 4-0 the signal 0..31. Below 32: no device; 65535: no
// handle.
typedef uint16_t QalSignalHandle;
constexpr QalSignalHandle QalNoHandle = 65535;

// Creation text of a name resolution: at most 78 characters. An append that
// would make it longer leaves the text as it was and clears Fitted().
class DevCreatBuf {
 public:
  static constexpr unsigned MaxText = 78;
  DevCreatBuf();
  void Append(const char* text);
  const char* c_str() const { return m_buf; }
  bool Fitted() const { return m_buf[79] != 0; }

 private:
  char m_buf[80];
};

// Result of resolving a device name. code: the parameter count when below
// 128 (resolved), 253 unresolved, 254 the configuration was loading and the
// device does not exist yet, 255 the creation text did not fit.
struct DevCreatData {
  static constexpr uint8_t Unresolved = 253;
  static constexpr uint8_t Loading = 254;
  static constexpr uint8_t Failed = 255;

  QalPath path;              // QalPath::Myself for this node
  uint32_t vnode = 0;        // virtual node number (sent as a byte)
  QalSignalHandle handle = 0;   // device handle (signal 0)
  uint16_t proxy = 0;        // proxy handle
  uint8_t signals = 0;       // signal count
  uint8_t code = Unresolved;

  bool ok() const { return code < 128; }
  bool failed() const { return code == Loading || code == Failed; }
  bool unresolved() const { return code == Unresolved; }

  // Resolver of names of devices on other nodes: fills the result, or
  // leaves code 253 for names it does not serve; text may be null. The
  // default leaves everything.
  typedef void (*RemoteResolver)(DevCreatData& result, const char* name, DevCreatBuf* text);
  // Index of the server connection of a port and an address name; 0 none
  // (the default).
  typedef uint32_t (*VirtualNodeLookup)(const char* port, const char* address);
  // Proxy handle of a device of another node (its path, handle and signal
  // count); 0 when none (the default).
  typedef uint16_t (*ProxyHandle)(const QalPath& path, QalSignalHandle handle, uint8_t signals);
  static void SetRemoteResolver(RemoteResolver hook);     // null: the default
  static void SetVirtualNodeLookup(VirtualNodeLookup hook);
  static void SetProxyHandle(ProxyHandle hook);
  static void remote_find_or_create(DevCreatData& result, const char* name, DevCreatBuf* text);
  static uint32_t virtual_node_lookup(const char* port, const char* address);
  static uint16_t find_or_create_proxy(const QalPath& path, QalSignalHandle handle, uint8_t signals);
};

// The same record for this node with all other fields 0.
struct DevPathData : DevCreatData {
  DevPathData() { code = 0; }
};

// Handle table of exported signals: 2047 usable slots, each a local device
// (kind 1) or a record of another node's device (kind 0, held for the
// subscription layer). A local device keeps its slot for the life of the
// process; local devices are held by their ZelDevice handle, so a slot of a
// destroyed device resolves to nothing. Slot writes and walks take one
// recursive mutex; find_existing reads a slot without it (the fields are
// atomic).
class ZelDevMap {
 public:
  // Slot number + 1 must fit bits 15-5, so the last of 2048 slots is never
  // used (its handle would be 65536).
  static constexpr unsigned Slots = 2047;

  // The handle of the device's slot, taking the first free slot when it has
  // none; 0 for null or a full table.
  static QalSignalHandle find_or_create(ZelDevice* dev);
  // The local device of the handle's slot; null below 32, for 65535, an
  // empty slot, a kind-0 slot or a destroyed device. signal gets handle & 31.
  static ZelDevice* find_existing(QalSignalHandle handle, int* signal = nullptr);
  // A kind-0 slot holding record (owned by the caller); 0 when full.
  static QalSignalHandle put_remote(void* record);
  // The record of a kind-0 slot, else null.
  static void* remote(QalSignalHandle handle);
  // Empties a kind-0 slot (a lost connection).
  static void free_remote(QalSignalHandle handle);
  // Slots in use.
  static unsigned Used();

  // True for proxy devices of other nodes; the default answers false.
  typedef bool (*AgentTest)(const ZelDevice* dev);
  static void SetAgentTest(AgentTest test);   // null: the default
  static bool IsAgentDevice(const ZelDevice* dev);

  // Subscription of a signal for the data multicast by the client behind
  // sender; the error text is the reply. The default answers "invalid
  // client" (no client connections on this node).
  typedef qal_err (*SubscribeFn)(QalDataSender& sender, QalSignalHandle handle, int signal, bool on);
  static void SetSubscribe(SubscribeFn fn);   // null: the default

  // ---- subscriptions for the data multicast (qalsubscr.cpp)
  // Subscribes or unsubscribes a signal of a handle for a client: a client
  // connection, or any object that stands for a local user of the values
  // (a proxy device). The first subscriber of a signal subscribes it at its
  // source, the last one to leave ends that. Null or an error text.
  static qal_err Subscribe(const void* client, QalSignalHandle handle, int signal, bool on);
  // True when a client of the server (its index among this node's servers)
  // subscribed the signal.
  static bool IsSubscribed(uint8_t server, QalSignalHandle handle, int signal);
  // This node's handle of a signal handle of a server connection (server
  // 0: the handle itself); 0 when none. signal gets the local signal.
  static QalSignalHandle translate(uint8_t server, QalSignalHandle handle, int* signal);
  // Drops the records of the devices behind a lost server connection (path
  // prefix): their slots are emptied and their subscriptions ended.
  static void RemoteServerLost(const QalPath& path, unsigned* devices, unsigned* signals);
  // How a subscription reaches another node (server-connection index,
  // handle there, signal, on); null or an error text. The default answers
  // "remote subscribe unavailable".
  typedef qal_err (*RemoteSubscribeFn)(uint8_t server, QalSignalHandle handle, int signal, bool on);
  static void SetRemoteSubscribe(RemoteSubscribeFn fn);   // null: the default
  static qal_err RemoteSubscribe(uint8_t server, QalSignalHandle handle, int signal, bool on);

  // ---- proxies of other nodes' devices (qaldev.cpp installs these)
  // The proxy handle a proxy device is reached by (0: none, the default),
  // and the proxy device of such a handle (null: none, the default).
  typedef QalSignalHandle (*AgentToHandleFn)(const ZelDevice* dev);
  typedef ZelDevice* (*AgentFromHandleFn)(QalSignalHandle handle);
  static void SetAgentHandles(AgentToHandleFn to, AgentFromHandleFn from);   // null: the default
  static QalSignalHandle AgentDeviceToHandle(const ZelDevice* dev);
  static ZelDevice* AgentDeviceFromHandle(QalSignalHandle handle);
};

// Command 0.
class QalZelPriCmd {
 public:
  static qal_err ExecuteRequest(QalDataSender& sender, const QalData& request);
  // Installs command 0 at priority 1 (high delegate worker).
  static bool Install();

  // ---- client calls to the node of a path (QalCmd::Execute: any thread
  // but the transports' receiving threads; they wait for the reply)
  // Sub 0: the value of index (the index byte: 0 status, 1..127 a signal,
  // 128 + p parameter p); false when the reply holds no number.
  static bool ReadSignal(const QalPath& path, const char* device, unsigned index, double* value);
  // Sub 1 by name and index byte, with the time word when time is valid.
  static qal_err WriteSignal(const QalPath& path, const char* device, unsigned index, double value,
                             CompactGlobalTime time);
  // Sub 2 by the record's handle + signal, with the time word when time is
  // valid; "invalid handle" when the record has none. noReply: returns once
  // sent (for the regulator cycle, which never waits for a peer).
  static qal_err WriteSignal(const DevCreatData& record, int signal, double value, CompactGlobalTime time,
                             bool noReply = false);
  // Sub 5: the node's mark and the drop count of a signal (index byte 1 to
  // 127) of the device (ZelDevice::Drops). The mark is drawn at random as
  // the program starts: another mark is another run of the node, which
  // holds none of the writes the one before held. False when the node
  // gave no such answer.
  static bool ReadDrops(const QalPath& path, const char* device, unsigned index, uint32_t* mark,
                        uint32_t* drops);
  // This run's mark.
  static uint32_t NodeMark();
};

// The client whose request this thread carries out while it writes a
// device for commands 0 and 1: a device that a client owns through command
// 1 takes set points from that client alone, and its owner record's access
// test asks this. Scopes nest; none outside such a write (the shell, the
// cycles, timed jobs: writers of this node).
class QalClientConnection;
class QalRequester {
 public:
  explicit QalRequester(QalDataSender& sender);
  ~QalRequester();
  QalRequester(const QalRequester&) = delete;
  QalRequester& operator=(const QalRequester&) = delete;

  // The innermost scope of this thread, null when none.
  static const QalRequester* Current();
  // The client connection of the request; null for a sender that is none.
  QalClientConnection* Client() const { return m_client; }

 private:
  QalClientConnection* m_client;
  const QalRequester* m_outer;
};

// A list of devices that may outgrow one reply (258/0, and 263/0 of
// zelapp-nalb) is sent in parts. Before each entry the lister asks
// QalListFits with the size of its largest entry: once fewer bytes are left
// in the reply, the end mark "b" 2 is appended, the answer is false and the
// list stops there; the client asks again from the last name it got.
constexpr uint32_t QalListEntryMax = 100;
constexpr uint8_t QalListCutMark = 2;
bool QalListFits(QalData& reply, uint32_t entryMax = QalListEntryMax);

// Command 258.
class QalZelDevCmd {
 public:
  static qal_err ExecuteRequest(QalDataSender& sender, const QalData& request);
  // Installs command 258 at priority 0 (low delegate worker).
  static bool Install();
  // Asked before a proxy device is made for a name: false while the calling
  // thread resolves a name for a client of the same network port as
  // endpoint (no proxy back through the port the request came in on).
  static bool CreateAllowed(const QalDataSender& endpoint);
  // Asked before a name is resolved through a server connection: false
  // while the calling thread resolves a name for a client that is the very
  // node behind that connection (same network port and address). A name
  // that leads back to the node that asked would hold both nodes' workers
  // waiting for each other; any other client may resolve it.
  static bool ResolveAllowed(const QalDataSender& connection);

  // ---- client calls to the node of a path (as QalZelPriCmd's)
  // Sub 4: resolves name on that node into result (its path as that node
  // gives it). With text the creation text is asked for and appended; an
  // absent or oversized text makes the code 255. A failed call leaves code
  // 253 and gives the error.
  static qal_err FindOrCreateDevice(const QalPath& path, const char* name, DevCreatData& result,
                                    DevCreatBuf* text);
  // Sub 1: the signal list of the device (read from position 1).
  static QalRes ListSignals(const QalPath& path, const char* name);
  // Sub 2: the connection list, from connection 1 when all.
  static QalRes ListConnections(const QalPath& path, const char* name, bool all);
  // Sub 5 to the node of a server connection of this node; a signal of
  // 128 or more gives "invalid signal!" without sending.
  static qal_err SignalSubscribe(uint8_t server, QalSignalHandle handle, int signal, bool on);
};
