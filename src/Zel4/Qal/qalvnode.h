// Virtual QAL nodes: field devices without a protocol server of their own
// (an SPI I/O module, a unit on a CAN link, a servo drive) shown to the
// main computer and to the "qal" tools as nodes behind this one. Each gets a
// server connection with an index like a real board (a ConnectionBridge,
// served in this process), answers the diagnostics requests every node
// answers (module list, start-up state, reset) and goes online and offline
// with its device. Its network port is offered by a PortFaker creator.
//
// Requests a virtual node answers (sub-command = first argument byte; every
// reply starts with the request's header byte):
//   255/0  -> module list, two records "wwwwbs": the DeviceVersion() words,
//             category 0, DeviceName(); then 65535 x 4, category 5,
//             VendorName()
//   257/1  -> i start-up state 3
//   257/2  -> nothing; ResetNode(), false gives "false returned"
//   anything else (another sub-command of 255 or 257, another command, a
//   request with a node path) -> "cmd not found"
// A failed request gets the error reply {header | 0x80, error code}.
//
// Threads: Install is for device creation (start-up); installs are
// serialised by one mutex. SetOnline may be called from any thread (the
// device's own, usually). Requests sent to a bridge run on the low delegate
// worker, never in the sender's thread, so a device's ResetNode may take
// its own locks; the reply reaches the waiting caller through the receiver
// path under the receiver mutex.
#pragma once

#include <cstdint>
#include <memory>

#include "Zel4/Dev/zelvnode.h"
#include "Zel4/Qal/qalendpoint.h"

class ConnectionBridge;

// What a device class gives to appear as a virtual node. Derive, then
// Install once the object is complete. An installed connection lives for
// the process: its destructor stops with the not-implemented assertion
// "dtor".
class VirtualQalConnection {
 public:
  using Version = ZelVirtualNode::Version;

  VirtualQalConnection() = default;
  VirtualQalConnection(const VirtualQalConnection&) = delete;
  VirtualQalConnection& operator=(const VirtualQalConnection&) = delete;

  // Network name of the port kind; the PortFaker's Name(). Must live for
  // the process.
  virtual const char* PortType() const = 0;
  // Name of the port the node sits on.
  virtual QalName PortName() const = 0;
  // Name of the node on that port.
  virtual QalName Address() const = 0;
  // Texts of the module list; must stay valid while requests may run.
  virtual const char* DeviceName() const = 0;
  virtual const char* VendorName() const = 0;
  virtual Version DeviceVersion() const = 0;
  // Resets the device for request 257/2, on the low delegate worker; true
  // on success. The default does nothing and succeeds.
  virtual bool ResetNode() const { return true; }
  virtual ~VirtualQalConnection();

  // Offers the connection's port (the creator that lists a port of its
  // PortName(), else a new PortFaker bound to it), sets the device
  // domain's virtual-node lookup (DevCreatData: the index of the server
  // connection with the given port and address names, 0 when none) and
  // makes its bridge. A second install of the same connection does nothing.
  // Returns the bridge; one made while all 31 indices are taken has
  // NoIndex and cannot be reached by a path (the lookup gives 0 for it).
  static ConnectionBridge* Install(VirtualQalConnection& connection);
  // The bridge's ConnectionChanged(online): raises the endpoint events;
  // going offline releases the callers waiting on the node. Nothing for a
  // connection not installed.
  static void SetOnline(VirtualQalConnection& connection, bool online);

  // Null until installed.
  ConnectionBridge* Bridge() const { return m_bridge; }

 private:
  ConnectionBridge* m_bridge = nullptr;
};

// The node of a device that describes itself (Zel4/Dev/zelvnode.h): the
// program sets Make as the devices' presence maker at start-up.
class QalDeviceNode : public VirtualQalConnection, public ZelNodePresence {
 public:
  explicit QalDeviceNode(ZelVirtualNode& device) : m_device(device) {}
  // A new node of the complete device, installed.
  static std::unique_ptr<ZelNodePresence> Make(ZelVirtualNode& device);

  const char* PortType() const override { return m_device.PortType(); }
  QalName PortName() const override { return QalName(m_device.PortName()); }
  QalName Address() const override { return QalName(m_device.AddressPrefix(), m_device.AddressNumber()); }
  const char* DeviceName() const override { return m_device.DeviceName(); }
  const char* VendorName() const override { return m_device.VendorName(); }
  Version DeviceVersion() const override { return m_device.DeviceVersion(); }
  bool ResetNode() const override { return m_device.ResetNode(); }
  void SetOnline(bool online) override { VirtualQalConnection::SetOnline(*this, online); }

 private:
  ZelVirtualNode& m_device;
};

// The server connection of one virtual node, served in this process: its
// address is the node's Address(), its port the node's PortName(). Never
// destroyed.
class ConnectionBridge : public QalServerConnection {
 public:
  // Makes the bridge of connection (offline) and, with the first bridge,
  // installs the reset handler (front of the chain) that waits for the
  // requests still pending. Called by VirtualQalConnection::Install.
  static ConnectionBridge* Create(VirtualQalConnection& connection);

  const QalName& NetworkPort() const override { return m_port; }
  // A request to the node: locked, counted as pending and queued to the
  // low delegate worker (CmdExecute); the transmit log counts its bytes.
  // False (nothing kept, nothing counted) when it cannot be locked or
  // queued. Any thread.
  bool SendData(const QalData& request) override;
  // Runs one request on the worker and hands a wanted reply to
  // ReceiveData as from the network; frees request (a locked message) and
  // lowers the pending count.
  void CmdExecute(QalData* request);

  VirtualQalConnection& Node() const { return m_node; }
  // Requests queued to bridges and not yet executed, over all bridges.
  static uint32_t Pending();
  // The reset handler's wait: unless called on a delegate worker, waits in
  // steps of 100 ms, at most 50, while requests are pending; if some are
  // still pending, logs "unexpected pending message" (source "V-QAL",
  // error) and sleeps another 100 ms.
  static void WaitPending();

 private:
  explicit ConnectionBridge(VirtualQalConnection& connection);
  ~ConnectionBridge() override = default;
  qal_err Run(qal_cmd cmd, QalData& request, QalData& reply);

  VirtualQalConnection& m_node;
  QalName m_port;
};

// The creator of one port name, bound to the first virtual connection
// installed on it. The port is number 1; its one server is that first
// node, whose server-connection index stands for its address number.
//   Name()            PortType()
//   NextPort(after)   PortName() for after -1 (the first), else the end
//   PortAddress       "n/a" (this node has no address on the port)
//   NextServer        port 1 after -1: the node's index; else -1
//   PortFromStr       1 for PortName() (ignoring case), else -1
//   AddrFromStr       -1;  IsPresent 2;  Create makes nothing (null)
// Made by Install; lives for the process (a creator leaves the global list
// only when destroyed).
class PortFaker : public QalServerConnection::Creator {
 public:
  explicit PortFaker(VirtualQalConnection& first);

  const char* Name() const override;
  bool NextPort(int after, QalName& name) const override;
  QalName PortAddress(int port) const override;
  int64_t NextServer(int port, int64_t after) const override;
  int PortFromStr(const char* text) const override;
  int64_t AddrFromStr(const char* text) const override;
  int IsPresent(int port, int64_t address) const override;
  QalServerConnection* Create(int port, int64_t address) override;

  VirtualQalConnection& First() const { return m_first; }

 private:
  VirtualQalConnection& m_first;
  QalName m_port;
};
