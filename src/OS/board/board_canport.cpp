// CAN ports of the real board: raw SocketCAN sockets that also pass every
// error frame of the controller.
#include "OS/platform/canport.h"
#include "OS/platform/portwait.h"

#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace zelplat {

// The frame id bits of CanFrame equal the kernel's, so Send and Receive pass ids and error flags
// through without converting them.
static_assert(kCanEffFlag == CAN_EFF_FLAG && kCanRtrFlag == CAN_RTR_FLAG &&
                  kCanErrFlag == CAN_ERR_FLAG && kCanErrBusOff == CAN_ERR_BUSOFF &&
                  kCanErrCrtl == CAN_ERR_CRTL && kCanErrRestarted == CAN_ERR_RESTARTED &&
                  kCanErrCrtlRxPassive == CAN_ERR_CRTL_RX_PASSIVE &&
                  kCanErrCrtlTxPassive == CAN_ERR_CRTL_TX_PASSIVE,
              "frame id bits as the kernel's");


// State of one open port: fd is the raw socket, wakeFd an eventfd that Close writes so a Receive
// blocked in portwait::WaitReadable wakes, closed is checked by Send and Receive, and state is
// advanced by CanStateAfter from every frame received.
struct CanPort::Impl {
  std::string name;
  int fd = -1;
  int wakeFd = -1;
  std::atomic<bool> closed{false};
  std::atomic<CanBusState> state{CanBusState::kErrorActive};
  std::atomic<uint32_t> dropped{0};   // the socket's count of dropped frames (SO_RXQ_OVFL)
  std::atomic<uint32_t> droppedBase{0};   // dropped at the last ClearOverruns
};

