// QAL endpoints: the two sides of the protocol on a node.
//
// Server side: one QalServer per network port (a UDP interface, a DeviceNet
// port) and one QalClientConnection record for every client that talks to
// it. Client side: QalServerConnections to the servers of other nodes,
// numbered 1..31 by the index that the hop bytes of a QalPath name, made by
// the transports' creators (QalServerConnection::Creator); QalDataReceivers
// wait on them for replies (by transaction id) and multicasts.
//
// Every endpoint carries an address, traffic logs, an online flag and
// raises events (created, online, offline, removed) that subscribers get on
// the high delegate worker, never in a transport thread.
//
// Locks: one receiver mutex (recursive, QalDataReceiver::Lock) guards the
// receiver list, the transaction-id masks and the server-connection index
// mask; receivers' ReceiveData and ConnectionLost run while it is held.
// Endpoint lists are changed during start-up and by a server's transport
// thread; they are walked without a lock (an endpoint is linked before it
// is reachable and unlinked only by its destructor, which production code
// never runs for servers), except by multicasts: they take the servers
// under the list lock, and a server's most-derived destructor waits for
// them (StopMulticasts). Client records are read by other threads only as
// copies taken under the client pool lock (ClientViews).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "Zel4/Qal/qalcmd.h"
#include "Zel4/Qal/qaldata.h"

class Mutex;

// Kind of endpoint; one list per kind.
enum ep_type : uint8_t { EP_SERVER = 0, EP_SERVER_CONNECTION = 1, EP_CLIENT_CONNECTION = 2 };
// Events of an endpoint.
enum ep_event : uint8_t { EP_CREATED = 0, EP_ONLINE = 1, EP_OFFLINE = 2, EP_REMOVED = 3 };
const char* QalEventText(ep_event e);   // "created", "online", "offline", "removed"

// Traffic of one direction: bytes of the current period, bytes of the last
// full period (1000 ms), time of the last activity. Any thread.
class QalTxLog {
 public:
  // Adds the bytes and marks activity (0 bytes only marks activity).
  void LogActivity(uint32_t bytes);
  void LogActivity(uint32_t bytes, uint32_t nowMs);
  // True when activity was marked at or after since (ms, wrap-safe).
  bool ActiveSince(uint32_t since) const;
  bool EverActive() const { return m_any.load(); }
  uint32_t LastActivity() const { return m_last.load(); }
  uint32_t CurrentBytes() const { return m_current.load(); }
  uint32_t LastPeriodBytes() const { return m_lastPeriod.load(); }
  void Reset();   // no activity, no bytes

 private:
  std::atomic<uint32_t> m_current{0};
  std::atomic<uint32_t> m_lastPeriod{0};
  std::atomic<uint32_t> m_last{0};
  std::atomic<uint32_t> m_periodStart{0};
  std::atomic<bool> m_any{false};
};

class QalEndpoint : public QalDataSender {
 public:
  explicit QalEndpoint(ep_type kind);
  // Leaves its list. Must not run on the high delegate worker while events
  // of this endpoint are queued; elsewhere it waits until they have run.
  ~QalEndpoint() override;
  QalEndpoint(const QalEndpoint&) = delete;
  QalEndpoint& operator=(const QalEndpoint&) = delete;

  // Stores a changed flag and raises EP_ONLINE or EP_OFFLINE.
  virtual void ConnectionChanged(bool online);

  ep_type Kind() const { return m_kind; }
  const QalName& NetAddress() const { return m_address; }
  // The address for the firewall (the peer's for client connections).
  const QalName* PeerAddress() const override { return &m_address; }
  bool Online() const { return m_online.load(); }
  QalTxLog& TxLog() { return m_tx; }
  QalTxLog& RxLog() { return m_rx; }
  QalTxLog& McastLog() { return m_mcast; }

  // Log record from "qal-svr (<port>:<address>)" for a server, "qal-cln
  // (...)" for the other kinds.
  void LogEvent(int severity, const char* format, ...) override __attribute__((format(printf, 3, 4)));

