#pragma once
// A runtime's control channel to the API server. ControlChannel opens it
// (with the runtime's own dial and greeting), keeps it alive (a ping every
// interval, the bound on silence: liveness.hpp), hands each message to the
// handler of its "type", says goodbye with a close frame when the runtime
// stops, and dials again after a lost channel with the waits of the
// runtime's ReconnectPolicy. Only an authorization failure ends it early.
// A runtime is its handlers, its hooks and its own state.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "channel/agent_ws.hpp"
#include "channel/reconnect_waits.hpp"
#include "core/context.hpp"
#include "core/result.hpp"
#include "core/tasks.hpp"

namespace halvern {

// One open channel, as its hooks and handlers see it.
class ControlSession {
 public:
  ControlSession(std::shared_ptr<AgentWS> channel, ContextPtr ctx) : channel(std::move(channel)), ctx(std::move(ctx)) {}

  std::shared_ptr<AgentWS> channel;
  // Ends when the channel does: tasks that belong to it run in it.
  ContextPtr ctx;
  // A task of this channel that must have finished its clean-up before the
  // next channel opens.
  void spawnTracked(asio::awaitable<void> task);
  asio::awaitable<void> waitForTasks();

 private:
  std::vector<std::shared_ptr<TaskEnd>> tasks_;
};

class ControlChannel {
 public:
  // Opens and greets a channel; ends it at once when ctx ends meanwhile.
  using Dial = std::function<asio::awaitable<Result<std::shared_ptr<AgentWS>>>(ContextPtr ctx)>;
  // A decoded message whose "type" the handler was given for; an error
  // ends the channel (as lost, or for good when it is a TerminalAuthError).
  using Handler = std::function<asio::awaitable<Error>(ControlSession&, boost::json::value&)>;
  // Sees every message first, as text (which stays valid until it returns):
  // the busy data messages are read without a JSON tree. True: taken.
  using TextHandler = std::function<asio::awaitable<bool>(ControlSession&, std::string_view)>;

  struct Hooks {
    // On each greeted channel before its messages are read (a
    // registration); an error ends it as a read error does.
    std::function<asio::awaitable<Error>(ControlSession&)> opened;
    // A failed dial, to be retried after a wait (log it, count it).
    std::function<void(const Error&)> dialFailed;
    // A channel that has ended while the runtime runs, before its error is
    // looked at.
    std::function<void()> ended;
    // A lost channel, to be dialled again after `waits` said how long.
    std::function<void(const Error&, const ReconnectWaits& waits)> lost;
    // What a failed read means (the server's close code may say more than
    // the text). None: the read's error.
    std::function<Error(const Error&, int closeCode)> readFailed;
    // The runtime stops: its last messages, sent before the close frame.
    std::function<std::vector<std::string>()> stopping;
  };

  ControlChannel(Dial dial, ReconnectPolicy policy, Hooks hooks);

  void on(std::string type, Handler handler) { handlers_[std::move(type)] = std::move(handler); }
  void onText(TextHandler handler) { textHandler_ = std::move(handler); }
  // A message that is not JSON ends the channel; with this, it is passed over.
  void passOverUndecodable() { passOverUndecodable_ = true; }
  // Where each ping's round trip goes (WsConn::recordRoundTrips).
  void recordRoundTrips(std::atomic<std::int64_t>* sink) { roundTrips_ = sink; }

  // Runs channel after channel until ctx ends (no error) or an
  // authorization failure (returned). `first`, when given, is a channel the
  // caller has opened already.
  asio::awaitable<Error> run(ContextPtr ctx, std::shared_ptr<AgentWS> first = nullptr);

 private:
  // One greeted channel: its greeting, pings and messages, until it is lost
  // or ctx ends; the orderly close on the way out.
  asio::awaitable<Error> serve(ContextPtr ctx, std::shared_ptr<AgentWS> channel);
  asio::awaitable<Error> readMessages(ControlSession& session, ContextPtr ctx);
  asio::awaitable<void> sayGoodbye(std::shared_ptr<AgentWS> channel);

  Dial dial_;
  ReconnectPolicy policy_;
  Hooks hooks_;
  std::map<std::string, Handler, std::less<>> handlers_;
  TextHandler textHandler_;
  bool passOverUndecodable_ = false;
  std::atomic<std::int64_t>* roundTrips_ = nullptr;
};

}  // namespace halvern
