// Base of the result lists and the traffic counters of a reply.
#include "Zel4/Qal/qalresult.h"

const char* const QalDecodeError = "decode error";

// Reads one tagged number; a number that is not an integer also gives false.
bool StackResult::ReadInteger(const QalData& d, uint32_t& p, int32_t& value) {
  QalNum n;
  if (!d.read(p, "n", &n) || n.kind() != QalNum::Integer) return false;
  value = n.as_int();
  return true;
}

bool StackResult::Fail(uint32_t& pos) const {
  // Moving pos to the end makes every later read fail.
  m_decode = QalDecodeError;
  pos = data().Length();
  return false;
}

TxLogData::TxLogData(QalRes res) : m_err(res.error()) {
  if (m_err != nullptr) return;
  const QalData& d = res.data();
  // Position 1 skips the reply's header byte.
  uint32_t p = 1;
  int32_t v[3];
  if (!StackResult::ReadInteger(d, p, v[0]) || !StackResult::ReadInteger(d, p, v[1]) ||
      !StackResult::ReadInteger(d, p, v[2])) {
    // If any of the three integers is missing, the error is set and all counters stay 0.
    m_err = QalDecodeError;
    return;
  }
  sent = v[0];
  received = v[1];
  multicast = v[2];
}
