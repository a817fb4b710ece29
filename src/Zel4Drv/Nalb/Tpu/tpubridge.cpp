// The UDP bridge between the main computer and the TPU.
#include "Zel4Drv/Nalb/Tpu/tpubridge.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "OS/log.h"
#include "OS/threads.h"
#include "Zel4Drv/Nalb/Stov/mcconn.h"

namespace tpu {
namespace {

constexpr uint32_t kTpuDefaultAddress = 0xC0A8FE02u;   // 192.168.254.2
constexpr uint16_t kTpuDefaultMcPort = 5512;
constexpr uint16_t kTpuDefaultPeerPort = 5513;

// Lines of the bridge carry the name of the thread that writes them.
const char* TpuBridgeSource() { return linuxHlpTaskName(pthread_self()); }

sockaddr_in TpuAddr(uint32_t host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host);
  a.sin_port = htons(port);
  return a;
}

// The value must be a whole decimal number from 1 to 65535. For example "5513x" leaves end at 'x'
// and "0" is refused, so both log and keep def.
uint16_t TpuPortSetting(const char* name, uint16_t def) {
  const char* text = getenv(name);
  if (text == nullptr) return def;
  char* end = nullptr;
  errno = 0;
  unsigned long const v = strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != 0 || v == 0 || v > 65535) {
    Log::Msg(Log::Error, "LorvanBridge", "%s unusable, default taken: '%.20s'", name, text);
    return def;
  }
  return static_cast<uint16_t>(v);
}

uint32_t TpuAddressSetting(const char* name, uint32_t def) {
  const char* text = getenv(name);
  in_addr a{};
  if (text == nullptr) return def;
  // inet_pton accepts only dotted IPv4. The address is turned back to host order because TpuAddr
  // applies htonl again.
  if (inet_pton(AF_INET, text, &a) == 1) return ntohl(a.s_addr);
  Log::Msg(Log::Error, "LorvanBridge", "%s unusable, default taken: '%.20s'", name, text);
  return def;
}

// A name needs 1 to 15 characters so it fits with its terminator in the 16-byte field; otherwise
// the preset name stays.
void TpuDeviceSetting(const char* name, char (&to)[16]) {
  const char* text = getenv(name);
  if (text == nullptr) return;
  size_t const n = strlen(text);
  if (n == 0 || n >= sizeof to) {
    Log::Msg(Log::Error, "LorvanBridge", "%s unusable, default taken: '%.20s'", name, text);
    return;
  }
  memcpy(to, text, n + 1);
}

