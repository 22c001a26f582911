/*
 * Writes one "http_response" message as a line of JSON, appending to a single string from start to
 * end. encodeHttpResponse goes over the headers once for the joined values and, if a name
 * repeated, a second time for the separate ones. The helpers take an index and rescan the list, so
 * grouping needs no map and keeps the order of first appearance. Names are compared exactly.
 */
#include "tunnel/http_response_encoder.hpp"

#include "core/encoding.hpp"
#include "core/json_string.hpp"

namespace halvern {

namespace {

// Whether the name at index i was already written with an earlier entry.
bool seenBefore(const HeaderList& headers, std::size_t i) {
  for (std::size_t j = 0; j < i; ++j) {
    if (headers[j].first == headers[i].first) return true;
  }
  return false;
}

// Counts from i onward, so the number is the full one only when i is the name's first entry;
// callers rule out later ones with seenBefore.
std::size_t occurrences(const HeaderList& headers, std::size_t i) {
  std::size_t n = 0;
  for (std::size_t j = i; j < headers.size(); ++j) n += headers[j].first == headers[i].first;
  return n;
}

void appendJoinedValues(std::string& out, const HeaderList& headers, std::size_t i, std::string& scratch) {
  // A single value, the usual case, is written without a detour through scratch.
  if (occurrences(headers, i) == 1) {
    appendJSONString(out, headers[i].second);
    return;
  }
  // The buffer belongs to the caller and keeps its capacity from one repeated header to the next.
  scratch.clear();
  for (std::size_t j = i; j < headers.size(); ++j) {
    if (headers[j].first != headers[i].first) continue;
    if (j != i) scratch += ", ";
    scratch += headers[j].second;
  }
  appendJSONString(out, scratch);
}

void appendValueList(std::string& out, const HeaderList& headers, std::size_t i) {
  out += '[';
  for (std::size_t j = i; j < headers.size(); ++j) {
    if (headers[j].first != headers[i].first) continue;
    if (j != i) out += ',';
    appendJSONString(out, headers[j].second);
  }
  out += ']';
}

}  // namespace

std::string encodeHttpResponse(std::string_view requestID, int status, const HeaderList& headers,
                               std::string_view body) {
  std::size_t headerBytes = 0;
  for (const auto& [name, value] : headers) headerBytes += name.size() + value.size() + 8;
  std::string text;
  // Only an estimate to spare reallocations; escapes may still make the text grow. The last term
  // is the exact padded base64 length: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  text.reserve(96 + requestID.size() + 2 * headerBytes + (body.size() + 2) / 3 * 4);
  text += R"({"type":"http_response","request_id":)";
  appendJSONString(text, requestID);
  text += R"(,"status":)";
  text += std::to_string(status);
  text += R"(,"headers":{)";
  bool first = true, repeats = false;
  std::string scratch;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (seenBefore(headers, i)) {
      repeats = true;
      continue;
    }
    if (!first) text += ',';
    first = false;
    appendJSONString(text, headers[i].first);
    text += ':';
    appendJoinedValues(text, headers, i, scratch);
  }
  text += '}';
  if (repeats) {
    text += R"(,"header_values":{)";
    first = true;
    for (std::size_t i = 0; i < headers.size(); ++i) {
      // Takes each repeated name once, at its first entry. Set-Cookie with "a=1" and "b=2" stands
      // above as "a=1, b=2" and here as ["a=1","b=2"].
      if (seenBefore(headers, i) || occurrences(headers, i) < 2) continue;
      if (!first) text += ',';
      first = false;
      appendJSONString(text, headers[i].first);
      text += ':';
      appendValueList(text, headers, i);
    }
    text += '}';
  }
  text += R"(,"body_b64":")";
  appendBase64(text, body);
  // The line break ends the message.
  text += "\"}\n";
  return text;
}

}  // namespace halvern
