/*
 * Tests the layer that runs the qel program. ProcessRunner spawns a program and chooses which
 * output to return, the qel_* operations build argument lists and parse what comes back, and the
 * backends read the program from QEL_MOBILE_QEL_PROGRAM at each call. Most tests inject
 * FakeRunner, which records each call's arguments and body and returns one scripted ToolResult, so
 * the argument lists are checked without spawning anything. Tests that run sh, cat or a generated
 * script are skipped on Windows. EnvVar puts the environment variable back after each test that
 * changes it.
 */
#include "tool.h"

#include "test_platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qmh {
namespace {

using K = SendOutcome::Kind;

// Records every call and answers with one scripted result.
struct FakeRunner : QelRunner {
  explicit FakeRunner(ToolResult r) : reply(std::move(r)) {}
  struct Call {
    ToolArgs args;
    std::optional<std::string> body;
  };
  // Mutable because run is const, yet each call must still be recorded.
  mutable std::vector<Call> calls;
  ToolResult reply;
  ToolResult run(const ToolArgs& args, std::optional<std::string_view> body) const override {
    // The body arrives as a string_view, so it is copied into an owned string that outlives the
    // call.
    calls.push_back({args, body ? std::optional<std::string>(std::string(*body)) : std::nullopt});
    return reply;
  }
};

// A ToolResult holds the output on success and the error text otherwise; ok and err build the two
// sides.
ToolResult ok(std::string s) { return s; }
ToolResult err(std::string s) { return std::unexpected(std::move(s)); }

class EnvVar {
 public:
  // Saves the current value, or its absence, so the destructor can restore it or remove the
  // variable.
  explicit EnvVar(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  ~EnvVar() {
    if (saved_) qmh::testing::set_env(name_, *saved_);
    else qmh::testing::unset_env(name_);
  }
  void set(const std::string& v) { qmh::testing::set_env(name_, v); }
  void unset() { qmh::testing::unset_env(name_); }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(ProcessRunner, ChoosesOutputByExitCodeAndBlankness) {
  QMH_SKIP_WITHOUT_POSIX_SHELL();
  struct Case {
    const char* script;
    ToolResult expected;
  };
  // With exit 0, stdout comes back untouched when it holds any non-blank text, and otherwise
  // stderr does. A non-zero exit or a kill gives stdout and stderr joined and trimmed: "a" and
  // "b\n" with exit 3 give "ab", while " a\n" and " b \n" give "a\n b". Bytes that are not valid
  // UTF-8 come back replaced, one replacement per bad byte in these cases.
  const Case cases[] = {
      {"printf word >&2", ok("word")},
      {"true", ok("")},
      {"printf ' \\n'; printf word >&2", ok("word")},
      {"printf ' \\n'", ok("")},
      {"printf 'out\\n'; printf err >&2", ok("out\n")},
      {"printf ' x \\n'", ok(" x \n")},
      {"printf a; printf 'b\\n' >&2; exit 3", err("ab")},
      {"printf ' a\\n'; printf ' b \\n' >&2; exit 1", err("a\n b")},
      {"exit 1", err("")},
      {"printf x; kill -9 $$", err("x")},
      {"printf '\\377A'", ok("\xEF\xBF\xBD" "A")},
      {"printf '\\300\\200' >&2; exit 2", err("\xEF\xBF\xBD\xEF\xBF\xBD")},
  };
  ProcessRunner sh("sh");
  for (const auto& c : cases) EXPECT_EQ(sh.run({"-c", c.script}, std::nullopt), c.expected) << c.script;
}

TEST(ProcessRunner, FeedsTheBodyAndReportsStartFailures) {
  QMH_SKIP_WITHOUT_POSIX_SHELL();
  // The body is fed to the child's standard input and echoed back by cat untrimmed; with no body,
  // the input is empty.
  EXPECT_EQ(ProcessRunner("cat").run({}, std::string_view("  hi\n")), ok("  hi\n"));
  EXPECT_EQ(ProcessRunner("cat").run({}, std::nullopt), ok(""));
  // A failed start gives this text naming qel whatever the program is, and an empty program name
  // fails the same way.
  const std::string not_found = "spawn qel: No such file or directory (os error 2)";
  EXPECT_EQ(ProcessRunner("qmh-no-such-tool").run({"endpoint"}, std::nullopt), err(not_found));
  EXPECT_EQ(ProcessRunner("").run({}, std::nullopt), err(not_found));
}

TEST(QelProgram, FromEnvironmentElseQel) {
  EnvVar var("QEL_MOBILE_QEL_PROGRAM");
  var.unset();
  // With the variable unset, the program defaults to "qel".
  EXPECT_EQ(qel_program(), "qel");
  EXPECT_EQ(ProcessRunner().program(), "qel");
#ifndef _WIN32  // the C runtime there removes a variable set to the empty text, and holds
                // no value that is not Unicode
  var.set("");
  // An empty value is kept as it is rather than replaced by the default.
  EXPECT_EQ(qel_program(), "");
  var.set("\xFF" "qel");
  // A value that is not valid UTF-8 gives "qel".
  EXPECT_EQ(qel_program(), "qel");
#endif
  var.set("/opt/tool dir/qel");
  // A path containing a space stays one program name.
  EXPECT_EQ(ProcessRunner().program(), "/opt/tool dir/qel");
}

TEST(ParseOutcome, PrefixOrderAndTrimming) {
  struct Case {
    std::string_view line;
    SendOutcome expected;
  };
  // The status is picked by a case-sensitive prefix of the trimmed line, so "SENTINEL" counts as
  // Sent. SentWan needs "SENT(WAN):" and QueuedIdleOnly needs the full "QUEUED(idle-only)";
  // shorter forms fall back to Sent or Queued. Anything else becomes Other holding the trimmed
  // text, which is empty for an empty line.
  const Case cases[] = {
      {"SENT", SendOutcome::of(K::Sent)},
      {"SENTINEL", SendOutcome::of(K::Sent)},
      {"SENT(WAN): relay", SendOutcome::of(K::SentWan)},
      {"SENT(WAN) relay", SendOutcome::of(K::Sent)},
      {"  QUEUED(idle-only) until later \t", SendOutcome::of(K::QueuedIdleOnly)},
      {"QUEUED(idle", SendOutcome::of(K::Queued)},
      {"\xE3\x80\x80" "DEFERRED", SendOutcome::of(K::Deferred)},
      {"NO_PERCH", SendOutcome::of(K::NoPerch)},
      {"sent", SendOutcome::other("sent")},
      {"  what? ", SendOutcome::other("what?")},
      {"", SendOutcome::other("")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_outcome(c.line), c.expected) << c.line;
}

TEST(QelSend, ArgumentsBodyAndStatusLineChoice) {
  struct Case {
    ToolResult reply;
    SendOutcome expected;
  };
  // On success, the first non-blank output line decides, and output that is all blank means
  // Accepted. On failure, only the first line of the error text counts, even when it is blank, so
  // "\nNO_PERCH" gives Other(""). A spawn error passes through whole as Other.
  const Case cases[] = {
      {ok("\n  \nSENT(WAN): relay\nQUEUED\n"), SendOutcome::of(K::SentWan)},
      {ok("\r\nsent\n"), SendOutcome::other("sent")},
      {ok(""), SendOutcome::of(K::Accepted)},
      {ok(" \n\t\r\n"), SendOutcome::of(K::Accepted)},
      {err("NO_PERCH no route\nSENT"), SendOutcome::of(K::NoPerch)},
      {err(""), SendOutcome::other("")},
      {err("\nNO_PERCH"), SendOutcome::other("")},
      {err("spawn qel: No such file or directory (os error 2)"),
       SendOutcome::other("spawn qel: No such file or directory (os error 2)")},
  };
  for (const auto& c : cases) {
    FakeRunner r(c.reply);
    EXPECT_EQ(qel_send(r, "T x", "-me", "{\"a\":1}", "  hi\n"), c.expected);
    ASSERT_EQ(r.calls.size(), 1u);
    // Target and sender pass as single arguments even with a space or a leading dash, and the
    // payload follows --json-payload; the body goes only to standard input.
    EXPECT_EQ(r.calls[0].args, (ToolArgs{"send", "T x", "--from", "-me", "--user-msg",
                                         "--json-payload", "{\"a\":1}"}));
    EXPECT_EQ(r.calls[0].body, "  hi\n");
  }
}

TEST(SendOutcome, DebugTextAndSuccess) {
  struct Case {
    SendOutcome outcome;
    std::string text;
    bool success;
  };
  const Case cases[] = {
      {SendOutcome::of(K::Sent), "Sent", true},
      {SendOutcome::of(K::SentWan), "SentWan", true},
      {SendOutcome::of(K::Queued), "Queued", true},
      {SendOutcome::of(K::QueuedIdleOnly), "QueuedIdleOnly", true},
      {SendOutcome::of(K::Deferred), "Deferred", true},
      {SendOutcome::of(K::Accepted), "Accepted", true},
      {SendOutcome::of(K::NoPerch), "NoPerch", false},
      {SendOutcome::other(""), "Other(\"\")", false},
      {SendOutcome::other("a\tb\"c'd\\e"), "Other(\"a\\tb\\\"c'd\\\\e\")", false},
      {SendOutcome::other(std::string("\0\r\n\x1b\x7f", 5)), "Other(\"\\0\\r\\n\\u{1b}\\u{7f}\")", false},
      // é stays, a lone combining acute, a no-break space and a zero-width space do not.
      {SendOutcome::other("\xC3\xA9\xCC\x81\xC2\xA0\xE2\x80\x8B"),
       "Other(\"\xC3\xA9\\u{301}\\u{a0}\\u{200b}\")", false},
      {SendOutcome::other("\xF0\x9F\x98\x80 \xE6\x97\xA5"), "Other(\"\xF0\x9F\x98\x80 \xE6\x97\xA5\")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.outcome.debug_text(), c.text);
    EXPECT_EQ(c.outcome.is_success(), c.success) << c.text;
  }
}

TEST(ParseBoundToken, FirstBoundLineOnly) {
  struct Case {
    std::string_view output;
    std::optional<std::string> token;
  };
  // Only the first line that starts exactly with "BOUND:" decides; the token is the rest of the
  // first word after it that begins with "token=". Such a word needs whitespace before it, so
  // "BOUND:token=abc" and "xtoken=1" do not count. A first BOUND line without a token gives none
  // even when a later line has one, and "token=" with nothing after it gives an empty token.
  const Case cases[] = {
      {"BOUND: gateway token=abc more", "abc"},
      {"hello\r\nBOUND:\ttoken=x\r\n", "x"},
      {"BOUND:token=abc", std::nullopt},
      {"BOUND: token=", ""},
      {"BOUND: gateway\nBOUND: token=abc", std::nullopt},
      {"BOUND", std::nullopt},
      {"bound: token=abc", std::nullopt},
      {" BOUND: token=abc", std::nullopt},
      {"BOUND: a\xE2\x80\x83token=u\xC2\xA0x", "u"},
      {"BOUND: xtoken=1 token=2 token=3", "2"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bound_token(c.output), c.token) << c.output;
}

// With the root object as one level, levels - 1 brackets make the total; nested(3) gives
// {"x":[[]],...}.
std::string nested(std::size_t levels) {
  // An object root whose "x" member nests arrays so that the whole text has `levels` levels.
  return "{\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
         ",\"subnets\":[{\"endpoints\":[{\"id\":\"E\",\"status\":\"Active\"}]}]}";
}

TEST(FindEndpointStatus, Cases) {
  const std::string list =
      R"({"subnets":[{"endpoints":[{"id":"A","status":"Active"}]},)"
      R"({"endpoints":[{"id":"E","status":null},{"id":"e","status":"Other"},)"
      R"({"id":"E","status":"Suspended"},{"id":"E","status":"Later"}]}]})";
  struct Case {
    std::string list;
    std::string id;
    std::optional<std::string> status;
  };
  // For a matching id, the first string status wins, so null is skipped and "Later" is never
  // reached; ids compare case-sensitively. Surrounding whitespace is accepted, but trailing
  // non-JSON or leading bytes before the root make the whole text fail. A non-object root, or a
  // "subnets" that is not an array, gives none, while entries of the wrong shape are skipped.
  // Nesting passes at 128 levels and fails at 129.
  const Case cases[] = {
      {list, "A", "Active"},
      {list, "E", "Suspended"},
      {list, "a", std::nullopt},
      {" \r\n\t" + list + "\n", "E", "Suspended"},
      {list + "\nnot json", "E", std::nullopt},
      {R"({"subnets":{}})", "E", std::nullopt},
      {R"([{"endpoints":[{"id":"E","status":"X"}]}])", "E", std::nullopt},
      {R"({"subnets":[1,"x",{"endpoints":{}},{"id":"E"},{"endpoints":[7,{"id":"E","status":"X"}]}]})",
       "E", "X"},
      {R"({"extra":[1,2],"subnets":[{"name":"n","endpoints":[{"status":"S","id":"E","z":{}}]}]})",
       "E", "S"},
      {"", "E", std::nullopt},
      {"\xEF\xBB\xBF" + list, "E", std::nullopt},
      {nested(128), "E", "Active"},
      {nested(129), "E", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_endpoint_status(c.list, c.id), c.status) << c.list;
}

TEST(ToolOperations, ArgumentListsAndResults) {
  {
    FakeRunner r(ok("whatever"));
    // session-end succeeds whatever the output says and sends no body.
    EXPECT_TRUE(qel_session_end(r, "E 1", "s;1").has_value());
    EXPECT_EQ(r.calls.at(0).args,
              (ToolArgs{"api", "--adapter", "mobile", "session-end", "E 1", "--session-id", "s;1"}));
    EXPECT_EQ(r.calls[0].body, std::nullopt);
  }
  {
    FakeRunner r(ok("BOUND: gateway token=tok\n"));
    EXPECT_EQ(qel_bind(r, "-E", "\"s\"").value(), std::optional<std::string>("tok"));
    EXPECT_EQ(r.calls.at(0).args, (ToolArgs{"api", "--adapter", "mobile", "bind", "-E",
                                            "--set-session-id", "\"s\"", "--type", "gateway"}));
    FakeRunner none(ok("ok"));
    // Output without a BOUND line still succeeds, with no token.
    EXPECT_EQ(qel_bind(none, "E", "s").value(), std::optional<std::string>());
  }
  {
    FakeRunner r(ok("LIST"));
    EXPECT_EQ(qel_endpoint_list(r), ok("LIST"));
    EXPECT_EQ(r.calls.at(0).args, (ToolArgs{"endpoint", "list", "--json", "--show-all"}));
  }
  {
    FakeRunner r(ok(""));
    EXPECT_TRUE(qel_endpoint_wake(r, "E").has_value());
    EXPECT_EQ(r.calls.at(0).args, (ToolArgs{"endpoint", "wake", "E"}));
  }
  {
    FakeRunner r(ok(R"({"subnets":[{"endpoints":[{"id":"E","status":"Suspended"}]}]})"));
    EXPECT_EQ(qel_endpoint_status(r, "E").value(), std::optional<std::string>("Suspended"));
    EXPECT_EQ(qel_endpoint_status(r, "F").value(), std::optional<std::string>());
    // The status lookup runs the same arguments as the endpoint list.
    EXPECT_EQ(r.calls.at(0).args, qel_endpoint_list_args());
  }
  {
    FakeRunner r(ok(R"({"subnets":[{"endpoints":[{"id":"E","status":"Suspended"},)"
                    R"({"id":"L","status":"suspended"},{"id":"A","status":"Active"}]}]})"));
    EXPECT_TRUE(qel_endpoint_suspended(r, "E"));
    // Only the exact text "Suspended" counts, so the lowercase form does not.
    EXPECT_FALSE(qel_endpoint_suspended(r, "L"));
    EXPECT_FALSE(qel_endpoint_suspended(r, "A"));
    EXPECT_FALSE(qel_endpoint_suspended(r, "none"));
  }
  // Errors pass through unchanged.
  FakeRunner failing(err("boom"));
  EXPECT_EQ(qel_session_end(failing, "E", "s").error(), "boom");
  EXPECT_EQ(qel_bind(failing, "E", "s").error(), "boom");
  EXPECT_EQ(qel_endpoint_list(failing).error(), "boom");
  EXPECT_EQ(qel_endpoint_wake(failing, "E").error(), "boom");
  EXPECT_EQ(qel_endpoint_digest(failing, "E", false, std::nullopt).error(), "boom");
  EXPECT_EQ(qel_endpoint_status(failing, "E").error(), "boom");
  // A failing run makes the suspended check false instead of an error.
  EXPECT_FALSE(qel_endpoint_suspended(failing, "E"));
}

TEST(ToolOperations, DigestArguments) {
  struct Case {
    bool json;
    std::optional<std::uint64_t> after;
    ToolArgs args;
  };
  // --json comes before --after, an after of 0 is still passed, and UINT64_MAX is printed in full
  // decimal.
  const Case cases[] = {
      {true, 42, {"endpoint", "digest", "E1", "--json", "--after", "42"}},
      {false, std::nullopt, {"endpoint", "digest", "E1"}},
      {false, 0, {"endpoint", "digest", "E1", "--after", "0"}},
      {true, UINT64_MAX, {"endpoint", "digest", "E1", "--json", "--after", "18446744073709551615"}},
  };
  for (const auto& c : cases) {
    FakeRunner r(ok("D"));
    EXPECT_EQ(qel_endpoint_digest(r, "E1", c.json, c.after), ok("D"));
    EXPECT_EQ(r.calls.at(0).args, c.args);
  }
}

TEST(ToolCatalogue, StreamedCommands) {
  // The streamed commands are only checked for their argument lists; nothing is run here.
  EXPECT_EQ(qel_poll_args("E", "s"), (ToolArgs{"api", "--adapter", "mobile", "poll", "E", "--session-id", "s"}));
  EXPECT_EQ(qel_seed_args(4242, "s"), (ToolArgs{"api", "--adapter", "mobile", "seed", "--pid", "4242", "--session-id", "s"}));
  EXPECT_EQ(qel_listen_args("E", 7), (ToolArgs{"api", "--adapter", "mobile", "listen", "E", "--parent-pid", "7"}));
  EXPECT_EQ(qel_digest_follow_args("E"), (ToolArgs{"endpoint", "digest", "E", "--follow", "--json"}));
}

// The backends make their runner from the environment at each call.
TEST(Backends, UseTheProgramOfTheMoment) {
  QMH_SKIP_WITHOUT_POSIX_SHELL();
  EnvVar var("QEL_MOBILE_QEL_PROGRAM");
  // A program that cannot be found makes list_backend return the spawn error, and send_backend
  // turns it into Other.
  var.set("qmh-no-such-tool");
  const std::string spawn_error = "spawn qel: No such file or directory (os error 2)";
  EXPECT_EQ(list_backend(), err(spawn_error));
  EXPECT_EQ(send_backend("T", "F", "{}", "b"), SendOutcome::other(spawn_error));
  // A tool that reads its input and echoes its arguments.
  auto tool = std::filesystem::temp_directory_path() / ("qmh-echo-" + std::to_string(qmh::testing::current_pid()));
  {
    std::ofstream f(tool);
    // The script discards its input and echoes its arguments, so each output shows the argument
    // list the backend built.
    f << "#!/bin/sh\ncat >/dev/null\necho \"$@\"\n";
  }
  // Setting owner_all makes the script executable, so sh can run it through the shebang line.
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  var.set(tool.string());
  EXPECT_EQ(list_backend(), ok("endpoint list --json --show-all\n"));
  EXPECT_EQ(digest_backend("E", 5), ok("endpoint digest E --json --after 5\n"));
  EXPECT_EQ(digest_backend("E", std::nullopt), ok("endpoint digest E --json\n"));
  EXPECT_EQ(send_backend("T", "F", "{}", "b"),
            SendOutcome::other("send T --from F --user-msg --json-payload {}"));
  // The backends also work as values of their function types.
  ListBackend l = list_backend;
  SendBackend s = send_backend;
  DigestBackend d = digest_backend;
  EXPECT_TRUE(l().has_value());
  EXPECT_FALSE(s("T", "F", "{}", "b").is_success());
  EXPECT_TRUE(d("E", 1).has_value());
  std::filesystem::remove(tool);
}

}  // namespace
}  // namespace qmh
