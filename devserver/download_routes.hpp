#pragma once
// Client builds for `update`: the files of one directory, served under
// /downloads/ and announced in the "downloads" of GET /v1/version.
#include <string>

#include "http_server.hpp"
#include "server_state.hpp"

namespace devserver {

inline constexpr const char* kDownloadsPath = "/downloads/";

// GET /downloads/NAME: the file NAME of state.downloadsDir. NAME.sha256 is
// the file of that name when there is one, else computed as a sha256sum line.
void addDownloadRoutes(Router& router, ServerState& state);

// Every regular file of the directory but the ".sha256" ones, as
// "NAME": baseURL + "/downloads/NAME" (NAME is the platform key).
json::object announcedDownloads(const std::string& dir, const std::string& baseURL);

}  // namespace devserver
