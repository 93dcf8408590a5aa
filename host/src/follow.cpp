/*
 * Runs one digest-follow child per followed endpoint and shares its output lines through a
 * broadcast channel. `subscribe` looks up or inserts the endpoint's sender under an async mutex,
 * then spawns `run_digest_follower` as a detached task. The follower relays lines with
 * `relay_lines`, stops and reaps the child, erases the map entry and finally resets its sender,
 * which closes the channel.
 */
#include "follow.h"

#include <utility>
#include <vector>

#include "json.h"
#include "runtime/async_child.h"
#include "text.h"
#include "tool.h"

namespace qmh {
namespace {

// Builds a one-object JSON line whose "error" value is the fixed prefix followed by the operating
// system's text.
std::string spawn_error_line(std::string_view os_text) {
  std::string line;
  json::Writer w(line);
  w.begin_object().key("error").string("spawn digest --follow: " + std::string(os_text)).end_object();
  return line;
}

// Sends the child's lines until its output stops or nobody is listening.
asio::awaitable<void> relay_lines(runtime::AsyncChild& child, const runtime::BroadcastSender& sender) {
  for (;;) {
    auto line = co_await child.read_line();
    // An empty outer optional is a read error and an empty inner one is the end of output. A
    // non-UTF-8 line also ends the relay, not just that line.
    if (!line || !*line || !text::is_utf8(**line)) co_return;
    if (text::is_blank(**line)) continue;
    // A false send means no receiver is left, so the relay stops and the follower can stop the
    // child.
    if (!sender.send(std::move(**line))) co_return;
  }
}

}  // namespace

std::shared_ptr<FollowerRegistry> FollowerRegistry::create(std::string qel_program) {
  return std::make_shared<FollowerRegistry>(std::move(qel_program));
}

asio::awaitable<runtime::BroadcastReceiver> FollowerRegistry::subscribe(
    std::shared_ptr<FollowerRegistry> registry, std::string endpoint) {
  auto guard = co_await registry->channels_lock_.lock();
  // An endpoint that already has a follower is joined without starting another child.
  if (auto it = registry->channels_.find(endpoint); it != registry->channels_.end())
    co_return it->second.subscribe();

  auto [sender, receiver] = runtime::make_broadcast(FOLLOW_CHANNEL_CAPACITY);
  registry->channels_.emplace(endpoint, sender);
  // The lock is released before spawning, so no child start happens under it. The receiver already
  // exists, so it misses no line.
  guard.unlock();
  // The program is copied out because `registry` itself is moved into the task.
  std::string program = registry->qel_program_;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex,
                 run_digest_follower(std::move(program), std::move(endpoint), std::move(sender),
                                     std::move(registry)),
                 asio::detached);
  co_return std::move(receiver);
}

asio::awaitable<std::size_t> FollowerRegistry::followed_count() {
  auto guard = co_await channels_lock_.lock();
  co_return channels_.size();
}

asio::awaitable<void> run_digest_follower(std::string program, std::string endpoint,
                                          runtime::BroadcastSender sender,
                                          std::shared_ptr<FollowerRegistry> registry) {
  std::vector<std::string> argv = qel_digest_follow_args(endpoint);
  argv.insert(argv.begin(), std::move(program));
  auto ex = co_await asio::this_coro::executor;
  auto child = co_await runtime::AsyncChild::start(ex, std::move(argv));
  if (!child) {
    (void)sender.send(spawn_error_line(child.error()));
  } else {
    co_await relay_lines(*child, sender);
    child->close_stdout();
    // The child is reaped only when `kill` reports success.
    if (child->kill()) (void)co_await child->wait();
  }

  {
    // The entry is erased before the sender resets, so a later subscribe starts a fresh follower
    // instead of joining a closing channel.
    auto guard = co_await registry->channels_lock_.lock();
    registry->channels_.erase(endpoint);
  }
  sender.reset();  // the last sender: the channel closes
}

}  // namespace qmh
