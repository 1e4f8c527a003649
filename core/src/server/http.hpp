// Plain HTTP request and response values. Handlers see only these, so they build and test
// without Beast; the server turns them into wire messages.
#pragma once

#include <cstdint>
#include <memory>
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
    // The value of the first well-formed cookie of that name (compared exactly) in the Cookie
    // headers, its quotes taken off; a pair that is not well-formed is passed over.
    std::optional<std::string_view> cookie(std::string_view name) const;
};

// A file (or a byte range of one) to send as the body instead of `body`.
struct FileBody {
    std::string path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// A body sent as its pieces in order, never joined into one text: pieces many replies share
// (an exam's text, built once and kept alive by an owner given with them) and this reply's
// own bytes between them. Moving it leaves every piece where it is.
class PiecedBody {
public:
    // Appends a piece that lives in what `owner` holds; the owner is kept as long as the body.
    void add_shared(std::string_view piece, const std::shared_ptr<const void>& owner);
    // Appends a copy of `text`, this reply's own.
    void add_own(std::string_view text);

    std::size_t size() const { return size_; }
    // What this reply holds that no other reply shares: its own bytes and its list of pieces.
    std::size_t own_bytes() const;
    std::size_t piece_count() const { return pieces_.size(); }
    // The i-th piece, valid while the body lives and is not appended to.
    std::string_view piece(std::size_t i) const;
    // The whole body as one text (tests, small bodies).
    std::string joined() const;

private:
    struct Piece {
        std::string_view shared;  // when own_at is npos
        std::size_t own_at = std::string_view::npos;
        std::size_t length = 0;
    };
    std::vector<std::shared_ptr<const void>> owners_;
    std::string own_;
    std::vector<Piece> pieces_;
    std::size_t size_ = 0;
};

struct HttpResponse {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<FileBody> file;
    // Bytes that live as long as the program (the embedded files), sent instead of `body`
    // without a copy per response.
    std::optional<std::string_view> static_body;
    // Pieces sent instead of `body`, some of them shared with other replies.
    std::optional<PiecedBody> pieces;

    // What goes out as the body when neither a file nor pieces are sent.
    std::string_view content() const { return static_body ? *static_body : std::string_view(body); }
    // The body as one text, whichever form it has (not a file's).
    std::string whole_body() const;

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
