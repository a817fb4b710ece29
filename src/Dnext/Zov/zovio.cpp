// Remote I/O nodes: the node object, its ports and its manager.
#include "Dnext/Zov/zovio.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "DEVNET/connection.h"
#include "DEVNET/dncodec.h"
#include "OS/linuxhlp.h"
#include "OS/log.h"
#include "OS/semaphore.h"
#include "OS/task.h"
#include "Dnext/Zov/zovanalog.h"
#include "Dnext/slaveexp.h"
#include "Zel4/Dev/zeldigital.h"
#include "Zel4/Dev/zelelog.h"

using namespace slaveexp;

namespace {

constexpr const char* kNodeSource = "ZovIoNode";
// These are attribute numbers of identity object instance 1, read through GetAttr16 and GetAttr.
constexpr uint8_t kIdVendor = 1;
constexpr uint8_t kIdProduct = 3;
constexpr uint8_t kIdRevision = 4;
constexpr uint8_t kIdName = 7;
constexpr uint16_t kPollRate = 2000;
// These are allocation choice bits for OpenExplicit: poll is always requested, and change of state
// only on request.
constexpr uint8_t kChoicePoll = 0x02;
constexpr uint8_t kChoiceCos = 0x10;
// This is the product code of the system's own node whose channel counts ReadLayout sets without
// asking the node.
constexpr uint8_t kProductFixed = 25;

// The nodes by network and MAC id; a node is entered once whole and never
// leaves.
Mutex& NodesMx() {
  static Mutex mx;
  return mx;
}
// The array is indexed by network, then by MAC id. CreateSafe stores an entry under NodesMx only
// after the node is fully set up, and Find reads it without the lock; its acquire load pairs with
// that release store.
std::atomic<ZovIo*> gNodes[ZovIo::kMaxNetworks + 1][zov::kMaxMac + 1];

}  // namespace

// ---------------------------------------------------------------- port

ZovPort::ZovPort(ZovIo& n, bool out, unsigned s)
    : ZovImage(s), BytePort(ZovImage::bytes.data(), s), node(n), output(out), size(s) {}

// A port counts as operational exactly while its node is online.
bool ZovPort::Operational() const { return node.Online(); }

void ZovPort::SetBit(WORD idx, bool on) {
  // Device writes reach only the output image, and only while the node is online. Each accepted
  // write asks the node to send its outputs.
  if (!output || !Operational()) return;
  BytePort::SetBit(idx, on);
  node.SendOutput();
}

void ZovPort::SetAt(WORD idx, WORD len, WORD value) {
  if (!output || !Operational()) return;
  BytePort::SetAt(idx, len, value);
  node.SendOutput();
}

// Fills the image from received data and bypasses the output-only check of SetAt, so the input
// image can be written. offset and n are in bytes, and bytes past the image size are dropped.
void ZovPort::Store(unsigned offset, uint8_t const* data, unsigned n) {
  for (unsigned i = 0; i < n && offset + i < size; ++i)
    BytePort::SetAt(static_cast<WORD>(8 * (offset + i)), 8, data[i]);
}

// Copies at most the image size, one byte at a time through GetAt.
void ZovPort::Copy(uint8_t* out, unsigned n) const {
  for (unsigned i = 0; i < n && i < size; ++i) out[i] = static_cast<uint8_t>(GetAt(static_cast<WORD>(8 * i), 8));
}

// Disconnect uses this when the poll connection is lost, so no stale image data is kept.
void ZovPort::Clear() {
  for (unsigned i = 0; i < size; ++i) BytePort::SetAt(static_cast<WORD>(8 * i), 8, 0);
}

// ---------------------------------------------------------------- Fesh supervision

FeshSupervisor::FeshSupervisor(uint8_t m, Port& in) : AlarmJob(AlarmJobPriLo, "FeshSupervisor"), mac(m), input(in) {}

FeshSupervisor::~FeshSupervisor() { Cancel(0); }

