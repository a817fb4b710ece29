// Attribute rows: how the base answers Get/Set_Attribute_Single from an
// object's rows (the order of its refusals, fixed-width and structured
// values), and the shape of every DeviceNet object's row table.
#include <cstdint>
#include <set>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "DEVNET/ackhandler.h"
#include "DEVNET/asc.h"
#include "DEVNET/connection.h"
#include "DEVNET/devicenet.h"
#include "DEVNET/devnet.h"
#include "DEVNET/dnstream.h"
#include "DEVNET/fileobj.h"
#include "DEVNET/identity.h"
#include "DEVNET/timekeeper.h"
#include "tests/DEVNET/dn_fixture.h"

using namespace dntest;

namespace {

// An object with one row of each kind: a word settable in state 1 only, a
// read-only byte, a byte whose set is unknown, a set-only text, and a
// structured value of any length.
class Dial : public ASC {
 public:
  Dial() : ASC(0, 0x64, 1) {}

  static std::span<DnAttr<Dial> const> Attributes() {
    static constexpr DnAttr<Dial> kRows[] = {
        {.id = 1, .access = dnattr::kGetSet, .width = 2,
         .read = [](Dial& d) -> uint32_t { return d.word; },
         .write = [](Dial& d, uint32_t v) -> uint8_t {
           if (v == 0) return dn::kInvalidAttributeValue;
           d.word = static_cast<uint16_t>(v);
           return dn::kSuccess;
         },
         .allow = [](Dial& d, DnAttr<Dial> const& row) -> uint8_t {
           return (row.states & (1u << d.state)) ? dn::kSuccess : dn::kObjectStateConflict;
         },
         .states = 1u << 1},
        {.id = 2, .width = 1, .read = [](Dial&) -> uint32_t { return 0x5A; }},
        {.id = 3, .access = dnattr::kGet | dnattr::kSetUnknown, .width = 1,
         .read = [](Dial&) -> uint32_t { return 0x33; }},
        {.id = 4, .access = dnattr::kSet,
         .decode = [](Dial& d, uint8_t const* data, uint16_t length) -> uint8_t {
           d.text.assign(reinterpret_cast<char const*>(data), length);
           return dn::kSuccess;
         }},
        {.id = 5, .access = dnattr::kGet,
         .encode = [](Dial& d, uint8_t* buffer, uint16_t* length) -> uint8_t {
           if (*length < d.text.size()) return dn::kReplyDataTooLarge;
           std::copy(d.text.begin(), d.text.end(), buffer);
           *length = static_cast<uint16_t>(d.text.size());
           return dn::kSuccess;
         }},
        {.id = 6, .access = dnattr::kGetSet, .width = 4,
         .read = [](Dial& d) -> uint32_t { return d.dword; },
         .write = [](Dial& d, uint32_t v) -> uint8_t {
           d.dword = v;
           return dn::kSuccess;
         }},
    };
    return kRows;
  }
  DeviceNetResult GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) override {
    return GetByRows(Attributes(), *this, attribute, buffer, length);
  }
  DeviceNetResult SetAttributeSingle(uint8_t attribute, uint8_t const* data, uint16_t length) override {
    return SetByRows(Attributes(), *this, attribute, data, length);
  }

  uint8_t state = 1;
  uint16_t word = 0x0102;
  uint32_t dword = 0;
  std::string text = "ab";
};

// A Get with a reply buffer of capacity bytes: the status and the reply.
uint8_t Get(ASC& o, uint8_t attribute, Bytes* reply, uint16_t capacity = 16) {
  uint8_t buffer[16] = {};
  uint16_t length = capacity;
  uint8_t const r = o.GetAttributeSingle(attribute, buffer, &length);
  *reply = r == dn::kSuccess ? Bytes(buffer, buffer + length) : Bytes();
  return r;
}

uint8_t Set(ASC& o, uint8_t attribute, Bytes data) {
  return o.SetAttributeSingle(attribute, data.data(), static_cast<uint16_t>(data.size()));
}

