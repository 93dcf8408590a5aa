// The parts of the process seam that are the same on every platform.
#include "platform/process.h"

#include <atomic>

namespace qmh::platform {

namespace {
std::atomic<bool> g_children_die_with_host{false};
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void set_children_die_with_host(bool on) { g_children_die_with_host.store(on); }
bool children_die_with_host() { return g_children_die_with_host.load(); }

}  // namespace qmh::platform
