#pragma once
// For tests that write a public visitor's bytes themselves: raw connections
// to a tunnel's public address at the stand-in server's ingress.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "tunnel_fixture.hpp"

namespace halvern::testing {

class RawIngressE2E : public TunnelE2E {
 protected:
  // Takes the public address ("http://host:port") that later requests go to.
  void useIngress(const std::string& publicURL) {
    publicHost_ = publicURL.substr(std::string("http://").size());
    ingressPort_ = static_cast<unsigned short>(std::stoi(publicHost_.substr(publicHost_.rfind(':') + 1)));
  }

  boost::asio::ip::tcp::socket connectIngress() {
    boost::asio::ip::tcp::socket s(io_);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), ingressPort_});
    return s;
  }

  // The request head with the tunnel's Host header and the given lines.
  std::string head(const std::string& method, const std::string& target, const std::string& lines = "") const {
    return method + " " + target + " HTTP/1.1\r\nHost: " + publicHost_ + "\r\n" + lines;
  }

  boost::asio::io_context io_;
  std::string publicHost_;
  unsigned short ingressPort_ = 0;
};

}  // namespace halvern::testing
