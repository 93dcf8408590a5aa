#include "modes.h"

std::string probe::spool(std::string_view) { return "unsupported"; }