void FeshSupervisor::StartJob() {
  static constexpr struct {
    WORD bit;
    const char* text;
  } kBits[] = {{1, "do 1-8 : supply voltage high"},
               {3, "do 9-16 : supply voltage high"},
               {4, "do 1-8 : outputs faulted"},
               {5, "do 9-16 : outputs faulted"}};
  // Each set supervision bit of the input image is logged as an error on every run, so a condition
  // that persists is reported again each time.
  for (auto const& b : kBits)
    if (input.GetBit(b.bit) != 0) ZelElog::Send(ZelElog::Error, ZelElog::UnitSupervision, "is", int{mac}, b.text);
  // The job re-arms itself 10 s later, which makes the check periodic once MakeManagers has
  // started it.
  Set(linuxHlpClockMs() + 10000);
}

// ---------------------------------------------------------------- node

ZovIo::ZovIo(uint16_t network, uint8_t mac, Layout const& l)
    : ASC(network, kClass, mac), AlarmJob(AlarmJobPriLo, "ZovIo"), layout(l) {
  // For example, network 2 and MAC 5 give both the prefix and the name can2/mac5. On network 1 the
  // prefix holds mac5 and can1/mac5, and the name is mac5.
  char full[24];
  std::snprintf(full, sizeof full, "can%u/mac%u", unsigned{network}, unsigned{mac});
  char shortName[8];
  std::snprintf(shortName, sizeof shortName, "mac%u", unsigned{mac});
  // On network 1 the node answers to "mac<id>" first.
  if (network == 1) {
    prefix = FxPrefix(shortName, full);
    std::snprintf(nodeName, sizeof nodeName, "%s", shortName);
  } else {
    prefix = FxPrefix(full);
    std::snprintf(nodeName, sizeof nodeName, "%s", full);
  }
  input = new ZovPort(*this, false, layout.inputSize);
  output = new ZovPort(*this, true, layout.outputSize);
  // This flag stays true for nodes without an input image, because SetupConnection changes it only
  // when an input image exists.
  slowPollOnly = layout.inputSize == 0;
  connections = CONNECTION_C::Of(network);
  DevnetVendor(layout.vendor, vendorName, sizeof vendorName);
}

ZovIo* ZovIo::Find(uint16_t network, uint8_t mac) {
  // Network 0, networks above kMaxNetworks and MAC ids above kMaxMac are refused before gNodes is
  // indexed, and an unset entry gives null.
  if (network == 0 || network > kMaxNetworks || mac > zov::kMaxMac) return nullptr;
  return gNodes[network][mac].load(std::memory_order_acquire);
}

uint8_t ZovIo::OpenExplicit(EXP_CONNECTION_CLIENT& client, uint8_t mac, bool cos, UcmmCallback const& cb) {
  // open_request may narrow choice to what the node grants. Bit 0x01 is added to the result so a
  // successful open never returns 0, which callers treat as failure; SetupConnection later ignores
  // that bit.
  uint8_t choice = cos ? static_cast<uint8_t>(kChoicePoll | kChoiceCos) : kChoicePoll;
  if (client.open_request(mac, MsgGroup(2, 3), cb, kExplicitRate, &choice) != 0) return 0;
  return static_cast<uint8_t>(choice | 0x01);
}

