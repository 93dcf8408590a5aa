/*
 * Builds GnuTLS sessions for ngtcp2's QUIC crypto glue. Context::make parses one priority string
 * (TLS 1.3 only, the listed ciphers and groups, raw public keys for the server's credential) and
 * allocates client credentials whose verify callback checks a pinned Ed25519 key. It also
 * allocates server credentials, but only when a secret is given. server_session and client_session
 * each create a session, attach the priorities, the glue, the credentials and the ALPN list, then
 * store the caller's SessionLink as the session pointer. The callbacks and negotiated_alpn_ok read
 * that link back through link_of.
 */
#include "p2p/tls_gnutls.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <string_view>

namespace qmh::p2p::tls {
namespace {

// TLS 1.3 only, raw public keys for the server's credential.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
    "-CTYPE-SRV-ALL:+CTYPE-SRV-RAWPK";

// Joins a step name with GnuTLS's message for rv, as in "TLS priorities: <message>".
std::string gnutls_text(std::string_view what, int rv) {
  return std::string(what) + ": " + gnutls_strerror(rv);
}

// Returns whatever server_session or client_session stored with gnutls_session_set_ptr, or null on
// a session where neither stored anything.
SessionLink* link_of(gnutls_session_t session) {
  return static_cast<SessionLink*>(gnutls_session_get_ptr(session));
}

// An exact byte-for-byte match against the offered list; false when no list is attached.
bool offered(const SessionLink& link, std::string_view proto) {
  if (link.alpns == nullptr) return false;
  return std::ranges::any_of(*link.alpns, [&](const std::string& p) { return p == proto; });
}

// GNUTLS_ALPN_MANDATORY refuses a ClientHello that offers only other protocols, but lets one
// without the extension through; this refuses that one too.
int refuse_hello_without_alpn(gnutls_session_t session, unsigned int, unsigned int, unsigned int,
                              const gnutls_datum_t*) {
  gnutls_datum_t selected{};
  // The hook runs after the ClientHello has been processed, so the server's ALPN choice is already
  // made; a failed lookup or an empty selection aborts the handshake.
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0 || selected.size == 0) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

// The server's key, from a raw public key or, should a server send one, an X.509 certificate.
std::optional<NodeId> peer_ed25519_key(gnutls_session_t session) {
  unsigned int count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  // A peer that sent no certificate yields no key.
  if (certs == nullptr || count == 0) return std::nullopt;
  gnutls_pubkey_t key = nullptr;
  if (gnutls_pubkey_init(&key) != 0) return std::nullopt;
  int rv = -1;
  // A raw public key arrives as a DER SubjectPublicKeyInfo and X.509 as a whole certificate; any
  // other type leaves rv at -1, so no key is extracted.
  switch (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_SERVER)) {
    case GNUTLS_CRT_RAWPK:
      rv = gnutls_pubkey_import(key, &certs[0], GNUTLS_X509_FMT_DER);
      break;
    case GNUTLS_CRT_X509:
      rv = gnutls_pubkey_import_x509_raw(key, &certs[0], GNUTLS_X509_FMT_DER, 0);
      break;
    default:
      break;
  }
  std::optional<NodeId> out;
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  // NO_LZ stops the export from prefixing a zero byte; for Ed25519 the 32-byte key lands in x. Any
  // other curve or length gives nullopt.
  if (rv == 0 &&
      gnutls_pubkey_export_ecc_raw2(key, &curve, &x, &y, GNUTLS_EXPORT_FLAG_NO_LZ) == 0) {
    if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
      NodeId id{};
      std::memcpy(id.data(), x.data, id.size());
      out = id;
    }
    // Both exported buffers belong to the caller, so they are freed whether or not the key was
    // accepted.
    gnutls_free(x.data);
    gnutls_free(y.data);
  }
  gnutls_pubkey_deinit(key);
  return out;
}

