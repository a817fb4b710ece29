// The DeviceNet object tree and the base of every DeviceNet object.
#include "DEVNET/asc.h"

#include <mutex>

#include "DEVNET/dncodec.h"
#include "lib/core/lang/byteorder.h"
#include "lib/core/sys/zel_assert.h"
#include "lib/core/sys/whole.h"

// ---------------------------------------------------------------- PTRLST

PTRLST::PTRLST(uint16_t n) : number(n) {}

// ~ASC has already called remove(), so here it finds no parent and returns -1 after cutting off
// any children left.
PTRLST::~PTRLST() { remove(); }

PTRLST* PTRLST::Root() {
  // Kept to the end of the process: objects of static lifetime may leave the
  // tree from exit handlers.
  static PTRLST* const root = new PTRLST(0);
  return root;
}

Mutex& PTRLST::TreeLock() {
  // The mutex is allocated and never freed, like the root, so it outlives any static object that
  // leaves the tree at exit.
  static Mutex* const m = new Mutex(LockRank::DnTree);
  return *m;
}

void PTRLST::Insert(PTRLST* p) {
  Assert(p);
  std::lock_guard<Mutex> g(TreeLock());
  // A node sits under one parent only. To move it, remove it first.
  Assert(parent == nullptr);
  PTRLST** link = &p->child;
  while (*link != nullptr && (*link)->number < number) link = &(*link)->next;
  // Stopping at an equal number means a duplicate, which asserts.
  if (*link != nullptr) Assert(this->number != (*link)->number);
  next = *link;
  *link = this;
  parent = p;
}

int PTRLST::remove() {
  std::lock_guard<Mutex> g(TreeLock());
  // The children stay objects of their own; they are only cut off (or, when
  // the tree owns them, deleted).
  while (child != nullptr) {
    PTRLST* c = child;
    child = c->next;
    c->parent = nullptr;
    c->next = nullptr;
    // Only the class nodes that Publish makes are owned. Deleting one runs its own remove() under
    // the recursive lock, where it finds its parent already cleared.
    if (c->ownedByParent) delete c;
  }
  // An unlinked node still has its children cut off above before this returns -1.
  if (parent == nullptr) return -1;
  PTRLST** link = &parent->child;
  while (*link != nullptr && *link != this) link = &(*link)->next;
  if (*link == this) *link = next;
  parent = nullptr;
  next = nullptr;
  return 0;
}

PTRLST* PTRLST::FindChild(uint16_t n) const {
  // Sorted order lets the walk stop at the first larger number.
  for (PTRLST* c = child; c != nullptr && c->number <= n; c = c->next)
    if (c->number == n) return c;
  return nullptr;
}

PTRLST* PTRLST::find(int depth, uint16_t network, uint16_t cls, uint16_t inst) {
  uint16_t const numbers[3] = {network, cls, inst};
  std::lock_guard<Mutex> g(TreeLock());
  PTRLST* at = Root();
  // depth sets how many numbers are followed: 1 the network, 2 the class, 3 the instance. A depth
  // above 3 acts as 3, and a depth below 1 returns the root.
  for (int i = 0; i < depth && i < 3 && at != nullptr; ++i) at = at->FindChild(numbers[i]);
  return at;
}

int PTRLST::Depth() const {
  std::lock_guard<Mutex> g(TreeLock());
  int d = 0;
  PTRLST const* at = this;
  while (at->parent != nullptr) {
    ++d;
    at = at->parent;
  }
  // A chain that ends at a detached node and not at the root counts as unlinked, so the result is
  // 0.
  return at == Root() ? d : 0;
}

// ---------------------------------------------------------------- ASC

const ASC::path ASC::undef_path{};

// The tree number is the instance for an instance and the class id for a class object, matching
// the level the object joins.
ASC::ASC(uint16_t network, uint16_t cls, uint16_t inst)
    : PTRLST(inst == 0 ? cls : inst), networkNo(network), classNo(cls), instanceNo(inst) {}