TEST(AttributeRows, SetRefusalsComeInTheirOrderAndChangeNothing) {
  struct Case {
    char const* what;
    uint8_t state;
    uint8_t attribute;
    Bytes data;
    uint8_t status;
  } const cases[] = {
      {"no row", 1, 9, {1}, dn::kAttributeNotSupported},
      {"read-only row", 1, 2, {1}, dn::kAttributeNotSettable},
      {"read-only row, set unknown", 1, 3, {1}, dn::kAttributeNotSupported},
      // The state is asked before the data is looked at.
      {"wrong state", 0, 1, {}, dn::kObjectStateConflict},
      {"short", 1, 1, {7}, dn::kNotEnoughData},
      {"long", 1, 1, {7, 0, 0}, dn::kTooMuchData},
      {"value check", 1, 1, {0, 0}, dn::kInvalidAttributeValue},
      {"written", 1, 1, {0x34, 0x12}, dn::kSuccess},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Dial d;
    d.state = c.state;
    EXPECT_EQ(Set(d, c.attribute, c.data), c.status);
    Bytes word;
    ASSERT_EQ(Get(d, 1, &word), dn::kSuccess);
    EXPECT_EQ(word, c.status == dn::kSuccess ? Bytes({0x34, 0x12}) : Bytes({0x02, 0x01}));
  }
}

TEST(AttributeRows, GetAnswersEachWidthAndStructuredValues) {
  Dial d;
  Bytes reply;
  EXPECT_EQ(Get(d, 2, &reply), dn::kSuccess);
  EXPECT_EQ(reply, Bytes({0x5A}));
  EXPECT_EQ(Set(d, 6, {0x01, 0x02, 0x03, 0x04}), dn::kSuccess);
  EXPECT_EQ(Get(d, 6, &reply), dn::kSuccess);
  EXPECT_EQ(reply, Bytes({0x01, 0x02, 0x03, 0x04}));
  // A structured value takes set data of any length.
  EXPECT_EQ(Set(d, 4, {'x', 'y', 'z'}), dn::kSuccess);
  EXPECT_EQ(Get(d, 5, &reply), dn::kSuccess);
  EXPECT_EQ(reply, Bytes({'x', 'y', 'z'}));
  // A set-only row is not readable; a readable one without room is too
  // large.
  EXPECT_EQ(Get(d, 4, &reply), dn::kAttributeNotSupported);
  EXPECT_EQ(Get(d, 9, &reply), dn::kAttributeNotSupported);
  EXPECT_EQ(Get(d, 6, &reply, 3), dn::kReplyDataTooLarge);
  EXPECT_EQ(Get(d, 5, &reply, 2), dn::kReplyDataTooLarge);
}

// Each id once; a readable row can be read, a settable one written, and a
// fixed width is one that the base encodes.
template <class T>
void ExpectWellFormed(char const* name, std::span<DnAttr<T> const> rows) {
  SCOPED_TRACE(name);
  EXPECT_FALSE(rows.empty());
  std::set<uint8_t> ids;
  for (DnAttr<T> const& row : rows) {
    SCOPED_TRACE("attribute " + std::to_string(row.id));
    EXPECT_TRUE(ids.insert(row.id).second) << "twice";
    EXPECT_NE(row.access & (dnattr::kGet | dnattr::kSet), 0);
    if (row.access & dnattr::kGet) {
      EXPECT_TRUE(row.encode != nullptr || row.read != nullptr);
      if (row.encode == nullptr) {
        EXPECT_TRUE(row.width == 1 || row.width == 2 || row.width == 4);
      }
    }
    if (row.access & dnattr::kSet) {
      EXPECT_TRUE(row.decode != nullptr || row.write != nullptr);
      if (row.decode == nullptr) {
        EXPECT_TRUE(row.width == 1 || row.width == 2 || row.width == 4);
      }
    } else {
      EXPECT_TRUE(row.decode == nullptr && row.write == nullptr && row.allow == nullptr);
    }
  }
}

TEST(AttributeRows, EveryObjectsTableIsWellFormed) {
  ExpectWellFormed("Dial", Dial::Attributes());
  ExpectWellFormed("DNClass", DNClass::Attributes());
  ExpectWellFormed("CONNECTION_O", CONNECTION_O::Attributes());
  ExpectWellFormed("IDENTITY_O", IDENTITY_O::Attributes());
  ExpectWellFormed("DEVICE_NET_O", DEVICE_NET_O::Attributes());
  ExpectWellFormed("ACKHANDLER_O", ACKHANDLER_O::Attributes());
  ExpectWellFormed("FILE_OBJECT_C", FILE_OBJECT_C::Attributes());
  ExpectWellFormed("FILE_OBJECT_O", FILE_OBJECT_O::Attributes());
  ExpectWellFormed("TIME_KEEPER_O", TIME_KEEPER_O::Attributes());
  ExpectWellFormed("DeviceNetDataStream", DeviceNetDataStream::Attributes());
  ExpectWellFormed("AppInfoClass", AppInfoClass::Attributes());
}

}  // namespace
