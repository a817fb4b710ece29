// Field devices without a protocol server of their own (an SPI I/O module,
// a unit on a CAN link, a servo drive) shown to the network as nodes behind
// this one. The device describes its node here; the protocol layer, which
// the devices do not see, gives the node its presence on the network
// (ZelNodePresence) through the maker the program sets at start-up. A
// device made while no maker is set is not shown.
//
// Threads: SetPresenceMaker at start-up, before devices are made; Show once
// the device is complete (its publication); SetOnline from any thread once
// shown (the device's own, usually).
#pragma once

#include <cstdint>
#include <memory>

class ZelVirtualNode;

// The network side of one shown node. It lives as long as its device.
class ZelNodePresence {
 public:
  virtual ~ZelNodePresence() = default;
  // The node goes online or offline with its device.
  virtual void SetOnline(bool online) = 0;
};

class ZelVirtualNode {
 public:
  struct Version {
    uint16_t words[4];
  };
  // Makes and installs the presence of a complete device.
  using PresenceMaker = std::unique_ptr<ZelNodePresence> (*)(ZelVirtualNode& node);

  ZelVirtualNode() = default;
  ZelVirtualNode(const ZelVirtualNode&) = delete;
  ZelVirtualNode& operator=(const ZelVirtualNode&) = delete;
  virtual ~ZelVirtualNode();

  // Network name of the port kind; must live for the process.
  virtual const char* PortType() const = 0;
  // Name of the port the node sits on.
  virtual const char* PortName() const = 0;
  // Name of the node on that port: the prefix followed by the number (the
  // bare prefix for number 0).
  virtual const char* AddressPrefix() const = 0;
  virtual int AddressNumber() const = 0;
  // Texts of the module list; must stay valid while the device lives.
  virtual const char* DeviceName() const = 0;
  virtual const char* VendorName() const = 0;
  virtual Version DeviceVersion() const = 0;
  // Resets the device when the network asks for it; true on success. Runs
  // on a protocol worker. The default does nothing and succeeds.
  virtual bool ResetNode() const { return true; }

  static void SetPresenceMaker(PresenceMaker maker);
  // Null until shown, or when no maker was set.
  ZelNodePresence* Presence() const { return presence.get(); }

 protected:
  // Gives the complete device its presence (once; later calls do nothing).
  void Show();
  // Nothing for a device not shown.
  void SetOnline(bool online);

 private:
  std::unique_ptr<ZelNodePresence> presence;
};
