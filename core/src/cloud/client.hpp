// The host's one channel to the cloud service: a GraphQL client built afresh for each
// command, holding a copy of the endpoint and the bearer token as Shell had them. Every
// request carries the client's fixed headers and a 30 s limit; nothing is retried,
// cached or logged (the token and passwords never reach a log line).
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/error.hpp"
#include "lib/runtime.hpp"

namespace quorvex {
class Shell;
}

namespace quorvex::cloud {

inline constexpr std::string_view client_app_header = "X-Client-App";
inline constexpr std::string_view client_app = "quorvex-v2";
inline constexpr std::string_view app_version_header = "X-App-Version";
inline constexpr std::string_view app_version = "2.1.2";
inline constexpr std::chrono::seconds request_limit{30};
inline constexpr std::chrono::seconds probe_limit{4};

// Connections, name lookups and TLS sessions kept for one client's requests, so the
// operations of one command reuse them. Opaque; shared by the client's copies.
class ConnectionCache;

struct CloudClient {
    std::string endpoint;
    std::optional<std::string> token;
    // Set by cloud_client; without it each request opens a connection of its own.
    std::shared_ptr<ConnectionCache> connections{};
};

// Copies the endpoint, then the token, each under its own lock.
CloudClient cloud_client(const Shell& shell);

// POSTs {"query", "variables"} and answers the reply's data value, or the error texts of
// the envelope rules ("graphql error: ...", "graphql: empty data", a transport or decoding
// failure). The status code is not looked at. Blocking work runs on the blocking pool.
// Null variables are sent as {}. An endpoint that is not an http(s) URL, or a token that is
// not a valid header value, fails before anything is sent.
asio::awaitable<Result<nlohmann::json>> graphql_post(CloudClient client, std::string query, nlohmann::json variables);

// The member at `path` of a data value; nothing when a step is absent or not an object.
// A present null at the end is returned as null.
std::optional<nlohmann::json> member(const nlohmann::json& data, std::initializer_list<std::string_view> path);
// As member(), failing with "missing " + the dotted path.
Result<nlohmann::json> required_member(const nlohmann::json& data, std::initializer_list<std::string_view> path);

// true as soon as any HTTP reply head arrives within 4 s; never sends the token.
asio::awaitable<bool> connectivity(CloudClient client);

}  // namespace quorvex::cloud
