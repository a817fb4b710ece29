// Admission of the boards of this cabinet to the remote shell (command
// pipes) and to writing through the File Object server.
//
// The boards of a cabinet share one secret: the setting
// ZEL_TELNET_PASSWORD_HASH (the text as it stands). When it is set, a board
// proves that it knows it on each explicit connection before it claims a
// command pipe or writes a file, by a challenge and a response that never
// carry the secret itself:
//   1. the client asks the class object (instance 0) of the pipe class or
//      of the File Object class for a challenge (service kChallenge, no
//      data); the server answers with kNonceSize fresh bytes of the
//      kernel's random source, kept for that explicit connection;
//   2. the client answers with the service kProof whose data is
//      HMAC-SHA256(key = the secret, nonce | server MAC id | client MAC id)
//      (Proof below); the server compares it in constant time. A match
//      admits that explicit connection until it goes; a mismatch is
//      refused (privilege violation) and logged with the client's MAC id.
//   Each challenge serves one proof.
// Without the secret both services answer "service not supported" and
// every connection counts as admitted (what a node without the setting
// has always allowed); a client then goes on without proving.
//
// Threads and locks: Serve and Admitted run on the connection tasks (which
// hold the object tree's and the Connection class's mutexes); the table of
// connections has its own leaf mutex, never held across messaging. Prove
// runs on the caller's thread over its own explicit client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class EXP_CONNECTION_CLIENT;

class DnAdmit {
 public:
  static constexpr uint8_t kChallenge = 0x5A;
  static constexpr uint8_t kProof = 0x5B;
  static constexpr size_t kNonceSize = 16;
  static constexpr size_t kProofSize = 32;

  // Whether a cabinet secret is set (then strangers are refused).
  static bool SecretSet();
  // Replaces the secret read from the setting (tests); empty: none.
  static void SetSecret(std::string const& secret);

  // The proof of a client with the secret over the nonce.
  static void Proof(std::string const& secret, uint8_t const nonce[kNonceSize], uint8_t serverMac,
                    uint8_t clientMac, uint8_t out[kProofSize]);

  // Server side, for a class object's execute: true when the service is
  // one of the two; then the reply or *general/*additional are set and
  // *ok says which. requester: the explicit connection instance the
  // request came on.
  static bool Serve(uint16_t network, uint16_t requester, uint8_t service, uint8_t const* request,
                    uint16_t length, uint8_t* reply, uint16_t* replyLength, uint8_t* general,
                    uint8_t* additional, bool* ok);
  // Whether that explicit connection has proven itself; always true
  // without a secret.
  static bool Admitted(uint16_t network, uint16_t requester);
  // The MAC id of the peer on that explicit connection; -1 when unknown.
  static int PeerMac(uint16_t network, uint16_t requester);

  // Client side, right after the explicit connection was opened: proves
  // this node to the class cls of the remote node. 0 when proven or there
  // is nothing to prove (no secret here, or the remote node asks for
  // none), else the remote's general status (a refusal is logged).
  static int Prove(EXP_CONNECTION_CLIENT& client, uint16_t network, uint8_t remoteMac, uint16_t cls);
};