void ZovIo::LimitCounts(uint8_t mac, Reported const& r, Layout* l) {
  struct Row {
    const char* name;
    bool read;
    unsigned reported;
    unsigned limit;
    bool takeLimitWhenMissing;
    unsigned* out;
  };
  // Each analog channel takes 2 bytes and each digital point 1 bit. For example, with an output
  // image of 6 bytes and 2 analog outputs reported, aoLimit is 3 and keeps 2, and the remaining 2
  // bytes give a doLimit of 16 digital outputs.
  unsigned const aoLimit = l->outputSize / 2u;
  unsigned const aiLimit = l->inputSize / 2u;
  // Analog counts first: the digital limits follow from them.
  auto apply = [mac](Row const& row) {
    unsigned n = 0;
    // A count that was not read, or that has no room (limit 0), becomes 0. The exception is the
    // digital count of a side without analog channels, which takes the whole image.
    if (!row.read || row.limit == 0) {
      n = row.takeLimitWhenMissing ? row.limit : 0;
    } else if (row.reported > row.limit) {
      Log::Msg(Log::Warning, kNodeSource,
               "inconsistent %s/ZOV sizes on Mac%d ; %d reported, truncating to available max-size : %d !", row.name,
               int{mac}, static_cast<int>(row.reported), static_cast<int>(row.limit));
      n = row.limit;
    } else {
      n = row.reported;
    }
    *row.out = n;
  };
  apply({"AOP", r.anOut, r.anOutN, aoLimit, false, &l->anOut});
  apply({"AIP", r.anIn, r.anInN, aiLimit, false, &l->anIn});
  // Analog words sit first in each image, and the digital room is whatever is left after them, or
  // 0 if the analog words already fill the image.
  unsigned const doLimit = l->outputSize >= 2u * l->anOut ? (l->outputSize - 2u * l->anOut) * 8u : 0u;
  unsigned const diLimit = l->inputSize >= 2u * l->anIn ? (l->inputSize - 2u * l->anIn) * 8u : 0u;
  apply({"DOP", r.digOut, r.digOutN, doLimit, l->anOut == 0, &l->digOut});
  apply({"DIP", r.digIn, r.digInN, diLimit, l->anIn == 0, &l->digIn});
}

bool ZovIo::ReadLayout(EXP_CONNECTION_CLIENT& c, uint8_t mac, Layout* l) {
  uint8_t g = 0, a = 0;
  uint16_t in = 0, out = 0, cos = 0;
  // The produced size of the poll instance is the input image and its consumed size is the output
  // image; either one above kMaxImage aborts.
  if (c.get_produced_connection_size(CONNECTION_O::kPollInstance, &in, &g, &a) != 0) return false;
  if (c.get_consumed_connection_size(CONNECTION_O::kPollInstance, &out, &g, &a) != 0) return false;
  if (in > kMaxImage || out > kMaxImage) return false;
  // If the change-of-state size cannot be read it defaults to the input size, and it is never
  // allowed to exceed the input size.
  if (in > 0 && c.get_produced_connection_size(CONNECTION_O::kCosInstance, &cos, &g, &a) != 0) cos = in;
  if (cos > in) cos = in;
  l->inputSize = in;
  l->outputSize = out;
  l->cosSize = cos;
  // The vendor id is required; without it the layout read fails.
  if (!GetAttr16(c, kIdentityClass, 1, kIdVendor, &l->vendor)) return false;
  Reported r;
  // Own-vendor nodes with product kProductFixed get fixed counts with all four marked as read. The
  // product code is read only for the own vendor.
  if (l->vendor == kOwnVendor && GetAttr16(c, kIdentityClass, 1, kIdProduct, &l->product) &&
      l->product == kProductFixed) {
    r = {true, true, true, true, 2, 0, 8, 8};
  } else if (l->vendor == kPointVendor) {
    uint16_t v = 0;
    // This vendor reports analog sizes in bits, so 64 bits become 4 channels; digital counts are
    // taken as given.
    if ((r.anOut = GetAttr16(c, 100, 1, 7, &v))) r.anOutN = v / 16u;
    if ((r.anIn = GetAttr16(c, 100, 1, 8, &v))) r.anInN = v / 16u;
    if ((r.digOut = GetAttr16(c, 100, 1, 9, &v))) r.digOutN = v;
    if ((r.digIn = GetAttr16(c, 100, 1, 10, &v))) r.digInN = v;
  } else {
    uint16_t v = 0;
    // Any other vendor is asked per object class, at instance 0, attribute 2. An attribute that
    // cannot be read leaves its count marked unread for LimitCounts.
    if ((r.anOut = GetAttr16(c, 11, 0, 2, &v))) r.anOutN = v;
    if ((r.anIn = GetAttr16(c, 10, 0, 2, &v))) r.anInN = v;
    if ((r.digOut = GetAttr16(c, 9, 0, 2, &v))) r.digOutN = v;
    if ((r.digIn = GetAttr16(c, 8, 0, 2, &v))) r.digInN = v;
  }
  LimitCounts(mac, r, l);
  return true;
}

