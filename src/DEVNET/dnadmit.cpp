// Admission of the boards of this cabinet (see dnadmit.h).
#include "DEVNET/dnadmit.h"

#include <sys/random.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "DEVNET/connection.h"
#include "DEVNET/dncodes.h"
#include "DEVNET/expclient.h"
#include "OS/locks.h"
#include "OS/log.h"
#include "sysutil/USERCMD/telnet_password.h"

namespace {

constexpr char const* kSource = "DnAdmit";

// What is known of one explicit connection. The connection object and its
// peer's MAC id tell a later connection under the same number apart.
struct Entry {
  // Together with mac, tells this connection apart from a later one that reuses the same instance
  // number.
  CONNECTION_O const* connection = nullptr;
  uint8_t mac = 0xFF;
  // True from a challenge until the next proof on that key uses it up.
  bool challenged = false;
  // The result of the last proof. A new challenge stores a fresh Entry and so clears it.
  bool admitted = false;
  uint8_t nonce[DnAdmit::kNonceSize] = {};
};

struct State {
  Mutex mx;
  bool secretRead = false;   // under mx
  std::string secret;        // under mx
  std::map<uint32_t, Entry> entries;   // (network, instance) -> entry, under mx
};

State& St() {
  // Never deleted, so the table and the secret outlive static destruction.
  static State* const s = new State;
  return *s;
}

// Under St().mx.
std::string const& SecretLocked() {
  State& s = St();
  // The setting is read once, on first use. An unset setting gives the empty secret, which turns
  // admission off. SetSecret marks the secret as read, so the setting is never consulted after
  // that.
  if (!s.secretRead) {
    char const* v = getenv("ZEL_TELNET_PASSWORD_HASH");
    s.secret = v != nullptr ? v : "";
    s.secretRead = true;
  }
  return s.secret;
}

// The network goes in the high 16 bits and the instance in the low ones: network 1, instance 3
// gives 0x00010003.
uint32_t Key(uint16_t network, uint16_t instance) { return (uint32_t{network} << 16) | instance; }

// The explicit connection of that number and its peer's MAC id; null when
// there is none. The caller holds the Connection class's mutex or gets it
// here (it is recursive).
CONNECTION_O* Explicit(uint16_t network, uint16_t instance, uint8_t* mac, uint8_t* ownMac) {
  CONNECTION_C* cc = CONNECTION_C::Of(network);
  if (cc == nullptr) return nullptr;
  std::lock_guard<Mutex> g(cc->ClassLock());
  CONNECTION_O* c = cc->Connection(instance);
  // Only messaging connections count. When null is returned, *mac and *ownMac keep the values the
  // caller gave them.
  if (c == nullptr || c->InstanceType() != CONNECTION_O::MESSAGING_CONNECTION) return nullptr;
  *mac = c->RemoteMac();
  *ownMac = cc->OwnMac();
  return c;
}

bool SameBytes(uint8_t const* a, uint8_t const* b, size_t n) {
  // Every byte is compared, whatever the first difference.
  volatile uint8_t diff = 0;
  // One differing bit anywhere, for example 0x12 against 0x13, leaves diff non-zero through the
  // rest of the loop; volatile keeps every store.
  for (size_t i = 0; i < n; ++i) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

}  // namespace

bool DnAdmit::SecretSet() {
  std::lock_guard<Mutex> g(St().mx);
  // This may be the first time the setting is read.
  return !SecretLocked().empty();
}

void DnAdmit::SetSecret(std::string const& secret) {
  std::lock_guard<Mutex> g(St().mx);
  St().secret = secret;
  St().secretRead = true;
  // Earlier admissions and challenges were made under the old secret, so they are dropped.
  St().entries.clear();
}

void DnAdmit::Proof(std::string const& secret, uint8_t const nonce[kNonceSize], uint8_t serverMac,
                    uint8_t clientMac, uint8_t out[kProofSize]) {
  // The message is kNonceSize + 2 = 18 bytes: the nonce, then the server's MAC id, then the
  // client's. A proof made for one direction or one pair of nodes therefore does not match
  // another.
  uint8_t message[kNonceSize + 2];
  std::memcpy(message, nonce, kNonceSize);
  message[kNonceSize] = serverMac;
  message[kNonceSize + 1] = clientMac;
  telnet_hmac_sha256(reinterpret_cast<uint8_t const*>(secret.data()), secret.size(), message, sizeof message, out);
}

int DnAdmit::PeerMac(uint16_t network, uint16_t requester) {
  uint8_t mac = 0xFF, own = 0xFF;
  // -1 when the instance is not an explicit messaging connection of that network.
  return Explicit(network, requester, &mac, &own) != nullptr ? int{mac} : -1;
}

bool DnAdmit::Admitted(uint16_t network, uint16_t requester) {
  uint8_t mac = 0xFF, own = 0xFF;
  // The connection is looked up before the table mutex is taken, so the Connection class mutex is
  // never taken while the leaf mutex is held.
  CONNECTION_O const* c = Explicit(network, requester, &mac, &own);
  State& s = St();
  std::lock_guard<Mutex> g(s.mx);
  if (SecretLocked().empty()) return true;
  if (c == nullptr) return false;
  auto it = s.entries.find(Key(network, requester));
  // The entry must belong to the same connection object and the same peer, so an admission does
  // not pass to a later connection with the same number.
  return it != s.entries.end() && it->second.admitted && it->second.connection == c && it->second.mac == mac;
}

bool DnAdmit::Serve(uint16_t network, uint16_t requester, uint8_t service, uint8_t const* request, uint16_t length,
                    uint8_t* reply, uint16_t* replyLength, uint8_t* general, uint8_t* additional, bool* ok) {
  // Returns false for any other service, so the class object's execute handles that service
  // itself.
  if (service != kChallenge && service != kProof) return false;
  auto fail = [&](uint8_t code) {
    *general = code;
    *additional = dn::kNoAdditional;
    *ok = false;
    return true;
  };
  uint8_t mac = 0xFF, own = 0xFF;
  CONNECTION_O const* c = Explicit(network, requester, &mac, &own);
  State& s = St();
  // The secret is copied out, so the HMAC below runs without holding the table mutex.
  std::string secret;
  {
    std::lock_guard<Mutex> g(s.mx);
    secret = SecretLocked();
  }
  // Nothing to prove to a node without the secret.
  if (secret.empty()) return fail(dn::kServiceNotSupported);
  if (c == nullptr) return fail(dn::kPrivilegeViolation);
  if (service == kChallenge) {
    if (length != 0) return fail(dn::kTooMuchData);
    // *replyLength arrives holding the reply capacity.
    if (*replyLength < kNonceSize) return fail(dn::kReplyDataTooLarge);
    Entry e;
    e.connection = c;
    e.mac = mac;
    // Only the kernel's generator: a foreseeable nonce is no challenge.
    if (getrandom(e.nonce, sizeof e.nonce, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof e.nonce)) {
      Log::Msg(Log::Error, kSource, "no random bytes for a challenge to node %d", mac);
      return fail(dn::kResourceUnavailable);
    }
    e.challenged = true;
    std::memcpy(reply, e.nonce, kNonceSize);
    *replyLength = kNonceSize;
    std::lock_guard<Mutex> g(s.mx);
    // Replaces any earlier entry for this key, so a new challenge also withdraws an earlier
    // admission.
    s.entries[Key(network, requester)] = e;
    *ok = true;
    return true;
  }
  // Exactly kProofSize (32) bytes are accepted.
  if (length < kProofSize) return fail(dn::kNotEnoughData);
  if (length > kProofSize) return fail(dn::kTooMuchData);
  Entry e;
  {
    std::lock_guard<Mutex> g(s.mx);
    auto it = s.entries.find(Key(network, requester));
    if (it != s.entries.end()) {
      // The entry is copied and its challenge used up under the mutex, so a second proof for the
      // same nonce finds challenged false.
      e = it->second;
      // A challenge serves one proof.
      it->second.challenged = false;
      std::memset(it->second.nonce, 0, sizeof it->second.nonce);
    }
  }
  bool good = false;
  // When there was no entry, e keeps its defaults (challenged false), so the proof fails.
  if (e.challenged && e.connection == c && e.mac == mac) {
    uint8_t expected[kProofSize];
    // This node is the server here: its own MAC id comes first, then the client's, the same order
    // Prove uses on the other side.
    Proof(secret, e.nonce, own, mac, expected);
    good = SameBytes(expected, request, kProofSize);
    explicit_bzero(expected, sizeof expected);
  }
  {
    std::lock_guard<Mutex> g(s.mx);
    // Stored whether the proof was good or not, so a failed proof revokes an earlier admission.
    // operator[] creates the entry when the key had none.
    Entry& stored = s.entries[Key(network, requester)];
    stored.connection = c;
    stored.mac = mac;
    stored.admitted = good;
  }
  if (!good) {
    Log::Msg(Log::Warning, kSource, "node %d gave no valid proof of this cabinet: refused", mac);
    return fail(dn::kPrivilegeViolation);
  }
  *replyLength = 0;
  *ok = true;
  return true;
}

int DnAdmit::Prove(EXP_CONNECTION_CLIENT& client, uint16_t network, uint8_t remoteMac, uint16_t cls) {
  std::string secret;
  {
    std::lock_guard<Mutex> g(St().mx);
    secret = SecretLocked();
  }
  // There is no local secret, so there is nothing to prove.
  if (secret.empty()) return 0;
  CONNECTION_C* cc = client.ConnectionClass();
  if (cc == nullptr) return dn::kVendorSpecific;
  uint8_t const own = cc->OwnMac();
  uint8_t general = 0, additional = 0;
  // Four bytes larger than a nonce; a reply of any length other than kNonceSize is refused below.
  uint8_t nonce[kNonceSize + 4] = {};
  uint16_t length = sizeof nonce;
  if (client.transmit_exp(kChallenge, cls, 0, nullptr, 0, nonce, &length, &general, &additional) != 0) {
    // A node without the secret asks for no proof.
    if (general == dn::kServiceNotSupported) return 0;
    Log::Msg(Log::Warning, kSource, "node %d/%d gave no challenge (0x%02x)", network, remoteMac, general);
    // A zero general status becomes kVendorSpecific, so a failure never returns 0.
    return general != 0 ? int{general} : int{dn::kVendorSpecific};
  }
  if (length != kNonceSize) return dn::kVendorSpecific;
  uint8_t proof[kProofSize];
  // Here the remote node is the server: its MAC id comes first, then this node's, matching Serve.
  Proof(secret, nonce, remoteMac, own, proof);
  uint8_t reply[4] = {};
  length = sizeof reply;
  int const r = client.transmit_exp(kProof, cls, 0, proof, kProofSize, reply, &length, &general, &additional);
  explicit_bzero(proof, sizeof proof);
  if (r == 0) return 0;
  Log::Msg(Log::Warning, kSource, "node %d/%d refused this node's proof (0x%02x): is its secret another?", network,
           remoteMac, general);
  return general != 0 ? int{general} : int{dn::kVendorSpecific};
}
