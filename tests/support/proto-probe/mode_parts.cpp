#include "modes.h"

std::string probe::parts(std::string_view) { return "unsupported"; }
