#include "modes.h"

std::string probe::events(std::string_view) { return "unsupported"; }
