// What the probe tables cannot show: parse_event on its own, the items that
// split_event_items cuts, the fields of a parsed fragment, and the attribute lookup.
#include "event.h"

#include <gtest/gtest.h>

using namespace qmh::event;

namespace {

// Attributes stay in the order given, so each case lists them in the order they appear in the tag.
Event ev(std::vector<std::pair<std::string, std::string>> attrs, std::string body) {
  return Event{std::move(attrs), std::move(body)};
}

}  // namespace

TEST(ParseEvent, WholeTextIsOneEvent) {
  struct Case {
    std::string_view in;
    std::optional<Event> out;
  };
  // Only whitespace may surround the element, as the "tail" and "x" cases show. A name running
  // straight into "S" makes S an attribute. Entities are decoded in values and body, and <br>
  // becomes a newline. The lower-case tag is rejected.
  const Case cases[] = {
      {" \n<EVENT a=\"1\"> x </EVENT>\xE3\x80\x80\t", ev({{"a", "1"}}, " x ")},
      {"<EVENT></EVENT>", ev({}, "")},
      // The body runs to the last closing tag and may hold tags of its own.
      {"<EVENT>a</EVENT>b<EVENT c>d</EVENT>", ev({}, "a</EVENT>b<EVENT c>d")},
      {"<EVENTS=\"x\">b</EVENT>", ev({{"S", "x"}}, "b")},
      {"<EVENT a=\"&lt;&amp;&quot;\">&lt;br&gt;<br></EVENT>", ev({{"a", "<&\""}}, "<br>\n")},
      {"<EVENT>b</EVENT> tail", std::nullopt},
      {"x<EVENT>b</EVENT>", std::nullopt},
      {"<EVENT</EVENT>", std::nullopt},          // the only ">" ends the text
      {"<EVENT a=\"1\"</EVENT>", std::nullopt},
      {"<event></event>", std::nullopt},
      {"", std::nullopt},
  };
  // Streaming the input makes a failing case name itself.
  for (const auto& c : cases) EXPECT_EQ(parse_event(c.in), c.out) << c.in;
}

TEST(ParseEvent, AttrFindsFirstExactKey) {
  // attr returns the first value whose key matches exactly and case-sensitively. Keys are not
  // entity-decoded, so "&amp;" finds "d" and "&" finds nothing.
  auto e = parse_event("<EVENT from=\"a\" From=\"b\" from=\"c\" &amp;=\"d\">x</EVENT>");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->attr("from"), "a");
  EXPECT_EQ(e->attr("From"), "b");
  EXPECT_EQ(e->attr("&amp;"), "d");
  EXPECT_EQ(e->attr("&"), std::nullopt);
  EXPECT_EQ(e->attr("fro"), std::nullopt);
  EXPECT_EQ(e->attr("FROM"), std::nullopt);
}

TEST(ParseEventPart, Fields) {
  struct Case {
    std::string_view in;
    std::optional<EventPart> out;
  };
  // Fields are id, body, seq number and total. Unlike Event, id and body keep their entities. seq
  // allows spaces, '+' and leading zeros; a total one past the uint32 maximum rejects. A repeated
  // id or seq takes the last value, a valued unknown attribute is ignored, and a valueless one
  // rejects. Both id and seq are required.
  const Case cases[] = {
      {"<EVENT-PART id=\"a&amp;b\" seq=\"2/3\"> c&lt; </EVENT-PART>", EventPart{"a&amp;b", " c&lt; ", 2, 3}},
      {"  <EVENT-PART seq=\" +7 /+0004294967295\" id=\" k \"></EVENT-PART>\n",
       EventPart{" k ", "", 7, 4294967295u}},
      {"<EVENT-PART id=\"\" seq=\"0/1\" x=\"y\" id=\"z\" seq=\"5/6\">q</EVENT-PART>",
       EventPart{"z", "q", 5, 6}},
      {"<EVENT-PART id=\"a\" seq=\"1/2\">x>y</EVENT-PART></EVENT-PART>",
       EventPart{"a", "x>y</EVENT-PART>", 1, 2}},
      {"<EVENT-PART id=\"a\" seq=\"1/4294967296\">x</EVENT-PART>", std::nullopt},
      {"<EVENT-PART id=\"a\">x</EVENT-PART>", std::nullopt},
      {"<EVENT-PART seq=\"1/2\">x</EVENT-PART>", std::nullopt},
      {"<EVENT-PART id=\"a\" seq=\"1/2\" x>x</EVENT-PART>", std::nullopt},
      {"<EVENT-PART >x</EVENT-PART>", std::nullopt},
      {"<EVENT-PART id=\"a\" seq=\"1/2\"</EVENT-PART>", std::nullopt},
      {"<EVENT id=\"a\" seq=\"1/2\">x</EVENT>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_event_part(c.in), c.out) << c.in;
}

TEST(SplitEventItems, WholeTextsAreUnparsedViewsIntoTheLine) {
  std::string line =
      "pre <EVENT a=1>not valid</EVENT>mid<EVENT-PART id=\"g\" seq=\"0/2\">c</EVENT-PART>"
      "<EVENT-PART bad></EVENT-PART> <EVENT>ok </EVENT> post";
  // The four elements give three items: the fragment without id or seq is dropped, and text
  // between elements is skipped.
  auto items = split_event_items(line);
  ASSERT_EQ(items.size(), 3u);
  auto* first = std::get_if<EventItem::Whole>(&items[0].value);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "<EVENT a=1>not valid</EVENT>");
  // Whole items are unparsed views into `line`, returned even when parse_event refuses them, so
  // `line` must outlive the items.
  EXPECT_EQ(first->text.data(), line.data() + 4);
  EXPECT_FALSE(parse_event(first->text));
  EXPECT_EQ(items[1], (EventItem{EventPart{"g", "c", 0, 2}}));
  EXPECT_EQ(items[2], (EventItem{EventItem::Whole{"<EVENT>ok </EVENT>"}}));
}

TEST(SplitEventItems, MissingClosingTagEndsTheLine) {
  // An unclosed fragment ends the scan, so the complete event after it is lost. In the second call
  // an unclosed event swallows the following fragment and nothing is returned.
  EXPECT_EQ(split_event_items("<EVENT>a</EVENT><EVENT-PART id=\"g\" seq=\"0/1\">c <EVENT>b</EVENT>"),
            (std::vector<EventItem>{{EventItem::Whole{"<EVENT>a</EVENT>"}}}));
  EXPECT_EQ(split_event_items("<EVENT>a <EVENT-PART id=\"g\" seq=\"0/1\">c</EVENT-PART>"),
            std::vector<EventItem>{});
  // Ten bytes of "<EVENT-PART" are not a fragment: the element runs to "</EVENT>".
  EXPECT_EQ(split_event_items("<EVENT-PAR>x</EVENT-PART></EVENT>"),
            (std::vector<EventItem>{{EventItem::Whole{"<EVENT-PAR>x</EVENT-PART></EVENT>"}}}));
  EXPECT_EQ(split_event_items("no tags here"), std::vector<EventItem>{});
}
