/*
 * Sends GraphQL requests and reachability probes to the cloud endpoint through libcurl.
 * cloud_client copies the endpoint and token from Shell and gives the client a fresh
 * ConnectionCache. That cache's share handle lets copies of one client, running on several pool
 * threads, reuse connections, name lookups and TLS sessions. graphql_post and connectivity move
 * the blocking transfers, post_now and probe_now, onto the blocking pool. Both transfers validate
 * the endpoint first; post_now also checks the token, collects the reply body and turns it through
 * decode_envelope into the data value or an error text. member and required_member then walk that
 * data.
 */
#include "cloud/client.hpp"

#include <array>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "cloud/curl_request.hpp"
#include "lib/json_reader.hpp"
#include "lib/json_writer.hpp"
#include "shell.hpp"

namespace quorvex::cloud {

// libcurl's share handle with a lock per kind of shared data: a client's copies may run
// requests from several pool threads.
class ConnectionCache {
public:
    ConnectionCache() : share_(curl_share_init()) {
        if (!share_) http_client_failed();
        // curl receives `this` as its user pointer, which is why copying, and with it the implicit
        // move, is unavailable.
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~ConnectionCache() { curl_share_cleanup(share_); }
    ConnectionCache(const ConnectionCache&) = delete;
    ConnectionCache& operator=(const ConnectionCache&) = delete;

    CURLSH* handle() const { return share_; }

private:
    // The access mode is ignored: every lock is exclusive, even for shared reads.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<ConnectionCache*>(user)->locks_[index(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<ConnectionCache*>(user)->locks_[index(data)].unlock();
    }
    static std::size_t index(curl_lock_data data) {
        const auto i = static_cast<std::size_t>(data);
        // Kinds outside the array's range fall back to slot 0's mutex instead of indexing past its
        // end.
        return i < CURL_LOCK_DATA_LAST ? i : 0;
    }

    CURLSH* share_;
    // One mutex per kind of data, so a DNS lookup does not wait on the connection pool.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

namespace {

constexpr std::string_view decoding_error_text = "error decoding response body";

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

// Only absolute http and https URLs with a host; anything else is refused before a socket
// is opened, whatever protocols this libcurl was built with.
bool valid_endpoint(const std::string& endpoint) {
    for (const unsigned char c : endpoint)
        if (c <= 0x20 || c == 0x7f) return false;
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) std::abort();  // out of memory
    if (curl_url_set(url.get(), CURLUPART_URL, endpoint.c_str(), 0) != CURLUE_OK) return false;
    CurlText scheme;
    CurlText host;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK) return false;
    // A URL that parses but has an empty host is refused too.
    if (curl_url_get(url.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK || *host.text == '\0') return false;
    const std::string_view s(scheme.text);
    return s == "http" || s == "https";
}

std::string invalid_endpoint_text(const std::string& endpoint) {
    return "invalid endpoint url (" + endpoint + ")";
}

// The token never appears in the text.
Result<void> check_token(std::string_view token) {
    if (token.find_first_of("\r\n") != std::string_view::npos)
        return fail("invalid bearer token: it holds a line break");
    for (const unsigned char c : token)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return fail("invalid bearer token: it holds a control character");
    return ok();
}

// The client's own header lines, sent by the probe too; only a post adds the token.
std::vector<std::string> fixed_headers() {
    return {std::string(client_app_header) + ": " + std::string(client_app),
            std::string(app_version_header) + ": " + std::string(app_version), "Content-Type: application/json"};
}

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    // Answering the full byte count lets curl go on; the body arrives in chunks that are appended
    // in order.
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

Result<nlohmann::json> decode_envelope(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object()) return fail(std::string(decoding_error_text));
    Json& envelope = *parsed;
    // A null "errors" counts as absent; otherwise every entry must be an object with a string
    // message, or the whole reply is a decoding error. An empty array is no error, and only the
    // first message is reported.
    if (const auto errors = envelope.find("errors"); errors != envelope.end() && !errors->is_null()) {
        if (!errors->is_array()) return fail(std::string(decoding_error_text));
        for (const auto& e : *errors) {
            const auto message = e.is_object() ? e.find("message") : e.end();
            if (!e.is_object() || message == e.end() || !message->is_string())
                return fail(std::string(decoding_error_text));
        }
        if (!errors->empty()) return fail("graphql error: " + errors->front().at("message").get<std::string>());
    }
    const auto data = envelope.find("data");
    // "data" is looked at only after the errors pass, so a reply with both reports the error.
    if (data == envelope.end() || data->is_null()) return fail("graphql: empty data");
    return std::move(*data);
}

Result<nlohmann::json> post_now(const CloudClient& client, const std::string& query, nlohmann::json variables) {
    if (client.token) {
        if (auto checked = check_token(*client.token); !checked) return fail(std::move(checked.error()));
    }
    if (!valid_endpoint(client.endpoint)) return fail(invalid_endpoint_text(client.endpoint));

    nlohmann::json request = nlohmann::json::object();
    request["query"] = query;
    request["variables"] = variables.is_null() ? nlohmann::json::object() : std::move(variables);
    const std::string body = to_json_text(request);

    std::vector<std::string> headers = fixed_headers();
    // The token is appended only here, so the probe never sends it.
    if (client.token) headers.push_back("Authorization: Bearer " + *client.token);

    CurlRequest transfer;
    CURL* c = transfer.set_up(client.endpoint, {.limit = request_limit,
                                                .headers = std::move(headers),
                                                .post_body = &body,
                                                .share = client.connections ? client.connections->handle() : nullptr});
    std::string reply;
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);

