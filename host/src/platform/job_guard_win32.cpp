#include "platform/job_guard.h"

#include "platform/win32.h"

namespace qmh::platform {

std::expected<void, std::string> enter_job_guard() {
  // The handle is never closed: the process's end closes it, which kills the job's processes.
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return std::unexpected(std::string("CreateJobObjectW failed"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info))
    return std::unexpected(std::string("SetInformationJobObject failed"));
  if (!::AssignProcessToJobObject(job, ::GetCurrentProcess()))
    return std::unexpected(std::string("AssignProcessToJobObject failed (nested job denied?)"));
  return {};
}

}  // namespace qmh::platform
