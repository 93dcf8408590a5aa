// The endpoint's Ed25519 identity: the 32-byte secret (an RFC 8032 seed), the public key that
// is the node id, and the DER forms the TLS layer takes them in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qmh::p2p {

using SecretKey = std::array<std::uint8_t, 32>;
using NodeId = std::array<std::uint8_t, 32>;

// 64 lowercase hexadecimal digits.
std::string node_id_hex(const NodeId& id);
// The reverse of node_id_hex; upper-case digits are taken too. Nothing for any other text.
std::optional<NodeId> parse_node_id(std::string_view hex);

// The public key of the seed.
NodeId public_key_of(const SecretKey& secret);

// SubjectPublicKeyInfo of an Ed25519 public key (RFC 8410), 44 bytes.
std::vector<std::uint8_t> ed25519_spki_der(const NodeId& public_key);

// Unencrypted PKCS#8 of an Ed25519 seed (RFC 8410), 48 bytes. Holds the secret: the caller
// clears it (sodium_memzero) when done.
std::vector<std::uint8_t> ed25519_pkcs8_der(const SecretKey& secret);

}  // namespace qmh::p2p
