// qel-mobile-host: collects the arguments, makes the tool runner and dispatches.
#include <cstdio>
#include <cstdlib>

#include "cli.h"

int main(int argc, char** argv) {
  qmh::CliArgs args = qmh::collect_args(argc, argv);
  qmh::ProcessRunner runner;
  int code = qmh::dispatch(args, runner, qmh::run_unavailable);
  std::fflush(stdout);
  std::exit(code);
}
