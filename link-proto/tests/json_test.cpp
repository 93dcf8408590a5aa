/*
 * Checks the qmh::json writer and reader against exact bytes and exact error texts. Writer tests
 * build output through chained Writer calls or write_string. Reader tests use parse, which returns
 * a Value tree or an Error, and the pull-style Reader, whose begin, next_member or next_element,
 * read and skip calls must follow the input's nesting. Reader failures are sticky, and every error
 * text ends with a line and column counted by the same rules.
 */
#include "json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace qmh::json {
namespace {

using namespace std::string_literals;

// Returns the quoted, escaped form of s as write_string writes it.
std::string escaped(std::string_view s) {
  std::string out;
  write_string(out, s);
  return out;
}

TEST(JsonWriter, EscapeTable) {
  EXPECT_EQ(escaped("\"\\\b\t\n\f\r"), R"("\"\\\b\t\n\f\r")");
  EXPECT_EQ(escaped("\x1b"), R"("\u001b")");
  // The s suffix keeps the leading NUL, which would otherwise end the literal.
  EXPECT_EQ(escaped("\x00\x01\x1f"s), R"("\u0000\u0001\u001f")");
  EXPECT_EQ(escaped("\x0b"), R"("\u000b")");
  // Solidus, DEL and non-ASCII bytes are written as they are.
  EXPECT_EQ(escaped("/\x7f\xc3\xa9\xe2\x82\xac"), "\"/\x7f\xc3\xa9\xe2\x82\xac\"");
  EXPECT_EQ(escaped(""), R"("")");
  // No single control byte may reach the output raw; the length 32 is passed because the byte set
  // starts with NUL.
  for (int c = 0; c < 0x20; ++c) {
    std::string out = escaped(std::string(1, static_cast<char>(c)));
    EXPECT_EQ(out.find_first_of(std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b"
                                            "\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17"
                                            "\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f",
                                            32)),
              std::string::npos)
        << c;
  }
}

// The writer places every comma itself by tracking whether each open container already has a
// member, so the calls hold no separators and empty containers come out as [] and {}.
TEST(JsonWriter, CompactStructureWithCommas) {
  std::string out;
  Writer w(out);
  w.begin_object().key("result").string("history").key("entries").begin_array();
  w.begin_object().key("ts_ms").u64(0).key("ok").boolean(true).end_object();
  w.begin_object().key("ts_ms").u64(18446744073709551615ull).key("ok").boolean(false).end_object();
  w.end_array().key("empty").begin_array().end_array().key("o").begin_object().end_object();
  w.end_object();
  EXPECT_EQ(out,
            R"({"result":"history","entries":[{"ts_ms":0,"ok":true},)"
            R"({"ts_ms":18446744073709551615,"ok":false}],"empty":[],"o":{}})");
}

// raw() gives access to the output for text already in JSON form, and the writer still puts the
// comma before it, as it does before any other element.
TEST(JsonWriter, RawValuesTakeTheirPlace) {
  std::string out;
  Writer w(out);
  w.begin_array();
  w.raw().append(R"({"a":1})");
  w.raw().append("[]");
  w.u64(7);
  w.end_array();
  EXPECT_EQ(out, R"([{"a":1},[],7])");
}

// Every ASCII byte plus some multi-byte sequences must survive write_string followed by parse, so
// the writer emits only escapes the reader decodes.
TEST(JsonWriter, WrittenStringsReadBack) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "\xc3\xa9\xf0\x9f\x98\x80";
  auto v = parse(escaped(all));
  ASSERT_TRUE(v.has_value());
  ASSERT_NE(v->as_string(), nullptr);
  EXPECT_EQ(*v->as_string(), all);
}

struct SyntaxCase {
  std::string text;
  std::string error;
};

TEST(JsonReader, SyntaxErrorsAndPositions) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n}", "expected value at line 2 column 1"},
      {"\f{}", "expected value at line 1 column 1"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"\r\r x", "expected value at line 1 column 4"},
      {"\r\n  x", "expected value at line 2 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":})", "expected value at line 1 column 6"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nulL", "expected ident at line 1 column 4"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"[nil]", "expected ident at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e-x", "invalid number at line 1 column 4"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\u12zz")", "invalid escape at line 1 column 7"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800\ud800")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\xc3\xa9\"", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800)", "EOF while parsing a string at line 1 column 7"},
      {R"("\ud800\)", "EOF while parsing a string at line 1 column 8"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\n\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc3\xa9\xff\"", "invalid unicode code point at line 1 column 5"},
      {"[\"\xc3\xa9\", x]", "expected value at line 1 column 8"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} \n {}", "trailing characters at line 2 column 2"},
  };
  // Out-of-range numbers point at their last digit, so a 1 followed by 400 zeros gives column 401.
  // Invalid UTF-8 points at the string's closing quote, so one bad byte gives column 3.
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().text(), c.error) << c.text;
  }
}

