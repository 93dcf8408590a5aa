/*
 * Converts node ids to and from hexadecimal and derives the Ed25519 public key from a 32-byte seed
 * with libsodium. It also wraps keys in DER for the TLS layer: each form is a fixed header
 * followed by the raw 32 key bytes.
 */
#include "p2p/node_key.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

namespace qmh::p2p {

std::string node_id_hex(const NodeId& id) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(id.size() * 2);
  for (std::uint8_t b : id) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::optional<NodeId> parse_node_id(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  NodeId id{};
  // The length is checked first: exactly 64 characters, two per byte, or nothing is returned.
  if (hex.size() != id.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < id.size(); ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return id;
}

NodeId public_key_of(const SecretKey& secret) {
  // sodium_init is idempotent and thread-safe; without it the library cannot run at all.
  if (sodium_init() < 0) std::abort();
  NodeId pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  // libsodium expands the seed into a 64-byte secret key; only the public half is kept, and the
  // expanded key is wiped before returning.
  crypto_sign_seed_keypair(pk.data(), sk.data(), secret.data());
  sodium_memzero(sk.data(), sk.size());
  return pk;
}

std::vector<std::uint8_t> ed25519_spki_der(const NodeId& public_key) {
  static constexpr std::array<std::uint8_t, 12> prefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                          0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  // The 12 header bytes plus the 32-byte key make the 44 bytes.
  std::vector<std::uint8_t> der(prefix.size() + public_key.size());
  std::copy(prefix.begin(), prefix.end(), der.begin());
  std::copy(public_key.begin(), public_key.end(), der.begin() + prefix.size());
  return der;
}

std::vector<std::uint8_t> ed25519_pkcs8_der(const SecretKey& secret) {
  static constexpr std::array<std::uint8_t, 16> prefix = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30,
                                                          0x05, 0x06, 0x03, 0x2b, 0x65, 0x70,
                                                          0x04, 0x22, 0x04, 0x20};
  // Sized once, so no reallocation leaves a copy of the secret behind.
  std::vector<std::uint8_t> der(prefix.size() + secret.size());
  std::copy(prefix.begin(), prefix.end(), der.begin());
  // The 16 header bytes plus the 32-byte seed make the 48 bytes.
  std::copy(secret.begin(), secret.end(), der.begin() + prefix.size());
  return der;
}

}  // namespace qmh::p2p
