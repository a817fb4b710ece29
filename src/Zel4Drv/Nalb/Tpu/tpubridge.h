// The UDP bridge between the cabinet's main computer on the LAN and the
// teach pendant unit (TPU) on the PPP link of interface 7.
//
// Two bridges, made by the task "LorvanBridge" (priority 15) at its start:
//   main computer to TPU: the node's port 5513 on device "lan" takes
//     datagrams from the main computer and passes them to the TPU's port
//     5513;
//   TPU to main computer: the node's port 5512 on device "ppp0" takes
//     datagrams from the TPU and passes them to the main computer's port
//     5512.
// Each peer talks from the port it receives on, so a bridge takes only
// datagrams whose source is exactly the accepted peer's address and port
// (the main computer at its port 5512, the TPU at its port 5513); all others
// are dropped without a line. A datagram is passed on unchanged, cut to 511
// bytes, through the other bridge's socket.
//
// The addresses, ports and devices are the cabinet network plan's, read from
// the settings (TpuNetPlan::FromSettings): ZEL_MC_ADDRESS (the main
// computer, 172.16.0.1), ZEL_TPU_ADDRESS (the TPU on the PPP link,
// 192.168.254.2), ZEL_TPU_LAN_PORT / ZEL_TPU_PPP_PORT (the node's own ports,
// 5513 and 5512), ZEL_TPU_MC_PORT / ZEL_TPU_PEER_PORT (the main computer's
// and the TPU's ports, 5512 and 5513), ZEL_TPU_LAN_DEVICE /
// ZEL_TPU_PPP_DEVICE ("lan", "ppp0").
//
// Threads: the task's own thread owns both bridges; LorvanBridgeInit may be
// called from any thread (the first call makes the task).
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "OS/task.h"

namespace tpu {

// The cabinet network plan as far as the bridge uses it.
struct TpuNetPlan {
  sockaddr_in mc{};    // the main computer: address and the port it talks from
  sockaddr_in tpu{};   // the TPU: address and the port it talks from
  uint16_t lanPort = 5513;   // the node's port for the main computer's datagrams
  uint16_t pppPort = 5512;   // the node's port for the TPU's datagrams
  char lanDevice[16] = "lan";
  char pppDevice[16] = "ppp0";

  // The plan from the settings; an unusable value is logged and the
  // default taken.
  static TpuNetPlan FromSettings();
};

// What one Execute did.
enum class BridgeStep : uint8_t {
  Forwarded,     // passed on whole
  Dropped,       // other source, or empty: nothing sent, nothing logged
  ReceiveError,  // "recvfrom(%d) {%s}" logged
  SendShort,     // "sendto(%d) {%s}" logged
};

// One UDP socket of the bridge. Plain class; the destructor closes the
// socket.
class Bridge {
 public:
  static constexpr uint32_t kMaxDatagram = 511;

  // Makes the socket, binds it to device (a failure is a warning, the
  // bridge goes on) and to port on all addresses (a failure is an error and
  // leaves the bridge unusable). own is the node's address on its side,
  // kept for the log only: the socket takes every address.
  Bridge(uint16_t port, const sockaddr_in& own, const char* device, const sockaddr_in& accept,
         const sockaddr_in& forward);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  int Socket() const { return sock; }
  bool Usable() const { return sock >= 0; }
  // Receives one datagram on the own socket and passes it on through
  // other (the own socket when other is below 0) to the forward
  // destination when it came from the accepted source and is not empty.
  BridgeStep Execute(int other);
  // Closes the socket (marks it unusable).
  void Close();

 private:
  int sock = -1;
  sockaddr_in accepted{};
  sockaddr_in destination{};
};

// The bridge task: makes both bridges from the plan and relays until a
// socket fails; then it ends itself.
class LorvanBridgeTask : public Task {
 public:
  static constexpr int kPriority = 15;
  static constexpr unsigned kStack = 32768;

  explicit LorvanBridgeTask(const TpuNetPlan& plan);
  void Main() override;

 private:
  TpuNetPlan plan;
};

// Makes the bridge task once, from the settings; later calls do nothing.
void LorvanBridgeInit();

}  // namespace tpu