// The object leaves the tree first, so searches stop finding it before its members are destroyed.
ASC::~ASC() { remove(); }

void ASC::Publish() {
  std::lock_guard<Mutex> g(TreeLock());
  // find re-takes the recursive TreeLock. Holding it across the lookups and inserts keeps another
  // thread from adding the same class node in between.
  PTRLST* net = find(1, networkNo);
  Assert(net && "devnet_instance");
  if (instanceNo == 0) {
    Insert(net);
    return;
  }
  PTRLST* clsObj = find(2, networkNo, classNo);
  if (clsObj == nullptr) {
    ASC* plain = new ASC(networkNo, classNo, 0);
    // The network node owns this plain class object and deletes it when the network node's
    // remove() runs.
    plain->SetOwnedByParent();
    plain->Insert(net);
    clsObj = plain;
  }
  Insert(clsObj);
}

ASC* ASC::instance(uint16_t network, uint16_t cls, uint16_t inst) {
  if (cls == 0) return nullptr;
  // Instance 0 stops at the class level. dynamic_cast gives null for a node that is not an ASC,
  // such as a network node.
  return dynamic_cast<ASC*>(find(inst == 0 ? 2 : 3, network, cls, inst));
}

ASC::path::path(PTRLST const* object, uint16_t attr) {
  ASC const* a = dynamic_cast<ASC const*>(object);
  // Depth 2 is a class object and 3 an instance. Any other node keeps the default all-0xFFFF path,
  // which is Undefined().
  int const depth = a != nullptr ? a->Depth() : 0;
  if (depth == 2 || depth == 3) {
    cls = a->classNo;
    instance = depth == 2 ? 0 : a->instanceNo;
    attribute = attr;
  }
}

int ASC::instanceReset(int) { return 0; }

bool ASC::execute(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
                  uint16_t* replyLength, uint8_t* general, uint8_t* additional) {
  DeviceNetResult r = dn::kServiceNotSupported;
  switch (service) {
    case dn::kGetAttributesAll:
      r = GetAttributesAll(reply, replyLength);
      break;
    case dn::kSetAttributesAll:
      r = SetAttributesAll(request, length);
      *replyLength = 0;
      break;
    case dn::kReset:
      r = Reset(request, length, reply, replyLength);
      break;
    case dn::kStart:
      r = Start(request, length, reply, replyLength);
      break;
    case dn::kStop:
      r = Stop(request, length, reply, replyLength);
      break;
    case dn::kCreate: {
      // The reply begins with the new instance number.
      if (*replyLength < 2) {
        r = dn::kReplyDataTooLarge;
        break;
      }
      uint16_t inst = 0;
      // The 2 bytes for the instance number are held back from Create. With 10 bytes, Create gets
      // 8 at reply+2, and on success the reply length is its length plus 2.
      uint16_t rest = static_cast<uint16_t>(*replyLength - 2);
      r = Create(request, length, &inst, reply + 2, &rest);
      if (r == dn::kSuccess) {
        put_le16(reply, inst);
        *replyLength = static_cast<uint16_t>(rest + 2);
      }
      break;
    }
    case dn::kDelete:
      r = DeleteInstance(request, length, reply, replyLength);
      break;
    case dn::kApplyAttributes:
      r = ApplyAttributes(request, length, reply, replyLength);
      break;
    // The next three take their first argument from the request: an empty
    // request has none.
    case dn::kGetAttributeSingle:
      r = length < 1 ? DeviceNetResult{dn::kNotEnoughData} : GetAttributeSingle(request[0], reply, replyLength);
      break;
    case dn::kSetAttributeSingle:
      r = length < 1 ? DeviceNetResult{dn::kNotEnoughData}
                     : SetAttributeSingle(request[0], request + 1, static_cast<uint16_t>(length - 1));
      *replyLength = 0;
      break;
    case dn::kFindNextObjectInstance:
      r = length < 1 ? DeviceNetResult{dn::kNotEnoughData} : FindNextObjectInstance(request[0], reply, replyLength);
      break;
    case dn::kRestore:
      r = Restore(request, length, reply, replyLength);
      break;
    case dn::kSave:
      r = Save(request, length, reply, replyLength);
      break;
    default:
      // Any service code not listed above goes to OtherServices, which alone receives the
      // additional-status pointer.
      r = OtherServices(service, request, length, reply, replyLength, additional);
      break;
  }
  // *general is written only on failure.
  if (r == dn::kSuccess) return true;
  *general = r;
  return false;
}

