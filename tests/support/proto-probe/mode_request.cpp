// request: decodes the case as one frame payload; prints "ok " and the request re-encoded
// ("rpc" first, then the members in declaration order, `after` only when present, `limit`
// always), or "error " and the decode error's text as a JSON string.
#include <type_traits>

#include "json.h"
#include "modes.h"
#include "request.h"

namespace {

using qmh::Request;

void write_members(qmh::json::Writer& w, const Request::Variant& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        w.key("token").string(v.token);
        if constexpr (std::is_same_v<T, Request::Pair> || std::is_same_v<T, Request::SpoolDrain>) {
          w.key("device").string(v.device);
        } else if constexpr (std::is_same_v<T, Request::Send>) {
          w.key("target").string(v.target).key("from").string(v.from);
          w.key("json_payload").string(v.json_payload).key("body").string(v.body);
        } else if constexpr (std::is_same_v<T, Request::DigestSnapshot>) {
          w.key("endpoint").string(v.endpoint);
          if (v.after) w.key("after").u64(*v.after);
        } else if constexpr (std::is_same_v<T, Request::DigestFollow>) {
          w.key("endpoint").string(v.endpoint);
        } else if constexpr (std::is_same_v<T, Request::HistoryFetch>) {
          w.key("endpoint").string(v.endpoint).key("limit").u64(v.limit);
        } else if constexpr (std::is_same_v<T, Request::HistoryFetchAll>) {
          w.key("limit").u64(v.limit);
        }
      },
      value);
}

}  // namespace

std::string probe::request(std::string_view bytes) {
  auto request = Request::from_json(bytes);
  std::string out;
  if (!request) {
    out = "error ";
    qmh::json::write_string(out, request.error().text());
    return out;
  }
  out = "ok ";
  qmh::json::Writer w(out);
  w.begin_object().key("rpc").string(request->wire_name());
  write_members(w, request->value);
  w.end_object();
  return out;
}