ZovIo* ZovIo::CreateSafe(uint16_t network, uint8_t mac, UcmmCallback const& handler) {
  // Instance 0 would be the class object: MAC id 0 is not a node here.
  if (network == 0 || network > kMaxNetworks || mac == 0 || mac > zov::kMaxMac) return nullptr;
  // NodesMx is held for the whole set-up, so two creators for the same MAC cannot both make a
  // node; the second one finds the first.
  std::lock_guard<Mutex> g(NodesMx());
  if (ZovIo* n = Find(network, mac)) return n;
  // A network without a connection class gets no node.
  if (CONNECTION_C::Of(network) == nullptr) return nullptr;
  EXP_CONNECTION_CLIENT client(network);
  // The open requests change of state. If the open or the layout read fails, the client is closed
  // and null is returned, leaving no entry in gNodes.
  uint8_t const allocation = OpenExplicit(client, mac, true, handler);
  if (allocation == 0) {
    CloseClient(client);
    return nullptr;
  }
  Layout l;
  if (!ReadLayout(client, mac, &l)) {
    CloseClient(client);
    return nullptr;
  }
  ZovIo* node = whole::Make<ZovIo>(network, mac, l);
  {
    // jobMx guards this first connection set-up, just as Reconnect takes it for later ones.
    std::lock_guard<Mutex> j(node->jobMx);
    node->SetupConnection(client, allocation);
  }
  // A node that is not online yet retries through its job after kRetryMs.
  if (!node->Online()) node->Set(linuxHlpClockMs() + kRetryMs);
  node->MakeManagers();
  // The explicit client was needed only for the set-up and is closed before the node is published.
  CloseClient(client);
  VirtualQalConnection::Install(*node);
  VirtualQalConnection::SetOnline(*node, node->Online());
  // Because publishing comes last, Find never returns a node whose managers or connection state
  // are not yet set.
  gNodes[network][mac].store(node, std::memory_order_release);
  return node;
}

void ZovIo::MakeManagers() {
  // The order matters to CreateDevice, which returns the first manager's match. Digital points
  // start after the analog words, at bit 16 x anOut of the output image and bit 16 x anIn of the
  // input image.
  if (layout.anOut > 0) managers.push_back(std::make_unique<ZovAnalogManager>(prefix, true, layout.anOut, *output));
  if (layout.anIn > 0) managers.push_back(std::make_unique<ZovAnalogManager>(prefix, false, layout.anIn, *input));
  // The digital managers take a port of their own: views over the images.
  if (layout.digOut > 0)
    managers.push_back(std::make_unique<ZelDigoutManager>(*output, 16u * layout.anOut, layout.digOut, prefix, 0,
                                                          "Digout", "DoPort"));
  // Own-vendor products 19 and 20 get the supervisor over their input image instead of
  // digital-input devices; it runs at once and then every 10 s.
  if (layout.vendor == kOwnVendor && (layout.product == 19 || layout.product == 20)) {
    fesh = std::make_unique<FeshSupervisor>(Mac(), *input);
    fesh->Set(linuxHlpClockMs());
  } else if (layout.digIn > 0) {
    managers.push_back(
        std::make_unique<ZelDiginManager>(*input, 16u * layout.anIn, layout.digIn, prefix, "Digin", "DiPort", 0));
  }
}

ZelDevice* ZovIo::CreateDevice(const dstr& name) {
  // The first manager that accepts the name makes the device, and null means no manager accepted
  // it.
  for (auto& m : managers)
    if (ZelDevice* d = m->Create(name)) return d;
  return nullptr;
}

