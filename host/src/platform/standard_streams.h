// The standard streams as the host's output rules need them, called first thing in main():
// bytes pass unchanged (Windows would otherwise write "\n" as "\r\n" and read "\r\n" as
// "\n"), and standard error is unbuffered, so each diagnostic line reaches a pipe or file
// when it is written (the Windows C runtime buffers it fully there).
#pragma once

namespace qmh::platform {

void set_up_standard_streams();

}  // namespace qmh::platform
