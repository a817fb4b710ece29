// Reading the replies of the client calls: the base of the result lists
// that keep one call's reply locked and decode it on demand, and the three
// traffic counters that commands 256 and 257 both answer with.
//
// Threads: a result is used by one thread at a time.
#pragma once

#include <cstdint>

#include "Zel4/Qal/qalcmd.h"
#include "Zel4/Qal/qaldata.h"

// A list's error when its reply lacks a string it must hold.
extern const char* const QalDecodeError;   // "decode error"

// Base of the result lists: one call's result (error and locked reply).
// Positions handed to the readers start at 0 (the start of the reply's
// values) and are moved by them.
class StackResult {
 public:
  explicit StackResult(QalRes res) : m_res(static_cast<QalRes&&>(res)) {}

  // The call's error, else "decode error" once a reader met a reply it
  // could not read, else null.
  qal_err error() const { return m_res.error() != nullptr ? m_res.error() : m_decode; }
  bool valid() const { return m_res.valid(); }
  const QalData& data() const { return m_res.data(); }

  // A tagged integer at p; false when there is none.
  static bool ReadInteger(const QalData& d, uint32_t& p, int32_t& value);

 protected:
  // The read position of a caller's position (values start behind the
  // header byte).
  static uint32_t Start(uint32_t pos) { return pos < 1 ? 1 : pos; }
  // Records "decode error" and moves pos to the end (later reads end).
  bool Fail(uint32_t& pos) const;

  QalRes m_res;
  mutable qal_err m_decode;
};

// Three tagged integers: bytes per second sent, received and multicast
// received in the last completed period of a traffic log. All 0 when the
// call failed (or the reply held less than three integers).
class TxLogData {
 public:
  explicit TxLogData(QalRes res);
  qal_err error() const { return m_err; }
  int32_t sent = 0;
  int32_t received = 0;
  int32_t multicast = 0;

 private:
  qal_err m_err;
};
