// The message ids added last, as many as fit in a fixed number of ids and of bytes: when a
// new one does not fit, the oldest go first.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>

namespace qmh {

class RecentIds {
 public:
  RecentIds(std::size_t max_ids, std::size_t max_bytes) : max_ids_(max_ids), max_bytes_(max_bytes) {}

  bool contains(const std::string& id) const { return ids_.contains(id); }

  // Adds the id unless it is held already. An id longer than max_bytes is not kept at all.
  void add(const std::string& id);

  std::size_t size() const { return ids_.size(); }

 private:
  std::size_t max_ids_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::unordered_set<std::string> ids_;
  std::deque<const std::string*> order_;  // the elements of ids_, oldest first
};

}  // namespace qmh
