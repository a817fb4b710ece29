// Names of remote I/O nodes' devices.
#include "Dnext/Zov/zovname.h"

#include <strings.h>

#include <cstring>

namespace zov {
namespace {

// A decimal number of 1 to 3 digits at *p (no sign, no leading zero but a
// lone "0"); *p moves past it.
bool TakeNumber(const char** p, unsigned* value) {
  const char* s = *p;
  unsigned n = 0;
  unsigned digits = 0;
  while (s[digits] >= '0' && s[digits] <= '9') {
    // A fourth digit fails the whole number rather than stopping after three, so "1234" gives
    // false, not 123.
    if (digits == 3) return false;
    n = n * 10 + static_cast<unsigned>(s[digits] - '0');
    ++digits;
  }
  // Refuses "00" and "007" while a lone "0" passes; on any failure *p stays where it was.
  if (digits == 0 || (digits > 1 && s[0] == '0')) return false;
  *p = s + digits;
  *value = n;
  return true;
}

bool TakeWord(const char** p, const char* word) {
  size_t const n = std::strlen(word);
  // Matches word as a prefix ignoring case, so "MAC" and "mac" both pass.
  if (strncasecmp(*p, word, n) != 0) return false;
  *p += n;
  return true;
}

constexpr const char* kDeviceWords[] = {"DoPort", "DiPort", "Digout", "Digin", "Anout", "Anin"};

}  // namespace

bool ParseNodeName(const char* name, uint16_t network, NodeName* out) {
  if (name == nullptr) return false;
  const char* p = name;
  // Without a "can" prefix the name counts as network 1.
  unsigned net = 1;
  if (TakeWord(&p, "can")) {
    if (!TakeNumber(&p, &net) || *p != '/') return false;
    ++p;
  }
  if (net != network) return false;
  unsigned mac = 0;
  if (!TakeWord(&p, "mac") || !TakeNumber(&p, &mac) || mac > kMaxMac || *p != '/') return false;
  ++p;
  bool known = false;
  for (const char* w : kDeviceWords) {
    const char* q = p;
    // The device word needs at least one character after it: "Digin" alone is refused, "Digin3" is
    // accepted.
    if (TakeWord(&q, w) && *q != '\0') known = true;
  }
  if (!known) return false;
  out->network = static_cast<uint16_t>(net);
  out->mac = static_cast<uint8_t>(mac);
  // device points into name, so it is only valid while name's storage lives.
  out->device = p;
  return true;
}

bool ProductName(uint8_t const* data, uint16_t length, char* out) {
  if (data == nullptr || length < 1) return false;
  unsigned n = data[0];
  if (n > kProductNameMax) n = kProductNameMax;
  // Caps n by the bytes present: a length byte of 40 with length 10 gives 9 characters.
  if (n > static_cast<unsigned>(length - 1)) n = static_cast<unsigned>(length - 1);
  for (unsigned i = 0; i < n; ++i) {
    uint8_t const c = data[1 + i];
    out[i] = (c < 0x20 || c >= 0x7F) ? '?' : static_cast<char>(c);
  }
  out[n] = '\0';
  return true;
}

}  // namespace zov
