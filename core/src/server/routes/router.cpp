/*
 * Turns each HTTP request into a response by matching its raw path against the fixed route table
 * in order and awaiting the matching handler, with CORS headers added to every answer except
 * preflights. A path that fits a route only under another method gets a 405 whose Allow header
 * lists the methods that fit. Paths under the media prefix are served as files on the blocking
 * pool, and every other path falls through to the student app. The same table drives checks that
 * need only the request's head: the JSON body type, session token ownership and WebSocket
 * handshake headers.
 */
#include "server/routes/router.hpp"

#include <cstdlib>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/routes/api.hpp"
#include "server/routes/handlers.hpp"
#include "server/routes/static_files.hpp"
#include "server/routes/student_app.hpp"
#include "state.hpp"

namespace quorvex {

namespace {

// One value per entry of `routes`; `dispatch` switches on it to pick the handler.
enum class RouteId {
    health,
    hall,
    identify,
    signup,
    exams,
    exam,
    start,
    answers,
    submit,
    live,
    find_server,
};

struct Route {
    std::string_view method;   // a GET route also answers HEAD
    std::string_view pattern;  // ":id" captures one non-empty segment
    RouteId id;
};

// Order matters: `route_inner` takes the first entry whose pattern and method both fit. For
// example, POST /v2/exams fits the pattern of the GET entry only, so it adds "GET,HEAD" to the
// Allow list and ends in a 405.
constexpr Route routes[] = {
    {"GET", "/v2/health", RouteId::health},
    {"GET", "/v2/hall", RouteId::hall},
    {"POST", "/v2/student/identify", RouteId::identify},
    {"POST", "/v2/student/signup", RouteId::signup},
    {"GET", "/v2/exams", RouteId::exams},
    {"GET", "/v2/exams/:id", RouteId::exam},
    {"POST", "/v2/exams/:id/start", RouteId::start},
    {"POST", "/v2/sessions/:id/answers", RouteId::answers},
    {"POST", "/v2/sessions/:id/submit", RouteId::submit},
    {"GET", "/v2/live", RouteId::live},
    {"GET", "/find-server.html", RouteId::find_server},
};

// Matched only as a whole segment, so "/cbt-assets" and "/cbt-assets/x" are media paths but
// "/cbt-assetsx" is not.
constexpr std::string_view media_prefix = "/cbt-assets";

// Matches the raw (still encoded) path segment by segment; literals must be equal bytes.
bool match_pattern(std::string_view pattern, std::string_view path, std::string_view& param) {
    while (true) {
        // A match requires both strings to run out in the same round; if either has segments left
        // over, the match fails.
        if (pattern.empty() || path.empty()) return pattern.empty() && path.empty();
        if (pattern.front() != '/' || path.front() != '/') return false;
        pattern.remove_prefix(1);
        path.remove_prefix(1);
        const auto pe = pattern.find('/'), se = path.find('/');
        const std::string_view pseg = pattern.substr(0, pe), seg = path.substr(0, se);
        if (pseg.starts_with(':')) {
            if (seg.empty()) return false;
            param = seg;
        } else if (pseg != seg) {
            return false;
        }
        // The slash is kept on what remains, so the next round's first check sees it.
        pattern = pe == std::string_view::npos ? std::string_view() : pattern.substr(pe);
        path = se == std::string_view::npos ? std::string_view() : path.substr(se);
    }
}

// HEAD is let through wherever GET is allowed, so it reaches the GET handler.
bool method_fits(std::string_view route_method, std::string_view method) {
    return method == route_method || (route_method == "GET" && method == "HEAD");
}

// Scans a comma-separated header value, trimming spaces and tabs and ignoring ASCII case. For
// example, "keep-alive, Upgrade" contains "upgrade".
bool has_token(std::string_view list, std::string_view token) {
    while (true) {
        const auto comma = list.find(',');
        if (iequals_ascii(trim_spaces_and_tabs(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

HttpResponse method_not_allowed(std::string allow) {
    HttpResponse r = HttpResponse::empty(405);
    r.headers.emplace_back("allow", std::move(allow));
    return r;
}

// Answers any preflight with permission for every origin, method and header. The Vary header names
// the request headers this answer depends on.
HttpResponse preflight() {
    HttpResponse r = HttpResponse::empty(200);
    r.headers.emplace_back("access-control-allow-origin", "*");
    r.headers.emplace_back("vary", "origin, access-control-request-method, access-control-request-headers");
    r.headers.emplace_back("access-control-allow-methods", "*");
    r.headers.emplace_back("access-control-allow-headers", "*");
    return r;
}

// File work belongs on the blocking pool, not on a server worker.
asio::awaitable<HttpResponse> media_on_pool(std::filesystem::path root, std::string rest, HttpRequest request) {
    co_return serve_media_file(root, rest, request);
}

asio::awaitable<HttpResponse> serve_media(SharedState state, const HttpRequest& request, std::string_view rest) {
    // Any other method on a media path gets a 405 allowing GET and HEAD.
    if (request.method != "GET" && request.method != "HEAD") co_return method_not_allowed("GET,HEAD");
    std::filesystem::path root = state->assetsDir;
    std::string rest_copy(rest);
    HttpRequest copy;  // everything but the body, which a file answer never reads
    copy.method = request.method;
    copy.target = request.target;
    copy.path = request.path;
    copy.headers = request.headers;
    auto task = media_on_pool(std::move(root), std::move(rest_copy), std::move(copy));
    // Runs the file work on the blocking pool and resumes this coroutine with its response once it
    // finishes.
    auto op = asio::co_spawn(blocking_pool(), std::move(task), asio::use_awaitable);
    HttpResponse response = co_await std::move(op);
    co_return response;
}

// `param` is already percent-decoded, and it is empty for routes whose pattern has no ":id".
asio::awaitable<HttpResponse> dispatch(RouteId id, SharedState state, const HttpRequest& request, std::string param) {
    switch (id) {
        case RouteId::health: {
            auto op = health_check(state);
            HttpResponse r = co_await std::move(op);
            co_return r;
        }
        case RouteId::hall: {
            auto op = hall_status(state);
            HttpResponse r = co_await std::move(op);
            co_return r;
        }
        case RouteId::identify: {
            auto op = identify_student(state, request);
            HttpResponse r = co_await std::move(op);
            co_return r;
        }
        case RouteId::signup: {
            auto op = student_signup(state, request);
            HttpResponse r = co_await std::move(op);
            co_return r;
        }
        case RouteId::exams: {
            auto op = list_student_exams(state, request);
            HttpResponse r = co_await std::move(op);
            co_return r;
        }
        case RouteId::exam: {
            auto op = get_student_exam(state, request, std::move(param));
            HttpResponse r = co_await std::move(op);
            co_return r;
        }
        case RouteId::start: {
            auto op = start_exam(state, request, std::move(param));
            HttpResponse r = co_await std::move(op);
            co_return r;
        }
        case RouteId::answers: {
            auto op = autosave_answers(state, request, std::move(param));
            HttpResponse r = co_await std::move(op);
            co_return r;
        }
        case RouteId::submit: {
            auto op = submit_session(state, request, std::move(param));
            HttpResponse r = co_await std::move(op);
            co_return r;
        }
        case RouteId::live: {
            // A valid upgrade is taken over by the server before routing; one that gets
            // here arrived where the connection cannot be handed over.
            if (auto refusal = live_upgrade_refusal(request)) co_return std::move(*refusal);
            co_return HttpResponse::text(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
        }
        case RouteId::find_server:
            co_return find_server_page();
    }
    // Reached only if `id` holds a value outside the enumerators, since every case returns.
    std::abort();
}

// Checks routes first, then the media prefix, and last falls back to the student app.
asio::awaitable<HttpResponse> route_inner(SharedState state, const HttpRequest& request) {
    const std::string_view path = request.path;
    std::string allow;
    for (const Route& route : routes) {
        std::string_view raw_param;
        if (!match_pattern(route.pattern, path, raw_param)) continue;
        if (!method_fits(route.method, request.method)) {
            // Each route that fits the path but not the method adds its methods, joined by commas,
            // to the Allow header of the eventual 405.
            if (!allow.empty()) allow += ',';
            allow += route.method == "GET" ? "GET,HEAD" : std::string(route.method);
            continue;
        }
        std::string param;
        // A capture is never empty, so an empty `raw_param` means the route has no ":id".
        if (!raw_param.empty()) {
            auto decoded = percent_decode(raw_param);
            // When `percent_decode` gives nothing, the request is refused here and the handler
            // never runs.
            if (!decoded) co_return HttpResponse::text(400, "Invalid URL: Cannot decode path parameter `id`");
            param = std::move(*decoded);
        }
        auto op = dispatch(route.id, state, request, std::move(param));
        HttpResponse r = co_await std::move(op);
        co_return r;
    }
    if (!allow.empty()) co_return method_not_allowed(std::move(allow));

    // `rest` is either empty or begins with "/". The index is in range because, in that branch,
    // the path is longer than the prefix.
    if (path == media_prefix || (path.starts_with(media_prefix) && path[media_prefix.size()] == '/')) {
        auto op = serve_media(state, request, path.substr(media_prefix.size()));
        HttpResponse r = co_await std::move(op);
        co_return r;
    }
    // Any path no route or media rule claims ends here, including unknown "/v2" paths.
    co_return serve_student_app(request);
}

}  // namespace

// Appends to an existing Vary value rather than replacing it. For example, "accept-encoding"
// becomes "accept-encoding, origin, access-control-request-method,
// access-control-request-headers".
void add_cors_headers(HttpResponse& response) {
    response.set_header("access-control-allow-origin", "*");
    constexpr std::string_view vary = "origin, access-control-request-method, access-control-request-headers";
    if (auto existing = response.header("vary"); existing && !existing->empty()) {
        std::string combined(*existing);
        combined += ", ";
        combined += vary;
        response.set_header("vary", std::move(combined));
    } else {
        response.set_header("vary", std::string(vary));
    }
    response.set_header("access-control-expose-headers", "*");
}

// Preflights return before `add_cors_headers`, since `preflight` already sets its own headers.
asio::awaitable<HttpResponse> route_request(SharedState state, HttpRequest request) {
    // The cross-origin layer answers every OPTIONS itself; nothing behind it sees one.
    if (request.method == "OPTIONS") co_return preflight();
    auto op = route_inner(std::move(state), request);
    HttpResponse response = co_await std::move(op);
    add_cors_headers(response);
    co_return response;
}

std::string_view target_path(std::string_view target) {
    std::string_view p = target;
    if (!p.starts_with('/')) {
        // Absolute form: drop scheme and authority.
        if (const auto scheme = p.find("://"); scheme != std::string_view::npos) {
            p.remove_prefix(scheme + 3);
            const auto start = p.find_first_of("/?#");
            p = start == std::string_view::npos ? std::string_view() : p.substr(start);
        }
    }
    if (const auto q = p.find_first_of("?#"); q != std::string_view::npos) p = p.substr(0, q);
    return p.empty() ? std::string_view("/") : p;
}

// Applies only to the four routes that read a JSON body. The first route that fits by method and
// pattern decides the answer with `json_type_refusal`.
std::optional<HttpResponse> body_type_refusal(const HttpRequest& head) {
    for (const Route& route : routes) {
        const bool reads_json = route.id == RouteId::identify || route.id == RouteId::signup ||
                                route.id == RouteId::answers || route.id == RouteId::submit;
        std::string_view raw_param;
        if (!reads_json || !method_fits(route.method, head.method)) continue;
        if (!match_pattern(route.pattern, head.path, raw_param)) continue;
        // A path the route cannot decode is refused before its body is looked at.
        if (!raw_param.empty() && !percent_decode(raw_param)) return std::nullopt;
        return json_type_refusal(head);
    }
    return std::nullopt;
}

// For the answers and submit routes, the request needs a session token that owns the decoded
// session id. A missing token and a token that does not own the session are refused with different
// messages. An empty result lets the request proceed.
std::optional<HttpResponse> session_refusal(const HostState& state, const HttpRequest& head) {
    for (const Route& route : routes) {
        std::string_view raw_param;
        if (route.id != RouteId::answers && route.id != RouteId::submit) continue;
        if (!method_fits(route.method, head.method) || !match_pattern(route.pattern, head.path, raw_param)) continue;
        const auto session_id = percent_decode(raw_param);
        if (!session_id) return std::nullopt;  // the route's own 400
        const auto token = session_token_from_headers(head.headers);
        if (!token) return ApiError::unauthorized("Missing session token").response();
        if (!state.token_owns_session(*token, *session_id))
            return ApiError::unauthorized("Token does not own this session").response();
        return std::nullopt;
    }
    return std::nullopt;
}

// Checks the handshake headers in order and answers the first that fails. Upgrade must equal
// "websocket" as a whole, ignoring case, while Connection only needs to contain an "upgrade"
// token. The version must be exactly "13", and the key only has to be present.
std::optional<HttpResponse> live_upgrade_refusal(const HttpRequest& request) {
    // A HEAD request passes `method_fits` for the live route but is refused here with a 405.
    if (request.method != "GET") return HttpResponse::text(405, "Request method must be `GET`");
    const auto connection = request.header("connection");
    if (!connection || !has_token(*connection, "upgrade"))
        return HttpResponse::text(400, "Connection header did not include 'upgrade'");
    const auto upgrade = request.header("upgrade");
    if (!upgrade || !iequals_ascii(*upgrade, "websocket"))
        return HttpResponse::text(400, "`Upgrade` header did not include 'websocket'");
    const auto version = request.header("sec-websocket-version");
    if (!version || *version != "13")
        return HttpResponse::text(400, "`Sec-WebSocket-Version` header did not include '13'");
    if (!request.header("sec-websocket-key")) return HttpResponse::text(400, "`Sec-WebSocket-Key` header missing");
    return std::nullopt;
}

}  // namespace quorvex
