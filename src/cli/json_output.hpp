#pragma once
// The machine form of the read-only commands (--json): one JSON document on
// standard output whose first member is "schema", and every failure as
// {"schema": 1, "error": "..."} with exit status 1, also those that the
// human form only reports as a notice.
#include <boost/json/object.hpp>
#include <string>
#include <vector>

#include "cli/flag_set.hpp"
#include "core/error.hpp"

namespace halvern {

// Raised when a document changes in a way that breaks its readers.
inline constexpr int kJsonSchemaVersion = 1;
inline constexpr const char* kJsonFlag = "json";
inline constexpr const char* kJsonFlagHelp = "print one JSON document on standard output";

// Adds --json and parses args. A parse error is returned, written as the
// error document when --json (or --json=true) stands anywhere before "--",
// also after the flag that failed.
Error parseFlagsWithJson(FlagSet& flags, const std::vector<std::string>& args, bool& asJson);

// Writes {"schema": 1, members...} with two-space indentation.
void writeJsonDocument(const boost::json::object& members);

// Writes the error document and returns err, so that the command fails.
Error writeJsonError(Error err);

}  // namespace halvern
