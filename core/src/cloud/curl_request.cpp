/*
 * Sets up outgoing HTTP requests on one reusable libcurl easy handle. The constructor runs the
 * process-wide libcurl init once, then makes the handle, and aborts through http_client_failed if
 * either step fails. set_up wipes the handle's previous options and builds a new header list. It
 * moves that list into headers_, which keeps it alive while the handle points at it, then applies
 * the fixed options and the ones the caller chose.
 */
#include "cloud/curl_request.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace quorvex::cloud {

namespace {

// curl_slist_append returns the list's head, which is the old head pointer once the list is
// non-empty; releasing first stops reset from freeing the list that head still contains.
void append_header(HeaderList& list, const std::string& line) {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (!head) std::abort();  // out of memory
    (void)list.release();
    list.reset(head);
}

}  // namespace

void http_client_failed() {
    std::fputs("build http client\n", stderr);
    std::abort();
}

// The static once_flag makes any concurrent first callers wait until the one running
// curl_global_init has finished.
void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) http_client_failed();
    });
}

CurlRequest::CurlRequest() {
    ensure_curl_initialised();
    easy_.reset(curl_easy_init());
    if (!easy_) http_client_failed();
}

CURL* CurlRequest::set_up(const std::string& url, const RequestOptions& options) {
    CURL* c = easy_.get();
    // Forgets the last request's options (and its header list) before the list is replaced.
    curl_easy_reset(c);
    HeaderList headers;
    append_header(headers, "Accept: */*");
    for (const auto& line : options.headers) append_header(headers, line);
    // No 100-continue round trip before a body.
    append_header(headers, "Expect:");
    headers_ = std::move(headers);

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.limit.count()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_.get());
    if (options.redirects > 0) {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.redirects);
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    } else {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    }
    if (options.post_body) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, options.post_body->data());
        // The length is given explicitly, so the body is sent byte for byte instead of being
        // measured up to its first zero byte.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.post_body->size()));
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    if (options.max_body)
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*options.max_body));
    if (options.direct) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    if (options.share) curl_easy_setopt(c, CURLOPT_SHARE, options.share);
    return c;
}

}  // namespace quorvex::cloud
