/*
 * Keeps one maker shared by all devices; Show asks it once for a device's presence, and SetOnline
 * forwards only once that presence exists.
 */
#include "Zel4/Dev/zelvnode.h"

#include <atomic>

namespace {

std::atomic<ZelVirtualNode::PresenceMaker> gMaker{nullptr};

}  // namespace

ZelVirtualNode::~ZelVirtualNode() = default;

void ZelVirtualNode::SetPresenceMaker(PresenceMaker maker) { gMaker.store(maker, std::memory_order_release); }

void ZelVirtualNode::Show() {
  if (presence) return;
  if (PresenceMaker const make = gMaker.load(std::memory_order_acquire)) presence = make(*this);
}

void ZelVirtualNode::SetOnline(bool online) {
  if (presence) presence->SetOnline(online);
}
