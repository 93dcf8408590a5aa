// One function per probe mode: given one case's bytes, the line to print (without "\n").
#pragma once

#include <string>
#include <string_view>

namespace probe {
std::string request(std::string_view bytes);
std::string spool(std::string_view bytes);
std::string history(std::string_view bytes);
std::string msgid(std::string_view bytes);
std::string events(std::string_view bytes);
std::string parts(std::string_view bytes);
}  // namespace probe