void ZovIo::SetupConnection(EXP_CONNECTION_CLIENT& client, uint8_t allocation) {
  // I/O is set up only when the allocation grants a bit beyond 0x01, but the identity is read in
  // either case.
  if ((allocation & ~0x01) != 0) {
    // The poll command produces the output image, the response fills the
    // input image (the predefined poll instance of the node).
    path const self(kClass, Mac(), kAttrData);
    EXP_CONNECTION_CLIENT::zov_spec produced;
    produced.application = self;
    produced.size = layout.outputSize;
    EXP_CONNECTION_CLIENT::zov_spec consumed;
    consumed.connection = self;
    consumed.size = layout.inputSize;
    // The inhibit time grows with the total number of image bytes; for example, 4 input and 6
    // output bytes give 2 x (10 / 6) = 2.
    uint16_t const inhibit = static_cast<uint16_t>(2 * ((layout.inputSize + layout.outputSize) / 6));
    uint16_t local = 0, pid = 0;
    if (client.SetupIO(EXP_CONNECTION_CLIENT::kIoPolled, produced, consumed, kPollRate, inhibit, false, true, false,
                       &local, &pid, kInitialComm) == 0) {
      pollNo.store(local, std::memory_order_release);
      // Change of state is tried in order: the normal connection if the node granted it, otherwise
      // the product-3 dynamic variant, and then the own-vendor dynamic variant. Slow polling
      // remains only when all of these fail.
      if (layout.inputSize > 0) {
        bool cos = false;
        if (allocation & kChoiceCos)
          cos = SetupCosNormal(client);
        else
          cos = SetupCosSerop(client);
        if (!cos) cos = SetupCosNofac(client);
        slowPollOnly = !cos;
        // The exchange makes the warning appear only once per node, however often reconnects fail
        // the same way.
        if (!cos && !slowPollReported.exchange(true)) {
          char text[48];
          std::snprintf(text, sizeof text, "only slow poll: %s", nodeName);
          ZelElog::Send(ZelElog::Warning, ZelElog::NodeState, "s", text);
        }
      }
    }
  }
  ReadIdentity(client);
}

// The produced side is left at its default, and cosSize bytes are consumed into the data
// attribute. The local instance is kept in cosNo so that Disconnect can tell it apart from the
// poll connection.
bool ZovIo::SetupCosNormal(EXP_CONNECTION_CLIENT& client) {
  EXP_CONNECTION_CLIENT::zov_spec produced;
  EXP_CONNECTION_CLIENT::zov_spec consumed;
  consumed.connection = path(kClass, Mac(), kAttrData);
  consumed.size = layout.cosSize;
  uint16_t local = 0, pid = 0;
  if (client.SetupIO(EXP_CONNECTION_CLIENT::kIoChangeOfState, produced, consumed, 0, 0, true, false, true, &local,
                     &pid, kInitialComm) != 0)
    return false;
  cosNo.store(local, std::memory_order_release);
  return true;
}

bool ZovIo::PollSourcePath(uint8_t const* data, uint16_t length, path* out) {
  path p;
  if (CONNECTION_O::DecodePath(data, length, &p) != dn::kSuccess) return false;
  // A path that fails to decode, or that has any field equal to 0xFFFF, is refused.
  if (p.cls == 0xFFFF || p.instance == 0xFFFF || p.attribute == 0xFFFF) return false;
  *out = p;
  return true;
}

namespace {
// The path the node's poll connection produces from (its instance 2).
bool ReadPollSource(EXP_CONNECTION_CLIENT& client, ASC::path* out) {
  uint8_t buffer[10];
  // length goes in as the buffer size and comes back as the length of the path.
  uint16_t length = sizeof buffer;
  uint8_t g = 0, a = 0;
  if (client.get_produced_connection_path(CONNECTION_O::kPollInstance, buffer, &length, &g, &a) != 0) return false;
  return ZovIo::PollSourcePath(buffer, length, out);
}
}  // namespace

bool ZovIo::SetupCosDynamic(EXP_CONNECTION_CLIENT& client, EXP_CONNECTION_CLIENT::IOType type,
                            path const& source) {
  // The node produces from source on change of state; this side consumes
  // into the input image and acknowledges (a zero-length production).
  path const self(kClass, Mac(), kAttrData);
  EXP_CONNECTION_CLIENT::zov_spec produced;
  produced.application = self;
  produced.connection = source;
  produced.size = 0;
  EXP_CONNECTION_CLIENT::zov_spec consumed;
  consumed.application = source;
  consumed.connection = self;
  consumed.size = layout.cosSize;
  uint16_t local = 0, pid = 0;
  if (client.SetupIO(type, produced, consumed, 0, 0, true, false, true, &local, &pid, kInitialComm) != 0)
    return false;
  cosNo.store(local, std::memory_order_release);
  return true;
}

