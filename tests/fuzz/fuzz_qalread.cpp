// Fuzzer of the QAL message readers: any bytes as a received message. Every
// reader, from every position, must stay inside the message and keep its
// position within the length; decode must stay inside its record; numbers
// read back must write and read again to the same value (writer and reader
// agree); a forwarded request must give a view inside the message.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Zel4/Qal/qalcmd.h"
#include "Zel4/Qal/qaldata.h"

namespace {

void Require(bool ok) {
  if (!ok) abort();
}

// A value read, written again and read again is the same (a double may
// travel as a single when that is within DBL_EPSILON of it).
void RoundTrip(const QalNum& n) {
  QalData* m = QalData::Create(0);
  if (n.kind() == QalNum::Integer) {
    m->put_int(n.as_int());
    uint32_t p = 1;
    Require(m->get_int(p) == n.as_int() && p == m->Length());
  } else if (n.kind() == QalNum::Real) {
    double const v = n.as_real();
    m->put_double(v);
    uint32_t p = 1;
    double const back = m->get_real(p);
    Require(p == m->Length());
    Require((std::isnan(v) && std::isnan(back)) || std::fabs(back - v) <= 2.220446e-16 ||
            back == v);
  }
  QalData::Free(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > 4000) return 0;
  // An exact-size copy, so reading one byte too far is caught.
  std::vector<uint8_t> bytes(data, data + size);
  uint32_t const len = static_cast<uint32_t>(size);
  QalDataStatic msg(bytes.empty() ? nullptr : bytes.data(), len);

  for (uint32_t start = 0; start <= len + 1; ++start) {
    uint32_t p = start;
    msg.get_byte(p);
    Require(p <= len || p == start);
    p = start; msg.get_word(p); Require(p <= len);
    p = start; msg.get_dword(p); Require(p <= len);
    p = start; msg.get_bytes(p, 3); Require(p <= len);
    p = start;
    const char* s = msg.get_string(p);
    Require(p <= len);
    if (s != nullptr) Require(strlen(s) < len - start);
    p = start; msg.get_int(p); Require(p <= len);
    p = start; msg.get_float(p); Require(p <= len);
    p = start; msg.get_double(p); Require(p <= len);
    p = start; msg.get_real(p); Require(p <= len);
  }

  // The whole message as a sequence of numbers.
  uint32_t p = 1;
  while (p < len) {
    uint32_t const before = p;
    QalNum n = msg.get_num(p);
    Require(p > before && p <= len);
    RoundTrip(n);
  }

  // decode with fixed formats and one made of the first bytes.
  static const char* const formats[] = {"b+w", "bwuifds", "s+i", "+d", "u", "i+", "w+bs", ""};
  char own[6] = {};
  static const char alphabet[] = "bwuifds+q";
  for (uint32_t i = 0; i < 5 && i < len; ++i) own[i] = alphabet[bytes[i] % (sizeof alphabet - 1)];
  alignas(8) uint8_t rec[64];
  for (uint32_t start = 0; start < 4; ++start) {
    for (const char* f : formats) {
      uint32_t n = 0;
      msg.decode(f, rec, sizeof rec, n, start);
      Require(n <= sizeof rec);
    }
    uint32_t n = 0;
    msg.decode(own, rec, sizeof rec, n, start);
    Require(n <= sizeof rec);
  }

  // The command number and a forwarded view.
  QalDataStatic again(bytes.empty() ? nullptr : bytes.data(), len);
  qal_cmd const cmd = again.pop_qalcmd();
  Require(cmd <= 510 && again.ReadPos() <= len + 1);
  QalPath path;
  uint32_t offset = 0;
  if (QalCmdRemote::PrepareForward(msg, path, offset) == nullptr) Require(offset + 2 <= len);

  // A holder's copy of the received bytes is the same message.
  QalData* copy = QalData::DoLock(&msg);
  if (copy != nullptr) {
    Require(copy->Length() == len && (len == 0 || memcmp(copy->Buffer(), bytes.data(), len) == 0));
    QalData::Free(copy);
  } else {
    Require(len > QalData::LargeSize);
  }
  return 0;
}