  // A non-empty name becomes the address, the endpoint joins its list and
  // EP_CREATED is raised; an empty name raises EP_REMOVED.
  void FinalizeAddress(const char* name);
  // Joins the list of its kind (once).
  void AddToList();
  static QalEndpoint* First(ep_type kind);
  QalEndpoint* Next() const { return m_next.load(); }

  // Logs the event's text (severity 0) and queues every subscriber's call
  // to the high delegate worker.
  void RaiseEvent(ep_event e);
  // Events raised and not yet run by every subscriber.
  int PendingEvents() const { return m_pendingEvents.load(); }
  typedef void (*EventSubscriber)(QalEndpoint& endpoint, ep_event e);
  // Adds at the head of the one global list; never removed. Start-up.
  static void EventSubscribe(EventSubscriber fn);

  // The multicast hook (QalServer::DoMulticast once a server exists):
  // sends a message through every server whose port name differs from
  // skipPort (empty or null: all). False when no hook is set.
  typedef bool (*MulticastHook)(const QalData& message, const char* skipPort);
  static MulticastHook SetMulticastHook(MulticastHook hook);
  static MulticastHook GetMulticastHook();
  static bool Multicast(const QalData& message, const char* skipPort);
  // Passes on a multicast that came in through hop: the same header byte,
  // the message's path string (read at byte 1) with hop in front, the
  // remaining bytes; handed to the hook leaving out port. False without
  // hook, for a message without path string, and for one whose path has
  // no room for another hop (it came round a circle of connections).
  static bool MulticastForward(uint8_t hop, const QalData& message, const char* port);

 protected:
  // A reused record starts afresh: logs cleared, offline.
  void ResetState();
  // Leaves the list of its kind (the destructor does it too).
  void RemoveFromList();
  QalName m_address;

 private:
  static void RunEvent(void* arg);

  const ep_type m_kind;
  QalTxLog m_tx, m_rx, m_mcast;
  std::atomic<bool> m_online{false};
  std::atomic<bool> m_listed{false};
  std::atomic<QalEndpoint*> m_next{nullptr};
  std::atomic<int> m_pendingEvents{0};
};

class QalClientConnection;

// A server of one network port. Derived transports give NetworkPort,
// SendData (to the port's multicast destination), SendResponse and
// MakeAddress. Construction of the first server sets the multicast hook to
// DoMulticast and runs the server-families hook once (SetFirstServerHook).
class QalServer : public QalEndpoint {
 public:
  explicit QalServer(int netLevel);
  ~QalServer() override;   // tests only: forgets its clients

  // Sends a reply to one client; true when sent.
  virtual bool SendResponse(QalClientConnection& client, const QalData& reply) = 0;
  // The address text of a client with this second key.
  virtual QalName MakeAddress(uint32_t key2) const = 0;

  int NetLevel() const { return m_netLevel; }