ASC::DeviceNetResult ASC::GetAttributesAll(uint8_t*, uint16_t*) { return dn::kServiceNotSupported; }
ASC::DeviceNetResult ASC::SetAttributesAll(uint8_t const*, uint16_t) { return dn::kServiceNotSupported; }
ASC::DeviceNetResult ASC::Reset(uint8_t const*, uint16_t, uint8_t*, uint16_t*) {
  return dn::kServiceNotSupported;
}
ASC::DeviceNetResult ASC::Start(uint8_t const*, uint16_t, uint8_t*, uint16_t*) {
  return dn::kServiceNotSupported;
}
ASC::DeviceNetResult ASC::Stop(uint8_t const*, uint16_t, uint8_t*, uint16_t*) {
  return dn::kServiceNotSupported;
}
ASC::DeviceNetResult ASC::Create(uint8_t const*, uint16_t, uint16_t*, uint8_t*, uint16_t*) {
  return dn::kServiceNotSupported;
}
ASC::DeviceNetResult ASC::DeleteInstance(uint8_t const*, uint16_t, uint8_t*, uint16_t*) {
  return dn::kServiceNotSupported;
}
ASC::DeviceNetResult ASC::ApplyAttributes(uint8_t const*, uint16_t, uint8_t*, uint16_t*) {
  return dn::kServiceNotSupported;
}
ASC::DeviceNetResult ASC::SetAttributeSingleEx(uint8_t attribute, uint8_t const* data, uint16_t length,
                                               DnConnection*) {
  return SetAttributeSingle(attribute, data, length);
}
ASC::DeviceNetResult ASC::SetAttributeSingle(uint8_t, uint8_t const*, uint16_t) {
  return dn::kServiceNotSupported;
}
ASC::DeviceNetResult ASC::GetAttributeSingle(uint8_t, uint8_t*, uint16_t*) {
  return dn::kServiceNotSupported;
}
void ASC::AttributeSingleProduced() {}
void ASC::AckTimerExpired() {}
ASC::DeviceNetResult ASC::Restore(uint8_t const*, uint16_t, uint8_t*, uint16_t*) {
  return dn::kServiceNotSupported;
}
ASC::DeviceNetResult ASC::Save(uint8_t const*, uint16_t, uint8_t*, uint16_t*) {
  return dn::kServiceNotSupported;
}
ASC::DeviceNetResult ASC::OtherServices(uint8_t, uint8_t const*, uint16_t, uint8_t*, uint16_t*, uint8_t*) {
  return dn::kServiceNotSupported;
}
ASC::DeviceNetResult ASC::PutFixed(uint8_t width, uint32_t value, uint8_t* buffer, uint16_t* length) {
  DataEncoder enc(buffer, length);
  // Widths 1 and 2 narrow the value. Any other width, 0 included, writes all 4 bytes.
  if (width == 1)
    enc += static_cast<uint8_t>(value);
  else if (width == 2)
    enc += static_cast<uint16_t>(value);
  else
    enc += value;
  return enc;
}

uint32_t ASC::TakeFixed(uint8_t width, uint8_t const* data) {
  // data must hold width bytes. SetByRows checks the length before calling this for a row with a
  // width.
  return width == 1 ? data[0] : width == 2 ? get_le16(data) : get_le32(data);
}

