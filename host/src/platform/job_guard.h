// The job guard: once entered, every child process the host starts dies with the host,
// however the host ends. The relaunch's detached process is the one exception.
#pragma once

#include <expected>
#include <string>

namespace qmh::platform {

// Windows: a kill-on-close job object holding the host; the error is one of
// "CreateJobObjectW failed", "SetInformationJobObject failed",
// "AssignProcessToJobObject failed (nested job denied?)".
// POSIX: every later child started through platform/process gets a death signal.
std::expected<void, std::string> enter_job_guard();

}  // namespace qmh::platform
