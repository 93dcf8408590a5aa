/*
 * Sorts one line's items: whole EVENT texts pass straight out, and fragments go to add(). add()
 * files them in pending_ by id and returns the joined text once a group holds as many indexes as
 * its latest total.
 */
#include "part_assembler.h"

#include <utility>
#include <variant>

namespace qmh::event {

std::vector<std::string> PartAssembler::push_line(std::string_view line) {
  std::vector<std::string> out;
  for (auto& item : split_event_items(line)) {
    if (auto* whole = std::get_if<EventItem::Whole>(&item.value)) {
      out.emplace_back(whole->text);
    } else if (auto joined = add(std::get<EventItem::Part>(std::move(item.value)))) {
      out.push_back(std::move(*joined));
    }
  }
  return out;
}

std::optional<std::string> PartAssembler::add(EventPart part) {
  auto group = pending_.try_emplace(std::move(part.id)).first;
  PendingEvent& pending = group->second;
  pending.total = part.total;
  // A repeated index replaces its earlier chunk and does not count twice. With total 0, the first
  // fragment completes its group.
  pending.chunks.insert_or_assign(part.index, std::move(part.chunk));
  if (pending.chunks.size() < pending.total) return std::nullopt;

  std::size_t size = 0;
  for (const auto& [index, chunk] : pending.chunks) size += chunk.size();
  std::string joined;
  joined.reserve(size);
  for (const auto& [index, chunk] : pending.chunks) joined += chunk;
  pending_.erase(group);
  return joined;
}

}  // namespace qmh::event
