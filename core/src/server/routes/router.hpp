// The LAN server's router: the student API routes, the live channel's route, the
// find-server page, the media folder under "/cbt-assets" and the student application for
// every other path, all inside the cross-origin layer. Holds no state of its own.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "lib/runtime.hpp"
#include "server/http.hpp"

namespace quorvex {

class HostState;
using SharedState = std::shared_ptr<HostState>;

// Answers one request. HEAD gets the GET answer with its body; the server drops the body.
asio::awaitable<HttpResponse> route_request(SharedState state, HttpRequest request);

// What answers a request on the LAN server: route_request, or a test's own handler.
using Router = asio::awaitable<HttpResponse> (*)(SharedState state, HttpRequest request);

// The headers the cross-origin layer puts on every response that is not an OPTIONS answer.
void add_cors_headers(HttpResponse& response);

// The path of a request target (origin or absolute form) without query; "/" when empty.
std::string_view target_path(std::string_view target);

// For a request to a route that reads a JSON body, that route's 415 judged from the headers
// alone (so the body's size need not be known); nothing for every other request.
std::optional<HttpResponse> body_type_refusal(const HttpRequest& head);

// For a save or a submission, the 401 its head already earns (no token, or one that does not
// own the path's session), so its body is never read; nothing for every other request.
std::optional<HttpResponse> session_refusal(const HostState& state, const HttpRequest& head);

// GET "/v2/live": the refusal for a request that is not a valid WebSocket upgrade, or
// nothing when it is one.
std::optional<HttpResponse> live_upgrade_refusal(const HttpRequest& request);

}  // namespace quorvex