// Called by GnuTLS once the server's Certificate and CertificateVerify are in: the signature
// proved possession; this checks that the key is the pinned one.
int verify_pinned_key(gnutls_session_t session) {
  SessionLink* link = link_of(session);
  // A session with no link, or a client link with no pinned key, fails verification, so a client
  // can only connect by pinning. A nonzero return aborts the handshake.
  if (link == nullptr || !link->pinned) return -1;
  auto key = peer_ed25519_key(session);
  if (!key || *key != *link->pinned) {
    // Set only here, so it marks a handshake that failed because the server's key was absent, not
    // Ed25519, or not the pinned one.
    link->pin_mismatch = true;
    return -1;
  }
  return 0;
}

std::expected<void, std::string> set_alpns(gnutls_session_t session,
                                           const std::vector<std::string>& alpns,
                                           unsigned int flags) {
  // An empty list sets no ALPN at all; server_session refuses an empty list before it gets here.
  if (alpns.empty()) return {};
  std::vector<gnutls_datum_t> list;
  list.reserve(alpns.size());
  for (const auto& p : alpns) {
    // The datums point into the caller's strings rather than copies; the casts only fit the C
    // signature.
    list.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                    static_cast<unsigned int>(p.size())});
  }
  int rv = gnutls_alpn_set_protocols(session, list.data(), static_cast<unsigned>(list.size()),
                                     flags);
  if (rv != 0) return std::unexpected(gnutls_text("application protocols", rv));
  return {};
}

}  // namespace

std::expected<Context, std::string> Context::make(const std::optional<SecretKey>& secret) {
  // Every early return destroys ctx, and its release frees whatever had been allocated up to that
  // point.
  Context ctx;
  const char* err_pos = nullptr;
  // err_pos would locate the offending token on a parse error, but only the code is reported.
  int rv = gnutls_priority_init(&ctx.priority_, kPriority, &err_pos);
  if (rv != 0) return std::unexpected(gnutls_text("TLS priorities", rv));

  rv = gnutls_certificate_allocate_credentials(&ctx.client_cred_);
  if (rv != 0) return std::unexpected(gnutls_text("TLS credentials", rv));
  // The callback is attached to the credentials, so it runs in every client session made from this
  // context.
  gnutls_certificate_set_verify_function(ctx.client_cred_, verify_pinned_key);

  // Without a secret, server_cred_ stays null; can_serve and server_session test that.
  if (secret) {
    rv = gnutls_certificate_allocate_credentials(&ctx.server_cred_);
    if (rv != 0) return std::unexpected(gnutls_text("TLS credentials", rv));
    auto spki = ed25519_spki_der(public_key_of(*secret));
    auto pkcs8 = ed25519_pkcs8_der(*secret);
    gnutls_datum_t spki_d{spki.data(), static_cast<unsigned>(spki.size())};
    gnutls_datum_t key_d{pkcs8.data(), static_cast<unsigned>(pkcs8.size())};
    // The public key goes in as SubjectPublicKeyInfo DER and the secret as unencrypted PKCS#8 DER,
    // with no certificate chain or password.
    rv = gnutls_certificate_set_rawpk_key_mem(ctx.server_cred_, &spki_d, &key_d,
                                              GNUTLS_X509_FMT_DER, nullptr, 0, nullptr, 0,
                                              GNUTLS_PKCS_PLAIN);
    // The PKCS#8 bytes hold the secret key, so they are wiped before the result is checked;
    // failure paths are wiped too.
    sodium_memzero(pkcs8.data(), pkcs8.size());
    if (rv < 0) return std::unexpected(gnutls_text("endpoint key", rv));
  }
  return ctx;
}

// The source is left holding nulls, so its destructor frees nothing.
Context::Context(Context&& other) noexcept
    : server_cred_(std::exchange(other.server_cred_, nullptr)),
      client_cred_(std::exchange(other.client_cred_, nullptr)),
      priority_(std::exchange(other.priority_, nullptr)) {}

Context& Context::operator=(Context&& other) noexcept {
  // Without the self-move check, release would free the handles about to be taken back.
  if (this != &other) {
    release();
    server_cred_ = std::exchange(other.server_cred_, nullptr);
    client_cred_ = std::exchange(other.client_cred_, nullptr);
    priority_ = std::exchange(other.priority_, nullptr);
  }
  return *this;
}

