// halvern-devserver: a stand-in for the Halvern API server, for tests and the
// demo. It prints one "<name> <url>" line per listener and then "ready".
#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <csignal>
#include <iostream>

#include "agent_hub.hpp"
#include "api_routes.hpp"
#include "cli/flag_set.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "download_routes.hpp"
#include "http_server.hpp"
#include "private_hub.hpp"
#include "private_routes.hpp"
#include "server_state.hpp"
#include "stun_responder.hpp"
#include "threads.hpp"

namespace {

// Command-line settings, filled in by parseOptions and read only by main and
// versionReplyFromOptions. Port 0 in an address lets the system pick a free port, so main prints
// the addresses it really got.
struct DevOptions {
  std::string listen = "127.0.0.1:0";
  halvern::StringListFlag tokens;
  std::string latestVersion;
  std::string versionFile;
  int versionDelayMS = 0;
  halvern::StringListFlag stunServers;
  halvern::StringListFlag relayNodes;
  halvern::StringListFlag downloads;
  bool testControls = false;
  std::string privateServicesFile;
  halvern::StringListFlag stunListen;  // 127.0.0.1:0 when none is given
  std::string ingressListen = "127.0.0.1:0";
  std::string downloadsDir;
};

// Ties each flag to its field by address, so o has to stay in place until parse returns. listen
// and ingressListen hand in their own current value as the default, which keeps those addresses
// written in DevOptions alone. A returned error makes main print it and exit with 2.
halvern::Error parseOptions(int argc, char** argv, DevOptions& o) {
  halvern::FlagSet flags("halvern-devserver");
  flags.stringFlag("listen", &o.listen, o.listen, "API listen address host:port");
  flags.stringListFlag("token", &o.tokens, "accepted agent token (repeatable; none accepts any)");
  flags.stringFlag("latest-version", &o.latestVersion, "0.3.15", "latest_version of GET /v1/version");
  flags.stringFlag("version-file", &o.versionFile, "", "JSON file with the whole GET /v1/version reply");
  flags.intFlag("version-delay-ms", &o.versionDelayMS, 0, "artificial delay of GET /v1/version");
  flags.stringListFlag("stun-server", &o.stunServers, "stun_servers entry of GET /v1/version (repeatable)");
  flags.stringListFlag("relay-node", &o.relayNodes,
                       "relay node NAME=URL listed by GET /v1/version (repeatable; NAME! for a disabled node)");
  flags.stringListFlag("download", &o.downloads, "downloads entry KEY=URL of GET /v1/version (repeatable)");
  flags.stringFlag("private-services", &o.privateServicesFile, "", "JSON file seeding GET /v1/private/services");
  flags.stringListFlag("stun-listen", &o.stunListen,
                       "STUN responder UDP address host:port (repeatable, for clients that compare two servers' "
                       "answers; default 127.0.0.1:0)");
  flags.boolFlag("test-controls", &o.testControls, false, "enable the /_test/ routes");
  flags.stringFlag("ingress-listen", &o.ingressListen, o.ingressListen, "public HTTP ingress address host:port");
  flags.stringFlag("downloads-dir", &o.downloadsDir, "",
                   "directory of client builds named by platform key, served under /downloads/ with their .sha256");
  return flags.parse(std::vector<std::string>(argv + 1, argv + argc));
}

// Splits at the last colon, because an IPv6 host has colons of its own: "[::1]:8080" gives the
// host "[::1]", stripped to "::1", and port 8080. Names are not resolved: "localhost:80" throws,
// as does a port that is no number, so call it inside a try block as main does.
boost::asio::ip::tcp::endpoint parseEndpoint(const std::string& text) {
  auto colon = text.rfind(':');
  std::string host = text.substr(0, colon);
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  auto port = static_cast<unsigned short>(std::stoi(text.substr(colon + 1)));
  return {boost::asio::ip::make_address(host), port};
}

std::pair<std::string, std::string> splitPair(const std::string& text) {
  auto eq = text.find('=');
  if (eq == std::string::npos) return {text, ""};
  return {text.substr(0, eq), text.substr(eq + 1)};
}

// Builds the version reply from the single flags. The private routes also read stun_servers and
// latest_version out of it, so these keys serve more than one endpoint.
boost::json::object versionReplyFromOptions(const DevOptions& o) {
  boost::json::array stun, relays;
  boost::json::object downloads;
  for (const auto& s : o.stunServers.values()) stun.push_back(boost::json::string(s));
  for (const auto& r : o.relayNodes.values()) {
    auto [name, url] = splitPair(r);
    bool enabled = name.empty() || name.back() != '!';
    if (!enabled) name.pop_back();
    relays.push_back(boost::json::object{{"node_id", name},
                                         {"region", "local"},
                                         {"name", name},
                                         {"api_url", url},
                                         {"http_domain", ""},
                                         {"tcp_host", "127.0.0.1"},
                                         {"stun_servers", boost::json::array{}},
                                         {"enabled", enabled}});
  }
  for (const auto& d : o.downloads.values()) {
    auto [key, url] = splitPair(d);
    // A key given twice keeps the last URL, whereas repeated stun servers and relay nodes are all
    // listed.
    downloads[key] = url;
  }
  return boost::json::object{{"latest_version", o.latestVersion},
                             {"stun_servers", std::move(stun)},
                             {"relay_nodes", std::move(relays)},
                             {"downloads", std::move(downloads)}};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace devserver;
  // By default a write to a closed pipe or socket can end the process with this signal; ignored,
  // the write returns an error instead.
  std::signal(SIGPIPE, SIG_IGN);
  // Message bodies of several MiB come and go all the time: keep that memory
  // in the heap instead of mapping and faulting it in anew for each one.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  // Freed memory at the top of the heap goes back to the system only beyond 256 MiB. Without this,
  // buffers kept off mmap by the line above could still be returned and faulted in again.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  DevOptions opts;
  if (auto err = parseOptions(argc, argv, opts)) {
    std::cerr << "halvern-devserver: " << err.message() << "\n";
    return 2;
  }
  ServerState state;
  for (const auto& t : opts.tokens.values()) state.tokens.insert(t);
  state.testControls = opts.testControls;
  state.versionDelayMS = opts.versionDelayMS;
  state.downloadsDir = opts.downloadsDir;
  state.versionReply = versionReplyFromOptions(opts);
  // The file replaces the whole reply and is not merged: with it, --latest-version, --stun-server,
  // --relay-node and --download have no effect on versionReply.
  if (!opts.versionFile.empty()) {
    auto text = halvern::readWholeFile(opts.versionFile);
    // A read error is carried over into the parse result, so the one check below covers an
    // unreadable file, bad JSON and JSON that is not an object.
    auto parsed = text ? halvern::parseJSON(*text) : halvern::Result<json::value>(text.error());
    if (!parsed || !parsed->is_object()) {
      std::cerr << "halvern-devserver: bad --version-file\n";
      return 2;
    }
    state.versionReply = parsed->get_object();
  }

  // An empty path skips the load, and error is declared here so that it is still in scope for the
  // message.
  if (std::string error;
      !opts.privateServicesFile.empty() && !loadPrivateServices(opts.privateServicesFile, state, error)) {
    std::cerr << "halvern-devserver: bad --private-services: " << error << "\n";
    return 2;
  }

  // One thread: see threads.hpp for who runs where.
  asio::io_context io(1);
  // Must come before the context below and the coroutines spawned later, which take
  // executors().hub. That one is a strand; the second is the plain executor of io.
  executors() = Executors{asio::make_strand(io), io.get_executor()};
  // The executors go before the io_context they belong to, on every return.
  struct ForgetExecutors {
    ~ForgetExecutors() { executors() = Executors{}; }
  } forgetExecutors;
  auto ctx = halvern::Context::background(executors().hub);
  Router router;
  addAPIRoutes(router, state);
  addDownloadRoutes(router, state);
  addTestRoutes(router, state);
  addPrivateRoutes(router, state);
  AgentHub hub(state);
  // Its constructor puts handlers into hub that hold its address, so it has to stay in place for
  // as long as io.run() delivers agent messages.
  PrivateHub privateHub(hub);
  addPrivateHubRoutes(router, privateHub);
  addAgentRoutes(router, hub);
  addTunnelRoutes(router, hub, executors().hub, ctx);
  addAgentTestRoutes(router, hub);
  // The ingress route matches any method and path, so it gets a router of its own; sharing one
  // would mix it with the API paths.
  Router ingressRouter;
  addIngressRoutes(ingressRouter, hub);
  tcp::acceptor ingress(io);

  tcp::acceptor acceptor(io);
  try {
    auto endpoint = parseEndpoint(opts.listen);
    acceptor.open(endpoint.protocol());
    // Has to be set before bind to count. It lets a restarted server take a fixed port again while
    // old connections linger in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    auto ingressEndpoint = parseEndpoint(opts.ingressListen);
    ingress.open(ingressEndpoint.protocol());
    ingress.set_option(tcp::acceptor::reuse_address(true));
    ingress.bind(ingressEndpoint);
    ingress.listen();
  } catch (const std::exception& e) {
    std::cerr << "halvern-devserver: listen " << opts.listen << ": " << e.what() << "\n";
    return 1;
  }
  // Asked of the socket and not taken from the option, since with port 0 only the bound socket
  // knows its port.
  auto local = acceptor.local_endpoint();
  std::string host = local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string();
  // One line per responder: "stun" for the first, "stun2", "stun3" ... after it.
  std::vector<std::string> stunListen = opts.stunListen.values();
  if (stunListen.empty()) stunListen.push_back("127.0.0.1:0");
  std::vector<std::shared_ptr<boost::asio::ip::udp::socket>> stunResponders;
  for (size_t i = 0; i < stunListen.size(); ++i) {
    try {
      auto stunEndpoint = parseEndpoint(stunListen[i]);
      auto stun = startSTUNResponder(io, {stunEndpoint.address(), stunEndpoint.port()}, ctx);
      std::cout << "stun" << (i == 0 ? std::string() : std::to_string(i + 1)) << " "
                << stun->local_endpoint().address().to_string() << ":" << stun->local_endpoint().port() << "\n";
      stunResponders.push_back(std::move(stun));
    } catch (const std::exception& e) {
      std::cerr << "halvern-devserver: stun listen " << stunListen[i] << ": " << e.what() << "\n";
      return 1;
    }
  }
  // Set before io.run(), so a coroutine that reads the port finds the bound one and not 0.
  hub.ingressPort = ingress.local_endpoint().port();
  // endl flushes, which matters when stdout is a pipe: a parent process waiting for "ready" would
  // otherwise see nothing while the text sits in the buffer. Both acceptors listen by now, so
  // early connections queue until the accept loops run.
  std::cout << "api http://" << host << ":" << local.port() << "\n"
            << "http-ingress http://" << hub.ingressHost << ":" << hub.ingressPort << "\n"
            << "ready" << std::endl;
  // Spawning only queues the coroutines; nothing runs before io.run() below.
  asio::co_spawn(executors().hub, serveHTTP(ingress, ingressRouter, ctx), asio::detached);
  asio::co_spawn(executors().hub, hub.sweepLoop(ctx), asio::detached);

  asio::co_spawn(executors().hub, serveHTTP(acceptor, router, ctx), asio::detached);
  asio::signal_set signals(executors().hub, SIGINT, SIGTERM);
  // Fires once, for the first signal. The stop makes run() return without waiting for unfinished
  // coroutines, so work that the cancel merely queues may not run.
  signals.async_wait([&](const boost::system::error_code&, int) {
    ctx->cancel();
    io.stop();
  });
  io.run();
  return 0;
}
