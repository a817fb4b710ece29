// Signal subscriptions of the clients and the records of other nodes'
// devices behind the handle table.
#include <atomic>

#include "Zel4/Qal/qaldevcmd.h"

namespace {

qal_err NoRemoteSubscribe(uint8_t, QalSignalHandle, int, bool) { return "remote subscribe unavailable"; }
std::atomic<ZelDevMap::RemoteSubscribeFn> gRemoteSubscribe{&NoRemoteSubscribe};

}  // namespace

// Placeholders until the subscription records are built.
qal_err ZelDevMap::Subscribe(const void*, QalSignalHandle, int, bool) { return "invalid client"; }
bool ZelDevMap::IsSubscribed(uint8_t, QalSignalHandle, int) { return false; }
QalSignalHandle ZelDevMap::translate(uint8_t server, QalSignalHandle handle, int* signal) {
  if (server != 0) return 0;
  if (signal != nullptr) *signal = handle & 31;
  return handle;
}
void ZelDevMap::RemoteServerLost(const QalPath&, unsigned* devices, unsigned* signals) {
  if (devices != nullptr) *devices = 0;
  if (signals != nullptr) *signals = 0;
}

void ZelDevMap::SetRemoteSubscribe(RemoteSubscribeFn fn) {
  gRemoteSubscribe.store(fn != nullptr ? fn : &NoRemoteSubscribe);
}
qal_err ZelDevMap::RemoteSubscribe(uint8_t server, QalSignalHandle handle, int signal, bool on) {
  return gRemoteSubscribe.load()(server, handle, signal, on);
}
