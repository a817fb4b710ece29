// QAL over UDP: one IpQalServer per selected network interface (requests
// and replies on the server port, multicasts to a group), the server
// connections to other nodes' UDP servers, and the one IP task that serves
// all their sockets.
//
// Datagram (both directions): the bytes of one QalData followed by a 2-byte
// big-endian sequence number; a datagram of exactly 2 bytes is a keep-alive.
// At most 2000 bytes are received; a longer datagram is detected (MSG_TRUNC)
// and dropped, never executed cut.
//
// Settings (environment, read once on first use; a value that does not
// parse is ignored with a log line and the default stays):
//   ZEL_QAL_BIND         comma-separated IPv4 addresses; entry i is the
//                        address of interface i (bit i of the start mask).
//                        Default: sim "127.0.0.1" (loopback only); board
//                        unset, the addresses of the interfaces.
//   ZEL_QAL_PORT         server port; default 12288 (0: any free port).
//   ZEL_QAL_MCAST_GROUP  multicast destination group; default 233.253.77.88.
//   ZEL_QAL_MCAST_PORT   multicast destination port; default 12277.
//   ZEL_QAL_MCAST_IF     address of the interface multicasts leave through;
//                        default sim "127.0.0.1", board the server's own
//                        address.
//   ZEL_QAL_MCAST_TTL    multicast time-to-live; default sim 0 (stays on
//                        this machine), board 1.
//   ZEL_QAL_MAX_CLIENTS  clients one server keeps at most; default 1024
//                        (0: no cap). A client of an address that is not
//                        trusted (ZEL_QAL_TRUSTED) counts from its first
//                        request; until then it makes room for a new
//                        client when the table is full. Such addresses
//                        count at most the cap less 64 clients (less half
//                        the cap when that is smaller): the rest is kept
//                        for the trusted addresses. Datagrams of clients
//                        beyond the caps are dropped.
//   ZEL_QAL_MAX_CLIENTS_PER_ADDRESS
//                        counted clients from one IPv4 address (its source
//                        ports) one server keeps at most; default 64 (0: no
//                        cap).
// The sim platform is the one whose zelplat::ServesOtherHosts() is false.
//
// Threads: everything runs in the thread "qal/ip task" (priority 35) except
// replies of handlers on the delegate workers; sends on a socket are
// serialised by its link's mutex, which also guards the sequence counters.
// A pass reads up to MaxDatagramsPerPass datagrams of each ready socket; the
// silence check, keep-alives, the time multicast and the relay expiry run
// from a 100 ms tick, so the work per datagram does not grow with the number
// of clients.
// Servers, links and the task are made once and never destroyed in
// production; tests destroy their own servers after their last pass.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Zel4/Qal/qalendpoint.h"

class Histogram;
class Mutex;

struct QalUdpSettings {
  static constexpr unsigned MaxBind = 8;
  uint32_t bind[MaxBind] = {};   // host order; 0 none
  unsigned bindCount = 0;
  bool bindSet = false;          // false: the interfaces' own addresses
  uint16_t serverPort = 12288;
  uint32_t mcastGroup = 0xE9FD4D58u;   // 233.253.77.88
  uint16_t mcastPort = 12277;
  uint32_t mcastIf = 0;                // 0: the server's own address
  int mcastTtl = 1;
  unsigned maxClients = 1024;          // per server; 0 no cap
  unsigned maxClientsPerAddress = 64;  // per server and peer address; 0 no cap

  // The process's settings (read on first use).
  static const QalUdpSettings& Get();
  // Settings from the environment for a platform that serves other hosts
  // or not; getenv is the environment reader.
  static QalUdpSettings FromEnv(bool servesOtherHosts, const char* (*getenv)(const char*));
  // The address (host order) of interface index: the bind list's entry
  // when set, else the interface's address; 0 when there is none.
  uint32_t InterfaceAddress(unsigned index) const;
};

// The socket of one server interface, its multicast destination and the
// mutex that serialises sends on it.
class IpServerLink {
 public:
  // UDP socket bound to (address, the settings' server port), multicasts
  // through the settings' interface with their TTL to their group and
  // port. Null on failure ("socket error : %d", the socket closed); why,
  // when given, then tells the call that failed and the system's reason
  // ("bind: Address already in use").
  static IpServerLink* CreateMcast(uint32_t address, std::string* why = nullptr);
  static IpServerLink* Create(uint32_t address, uint16_t port, const sockaddr_in& mcastDest,
                              uint32_t mcastIf, int ttl, std::string* why = nullptr);
  ~IpServerLink();   // closes the socket

