// qel-mobile-host: collects the arguments, makes the tool runner and dispatches.
#include <cstdio>
#include <cstdlib>

#include "cli.h"
#include "platform/standard_streams.h"
#include "run.h"

int main(int argc, char** argv) {
  qmh::platform::set_up_standard_streams();
  qmh::CliArgs args = qmh::collect_args(argc, argv);
  qmh::ProcessRunner runner;
  int code = qmh::dispatch(args, runner, qmh::cmd_run);
  std::fflush(stdout);
  std::exit(code);
}
