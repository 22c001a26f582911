#pragma once
// The two ways the driver sends its requests, measured alike: as
// "http_request" messages over a control channel, or as plain HTTP/1.1
// requests on keep-alive connections (to nginx itself, or through ssh -L).
// Each keeps plan.inFlight requests outstanding and sends the next one as
// soon as an answer comes back.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "channel.hpp"
#include "load_window.hpp"

namespace bench {

// The report line of LoadWindow.
asio::awaitable<std::string> runChannelLoad(Channel& channel, const LoadPlan& plan);
asio::awaitable<std::string> runHTTPLoad(tcp::endpoint target, const LoadPlan& plan);

}  // namespace bench
