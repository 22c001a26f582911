#pragma once
// AgentWS: one open control channel of a private runtime, greeted by the
// server's hello. Not reconnected by itself: its owner dials a new one.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "channel/ws_conn.hpp"
#include "core/context.hpp"
#include "core/result.hpp"
#include "core/worker_pool.hpp"

namespace halvern {

inline constexpr const char* kCapabilitiesHeader = "X-Halvern-Capabilities";
inline constexpr const char* kClientLabelHeader = "X-Halvern-Client-Label";
inline constexpr const char* kDirectAuthCapability = "direct-auth-v2";
inline constexpr auto kHelloTimeout = std::chrono::seconds(20);
inline constexpr auto kCloseFrameTimeout = std::chrono::seconds(2);
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(45);

// The upgrade headers every control channel sends; the capabilities header
// only when asked for (private runtimes), the label only when not empty.
std::vector<std::pair<std::string, std::string>> agentUpgradeHeaders(const std::string& token,
                                                                     const std::string& clientLabel,
                                                                     bool withCapabilities);

class AgentWS {
 public:
  AgentWS(std::shared_ptr<WsConn> conn, std::string sessionID)
      : conn(std::move(conn)), sessionID(std::move(sessionID)) {}

  // Writes one message (all writes of the channel are serialised) and
  // returns the write error.
  asio::awaitable<Error> sendJSON(const boost::json::value& message);
  // Reads one message; a message that is not a JSON object is an error.
  asio::awaitable<Result<boost::json::value>> readJSON();
  // Close frame 1000 within 2 seconds, then the connection; errors ignored.
  asio::awaitable<void> close();

  std::shared_ptr<WsConn> conn;
  std::string sessionID;
};

// Opens and greets a control channel for a private runtime. Ending ctx while
// dialing or waiting for the hello closes the connection; afterwards the
// caller alone decides when it ends. Session-record files are touched on pool.
asio::awaitable<Result<std::shared_ptr<AgentWS>>> connectAgentWSContext(WorkerPool& pool, ContextPtr ctx,
                                                                        std::string server, std::string token,
                                                                        std::string sessionFileKey,
                                                                        std::string clientLabel);

}  // namespace halvern