  // The client with these keys (made on first contact: online, "client (%d)
  // added"); null while it is quarantined, and while a cap of
  // SetClientLimits keeps it out. request: the datagram carries a request
  // (not a keep-alive). Found through an index by keys, so the cost does
  // not grow with the number of clients. Transport thread.
  QalClientConnection* ConnectClient(int32_t key1, uint32_t key2, bool request = true);
  // Whether a client with these keys counts already (it asked before) and
  // is not quarantined; makes none. Transport thread.
  bool KnownClient(int32_t key1, uint32_t key2) const;
  // quarantineMs nonzero: the first call starts a quarantine and returns,
  // later calls return until it ends; then (or at once with 0) the client
  // is removed ("removing client (%d)", key 1 = -1, offline). Its record
  // is given back by ReleaseForgottenClients, not by a queued event, so a
  // full delegate queue cannot keep it in use. Transport thread.
  void ForgetClient(QalClientConnection& client, uint32_t quarantineMs);
  // Caps on clients: at most total records on this server and at most
  // perKey2 counted clients with the same second key (the peer's address);
  // 0 is no cap. With caps, a client of an untrusted peer (TrustedPeer)
  // counts from its first request: until then it is kept on probation and
  // is the first to go when a new counted client needs its record (the one
  // that came first goes first); a new client on probation finds room only
  // in a table that is not full.
  // Untrusted peers count at most total - TrustedReserve(total) clients,
  // so that the trusted peers always find room. When a new client would
  // go beyond the untrusted peers' count or its address's cap, a counted
  // client of that count is forgotten and gives its place to the new one:
  // clients that keep something (QalClientConnection::Keep) keep their
  // places only within KeptShare of the limit; while they take more, the
  // one of them silent longest (whose last datagram came first) gives
  // way, else the one silent longest of those that keep nothing. So a
  // sender that keeps something in every client, which costs it one
  // request each, holds at most that share. When the whole table is full
  // and no client is on probation (several trusted addresses, each within
  // its cap, may together take more than the records kept for them), an
  // untrusted peers' client gives way in the same way to any new counted
  // client. So a new client that counts always gets in while any
  // untrusted client is counted. Finding the client costs the same
  // whatever the number of clients (queues kept in the order of their
  // datagrams). Reaching a cap is logged once until the count falls below
  // it again.
  void SetClientLimits(unsigned total, unsigned perKey2);
  // The places of a limit that clients keeping something keep for sure:
  // half of them.
  static constexpr unsigned KeptShare(unsigned limit) { return limit / 2; }
  // Records kept for trusted peers: the default per-address cap (64, what
  // one trusted host may use at most; the main computer and the tools on
  // it use a few), at most half of total.
  static constexpr unsigned TrustedClientReserve = 64;
  static unsigned TrustedReserve(unsigned total) {
    return total / 2 < TrustedClientReserve ? total / 2 : TrustedClientReserve;
  }
  // Whether a peer of this second key is trusted (the firewall's list);
  // trusted clients count from their first datagram. Default: none.
  virtual bool TrustedPeer(uint32_t key2) const;
  // Clients not removed (the index's size), on probation or counted.
  unsigned ClientCount() const;
  // Clients counted (not on probation).
  unsigned CountedClients() const;
  // The clients not removed, in no order (a copy taken under the pool
  // lock). Transport thread.
  void Clients(std::vector<QalClientConnection*>& out) const;
  // What a listing shows of a client: a copy taken under the pool lock,
  // since the transport thread may free a record and take it again for
  // another client at any time.
  struct ClientView {
    bool online;
    QalName address;
  };
  // The clients not removed, newest record first. Any thread.
  void ClientViews(std::vector<ClientView>& out) const;
  // Gives forgotten clients' records back once every request they may have
  // queued on the delegate workers has run: a marker passes the high worker
  // and then the low one, which frees the records forgotten before it. The
  // markers chain while records wait; a refused queue is tried again on the
  // next call. ForgetClient calls it; transports call it from their tick.
  static void ReleaseForgottenClients();
  // Counts the bytes in the client's receive log; an empty message (a
  // keep-alive) ends there; else the request goes to QalCmd::HandleRequest
  // with the client as reply target.
  void HandleRequest(QalClientConnection& client, QalData& request);
  // SendResponse; true only when sent and the client is online (then the
  // server's transmit log counts the bytes). Any thread.
  bool SendClientResponse(QalClientConnection& client, const QalData& reply);
  // The transport's SendData, skipped for a non-empty message while the
  // server has no clients; true when sent.
  bool SendMulticast(const QalData& message);
  // The multicast hook: SendMulticast on every server whose port name
  // differs from port. True when at least one sent.
  static bool DoMulticast(const QalData& message, const char* port);
  // Keep-alives: an empty multicast when none went out since since, and an
  // empty message to every client not quarantined that got nothing since.
  void SendWdMcast(uint32_t since);
  // Walks the servers (null: the first).
  static QalServer* NextServer(const QalServer* previous);
  // Installs the server-side command families; run once by the first
  // server. Start-up sets it before making servers.
  static void SetFirstServerHook(void (*hook)());

 protected:
  // Leaves the server list and returns once no multicast that found the
  // server still sends through it. The most-derived destructor calls it
  // before the transport's parts go (another thread, such as the log
  // task, may be sending a multicast at that moment).
  void StopMulticasts();

