/*
 * Loads the host's link key and pair token from the state directory, or makes them there, using
 * libsodium for randomness, key derivation, base64 encoding and wiping. Wipe guards clear
 * temporaries that hold secret bytes however their scope is left, early error returns included. A
 * SecretKey keeps libsodium's 64-byte form, from which seed() and public_key() copy the two
 * halves.
 */
#include "link/identity.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "json.h"
#include "text.h"

namespace qmh::link {
namespace {

// Read and write for the owner only; used for every file this code creates.
constexpr platform::FileMode kOwnerOnly = 0600;

// libsodium must be initialised before its generator is used; failure there means there is
// no usable random source, which is fatal.
void require_sodium() {
  if (sodium_init() < 0) {
    std::fputs("fatal: the operating system's random source is unavailable\n", stderr);
    std::abort();
  }
}

// Wipes a buffer when it goes out of scope.
template <class Buf>
struct Wipe {
  Buf& buf;
  ~Wipe() { sodium_memzero(buf.data(), buf.size()); }
};

platform::FileResult<SecretKey> load_or_create_key(const std::filesystem::path& path) {
  if (platform::path_exists(path)) {
    // A secret that others can read is made private again; when that fails the file is
    // still used.
    (void)platform::restrict_to_owner(path);
    auto bytes = platform::read_bytes(path);
    if (!bytes) return std::unexpected(bytes.error());
    Wipe<std::string> wipe_bytes{*bytes};
    // The wipe guard is already in place, so the contents of a file of the wrong length are
    // cleared as well.
    if (bytes->size() != 32)
      return std::unexpected(platform::FileError{platform::FileErrorKind::InvalidData,
                                                 "link.key is not 32 bytes"});
    std::array<std::uint8_t, 32> seed;
    Wipe<std::array<std::uint8_t, 32>> wipe_seed{seed};
    std::copy(bytes->begin(), bytes->end(), seed.begin());
    return SecretKey(seed);
  }
  std::array<std::uint8_t, 32> seed;
  Wipe<std::array<std::uint8_t, 32>> wipe_seed{seed};
  // A new key is written as its raw 32 seed bytes. If the write fails, the error is returned and
  // no key is produced.
  randombytes_buf(seed.data(), seed.size());
  auto written = platform::replace_file(
      path, std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()), kOwnerOnly);
  if (!written) return std::unexpected(written.error());
  return SecretKey(seed);
}

platform::FileResult<std::string> load_or_create_token(const std::filesystem::path& path) {
  if (platform::path_exists(path)) {
    (void)platform::restrict_to_owner(path);
    auto bytes = platform::read_bytes(path);
    if (!bytes) return std::unexpected(bytes.error());
    // An existing token is checked only for valid UTF-8 and then trimmed. Any length is accepted,
    // so a file that trims to nothing gives an empty token, and is_authorized refuses every
    // request when the token is empty.
    if (auto valid = text::validate_utf8(*bytes); !valid)
      return std::unexpected(
          platform::FileError{platform::FileErrorKind::InvalidData, valid.error().message()});
    return std::string(text::trim(*bytes));
  }
  std::array<std::uint8_t, 32> raw;
  Wipe<std::array<std::uint8_t, 32>> wipe_raw{raw};
  randombytes_buf(raw.data(), raw.size());
  // 32 random bytes in unpadded base64url take 43 characters; with the terminating NUL that is 44,
  // which fits in 64.
  char encoded[64];
  sodium_bin2base64(encoded, sizeof encoded, raw.data(), raw.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  std::string token(encoded);
  sodium_memzero(encoded, sizeof encoded);
  auto written = platform::replace_file(path, token, kOwnerOnly);
  if (!written) return std::unexpected(written.error());
  return token;
}

}  // namespace

SecretKey::SecretKey(const std::array<std::uint8_t, 32>& seed) {
  require_sodium();
  std::array<std::uint8_t, 32> pk;
  // Only sk_ is kept. It receives the seed followed by the derived public key, and pk is thrown
  // away.
  crypto_sign_seed_keypair(pk.data(), sk_.data(), seed.data());
}

// Copies take all 64 bytes. Each copy is wiped by its own destructor.
SecretKey::SecretKey(const SecretKey& o) : sk_(o.sk_) {}

SecretKey& SecretKey::operator=(const SecretKey& o) {
  sk_ = o.sk_;
  return *this;
}

SecretKey::~SecretKey() { sodium_memzero(sk_.data(), sk_.size()); }

std::array<std::uint8_t, 32> SecretKey::seed() const {
  std::array<std::uint8_t, 32> s;
  std::copy(sk_.begin(), sk_.begin() + 32, s.begin());
  return s;
}

PublicKey SecretKey::public_key() const {
  PublicKey pk;
  std::copy(sk_.begin() + 32, sk_.end(), pk.begin());
  return pk;
}

platform::FileResult<LinkIdentity> load_or_create_identity(const std::filesystem::path& state_dir) {
  // Sodium is initialised before either load can draw random bytes.
  require_sodium();
  if (auto made = platform::create_dirs(state_dir); !made) return std::unexpected(made.error());
  auto key = load_or_create_key(state_dir / "link.key");
  if (!key) return std::unexpected(key.error());
  auto token = load_or_create_token(state_dir / "pair.token");
  if (!token) return std::unexpected(token.error());
  return LinkIdentity{std::move(*key), std::move(*token)};
}

std::string node_id(const PublicKey& key) {
  char hex[65];
  // 32 bytes give 64 hex characters plus a NUL, hence 65.
  sodium_bin2hex(hex, sizeof hex, key.data(), key.size());
  return std::string(hex, 64);
}

std::string qr_payload(const PublicKey& key, std::string_view endpoint, std::string_view token) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("v").u64(1);
  w.key("node").string(node_id(key));
  w.key("endpoint").string(endpoint);
  w.key("token").string(token);
  w.end_object();
  return out;
}

}  // namespace qmh::link
