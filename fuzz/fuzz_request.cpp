// Request::from_json on any bytes: it must not crash, hang or recurse without bound, and it
// reads the same grammar as the generic parser: a payload it accepts always parses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json.h"
#include "request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto request = qmh::Request::from_json(in);
  if (request) {
    if (!qmh::json::parse(in)) __builtin_trap();
    (void)request->token();
  } else if (request.error().text().empty()) {
    __builtin_trap();
  }
  return 0;
}
