#include "modes.h"

std::string probe::request(std::string_view) { return "unsupported"; }
