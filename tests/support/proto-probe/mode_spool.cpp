#include "modes.h"
#include "records.h"

// "ok " and the entry written back, or "none" when the line is not a spool entry.
std::string probe::spool(std::string_view bytes) {
  auto entry = qmh::SpoolEntry::deserialize(bytes);
  if (!entry) return "none";
  std::string out = "ok ";
  qmh::SpoolEntry::serialize(*entry, out);
  return out;
}
