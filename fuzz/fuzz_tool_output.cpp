// The readers of tool output, fed what the runner hands them: lossily decoded text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "debug_quote.h"
#include "text.h"
#include "tool.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string out = qmh::text::from_utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(data), size));
  (void)qmh::parse_bound_token(out);
  (void)qmh::find_endpoint_status(out, "E");
  qmh::SendOutcome outcome = qmh::parse_outcome(out);
  std::string shown = outcome.debug_text();
  if (!qmh::text::is_utf8(shown)) __builtin_trap();
  if (shown.find('\n') != std::string::npos) __builtin_trap();
  return 0;
}
