// The one way the host sets up an outgoing HTTP request (the cloud client, the media fetch,
// the health probe). Every request speaks http or https only, checks the server's certificate
// and name, raises no signal, sends no "Expect: 100-continue" and is never verbose (that would
// print the bearer token); a caller passes only what differs. A CurlRequest serves one thread
// at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "cloud/curl_handles.hpp"

namespace quorvex::cloud {

// curl_global_init, once per process; every user of libcurl calls it before making a handle
// (the lazy init inside curl_easy_init is not thread-safe).
void ensure_curl_initialised();

// libcurl could not make a handle: says so on stderr and aborts.
[[noreturn]] void http_client_failed();

struct RequestOptions {
    std::chrono::milliseconds limit;           // the whole transfer, connecting included
    std::vector<std::string> headers{};        // header lines sent after "Accept: */*"
    const std::string* post_body = nullptr;    // POSTed as is and must outlive the transfer; GET without it
    long redirects = 0;                        // moves followed at most, to http or https; 0 leaves a 3xx as the reply
    std::optional<std::size_t> max_body{};     // a body announced larger ends the transfer
    bool direct = false;                       // no proxy, whatever the environment says
    CURLSH* share = nullptr;                   // connections, lookups and TLS sessions kept with other handles
};

// One easy handle and the header lines it sends. Reusable: each set_up starts from a clean
// handle, keeping only its open connections.
class CurlRequest {
public:
    CurlRequest();

    // Sets the handle up for `url`; the caller adds its callbacks, then performs it.
    CURL* set_up(const std::string& url, const RequestOptions& options);

private:
    Easy easy_;
    HeaderList headers_;
};

}  // namespace quorvex::cloud
