#!/usr/bin/env python3
# Writes base/src/debug_quote_table.cpp: python3 scripts/gen_debug_quote_table.py base/src/debug_quote_table.cpp
import unicodedata, sys
OGE = set([0x09BE,0x09D7,0x0B3E,0x0B57,0x0BBE,0x0BD7,0x0CC2,0x0CD5,0x0CD6,0x0D3E,0x0D57,0x0DCF,0x0DDF,0x1B35,0x200C,0x302E,0x302F,0xFF9E,0xFF9F,0x1133E,0x11357,0x114B0,0x114BD,0x115AF,0x11930,0x1D165,0x1D16E,0x1D16F,0x1D170,0x1D171,0x1D172] + list(range(0xE0020,0xE0080)))
def esc(cp):
    c = unicodedata.category(chr(cp))
    return c in ('Cc','Cf','Cs','Co','Cn','Zl','Zp','Mn','Me') or (c == 'Zs' and cp != 0x20) or cp in OGE
ranges=[]; start=None
for cp in range(0x110001):
    e = cp < 0x110000 and esc(cp)
    if e and start is None: start=cp
    if not e and start is not None: ranges.append((start,cp-1)); start=None
out = []
out.append("// Generated from the Unicode %s character database (Python's unicodedata): the code" % unicodedata.unidata_version)
out.append("// points that debug_quote writes as \\u{...}: controls, format characters, surrogates,")
out.append("// private use, unassigned code points, line and paragraph separators, spaces other than")
out.append("// U+0020, and the grapheme extenders (Mn, Me and Other_Grapheme_Extend).")
out.append('#include "debug_quote.h"')
out.append("")
out.append("#include <algorithm>")
out.append("#include <iterator>")
out.append("")
out.append("namespace qmh {")
out.append("namespace {")
out.append("")
out.append("struct CodeRange {")
out.append("  char32_t first, last;")
out.append("};")
out.append("")
out.append("constexpr CodeRange kEscaped[] = {")
line="   "
for a,b in ranges:
    item=" {0x%X, 0x%X}," % (a,b)
    if len(line)+len(item)>96:
        out.append(line); line="   "
    line+=item
out.append(line)
out.append("};")
out.append("")
out.append("}  // namespace")
out.append("")
out.append("bool is_debug_escaped(char32_t c) {")
out.append("  auto it = std::upper_bound(std::begin(kEscaped), std::end(kEscaped), c,")
out.append("                             [](char32_t v, const CodeRange& r) { return v < r.first; });")
out.append("  return it != std::begin(kEscaped) && c <= std::prev(it)->last;")
out.append("}")
out.append("")
out.append("}  // namespace qmh")
open(sys.argv[1],'w').write("\n".join(out)+"\n")