 private:
  friend class QalClientConnection;
  struct ClientIndex;
  enum CapKind { None, TotalCap, Key2Cap, ShareCap };
  // Logs reaching a cap (nothing for None); null.
  QalClientConnection* LogCap(int cap, unsigned limit, uint32_t key2, bool gaveWay);
  static void IssueMarker();
  static void MarkerHighStep(void* arg);
  static void MarkerLowStep(void* arg);
  // Gives up the removal's reference (under the pool lock).
  static void ReleaseLocked(QalClientConnection& client);

  const int m_netLevel;
  ClientIndex* m_index;   // under the client pool lock
  std::atomic<int> m_mcastSenders{0};   // multicasts holding the server (taken under the list lock)
};

// The record of one client of a server. Pooled ("qal:client-list"), never
// freed: a record is free when it has no server. key1 -1 marks a removed
// client that waits for its last reference; the removal's own reference is
// given up on the low delegate worker behind a marker that passed the high
// one (QalServer::ReleaseForgottenClients), so a record is never taken
// again while one of the client's queued requests may answer. A removed
// client is sent nothing.
//
// Clean-up of a lost client: what belongs to a client elsewhere (its
// subscriptions, the devices it owns) is given back by lost-client
// handlers. A forgotten client goes on a list that the high delegate
// worker passes on once any request of the client that it was running has
// ended, and that the low worker then works through, one handler step at a
// time between its other work (side jobs of the workers). The list is
// linked through the records themselves and nothing is queued on the
// rings, so no number of clients lost at once can drop a clean-up. The
// clean-up holds a reference on the record until its last step.
class QalClientConnection : public QalEndpoint {
 public:
  // What one handler keeps between the steps of one client's clean-up
  // (zero at the start).
  struct LostState {
    uint32_t cursor;
    uint32_t count;
    uint8_t phase;
  };
  // One step on the low worker; true when the handler has finished with
  // the client.
  typedef bool (*LostHandler)(QalClientConnection& client, LostState& state);
  static constexpr unsigned MaxLostHandlers = 4;
  // Adds a handler (once per handler, before its first record of a client
  // exists); false when all places are taken. Any thread.
  static bool OnLost(LostHandler handler);
  // Clients forgotten whose clean-up has not ended.
  static unsigned LostPending();

  // What the client holds elsewhere, which a new client should not take
  // from it: a device it owns, a signal it subscribed, a request that
  // answers later (a relayed request, a shell line), a service code it
  // opened. Keep(true) for each such thing, Keep(false) when it goes. A
  // client that keeps something is put out for a new client at a cap only
  // while such clients take more than their share of the places
  // (QalServer::SetClientLimits); what it kept is then given back by the
  // lost-client handlers as for any lost client. Keep(true) fails,
  // keeping nothing, once the client has left its server's index
  // (removed, or chosen to give way), so nothing is bound to a client
  // after it was put out. Any thread (a short hold of the client pool
  // lock).
  bool Keep(bool on);
  unsigned Keeps() const;
  // The client whose record carries the session, if it is in its server's
  // index: Keep on it (a service code given for the session). False when
  // no such client. Any thread; walks the records.
  static bool KeepSession(uint64_t session, bool on);

  // A request of the client that answers later (a shell line) holds it:
  // the transport does not forget a held client for its silence, and its
  // silence counts again from the end of the last hold. Any thread.
  void Hold(bool on);
  bool Held() const { return m_holds.load() > 0; }

  // Through the server's SendClientResponse; counts its own transmit log.
  bool SendData(const QalData& reply) override;
  const QalName& NetworkPort() const override;

  QalServer* Server() const { return m_server.load(); }
  int32_t Key1() const { return m_key1.load(); }
  uint32_t Key2() const { return m_key2; }
  bool Quarantined() const { return m_quarantine.load() != 0; }
  bool Removed() const { return m_key1.load() == -1; }
  uint64_t Session() const override { return m_session.load(); }
  // Not counted yet: an untrusted peer that has sent no request (only with
  // caps on its server).
  bool OnProbation() const;

  // The client connection that is this reply target; null for others.
  static QalClientConnection* LookUp(QalDataSender& sender);
  // The clients of a server that are not removed.
  static QalClientConnection* FirstClient(const QalServer* server);
  QalClientConnection* NextClient() const;
  // +1 or -1; at 0 the record is free. Any thread.
  void IncrementRefCount(bool up);
  int RefCount() const { return m_refs.load(); }
  static void UsageInfoGet(uint32_t& total, uint32_t& inuse);

