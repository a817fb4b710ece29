// Salted password hashes of the telnet login: SHA-256, HMAC and PBKDF2.
#include "sysutil/USERCMD/telnet_password.h"

#include <cstdlib>
#include <cstring>

// ================================================================== SHA-256

namespace {

// Incremental SHA-256: Update buffers input in one 64-byte block and compresses each block as it
// fills, and Final pads and writes the 32-byte digest. Final ends the object's use until Reset, as
// its padding has been fed in.
class Sha256 {
 public:
  static constexpr size_t kSize = 32;
  static constexpr size_t kBlock = 64;

  Sha256() { Reset(); }

  // Restores the starting hash words and empties the buffer, so one object can hash a new message.
  void Reset() {
    static constexpr uint32_t init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(h, init, sizeof h);
    used = 0;
    total = 0;
  }

  void Update(uint8_t const* data, size_t n) {
    // The byte count covers the whole message, so Final can append its length in bits however many
    // calls fed it.
    total += n;
    while (n > 0) {
      size_t take = kBlock - used;
      if (take > n) take = n;
      memcpy(block + used, data, take);
      used += take;
      data += take;
      n -= take;
      if (used == kBlock) {
        Compress(block);
        used = 0;
      }
    }
  }

  // Padding example: a 3-byte message puts 0x80 at position 3, zeros up to position 56 and the
  // length 24 in the last 8 bytes, one block in all. With 56 bytes already buffered, the 0x80
  // makes 57, so the zeros run through a compression into a second block.
  void Final(uint8_t out[kSize]) {
    // Taken before the padding is fed through Update, which also adds to total.
    uint64_t bits = total * 8;
    uint8_t pad = 0x80;
    Update(&pad, 1);
    uint8_t zero = 0;
    while (used != kBlock - 8) Update(&zero, 1);
    uint8_t len[8];
    // The length goes in big-endian, highest byte first.
    for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    Update(len, 8);
    // Each hash word is written big-endian into the digest.
    for (int i = 0; i < 8; ++i) {
      out[4 * i] = static_cast<uint8_t>(h[i] >> 24);
      out[4 * i + 1] = static_cast<uint8_t>(h[i] >> 16);
      out[4 * i + 2] = static_cast<uint8_t>(h[i] >> 8);
      out[4 * i + 3] = static_cast<uint8_t>(h[i]);
    }
  }

 private:
  static uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

  // Expands the 16 big-endian words of the block to 64, runs 64 rounds on copies of the hash
  // words, then adds the result into h.
  void Compress(uint8_t const* p) {
    static constexpr uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
      w[i] = (uint32_t{p[4 * i]} << 24) | (uint32_t{p[4 * i + 1]} << 16) |
             (uint32_t{p[4 * i + 2]} << 8) | uint32_t{p[4 * i + 3]};
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 = hh + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
  }

  // h is the running hash, block holds used buffered bytes (always below kBlock between calls),
  // and total counts every byte given to Update.
  uint32_t h[8];
  uint8_t block[kBlock];
  size_t used;
  uint64_t total;
};

// HMAC-SHA256 with the inner and outer states prepared once per key.
class HmacSha256 {
 public:
  // A key longer than a block is first hashed to 32 bytes; any key is then zero-padded to 64. An
  // empty key gives all-zero k.
  HmacSha256(uint8_t const* key, size_t keyLength) {
    uint8_t k[Sha256::kBlock] = {};
    if (keyLength > Sha256::kBlock) {
      Sha256 s;
      s.Update(key, keyLength);
      s.Final(k);
    } else if (keyLength > 0) {
      memcpy(k, key, keyLength);
    }
    uint8_t pad[Sha256::kBlock];
    for (size_t i = 0; i < sizeof pad; ++i) pad[i] = k[i] ^ 0x36;
    // Inner and outer are left holding the padded key, so each Mac copies them instead of hashing
    // the key again.
    inner.Update(pad, sizeof pad);
    for (size_t i = 0; i < sizeof pad; ++i) pad[i] = k[i] ^ 0x5c;
    outer.Update(pad, sizeof pad);
    explicit_bzero(k, sizeof k);
    explicit_bzero(pad, sizeof pad);
  }

  // MAC of the concatenation of two parts (the second may be empty).
  void Mac(uint8_t const* a, size_t na, uint8_t const* b, size_t nb, uint8_t out[Sha256::kSize]) const {
    // Copies of the prepared states keep the object constant and reusable. The input is fully
    // consumed before out is written, so out may be the same buffer as a.
    Sha256 i = inner;
    i.Update(a, na);
    if (nb) i.Update(b, nb);
    uint8_t ih[Sha256::kSize];
    i.Final(ih);
    Sha256 o = outer;
    o.Update(ih, sizeof ih);
    o.Final(out);
  }

