/*
 * Checks the JSON replies that Response::to_json writes for each variant, and DrainedWriter, which
 * builds a drained reply one spool entry at a time under a byte limit. Every reply is an object
 * starting with a result member naming the variant. Stored history and spool entries are embedded
 * with the same bytes their own serialize writes, and embedded JSON texts go in as escaped
 * strings. DrainedWriter's finish must match to_json for the entries it accepted.
 */
#include "response.h"

#include <gtest/gtest.h>

namespace qmh {
namespace {

// to_json appends to out, so a fresh string yields the reply alone.
std::string json_of(const Response& r) {
  std::string out;
  Response::to_json(r, out);
  return out;
}

// Fixes ts_ms at 17 and from at alice, so only the id, direction and body vary.
HistoryEntry history_entry(std::optional<std::string> msg_id, Dir dir, std::string body) {
  return HistoryEntry{std::move(msg_id), 17, dir, "alice", std::move(body), std::nullopt};
}

TEST(Response, ScalarVariants) {
  struct Case { Response response; std::string_view json; };
  // Payloads such as endpoint and digest JSON are written as escaped strings, while non-ASCII and
  // DEL bytes pass through raw.
  const Case cases[] = {
      {Response::Pong{}, R"({"result":"pong"})"},
      {Response::Paired{"ep-1", "1.1.1"},
       R"({"result":"paired","endpoint":"ep-1","host_version":"1.1.1"})"},
      {Response::SendResult{"queued", true},
       R"({"result":"send-result","outcome":"queued","success":true})"},
      {Response::SendResult{"queued", false},
       R"({"result":"send-result","outcome":"queued","success":false})"},
      {Response::Error{"unauthorized"}, R"({"result":"error","message":"unauthorized"})"},
      {Response::Error{"two\nlines"}, R"({"result":"error","message":"two\nlines"})"},
      {Response::Endpoints{R"({"endpoints":[{"id":"a"}]})"},
       R"({"result":"endpoints","json":"{\"endpoints\":[{\"id\":\"a\"}]}"})"},
      {Response::Digest{"[]"}, R"({"result":"digest","json":"[]"})"},
      {Response::DigestDelta{R"({"n":1})"}, R"({"result":"digest-delta","delta":"{\"n\":1}"})"},
      {Response::DigestDelta{"caf\xC3\xA9 \x7F/"}, "{\"result\":\"digest-delta\",\"delta\":\"caf\xC3\xA9 \x7F/\"}"},
      {Response::History{}, R"({"result":"history","entries":[]})"},
      {Response::Drained{}, R"({"result":"drained","entries":[]})"},
      {Response::AllHistory{}, R"({"result":"all-history","endpoints":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_of(c.response), c.json);
  EXPECT_EQ(json_of(Response::Pong{}).size(), 17u);
}

TEST(Response, HistoryEntriesAreWrittenAsStored) {
  std::vector<HistoryEntry> entries = {history_entry("m1", Dir::In, "hi"),
                                       history_entry(std::nullopt, Dir::Out, "yo")};
  entries[1].json = R"({"a":1})";
  // Builds the entries array by hand with its own commas; this is the stored form the reply must
  // embed byte for byte.
  std::string stored = "[";
  for (const auto& e : entries) {
    if (stored.size() > 1) stored += ',';
    HistoryEntry::serialize(e, stored);
  }
  stored += ']';
  EXPECT_EQ(stored, R"([{"msg_id":"m1","ts_ms":17,"dir":"in","from":"alice","body":"hi"},)"
                    R"({"ts_ms":17,"dir":"out","from":"alice","body":"yo","json":"{\"a\":1}"}])");
  EXPECT_EQ(json_of(Response::History{entries}), R"({"result":"history","entries":)" + stored + "}");

  std::string member;
  // write_history_entries writes the member with a leading comma, for appending after a result
  // member that is already written.
  write_history_entries(entries, member);
  EXPECT_EQ(member, R"(,"entries":)" + stored);
}

TEST(Response, AllHistoryNestsEndpointHistories) {
  Response r = Response::AllHistory{{
      EndpointHistory{"alice", {history_entry("m1", Dir::In, "hi")}},
      EndpointHistory{"bob", {}},
  }};
  EXPECT_EQ(json_of(r),
            R"({"result":"all-history","endpoints":[)"
            R"({"endpoint":"alice","entries":[{"msg_id":"m1","ts_ms":17,"dir":"in","from":"alice","body":"hi"}]},)"
            R"({"endpoint":"bob","entries":[]}]})");
}

// Absent optionals are omitted, empty ones are written as "", and the newline is escaped.
TEST(Response, DrainedLeavesAbsentMembersOut) {
  Response r = Response::Drained{{
      SpoolEntry{std::nullopt, 5, "bob", "msg", "b", std::nullopt},
      SpoolEntry{"", 6, "bob", "msg", "line\nfeed", R"({"msg-id":""})"},
  }};
  std::string out = json_of(r);
  EXPECT_EQ(out, R"({"result":"drained","entries":[)"
                 R"({"ts_ms":5,"from":"bob","kind":"msg","body":"b"},)"
                 R"({"msg_id":"","ts_ms":6,"from":"bob","kind":"msg","body":"line\nfeed","json":"{\"msg-id\":\"\"}"}]})");
  EXPECT_EQ(out.find("null"), std::string::npos);
  EXPECT_EQ(out.find('\n'), std::string::npos);
}

SpoolEntry spool_entry(std::optional<std::string> msg_id, std::string body) {
  return SpoolEntry{std::move(msg_id), 5, "bob", "msg", std::move(body), std::nullopt};
}

// For each prefix length from 0 to 3, a writer with a 1 << 20-byte limit must accept every entry
// and finish with exactly to_json's text; finish takes an rvalue, hence std::move.
TEST(DrainedWriter, WritesWhatToJsonWritesForTheEntriesAdded) {
  std::vector<SpoolEntry> entries = {spool_entry(std::nullopt, "b"), spool_entry("", "line\nfeed"),
                                     spool_entry("m3", "caf\xC3\xA9")};
  entries[1].json = R"({"msg-id":""})";
  for (std::size_t n = 0; n <= entries.size(); ++n) {
    DrainedWriter w(1 << 20);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(w.add(entries[i]), DrainedWriter::Added::Yes);
    EXPECT_EQ(w.count(), n);
    const std::vector<SpoolEntry> first(entries.begin(), entries.begin() + static_cast<long>(n));
    EXPECT_EQ(std::move(w).finish(), json_of(Response::Drained{first})) << n;
  }
}

// The limit bounds the finished reply, closing brackets included. add returns Full when the entry
// would fit alone but not after what is already in, and NeverFits when even a reply holding only
// that entry would exceed the limit.
TEST(DrainedWriter, TakesEntriesWhileTheClosedReplyFitsTheLimit) {
  const SpoolEntry a = spool_entry("a", "aaaa"), b = spool_entry("b", "bbbb"),
                   big = spool_entry("c", std::string(100, 'c'));
  const std::string both = json_of(Response::Drained{{a, b}});
  const std::string only_a = json_of(Response::Drained{{a}});
  const std::string only_big = json_of(Response::Drained{{big}});

  // A reply of exactly the limit is taken; one byte less leaves the last entry out.
  DrainedWriter exact(both.size());
  EXPECT_EQ(exact.add(a), DrainedWriter::Added::Yes);
  EXPECT_EQ(exact.add(b), DrainedWriter::Added::Yes);
  EXPECT_EQ(std::move(exact).finish(), both);

  DrainedWriter short_by_one(both.size() - 1);
  EXPECT_EQ(short_by_one.add(a), DrainedWriter::Added::Yes);
  EXPECT_EQ(short_by_one.add(b), DrainedWriter::Added::Full);
  // An entry that would not fit even alone, whatever is in already.
  EXPECT_EQ(short_by_one.add(big), DrainedWriter::Added::NeverFits);
  EXPECT_EQ(short_by_one.count(), 1u);
  EXPECT_EQ(std::move(short_by_one).finish(), only_a);

  // A refused entry leaves nothing behind: the next one is written as if it had not come.
  DrainedWriter skip(only_a.size());
  EXPECT_EQ(skip.add(big), DrainedWriter::Added::NeverFits);
  EXPECT_EQ(skip.add(a), DrainedWriter::Added::Yes);
  EXPECT_EQ(std::move(skip).finish(), only_a);

  DrainedWriter alone(only_big.size());
  EXPECT_EQ(alone.add(big), DrainedWriter::Added::Yes);
  // A limit one byte below big's solo reply refuses it, and finish then yields the empty drained
  // reply.
  DrainedWriter too_small(only_big.size() - 1);
  EXPECT_EQ(too_small.add(big), DrainedWriter::Added::NeverFits);
  EXPECT_EQ(std::move(too_small).finish(), json_of(Response::Drained{}));
}

TEST(Response, AppendsToExistingText) {
  std::string out = "x";
  Response::to_json(Response::Pong{}, out);
  EXPECT_EQ(out, R"(x{"result":"pong"})");
}

}  // namespace
}  // namespace qmh
