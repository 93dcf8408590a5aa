#include "inbound.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "diagnostic.h"
#include "ms_clock.h"
#include "msg_id.h"
#include "records.h"

namespace qmh {

namespace {

// One per thread: a key drawn once from the OS random source and a block counter used as
// the nonce, so every id takes fresh keystream.
class IdGenerator {
 public:
  IdGenerator() {
    if (sodium_init() < 0) std::abort();  // no random source: no id can be made
    randombytes_buf(key_.data(), key_.size());
  }
  ~IdGenerator() { sodium_memzero(key_.data(), key_.size()); }

  std::array<unsigned char, 16> next() {
    std::array<unsigned char, crypto_stream_chacha20_NONCEBYTES> nonce{};
    for (std::size_t i = 0; i < nonce.size(); ++i)
      nonce[i] = static_cast<unsigned char>(counter_ >> (8 * i));
    ++counter_;
    std::array<unsigned char, 16> out{};
    crypto_stream_chacha20(out.data(), out.size(), nonce.data(), key_.data());
    return out;
  }

 private:
  std::array<unsigned char, crypto_stream_chacha20_KEYBYTES> key_{};
  std::uint64_t counter_ = 0;
};

}  // namespace

std::string new_msg_id() {
  thread_local IdGenerator generator;
  auto b = generator.next();
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += hex[b[i] >> 4];
    id += hex[b[i] & 0x0F];
  }
  return id;
}

void on_inbound(History& history, Spool& spool, FanOut& fan_out, const event::Event& event) {
  const auto pass = fan_out.gate.enter();
  if (!pass) return;  // the process is ending: better not filed at all than filed by halves

  std::string from(event.attr("from").value_or("?"));
  std::string kind(event.attr("type").value_or("msg"));
  std::optional<std::string> json;
  if (auto j = event.attr("json")) json.emplace(*j);

  // Only an id from the payload can come again; a new one is never seen twice.
  std::optional<std::string> payload_id;
  if (json) payload_id = msg_id_of(*json);
  const std::string msg_id = payload_id ? *payload_id : new_msg_id();
  const std::uint64_t ts = now_ms();

  auto appended = history.append(from, HistoryEntry{msg_id, ts, Dir::In, from, event.body, json});
  if (!appended)
    write_diagnostic("history append failed for " + from + ": " + appended.error().text + "\n");
  if (fan_out.between_stores) fan_out.between_stores();

  // The other road's copy of a message comes from the same sender with the same id.
  std::optional<std::string> key;
  if (payload_id) key = std::to_string(from.size()) + ":" + from + *payload_id;
  platform::FileResult<std::size_t> spooled;
  {
    std::lock_guard guard(fan_out.spool_lock_);
    if (key && fan_out.spooled_.contains(*key)) return;
    spooled = spool.append_all(SpoolEntry{msg_id, ts, from, kind, event.body, json});
    if (spooled && key) fan_out.spooled_.add(*key);
  }
  if (!spooled) {
    write_diagnostic("spool append failed: " + spooled.error().text + "\n");
    return;
  }
  write_diagnostic("inbound from=" + from + " spooled to " + std::to_string(*spooled) +
                   " device(s)\n");
}

}  // namespace qmh
