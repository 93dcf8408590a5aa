/*
 * Implements the admission table as two vectors of places under one mutex: unproved places in
 * arrival order and proved places. Each `ConnAdmission` forwards its calls to the table, keyed by
 * its own address, and leaves the table when destroyed. Methods that evict or expire places
 * collect the closers under the lock and run them only after releasing it. `ClosedReport`
 * accumulates the closed counts and rate-limits its report lines.
 */
#include "link/admission.h"

#include <algorithm>
#include <utility>

namespace qmh::link {
namespace {

void close_all(std::vector<CloseConn>& closers) {
  // Empty closers, such as moved-from ones, are skipped.
  for (auto& close : closers)
    if (close) close();
}

// For example, n=1 gives "1 proved connection" and n=3 gives "3 proved connections".
std::string connections(std::uint64_t n, const char* kind) {
  return std::to_string(n) + " " + kind + (n == 1 ? " connection" : " connections");
}

}  // namespace

// Runs when the last holder drops the place; it removes the place without calling its closer.
ConnAdmission::~ConnAdmission() { table_->leave(this); }

void ConnAdmission::handshake_done(AdmissionClock::time_point now) {
  table_->handshake_done(this, now);
}

void ConnAdmission::prove(AdmissionClock::time_point now) { table_->prove(this, now); }

void ConnAdmission::refuse() { table_->refuse(this); }

std::shared_ptr<AdmissionTable> AdmissionTable::create(AdmissionLimits limits) {
  // The constructor is private, so `make_shared` cannot reach it. The table must live in a
  // shared_ptr for `shared_from_this` in `admit`.
  return std::shared_ptr<AdmissionTable>(new AdmissionTable(limits));
}

std::optional<std::size_t> AdmissionTable::find(const std::vector<Place>& places,
                                                const ConnAdmission* owner) {
  for (std::size_t i = 0; i < places.size(); ++i)
    if (places[i].owner == owner) return i;
  return std::nullopt;
}

void AdmissionTable::close_at(std::vector<Place>& places, std::size_t index,
                              std::vector<CloseConn>& out) {
  out.push_back(std::move(places[index].close));
  places.erase(places.begin() + static_cast<std::ptrdiff_t>(index));
  // Which count grows depends on the vector the place came from.
  ++(&places == &proved_ ? closed_.proved : closed_.unproved);
}

std::shared_ptr<ConnAdmission> AdmissionTable::admit(AdmissionClock::time_point now,
                                                     CloseConn close) {
  // Each place holds the table, so the table outlives every place.
  std::shared_ptr<ConnAdmission> place(new ConnAdmission(shared_from_this()));
  std::vector<CloseConn> closing;
  {
    std::lock_guard g(lock_);
    // The max with 1 makes a limit of 0 act as 1, so the newcomer always fits. With limit 64 and
    // 64 unproved places, one is closed and the newcomer makes 64 again.
    while (!unproved_.empty() && unproved_.size() >= std::max<std::size_t>(limits_.unproved, 1)) {
      // Kept in arrival order: the first refused one, else the oldest.
      auto victim = std::ranges::find_if(unproved_, &Place::refused);
      if (victim == unproved_.end()) victim = unproved_.begin();
      close_at(unproved_, static_cast<std::size_t>(victim - unproved_.begin()), closing);
    }
    // The first deadline is the handshake timeout counted from arrival.
    unproved_.push_back(Place{place.get(), std::move(close), false, now + limits_.handshake, now});
  }
  // A closer that reaches back into the table would otherwise block on the non-recursive mutex
  // held here.
  close_all(closing);
  return place;
}

void AdmissionTable::expire(AdmissionClock::time_point now) {
  std::vector<CloseConn> closing;
  {
    std::lock_guard g(lock_);
    for (std::size_t i = 0; i < unproved_.size();) {
      // The index advances only when nothing was removed, since erasing shifts the next place into
      // slot i.
      if (unproved_[i].deadline <= now) {
        close_at(unproved_, i, closing);
      } else {
        ++i;
      }
    }
  }
  close_all(closing);
}

void AdmissionTable::leave(const ConnAdmission* owner) {
  // Declared before the guard, so it is destroyed after the lock is released; the closer is
  // dropped, not called.
  CloseConn dropped;  // released outside the lock
  std::lock_guard g(lock_);
  for (auto* places : {&unproved_, &proved_}) {
    if (auto i = find(*places, owner)) {
      dropped = std::move((*places)[*i].close);
      places->erase(places->begin() + static_cast<std::ptrdiff_t>(*i));
      return;
    }
  }
}

void AdmissionTable::handshake_done(const ConnAdmission* owner, AdmissionClock::time_point now) {
  std::lock_guard g(lock_);
  // Only unproved places get the proof deadline; once proved, a place is not found here.
  if (auto i = find(unproved_, owner)) unproved_[*i].deadline = now + limits_.proof;
}

void AdmissionTable::prove(ConnAdmission* owner, AdmissionClock::time_point now) {
  std::vector<CloseConn> closing;
  {
    std::lock_guard g(lock_);
    if (auto i = find(proved_, owner)) {
      // For a proved place, only its activity time is refreshed; that time decides which place is
      // the idlest.
      proved_[*i].active = now;
      return;
    }
    auto i = find(unproved_, owner);
    if (!i) return;  // closed already
    Place place = std::move(unproved_[*i]);
    unproved_.erase(unproved_.begin() + static_cast<std::ptrdiff_t>(*i));
    // The newcomer was already taken out of unproved_ and is not yet in proved_, so it is never
    // its own victim. With activity times 10s, 3s and 7s, the 3s place is closed.
    while (!proved_.empty() && proved_.size() >= std::max<std::size_t>(limits_.proved, 1)) {
      auto idlest = std::ranges::min_element(proved_, {}, &Place::active);
      close_at(proved_, static_cast<std::size_t>(idlest - proved_.begin()), closing);
    }
    place.active = now;
    proved_.push_back(std::move(place));
    // The release store pairs with the acquire in `proved()`. It is set only once the place sits
    // in proved_.
    owner->proved_.store(true, std::memory_order_release);
  }
  close_all(closing);
}

void AdmissionTable::refuse(const ConnAdmission* owner) {
  std::lock_guard g(lock_);
  // The refused mark only matters when `admit` picks a victim.
  if (auto i = find(unproved_, owner)) unproved_[*i].refused = true;
}

std::size_t AdmissionTable::unproved_count() const {
  std::lock_guard g(lock_);
  return unproved_.size();
}

std::size_t AdmissionTable::proved_count() const {
  std::lock_guard g(lock_);
  return proved_.size();
}

ClosedCounts AdmissionTable::take_closed() {
  std::lock_guard g(lock_);
  // Returns the counts and zeroes them in one step under the lock.
  return std::exchange(closed_, ClosedCounts{});
}

std::optional<std::string> ClosedReport::add(ClosedCounts counts, AdmissionClock::time_point now) {
  unreported_.unproved += counts.unproved;
  unreported_.proved += counts.proved;
  if (!unreported_.any()) return std::nullopt;
  // Inside the period the counts keep accumulating in `unreported_`. For example, with a line at
  // t=0, an add at t=30 gives none and an add at t=61 reports everything since.
  if (last_line_ && now - *last_line_ < CLOSED_REPORT_PERIOD) return std::nullopt;
  last_line_ = now;
  std::string line = "device link: closed ";
  if (unreported_.unproved > 0) {
    line += connections(unreported_.unproved, "unproved") + " past the limit of " +
            std::to_string(limits_.unproved) + " or their deadline";
  }
  if (unreported_.proved > 0) {
    if (unreported_.unproved > 0) line += "; ";
    line += connections(unreported_.proved, "proved") + " past the limit of " +
            std::to_string(limits_.proved);
  }
  line += "\n";
  // Counts are cleared only once a line has been produced.
  unreported_ = {};
  return line;
}

}  // namespace qmh::link
