// Remote I/O nodes on a DeviceNet network: digital and analog modules that
// are DeviceNet slaves of this node.
//
// ZovIo is the master-side object of one node (vendor class 0x6B, instance =
// the node's MAC id). At creation it opens an explicit connection, reads the
// node's I/O sizes, its vendor and product and its point counts, sets up the
// poll connection and, where the node offers it, change of state, and makes
// the device managers over its input and output images (digital bits and
// ports, analog channels, zovanalog.h). Its attribute 3 is the I/O data: the
// poll and change-of-state responses are stored into the input image, the
// poll command carries the output image. A lost poll connection clears both
// images and takes the node offline (event 3250 "zov conn lost: <name>");
// the node's job sets the connections up again every 2000 ms and raises
// "zov conn up: <name>" when the poll connection is back.
//
// ZovIoNodeManager ("ZovIoNode") makes nodes on the first look-up of one of
// their device names (zovname.h). Nodes live for the process.
//
// Threads and locks: creation runs on the caller of the look-up (shell,
// configuration, protocol worker) under the manager's lock. The node's job
// (low level) never waits for the node: it only hands the node to the
// connector's thread ("ZovIoConnect", one for all nodes, one node at a time
// in the order asked), which drops and sets up its connections (explicit
// requests that wait for the node's replies) under the node's job mutex.
// So a late, silent or flooding node holds no other job of the low level.
// The I/O data and Connect/Disconnect come on the connection tasks under
// the connection's mutex, where the node only touches its images (the
// ports' own locks) and atomic words and posts its job: connections are
// looked up and deleted on the connector's thread only. An output
// write kicks the poll connection under the connection class lock, which
// is never held across I/O.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "DEVNET/asc.h"
#include "DEVNET/connection.h"
#include "DEVNET/dnparam.h"
#include "DEVNET/expclient.h"
#include "DEVNET/ucmm.h"
#include "Dnext/Zov/zovname.h"
#include "OS/alarm.h"
#include "OS/locks.h"
#include "Zel4/Dev/zelfxdevmanager.h"
#include "Zel4/Qal/qalvnode.h"
#include "lib/util/sup/fxprefix.h"
#include "lib/util/sup/port.h"
#include "lib/core/sys/whole.h"

class ZovIo;
class ZovIoConnector;

// The bytes behind a ZovPort (made before the port's base).
struct ZovImage {
  explicit ZovImage(unsigned n) : bytes(n == 0 ? 1 : n, 0) {}
  std::vector<uint8_t> bytes;
};

// A node's input or output image as a byte port. Operational while the
// node's poll connection exists; an output port changes and sends its image
// only then.
class ZovPort : private ZovImage, public BytePort {
 public:
  ZovPort(ZovIo& node, bool output, unsigned size);

  bool Operational() const override;
  void SetBit(WORD idx, bool on) override;
  void SetAt(WORD idx, WORD len, WORD value) override;

  unsigned Size() const { return size; }
  // bytes into the image from offset on (bounded by the image).
  void Store(unsigned offset, uint8_t const* data, unsigned n);
  // The first n bytes of the image (n at most Size()).
  void Copy(uint8_t* out, unsigned n) const;
  void Clear();

 private:
  ZovIo& node;
  const bool output;
  const unsigned size;
};

// Watches the diagnostic bits of an output module of the system's own maker
// (product codes 19 and 20) every 10 s: each set bit of 1, 3, 4, 5 raises
// event 3258 with the MAC id and its text.
class FeshSupervisor : public AlarmJob {
 public:
  FeshSupervisor(uint8_t mac, Port& input);
  ~FeshSupervisor() override;
  void StartJob() override;

 private:
  const uint8_t mac;
  Port& input;
};

class ZovIo : public ASC, public AlarmJob, public VirtualQalConnection {
 public:
  static constexpr uint16_t kClass = 0x6B;
  static constexpr uint8_t kAttrData = 3;
  static constexpr uint16_t kOwnVendor = kZelVendorId;
  static constexpr uint16_t kPointVendor = 40;
  static constexpr uint32_t kRetryMs = 2000;
  static constexpr unsigned kMaxImage = 256;
  static constexpr unsigned kMaxNetworks = 4;

  // Sizes and counts a node reports at creation.
  struct Layout {
    uint16_t inputSize = 0;
    uint16_t outputSize = 0;
    uint16_t cosSize = 0;
    uint16_t vendor = 0;
    uint16_t product = 0;
    unsigned anOut = 0, anIn = 0, digOut = 0, digIn = 0;
  };

  // The node of mac on network, made when there is none (null when the node
  // does not answer or its sizes cannot be read). handler: what the explicit
  // connection calls while it waits (may be empty).
  static ZovIo* CreateSafe(uint16_t network, uint8_t mac, UcmmCallback const& handler);
  static ZovIo* Find(uint16_t network, uint8_t mac);
  // The path a node's poll connection produces from, when it names class,
  // instance and attribute (encoded as the node's Connection attribute 14).
  static bool PollSourcePath(uint8_t const* data, uint16_t length, path* out);

