// Admission of the device link's connections. Every connection the endpoint hands over takes
// a place in one AdmissionTable at once, and is never refused. A place moves through three
// stages: handshaking, unproved (handshake done, no request has carried the pair token yet)
// and proved (one has: token_eq with the pair token).
//
// Strangers cannot lock a paired phone out: unproved places (handshaking ones included) have
// a bound of their own, and a newcomer past it closes the one that has least claim to stay
// (one that sent a wrong token first, then the oldest) instead of being refused; each has a
// deadline to finish its handshake and then to prove itself. Proved places, which only a
// holder of the pair token can make, are never closed for strangers; they have a bound too,
// so that memory stays bounded even for a token in the wrong hands: past it, the proved
// place idle the longest makes room.
//
// The table works on times it is given, so its rule runs without a clock of its own; it
// closes connections through the CloseConn each place was given, never under its lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qmh::link {

using AdmissionClock = std::chrono::steady_clock;

// Handshaking and unproved connections held at once. A phone proves itself with the first
// request it sends, a round trip after its handshake starts: to close it before then, a
// stranger has to open this many connections within that round trip.
inline constexpr std::size_t MAX_UNPROVED_CONNECTIONS = 64;
// Proved connections held at once: far more than the phones of a household open.
inline constexpr std::size_t MAX_PROVED_CONNECTIONS = 64;
// From a connection's arrival to the end of its handshake.
inline constexpr std::chrono::seconds HANDSHAKE_TIMEOUT{5};
// From the end of the handshake to the first request with the pair token: as long as a
// request frame may take to arrive, so that a full frame on a slow link, or one held back by
// the frame budget, is not cut short.
inline constexpr std::chrono::seconds PROOF_TIMEOUT{30};

struct AdmissionLimits {
  std::size_t unproved = MAX_UNPROVED_CONNECTIONS;
  std::size_t proved = MAX_PROVED_CONNECTIONS;
  AdmissionClock::duration handshake = HANDSHAKE_TIMEOUT;
  AdmissionClock::duration proof = PROOF_TIMEOUT;
};

// Closes one connection; may be called from any thread, at most once per place.
using CloseConn = std::function<void()>;

// What the table closed since the last report line.
struct ClosedCounts {
  std::uint64_t unproved = 0;  // to make room or past a deadline
  std::uint64_t proved = 0;    // to make room
  bool any() const { return unproved + proved > 0; }
};

class AdmissionTable;

// One connection's place in the table; the connection's tasks share it, and the place is
// left when the last of them drops it. Every member may be called from any thread.
class ConnAdmission {
 public:
  ConnAdmission(const ConnAdmission&) = delete;
  ConnAdmission& operator=(const ConnAdmission&) = delete;
  ~ConnAdmission();

  // A request on this connection has carried the pair token.
  bool proved() const { return proved_.load(std::memory_order_acquire); }
  // The handshake completed at `now`: the proof deadline starts.
  void handshake_done(AdmissionClock::time_point now);
  // A request on this connection carried the pair token (at `now`). The first one proves the
  // connection; later ones count as activity.
  void prove(AdmissionClock::time_point now);
  // A request on this connection carried another token: the connection is the first to make
  // room among the unproved.
  void refuse();

 private:
  friend class AdmissionTable;
  explicit ConnAdmission(std::shared_ptr<AdmissionTable> table) : table_(std::move(table)) {}
  std::shared_ptr<AdmissionTable> table_;
  std::atomic<bool> proved_{false};
};

class AdmissionTable : public std::enable_shared_from_this<AdmissionTable> {
 public:
  static std::shared_ptr<AdmissionTable> create(AdmissionLimits limits = {});

  // A place for a connection that arrived at `now`, its handshake not yet run; closes the
  // unproved place with least claim when the unproved ones are at their bound.
  std::shared_ptr<ConnAdmission> admit(AdmissionClock::time_point now, CloseConn close);
  // Closes every unproved place past its deadline at `now`.
  void expire(AdmissionClock::time_point now);

  std::size_t unproved_count() const;
  std::size_t proved_count() const;
  const AdmissionLimits& limits() const { return limits_; }
  // What was closed since the last call, and resets the counts.
  ClosedCounts take_closed();

 private:
  friend class ConnAdmission;
  struct Place {
    ConnAdmission* owner;
    CloseConn close;
    bool refused = false;                 // a request carried another token
    AdmissionClock::time_point deadline;  // unproved places: of the handshake, then the proof
    AdmissionClock::time_point active;    // proved places: the last request with the token
  };

  explicit AdmissionTable(AdmissionLimits limits) : limits_(limits) {}

  // Under the lock: the index of `owner`'s place in `places`, or none.
  static std::optional<std::size_t> find(const std::vector<Place>& places,
                                         const ConnAdmission* owner);
  // Under the lock: takes the place at `index` of `places` out, counts it and hands its
  // closer to `out`.
  void close_at(std::vector<Place>& places, std::size_t index, std::vector<CloseConn>& out);
  void leave(const ConnAdmission* owner);
  void handshake_done(const ConnAdmission* owner, AdmissionClock::time_point now);
  void prove(ConnAdmission* owner, AdmissionClock::time_point now);
  void refuse(const ConnAdmission* owner);

  const AdmissionLimits limits_;
  mutable std::mutex lock_;
  std::vector<Place> unproved_;  // handshaking and unproved, in arrival order
  std::vector<Place> proved_;
  ClosedCounts closed_;
};

// Reports what the table closed on standard error, one line at most per this period.
inline constexpr std::chrono::seconds CLOSED_REPORT_PERIOD{60};

// Collects the counts of closed connections for their report.
class ClosedReport {
 public:
  explicit ClosedReport(AdmissionLimits limits) : limits_(limits) {}
  // Adds `counts`; gives the line to write when something is unreported and the last line
  // written is at least CLOSED_REPORT_PERIOD old (or there is none): "device link: closed
  // {n} unproved connection(s) past the limit of {u} or their deadline\n", with "; {m} proved
  // connection(s) past the limit of {p}" before the newline when proved ones were closed.
  std::optional<std::string> add(ClosedCounts counts, AdmissionClock::time_point now);

 private:
  AdmissionLimits limits_;
  ClosedCounts unreported_;
  std::optional<AdmissionClock::time_point> last_line_;
};

}  // namespace qmh::link
