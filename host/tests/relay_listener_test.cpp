/*
 * Drives file_listen_output with text that a second thread writes into a pipe, as a listen child
 * would produce it. It checks which event bodies are spooled for the one registered device and
 * what is written to standard error. Before each test the fixture opens a History and a Spool in a
 * temporary directory and registers device "d". read_output drains and commits the spool after
 * reading, so each call in a test sees only its own events.
 */
#include "relay_listener.h"

#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_files.h"
#include "test_platform.h"

namespace qmh {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ListenOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    history = *History::open(dir.path() / "state");
    spool = *Spool::open(dir.path() / "state");
    ASSERT_TRUE(spool->register_device("d"));
  }

  // Feeds `output` through a pipe, as a listen child would write it, and returns the bodies
  // spooled from it, in order.
  std::vector<std::string> read_output(const std::string& output) {
    int fds[2];
    EXPECT_TRUE(qmh::testing::make_pipe(fds));
    std::thread writer([&] {
      std::string_view rest = output;
      while (!rest.empty()) {
        ssize_t n = ::write(fds[1], rest.data(), rest.size());
        if (n <= 0) break;  // the reader stopped and closed its end
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fds[1]);
    });
    ::testing::internal::CaptureStderr();
    // This runs on the test thread until the output ends or the reading stops. Stderr is captured
    // around it because spooled events and skipped lines are reported there.
    file_listen_output(fds[0], *history, *spool, fan_out);
    ::close(fds[0]);
    // The read end is closed before joining, so a writer still blocked in write fails and exits
    // instead of hanging the join when the reader stopped early.
    writer.join();
    diagnostics = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> out;
    auto peeked = spool->peek("d").value();
    for (auto& e : peeked.entries) out.push_back(e.body);
    // Committing with a limit of 2^30 clears what was just peeked, so the next read_output in the
    // same test starts from an empty queue.
    EXPECT_TRUE(spool->commit("d", 1u << 30));
    return out;
  }

  qmh::testing::TempDir dir;
  std::shared_ptr<History> history;
  std::shared_ptr<Spool> spool;
  FanOut fan_out;
  std::string diagnostics;  // of the last read_output
};

TEST_F(ListenOutputTest, WholeEventsAndFragmentsOverLines) {
  // Part 1/2 of group g arrives before part 0/2, and the two are joined by sequence number into
  // "two". Text outside tags is ignored, CRLF endings are accepted, and the last event needs no
  // line end.
  EXPECT_THAT(read_output("<EVENT from=\"a\">one </EVENT>\n"
                          "noise <EVENT-PART id=\"g\" seq=\"1/2\">wo</EVENT></EVENT-PART>\r\n"
                          "<EVENT-PART id=\"g\" seq=\"0/2\"><EVENT from=\"b\">t</EVENT-PART>"
                          "<EVENT>three</EVENT>\n"
                          "<EVENT>no line end</EVENT>"),
              ElementsAre("one ", "two", "three", "no line end"));
}

TEST_F(ListenOutputTest, IncompleteGroupsEndWithTheOutput) {
  // A group that is missing a part is dropped when the output ends. The second call shows that the
  // missing part alone does not complete the group later.
  EXPECT_THAT(read_output("<EVENT-PART id=\"g\" seq=\"0/2\"><EVENT>x</EVENT-PART>\n"), IsEmpty());
  // The next child's reader starts empty.
  EXPECT_THAT(read_output("<EVENT-PART id=\"g\" seq=\"1/2\">y</EVENT></EVENT-PART>\n"), IsEmpty());
}

TEST_F(ListenOutputTest, ALineThatIsNotUtf8EndsTheReading) {
  // Everything after the first non-UTF-8 line is ignored, valid lines included.
  EXPECT_THAT(read_output("<EVENT>before</EVENT>\n\xff<EVENT>bad</EVENT>\n<EVENT>after</EVENT>\n"),
              ElementsAre("before"));
}

TEST_F(ListenOutputTest, AnOverlongLineIsSkippedAndSaysSo) {
  // The tags push this line past kMaxListenLine, so it is skipped whole. Reading still goes on
  // afterwards, and that holds for a final overlong line with no line end too.
  std::string huge = "<EVENT>" + std::string(kMaxListenLine, 'x') + "</EVENT>";
  EXPECT_THAT(read_output("<EVENT>a</EVENT>\n" + huge + "\r\n<EVENT>b</EVENT>\n" + huge),
              ElementsAre("a", "b"));
  const std::string skipped = "relay listener skipped a line of " +
                              std::to_string(huge.size()) + " bytes (longer than 16777216)\n";
  // Without a from attribute each event is reported as from=?, and each skipped line reports its
  // length in bytes.
  EXPECT_EQ(diagnostics, "inbound from=? spooled to 1 device(s)\n" + skipped +
                             "inbound from=? spooled to 1 device(s)\n" + skipped);
}

}  // namespace
}  // namespace qmh
