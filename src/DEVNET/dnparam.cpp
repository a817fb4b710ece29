// Node parameters of a DeviceNet stack and the name tables.
#include "DEVNET/dnparam.h"

#include <cstdio>

#include "OS/platform/platform.h"

DNParameter::~DNParameter() = default;

// The base answers from the MAC id given at construction, refuses both setters with -1 and reports
// 500K with zero identity values; IONodeDeviceNetParam below overrides the identity values.
uint8_t DNParameter::MACId() { return macid; }
int DNParameter::SetMACId(uint8_t) { return -1; }
uint8_t DNParameter::BaudRate() { return DN_500K; }
int DNParameter::SetBaudRate(DNBaudRates) { return -1; }
uint16_t DNParameter::VendorId() { return 0; }
uint32_t DNParameter::SerialNumber() { return 0; }
uint16_t DNParameter::DeviceType() { return 0; }
uint16_t DNParameter::ProductCode() { return 0; }
uint8_t DNParameter::MajorRevision() { return 0; }
uint8_t DNParameter::MinorRevision() { return 0; }
char const* DNParameter::ProductName() { return ""; }
uint16_t DNParameter::ProductNameLength() { return 0; }
// Reset and Save do nothing in the base.
void DNParameter::Reset() {}
void DNParameter::Save() {}

IONodeDeviceNetParam::IONodeDeviceNetParam(DNDeviceTypeNumber t, uint8_t macId, uint16_t code,
                                           uint16_t rev, char const* productName)
    : DNParameter(macId), type(t), productCode(code), revision(rev), name(productName ? productName : "") {}

uint16_t IONodeDeviceNetParam::VendorId() { return kZelVendorId; }
uint32_t IONodeDeviceNetParam::SerialNumber() { return zelplat::Identity().serial; }
uint16_t IONodeDeviceNetParam::DeviceType() { return type; }
uint16_t IONodeDeviceNetParam::ProductCode() { return productCode; }
// The revision word holds the major revision in its high byte: 0x0203 gives major 2 and minor 3.
uint8_t IONodeDeviceNetParam::MajorRevision() { return static_cast<uint8_t>(revision >> 8); }
uint8_t IONodeDeviceNetParam::MinorRevision() { return static_cast<uint8_t>(revision); }
char const* IONodeDeviceNetParam::ProductName() { return name.c_str(); }
uint16_t IONodeDeviceNetParam::ProductNameLength() {
  // The size is clamped to 65535 so that it fits the 16-bit result.
  return static_cast<uint16_t>(name.size() > 0xFFFF ? 0xFFFF : name.size());
}

namespace {

// Pairs an id with its display text for the two lookup tables below.
struct Name {
  uint16_t id;
  char const* text;
};

constexpr Name kVendors[] = {
    {1, "Allen-Bradley"},
    {7, "SMC Corporation"},
    {40, "Wago Corporation"},
    {48, "Turck Inc."},
    {181, "Pilz GmbH & Co"},
    {256, "Turck Inc. (formerly InterlinkBT)"},
    {855, "Tamagawa Seiki Co."},
    {kZelVendorId, "ZEL"},
    {1272, "IEP GmbH"},
};

constexpr Name kTypes[] = {
    {0, "Generic Device"},
    {1, "Control Station"},
    {2, "AC Drives"},
    {3, "Motor Overload"},
    {4, "Limit Switch"},
    {5, "Inductive Proximity Switch"},
    {6, "Photoelectric Sensor"},
    {7, "General Purpose Discrete I/O"},
    {8, "Encoder"},
    {9, "Resolver"},
    {10, "General Purpose Analog I/O"},
    {12, "Communications Adapter"},
    {13, "Barcode Scanner"},
    {16, "Position Controller"},
    {17, "Weigh Scale"},
    {18, "Message Display"},
    {19, "DC Drives"},
    {20, "Servo Drives"},
    {21, "Contactor"},
    {22, "Motor Starter"},
    {23, "Soft Start"},
    {24, "Human-Machine Interface"},
    {25, "Pneumatic Valve(s)"},
    {26, "Mass Flow Controller"},
    {27, "Pneumatic Valve(s)"},
    {28, "Vacuum/Pressure Gauge"},
    {29, "Process Control Valve"},
    {30, "Residual Gas Analyzer"},
    {31, "DC Power Generator"},
    {32, "RF Power Generator"},
    {33, "Turbomolecular Vacuum Pump"},
    {100, "General Purpose Mixed I/O"},
    {101, "General Purpose Smart I/O"},
    {102, "QAL (ZEL Comm Interface)"},
};

// A linear search where the first match wins; null when the id is absent, so the callers can
// format the number instead.
template <size_t N>
char const* Lookup(Name const (&table)[N], uint16_t id) {
  for (Name const& n : table)
    if (n.id == id) return n.text;
  return nullptr;
}

}  // namespace

// Unknown values are formatted into the caller's buffer: two threads (the
// banner and a node search) never share one text.
char const* DevnetVendor(uint16_t id, char* buf, size_t n) {
  if (char const* t = Lookup(kVendors, id)) return t;
  // A null or zero-sized buffer gives "" rather than a write; snprintf cuts the text to n - 1
  // characters, so id 9999 with n 3 gives "99".
  if (buf == nullptr || n == 0) return "";
  snprintf(buf, n, "%u", static_cast<unsigned>(id));
  return buf;
}

char const* DevnetProductType(uint16_t type, char* buf, size_t n) {
  if (char const* t = Lookup(kTypes, type)) return t;
  if (buf == nullptr || n == 0) return "";
  // For example, type 40, which is not in kTypes, gives "Unknown (40)".
  snprintf(buf, n, "Unknown (%u)", static_cast<unsigned>(type));
  return buf;
}
