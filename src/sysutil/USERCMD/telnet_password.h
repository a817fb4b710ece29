// Stored form of the telnet maintenance password: a salted PBKDF2 key, so
// that the password itself is never kept. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Length of a derived key.
constexpr size_t kTelnetKeySize = 32;

// PBKDF2-HMAC-SHA256 of the password with the salt, kTelnetKeySize bytes.
void telnet_pbkdf2(char const* password, size_t passwordLength, uint8_t const* salt,
                   size_t saltLength, uint32_t iterations, uint8_t key[kTelnetKeySize]);
// HMAC-SHA256 of data keyed with key, kTelnetKeySize bytes.
void telnet_hmac_sha256(uint8_t const* key, size_t keyLength, uint8_t const* data, size_t dataLength,
                        uint8_t mac[kTelnetKeySize]);
// Stored form of a password: "pbkdf2-sha256:<iterations>:<salt hex>:<key hex>".
std::string telnet_password_hash(char const* password, uint8_t const* salt, size_t saltLength,
                                 uint32_t iterations);
// True when the text is a well-formed stored form (iterations 1 to
// 10000000, salt of 1 to 64 bytes).
bool telnet_hash_valid(char const* stored);
// True when the password matches the stored form; the keys are compared in
// constant time. False for a malformed stored form.
bool telnet_password_check(char const* stored, char const* password);