  // Sequence numbers of the UDP transport (the link's send mutex guards
  // the send counter).
  uint16_t m_sendSeq = 0;
  uint16_t m_expectSeq = 0;

 private:
  friend class QalServer;
  // Gives up one reference: true when it was the last, and the record is
  // then to be freed (FreeLocked, under the pool lock).
  bool DropRef();
  void FreeLocked();
  bool KeepLocked(bool on);
  QalClientConnection();
  // The record carries its address before another thread can find it.
  // counted: it counts at once (else it is on probation); trusted: its
  // peer is trusted.
  static QalClientConnection* Take(QalServer* server, int32_t key1, uint32_t key2, const QalName& address,
                                   bool counted, bool trusted);
  static void OnEvent(QalEndpoint& endpoint, ep_event e);
  static QalClientConnection* FirstRecord();
  // Puts a removed client on the lost list with a reference of the
  // clean-up's own (transport thread).
  void QueueLost();
  // The side jobs: the high worker passes the lost list on to the low
  // one, which runs the handlers' steps.
  static bool LostHighStep();
  static bool LostLowStep();
  // Takes the records of a server off the lost lists (its teardown).
  static void DropLost(const QalServer* server);

  std::atomic<QalServer*> m_server{nullptr};
  std::atomic<int32_t> m_key1{0};
  uint32_t m_key2 = 0;
  std::atomic<uint32_t> m_quarantine{0};   // end (ms) with bit 0 set; 0 none
  std::atomic<uint64_t> m_session{0};      // Requester session of the client
  std::atomic<int> m_refs{0};
  std::atomic<QalClientConnection*> m_poolNext{nullptr};
  uint32_t m_forgetStamp = 0;   // under the pool lock: the marker that frees it
  std::atomic<int> m_holds{0};
  // Its clean-up once lost: the link in the lost lists (under their lock),
  // the handler at work and each handler's state (the low worker's).
  QalClientConnection* m_lostNext = nullptr;
  uint8_t m_lostHandler = 0;
  LostState m_lost[MaxLostHandlers] = {};
  // Under the pool lock: how the client is counted, and its place in its
  // server's list of clients on probation (oldest first).
  bool m_counted = true;
  bool m_trusted = false;
  QalClientConnection* m_probPrev = nullptr;
  QalClientConnection* m_probNext = nullptr;
  // Under the pool lock: in the server's index; what it keeps; its places
  // in the queues of counted clients, silent longest first: 0 the
  // untrusted peers' queue, 1 its address's (the queues of clients that
  // keep something when m_queuedKept).
  bool m_indexed = false;
  unsigned m_keeps = 0;
  bool m_queued = false;
  bool m_queuedKept = false;
  QalClientConnection* m_quietPrev[2] = {};
  QalClientConnection* m_quietNext[2] = {};
};

// This node's connection to the server of another node. The transport
// gives SendData (a request to the server) and NetworkPort, and calls
// ReceiveData and ConnectionChanged from its receiving thread.
class QalServerConnection : public QalEndpoint {
 public:
  static constexpr uint8_t NoIndex = 255;
  // Connections a node keeps at most: the indices that a path's hop byte
  // can name (1..31). A connection beyond them could never be used.
  static constexpr unsigned MaxConnections = 31;

  // Takes the next free index after the last one given (1..31, wrapping);
  // NoIndex when all are taken.
  QalServerConnection();
  // Frees the index.
  ~QalServerConnection() override;

  uint8_t Index() const { return m_index; }
  // Whether an index is free for a new connection.
  static bool IndexFree();
  static QalServerConnection* FindExisting(uint8_t index);
  // By port name and address (ignoring case); null when none.
  static QalServerConnection* FindExisting(const char* port, const char* address);
  // Logs "shutting down..", sets it offline (its waiting callers are
  // released) and destroys it. The connection's own transport thread calls
  // it; other threads must no longer hold the connection (a call that
  // found it by index before keeps the pointer until its send returns).
  static void Remove(QalServerConnection* connection);