// An Error with line and column 0 prints its message alone.
TEST(JsonReader, ErrorTextWithoutPosition) {
  Error e{"missing field `token`", 0, 0};
  EXPECT_EQ(e.text(), "missing field `token`");
  Error p{"trailing characters", 1, 28};
  EXPECT_EQ(p.text(), "trailing characters at line 1 column 28");
}

TEST(JsonReader, StringEscapesAndSurrogatePairs) {
  auto v = parse(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC\ud83d\ude00\u0000x")");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ(*v->as_string(), "\"\\/\b\f\n\r\tA\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\0x"s);
  auto raw = parse("\"\xc3\xa9 \xf0\x9f\x98\x80\"");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw->as_string(), "\xc3\xa9 \xf0\x9f\x98\x80");
}

// Non-negative integers up to the unsigned 64-bit maximum read as unsigned and negatives down to
// INT64_MIN as signed. Anything one step beyond, or with a fraction or an exponent, becomes a
// double; -0 stays a double so its sign survives, and underflow gives a signed zero instead of an
// error.
TEST(JsonReader, NumberKinds) {
  auto num = [](std::string_view text) {
    auto v = parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : Value{};
  };
  EXPECT_EQ(*num("0").as_unsigned(), 0u);
  EXPECT_EQ(*num("18446744073709551615").as_unsigned(), 18446744073709551615ull);
  EXPECT_EQ(*num("18446744073709551616").as_float(), 18446744073709551616.0);
  EXPECT_EQ(*num("-1").as_signed(), -1);
  EXPECT_EQ(*num("-9223372036854775808").as_signed(), INT64_MIN);
  EXPECT_EQ(*num("-9223372036854775809").as_float(), -9223372036854775808.0);
  ASSERT_NE(num("-0").as_float(), nullptr);
  EXPECT_TRUE(std::signbit(*num("-0").as_float()));
  EXPECT_TRUE(std::signbit(*num("-0.0").as_float()));
  EXPECT_EQ(*num("1.5").as_float(), 1.5);
  EXPECT_EQ(*num("1e2").as_float(), 100.0);
  EXPECT_EQ(*num("1E+2").as_float(), 100.0);
  EXPECT_EQ(*num("5.0").as_float(), 5.0);
  EXPECT_EQ(*num("0.1").as_float(), 0.1);
  EXPECT_EQ(*num("2.2250738585072011e-308").as_float(), 2.2250738585072011e-308);
  EXPECT_EQ(*num("1e-400").as_float(), 0.0);
  EXPECT_TRUE(std::signbit(*num("-1e-400").as_float()));
  EXPECT_EQ(*num("0e999999999999999999999").as_float(), 0.0);
  // A 501-digit fraction times 1e501 still gives exactly 1.0.
  EXPECT_EQ(*num("0." + std::string(500, '0') + "1e501").as_float(), 1.0);
}

// Objects keep their members as an ordered list, so source order and the repeated key b both
// survive, and find returns the first match.
TEST(JsonReader, GenericValuesKeepOrderAndRepeats) {
  auto v = parse(" {\"b\":[null,true,false,-2,{}],\"a\":\"x\",\"b\":1} ");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  const Object& o = *v->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[1].key, "a");
  EXPECT_EQ(o[2].key, "b");
  const Array& a = *o[0].value.as_array();
  ASSERT_EQ(a.size(), 5u);
  EXPECT_TRUE(a[0].is_null());
  EXPECT_EQ(*a[1].as_bool(), true);
  EXPECT_EQ(*a[2].as_bool(), false);
  EXPECT_EQ(*a[3].as_signed(), -2);
  EXPECT_TRUE(a[4].as_object()->empty());
  EXPECT_EQ(v->find("b"), &o[0].value);
  EXPECT_EQ(v->find("c"), nullptr);
}

// In the object case each level is the five bytes {"a":, so 127 levels fill 635 columns and the
// 128th brace, at column 636, is refused.
TEST(JsonReader, NestingLimit) {
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse(nested(127)).has_value());
  auto deep = parse(nested(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse(objects).error().text(), "recursion limit exceeded at line 1 column 636");
  // The limit counts from the reader's own depth.
  const std::string three = nested(3);
  // begin_array already holds one level, so the skip may open one more and fails on the third
  // bracket.
  Reader r(three, {.max_depth = 2});
  EXPECT_TRUE(r.begin_array());
  EXPECT_FALSE(r.skip_value());
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 3");
}