bool ZovIo::SetupCosSerop(EXP_CONNECTION_CLIENT& client) {
  // The layout knows the product code of the system's own nodes only; any
  // other vendor's node is asked here.
  uint16_t product = layout.product;
  // Only product 3 takes this variant. For another vendor the product code is read here, because
  // the layout did not read it.
  if (layout.vendor != kOwnVendor && !GetAttr16(client, kIdentityClass, 1, kIdProduct, &product)) return false;
  if (product != 3) return false;
  path source;
  if (!ReadPollSource(client, &source)) return false;
  return SetupCosDynamic(client, EXP_CONNECTION_CLIENT::kIoDynamicOrStrobe, source);
}

bool ZovIo::SetupCosNofac(EXP_CONNECTION_CLIENT& client) {
  // Only own-vendor nodes take this variant.
  if (layout.vendor != kOwnVendor) return false;
  // Only over an explicit connection of its own: the predefined one (remote
  // instance 1) cannot carry the set-up of a dynamic instance.
  CONNECTION_C* cc = client.ConnectionClass();
  if (cc == nullptr) return false;
  {
    // The local connection is looked up while the class guard is held.
    CONNECTION_C::Guard g(*cc);
    CONNECTION_O const* c = client.LocalConnection();
    if (c == nullptr || c->RemoteInstance() == CONNECTION_O::kExplicitInstance) return false;
  }
  path source;
  if (!ReadPollSource(client, &source)) return false;
  uint16_t flag = 0;
  uint8_t reply[8];
  // Attribute 100 of the poll source object holds a flag in one or two little-endian bytes. An
  // empty reply or a flag of 0 skips change of state.
  int const n = GetAttr(client, source.cls, source.instance, 100, reply, sizeof reply);
  if (n < 1) return false;
  flag = reply[0];
  if (n >= 2) flag = static_cast<uint16_t>(flag | reply[1] << 8);
  if (flag < 1) return false;
  return SetupCosDynamic(client, EXP_CONNECTION_CLIENT::kIoDynamic, source);
}

void ZovIo::ReadIdentity(EXP_CONNECTION_CLIENT& client) {
  uint16_t rev = 0;
  // A failed read keeps the earlier revision.
  if (GetAttr16(client, kIdentityClass, 1, kIdRevision, &rev)) revision = rev;
  uint8_t reply[64];
  int const n = GetAttr(client, kIdentityClass, 1, kIdName, reply, sizeof reply);
  // Protocol workers may read the name meanwhile: its last byte stays 0
  // and an unchanged name is not written again.
  char name[zov::kProductNameMax + 1] = {};
  if (n < 0 || !zov::ProductName(reply, static_cast<uint16_t>(n), name)) std::snprintf(name, sizeof name, "-(unknown)");
  // The comparison covers the whole buffer, trailing zeros included.
  if (std::memcmp(productName, name, sizeof name) != 0) std::memcpy(productName, name, sizeof name);
}

bool ZovIo::ResetNode() const {
  EXP_CONNECTION_CLIENT client(Network());
  // Uses a fresh explicit connection without change of state and sends the reset service to
  // identity instance 1 with a single zero byte; the result is whether transmit_exp returned 0.
  if (OpenExplicit(client, Mac(), false, UcmmCallback{}) == 0) {
    CloseClient(client);
    return false;
  }
  uint8_t const zero = 0;
  uint8_t reply[8];
  uint16_t len = sizeof reply;
  uint8_t g = 0, a = 0;
  int const r = client.transmit_exp(dn::kReset, kIdentityClass, 1, &zero, 1, reply, &len, &g, &a);
  CloseClient(client);
  return r == 0;
}

void ZovIo::DropConnections() {
  CONNECTION_C* cc = connections;
  // cosNo is cleared before the delete, so a later Disconnect for that instance matches neither
  // number and is ignored.
  uint16_t const cos = cosNo.exchange(0);
  if (cc == nullptr || cos == 0) return;
  CONNECTION_C::Guard g(*cc);
  CONNECTION_O* c = cc->Connection(cos);
  if (c != nullptr) cc->DeleteObject(c);
}

