#include "platform/standard_streams.h"

namespace qmh::platform {

// POSIX streams never translate line ends and standard error starts unbuffered.
void set_up_standard_streams() {}

}  // namespace qmh::platform
