/*
 * Serves one non-stream request. handle_request checks the pair token first, then refuses
 * option-like values, then dispatches on the request's variant to the tool backends, the history
 * store or the spool held in the context. Each failure becomes Response::Error with a text. Stream
 * requests only get an error here, because they are served at the transport layer.
 */
#include "link/rpc.h"

#include <type_traits>
#include <utility>
#include <vector>

#include "diagnostic.h"
#include "history.h"
#include "ms_clock.h"
#include "msg_id.h"
#include "spool.h"

namespace qmh::link {
namespace {

Response error(std::string message) { return Response::Error{std::move(message)}; }

Response pair(const LinkContext& ctx, const Request::Pair& r) {
  // The device is registered in the spool before the reply. If registration fails, the reply is an
  // error and no "paired" diagnostic is written.
  if (auto done = ctx.spool->register_device(r.device); !done)
    return error("register device: " + done.error().text);
  write_diagnostic("paired device " + r.device + "\n");
  return Response::Paired{ctx.endpoint_id, std::string(HOST_VERSION)};
}

Response send(const LinkContext& ctx, const Request::Send& r) {
  // History is appended only when the send succeeded. A failed append is only written to
  // diagnostics; the reply still carries the send's outcome.
  const SendOutcome outcome = (*ctx.send)(r.target, r.from, r.json_payload, r.body);
  const bool success = outcome.is_success();
  if (success) {
    HistoryEntry entry;
    entry.msg_id = msg_id_of(r.json_payload);
    entry.ts_ms = now_ms();
    entry.dir = Dir::Out;
    entry.from = r.from;
    entry.body = r.body;
    entry.json = r.json_payload;
    if (auto appended = ctx.history->append(r.target, entry); !appended)
      write_diagnostic("history append failed for " + r.target + ": " + appended.error().text + "\n");
  }
  return Response::SendResult{outcome_text(outcome), success};
}

Response all_history(const LinkContext& ctx, const Request::HistoryFetchAll& r) {
  auto all = ctx.history->fetch_all(r.limit);
  if (!all) return error(std::move(all.error().text));
  Response::AllHistory reply;
  reply.endpoints.reserve(all->size());
  // Names and entries are moved out of the fetched result into the reply.
  for (auto& [name, entries] : *all)
    reply.endpoints.push_back(EndpointHistory{std::move(name), std::move(entries)});
  return reply;
}

// For example, member "target" with value "-x" gives "invalid target: must not begin with \"-\"".
// An empty value passes.
std::optional<std::string> refuse_leading_dash(std::string_view member, std::string_view value) {
  if (!value.starts_with('-')) return std::nullopt;
  std::string text = "invalid ";
  text.append(member).append(": must not begin with \"-\"");
  return text;
}

}  // namespace

// Only three values are checked: the Send target and the DigestSnapshot and DigestFollow
// endpoints. Every other request yields nullopt.
std::optional<std::string> option_like_value(const Request& request) {
  if (auto* send = std::get_if<Request::Send>(&request.value))
    return refuse_leading_dash("target", send->target);
  if (auto* snapshot = std::get_if<Request::DigestSnapshot>(&request.value))
    return refuse_leading_dash("endpoint", snapshot->endpoint);
  if (auto* follow = std::get_if<Request::DigestFollow>(&request.value))
    return refuse_leading_dash("endpoint", follow->endpoint);
  return std::nullopt;
}

std::string outcome_text(const SendOutcome& outcome) {
  using Kind = SendOutcome::Kind;
  // Kind::Other leaves the switch and becomes "error: " plus its text; for example, text "timeout"
  // gives "error: timeout".
  switch (outcome.kind) {
    case Kind::Sent: return "sent";
    case Kind::SentWan: return "sent-wan";
    case Kind::Queued: return "queued";
    case Kind::QueuedIdleOnly: return "queued-idle-only";
    case Kind::Deferred: return "deferred";
    case Kind::Accepted: return "accepted";
    case Kind::NoPerch: return "no-perch";
    case Kind::Other: break;
  }
  return "error: " + outcome.text;
}

Response handle_request(const LinkContext& ctx, const Request& request) {
  // Authorization comes first. An unauthorized request therefore gets "unauthorized" even when it
  // also carries a leading dash, and Pair needs the token like every other request.
  if (!is_authorized(ctx, request.token())) return error("unauthorized");
  if (auto refused = option_like_value(request)) return error(std::move(*refused));
  return std::visit(
      [&](const auto& r) -> Response {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Request::Pair>) {
          return pair(ctx, r);
        } else if constexpr (std::is_same_v<T, Request::Ping>) {
          return Response::Pong{};
        } else if constexpr (std::is_same_v<T, Request::ListEndpoints>) {
          // The list backend's error is already a string and is passed through as the error text.
          auto listed = (*ctx.list)();
          if (!listed) return error(std::move(listed.error()));
          return Response::Endpoints{std::move(*listed)};
        } else if constexpr (std::is_same_v<T, Request::Send>) {
          return send(ctx, r);
        } else if constexpr (std::is_same_v<T, Request::DigestSnapshot>) {
          auto digest = (*ctx.digest)(r.endpoint, r.after);
          if (!digest) return error(std::move(digest.error()));
          return Response::Digest{std::move(*digest)};
        } else if constexpr (std::is_same_v<T, Request::HistoryFetch>) {
          auto tail = ctx.history->read_tail(r.endpoint, r.limit);
          if (!tail) return error(std::move(tail.error().text));
          return Response::History{std::move(*tail)};
        } else if constexpr (std::is_same_v<T, Request::HistoryFetchAll>) {
          return all_history(ctx, r);
        } else {
          // Every alternative that no earlier branch handles must be one of the two stream kinds.
          // Adding any other request type without a branch stops compilation here.
          static_assert(std::is_same_v<T, Request::DigestFollow> ||
                        std::is_same_v<T, Request::SpoolDrain>);
          return error("stream rpc: handled at transport layer");
        }
      },
      request.value);
}

}  // namespace qmh::link