// sin_zero is not compared, only family, address and port.
bool TpuSameSource(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

TpuNetPlan TpuNetPlan::FromSettings() {
  TpuNetPlan p;
  p.mc = TpuAddr(stov::McQalConnection::Address(), TpuPortSetting("ZEL_TPU_MC_PORT", kTpuDefaultMcPort));
  p.tpu = TpuAddr(TpuAddressSetting("ZEL_TPU_ADDRESS", kTpuDefaultAddress),
                  TpuPortSetting("ZEL_TPU_PEER_PORT", kTpuDefaultPeerPort));
  // The node's own ports default to the values the struct starts with, 5513 and 5512.
  p.lanPort = TpuPortSetting("ZEL_TPU_LAN_PORT", p.lanPort);
  p.pppPort = TpuPortSetting("ZEL_TPU_PPP_PORT", p.pppPort);
  TpuDeviceSetting("ZEL_TPU_LAN_DEVICE", p.lanDevice);
  TpuDeviceSetting("ZEL_TPU_PPP_DEVICE", p.pppDevice);
  return p;
}

// ------------------------------------------------------------ Bridge

Bridge::Bridge(uint16_t port, const sockaddr_in& /*own*/, const char* device, const sockaddr_in& accept,
               const sockaddr_in& forward)
    : accepted(accept), destination(forward) {
  sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    Log::Msg(Log::Error, TpuBridgeSource(), "socket() {%s}", strerror(errno));
    return;
  }
  // Binding to the device is optional: a failure is only a warning and the socket stays usable.
  if (setsockopt(sock, SOL_SOCKET, SO_BINDTODEVICE, device, static_cast<socklen_t>(strlen(device))) != 0)
    Log::Msg(Log::Warning, TpuBridgeSource(), "setsockopt() SO_BINDTODEVICE failed %s {%s}", device,
             strerror(errno));
  sockaddr_in const any = TpuAddr(INADDR_ANY, port);
  // A failed bind closes the socket, so Usable() reports false and the task stops at its checks.
  if (bind(sock, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    Log::Msg(Log::Error, TpuBridgeSource(), "bind() to port %d {%s}", static_cast<int>(port), strerror(errno));
    Close();
  }
}

Bridge::~Bridge() { Close(); }

void Bridge::Close() {
  if (sock >= 0) close(sock);
  sock = -1;
}

BridgeStep Bridge::Execute(int other) {
  uint8_t buffer[kMaxDatagram];
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  // A datagram longer than 511 bytes comes back cut to 511, and the rest of it is lost.
  ssize_t const n = recvfrom(sock, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (n < 0) {
    Log::Msg(Log::Error, TpuBridgeSource(), "recvfrom(%d) {%s}", sock, strerror(errno));
    return BridgeStep::ReceiveError;
  }
  // The length check makes sure the sender's address is a full IPv4 address before it is compared
  // with the accepted peer.
  if (n == 0 || fromLen != sizeof from || !TpuSameSource(from, accepted)) return BridgeStep::Dropped;
  int const out = other >= 0 ? other : sock;
  // With the defaults, a datagram the main computer sends from port 5512 reaches lanPort 5513. It
  // is sent on through tpu2mc's socket, bound to 5512, to the TPU's port 5513, so the TPU sees it
  // coming from the port its answers go to.
  ssize_t const sent =
      sendto(out, buffer, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
  // A send error of -1 also differs from n and is reported as SendShort.
  if (sent != n) {
    Log::Msg(Log::Warning, TpuBridgeSource(), "sendto(%d) {%s}", out, sent < 0 ? strerror(errno) : "short");
    return BridgeStep::SendShort;
  }
  return BridgeStep::Forwarded;
}

// ------------------------------------------------------------ task

LorvanBridgeTask::LorvanBridgeTask(const TpuNetPlan& netPlan) : Task("LorvanBridge", kPriority, kStack), plan(netPlan) {
  SetSelfDelete(true);
  ReleaseStart();
}

void LorvanBridgeTask::Main() {
  sockaddr_in const any = TpuAddr(INADDR_ANY, 0);
  Bridge mc2tpu(plan.lanPort, any, plan.lanDevice, plan.mc, plan.tpu);
  Bridge tpu2mc(plan.pppPort, any, plan.pppDevice, plan.tpu, plan.mc);
  // Both bridges are built before either is checked. Returning here destroys them, and their
  // destructors close whichever socket opened.
  if (!mc2tpu.Usable()) {
    Log::Msg(Log::Error, TpuBridgeSource(), "mc2tpu bridge failed to initialize");
    return;
  }
  if (!tpu2mc.Usable()) {
    Log::Msg(Log::Error, TpuBridgeSource(), "tpu2mc bridge failed to initialize");
    return;
  }
  Log::Msg(Log::Info, TpuBridgeSource(), "running");
  for (;;) {
    pollfd wait[2] = {{mc2tpu.Socket(), POLLIN, 0}, {tpu2mc.Socket(), POLLIN, 0}};
    int const r = poll(wait, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // Only a poll error other than EINTR ends the relay. Receive and send failures in Execute are
    // logged and the loop goes on.
    if (r < 0) break;
    // Each bridge sends through the other bridge's socket, so forwarded datagrams leave from the
    // port bound on the destination's side.
    if (wait[0].revents != 0) mc2tpu.Execute(tpu2mc.Socket());
    if (wait[1].revents != 0) tpu2mc.Execute(mc2tpu.Socket());
  }
  mc2tpu.Close();
  tpu2mc.Close();
  Log::Msg(Log::Warning, TpuBridgeSource(), "stopped");
}

void LorvanBridgeInit() {
  static std::once_flag once;
  // The plan is read from the settings only on the first call, and only that call makes the task.
  std::call_once(once, [] { new LorvanBridgeTask(TpuNetPlan::FromSettings()); });
}

}  // namespace tpu
