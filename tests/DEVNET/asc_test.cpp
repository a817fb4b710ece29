// The object tree (lookup by network, class and instance, publishing,
// leaving) and the base's service dispatch with its status codes.
#include "DEVNET/asc.h"

#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "OS/lockorder.h"
#include "tests/DEVNET/dn_fixture.h"

using namespace dntest;

namespace {

constexpr uint16_t kClass = 0x64;

TEST(ObjectTree, LookupByNetworkClassAndInstance) {
  TestNetwork a(NextNetworkNumber()), b(NextNetworkNumber());
  // Instance 3 of a class without a class object: a plain one comes first.
  RecordingObject three(a.Number(), kClass, 3);
  EXPECT_EQ(ASC::instance(a.Number(), kClass, 3), nullptr);   // not yet published
  three.Publish();
  DNClass cls(b.Number(), kClass, 1);
  cls.Publish();
  RecordingObject one(b.Number(), kClass, 1);
  one.Publish();

  ASC* plain = ASC::instance(a.Number(), kClass, 0);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->FirstChild(), &three);
  EXPECT_EQ(ASC::instance(a.Number(), kClass, 3), &three);
  EXPECT_EQ(three.instance(kClass, 3), &three);   // the object's own network
  EXPECT_EQ(ASC::instance(b.Number(), kClass, 1), &one);
  EXPECT_EQ(ASC::instance(b.Number(), kClass, 0), &cls);
  EXPECT_EQ(ASC::instance(a.Number(), kClass, 1), nullptr);
  EXPECT_EQ(ASC::instance(b.Number(), kClass, 3), nullptr);
  EXPECT_EQ(ASC::instance(a.Number(), 0, 3), nullptr);        // class 0 is nothing
  EXPECT_EQ(ASC::instance(NextNetworkNumber(), kClass, 3), nullptr);
  EXPECT_EQ(DNClass::FindOrCreate(b.Number(), kClass, 7), &cls);

  EXPECT_EQ(ASC::path(&three, 5), (ASC::path{kClass, 3, 5}));
  EXPECT_EQ(ASC::path(&cls, 2), (ASC::path{kClass, 0, 2}));
  EXPECT_TRUE(ASC::path(a.Node(), 1).Undefined());
  RecordingObject loose(a.Number(), kClass, 9);   // never published
  EXPECT_TRUE(ASC::path(&loose, 1).Undefined());
}

TEST(ObjectTree, ObjectsLeaveOnDestructionAndANetworkTakesItsPlainClassesAlong) {
  auto a = std::make_unique<TestNetwork>(NextNetworkNumber());
  uint16_t const net = a->Number();
  auto seven = std::make_unique<RecordingObject>(net, kClass, 7);
  seven->Publish();
  {
    RecordingObject two(net, kClass, 2);
    two.Publish();
    EXPECT_EQ(ASC::instance(net, kClass, 2), &two);
  }
  EXPECT_EQ(ASC::instance(net, kClass, 2), nullptr);
  EXPECT_EQ(ASC::instance(net, kClass, 7), seven.get());
  // The network goes first: its plain class object is deleted (the leak
  // check of the sanitizer build sees it otherwise), the instance is cut off
  // and still destroys cleanly.
  a.reset();
  EXPECT_EQ(ASC::instance(net, kClass, 7), nullptr);
  EXPECT_EQ(seven->Parent(), nullptr);
  EXPECT_EQ(seven->remove(), -1);
}

// The tree's lock comes before a connection class's and a connection's: a
// look-up under either stops the program when the order is checked; the
// tree first, then the class, passes.
TEST(ObjectTree, ItsLockIsTakenBeforeTheConnectionLocks) {
  bool const was = LockOrderChecked();
  LockOrderCheck(true);
  TestNetwork a(NextNetworkNumber());
  Mutex cls{LockRank::DnConnClass}, connection{LockRank::DnConnection};
  {
    std::lock_guard<Mutex> t(PTRLST::TreeLock());
    std::lock_guard<Mutex> c(cls);
    EXPECT_EQ(ASC::instance(a.Number(), kClass, 1), nullptr);   // taken again: allowed
  }
  for (Mutex* held : {&cls, &connection}) {
    EXPECT_DEATH(
        {
          std::lock_guard<Mutex> h(*held);
          ASC::instance(a.Number(), kClass, 1);
        },
        "taking the DeviceNet object tree mutex \\(rank 5\\) while holding the DeviceNet connection");
  }
  LockOrderCheck(was);
}

