// The host's identity on the peer-to-peer link, kept in the state directory: the Ed25519
// secret key in `link.key` (its 32 private-key bytes, raw) and the pair token in `pair.token`
// (UTF-8; 43 base64url characters when the host makes it). Each file is made on first use,
// readable and writable by the owner only. The pair code carries the node id (the public
// key in lowercase hex), the endpoint id and the token to the phone app.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace qmh::link {

using PublicKey = std::array<std::uint8_t, 32>;

// An Ed25519 secret key: the 32-byte private key (seed) and the public key derived from it.
// The key bytes are wiped from memory when a SecretKey is destroyed or overwritten.
class SecretKey {
 public:
  // Derives the public key from a 32-byte seed.
  explicit SecretKey(const std::array<std::uint8_t, 32>& seed);
  SecretKey(const SecretKey& o);
  SecretKey& operator=(const SecretKey& o);
  ~SecretKey();

  // The 32 private-key bytes of RFC 8032.
  std::array<std::uint8_t, 32> seed() const;
  PublicKey public_key() const;
  // libsodium's 64-byte form: seed followed by public key.
  const std::uint8_t* expanded() const { return sk_.data(); }

 private:
  std::array<std::uint8_t, 64> sk_;
};

struct LinkIdentity {
  SecretKey secret_key;
  std::string token;
};

// Creates the state directory when missing, then loads `link.key` (making a new key when the
// file is missing; "link.key is not 32 bytes" when its length is wrong) and `pair.token`
// (making a new token when missing; the content trimmed of White_Space; invalid data with
// the UTF-8 error's text when it is not UTF-8). The key file is settled first.
platform::FileResult<LinkIdentity> load_or_create_identity(const std::filesystem::path& state_dir);

// The node id: 64 lowercase hexadecimal characters.
std::string node_id(const PublicKey& key);

// The pair code: {"v":1,"node":"<node id>","endpoint":...,"token":...}, compact, no line end.
std::string qr_payload(const PublicKey& key, std::string_view endpoint, std::string_view token);

}  // namespace qmh::link
