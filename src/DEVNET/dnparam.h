// Node parameters of a DeviceNet stack: who the node is (vendor, device
// type, product code, revision, serial number, product name) and its MAC id
// and baud rate; and the name tables that turn vendor ids and device types
// into text.
//
// The parameters are set up once before the stack starts and only read
// afterwards; any thread may read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Baud rate codes: 0 125 kbit/s, 1 250 kbit/s, 2 500 kbit/s.
enum DNBaudRates : uint8_t { DN_125K = 0, DN_250K = 1, DN_500K = 2 };

// Device types of the system's nodes.
enum DNDeviceTypeNumber : uint16_t {
  DN_GENERIC_DEVICE = 0,
  DN_QAL_DEVICE = 102,    // a board of the system ("QAL (ZEL Comm Interface)")
};

// The system's own vendor id.
constexpr uint16_t kZelVendorId = 933;

// Node parameters; the base stores the MAC id and answers the rest with
// fixed values that cannot be changed.
class DNParameter {
 public:
  explicit DNParameter(uint8_t macId = 63) : macid(macId) {}
  virtual ~DNParameter();

  virtual uint8_t MACId();
  // -1: the MAC id cannot be stored.
  virtual int SetMACId(uint8_t id);
  virtual uint8_t BaudRate();
  virtual int SetBaudRate(DNBaudRates rate);
  virtual uint16_t VendorId();
  virtual uint32_t SerialNumber();
  virtual uint16_t DeviceType();
  virtual uint16_t ProductCode();
  virtual uint8_t MajorRevision();
  virtual uint8_t MinorRevision();
  virtual char const* ProductName();
  virtual uint16_t ProductNameLength();
  // Back to the out-of-box values; keep the current ones.
  virtual void Reset();
  virtual void Save();

 protected:
  uint8_t macid;
};

// The parameters of a node of the system: the own vendor id, the board's
// serial number, and the device type, product code, revision (major in the
// high byte) and product name given.
class IONodeDeviceNetParam : public DNParameter {
 public:
  IONodeDeviceNetParam(DNDeviceTypeNumber type, uint8_t macId, uint16_t productCode, uint16_t revision,
                       char const* productName);

  uint16_t VendorId() override;
  uint32_t SerialNumber() override;
  uint16_t DeviceType() override;
  uint16_t ProductCode() override;
  uint8_t MajorRevision() override;
  uint8_t MinorRevision() override;
  char const* ProductName() override;
  uint16_t ProductNameLength() override;

 private:
  uint16_t type;
  uint16_t productCode;
  uint16_t revision;
  std::string name;
};

// The vendor's name; an unknown id is written as its number into buf (of n
// bytes), which is returned.
char const* DevnetVendor(uint16_t id, char* buf, size_t n);
// The device type's name; an unknown type is written as "Unknown (<type>)"
// into buf, which is returned.
char const* DevnetProductType(uint16_t type, char* buf, size_t n);
