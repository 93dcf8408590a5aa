// Stored-line readers and the message-id lookup on arbitrary bytes: they must return, and a
// record that reads must write back to a line that reads to the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "msg_id.h"
#include "records.h"

namespace {

template <class Entry>
void check_round_trip(std::string_view in) {
  auto entry = Entry::deserialize(in);
  if (!entry) return;
  std::string line;
  Entry::serialize(*entry, line);
  if (line.find('\n') != std::string::npos) __builtin_trap();
  auto again = Entry::deserialize(line);
  if (!again || !(*again == *entry)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  check_round_trip<qmh::SpoolEntry>(in);
  check_round_trip<qmh::HistoryEntry>(in);
  (void)qmh::msg_id_of(in);
  return 0;
}
