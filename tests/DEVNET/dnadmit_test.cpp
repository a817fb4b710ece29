// The proof of a board of this cabinet: HMAC-SHA256 keyed with the secret
// over the nonce and both MAC ids, as any other implementation of the
// client (the peer of tests/support) works it out. The value below was
// computed apart from this code base (Python's hmac module).
#include "DEVNET/dnadmit.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Hex(uint8_t const* data, size_t n) {
  static char const digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}

TEST(DnAdmitTest, TheProofIsTheMacOfNonceServerAndClientUnderTheSecret) {
  std::string const another = "pbkdf2-sha256:1000:0011223344556677:" + std::string(64, 'a');
  std::string key = "pbkdf2-sha256:1000:0011223344556677:";
  for (int i = 0; i < 32; ++i) key += "ab";
  uint8_t nonce[DnAdmit::kNonceSize];
  for (size_t i = 0; i < sizeof nonce; ++i) nonce[i] = static_cast<uint8_t>(i);
  uint8_t proof[DnAdmit::kProofSize];
  DnAdmit::Proof(key, nonce, 6, 10, proof);
  EXPECT_EQ(Hex(proof, sizeof proof), "6717cddc57363d4eb5bf22e73d66ee86978aac11a1e84b84bc1c1e7dcec1aa92");
  // Each part counts: the MAC ids in their order, and the secret.
  uint8_t other[DnAdmit::kProofSize];
  DnAdmit::Proof(key, nonce, 10, 6, other);
  EXPECT_NE(Hex(other, sizeof other), Hex(proof, sizeof proof));
  DnAdmit::Proof(another, nonce, 6, 10, other);
  EXPECT_NE(Hex(other, sizeof other), Hex(proof, sizeof proof));
}

}  // namespace
