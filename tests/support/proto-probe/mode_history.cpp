#include "modes.h"

std::string probe::history(std::string_view) { return "unsupported"; }
