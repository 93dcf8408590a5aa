// A LinkContext for tests: stores over a fresh state directory and backends that record what
// they were asked and answer what the test set.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "follow.h"
#include "history.h"
#include "link/context.h"
#include "response.h"
#include "runtime/runtime.h"
#include "spool.h"
#include "test_files.h"

namespace qmh::testing {

// What the fake backends answer, and the calls they saw ("list", "send|target|from|json|body",
// "digest|endpoint|after"). Shared with the callables, which may run on any thread.
struct FakeTool {
  std::mutex lock;
  ToolResult list_answer = std::string("{\"subnets\":[]}");
  SendOutcome send_answer = SendOutcome::of(SendOutcome::Kind::Sent);
  ToolResult digest_answer = std::string("{\"digest\":[]}");
  std::vector<std::string> calls;

  void record(std::string call) {
    std::lock_guard g(lock);
    calls.push_back(std::move(call));
  }
};

inline std::string reply_json(const Response& r) {
  std::string out;
  Response::to_json(r, out);
  return out;
}

class LinkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto history = History::open(state());
    auto spool = Spool::open(state());
    ASSERT_TRUE(history && spool);
    ctx.endpoint_id = "gw-1";
    ctx.token = kToken;
    ctx.history = *history;
    ctx.spool = *spool;
    ctx.followers = FollowerRegistry::create("qel");
    auto t = tool;
    ctx.list = std::make_shared<const ListBackend>([t] {
      t->record("list");
      std::lock_guard g(t->lock);
      return t->list_answer;
    });
    ctx.send = std::make_shared<const SendBackend>(
        [t](std::string_view target, std::string_view from, std::string_view json,
            std::string_view body) {
          t->record("send|" + std::string(target) + "|" + std::string(from) + "|" +
                    std::string(json) + "|" + std::string(body));
          std::lock_guard g(t->lock);
          return t->send_answer;
        });
    ctx.digest = std::make_shared<const DigestBackend>(
        [t](std::string_view endpoint, std::optional<std::uint64_t> after) {
          t->record("digest|" + std::string(endpoint) + "|" +
                    (after ? std::to_string(*after) : std::string("-")));
          std::lock_guard g(t->lock);
          return t->digest_answer;
        });
  }

  std::filesystem::path state() const { return dir.path() / "state"; }
  std::vector<std::string> calls() {
    std::lock_guard g(tool->lock);
    return tool->calls;
  }

  static constexpr const char* kToken = "pair-token-0123456789abcdefghijklmnopqrstuv";

  TempDir dir;
  std::shared_ptr<FakeTool> tool = std::make_shared<FakeTool>();
  link::LinkContext ctx;
};

// A LinkFixture with a runtime of two workers and two blocking threads, ended before the
// stores and the state directory go.
class RuntimeLinkFixture : public LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    auto built = runtime::Runtime::build({.worker_threads = 2, .blocking_threads = 2});
    ASSERT_TRUE(built) << built.error();
    rt = std::move(*built);
  }
  void TearDown() override { rt.reset(); }

  std::unique_ptr<runtime::Runtime> rt;
};

}  // namespace qmh::testing
