// The relaunch without a shell: a detached process (its own session, no death signal, null
// streams) that executes the tool with an argument vector once the delay has passed.
#include <chrono>

#include "platform/process.h"
#include "update.h"

namespace qmh {

namespace {
constexpr std::chrono::milliseconds kRelaunchDelay{3000};
}

std::expected<void, std::string> relaunch(std::string_view program, std::string_view id) {
  std::vector<std::string> argv{std::string(program)};
  for (auto& a : relaunch_args(id)) argv.push_back(std::move(a));
  auto started = platform::spawn_detached(argv, kRelaunchDelay);
  if (!started) return std::unexpected("spawn relauncher: " + started.error());
  return {};
}

}  // namespace qmh