  int Socket() const { return m_fd; }
  uint32_t LocalAddress() const { return m_local; }   // host order
  uint16_t LocalPort() const { return m_port; }
  const sockaddr_in& McastDest() const { return m_mcast; }
  Mutex& SendLock() { return *m_lock; }

 private:
  IpServerLink() = default;
  int m_fd = -1;
  uint32_t m_local = 0;
  uint16_t m_port = 0;
  sockaddr_in m_mcast{};
  Mutex* m_lock = nullptr;
};

// One destination on a link.
class IpQalLink {
 public:
  IpQalLink(const sockaddr_in& dest, int fd, Mutex& lock) : m_dest(dest), m_fd(fd), m_lock(lock) {}
  // Under the link mutex: counter + 1, sent big-endian behind the message
  // bytes. False for an invalid message, one longer than 1998 bytes, or a
  // send that did not take every byte.
  bool SendData(const QalData& message, uint16_t& counter);
  // Dotted text of an address (host order).
  static QalIpName Address(uint32_t ipv4);

 private:
  sockaddr_in m_dest;
  int m_fd;
  Mutex& m_lock;
};

class IpQalServer : public QalServer {
 public:
  static constexpr uint32_t ClientSilenceMs = 3000;
  static constexpr uint32_t KeepAliveMs = 500;
  static constexpr uint32_t TimeMcastMs = 5000;
  static constexpr unsigned MaxDatagramsPerPass = 64;

  // Owns link; port name "lan" + portNo; address the link's local address;
  // client caps from the settings; joins the list of IP servers (newest
  // first).
  IpQalServer(unsigned portNo, IpServerLink* link);
  ~IpQalServer() override;

  const QalName& NetworkPort() const override { return m_portName; }
  // To the multicast destination; the server is online while that works.
  bool SendData(const QalData& message) override;
  bool SendResponse(QalClientConnection& client, const QalData& reply) override;
  QalName MakeAddress(uint32_t key2) const override;
  // The peer's address is on the firewall's list of trusted addresses.
  bool TrustedPeer(uint32_t key2) const override;

  // Receives one datagram into buffer (its capacity is the limit) and runs
  // it: keys are the source port and address. What is not served is
  // discarded and counted (QalShedDiscarded): a malformed datagram, a
  // quarantined client's, a new client's beyond the caps, and with
  // serveNew false (the IP task over its CPU share) the datagrams of senders
  // that are neither trusted nor known clients beyond StrangersPerSecond
  // (so a new client still gets in, only a flood of them is shed). False
  // when no datagram was waiting.
  bool ReceiveAndExecute(QalData& buffer, bool serveNew = true);
  // Adds every client's silence to the histogram; forgets (without
  // quarantine) those silent since before limit.
  void VerifyClients(uint32_t limit);
  static void SendPortMulticast(uint32_t since);
  static void VerifyPortClients(uint32_t limit);
  static IpQalServer* First();
  IpQalServer* NextIp() const { return m_nextIp; }

  IpServerLink& Link() { return *m_link; }
  // Prints the watchdog histogram in "ms" and then, with clear, empties it.
  // The table is made under the histogram's lock and printed after it.
  void DumpWatchdog(FILE* out, bool clear);
  // Observations in the watchdog histogram.
  unsigned WatchdogCount();

 private:
  IpServerLink* m_link;
  QalName m_portName;
  uint16_t m_mcastSeq = 0;
  Histogram* m_watchdog;   // under m_watchdogLock
  Mutex* m_watchdogLock;
  IpQalServer* m_nextIp = nullptr;
  uint32_t m_socketDrops = 0;   // the socket's count of dropped datagrams (IP task)
  // Strangers served while the IP task is over its share: a bucket of
  // StrangerBurst datagrams, refilled at StrangersPerSecond (IP task only).
  static constexpr uint32_t StrangersPerSecond = 100;
  static constexpr uint32_t StrangerBurst = 8;
  bool TakeStranger();
  uint32_t m_strangerTokens = StrangerBurst;
  uint32_t m_strangerMs = 0;
};

