// Placeholder bodies; the DeviceNet object is being built.
#include "DEVNET/devicenet.h"

#include "DEVNET/connection.h"

struct DEVICE_NET_O::Impl {};

uint8_t const DEVICE_NET_O::action_table[6][5] = {};

DEVICE_NET_C::DEVICE_NET_C(uint16_t network) : ASC(network, dn::kDeviceNetClass, 0) {}
bool DEVICE_NET_C::execute(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
                           uint16_t* replyLength, uint8_t* general, uint8_t* additional) {
  return ASC::execute(service, request, length, reply, replyLength, general, additional);
}

DEVICE_NET_O::DEVICE_NET_O(CONNECTION_C& c)
    : ASC(c.Network(), dn::kDeviceNetClass, 1), LINK_CONSUMER(c.Link()), Task("DeviceNet Task", kTaskPriority, kTaskStack), cls(c) {}
DEVICE_NET_O::~DEVICE_NET_O() { release_connection_ids(); }
void DEVICE_NET_O::Publish() {}
bool DEVICE_NET_O::execute(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
                           uint16_t* replyLength, uint8_t* general, uint8_t* additional) {
  return ASC::execute(service, request, length, reply, replyLength, general, additional);
}
ASC::DeviceNetResult DEVICE_NET_O::GetAttributeSingle(uint8_t, uint8_t*, uint16_t*) {
  return dn::kServiceNotSupported;
}
ASC::DeviceNetResult DEVICE_NET_O::SetAttributeSingle(uint8_t, uint8_t const*, uint16_t) {
  return dn::kServiceNotSupported;
}
int DEVICE_NET_O::instanceReset(int) { return 0; }
void DEVICE_NET_O::set_polled_io(uint16_t, path, uint16_t, path) {}
void DEVICE_NET_O::set_change_of_state(uint16_t, path) {}
void DEVICE_NET_O::Restart() {}
void DEVICE_NET_O::link_error() {}
bool DEVICE_NET_O::anyone_established() { return false; }
bool DEVICE_NET_O::paternity_test(uint16_t) { return false; }
void DEVICE_NET_O::release_my_children(uint16_t) {}
void DEVICE_NET_O::update_allocation_information() {}
uint64_t DEVICE_NET_O::Who(uint64_t, DupMacCallback*) { return 0; }
bool DEVICE_NET_O::Owned() const { return false; }
uint8_t DEVICE_NET_O::MasterMac() const { return 255; }
uint8_t DEVICE_NET_O::AllocationChoice() const { return 0; }
void DEVICE_NET_O::consume_data(CAN_MESSAGE const&) {}
void DEVICE_NET_O::Main() {}
