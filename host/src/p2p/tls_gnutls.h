// TLS 1.3 for the QUIC connections, through ngtcp2's GnuTLS glue. The server proves the
// endpoint's Ed25519 key as a raw public key (RFC 7250); a client pins the key it expects.
// Both sides offer exactly the caller's application protocols.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "p2p/node_key.h"

namespace qmh::p2p::tls {

// What a session's callbacks reach through gnutls_session_get_ptr. The crypto glue reads that
// pointer as an ngtcp2_crypto_conn_ref, so `conn_ref` comes first.
struct SessionLink {
  ngtcp2_crypto_conn_ref conn_ref{};
  const std::vector<std::string>* alpns = nullptr;  // the protocols offered
  std::optional<NodeId> pinned;                     // client: the key the server must prove
  bool pin_mismatch = false;                        // client: the server proved another key
};

// Credentials and priorities shared by every session of one endpoint.
class Context {
 public:
  // With a secret the endpoint can serve; without one it can only connect.
  static std::expected<Context, std::string> make(const std::optional<SecretKey>& secret);

  Context(Context&& other) noexcept;
  Context& operator=(Context&& other) noexcept;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  bool can_serve() const { return server_cred_ != nullptr; }

  // A configured session ready to hand to ngtcp2; `link` must outlive it.
  std::expected<gnutls_session_t, std::string> server_session(SessionLink& link) const;
  std::expected<gnutls_session_t, std::string> client_session(SessionLink& link) const;

 private:
  Context() = default;
  void release();

  gnutls_certificate_credentials_t server_cred_ = nullptr;
  gnutls_certificate_credentials_t client_cred_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
};

// Whether the negotiated protocol is one of the session's offered ones. With nothing offered
// (a client testing refusal) a session without a protocol passes.
bool negotiated_alpn_ok(gnutls_session_t session);

}  // namespace qmh::p2p::tls
