// QAL board to board over DeviceNet: this node's connections to the QAL
// servers of other boards (DeviceNet object class 108 on the peer), and the
// creator "DeviceNet" that makes them for the client manager and node paths.
//
// Connecting: an explicit connection to the peer (groups 3, 2, 1, 0; rate
// 2500 ms), then service 8 to class 108 instance 0 with two identifiers of
// this node's UCMM. The peer answers with its multicast identifier and two
// granted identifiers: replies arrive on the first, requests go to the
// second. Identifiers proposed and not granted go back to the UCMM. The
// explicit connection is closed again; QAL frames run on the identifiers.
//
// Keeping it: every send re-arms the keep-alive job "m_watchdog_al" (level
// 0) for 300 ms later, which sends an empty message. The job
// "DnQalServerConn" checks the connection every 300 ms (level 1) while it is
// on line: no multicast, or no reply or keep-alive, for more than 910 ms
// drops it (its identifiers released, the server's multicast identifier
// still listened to). While off line the job tries to connect every 5000 ms
// (level 2); the attempt blocks that job thread for its explicit waits.
// After every attempt the creator's connect handler is told the result and
// given the explicit client (still open when connected).
//
// Threads and locks: frames arrive on the CAN link's receive task
// (DataReceived), which reads the connection's identifiers as atomics and
// takes no lock of the connection. Sends run on any thread. The connection
// job, the first attempt in Launch and the reset handler serialise on the
// connection's state mutex, which is held across an attempt and across
// calls into the link's consumer table (so DataReceived must never take
// it). The list of connections has a mutex of its own, never held across
// an attempt.
#pragma once

#include <atomic>
#include <cstdint>

#include "OS/alarm.h"
#include "OS/locks.h"
#include "Zel4/Qal/qaldn.h"
#include "Zel4/Qal/qalendpoint.h"

class EXP_CONNECTION_CLIENT;

class DnQalServerConnection final : public QalServerConnection, public DnQalLink, public AlarmJob {
 public:
  static constexpr uint32_t CheckMs = 300;       // on line: check period
  static constexpr uint32_t RetryMs = 5000;      // off line: next attempt
  static constexpr uint32_t TimeOutMs = 910;     // silence that drops it
  static constexpr uint32_t KeepAliveMs = 300;   // keep-alive after the last send
  static constexpr uint16_t ExplicitRate = 2500; // explicit connection's packet rate
  static constexpr uint32_t NotConnected = 0x0000FFFF;

  // Built unpublished; the network must have a Connection class.
  DnQalServerConnection(uint16_t network, uint8_t mac);
  ~DnQalServerConnection() override;
  // Takes its address, joins the endpoint list, installs the reset
  // handler (once) and makes the first attempt on the calling thread; when
  // that fails, listens on the peer's group-1 message-0 identifier.
  void Launch();

  const QalName& NetworkPort() const override { return m_portName; }
  // A request (or keep-alive) to the server; only while on line. Counts the
  // bytes and re-arms the keep-alive job.
  bool SendData(const QalData& message) override;
  // Connected: a reply (or keep-alive) or, on the multicast identifier, a
  // multicast. Not connected: the listened identifier is given up.
  void DataReceived(uint16_t canid, QalData& message) override;
  // The connection job: check while connected, attempt while not.
  void StartJob() override;

  // True when the last multicast or the last reply or keep-alive of the
  // server lies more than 910 ms before now.
  bool IsTimeOut(uint32_t now);
  // Not connected any more: identifiers released, the multicast identifier
  // still listened to when keepMcast, off line.
  void DropConnection(bool keepMcast);
  // DropConnection(false) after a running check or attempt (the reset
  // handler's; the job connects again later).
  void Shutdown();
  // One attempt (explicit client, create_connection, keep-alive, connect
  // handler, explicit connection closed). True when connected.
  bool Reconnect();
  // Identifiers asked of the server through the open explicit client;
  // true when connected and listening.
  bool create_connection(EXP_CONNECTION_CLIENT& client);
  // Opens the explicit connection to mac when it is not open, then asks
  // service 8 with the two proposed identifiers (4 bytes); 0 with the 6
  // reply bytes, else -1.
  static int get_connection_info(EXP_CONNECTION_CLIENT& client, uint8_t mac, const uint8_t proposal[4],
                                 uint8_t reply[6]);
  // The empty message (keep-alive).
  void SendWatchDog();

