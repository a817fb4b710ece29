// The DeviceNet stack of one CAN controller, the node's banner and the
// application-information object.
#include "DEVNET/devnet.h"

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <mutex>
#include <vector>

#include "DEVNET/connection.h"
#include "DEVNET/devicenet.h"
#include "DEVNET/dncodec.h"
#include "lib/core/sys/whole.h"

namespace {

// The class id under which AppInfoClass registers itself through its ASC base.
constexpr uint16_t kAppInfoClass = 0x6E;
constexpr char kAppModuleName[] = "ZelApp";
constexpr uint32_t kLinkTaskStack = 3000;

// Networks numbered so far in this process.
std::atomic<uint16_t> networkCount{0};

// Null until SetTimeKeeperCreator stores a function. It is atomic because that store and the load
// in IONodeDeviceNet may run on different threads.
std::atomic<TimeKeeperCreator> timeKeeperCreator{nullptr};

// The complete stacks (under the tree's mutex).
std::vector<Devnet*>& stacks() {
  // Allocated once and never deleted, so the list outlives static destructors and is still there
  // for a Devnet destroyed at process exit.
  static std::vector<Devnet*>* const list = new std::vector<Devnet*>;
  return *list;
}

// One row of kProductCodes: a product code and the text Zereza_ProductCode returns for it.
struct ProductName {
  uint16_t code;
  char const* text;
};

// The product codes of the system's own modules.
constexpr ProductName kProductCodes[] = {
    {0, "Undefined"},   {1, "MIRT"},      {2, "NALB"},     {3, "STOV"},     {4, "TIRV-01"},
    {5, "TIRV-03"},     {6, "WEMB-03"},   {7, "NESH-03"},  {8, "LOSK-05"},  {9, "FRAD"},
    {10, "QUON-02"},    {11, "QUON-02B"}, {12, "MESK-02"}, {13, "ZEL"},     {14, "RYV"},
    {15, "KOLV"},       {16, "ZOV"},      {17, "GOSK"},    {18, "HORV"},    {19, "LUZK"},
    {20, "TPU"},        {21, "ZEL-DSP"},  {22, "ZEL-FPGA"}, {23, "ZEL-IO"}, {24, "ZEL-SPI"},
    {25, "ZEL-DRIVE"},  {26, "ZEL-PURGE"}, {27, "ZEL-SAFETY"}, {28, "ZEL-TEST"},
};

}  // namespace

// ---------------------------------------------------------------- Devnet

Devnet::Devnet(DNParameter& p, CAN_CONTROLLER& controller, int32_t readTimeout, bool predefinedSet,
               LED& identityRed, LED& identityGreen, LED& networkRed, LED& networkGreen,
               unsigned connectionTasks)
    : PTRLST(static_cast<uint16_t>(networkCount.fetch_add(1) + 1)), parameters(p) {
  // The flags are filled first because CONNECTION_C is handed them when it is built.
  flags.shutdown = 0;
  flags.read_timeout = readTimeout;
  flags.stack_size = kLinkTaskStack;
  connections = std::make_unique<CONNECTION_C>(Number(), parameters, controller, networkRed,
                                               networkGreen, flags, predefinedSet, connectionTasks);
  controller.set_filter_seed(0, 0);
  // The network node joins the tree first: the Identity object's class
  // object is published under it as the object is made. The stack itself
  // is found (Find) only once it is complete.
  {
    std::lock_guard<Mutex> g(TreeLock());
    Insert(Root());
  }
  identity = std::make_unique<IDENTITY_O>(*this, identityRed, identityGreen);
  deviceNet = std::make_unique<DEVICE_NET_O>(*connections);
  // Everything is built: the objects join the tree, the DeviceNet object's
  // task starts the duplicate MAC id check last.
  connections->Publish();
  connections->SetDeviceNet(deviceNet.get());
  identity->Publish();
  {
    std::lock_guard<Mutex> g(TreeLock());
    // deviceNet is already set at this point, so a stack that Find returns has all three parts.
    // The DeviceNet object's Publish, which starts the MAC id check, stays the last step.
    stacks().push_back(this);
  }
  deviceNet->Publish();
}

// The number the constructor's fetch_add(1) + 1 would give next: 1 before any stack exists, 3
// after two.
uint16_t Devnet::NextNumber() { return static_cast<uint16_t>(networkCount.load() + 1); }

// Teardown runs in reverse order. The stack first leaves stacks(), so Find no longer returns it,
// and the shutdown flag is raised. The Connection class then loses its DeviceNet pointer before
// that object is deleted, and the objects go in the reverse order of construction before the node
// leaves the tree.
Devnet::~Devnet() {
  {
    std::lock_guard<Mutex> g(TreeLock());
    std::erase(stacks(), this);
  }
  flags.shutdown = 1;
  connections->SetDeviceNet(nullptr);
  deviceNet.reset();
  identity.reset();
  connections.reset();
  std::lock_guard<Mutex> g(TreeLock());
  remove();
}

// A linear scan under the tree mutex. NetworkState and DevNetCmd::Reset already hold that mutex
// around this call and around their use of the result.
Devnet* Devnet::Find(uint16_t network) {
  std::lock_guard<Mutex> g(TreeLock());
  for (Devnet* d : stacks())
    if (d->Number() == network) return d;
  return nullptr;
}

