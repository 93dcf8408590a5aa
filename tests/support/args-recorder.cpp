// args-recorder: a stand-in for a program the host starts (PowerShell for the relaunch on
// Windows): appends its command line and a "\n" to the file named by ARGS_RECORDER_FILE and
// exits with ARGS_RECORDER_CODE (0 when unset). The command line is the exact one the
// process was given on Windows, the arguments joined by single spaces elsewhere.
#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include "platform/wide_text.h"
#include "platform/win32.h"
#endif
#include "platform/standard_streams.h"

int main(int argc, char** argv) {
  qmh::platform::set_up_standard_streams();
  const char* file = std::getenv("ARGS_RECORDER_FILE");
  if (file == nullptr || *file == '\0') {
    std::fputs("args-recorder: ARGS_RECORDER_FILE is not set\n", stderr);
    return 70;
  }
#ifdef _WIN32
  (void)argc;
  (void)argv;
  std::string line = qmh::platform::from_wide(::GetCommandLineW());
#else
  std::string line;
  for (int i = 0; i < argc; ++i) line += (i ? " " : "") + std::string(argv[i]);
#endif
  line += "\n";
  std::FILE* f = std::fopen(file, "ab");
  if (f == nullptr) return 71;
  const bool written = std::fwrite(line.data(), 1, line.size(), f) == line.size();
  if (std::fclose(f) != 0 || !written) return 71;
  const char* code = std::getenv("ARGS_RECORDER_CODE");
  return code != nullptr ? std::atoi(code) : 0;
}
