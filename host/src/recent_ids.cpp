/*
 * A set answers lookups, and a deque of pointers into it keeps age order for eviction.
 */
#include "recent_ids.h"

namespace qmh {

void RecentIds::add(const std::string& id) {
  if (id.size() > max_bytes_ || max_ids_ == 0 || ids_.contains(id)) return;
  while (!order_.empty() && (ids_.size() >= max_ids_ || bytes_ + id.size() > max_bytes_)) {
    bytes_ -= order_.front()->size();
    ids_.erase(ids_.find(*order_.front()));
    order_.pop_front();
  }
  // The pointer stays valid because unordered_set elements keep their addresses across rehashing.
  order_.push_back(&*ids_.insert(id).first);
  bytes_ += id.size();
}

}  // namespace qmh