    const CURLcode code = curl_easy_perform(c);
    // The status stays 0 when no reply head ever arrived.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // curl's own text may quote the URL or the server; none of it is passed on.
    if (code != CURLE_OK) {
        // Status 0 means nothing came back, so the failure is reported as a sending failure naming
        // the already checked endpoint. A failure after a head, such as a reply cut short, becomes
        // a decoding error. A transfer that succeeds goes to decode_envelope whatever its status.
        if (status == 0) return fail("error sending request for url (" + client.endpoint + ")");
        return fail(std::string(decoding_error_text));
    }
    return decode_envelope(reply);
}

// Status of the latest head; set once the head of a final (non-1xx) reply has ended.
struct HeadWatch {
    int status = 0;
    bool reached = false;
};

// For "HTTP/1.1 100 Continue" the status becomes 100, and its blank line is ignored because it is
// below 200. A later "HTTP/2 200" sets 200, and its blank line marks the head as reached. A status
// line that from_chars cannot read leaves 0.
std::size_t watch_head(char* data, std::size_t size, std::size_t count, void* user) {
    auto* watch = static_cast<HeadWatch*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        const auto space = line.find(' ');
        int status = 0;
        if (space != std::string_view::npos)
            std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
        watch->status = status;
    } else if ((line == "\r\n" || line == "\n") && watch->status >= 200) {
        watch->reached = true;
        // Answering fewer bytes than given makes curl abort the transfer.
        return 0;  // the body is not wanted: stop here
    }
    return size * count;
}

// Any body byte that still arrives aborts the transfer.
std::size_t refuse_body(char*, std::size_t, std::size_t, void*) { return 0; }

bool probe_now(const std::string& endpoint) {
    if (!valid_endpoint(endpoint)) return false;
    const std::string body = to_json_text(nlohmann::json{{"query", "{ __typename }"}});
    CurlRequest transfer;
    CURL* c = transfer.set_up(endpoint, {.limit = probe_limit, .headers = fixed_headers(), .post_body = &body});
    HeadWatch watch;
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, watch_head);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &watch);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, refuse_body);
    // The result code is ignored, since the deliberate abort makes the transfer fail; only
    // watch.reached decides.
    curl_easy_perform(c);
    return watch.reached;
}

}  // namespace

CloudClient cloud_client(const Shell& shell) {
    ensure_curl_initialised();
    CloudClient client;
    client.endpoint = shell.api_url();
    client.token = shell.cloud_token();
    // Each call makes a new cache, so only copies of this one client share connections.
    client.connections = std::make_shared<ConnectionCache>();
    return client;
}

asio::awaitable<Result<nlohmann::json>> graphql_post(CloudClient client, std::string query, nlohmann::json variables) {
    auto op = on_blocking_pool(
        [client = std::move(client), query = std::move(query), variables = std::move(variables)]() mutable {
            return post_now(client, query, std::move(variables));
        });
    co_return co_await std::move(op);
}

asio::awaitable<bool> connectivity(CloudClient client) {
    auto op = on_blocking_pool(
        [endpoint = std::move(client.endpoint)]() -> Result<bool> { return probe_now(endpoint); });
    const auto reached = co_await std::move(op);
    // A failure of the pool itself counts as unreachable.
    co_return reached.value_or(false);
}

std::optional<nlohmann::json> member(const nlohmann::json& data, std::initializer_list<std::string_view> path) {
    const nlohmann::json* at = &data;
    for (const auto step : path) {
        if (!at->is_object()) return std::nullopt;
        const auto found = at->find(step);
        if (found == at->end()) return std::nullopt;
        at = &*found;
    }
    // The answer is a copy of the found value, not a reference into `data`.
    return *at;
}

Result<nlohmann::json> required_member(const nlohmann::json& data, std::initializer_list<std::string_view> path) {
    if (auto found = member(data, path)) return std::move(*found);
    std::string dotted;
    for (const auto& step : path) {
        // Comparing the step's address with the list's first element puts a dot before every step
        // but the first: {"a","b"} gives "missing a.b".
        if (&step != path.begin()) dotted += '.';
        dotted += step;
    }
    return fail("missing " + dotted);
}

}  // namespace quorvex::cloud