// The thread that sets up the connections of the nodes whose jobs asked for
// it, one node at a time, in the order asked.
class ZovIoConnector : public Task {
 public:
  ZovIoConnector() : Task("ZovIoConnect", 0, 16000) { ReleaseStart(); }

  static ZovIoConnector& Get() {
    // Lives for the process, as the nodes do.
    static ZovIoConnector* const connector = new ZovIoConnector;
    return *connector;
  }

  // Asks for a run of node's Reconnect (once while one is asked already).
  void Post(ZovIo* node) {
    {
      std::lock_guard<Mutex> g(mx);
      // A node that is already queued is not added again, and the semaphore is signalled only
      // after mx is released.
      for (ZovIo* n : queue)
        if (n == node) return;
      queue.push_back(node);
    }
    wake.Signal();
  }

  // The node is gone from the queue and not running when this returns.
  void Forget(ZovIo* node) {
    // Removes every queued entry for node, then checks every 1 ms until the worker is no longer
    // running it, so a Reconnect in progress is waited out.
    for (;;) {
      {
        std::lock_guard<Mutex> g(mx);
        for (auto it = queue.begin(); it != queue.end();)
          it = *it == node ? queue.erase(it) : it + 1;
        if (current != node) return;
      }
      linuxHlpSleep(1);
    }
  }

  void Main() override {
    for (;;) {
      ZovIo* node = nullptr;
      {
        std::lock_guard<Mutex> g(mx);
        // current is cleared under mx before the next pick, so Forget sees a finished Reconnect as
        // soon as its node is no longer current.
        current = nullptr;
        if (!queue.empty()) {
          node = queue.front();
          queue.pop_front();
          current = node;
        }
      }
      if (node == nullptr) {
        // With nothing queued, the thread waits for a signal from Post, for at most 1000 ms.
        wake.Wait(1000L);
        continue;
      }
      node->Reconnect();
    }
  }

 private:
  Mutex mx;                 // leaf: the queue and current
  std::deque<ZovIo*> queue;
  ZovIo* current = nullptr;
  Semaphore wake{0, 1};
};

// When the job fires it only queues the node; Reconnect itself runs on the connector thread.
void ZovIo::StartJob() { ZovIoConnector::Get().Post(this); }

ZovIo::~ZovIo() {
  // The job is cancelled before Forget removes the node from the connector's queue and waits out
  // any running Reconnect.
  Cancel(0);
  ZovIoConnector::Get().Forget(this);
}

void ZovIo::Reconnect() {
  std::lock_guard<Mutex> j(jobMx);
  // A lost poll connection is handled first: the change-of-state connection is dropped and the
  // virtual connection goes offline. Reconnecting waits for the next run after kRetryMs.
  if (lost.exchange(false)) {
    DropConnections();
    VirtualQalConnection::SetOnline(*this, false);
    Set(linuxHlpClockMs() + kRetryMs);
    return;
  }
  if (Online()) return;
  EXP_CONNECTION_CLIENT client(Network());
  // Change of state is requested only when the layout has a change-of-state size.
  uint8_t const allocation = OpenExplicit(client, Mac(), layout.cosSize != 0, UcmmCallback{});
  if (allocation != 0) SetupConnection(client, allocation);
  CloseClient(client);
  // Success is logged and published as online, while failure re-arms the job to try again after
  // kRetryMs.
  if (Online()) {
    char text[48];
    std::snprintf(text, sizeof text, "zov conn up: %s", nodeName);
    ZelElog::Send(ZelElog::Info, ZelElog::NodeState, "s", text);
    VirtualQalConnection::SetOnline(*this, true);
  } else {
    Set(linuxHlpClockMs() + kRetryMs);
  }
}

void ZovIo::SendOutput() {
  // Without a poll connection there is nothing to send, so the request is dropped.
  if (pollNo.load(std::memory_order_acquire) != 0) kick.Set(linuxHlpClockMs(), 1);
}

