/*
 * Header lookups over HttpRequest and HttpResponse (names compared without ASCII case, first match
 * wins), cookie parsing, PiecedBody bookkeeping and percent decoding. PiecedBody records each
 * piece either as a view into memory kept alive by a stored owner or as an offset and length into
 * its own string. Because own pieces are offsets, appending to own_ may move its buffer without
 * breaking earlier pieces.
 */
#include "server/http.hpp"

#include <algorithm>

#include "lib/text.hpp"

namespace quorvex {

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals_ascii(k, name)) return std::string_view(v);
    return std::nullopt;
}

namespace {

// What a cookie's value may hold: visible ASCII but for the quote, comma, semicolon and
// backslash.
bool is_cookie_octet(char c) {
    return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) || (c >= 0x3C && c <= 0x5B) ||
           (c >= 0x5D && c <= 0x7E);
}

}  // namespace

std::optional<std::string_view> HttpRequest::cookie(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (!iequals_ascii(k, "cookie")) continue;
        std::string_view rest = v;
        while (!rest.empty()) {
            const auto end = rest.find(';');
            // Each Cookie header is split on ';' and each pair trimmed; with name b, the header
            // "a=1; b=\"x\"" yields x.
            const std::string_view pair = trim_spaces_and_tabs(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            const auto eq = pair.find('=');
            // A pair without '=' or with another name is skipped; names compare exactly, so "Sid"
            // never matches "sid".
            if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
            std::string_view value = pair.substr(eq + 1);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            // A value with a disallowed character is passed over and the search goes on, so a
            // later well-formed pair of the same name can still be returned.
            if (std::all_of(value.begin(), value.end(), is_cookie_octet)) return value;
        }
    }
    return std::nullopt;
}

void PiecedBody::add_shared(std::string_view piece, const std::shared_ptr<const void>& owner) {
    if (piece.empty()) return;
    // Only a repeat of the last owner is collapsed, so an owner seen earlier is stored again; a
    // null owner is not stored.
    if (owner && (owners_.empty() || owners_.back() != owner)) owners_.push_back(owner);
    // own_at of npos marks the piece as a view into shared memory.
    pieces_.push_back(Piece{piece, std::string_view::npos, piece.size()});
    size_ += piece.size();
}

void PiecedBody::add_own(std::string_view text) {
    if (text.empty()) return;
    // Next to the last piece when that is own too: one piece, not two.
    if (!pieces_.empty() && pieces_.back().own_at != std::string_view::npos) {
        pieces_.back().length += text.size();
    } else {
        // An offset, not a view, because the append below may reallocate own_.
        pieces_.push_back(Piece{{}, own_.size(), text.size()});
    }
    own_.append(text);
    size_ += text.size();
}

std::size_t PiecedBody::own_bytes() const {
    // Counts capacities, not sizes, so reserved but unused space is included; the bytes of shared
    // pieces are not.
    return own_.capacity() + pieces_.capacity() * sizeof(Piece) + owners_.capacity() * sizeof(owners_[0]);
}

std::string_view PiecedBody::piece(std::size_t i) const {
    const Piece& p = pieces_[i];
    if (p.own_at == std::string_view::npos) return p.shared;
    return std::string_view(own_).substr(p.own_at, p.length);
}

std::string PiecedBody::joined() const {
    std::string out;
    // size_ is the sum of every piece's length, so the appends below never reallocate.
    out.reserve(size_);
    for (std::size_t i = 0; i < pieces_.size(); ++i) out.append(piece(i));
    return out;
}

std::string HttpResponse::whole_body() const {
    if (pieces) return pieces->joined();
    return std::string(content());
}

HttpResponse HttpResponse::json(unsigned status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("content-type", "application/json");
    return r;
}

HttpResponse HttpResponse::text(unsigned status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
    return r;
}

HttpResponse HttpResponse::empty(unsigned status) {
    HttpResponse r;
    r.status = status;
    return r;
}

// Only the first header of that name is replaced; any later duplicates stay as they are.
HttpResponse& HttpResponse::set_header(std::string_view name, std::string value) {
    for (auto& [k, v] : headers) {
        if (iequals_ascii(k, name)) {
            v = std::move(value);
            return *this;
        }
    }
    headers.emplace_back(std::string(name), std::move(value));
    return *this;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals_ascii(k, name)) return std::string_view(v);
    return std::nullopt;
}

std::optional<std::string> percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two characters must follow the '%': "%4" (size 2, i 0) fails since 2 >= 2, while "%41"
        // passes since 2 < 3.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For example, %2F gives 2*16+15 = 47, the byte '/'.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    // The check covers the whole result, including bytes that were never escaped.
    if (!is_valid_utf8(out)) return std::nullopt;
    return out;
}

}  // namespace quorvex
