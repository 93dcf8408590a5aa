#include "modes.h"
#include "records.h"

// "ok " and the entry written back, or "none" when the line is not a history entry.
std::string probe::history(std::string_view bytes) {
  auto entry = qmh::HistoryEntry::deserialize(bytes);
  if (!entry) return "none";
  std::string out = "ok ";
  qmh::HistoryEntry::serialize(*entry, out);
  return out;
}