void ZovIo::KickPoll() {
  uint16_t const n = pollNo.load(std::memory_order_acquire);
  if (connections == nullptr || n == 0) return;
  // The class lock is held from the look-up through the transmit.
  std::lock_guard<Mutex> g(connections->ClassLock());
  if (CONNECTION_O* c = connections->Connection(n)) c->transmit_kick();
}

// A reset of this instance is accepted and does nothing.
int ZovIo::instanceReset(int) { return 0; }

ASC::DeviceNetResult ZovIo::SetAttributeSingle(uint8_t attribute, uint8_t const* data, uint16_t length) {
  // Received data is accepted only for the data attribute, as either the whole input image or
  // exactly cosSize bytes, and it is stored at the tail of the image. For example, with an 8-byte
  // input image and cosSize 2, a 2-byte message fills bytes 6 and 7.
  if (attribute != kAttrData) return dn::kAttributeNotSupported;
  unsigned const size = input->Size();
  if (length > size) return dn::kTooMuchData;
  if (length < size && length != layout.cosSize) return dn::kNotEnoughData;
  input->Store(size - length, data, length);
  return dn::kSuccess;
}

ASC::DeviceNetResult ZovIo::GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) {
  if (attribute != kAttrData) return dn::kAttributeNotSupported;
  unsigned const size = output->Size();
  // The caller's buffer must hold the whole output image; *length goes in as the buffer size and
  // comes back as the number of bytes written.
  if (size > *length) return dn::kReplyDataTooLarge;
  output->Copy(buffer, size);
  *length = static_cast<uint16_t>(size);
  return dn::kSuccess;
}

void ZovIo::Connect(DnConnection* dc) {
  // Only CONNECTION_O connections get the auto-delete watchdog action, and other connections are
  // left unchanged.
  if (auto* c = dynamic_cast<CONNECTION_O*>(dc)) c->set_watchdog_timeout_action(CONNECTION_O::AUTO_DELETE);
}

void ZovIo::Disconnect(DnConnection* dc, DisconnectReason) {
  if (dc == nullptr) return;
  uint16_t const n = dc->ConnectionInstance();
  uint16_t expected = n;
  // A closed change-of-state connection only clears cosNo, and the node stays online through its
  // poll connection.
  if (cosNo.compare_exchange_strong(expected, 0)) return;
  expected = n;
  // A connection matching neither of the node's numbers is ignored. Losing the poll connection
  // clears both images and logs the loss, then arms the job for now so that Reconnect runs on the
  // connector thread.
  if (!pollNo.compare_exchange_strong(expected, 0)) return;
  input->Clear();
  output->Clear();
  char text[48];
  std::snprintf(text, sizeof text, "zov conn lost: %s", nodeName);
  ZelElog::Send(ZelElog::Error, ZelElog::NodeState, "s", text);
  // The change-of-state connection goes on the connector's thread: no connection may be
  // looked up or deleted under this connection's mutex.
  lost = true;
  // lost is set before the job is armed, so the Reconnect that follows sees it.
  Set(linuxHlpClockMs());
}

// ---------------------------------------------------------------- manager

ZovIoNodeManager::ZovIoNodeManager(uint16_t n) : ZelFxDevManager(nullptr), network(n) {
  CtorFinalize("ZovIoNode", false);
}

ZelDevice* ZovIoNodeManager::Create(const dstr& name) {
  zov::NodeName parsed;
  // A name that does not parse as a node on this network gives null.
  if (!zov::ParseNodeName(name.c_str(), network, &parsed)) return nullptr;
  UcmmCallback cb;
  // The handler is wrapped only when one is set; otherwise cb stays empty.
  if (TimeoutHandlerFn h = TimeoutHandler()) cb = [h](int mac, char const* what) { return h(mac, what); };
  ZovIo* node = ZovIo::CreateSafe(network, parsed.mac, cb);
  // The full name goes to the node's managers, so a channel name both creates the node on first
  // use and makes the channel device.
  return node != nullptr ? node->CreateDevice(name) : nullptr;
}
