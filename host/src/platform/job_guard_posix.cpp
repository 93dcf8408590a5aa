/*
 * Sets the flag that gives each child spawned later a death signal; it never fails.
 */
#include "platform/job_guard.h"

#include "platform/process.h"

namespace qmh::platform {

std::expected<void, std::string> enter_job_guard() {
  set_children_die_with_host(true);
  return {};
}

}  // namespace qmh::platform
