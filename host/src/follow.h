// Digest followers: one `qel endpoint digest <endpoint> --follow --json` child per followed
// endpoint, its output shared among every phone following that endpoint.
//
// The registry maps each followed endpoint text (exactly as the phone sent it) to the sending
// side of a broadcast channel of FOLLOW_CHANNEL_CAPACITY lines. subscribe() joins the channel,
// starting a follower task when the endpoint has none. The follower runs the child, sends its
// non-blank lines, and when the output ends (or nobody is left to receive a line) stops the
// child and removes the entry, which closes the channel.
//
// The registry's map is guarded by an async mutex, held only for the lookup and insert of
// subscribe() and the removal at the end of a follower: never while a child is started, read
// or awaited, nor while lines are sent.
#pragma once

#include <asio.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "runtime/async_mutex.h"
#include "runtime/broadcast.h"

namespace qmh {

inline constexpr std::size_t FOLLOW_CHANNEL_CAPACITY = 256;

class FollowerRegistry {
 public:
  // A registry that starts `qel_program` for its followers, with no endpoint followed.
  static std::shared_ptr<FollowerRegistry> create(std::string qel_program);

  explicit FollowerRegistry(std::string qel_program) : qel_program_(std::move(qel_program)) {}
  FollowerRegistry(const FollowerRegistry&) = delete;
  FollowerRegistry& operator=(const FollowerRegistry&) = delete;

  const std::string& qel_program() const { return qel_program_; }

  // A receiver of the endpoint's digest lines: of its running follower's channel, or of a
  // new channel whose follower is started here as a detached task on the calling
  // coroutine's executor. The receiver exists before the follower starts, so it gets every
  // line the follower sends. Never fails.
  static asio::awaitable<runtime::BroadcastReceiver> subscribe(
      std::shared_ptr<FollowerRegistry> registry, std::string endpoint);

  // How many endpoints have a follower (entry) at this moment.
  asio::awaitable<std::size_t> followed_count();

 private:
  friend asio::awaitable<void> run_digest_follower(std::string, std::string,
                                                   runtime::BroadcastSender,
                                                   std::shared_ptr<FollowerRegistry>);

  std::string qel_program_;
  runtime::AsyncMutex channels_lock_;
  std::map<std::string, runtime::BroadcastSender, std::less<>> channels_;  // under channels_lock_
};

// The follower of one endpoint: runs the follow child, sends each non-blank line of its
// output unchanged (a "\r" before "\n" dropped), and stops at the end of the output, a read
// error, a line that is not UTF-8, or a line that finds no receiver; then kills and reaps
// the child and removes the endpoint's entry. A child that cannot be started yields the one
// line {"error":"spawn digest --follow: <os error text>"}.
asio::awaitable<void> run_digest_follower(std::string program, std::string endpoint,
                                          runtime::BroadcastSender sender,
                                          std::shared_ptr<FollowerRegistry> registry);

}  // namespace qmh