ASC::DeviceNetResult ASC::GetClassRevision(uint16_t revision, uint8_t attribute, uint8_t* buffer,
                                           uint16_t* length) {
  static constexpr DnAttr<uint16_t const> kRows[] = {
      {.id = 1, .width = 2, .read = [](uint16_t const& r) -> uint32_t { return r; }},
  };
  // Attribute 1 is the only row, so any other id answers attribute not supported.
  return GetByRows<uint16_t const>(kRows, revision, attribute, buffer, length);
}

void ASC::Connect(DnConnection*) {}
void ASC::Disconnect(DnConnection*, DisconnectReason) {}

ASC::DeviceNetResult ASC::FindNextObjectInstance(uint8_t maximum, uint8_t* reply, uint16_t* length) {
  // Below 255, the buffer must hold the count byte plus 2 bytes per possible instance before
  // listing starts: a maximum of 3 needs 7 bytes. 255 skips this check and relies on the overflow
  // checks below.
  if (maximum != 255 && *length < 1u + 2u * maximum) return dn::kReplyDataTooLarge;
  DataEncoder enc(reply, length);
  // The tree lock keeps the sibling links from changing during the walk.
  std::lock_guard<Mutex> g(TreeLock());
  // A class object lists its instances from the first; an instance those
  // that follow it.
  PTRLST const* from = Depth() == 2 ? FirstChild() : NextSibling();
  uint8_t count = 0;
  // A placeholder count of 0 is written first and then overwritten at reply[0] once the listing is
  // done.
  enc += count;
  if (enc.Overflow()) return dn::kReplyDataTooLarge;
  // count < maximum caps the list, so a maximum of 0 answers only the count byte 0.
  for (PTRLST const* at = from; at != nullptr && count < maximum; at = at->NextSibling()) {
    enc += at->Number();
    if (enc.Overflow()) return dn::kReplyDataTooLarge;
    ++count;
  }
  reply[0] = count;
  return dn::kSuccess;
}

// ---------------------------------------------------------------- DNClass

DNClass::DNClass(uint16_t network, uint16_t cls, uint16_t rev) : ASC(network, cls, 0), revision(rev) {}

ASC* DNClass::FindOrCreate(uint16_t network, uint16_t cls, uint16_t rev) {
  std::lock_guard<Mutex> g(TreeLock());
  // An existing class object of any type is returned as it is, and rev is then ignored.
  if (ASC* c = instance(network, cls, 0)) return c;
  DNClass* c = whole::Make<DNClass>(network, cls, rev);
  return c;
}

void DNClass::GetMaxInstance(uint16_t* max) {
  std::lock_guard<Mutex> g(TreeLock());
  uint16_t m = 0;
  // Children are sorted, so the last one visited has the highest number: instances 1, 4, 9 give 9.
  for (PTRLST const* at = FirstChild(); at != nullptr; at = at->NextSibling()) m = at->Number();
  *max = m;
}

std::span<DnAttr<DNClass> const> DNClass::Attributes() {
  static constexpr DnAttr<DNClass> kRows[] = {
      {.id = 1, .width = 2, .read = [](DNClass& c) -> uint32_t { return c.revision; }},
      {.id = 2, .width = 2, .read = [](DNClass& c) -> uint32_t {
         uint16_t max = 0;
         c.GetMaxInstance(&max);
         return max;
       }},
  };
  return kRows;
}

ASC::DeviceNetResult DNClass::GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) {
  // Both attributes are 2 bytes: a smaller buffer is refused first.
  if (*length < 2) return dn::kReplyDataTooLarge;
  return GetByRows(Attributes(), *this, attribute, buffer, length);
}

ASC::DeviceNetResult DNClass::FindNextObjectInstance(uint8_t maximum, uint8_t* reply, uint16_t* length) {
  // This override only forwards to the base, so a class object lists its instances from the first.
  return ASC::FindNextObjectInstance(maximum, reply, length);
}
