// parts: the case is the whole output of one listen child, cut into lines as the relay
// listener cuts them and read into one fresh PartAssembler; prints every returned text, in
// order, as a JSON array of strings.
#include "json.h"
#include "modes.h"
#include "part_assembler.h"
#include "relay_listener.h"
#include "text.h"

std::string probe::parts(std::string_view bytes) {
  qmh::event::PartAssembler assembler;
  std::string out;
  qmh::json::Writer w(out);
  w.begin_array();
  qmh::runtime::LineBuffer lines = qmh::listen_line_buffer();
  lines.append(bytes);
  for (;;) {
    auto line = lines.next(true);
    if (!line || !*line) break;
    // The relay listener stops reading at a line that is not UTF-8.
    if (!qmh::text::is_utf8(**line)) break;
    for (const auto& text : assembler.push_line(**line)) w.string(text);
  }
  w.end_array();
  return out;
}
