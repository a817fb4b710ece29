// The DeviceNet object tree and the base of every DeviceNet object.
//
// Every object of a node (Identity, Message Router, DeviceNet object,
// connections, application objects) is an ASC: a node of one process-wide
// tree addressed by network, class and instance, with one entry point
// execute() that dispatches the common services to virtual operations.
//
// The tree has four levels: the root (one node, made at first use and kept
// to the end of the process); the networks (one node per stack, numbered
// 1, 2, ... by the stack); the class objects, numbered by class id; and the
// instances, numbered from 1. Children stay sorted by ascending number and
// two children of one parent never share a number.
//
// Publish after construction: an object joins the tree only when its
// creator calls Publish() once the most-derived constructor has finished, so
// no search ever finds a half-built object. Leaving the tree is the
// destructor's first act.
//
// Threads and locks: one process-wide recursive mutex (TreeLock) guards
// every insertion, removal and search; it comes before any lock of a
// connection class or connection. An object found by a search stays valid
// only as long as nobody deletes it, which the stack serialises: a caller
// that must keep an object alive across a call holds TreeLock around it.
//
// Results: operations return the CIP general status (dn::Status, 0 success);
// faults of the program's own calls are assertions; requests from the
// network are answered, never asserted.
#pragma once

#include <cstdint>

#include "DEVNET/dncodes.h"
#include "OS/locks.h"

// A node of the object tree.
class PTRLST {
 public:
  explicit PTRLST(uint16_t number);
  // Leaves the tree (remove).
  virtual ~PTRLST();
  PTRLST(PTRLST const&) = delete;
  PTRLST& operator=(PTRLST const&) = delete;

  // The root of the tree.
  static PTRLST* Root();
  // The mutex of the whole tree (recursive).
  static Mutex& TreeLock();

  // Inserts this node among the parent's children in number order. A
  // missing parent and a number already present are program faults.
  void Insert(PTRLST* parent);
  // Unlinks the node; its children are unlinked from it as well (children
  // the tree owns are deleted). 0, or -1 when the node had no parent.
  int remove();

  // From the root, follows at each of depth levels (1 to 3) the child with
  // the given number; null when one is missing.
  static PTRLST* find(int depth, uint16_t network, uint16_t cls = 0, uint16_t instance = 0);

  uint16_t Number() const { return number; }
  PTRLST* Parent() const { return parent; }
  PTRLST* FirstChild() const { return child; }
  PTRLST* NextSibling() const { return next; }
  // Levels below the root (network 1, class 2, instance 3); 0 unlinked.
  int Depth() const;

 protected:
  // Marks a node that its parent deletes when it is removed from it (the
  // plain class objects made on behalf of an instance).
  void SetOwnedByParent() { ownedByParent = true; }

 private:
  PTRLST* FindChild(uint16_t n) const;

  uint16_t number;
  bool ownedByParent = false;
  PTRLST* parent = nullptr;
  PTRLST* child = nullptr;
  PTRLST* next = nullptr;
};

// The connection side of a DeviceNet object's operations: what an object
// needs to know of the connection that sets its attributes, connects to it
// or goes away. The connection objects of a stack implement it.
class DnConnection {
 public:
  virtual uint16_t ConnectionInstance() const = 0;   // instance number of the connection
  virtual uint16_t ProducedConnectionId() const = 0; // 0xFFFF none
 protected:
  ~DnConnection() = default;
};

class ASC : public PTRLST {
 public:
  typedef uint8_t DeviceNetResult;

  // Why an application object loses its connection (Disconnect).
  enum DisconnectReason : uint8_t {
    kWatchdogExpired = 0,       // watchdog, action other than auto delete
    kConnectionDeleted = 1,
    kWatchdogAutoDelete = 2,
  };

  // Class, instance and attribute of an object; 0xFFFF in all three is the
  // undefined path (also what a default path holds).
  struct path {
    path() = default;
    path(uint16_t c, uint16_t i, uint16_t a) : cls(c), instance(i), attribute(a) {}
    // {class, 0, attribute} of a class object, {class, instance, attribute}
    // of an instance, the undefined path for any other node.
    path(PTRLST const* object, uint16_t attribute);

    uint16_t cls = 0xFFFF;
    uint16_t instance = 0xFFFF;
    uint16_t attribute = 0xFFFF;
    bool operator==(path const&) const = default;
    bool Undefined() const { return cls == 0xFFFF && instance == 0xFFFF && attribute == 0xFFFF; }
  };
  static const path undef_path;

