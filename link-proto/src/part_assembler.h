// Joins the EVENT-PART fragments of one reader's lines back into whole EVENT texts.
//
// Fragments are grouped by their raw `id`. A group is complete once it holds at least as
// many distinct indexes as the `total` of its latest fragment; its chunks are then joined in
// ascending index order and the group is forgotten, so its id is free again. Index values
// are never compared with the total. Groups that never complete are held until the
// assembler is dropped; nothing bounds their number.
//
// What is held is the chunks and ids received: no more than a fixed overhead per fragment
// read, whatever its `index` or `total` says. One assembler belongs to one reading thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event.h"

namespace qmh::event {

class PartAssembler {
 public:
  // Cuts one output line (without its line ending) into items and returns, in the order
  // their last item stands on the line, the text of every whole EVENT on it and the joined
  // chunks of every group it completed. Neither is trimmed, decoded or parsed here.
  std::vector<std::string> push_line(std::string_view line);

 private:
  struct PendingEvent {
    std::map<std::uint32_t, std::string> chunks;  // ascending index, one chunk per index
    std::uint32_t total = 0;                      // of the group's latest fragment
  };

  // Files one fragment; the joined text when it completes its group.
  std::optional<std::string> add(EventPart part);

  // Ordered rather than hashed: lookups stay logarithmic whatever ids the tool sends.
  std::map<std::string, PendingEvent, std::less<>> pending_;
};

}  // namespace qmh::event
