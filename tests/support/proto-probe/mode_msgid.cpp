#include "modes.h"
#include "msg_id.h"

// "some " and the id's bytes in lowercase hex, or "none".
std::string probe::msgid(std::string_view bytes) {
  auto id = qmh::msg_id_of(bytes);
  if (!id) return "none";
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "some ";
  for (unsigned char c : *id) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}
