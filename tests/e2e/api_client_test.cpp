// apiRequest against the stand-in server: the headers it sends, how replies
// and failures come back.
#include "api/api_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "api/auth_errors.hpp"
#include "core/json.hpp"
#include "support/process.hpp"

namespace halvern::testing {
namespace {

// Drives ApiClient against a DevServer that belongs to the fixture, so what a test leaves on the
// server does not reach the next one. A test may first plant a reply with force(), then sends
// through call(), and checks both ends: the Error and decoded value that come back, and, through
// lastRequest(), what the server received. Typed decoding goes through requestInto and a decode
// function like Probe's instead.
struct Probe {
  std::string value;
  static Error decode(const json::value& v, Probe& out) {
    return JsonFields(v, "Probe").read("latest_version", out.value).error();
  }
};

class ApiClientTest : public ::testing::Test {
 protected:
  // Runs one request on a fresh loop, the way commands do.
  Error call(std::string server, std::string token, std::string method, std::string path,
             std::optional<json::value> body, json::value* out) {
    asio::io_context io;
    WorkerPool pool(2);
    ApiClient api(pool);
    // Declared before the loop runs because the completion handler writes to it by reference;
    // run() returns only once the coroutine has finished, so it is set by then.
    Error result;
    asio::co_spawn(io, api.request(server, token, method, path, std::move(body), out),
                   [&](std::exception_ptr, Error e) { result = e; });
    io.run();
    return result;
  }
  json::value lastRequest() {
    auto all = parseJSON(server.testRequest("GET", "/_test/requests"));
    // Needs at least one earlier request, since back() on an empty array is undefined.
    return all->as_array().back();
  }
  void force(const std::string& path, int status, const std::string& body) {
    // The body travels as a JSON string, so even a malformed reply such as `{not json` survives
    // the encoding.
    json::object o{{"path", path}, {"status", status}, {"body", body}};
    server.testRequest("POST", "/_test/force", encodeJSON(o));
  }

  DevServer server{{"--token", "good-token", "--latest-version", "9.9.9"}};
};

TEST_F(ApiClientTest, SendsVersionAndBearerHeadersAndJoinsPaths) {
  json::value out;
  // The base URL ends in two slashes and the path starts with one, yet the server must see a
  // single slash.
  ASSERT_FALSE(call(server.apiURL() + "//", "good-token", "GET", "/v1/tunnels", std::nullopt, &out));
  auto req = lastRequest();
  EXPECT_EQ(req.at("target").as_string(), "/v1/tunnels");
  // A literal, so it has to change together with the version the client sends.
  EXPECT_EQ(req.at("headers").at("x-halvern-version").as_string(), "0.3.15");
  EXPECT_EQ(req.at("headers").at("authorization").as_string(), "Bearer good-token");
  EXPECT_EQ(req.at("headers").as_object().count("content-type"), 0u);
  EXPECT_TRUE(out.at("http").is_array());

  json::object body{{"a", "<b>"}};
  ASSERT_FALSE(call(server.apiURL(), "", "GET", "/v1/version", json::value(body), nullptr));
  req = lastRequest();
  EXPECT_EQ(req.at("headers").as_object().count("authorization"), 0u);
  EXPECT_EQ(req.at("headers").at("content-type").as_string(), "application/json");
  // Compares the raw text, because parsing it would hide that `<` and `>` are sent escaped.
  EXPECT_EQ(req.at("body").as_string(), R"({"a":"\u003cb\u003e"})");
}

TEST_F(ApiClientTest, ErrorRepliesBecomeStatusErrors) {
  // An empty body gives the status line as the message; otherwise the body is used with its
  // trailing newline removed, and JSON is not unpacked.
  struct Case {
    int status;
    std::string body;
    std::string message;
  } cases[] = {
      {404, "", "404 Not Found"},
      {409, "tunnel limit reached\n", "tunnel limit reached"},
      {500, "{\"error\":\"x\"}", "{\"error\":\"x\"}"},
  };
  for (const auto& c : cases) {
    force("/v1/tunnels", c.status, c.body);
    Error err = call(server.apiURL(), "good-token", "GET", "/v1/tunnels", std::nullopt, nullptr);
    auto* status = errorAs<APIStatusError>(err);
    ASSERT_NE(status, nullptr) << c.status;
    EXPECT_EQ(status->StatusCode, c.status);
    EXPECT_EQ(err.message(), c.message);
  }
  // Expects the server's own refusal, so the forced 500 must not outlast the request that consumed
  // it.
  Error denied = call(server.apiURL(), "wrong", "GET", "/v1/tunnels", std::nullopt, nullptr);
  EXPECT_EQ(denied.message(), "invalid agent token");
  EXPECT_EQ(classifyTerminalAuthError(denied).message(),
            "token is invalid; run `halvern login <agent-token>` with a valid token");
  Error missing = call(server.apiURL(), "", "GET", "/v1/tunnels", std::nullopt, nullptr);
  EXPECT_EQ(classifyTerminalAuthError(missing).message(), "token is missing; run `halvern login <agent-token>`");
}

TEST_F(ApiClientTest, EmptyAndMalformedSuccessBodies) {
  force("/v1/version", 200, "");
  // A sentinel: an empty 200 reply counts as success and must leave the caller's value alone.
  json::value out = "untouched";
  ASSERT_FALSE(call(server.apiURL(), "", "GET", "/v1/version", std::nullopt, &out));
  EXPECT_EQ(out.as_string(), "untouched");

  force("/v1/version", 200, "{not json");
  EXPECT_TRUE(call(server.apiURL(), "", "GET", "/v1/version", std::nullopt, &out));

  // A reply without `out` is not decoded at all.
  force("/v1/version", 200, "{not json");
  EXPECT_FALSE(call(server.apiURL(), "", "GET", "/v1/version", std::nullopt, nullptr));
}

TEST_F(ApiClientTest, TypedDecodingAndTransportErrors) {
  asio::io_context io;
  WorkerPool pool(2);
  ApiClient api(pool);
  Probe probe;
  Error err;
  asio::co_spawn(io, api.requestInto(server.apiURL(), "", "GET", "/v1/version", std::nullopt, probe),
                 [&](std::exception_ptr, Error e) { err = e; });
  io.run();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(probe.value, "9.9.9");

  // Nothing listens on port 1: the transport error names the method and URL.
  Error refused = call("http://127.0.0.1:1", "", "GET", "/v1/version", std::nullopt, nullptr);
  ASSERT_TRUE(refused);
  // rfind from position 0 is a prefix test, which leaves the system's own wording after the URL
  // unchecked.
  EXPECT_EQ(refused.message().rfind("Get \"http://127.0.0.1:1/v1/version\": ", 0), 0u) << refused.message();
  // No reply arrived, so there is no status to report, and callers can tell this from a refusal by
  // the server.
  EXPECT_EQ(errorAs<APIStatusError>(refused), nullptr);
}

}  // namespace
}  // namespace halvern::testing