  // An object of the network: a class object for instance 0, else an
  // instance. It joins the tree by Publish().
  ASC(uint16_t network, uint16_t cls, uint16_t instance);
  ~ASC() override;

  // Joins the tree: a class object under the network, an instance under its
  // class object (a plain class object is made first when there is none).
  // The network must exist.
  void Publish();

  uint16_t Network() const { return networkNo; }
  uint16_t ClassId() const { return classNo; }
  uint16_t InstanceNo() const { return instanceNo; }

  // The instance, or with instance 0 the class object; class 0 gives null.
  static ASC* instance(uint16_t network, uint16_t cls, uint16_t instance);
  // The same in this object's network.
  ASC* instance(uint16_t cls, uint16_t inst) const { return instance(networkNo, cls, inst); }

  // Called for every object of the network when the node resets.
  virtual int instanceReset(int type);

  // Runs the service. request/length: the service data; reply: buffer of
  // *replyLength bytes, *replyLength becomes the reply's length. A result
  // other than success is stored in *general (the additional code in
  // *additional) and the call returns false.
  virtual bool execute(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
                       uint16_t* replyLength, uint8_t* general, uint8_t* additional);

  // The services; the base answers dn::kServiceNotSupported. Reply lengths
  // are in/out as for execute.
  virtual DeviceNetResult GetAttributesAll(uint8_t* reply, uint16_t* length);
  virtual DeviceNetResult SetAttributesAll(uint8_t const* request, uint16_t length);
  virtual DeviceNetResult Reset(uint8_t const* request, uint16_t length, uint8_t* reply,
                                uint16_t* replyLength);
  virtual DeviceNetResult Start(uint8_t const* request, uint16_t length, uint8_t* reply,
                                uint16_t* replyLength);
  virtual DeviceNetResult Stop(uint8_t const* request, uint16_t length, uint8_t* reply,
                               uint16_t* replyLength);
  virtual DeviceNetResult Create(uint8_t const* request, uint16_t length, uint16_t* instance,
                                 uint8_t* reply, uint16_t* replyLength);
  virtual DeviceNetResult DeleteInstance(uint8_t const* request, uint16_t length, uint8_t* reply,
                                         uint16_t* replyLength);
  virtual DeviceNetResult ApplyAttributes(uint8_t const* request, uint16_t length, uint8_t* reply,
                                          uint16_t* replyLength);
  // Set by a connection (consumed data): calls SetAttributeSingle.
  virtual DeviceNetResult SetAttributeSingleEx(uint8_t attribute, uint8_t const* data,
                                               uint16_t length, DnConnection* connection);
  virtual DeviceNetResult SetAttributeSingle(uint8_t attribute, uint8_t const* data, uint16_t length);
  virtual DeviceNetResult GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length);
  // After each production of a connection that produces this object's data.
  virtual void AttributeSingleProduced();
  // The acknowledge of a production did not come in time: produce again.
  virtual void AckTimerExpired();
  // Lists instances: on a class object its instances from the first, on an
  // instance those that follow it. Reply: a count byte, then each number
  // (2 bytes little-endian), at most maximum of them.
  virtual DeviceNetResult FindNextObjectInstance(uint8_t maximum, uint8_t* reply, uint16_t* length);
  virtual DeviceNetResult Restore(uint8_t const* request, uint16_t length, uint8_t* reply,
                                  uint16_t* replyLength);
  virtual DeviceNetResult Save(uint8_t const* request, uint16_t length, uint8_t* reply,
                               uint16_t* replyLength);
  virtual DeviceNetResult OtherServices(uint8_t service, uint8_t const* request, uint16_t length,
                                        uint8_t* reply, uint16_t* replyLength, uint8_t* additional);
  virtual void Connect(DnConnection* connection);
  virtual void Disconnect(DnConnection* connection, DisconnectReason reason);

 private:
  uint16_t networkNo;
  uint16_t classNo;
  uint16_t instanceNo;
};

// A class object with a revision.
class DNClass : public ASC {
 public:
  DNClass(uint16_t network, uint16_t cls, uint16_t revision);

  // The class object of the network (published), a new DNClass when none.
  static ASC* FindOrCreate(uint16_t network, uint16_t cls, uint16_t revision);

  uint16_t Revision() const { return revision; }
  // The highest instance number of the class (0 without instances).
  virtual void GetMaxInstance(uint16_t* max);

  // Attribute 1 the revision, 2 the highest instance number (2 bytes each).
  DeviceNetResult GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) override;
  DeviceNetResult FindNextObjectInstance(uint8_t maximum, uint8_t* reply, uint16_t* length) override;

 private:
  uint16_t revision;
};
