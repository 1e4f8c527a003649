// Plain HTTP request and response values. Handlers see only these, so they build and test
// without Beast; the server turns them into wire messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/text.hpp"

namespace quorvex {

struct HttpRequest {
    std::string method;  // "GET", "POST", ...
    std::string target;  // as received: path and query
    std::string path;    // the target's path, still percent-encoded
    std::vector<std::pair<std::string, std::string>> headers;  // in received order
    std::string body;

    // The first header of that name (names compared without regard to ASCII case).
    std::optional<std::string_view> header(std::string_view name) const;
};

// A file (or a byte range of one) to send as the body instead of `body`.
struct FileBody {
    std::string path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct HttpResponse {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<FileBody> file;
    // Bytes that live as long as the program (the embedded files), sent instead of `body`
    // without a copy per response.
    std::optional<std::string_view> static_body;

    // What goes out as the body when no file is sent.
    std::string_view content() const { return static_body ? *static_body : std::string_view(body); }

    static HttpResponse json(unsigned status, std::string body);
    static HttpResponse text(unsigned status, std::string body);  // "text/plain; charset=utf-8"
    static HttpResponse empty(unsigned status);

    // Adds a header; an existing one of the same name is replaced.
    HttpResponse& set_header(std::string_view name, std::string value);
    std::optional<std::string_view> header(std::string_view name) const;
};

// Decodes %XX escapes; nothing when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace quorvex