  // Limits the reported point counts to what the images hold (a warning
  // for each count above its limit). Pure; the rules of a missing count:
  // a count read as absent is 0, except digital outputs (inputs) without
  // analog outputs (inputs), which take their limit.
  struct Reported {
    bool anOut = false, anIn = false, digOut = false, digIn = false;  // read at all
    unsigned anOutN = 0, anInN = 0, digOutN = 0, digInN = 0;
  };
  static void LimitCounts(uint8_t mac, Reported const& r, Layout* layout);

  uint16_t NetworkNo() const { return Network(); }
  uint8_t Mac() const { return static_cast<uint8_t>(InstanceNo()); }
  const char* NodeName() const { return nodeName; }
  const FxPrefix& Prefix() const { return prefix; }
  const char* ProductName() const { return productName; }
  bool Online() const { return pollNo.load(std::memory_order_acquire) != 0; }
  bool SlowPollOnly() const { return slowPollOnly.load(); }
  ZovPort& Input() { return *input; }
  ZovPort& Output() { return *output; }
  // The device of name among those of this node's managers (made when
  // needed), null when none of them has it.
  ZelDevice* CreateDevice(const dstr& name);

  // CIP
  int instanceReset(int type) override;
  DeviceNetResult SetAttributeSingle(uint8_t attribute, uint8_t const* data, uint16_t length) override;
  DeviceNetResult GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) override;
  void Connect(DnConnection* connection) override;
  void Disconnect(DnConnection* connection, DisconnectReason reason) override;

  // VirtualQalConnection
  const char* PortType() const override { return "DeviceNet"; }
  QalName PortName() const override { return QalName("can", NetworkNo()); }
  QalName Address() const override { return QalName("mac", Mac()); }
  const char* DeviceName() const override { return productName; }
  const char* VendorName() const override { return vendorName; }
  Version DeviceVersion() const override { return {{revision.load(), 0, 0, 0}}; }
  bool ResetNode() const override;

  // Hands the node's reconnection to the connector's thread and returns.
  void StartJob() override;
  // Has the poll connection send the output image soon (output port). An
  // output is written under its apply lock, which comes after the DeviceNet
  // locks: the kick itself runs on a job of its own.
  void SendOutput();

  ~ZovIo() override;

 private:
  template <class T, class... A>
  friend T* whole::Make(A&&... args);
  friend class ZovIoConnector;
  ZovIo(uint16_t network, uint8_t mac, Layout const& layout);
  // Opens the client's explicit connection (choice 0x02, or 0x12 with
  // change of state); the allocation in force, 0 on failure.
  static uint8_t OpenExplicit(EXP_CONNECTION_CLIENT& client, uint8_t mac, bool cos, UcmmCallback const& cb);
  static bool ReadLayout(EXP_CONNECTION_CLIENT& client, uint8_t mac, Layout* layout);
  void SetupConnection(EXP_CONNECTION_CLIENT& client, uint8_t allocation);
  bool SetupCosNormal(EXP_CONNECTION_CLIENT& client);
  // The fallbacks for a node whose predefined change-of-state instance is
  // not allocated: a dynamic instance that produces what the node's poll
  // connection produces (product code 3), and one of the system's own
  // nodes that says so in attribute 100 of that object.
  bool SetupCosSerop(EXP_CONNECTION_CLIENT& client);
  bool SetupCosNofac(EXP_CONNECTION_CLIENT& client);
  bool SetupCosDynamic(EXP_CONNECTION_CLIENT& client, EXP_CONNECTION_CLIENT::IOType type, path const& source);
  void ReadIdentity(EXP_CONNECTION_CLIENT& client);
  void MakeManagers();
  void DropConnections();
  // What the node's job asks for, on the connector's thread: drops the
  // connections of a lost node, or sets them up again (explicit requests
  // that wait for the node's replies).
  void Reconnect();
  // The kick of the poll connection (medium job level).
  void KickPoll();

  class Kick : public AlarmJob {
   public:
    explicit Kick(ZovIo& n) : AlarmJob(AlarmJobPriMed, "ZovIoKick"), node(n) {}
    ~Kick() override { Cancel(0); }
    void StartJob() override { node.KickPoll(); }

   private:
    ZovIo& node;
  };

  char nodeName[24] = {};
  FxPrefix prefix;
  Layout layout;
  // The ports live for the process: the digital managers take them over.
  ZovPort* input = nullptr;
  ZovPort* output = nullptr;
  std::atomic<uint16_t> pollNo{0};
  std::atomic<uint16_t> cosNo{0};
  std::atomic<bool> lost{false};
  std::atomic<bool> slowPollOnly{false};
  std::atomic<bool> slowPollReported{false};
  std::atomic<uint16_t> revision{0};
  char productName[zov::kProductNameMax + 1] = "-(unknown)";
  char vendorName[32] = {};
  std::vector<std::unique_ptr<ZelFxDevManager>> managers;
  std::unique_ptr<FeshSupervisor> fesh;
  Mutex jobMx;  // connection set-up (job and creation)
  CONNECTION_C* connections = nullptr;  // the network's connection class
  Kick kick{*this};
};

// The node manager of a network: network 1's is made by the domain
// start-up, another network's by whoever brings that network up.
class ZovIoNodeManager : public ZelFxDevManager {
 public:
  explicit ZovIoNodeManager(uint16_t network);
  ZelDevice* Create(const dstr& name) override;
  uint16_t Network() const { return network; }

 private:
  const uint16_t network;
};
