/*
 * Publishes one directory of builds over HTTP and produces the name-to-URL map that announces
 * them. A request's last path part is checked as a plain name before it is joined to the
 * directory; then either a checksum line is computed or the file is streamed. Short text replies
 * go back through RouteResult for the server to write, while a file is written straight to the
 * connection and the result is marked as taken over.
 */
#include "download_routes.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/file_body.hpp>
#include <filesystem>
#include <fstream>

#include "api_routes.hpp"
#include "core/crypto.hpp"
#include "core/strings.hpp"

namespace devserver {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kChecksumSuffix = ".sha256";

// A plain file name inside the directory; nothing that climbs out of it.
bool safeName(std::string_view name) {
  // Joining an absolute path with fs::path's operator/ discards the left side, so refusing '/'
  // also stops a name from replacing the directory.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool isRegularFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Hashes in 1 MiB pieces so that memory use does not grow with the file. A 2.5 MiB file takes
// three reads; the last is short, and gcount() limits what is hashed.
std::string sha256OfFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  halvern::Sha256Stream hash;
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    hash.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  return hash.finishHex();
}

}  // namespace

json::object announcedDownloads(const std::string& dir, const std::string& baseURL) {
  json::object out;
  std::error_code ec;
  // With the error_code, a directory that cannot be opened yields no entries and so an empty
  // object.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (!isRegularFile(entry.path()) || halvern::endsWith(name, kChecksumSuffix) || !safeName(name)) continue;
    // baseURL carries no trailing slash, because kDownloadsPath starts with one.
    out[name] = baseURL + kDownloadsPath + name;
  }
  return out;
}

void addDownloadRoutes(Router& router, ServerState& state) {
  // Without a directory no route exists, and such requests are matched against the remaining ones.
  if (state.downloadsDir.empty()) return;
  std::string route = std::string(kDownloadsPath) + "*";
  router.add("GET", route, recorded(state, [&state](RouteContext& rc) -> asio::awaitable<RouteResult> {
               std::string target(rc.request.target());
               // The router matched this prefix already, so the target is at least that long.
               std::string name = target.substr(std::string_view(kDownloadsPath).size());
               name = name.substr(0, name.find('?'));
               fs::path dir(state.downloadsDir);
               if (!safeName(name))
                 co_return RouteResult{textResponse(rc.request, http::status::not_found, "not found\n")};
               // A stored checksum file wins: for "app.sha256" the line is computed only when that
               // file is absent and "app" exists.
               if (!isRegularFile(dir / name) && halvern::endsWith(name, kChecksumSuffix)) {
                 std::string build = name.substr(0, name.size() - kChecksumSuffix.size());
                 if (!isRegularFile(dir / build)) {
                   co_return RouteResult{textResponse(rc.request, http::status::not_found, "not found\n")};
                 }
                 co_return RouteResult{
                     textResponse(rc.request, http::status::ok, sha256OfFile(dir / build) + "  " + build + "\n")};
               }
               // Streamed from the file: builds may be hundreds of MiB.
               http::response<http::file_body> res{http::status::ok, rc.request.version()};
               boost::system::error_code ec;
               res.body().open((dir / name).c_str(), beast::file_mode::scan, ec);
               // On POSIX systems a directory can be opened for reading too, so a successful open
               // alone does not prove a regular file.
               if (ec || !isRegularFile(dir / name)) {
                 co_return RouteResult{textResponse(rc.request, http::status::not_found, "not found\n")};
               }
               res.set(http::field::content_type, "application/octet-stream");
               // The server loop ends once a route has taken over, so no further request can
               // follow on this connection.
               res.keep_alive(false);
               res.prepare_payload();
               co_await http::async_write(rc.stream, res, asio::redirect_error(asio::use_awaitable, ec));
               rc.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
               RouteResult taken;
               taken.tookOver = true;
               co_return taken;
             }));
}

}  // namespace devserver