// This node's connection to another node's UDP server through one of this
// node's network ports (interface index i, port name "lan" + (i + 1), the
// name of this node's server on that interface): its own socket (bound to
// that interface's address, any port), requests to the peer's server port.
// Online while the peer answers on it: replies and the keep-alives the
// peer's server sends its clients keep it online; 3000 ms of silence take
// it offline; it sends a keep-alive after 500 ms without a send, so the
// peer keeps it as a client. The peer's multicasts reach it through the
// client feature's group socket (ReceiveMulticast).
class IpQalServerConnection : public QalServerConnection {
 public:
  // Null when the socket cannot be made.
  static IpQalServerConnection* Open(uint32_t peer, uint16_t port, uint32_t local, unsigned portIndex = 0);
  ~IpQalServerConnection() override;

  const QalName& NetworkPort() const override;   // "lan" + (port index + 1)
  bool SendData(const QalData& message) override;

  int Socket() const { return m_fd; }
  uint32_t Peer() const { return m_peer; }
  uint16_t PeerPort() const { return m_peerPort; }
  uint32_t LocalAddress() const { return m_local; }   // host order; 0 any
  unsigned PortIndex() const { return m_portIndex; }
  // Reads one datagram of its socket into buffer and passes it on.
  void Receive(QalData& buffer);
  // A multicast datagram of the peer's server (the message without its
  // sequence number) to the multicast receivers.
  void ReceiveMulticast(const QalData& message) { ReceiveData(message, true); }
  // Keep-alive and silence checks at time now.
  void Verify(uint32_t now);
  static IpQalServerConnection* FirstIp();
  IpQalServerConnection* NextIp() const { return m_nextIp; }

 private:
  IpQalServerConnection() = default;
  int m_fd = -1;
  uint32_t m_peer = 0;
  uint16_t m_peerPort = 0;
  uint32_t m_local = 0;
  unsigned m_portIndex = 0;
  QalName m_portName;
  uint16_t m_seq = 0;
  Mutex* m_lock = nullptr;
  IpQalServerConnection* m_nextIp = nullptr;
};

// The descriptors one pass of the IP task waits on, watched with poll(),
// which takes any descriptor number: a fixed table (the servers of the
// interfaces, the server connections and the group socket fit it many
// times over), no allocation per pass.
class IpPollSet {
 public:
  static constexpr int Capacity = 96;
  // Watches fd for reading; false when the table is full.
  bool Add(int fd);
  int Count() const { return m_count; }
  // Waits up to timeoutMs for any of them; the number ready, -1 on failure
  // (then none counts as ready).
  int Wait(long timeoutMs);
  // True once for a descriptor found ready (readable, or in error); it
  // counts as served afterwards.
  bool Take(int fd);

 private:
  pollfd m_fds[Capacity];
  int m_count = 0;
};

// A feature of the IP task: adds its descriptors and serves the ready ones.
// Its creator calls Start once the feature is built (a pass, which may run
// at once on the real-time IP task, calls its virtual functions), and the
// most-derived destructor calls Stop before the feature's parts go.
class IpQalLinkTask {
 public:
  explicit IpQalLinkTask(const char* name) : m_name(name) {}
  virtual ~IpQalLinkTask() = default;
  IpQalLinkTask(const IpQalLinkTask&) = delete;
  IpQalLinkTask& operator=(const IpQalLinkTask&) = delete;
  // Links the feature into the list ("attaching '%s' feature"); with
  // startThread the thread "qal/ip task" is made (once).
  void Start(bool startThread);
  // Leaves the list and returns once no pass serves the feature any more.
  // Not from a pass.
  void Stop();
  // Adds its descriptors; returns how many.
  virtual int SetupFds(IpPollSet& set) = 0;
  // Serves the ready descriptors, decrementing count for each.
  virtual void HandleFds(IpPollSet& set, int& count) = 0;
  const char* Name() const { return m_name; }
  IpQalLinkTask* Next() const { return m_next; }   // under the feature list's lock

  // One pass of the loop over every feature, waiting at most timeoutMs.
  static void Pass(long timeoutMs);
  // The shared receive message (capacity 2000, read position 1, length
  // the capacity); a new one while a delegate worker holds the last.
  static QalData& get_buf();