  uint8_t PeerMac() const { return m_mac; }
  uint32_t Key() const { return m_key.load(); }
  bool Connected() const { return m_key.load() != NotConnected; }
  uint16_t McastId() const { return m_mcastId.load(); }
  // The identifier listened to while not connected (65535: none).
  uint16_t ListenedId() const { return m_listenId.load(); }

  // Calls fn for every connection, under the list lock.
  static void ForEach(void (*fn)(DnQalServerConnection&, void*), void* arg);
  // The connection to (network, mac); null when none.
  static DnQalServerConnection* Find(uint16_t network, uint8_t mac);

 private:
  class WatchdogJob : public AlarmJob {
   public:
    explicit WatchdogJob(DnQalServerConnection& c) : AlarmJob(AlarmJobPriHi, "m_watchdog_al"), conn(c) {}
    ~WatchdogJob() override { Cancel(0); }
    void StartJob() override { conn.SendWatchDog(); }

   private:
    DnQalServerConnection& conn;
  };
  // Gives up the identifier listened to while not connected.
  void DropMcast();
  // Gives the listened identifier up unless it is one of keep1, keep2.
  void ForgetListened(uint16_t keep1, uint16_t keep2);
  void Arm(uint32_t now);

  const uint8_t m_mac;
  QalName m_portName;
  std::atomic<uint32_t> m_key{NotConnected};
  std::atomic<uint16_t> m_mcastId{dnqal::kNoId};
  std::atomic<uint16_t> m_listenId{dnqal::kNoId};
  uint16_t m_counter = 0;   // frame counter of requests, under the CAN send mutex
  Mutex m_stateMx{LockRank::QalDnState};
  WatchdogJob m_watchdog;
};

// The creator "DeviceNet": ports "can" and a network number, addresses
// "mac" and a MAC id. One lives for the process (Install).
class DnQalServerConnCreator final : public QalServerConnection::Creator {
 public:
  // Told after every connection attempt: connected or not, and the
  // explicit client of the attempt (open to the peer when connected).
  typedef void (*ConnectHandler)(bool connected, EXP_CONNECTION_CLIENT* client);

  // Makes the creator once and returns it.
  static DnQalServerConnCreator& Install();
  static void SetConnectHandler(ConnectHandler handler);
  static void CallConnectHandler(bool connected, EXP_CONNECTION_CLIENT* client);

  const char* Name() const override { return "DeviceNet"; }
  bool NextPort(int after, QalName& name) const override;
  // "mac" and the node's own MAC id on that network.
  QalName PortAddress(int port) const override;
  int64_t NextServer(int port, int64_t after) const override;
  int PortFromStr(const char* text) const override { return IndexFromStr(text, "can"); }
  int64_t AddrFromStr(const char* text) const override { return IndexFromStr(text, "mac"); }
  // 0 present, 1 not reachable, 2 no protocol server there.
  int IsPresent(int port, int64_t address) const override;
  QalServerConnection* Create(int port, int64_t address) override;

  // Port 65535 (or -1): port 1. The existing connection to (port, mac), or
  // a new one when the port has a Connection class and mac is another
  // node's (63 or below); else null.
  static DnQalServerConnection* FindOrCreate(uint8_t mac, uint16_t port);
  // Asks mac on port for its server: 0 answers, 1 not reachable (or a
  // board of the system whose server does not answer), 2 no server there.
  static int Ping(uint16_t port, uint8_t mac);
  // Through the open explicit client: 0 the system's own vendor with
  // device type 102, 1 a read failed, 2 another device.
  static int is_zel_board(EXP_CONNECTION_CLIENT& client);

 private:
  DnQalServerConnCreator() = default;
};