// Forwards to the DeviceNet object, which is set from the end of construction until the destructor
// resets it.
bool Devnet::Owned() { return deviceNet->Owned(); }

void Devnet::DropReceiveIds() { connections->Controller().reset_receive_ids(); }

// Instance 0, a missing connection and a connection whose produced id is kNoId all give 0. The
// class mutex is held across both the lookup and the read.
uint16_t Devnet::ProducedIdOf(uint16_t connectionInstance) {
  std::lock_guard<Mutex> g(connections->ClassLock());
  CONNECTION_O* c = connectionInstance ? connections->Connection(connectionInstance) : nullptr;
  uint16_t id = c ? c->ProducedConnectionId() : 0;
  return id == CONNECTION_O::kNoId ? 0 : id;
}

void Devnet::SendMode(uint16_t producedId) { connections->Controller().send_mode(producedId); }

void Devnet::CloseDown() { connections->CloseDown(); }

void Devnet::RestartDuplicateMacCheck() { deviceNet->Restart(); }

void Devnet::NetworkLedCheck() { connections->Link().led_check(); }

// ---------------------------------------------------------------- AppInfoClass

AppInfoClass::AppInfoClass(uint16_t network) : ASC(network, kAppInfoClass, 0) {}

std::span<DnAttr<AppInfoClass> const> AppInfoClass::Attributes() {
  // The module name, its characters alone.
  static constexpr DnAttr<AppInfoClass> kRows[] = {
      {.id = 1, .encode = [](AppInfoClass&, uint8_t* buffer, uint16_t* length) -> DeviceNetResult {
         DataEncoder enc(buffer, length);
         // sizeof counts the terminating NUL: for "ZelApp" it is 7, so 6 bytes are appended.
         enc.append(kAppModuleName, sizeof kAppModuleName - 1);
         return enc;
       }},
  };
  // The table is static, so the span stays valid after return.
  return kRows;
}

ASC::DeviceNetResult AppInfoClass::GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) {
  // Looks the attribute up through GetByRows over Attributes(); only attribute 1 has a row.
  return GetByRows(Attributes(), *this, attribute, buffer, length);
}

// ---------------------------------------------------------------- the node

namespace {

// The application-information object of a network: it goes with the
// network's node of the tree.
class NetworkAppInfo final : public AppInfoClass {
 public:
  explicit NetworkAppInfo(uint16_t network) : AppInfoClass(network) { SetOwnedByParent(); }
};

}  // namespace

// Replaces any earlier creator; a null creator makes IONodeDeviceNet skip the time keeper.
void SetTimeKeeperCreator(TimeKeeperCreator creator) { timeKeeperCreator.store(creator); }

void IONodeDeviceNet(uint16_t network, bool withTimeKeeper, FILE* out) {
  Devnet* net = Devnet::Find(network);
  // Without a stack of that number, nothing is printed and no object is made.
  if (net == nullptr) return;
  DNParameter& p = net->Parameters();
  // Zereza_ProductCode writes an unknown code's text into code; the other lookups get buffers of
  // their own.
  char vendor[32], code[32], type[32];
  fprintf(out, "\tVendor       : %d - %s\n", p.VendorId(), DevnetVendor(p.VendorId(), vendor, sizeof vendor));
  fprintf(out, "\tProduct Code : %d - %s\n", p.ProductCode(),
          Zereza_ProductCode(p.ProductCode(), code, sizeof code));
  fprintf(out, "\tDevice Type  : %d - %s\n", p.DeviceType(),
          DevnetProductType(p.DeviceType(), type, sizeof type));
  fprintf(out, "\tSerial no    : %.8lx\n", static_cast<unsigned long>(p.SerialNumber()));
  fprintf(out, "\tMAC-ID       : %d\n", p.MACId());
  fprintf(out, "\tBaud Rate    : %d\n", p.BaudRate());
  fflush(out);

  // One application-information object and one time keeper per process.
  static std::once_flag appInfoOnce;
  // Only the first call in the process makes the object, for the network it was given; later calls
  // for other networks make none.
  std::call_once(appInfoOnce, [network] { whole::Make<NetworkAppInfo>(network); });
  if (withTimeKeeper) {
    static std::atomic<bool> timeKeeperMade{false};
    TimeKeeperCreator creator = timeKeeperCreator.load();
    // exchange claims the single time keeper, so a second caller sees true and skips it. With no
    // creator set, the flag stays false, so a creator set later can still run.
    if (creator != nullptr && !timeKeeperMade.exchange(true)) {
      if (creator(network)) {
        fprintf(out, "\tTimeKeeper created\n");
        fflush(out);
      } else {
        // A failed creation gives the claim back, so a later call with withTimeKeeper tries again.
        timeKeeperMade = false;
      }
    }
  }
}

// A linear search of kProductCodes. A known code returns its static text and leaves buf untouched;
// for example, 13 gives "ZEL".
char const* Zereza_ProductCode(uint16_t code, char* buf, size_t n) {
  for (ProductName const& row : kProductCodes)
    if (row.code == code) return row.text;
  // An unknown code such as 99 becomes "Unknown (99)" in buf, cut to n - 1 characters when buf is
  // smaller.
  snprintf(buf, n, "Unknown (%u)", static_cast<unsigned>(code));
  return buf;
}