  // Counts the bytes; an empty message ends there; a multicast goes to
  // QalDataReceiver::ReceiveMcast, a reply to QalCmd::HandleIncoming.
  void ReceiveData(const QalData& message, bool multicast);
  // Going offline tells every receiver on it (and every multicast receiver
  // of all connections) ConnectionLost.
  void ConnectionChanged(bool online) override;

  // Makes the server connections of one transport kind; the constructor
  // links it into the global list (creators live for the process).
  class Creator {
   public:
    Creator();
    virtual const char* Name() const = 0;
    virtual ~Creator();
    // Name of the port after port number after (-1: the first); false at
    // the end.
    virtual bool NextPort(int after, QalName& name) const = 0;
    // This node's own address on a port, as the port listing shows it;
    // empty when the transport gives none.
    virtual QalName PortAddress(int port) const;
    // Address number of the next present server on port after address
    // after (-1: the first); -1 at the end or for an unknown port.
    virtual int64_t NextServer(int port, int64_t after) const = 0;
    // Port / address number of a text; -1 when it is not this creator's.
    virtual int PortFromStr(const char* text) const = 0;
    virtual int64_t AddrFromStr(const char* text) const = 0;
    // 0 present, 1 known but not answering, 2 absent.
    virtual int IsPresent(int port, int64_t address) const = 0;
    virtual QalServerConnection* Create(int port, int64_t address) = 0;

    static Creator* Next(const Creator* previous);
    // The first creator whose PortFromStr accepts port; else, with an
    // address, the first whose AddrFromStr accepts that (port -1).
    static Creator* Find(const char* port, int& portNo, const char* address);
    // The existing connection, else a new one; null when none can be made
    // (no creator, or MaxConnections exist).
    static QalServerConnection* FindOrCreate(const char* port, const char* address);
    static int CheckPresence(const char* port, const char* address);
    // The number behind prefix (ignoring case) when only digits follow.
    static int IndexFromStr(const char* text, const char* prefix);

   private:
    Creator* m_next = nullptr;
  };

 private:
  friend class QalDataReceiver;
  uint8_t m_index = NoIndex;
  uint32_t m_txmask = 0;      // under the receiver mutex
  uint8_t m_lasttx = 31;      // so that the first id is 0
};

// Waits on server connections for a reply (by transaction id) or for
// multicasts (by header value).
class QalDataReceiver {
 public:
  enum Kind : uint8_t { None = 0, Mcast = 1, Reply = 2 };
  static constexpr unsigned ReplyValue = 256;

  QalDataReceiver() = default;
  virtual ~QalDataReceiver();   // unsubscribes
  QalDataReceiver(const QalDataReceiver&) = delete;
  QalDataReceiver& operator=(const QalDataReceiver&) = delete;

  // Called under the receiver mutex by the receiving transport thread.
  virtual void ReceiveData(const QalServerConnection& connection, const QalData& message) = 0;
  virtual void ConnectionLost(const QalServerConnection& connection) = 0;

  // value < 256: multicasts with that header byte (255 all) on connection
  // (null: all); 256: a reply on connection with a new transaction id.
  // Returns the value or the id; 255 when already subscribed or no id
  // was free (or a reply without connection).
  unsigned Subscribe(QalServerConnection* connection, unsigned value);
  void UnSubscribe();
  Kind SubscriptionKind() const { return m_kind; }
  uint8_t HeaderValue() const { return m_value; }
  QalServerConnection* Connection() const { return m_connection; }

  // The response hook: the reply receiver of this connection whose id is
  // the header's low 5 bits gets the reply; else "datareceiver not found".
  static qal_err HandleIncoming(QalDataSender& connection, const QalData& reply);
  static void ReceiveMcast(const QalServerConnection& connection, const QalData& message);
  // The receiver mutex (recursive).
  static Mutex& Lock();

 private:
  friend class QalServerConnection;
  Kind m_kind = None;
  uint8_t m_value = 0;
  QalServerConnection* m_connection = nullptr;
  QalDataReceiver* m_next = nullptr;
};

// Installs the response and forward hooks of the command table (once).
// Called by the first server, server connection or client call.
void QalEndpointInitializeOnce();
