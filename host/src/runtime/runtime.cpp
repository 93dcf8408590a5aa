#include "runtime/runtime.h"

#include <system_error>

#include "platform/files.h"
#include "text.h"

namespace qmh::runtime {

namespace {

// Appends `c` as a hexadecimal escape, "\u{1b}".
void append_unicode_escape(std::string& out, unsigned c) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kHex[c & 0xf]);
    c >>= 4;
  } while (c != 0);
  out += "\\u{";
  out += digits;
  out += '}';
}

// `s` as a double-quoted literal: quotes, backslashes and control characters escaped.
std::string quoted(std::string_view s) {
  std::string text = qmh::text::from_utf8_lossy(s);
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          append_unicode_escape(out, c);
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) < 0xa0) {
          // U+0080..U+009F, the C1 controls (the lossy decoding left only valid UTF-8).
          append_unicode_escape(out, static_cast<unsigned char>(text[++i]));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string task_failure_text(std::uint64_t id, std::exception_ptr e) {
  std::string text = "task " + std::to_string(id) + " panicked";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    text += " with message ";
    text += quoted(ex.what());
  } catch (...) {
  }
  return text;
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::build(RuntimeOptions options) {
  std::unique_ptr<Runtime> rt(new Runtime());
  if (auto started = rt->start(options); !started) return std::unexpected(started.error());
  return rt;
}

std::expected<void, std::string> Runtime::start(RuntimeOptions options) {
  unsigned workers = options.worker_threads;
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  unsigned blocking = options.blocking_threads;
  if (blocking == 0) blocking = kDefaultBlockingThreads;

  keep_running_.emplace(io_.get_executor());
  try {
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
    blocking_.reserve(blocking);
    for (unsigned i = 0; i < blocking; ++i) blocking_.emplace_back([this] { pool_.attach(); });
  } catch (const std::system_error& e) {
    shutdown();
    return std::unexpected(platform::os_error(e.code().value()).text);
  }
  return {};
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  keep_running_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
  pool_.stop();
  for (auto& t : blocking_) t.join();
  blocking_.clear();
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace qmh::runtime
