// Placeholder bodies; the connection objects are being built.
#include "DEVNET/connection.h"

#include "DEVNET/msgrtr.h"
#include "DEVNET/ucmm.h"

struct CONNECTION_C::Impl {};
struct CONNECTION_O::State_ {};

CONNECTION_C::CONNECTION_C(uint16_t network, DNParameter& p, CAN_CONTROLLER& c, LED& red, LED& green,
                           LINK_FLAGS& f, bool predefinedSet, unsigned)
    : ASC(network, dn::kConnectionClass, 0), parameters(p), controller(c), flags(f) {
  ucmm = std::make_unique<UCMM>(*this, predefinedSet);
  router = std::make_unique<MSGRTR>(network);
  link = std::make_unique<LINK_BASE>(c, red, green, f);
}
CONNECTION_C::~CONNECTION_C() {
  remove();
  ucmm.reset();
  link.reset();
}
void CONNECTION_C::Publish() {
  ASC::Publish();
  router->Publish();
}
CONNECTION_C* CONNECTION_C::Of(uint16_t network) {
  return dynamic_cast<CONNECTION_C*>(ASC::instance(network, dn::kConnectionClass, 0));
}
void CONNECTION_C::OnLine() {}
void CONNECTION_C::OffLine() {}
void CONNECTION_C::CloseDown() {}
void CONNECTION_C::update_network_state() {}
bool CONNECTION_C::make_instance_no(uint16_t*) { return false; }
CONNECTION_O* CONNECTION_C::CreateObject(uint16_t) { return nullptr; }
CONNECTION_O* CONNECTION_C::CreateObject(uint16_t, uint16_t, uint8_t, uint8_t, uint8_t, uint16_t, bool,
                                         uint16_t) {
  return nullptr;
}
CONNECTION_O* CONNECTION_C::CreateObject(uint16_t, uint16_t, path, uint16_t, uint16_t, path, uint8_t,
                                         uint16_t) {
  return nullptr;
}
CONNECTION_O* CONNECTION_C::CreateObject(uint16_t, uint16_t, path, uint8_t, uint16_t) { return nullptr; }
void CONNECTION_C::DeleteObject(CONNECTION_O*& c) { c = nullptr; }
CONNECTION_O* CONNECTION_C::Connection(uint16_t) const { return nullptr; }
bool CONNECTION_C::PostEvent(uint16_t, uint8_t) { return false; }
bool CONNECTION_C::execute(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
                           uint16_t* replyLength, uint8_t* general, uint8_t* additional) {
  return ASC::execute(service, request, length, reply, replyLength, general, additional);
}

CONNECTION_O::CONNECTION_O(CONNECTION_C& c, uint16_t instance)
    : ASC(c.Network(), dn::kConnectionClass, instance), LINK_CONSUMER(c.Link()), cls(c) {}
CONNECTION_O::~CONNECTION_O() { release_connection_ids(); }
uint8_t CONNECTION_O::State() const { return 0; }
uint8_t CONNECTION_O::InstanceType() const { return 0; }
uint8_t CONNECTION_O::BodyFormat() const { return 0; }
uint8_t CONNECTION_O::RemoteMac() const { return 0; }
uint16_t CONNECTION_O::RemoteInstance() const { return 0; }
uint8_t CONNECTION_O::Group() const { return 0; }
uint16_t CONNECTION_O::ConsumedConnectionId() const { return kNoId; }
uint16_t CONNECTION_O::ProducedConnectionId() const { return kNoId; }
uint16_t CONNECTION_O::ExpectedPacketRate() const { return 0; }
uint8_t CONNECTION_O::WatchdogTimeoutAction() const { return 0; }
bool CONNECTION_O::DeletePending() const { return false; }
bool CONNECTION_O::TransmitBusy() const { return false; }
bool CONNECTION_O::execute(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
                           uint16_t* replyLength, uint8_t* general, uint8_t* additional) {
  return ASC::execute(service, request, length, reply, replyLength, general, additional);
}
bool CONNECTION_O::handle_event(uint8_t, uint8_t const*, uint16_t, uint8_t*, uint16_t*, uint8_t*,
                                uint8_t*) {
  return false;
}
ASC::DeviceNetResult CONNECTION_O::GetAttributeSingle(uint8_t, uint8_t*, uint16_t*) {
  return dn::kServiceNotSupported;
}
ASC::DeviceNetResult CONNECTION_O::SetAttributeSingle(uint8_t, uint8_t const*, uint16_t) {
  return dn::kServiceNotSupported;
}
void CONNECTION_O::consume_data(CAN_MESSAGE const&) {}
int CONNECTION_O::transmit_exp(EXP_MESSAGE_USER*, uint8_t, uint16_t, uint16_t, uint8_t const*, uint16_t,
                               EXP_USER_PROTOCOL const*) {
  return -1;
}
int CONNECTION_O::transmit_io(uint8_t const*, uint16_t) { return -1; }
void CONNECTION_O::transmit_kick() {}
void CONNECTION_O::Delete() {}
void CONNECTION_O::reset() {}
ASC::DeviceNetResult CONNECTION_O::set_transportClass_trigger(uint8_t) { return dn::kServiceNotSupported; }
ASC::DeviceNetResult CONNECTION_O::set_produced_connection_id(uint16_t) { return dn::kServiceNotSupported; }
ASC::DeviceNetResult CONNECTION_O::set_consumed_connection_id(uint16_t) { return dn::kServiceNotSupported; }
ASC::DeviceNetResult CONNECTION_O::set_initial_comm_characteristics(uint8_t) {
  return dn::kServiceNotSupported;
}
ASC::DeviceNetResult CONNECTION_O::set_produced_connection_size(uint16_t) {
  return dn::kServiceNotSupported;
}
ASC::DeviceNetResult CONNECTION_O::set_consumed_connection_size(uint16_t) {
  return dn::kServiceNotSupported;
}
ASC::DeviceNetResult CONNECTION_O::set_expected_packet_rate(uint16_t) { return dn::kServiceNotSupported; }
ASC::DeviceNetResult CONNECTION_O::set_watchdog_timeout_action(uint8_t) {
  return dn::kServiceNotSupported;
}
ASC::DeviceNetResult CONNECTION_O::set_produced_connection_path(path) { return dn::kServiceNotSupported; }
ASC::DeviceNetResult CONNECTION_O::set_consumed_connection_path(path) { return dn::kServiceNotSupported; }
ASC::DeviceNetResult CONNECTION_O::set_production_inhibit_time(uint16_t) {
  return dn::kServiceNotSupported;
}
int CONNECTION_O::EncodePath(path const&, uint8_t*, uint16_t) { return -1; }
ASC::DeviceNetResult CONNECTION_O::DecodePath(uint8_t const*, uint16_t, path*) {
  return dn::kServiceNotSupported;
}
