// Placeholder bodies; the unconnected message manager is being built.
#include "DEVNET/ucmm.h"

#include "DEVNET/connection.h"

struct UCMM::Impl {};

uint16_t compose_connection_id(uint8_t, uint8_t, uint8_t) { return 0xFFFF; }
bool decompose_connection_id(uint16_t, uint8_t*, uint8_t*, uint8_t*, uint8_t*) { return false; }
MsgGroup::MsgGroup(uint8_t g1, uint8_t g2, uint8_t g3, uint8_t g4) : m_groups{g1, g2, g3, g4} {}
bool MsgGroup::contains(uint8_t) const { return false; }

UCMM::UCMM(CONNECTION_C& c, bool) : LINK_CONSUMER(c.Link()), cls(c) {}
UCMM::~UCMM() { release_connection_ids(); }
void UCMM::initialize() {}
int UCMM::reserve_message_id(uint8_t, uint8_t) { return 2; }
int UCMM::allocate_message_id(uint8_t, uint8_t*, bool) { return -1; }
int UCMM::deallocate_message_id(uint8_t, uint8_t) { return -1; }
uint16_t UCMM::allocate_connection_id(uint8_t, bool) { return 0xFFFF; }
int UCMM::deallocate_connection_id(uint16_t) { return -1; }
UCMM::IdState UCMM::MessageIdState(uint8_t, uint8_t) const { return kFree; }
void UCMM::EnableConnection() {}
void UCMM::DisableConnection() {}
bool UCMM::IsDevnetOnline(int32_t) { return false; }
bool UCMM::IsDevnetOnline(UcmmCallback const&) { return false; }
int UCMM::SendAndReceive(CAN_MESSAGE&, int32_t, uint32_t) { return 1; }
uint32_t UCMM::FakeOpen(CAN_MESSAGE&, uint8_t, bool) { return 0; }
int UCMM::IsNodeOnline(uint8_t, UcmmCallback const&) { return 0; }
CONNECTION_O* UCMM::open_request(uint8_t, uint8_t, uint8_t, uint8_t*, uint8_t*) { return nullptr; }
CONNECTION_O* UCMM::open_predef_exp(uint8_t, uint8_t, uint8_t*, uint8_t*) { return nullptr; }
CONNECTION_O* UCMM::open_request(uint8_t, uint8_t, UcmmCallback const&, uint8_t, uint8_t*, uint8_t*) {
  return nullptr;
}
CONNECTION_O* UCMM::open_request(uint8_t, MsgGroup const&, UcmmCallback const&, uint8_t, uint8_t*,
                                 uint8_t*) {
  return nullptr;
}
uint64_t UCMM::Who(uint64_t, bool, uint32_t) { return 0; }
void UCMM::consume_data(CAN_MESSAGE const&) {}
