/*
 * Serves device-backed virtual nodes as server connections inside this process. Install,
 * serialised by one mutex, binds a connection to its bridge: it reuses the creator that already
 * lists the port name or makes a PortFaker, and sets the device domain's lookup. SendData locks a
 * request, counts it in a counter shared by all bridges and queues RunJob to the low delegate
 * worker. There CmdExecute answers it through Run and lowers the count. The reset handler
 * installed with the first bridge waits on that count, so each counted request must reach
 * CmdExecute or be uncounted when queuing fails.
 */
#include "Zel4/Qal/qalvnode.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "OS/clock.h"
#include "OS/log.h"
#include "Zel4/Qal/qalbasemgr.h"
#include "Zel4/Qal/qaldevcmd.h"
#include "Zel4/Qal/qalfamilies.h"
#include "lib/core/sys/zel_assert.h"
#include "sysutil/USERCMD/reset.h"
#include "OS/locks.h"

namespace {

constexpr uint8_t CategoryDevice = 0;
constexpr uint8_t CategoryVendor = 5;
constexpr uint16_t VendorVersionWord = 65535;
constexpr int32_t StartupComplete = 3;

// Ports walked per creator when looking for a port name.
constexpr int PortWalkMax = 64;
// With 50 steps of 100 ms, a reset waits up to 5 s for pending requests before logging.
constexpr unsigned WaitStepMs = 100;
constexpr unsigned WaitSteps = 50;

// Raised before a request is queued; lowered by CmdExecute, or by SendData when queuing fails.
std::atomic<uint32_t> gPending{0};
Mutex gInstall;   // serialises Install

struct Job {
  ConnectionBridge* bridge;
  QalData* request;
};

void RunJob(void* arg) {
  Job* const job = static_cast<Job*>(arg);
  job->bridge->CmdExecute(job->request);
}

void ResetWait(int) { ConnectionBridge::WaitPending(); }

uint32_t LookupVirtualNode(const char* port, const char* address) {
  QalServerConnection* const c = QalServerConnection::FindExisting(port, address);
  // A connection that got no index (NoIndex) gives 0, the same as no connection found.
  return c != nullptr && c->Index() != QalServerConnection::NoIndex ? c->Index() : 0;
}

// The creator that lists a port of this name, walking every creator's ports.
QalServerConnection::Creator* CreatorOfPort(const QalName& port) {
  using Creator = QalServerConnection::Creator;
  for (Creator* c = Creator::Next(nullptr); c != nullptr; c = Creator::Next(c)) {
    QalName name;
    // after starts at -1 to ask for the first port. A port listed after a creator's 64th is never
    // matched.
    for (int after = -1; after < PortWalkMax && c->NextPort(after, name); ++after)
      if (port.Equals(name.c_str())) return c;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- VirtualQalConnection

VirtualQalConnection::~VirtualQalConnection() {
  if (m_bridge != nullptr) _AssertNotImplemented(__FILE__, __LINE__, "dtor");
}

ConnectionBridge* VirtualQalConnection::Install(VirtualQalConnection& connection) {
  std::lock_guard<Mutex> g(gInstall);
  // Checked under the lock, so a repeated or concurrent install returns the first bridge.
  if (connection.m_bridge != nullptr) return connection.m_bridge;
  // Only the first connection on a port name makes a PortFaker. Later ones find that creator and
  // share it, and its NextServer reports only the first node.
  if (CreatorOfPort(connection.PortName()) == nullptr) new PortFaker(connection);   // lives for the process
  DevCreatData::SetVirtualNodeLookup(&LookupVirtualNode);
  connection.m_bridge = ConnectionBridge::Create(connection);
  return connection.m_bridge;
}

void VirtualQalConnection::SetOnline(VirtualQalConnection& connection, bool online) {
  if (connection.m_bridge != nullptr) connection.m_bridge->ConnectionChanged(online);
}

std::unique_ptr<ZelNodePresence> QalDeviceNode::Make(ZelVirtualNode& device) {
  auto node = std::make_unique<QalDeviceNode>(device);
  Install(*node);
  return node;
}

// ---------------------------------------------------------------- ConnectionBridge

ConnectionBridge::ConnectionBridge(VirtualQalConnection& connection)
    : m_node(connection), m_port(connection.PortName()) {
  FinalizeAddress(connection.Address().c_str());
}

ConnectionBridge* ConnectionBridge::Create(VirtualQalConnection& connection) {
  static std::once_flag once;
  // call_once installs the reset handler with the first bridge only.
  std::call_once(once, [] { ResetHandlerInstall(&ResetWait, 0); });
  return new ConnectionBridge(connection);
}

uint32_t ConnectionBridge::Pending() { return gPending.load(); }

bool ConnectionBridge::SendData(const QalData& request) {
  Job job{this, QalData::DoLock(&request)};
  if (job.request == nullptr) return false;
  // Counting before queuing keeps the worker's decrement from running ahead of the increment.
  gPending.fetch_add(1);
  if (!QalDelegate(&RunJob, &job, sizeof job, false)) {
    QalData::Free(job.request);
    gPending.fetch_sub(1);
    return false;
  }
  TxLog().LogActivity(request.Length());
  return true;
}

qal_err ConnectionBridge::Run(qal_cmd cmd, QalData& request, QalData& reply) {
  if (cmd != QalFamily::BaseManager && cmd != QalFamily::SrvrManager) return qal_err::CmdNotFound;
  uint8_t sub = 0;
  // If the read fails, sub stays 0.
  request.read("b", &sub);
  if (cmd == QalFamily::BaseManager) {
    if (sub != QalBaseManagerSub::ModuleInfo) return qal_err::CmdNotFound;
    VirtualQalConnection::Version const v = m_node.DeviceVersion();
    QalBaseManager::AppendModule(reply, v.words, CategoryDevice, m_node.DeviceName());
    uint16_t const vendor[4] = {VendorVersionWord, VendorVersionWord, VendorVersionWord, VendorVersionWord};
    QalBaseManager::AppendModule(reply, vendor, CategoryVendor, m_node.VendorName());
    // A null qal_err is success: the reply keeps the appended records.
    return nullptr;
  }
  if (sub == QalSrvrManagerSub::GetStartupComplete) {
    reply.put_int(StartupComplete);
    return nullptr;
  }
  if (sub == QalSrvrManagerSub::ResetNode) return qal_err(m_node.ResetNode());
  return qal_err::CmdNotFound;
}

void ConnectionBridge::CmdExecute(QalData* request) {
  uint8_t const header = request->Header();
  QalData* reply = QalData::Create(header);
  // A request with a node path is not for this node; QAL_CMD_NONE makes Run answer CmdNotFound.
  qal_cmd const cmd = (header & QAL_HDR_PATH) != 0 ? QAL_CMD_NONE : request->pop_qalcmd();
  qal_err const err = Run(cmd, *request, *reply);
  if (err != nullptr) {
    // Length 1 keeps only the header byte, dropping anything Run appended before failing.
    reply->SetLength(1);
    reply->SetHeader(static_cast<uint8_t>(header | QAL_HDR_NOREPLY));
    reply->put_byte(err.error_code());
  }
  // Tested on the request's header, so the error reply still goes out unless the sender asked for
  // none.
  if ((header & QAL_HDR_NOREPLY) == 0) ReceiveData(*reply, false);
  QalData::Free(reply);
  QalData::Free(request);
  // Lowered last, after both frees, so WaitPending sees zero only once a request is fully
  // finished.
  gPending.fetch_sub(1);
}

void ConnectionBridge::WaitPending() {
  // Requests run on the delegate workers, so waiting on one could wait for work only it can do.
  if (IsQalDelegate(pthread_self())) return;
  for (unsigned i = 0; i < WaitSteps && gPending.load() != 0; ++i) linuxHlpSleep(WaitStepMs);
  if (gPending.load() == 0) return;
  Log::Msg(Log::Error, "V-QAL", "unexpected pending message");
  linuxHlpSleep(WaitStepMs);
}

// ---------------------------------------------------------------- PortFaker

PortFaker::PortFaker(VirtualQalConnection& first) : m_first(first), m_port(first.PortName()) {}

const char* PortFaker::Name() const { return m_first.PortType(); }

bool PortFaker::NextPort(int after, QalName& name) const {
  // The single port: -1 yields m_port, and any later position ends the walk.
  name = after == -1 ? m_port : QalName();
  return after == -1;
}

QalName PortFaker::PortAddress(int) const { return QalName("n/a"); }

int64_t PortFaker::NextServer(int port, int64_t after) const {
  ConnectionBridge* const b = m_first.Bridge();
  // Before Install has stored the bridge, the port lists no server.
  if (port != 1 || after != -1 || b == nullptr) return -1;
  return b->Index();
}

int PortFaker::PortFromStr(const char* text) const {
  return text != nullptr && m_port.Equals(text) ? 1 : -1;
}

int64_t PortFaker::AddrFromStr(const char*) const { return -1; }

int PortFaker::IsPresent(int, int64_t) const { return 2; }

QalServerConnection* PortFaker::Create(int, int64_t) { return nullptr; }