 private:
  const char* m_name;
  IpQalLinkTask* m_next = nullptr;
  bool m_listed = false;
};

// The server feature: receives and runs requests, forgets silent clients,
// sends the time multicast every 5000 ms and keep-alives, and runs the
// expiry pass of relay records.
class IpQalServerTask final : public IpQalLinkTask {
 public:
  static constexpr uint32_t TickMs = 100;

  IpQalServerTask() : IpQalLinkTask("server") {}
  ~IpQalServerTask() override { Stop(); }
  int SetupFds(IpPollSet& set) override;
  // Reads the ready sockets, then runs the tick when TickMs have passed
  // since the last one (the first pass runs it).
  void HandleFds(IpPollSet& set, int& count) override;

 private:
  // Silence check, time multicast, keep-alives, relay expiry, release of
  // forgotten clients.
  void Tick(uint32_t now);

  bool m_timeStarted = false;
  uint32_t m_nextTime = 0;
  bool m_ticked = false;
  uint32_t m_lastTick = 0;
};

// The client feature: replies and keep-alives on the server connections'
// sockets, and the peers' multicasts on one socket bound to the multicast
// group and port (shared with other processes of this host), joined to the
// group on the local address of every server connection. A multicast
// datagram goes to the server connection whose peer address and server
// port are its source; others (this node's own servers among them) are
// dropped.
class IpQalClientTask final : public IpQalLinkTask {
 public:
  // The settings' multicast group and port.
  IpQalClientTask();
  IpQalClientTask(uint32_t group, uint16_t port);
  ~IpQalClientTask() override;
  int SetupFds(IpPollSet& set) override;
  void HandleFds(IpPollSet& set, int& count) override;
  // The group socket (-1 until the first pass with a server connection, or
  // when it cannot be made).
  int GroupSocket() const { return m_groupFd; }

 private:
  // Opens the group socket once and joins the group on the local address
  // of every server connection not joined yet.
  void JoinGroup();
  // Reads up to MaxDatagramsPerPass datagrams of the group socket.
  void ReceiveGroup();

  static constexpr unsigned MaxJoined = 32;
  uint32_t m_group;
  uint16_t m_port;
  int m_groupFd = -1;
  bool m_groupFailed = false;
  uint32_t m_joined[MaxJoined] = {};   // local addresses joined (host order)
  unsigned m_joinedCount = 0;
};

// Makes UDP server connections: one port per interface that has an address
// (interface index i, named "lan" + (i + 1) like this node's server there;
// port numbers count these ports from 0), addresses in dotted text.
class IpQalCreator : public QalServerConnection::Creator {
 public:
  const char* Name() const override { return "ip"; }
  bool NextPort(int after, QalName& name) const override;
  int64_t NextServer(int port, int64_t after) const override;
  int PortFromStr(const char* text) const override;
  int64_t AddrFromStr(const char* text) const override;
  int IsPresent(int port, int64_t address) const override;
  // Opens the connection from the port's interface address (port -1: the
  // first port) and makes sure the client feature of the IP task runs.
  QalServerConnection* Create(int port, int64_t address) override;
};

// Raises the calling thread's priority for its lifetime.
class TaskPriBoost {
 public:
  explicit TaskPriBoost(int priority);
  ~TaskPriBoost();
  TaskPriBoost(const TaskPriBoost&) = delete;
  TaskPriBoost& operator=(const TaskPriBoost&) = delete;

 private:
  int m_previous;
};

class IpQalServerManager {
 public:
  // A server that could not be started: the interface's address (host
  // order), the server port and why ("bind: Address already in use").
  struct Failure {
    uint32_t address;
    uint16_t port;
    std::string why;
  };
  // Starts a server on interface i for every set bit i ("starting
  // server(s) : %#x") that has an address and no server yet; with at least
  // one IP server the IP task, its server feature and the shell command
  // "ipwd" are made (once); without any, "no servers made ; not starting
  // server task". Returns the servers whose socket could not be made.
  static std::vector<Failure> StartServers(uint32_t mask);
};

// Makes the UDP creator of server connections; start-up calls it once.
void QalUdpInit();
// Makes the shell command "startqalserver" (StartServers(3)), once. A
// server that cannot be made is named on the command's output with its
// address, port and the reason, and the result is 4 (CMD_FAILED).
void StartQalServerCmdInit();
