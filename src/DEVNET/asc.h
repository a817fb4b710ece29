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
#include <span>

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

// What a peer may do with an attribute (the access of its row).
namespace dnattr {
constexpr uint8_t kGet = 1;          // Get_Attribute_Single reads it
constexpr uint8_t kSet = 2;          // Set_Attribute_Single writes it
constexpr uint8_t kGetSet = kGet | kSet;
// A Set of a row without kSet answers "attribute not supported", as for an
// id without a row; without this flag it answers "attribute not settable".
constexpr uint8_t kSetUnknown = 4;
}  // namespace dnattr

// One attribute of a DeviceNet object of class T: its id, its access, the
// states in which a set is allowed, the encoding of its wire value and where
// the value lives. width is the length of the wire value (0: it varies); a
// set must bring exactly that many bytes. An unsigned integer (width 1, 2 or
// 4, little-endian) is read by read and written by write; any other value is
// encoded by encode into the reply buffer (length in/out as for
// GetAttributeSingle) and decoded by decode from the set data. write and
// decode answer the value's own checks (invalid value, state conflict, ...).
// allow, when there is one, runs before the data is looked at: it answers
// whether a set is allowed now (most read the row's states, a mask that the
// class defines).
template <class T>
struct DnAttr {
  uint8_t id = 0;
  uint8_t access = dnattr::kGet;
  uint8_t width = 0;
  uint32_t (*read)(T& object) = nullptr;
  uint8_t (*write)(T& object, uint32_t value) = nullptr;
  uint8_t (*encode)(T& object, uint8_t* buffer, uint16_t* length) = nullptr;
  uint8_t (*decode)(T& object, uint8_t const* data, uint16_t length) = nullptr;
  uint8_t (*allow)(T& object, DnAttr const& row) = nullptr;
  uint32_t states = 0;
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

  // The row of an attribute id; null when there is none.
  template <class T>
  static DnAttr<T> const* FindRow(std::span<DnAttr<T> const> rows, uint8_t attribute) {
    for (DnAttr<T> const& row : rows)
      if (row.id == attribute) return &row;
    return nullptr;
  }

 protected:
  // Get_Attribute_Single from the rows: "attribute not supported" for an id
  // without a readable row, else the row's value ("reply data too large"
  // when it does not fit).
  template <class T>
  static DeviceNetResult GetByRows(std::span<DnAttr<T> const> rows, T& object, uint8_t attribute,
                                   uint8_t* buffer, uint16_t* length) {
    DnAttr<T> const* row = FindRow(rows, attribute);
    if (row == nullptr || (row->access & dnattr::kGet) == 0) return dn::kAttributeNotSupported;
    if (row->encode != nullptr) return row->encode(object, buffer, length);
    return PutFixed(row->width, row->read(object), buffer, length);
  }
  // Set_Attribute_Single from the rows, its refusals in this order: "not
  // supported" (no row), "not settable" (a row without kSet), the row's
  // allow, the data's length ("not enough data", "too much data" for a row
  // with a width), then the value's own checks.
  template <class T>
  static DeviceNetResult SetByRows(std::span<DnAttr<T> const> rows, T& object, uint8_t attribute,
                                   uint8_t const* data, uint16_t length) {
    DnAttr<T> const* row = FindRow(rows, attribute);
    if (row == nullptr) return dn::kAttributeNotSupported;
    if (DeviceNetResult r = SetAllowed(*row, object)) return r;
    if (row->width != 0) {
      if (length < row->width) return dn::kNotEnoughData;
      if (length > row->width) return dn::kTooMuchData;
    }
    if (row->decode != nullptr) return row->decode(object, data, length);
    return row->write(object, TakeFixed(row->width, data));
  }
  // Whether a set of the row is allowed now: its access, then its allow.
  template <class T>
  static DeviceNetResult SetAllowed(DnAttr<T> const& row, T& object) {
    if ((row.access & dnattr::kSet) == 0)
      return (row.access & dnattr::kSetUnknown) ? dn::kAttributeNotSupported : dn::kAttributeNotSettable;
    return row.allow != nullptr ? row.allow(object, row) : DeviceNetResult{dn::kSuccess};
  }
  // Get_Attribute_Single of a class object whose one attribute is its
  // revision (attribute 1, 2 bytes).
  static DeviceNetResult GetClassRevision(uint16_t revision, uint8_t attribute, uint8_t* buffer,
                                          uint16_t* length);
  // An unsigned integer of width bytes into a reply; from set data.
  static DeviceNetResult PutFixed(uint8_t width, uint32_t value, uint8_t* buffer, uint16_t* length);
  static uint32_t TakeFixed(uint8_t width, uint8_t const* data);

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
  static std::span<DnAttr<DNClass> const> Attributes();
  DeviceNetResult GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) override;
  DeviceNetResult FindNextObjectInstance(uint8_t maximum, uint8_t* reply, uint16_t* length) override;

 private:
  uint16_t revision;
};