// Find_Next_Object_Instance on a class with instances 1, 4 and 7.
TEST(ObjectTree, FindNextObjectInstanceListsInOrderWithinTheRoomGiven) {
  TestNetwork net(NextNetworkNumber());
  DNClass cls(net.Number(), kClass, 1);
  cls.Publish();
  RecordingObject i7(net.Number(), kClass, 7), i1(net.Number(), kClass, 1), i4(net.Number(), kClass, 4);
  for (RecordingObject* o : {&i7, &i1, &i4}) o->Publish();

  struct Case {
    ASC* on;
    uint8_t maximum;
    uint16_t room;
    uint8_t result;
    Bytes reply;
  } const cases[] = {
      {&cls, 2, 5, dn::kSuccess, {2, 1, 0, 4, 0}},
      {&cls, 9, 32, dn::kSuccess, {3, 1, 0, 4, 0, 7, 0}},
      {&i4, 9, 32, dn::kSuccess, {1, 7, 0}},          // an instance: those after it
      {&i7, 9, 32, dn::kSuccess, {0}},
      {&cls, 2, 4, dn::kReplyDataTooLarge, {}},       // 1 + 2 x maximum needed
      {&cls, 255, 4, dn::kReplyDataTooLarge, {}},     // no room check up front, runs out
      {&cls, 255, 7, dn::kSuccess, {3, 1, 0, 4, 0, 7, 0}},
      {&cls, 255, 0, dn::kReplyDataTooLarge, {}},
  };
  for (Case const& c : cases) {
    uint8_t buf[32] = {};
    uint16_t len = c.room;
    EXPECT_EQ(c.on->FindNextObjectInstance(c.maximum, buf, &len), c.result)
        << "max " << int(c.maximum) << " room " << c.room;
    if (c.result == dn::kSuccess) {
      EXPECT_EQ(Bytes(buf, buf + len), c.reply);
    }
  }

  uint8_t buf[2];
  uint16_t len = 2;
  EXPECT_EQ(cls.GetAttributeSingle(2, buf, &len), dn::kSuccess);
  EXPECT_EQ(Bytes(buf, buf + len), (Bytes{7, 0}));   // highest instance
  len = 2;
  EXPECT_EQ(cls.GetAttributeSingle(1, buf, &len), dn::kSuccess);
  EXPECT_EQ(Bytes(buf, buf + len), (Bytes{1, 0}));   // revision
  len = 2;
  EXPECT_EQ(cls.GetAttributeSingle(3, buf, &len), dn::kAttributeNotSupported);
  len = 1;
  EXPECT_EQ(cls.GetAttributeSingle(1, buf, &len), dn::kReplyDataTooLarge);
}

TEST(ServiceDispatch, ServicesReachTheirOperationsAndAnswerStatusCodes) {
  TestNetwork net(NextNetworkNumber());
  RecordingObject obj(net.Number(), kClass, 1);
  obj.Publish();
  struct Case {
    uint8_t service;
    Bytes request;
    bool ok;
    uint8_t general;      // on failure
    uint8_t additional;   // on failure
    Bytes reply;          // on success
    char const* call;     // what the object saw ("" nothing)
  } const cases[] = {
      {dn::kGetAttributeSingle, {7}, true, 0, 0, {0x5A}, "get 7"},
      {dn::kGetAttributeSingle, {9}, false, dn::kAttributeNotSupported, 0xFF, {}, "get 9"},
      {dn::kGetAttributeSingle, {}, false, dn::kNotEnoughData, 0xFF, {}, ""},
      {dn::kSetAttributeSingle, {3, 1, 2}, true, 0, 0, {}, "set 3 2"},
      {dn::kSetAttributeSingle, {}, false, dn::kNotEnoughData, 0xFF, {}, ""},
      {dn::kFindNextObjectInstance, {}, false, dn::kNotEnoughData, 0xFF, {}, ""},
      {dn::kCreate, {4, 4}, true, 0, 0, {0x02, 0x01, 0xEE}, "create 2"},
      {0x4B, {}, false, dn::kObjectStateConflict, 2, {}, "other 75"},
      {0x4E, {}, false, dn::kServiceNotSupported, 0xFF, {}, "other 78"},
      {dn::kGetAttributesAll, {}, false, dn::kServiceNotSupported, 0xFF, {}, ""},
      {dn::kReset, {}, false, dn::kServiceNotSupported, 0xFF, {}, ""},
      {dn::kApplyAttributes, {}, false, dn::kServiceNotSupported, 0xFF, {}, ""},
  };
  for (Case const& c : cases) {
    obj.calls.clear();
    uint8_t reply[16];
    uint16_t len = sizeof reply;
    uint8_t general = 0x77, additional = 0xFF;
    bool const ok = obj.execute(c.service, c.request.data(), static_cast<uint16_t>(c.request.size()), reply,
                                &len, &general, &additional);
    SCOPED_TRACE(testing::Message() << "service 0x" << std::hex << int(c.service));
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      EXPECT_EQ(Bytes(reply, reply + len), c.reply);
    } else {
      EXPECT_EQ(general, c.general);
      EXPECT_EQ(additional, c.additional);
    }
    EXPECT_EQ(obj.calls.empty() ? std::string() : obj.calls.front(), c.call);
  }

  // A create whose reply cannot hold the new instance number.
  uint8_t reply[1];
  uint16_t len = 1;
  uint8_t general = 0, additional = 0xFF;
  EXPECT_FALSE(obj.execute(dn::kCreate, nullptr, 0, reply, &len, &general, &additional));
  EXPECT_EQ(general, dn::kReplyDataTooLarge);

  // An object that overrides nothing answers 0x08 to a Get_Attribute_Single.
  ASC plain(net.Number(), kClass, 2);
  plain.Publish();
  uint8_t const attr = 1;
  len = 1;
  EXPECT_FALSE(plain.execute(dn::kGetAttributeSingle, &attr, 1, reply, &len, &general, &additional));
  EXPECT_EQ(general, dn::kServiceNotSupported);
}

}  // namespace