 private:
  Sha256 inner;
  Sha256 outer;
};

constexpr char kHashScheme[] = "pbkdf2-sha256";
// Upper bounds enforced by ParseHash: iterations above this and salts over 64 bytes are rejected.
constexpr uint32_t kMaxIterations = 10000000;
constexpr size_t kMaxSalt = 64;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes exactly n hex digits into n / 2 bytes.
bool FromHex(char const* text, size_t n, uint8_t* out) {
  if (n % 2) return false;
  for (size_t i = 0; i < n; i += 2) {
    int hi = HexDigit(text[i]);
    int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i / 2] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

// Always lowercase; FromHex accepts either case, so a stored hash may use uppercase.
std::string ToHex(uint8_t const* data, size_t n) {
  static char const digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}

struct StoredHash {
  uint32_t iterations = 0;
  uint8_t salt[kMaxSalt] = {};
  size_t saltLength = 0;
  uint8_t key[kTelnetKeySize] = {};
};

// Example: "pbkdf2-sha256:1000:ab:" followed by 64 hex digits gives iterations 1000, a 1-byte salt
// and the 32-byte key. A leading zero or zero iterations fail at the first digit, and anything
// after the key's 64 digits fails the length check.
bool ParseHash(char const* text, StoredHash* h) {
  if (!text) return false;
  size_t scheme = strlen(kHashScheme);
  if (strncmp(text, kHashScheme, scheme) != 0 || text[scheme] != ':') return false;
  char const* p = text + scheme + 1;
  if (*p < '1' || *p > '9') return false;
  uint64_t n = 0;
  while (*p >= '0' && *p <= '9') {
    n = n * 10 + static_cast<uint64_t>(*p - '0');
    // Checked after every digit, so n stays within range long before a uint64_t could overflow.
    if (n > kMaxIterations) return false;
    ++p;
  }
  if (*p++ != ':') return false;
  h->iterations = static_cast<uint32_t>(n);
  char const* colon = strchr(p, ':');
  if (!colon) return false;
  size_t saltDigits = static_cast<size_t>(colon - p);
  // The salt needs an even count of 2 to 128 hex digits, that is 1 to 64 bytes, fitting h->salt.
  if (saltDigits < 2 || saltDigits > 2 * kMaxSalt || !FromHex(p, saltDigits, h->salt)) return false;
  h->saltLength = saltDigits / 2;
  p = colon + 1;
  if (strlen(p) != 2 * kTelnetKeySize) return false;
  return FromHex(p, 2 * kTelnetKeySize, h->key);
}

}  // namespace

void telnet_pbkdf2(char const* password, size_t passwordLength, uint8_t const* salt,
                   size_t saltLength, uint32_t iterations, uint8_t key[kTelnetKeySize]) {
  // One block of output: the derived key is exactly one SHA-256 long.
  HmacSha256 mac(reinterpret_cast<uint8_t const*>(password), passwordLength);
  // Only block 1 is computed, since the key is one digest long; the salt is followed by the
  // big-endian index 1.
  uint8_t const blockIndex[4] = {0, 0, 0, 1};
  uint8_t* saltIndex = new uint8_t[saltLength + 4];
  if (saltLength) memcpy(saltIndex, salt, saltLength);
  memcpy(saltIndex + saltLength, blockIndex, 4);
  uint8_t u[Sha256::kSize];
  // U1 = HMAC(password, salt || index). Each later Ui is the HMAC of the previous one, and the key
  // is the XOR of all. With iterations 1 the loop does not run and the key is U1.
  mac.Mac(saltIndex, saltLength + 4, nullptr, 0, u);
  delete[] saltIndex;
  memcpy(key, u, kTelnetKeySize);
  for (uint32_t i = 1; i < iterations; ++i) {
    // Feeding u back as both input and output works because Mac reads its input before writing
    // out.
    mac.Mac(u, sizeof u, nullptr, 0, u);
    for (size_t j = 0; j < kTelnetKeySize; ++j) key[j] ^= u[j];
  }
  explicit_bzero(u, sizeof u);
}

void telnet_hmac_sha256(uint8_t const* key, size_t keyLength, uint8_t const* data, size_t dataLength,
                        uint8_t mac[kTelnetKeySize]) {
  HmacSha256 h(key, keyLength);
  h.Mac(data, dataLength, nullptr, 0, mac);
}

std::string telnet_password_hash(char const* password, uint8_t const* salt, size_t saltLength,
                                 uint32_t iterations) {
  uint8_t key[kTelnetKeySize];
  telnet_pbkdf2(password, strlen(password), salt, saltLength, iterations, key);
  // The fields match what ParseHash reads back, so the result is accepted by telnet_password_check
  // for the same password.
  std::string s = std::string(kHashScheme) + ":" + std::to_string(iterations) + ":" +
                  ToHex(salt, saltLength) + ":" + ToHex(key, sizeof key);
  explicit_bzero(key, sizeof key);
  return s;
}

bool telnet_hash_valid(char const* stored) {
  StoredHash h;
  return ParseHash(stored, &h);
}

bool telnet_password_check(char const* stored, char const* password) {
  StoredHash h;
  // A missing password fails like a malformed stored form, before any hashing.
  if (!ParseHash(stored, &h) || !password) return false;
  uint8_t key[kTelnetKeySize];
  telnet_pbkdf2(password, strlen(password), h.salt, h.saltLength, h.iterations, key);
  // Every byte is compared, whatever the first difference.
  volatile uint8_t diff = 0;
  // The OR gathers every byte's difference, with no early exit; volatile keeps the loop from being
  // cut short.
  for (size_t i = 0; i < kTelnetKeySize; ++i) diff = static_cast<uint8_t>(diff | (key[i] ^ h.key[i]));
  explicit_bzero(key, sizeof key);
  return diff == 0;
}