// Each value must be read or skipped before the next next_member call. next_member returns false
// at the closing brace, back at depth 0, and finish then succeeds.
TEST(JsonReader, PullMembersAndElements) {
  Reader r(R"( {"ts_ms" : 5, "x":{"y":[1,{"z":null}]}, "n":null, "b":true, "s":"a\nb", "l":[1,2]} )");
  ASSERT_TRUE(r.begin_object());
  std::string_view key;
  std::string seen;
  while (r.next_member(key)) {
    seen += std::string(key) + ";";
    if (key == "ts_ms") {
      auto n = r.read_number();
      ASSERT_TRUE(n);
      EXPECT_EQ(n->kind, Number::Kind::Unsigned);
      EXPECT_EQ(n->u, 5u);
    } else if (key == "n") {
      // peek reports the coming type without consuming it.
      EXPECT_EQ(r.peek(), Type::Null);
      EXPECT_TRUE(r.read_null());
    } else if (key == "b") {
      EXPECT_EQ(r.read_bool(), true);
    } else if (key == "s") {
      EXPECT_EQ(r.read_string(), "a\nb");
    } else if (key == "l") {
      ASSERT_TRUE(r.begin_array());
      int count = 0;
      while (r.next_element()) {
        ASSERT_TRUE(r.read_number());
        ++count;
      }
      EXPECT_EQ(count, 2);
    } else {
      EXPECT_TRUE(r.skip_value());
    }
  }
  EXPECT_FALSE(r.failed());
  EXPECT_EQ(r.depth(), 0u);
  EXPECT_TRUE(r.finish());
  EXPECT_EQ(seen, "ts_ms;x;n;b;s;l;");
}

// A wrong kind fails the read and marks the reader failed; a number is never read as a string, and
// a quoted digit is never read as a number.
TEST(JsonReader, WrongKindFailsTheRead) {
  Reader r(R"({"a":1})");
  EXPECT_FALSE(r.begin_array());
  EXPECT_TRUE(r.failed());
  EXPECT_FALSE(r.begin_object());  // sticky
  Reader s("5");
  EXPECT_FALSE(s.read_string());
  Reader t("\"5\"");
  EXPECT_FALSE(t.read_number());
}

// A default Reader skips 200000 alternating levels, far past parse's limit, and then resumes at
// the next member.
TEST(JsonReader, SkipHasNoDepthLimitAndNoRecursion) {
  const std::size_t depth = 200000;
  std::string text = "{\"deep\":";
  // Odd levels open an object with key k and even levels open an array; the closing loop counts
  // down with the same parity so each closer matches its opener.
  for (std::size_t i = 0; i < depth; ++i) text += i % 2 ? "{\"k\":" : "[";
  text += "0";
  for (std::size_t i = depth; i-- > 0;) text += i % 2 ? "}" : "]";
  text += ",\"after\":1}";
  Reader r(text);
  ASSERT_TRUE(r.begin_object());
  std::string_view key;
  ASSERT_TRUE(r.next_member(key));
  EXPECT_TRUE(r.skip_value());
  ASSERT_TRUE(r.next_member(key));
  EXPECT_EQ(key, "after");
  EXPECT_TRUE(r.skip_value());
  EXPECT_FALSE(r.next_member(key));
  EXPECT_TRUE(r.finish());
}

TEST(JsonReader, SkipChecksSyntaxAndOptionallyStrings) {
  // Skipped strings are checked for well-formedness only, unless strict_skip is set.
  const std::string lenient_only = "[\"\\udc00\",\"\xff\"]";
  EXPECT_TRUE(Reader(lenient_only).skip_value());
  // strict_skip adds the string checks parse makes, so the lone surrogate escape fails at its last
  // hex digit, column 8.
  Reader strict(lenient_only, {.strict_skip = true});
  EXPECT_FALSE(strict.skip_value());
  EXPECT_EQ(strict.error().text(), "lone leading surrogate in hex escape at line 1 column 8");
  // A lenient skip still reports grammar, number and escape errors at the positions parse gives.
  const SyntaxCase bad[] = {
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":01}", "invalid number at line 1 column 7"},
      {"[\"\\q\"]", "invalid escape at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[[[]]", "EOF while parsing a list at line 1 column 5"},
  };
  for (const auto& c : bad) {
    Reader r(c.text);
    EXPECT_FALSE(r.skip_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST(JsonReader, CallerErrorsArePositionedLikeTheReaders) {
  Reader r("{\n  \"k\": 5}");
  ASSERT_TRUE(r.begin_object());
  std::string_view key;
  ASSERT_TRUE(r.next_key(key));
  EXPECT_EQ(r.error_at("x", r.offset()).text(), "x at line 2 column 5");
  ASSERT_TRUE(r.colon());
  ASSERT_TRUE(r.skip_value());
  r.fail_at("invalid type: integer `5`, expected a string", r.offset());
  EXPECT_EQ(r.error().text(), "invalid type: integer `5`, expected a string at line 2 column 8");
}

}  // namespace
}  // namespace qmh::json