Context::~Context() { release(); }

// Each handle is freed only if set and then nulled, so calling release again, or destroying after
// it, does nothing.
void Context::release() {
  if (server_cred_) gnutls_certificate_free_credentials(server_cred_);
  if (client_cred_) gnutls_certificate_free_credentials(client_cred_);
  if (priority_) gnutls_priority_deinit(priority_);
  server_cred_ = client_cred_ = nullptr;
  priority_ = nullptr;
}

std::expected<gnutls_session_t, std::string> Context::server_session(SessionLink& link) const {
  if (!server_cred_) return std::unexpected(std::string("endpoint has no key to serve with"));
  gnutls_session_t s = nullptr;
  // QUIC carries no EndOfEarlyData message, and ENABLE_RAWPK lets the session negotiate raw public
  // keys.
  int rv = gnutls_init(&s, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_ENABLE_RAWPK);
  if (rv != 0) return std::unexpected(gnutls_text("TLS session", rv));
  // Frees the half-built session so that a failed call leaves nothing behind and returns only the
  // message.
  auto fail = [&](std::string text) {
    gnutls_deinit(s);
    return std::unexpected(std::move(text));
  };
  if ((rv = gnutls_priority_set(s, priority_)) != 0) return fail(gnutls_text("TLS priorities", rv));
  if (ngtcp2_crypto_gnutls_configure_server_session(s) != 0) {
    return fail("QUIC TLS glue refused the session");
  }
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, server_cred_)) != 0) {
    return fail(gnutls_text("TLS credentials", rv));
  }
  // The server needs a non-empty list: MANDATORY refuses a client that offers only other
  // protocols, and the hook below refuses one that offers none.
  if (link.alpns == nullptr || link.alpns->empty()) return fail("no application protocol set");
  if (auto r = set_alpns(s, *link.alpns, GNUTLS_ALPN_MANDATORY); !r) return fail(r.error());
  gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                     refuse_hello_without_alpn);
  // Stored last, so only a fully configured session carries the link.
  gnutls_session_set_ptr(s, &link);
  return s;
}

std::expected<gnutls_session_t, std::string> Context::client_session(SessionLink& link) const {
  gnutls_session_t s = nullptr;
  int rv = gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_ENABLE_RAWPK);
  if (rv != 0) return std::unexpected(gnutls_text("TLS session", rv));
  auto fail = [&](std::string text) {
    gnutls_deinit(s);
    return std::unexpected(std::move(text));
  };
  if ((rv = gnutls_priority_set(s, priority_)) != 0) return fail(gnutls_text("TLS priorities", rv));
  if (ngtcp2_crypto_gnutls_configure_client_session(s) != 0) {
    return fail("QUIC TLS glue refused the session");
  }
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, client_cred_)) != 0) {
    return fail(gnutls_text("TLS credentials", rv));
  }
  // A client without a list offers no ALPN; negotiated_alpn_ok then passes only if the server
  // selected nothing.
  if (link.alpns != nullptr) {
    if (auto r = set_alpns(s, *link.alpns, 0); !r) return fail(r.error());
  }
  gnutls_session_set_ptr(s, &link);
  return s;
}

bool negotiated_alpn_ok(gnutls_session_t session) {
  SessionLink* link = link_of(session);
  if (link == nullptr) return false;
  gnutls_datum_t selected{};
  // have is false both when the lookup fails and when the selection is empty.
  bool have = gnutls_alpn_get_selected_protocol(session, &selected) == 0 && selected.size > 0;
  // For example, with {"h3"} offered and "h3" selected the result is true; with nothing offered it
  // is true only if nothing was selected.
  if (link->alpns == nullptr || link->alpns->empty()) return !have;
  if (!have) return false;
  return offered(*link, std::string_view(reinterpret_cast<const char*>(selected.data),
                                         selected.size));
}

}  // namespace qmh::p2p::tls