// Each failure returns null with errno described in error; port owns impl from its creation, so
// the destructor closes whichever descriptors were already opened.
std::unique_ptr<CanPort> CanPort::Open(const char* name, std::string* error) {
  auto fail = [error](const char* what) {
    if (error) *error = std::string(what) + ": " + strerror(errno);
    return nullptr;
  };
  // The name plus its terminator must fit ifr_name; the memcpy below copies no terminator and
  // relies on the memset zeroing the rest.
  if (!name || !*name || strlen(name) >= IFNAMSIZ) {
    errno = EINVAL;
    return fail("CAN interface name");
  }
  auto* impl = new Impl;
  std::unique_ptr<CanPort> port(new CanPort(impl));
  impl->name = name;
  impl->fd = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
  if (impl->fd < 0) return fail("socket");
  impl->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wakeFd < 0) return fail("eventfd");
  ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  memcpy(ifr.ifr_name, name, strlen(name));
  if (ioctl(impl->fd, SIOCGIFINDEX, &ifr) != 0) return fail("ioctl SIOCGIFINDEX");
  // CAN_ERR_MASK asks for every class of controller error as an error frame, which Receive hands
  // to CanStateAfter to track the bus state.
  can_err_mask_t mask = CAN_ERR_MASK;
  if (setsockopt(impl->fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &mask, sizeof mask) != 0)
    return fail("setsockopt CAN_RAW_ERR_FILTER");
  sockaddr_can addr;
  memset(&addr, 0, sizeof addr);
  addr.can_family = AF_CAN;
  addr.can_ifindex = ifr.ifr_ifindex;
  if (bind(impl->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  int on = 1;   // each frame carries the socket's count of dropped frames
  // The result is not checked: if the option is refused no counter arrives with the frames and
  // Overruns stays zero.
  setsockopt(impl->fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  return port;
}

CanPort::CanPort(Impl* impl) : impl_(impl) {}

CanPort::~CanPort() {
  if (impl_->fd >= 0) close(impl_->fd);
  if (impl_->wakeFd >= 0) close(impl_->wakeFd);
  delete impl_;
}

const std::string& CanPort::Name() const { return impl_->name; }

// Lengths over 8 and ids carrying the error flag give EINVAL; all 8 data bytes are copied whatever
// len is, and a short write reports EIO.
bool CanPort::Send(const CanFrame& f, int* err) {
  auto fail = [err](int e) {
    if (err) *err = e;
    return false;
  };
  if (f.len > 8 || (f.id & kCanErrFlag)) return fail(EINVAL);
  if (impl_->closed) return fail(EBADF);
  can_frame cf;
  memset(&cf, 0, sizeof cf);
  cf.can_id = f.id;
  cf.can_dlc = f.len;
  memcpy(cf.data, f.data, 8);
  ssize_t n = write(impl_->fd, &cf, sizeof cf);
  if (n == static_cast<ssize_t>(sizeof cf)) return true;
  return fail(n < 0 ? errno : EIO);
}

// Reads without blocking and waits only when the socket is empty; the deadline is taken once, so
// retries after EINTR or skipped frames do not extend the timeout.
CanRecv CanPort::Receive(CanFrame* f, int32_t timeoutMs, int* err) {
  int64_t deadline = portwait::Deadline(timeoutMs);
  for (;;) {
    if (impl_->closed) return CanRecv::kClosed;
    can_frame cf;
    iovec iov{&cf, sizeof cf};
    msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(impl_->fd, &msg, MSG_DONTWAIT);
    if (n >= 0)
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
          uint32_t dropped;
          memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
          // The counter is taken from any successful read, even one that is then skipped as not a
          // classic frame.
          impl_->dropped = dropped;
        }
    if (n == static_cast<ssize_t>(sizeof cf)) {
      CanFrame got;
      got.id = cf.can_id;
      got.len = cf.can_dlc > 8 ? 8 : cf.can_dlc;
      memcpy(got.data, cf.data, 8);
      // The socket marks the frames it sent itself (CAN_RAW_RECV_OWN_MSGS).
      got.own = (msg.msg_flags & MSG_CONFIRM) != 0;
      impl_->state = CanStateAfter(impl_->state, got);
      *f = got;
      return CanRecv::kFrame;
    }
    // A read of another size than can_frame is dropped and the next one tried.
    if (n >= 0) continue;   // not a classic frame
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (err) *err = errno;
      return CanRecv::kError;
    }
    // A positive result loops back to read, where a Close shows through closed.
    int w = portwait::WaitReadable(impl_->fd, impl_->wakeFd, timeoutMs, deadline, err);
    if (w == 0) return CanRecv::kTimeout;
    if (w < 0) return CanRecv::kError;
  }
}

// Only flags and wakes: the socket stays open until the destructor, so a concurrent Receive never
// reads a closed descriptor.
void CanPort::Close() {
  impl_->closed = true;
  uint64_t one = 1;
  if (write(impl_->wakeFd, &one, sizeof one) < 0) {
    // The counter is already set: a waiter wakes anyway.
  }
}

bool CanPort::SetReceiveOwn(bool on) {
  int v = on ? 1 : 0;
  return setsockopt(impl_->fd, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &v, sizeof v) == 0;
}

CanBusState CanPort::BusState() const { return impl_->state; }

// Unsigned 32-bit difference survives a wrap of the kernel counter: base 0xFFFFFFF0 and dropped
// 0x10 give 0x20.
uint64_t CanPort::Overruns() const { return static_cast<uint32_t>(impl_->dropped - impl_->droppedBase); }

void CanPort::ClearOverruns() { impl_->droppedBase = impl_->dropped.load(); }

// The board has no simulation: these report failure or zero.
bool SimCanInjectError(const CanPort&, uint32_t, const uint8_t*) { return false; }
bool SimCanFailReceive(const CanPort&, int) { return false; }
int SimCanInjectErrorOnBus(const char*, uint32_t, const uint8_t*) { return 0; }
uint64_t SimCanBusBitTimes(const char*) { return 0; }

}  // namespace zelplat
