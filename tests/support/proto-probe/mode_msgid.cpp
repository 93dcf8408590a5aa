#include "modes.h"

std::string probe::msgid(std::string_view) { return "unsupported"; }
