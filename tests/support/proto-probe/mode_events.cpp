// events: the case is one poll output; prints the parsed events as
// [{"attrs":[[key,value],…],"body":…},…].
#include "event.h"
#include "json.h"
#include "modes.h"
#include "text.h"

std::string probe::events(std::string_view bytes) {
  // The runner hands the poll loop its output decoded as UTF-8 with replacements.
  const std::string output = qmh::text::from_utf8_lossy(bytes);
  std::string out;
  qmh::json::Writer w(out);
  w.begin_array();
  for (const auto& event : qmh::event::parse_events(output)) {
    w.begin_object().key("attrs").begin_array();
    for (const auto& [key, value] : event.attrs) w.begin_array().string(key).string(value).end_array();
    w.end_array().key("body").string(event.body).end_object();
  }
  w.end_array();
  return out;
}
