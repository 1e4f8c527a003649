/*
 * Fetches the pictures an exam's questions and options point at into a local folder, rewrites each
 * field to its cached reference, and then deletes folder files that are no longer referenced.
 * cache_exam_assets runs fetch_all on the blocking pool. For each field, fetch_asset checks the
 * scheme, hashes the URL and reuses a file already on disk, or fetches with one shared
 * MediaClient, picks an extension with choose_extension and writes the file whole. Next, the
 * references of stored questions are read with asset_refs_query, and prune removes every file
 * neither they nor this exam name. The turn queue keeps these steps one at a time across the
 * process: take_media_turn waits without a thread, and a MediaTurn gives the turn to the next
 * waiter when it is destroyed.
 */
#include "cloud/media_cache.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include <curl/curl.h>

#include "cloud/curl_request.hpp"
#include "db/repo.hpp"
#include "lib/log.hpp"
#include "platform/platform.hpp"
#include "state.hpp"

namespace quorvex::cloud {

namespace fs = std::filesystem;

namespace {

// Per-asset warnings and fetch notices go to assets_target; the totals for a whole exam go to
// lib_target.
constexpr std::string_view assets_target = "quorvex_core::assets";
constexpr std::string_view lib_target = "quorvex_v2_lib";
constexpr std::string_view refs_sql = "SELECT questionImage, options FROM OfflineExamQuestion";

struct TypeEntry {
    std::string_view type;
    std::string_view extension;
};

// Used by choose_extension. Types that map to a non-picture extension are listed so that a known
// non-picture type is refused outright instead of falling through to the "jpg" default.
constexpr std::array<TypeEntry, 12> content_types{{
    {"image/png", "png"},
    {"image/jpeg", "jpg"},
    {"image/gif", "gif"},
    {"image/webp", "webp"},
    {"image/bmp", "bmp"},
    {"image/svg+xml", "svg"},
    {"audio/wav", "wav"},
    {"audio/x-wav", "wav"},
    {"audio/mpeg", "mp3"},
    {"video/mp4", "mp4"},
    {"video/webm", "webm"},
    {"application/pdf", "pdf"},
}};

// What the LAN server answers as an image type it cannot run as a document.
constexpr std::array<std::string_view, 6> picture_extensions{"png", "jpg", "jpeg", "gif", "webp", "bmp"};

// Exact, case-sensitive match against six entries; url_extension lower-cases before its result is
// tested here.
bool is_picture(std::string_view ext) {
    return std::find(picture_extensions.begin(), picture_extensions.end(), ext) != picture_extensions.end();
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

std::optional<std::string> url_extension(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    const auto slash = url.rfind('/');
    const std::string_view segment = slash == std::string_view::npos ? url : url.substr(slash + 1);
    const auto dot = segment.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view ext = segment.substr(dot + 1);
    if (ext.empty() || ext.size() > 5) return std::nullopt;
    for (const char c : ext)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
    return lowered(ext);
}

// Any byte outside printable ASCII other than tab rejects the whole header. Otherwise parameters
// after ';' are dropped and the result is trimmed and lower-cased: " Image/PNG; charset=x" gives
// "image/png".
std::optional<std::string> normalised_type(std::string_view header) {
    for (const unsigned char c : header)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return std::nullopt;
    std::string_view t = header.substr(0, header.find(';'));
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return lowered(t);
}

// Types a browser may run as a document when they come from the host's own address.
bool is_markup(std::string_view type) {
    // Substring tests also catch types such as "application/xhtml+xml" and
    // "application/javascript".
    return type.starts_with("text/") || type.find("xml") != std::string_view::npos ||
           type.find("html") != std::string_view::npos || type.find("script") != std::string_view::npos;
}

// Every asset problem is only logged, so a failed medium never fails the download.
void warn(const std::string& text) { log::get(assets_target)->warn("{}", text); }

// --- the media client: one libcurl handle per cache_exam_assets, reused across fetches ---

struct Body {
    std::string bytes;
    bool too_large = false;
};

// libcurl write callback. The cap is checked before appending, so bytes never grows past
// media_size_cap. Returning 0 makes libcurl abort with a write error, and too_large lets get tell
// that case from other failures.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const std::size_t n = size * count;
    if (body->bytes.size() + n > media_size_cap) {
        body->too_large = true;
        return 0;  // ends the transfer
    }
    body->bytes.append(data, n);
    return n;
}

struct Fetched {
    long status = 0;
    std::optional<std::string> content_type;
    std::string body;
};

// send means no reply arrived at all (status 0), status means the final reply was 3xx to 5xx, and
// body means the transfer broke after a status arrived.
enum class FetchFault { send, status, body };

struct FetchError {
    FetchFault fault;
    std::string text;
};

class MediaClient {
public:
    // The one CurlRequest is set up again for each URL, so a single handle serves every fetch of a
    // cache_exam_assets run.
    std::expected<Fetched, FetchError> get(const std::string& url) {
        // A picture link may move (http to https, a CDN, a signed link); the reply judged
        // below is the last one.
        CURL* c = request_.set_up(
            url, {.limit = media_limit, .redirects = media_max_redirects, .max_body = media_size_cap});
        Body body;
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
        const CURLcode code = curl_easy_perform(c);
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        // A redirect that was not followed to its end (too many, another scheme, no
        // Location, a new address that fails) is no picture: its body is a page or nothing.
        const bool refused = status >= 300 && status <= 599;
        const auto status_error = [&] {
            std::string text = "HTTP status " + std::to_string(status) + " for url (" + url + ")";
            if (code != CURLE_OK) text += ": " + std::string(curl_easy_strerror(code));
            return FetchError{FetchFault::status, std::move(text)};
        };
        // Classification order: no status at all is a send fault; a refused status wins over a
        // curl error; anything else is a body fault, which names the size cap when collect stopped
        // the transfer or curl reported the file as too large.
        if (code != CURLE_OK) {
            if (status == 0) {
                return std::unexpected(FetchError{
                    FetchFault::send, "error sending request for url (" + url + "): " + curl_easy_strerror(code)});
            }
            if (refused) return std::unexpected(status_error());
            std::string why = body.too_large || code == CURLE_FILESIZE_EXCEEDED
                                  ? "body larger than " + std::to_string(media_size_cap) + " bytes"
                                  : std::string(curl_easy_strerror(code));
            return std::unexpected(FetchError{FetchFault::body, "error reading body from url (" + url + "): " + why});
        }
        if (refused) return std::unexpected(status_error());
        Fetched out;
        out.status = status;
        char* type = nullptr;
        // A reply without a Content-Type header leaves content_type empty, and choose_extension
        // then decides from the URL alone or defaults.
        if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
            out.content_type = std::string(type);
        out.body = std::move(body.bytes);
        return out;
    }

private:
    CurlRequest request_;
};

std::string entry_name(const fs::directory_entry& entry) {
    // Unreadable bytes do not matter here: such a name never equals a hash or a kept name.
    return entry.path().filename().string();
}

// An already cached file for this hash, under any picture extension or none.
std::optional<std::string> reuse(const fs::path& folder, const std::string& hash) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = entry_name(*it);
        if (name.ends_with(".part")) continue;
        // The part before the first dot is compared with the hash, so both "<hash>.png" and a bare
        // "<hash>" match; ".part" files are skipped above.
        if (name.substr(0, name.find('.')) != hash) continue;
        // A file left under another type (an older SVG, say) is fetched again, not served.
        const auto dot = name.rfind('.');
        if (dot == std::string::npos || is_picture(name.substr(dot + 1))) return name;
    }
    return std::nullopt;
}

// The cached reference for `url`, fetching it when no file holds it yet; nothing when the
// medium could not be cached. Blocking: runs on the blocking pool.
std::optional<std::string> fetch_asset(MediaClient& client, const fs::path& folder, const std::string& url) {
    // Returning nothing here leaves the field as it was. References that are already
    // "/cbt-assets/..." or use another scheme are never fetched, which also makes a second pass
    // over a rewritten exam a no-op.
    if (!url.starts_with("http://") && !url.starts_with("https://")) return std::nullopt;
    // The whole URL, query included, is hashed, so links that differ only in their query become
    // separate files.
    const std::string hash = fnv1a64_hex(url);
    if (auto name = reuse(folder, hash)) return std::string(cached_prefix) + "/" + *name;

    auto fetched = client.get(url);
    if (!fetched) {
        switch (fetched.error().fault) {
        case FetchFault::send: warn("asset fetch failed " + url + ": " + fetched.error().text); break;
        case FetchFault::status: warn("asset fetch " + url + " returned error status: " + fetched.error().text); break;
        case FetchFault::body: warn("asset body read failed " + url + ": " + fetched.error().text); break;
        }
        return std::nullopt;
    }
    const auto ext = choose_extension(url, fetched->content_type);
    if (!ext) {
        warn("asset refused " + url + ": not a picture (" + fetched->content_type.value_or("no content type") + ")");
        return std::nullopt;
    }
    // The name is the 16 hex digits of the hash, a dot and the chosen extension.
    const std::string name = hash + "." + *ext;
    const fs::path target = folder / name;
    // Whole or not at all: a name with no bytes behind it would be reused as the picture.
    if (auto written = platform::write_file_whole(target, fetched->body); !written) {
        warn("asset write failed " + target.string() + ": " + written.error().message());
        return std::nullopt;
    }
    log::get(assets_target)->info("asset cached {} as {}", url, name);
    return std::string(cached_prefix) + "/" + name;
}

// Rewrites the exam's image fields; answers how many were rewritten.
std::size_t fetch_all(const fs::path& folder, Exam& exam) {
    MediaClient client;
    std::size_t n = 0;
    // A field is rewritten only when fetch_asset succeeds, and n counts only the rewritten fields;
    // a failed field keeps its cloud URL.
    auto handle = [&](std::optional<std::string>& field) {
        if (!field) return;
        if (auto ref = fetch_asset(client, folder, *field)) {
            field = std::move(*ref);
            ++n;
        }
    };
    for (auto& q : exam.questions) {
        handle(q.questionImage);
        for (auto& o : q.options) handle(o.image);
    }
    return n;
}

// Removes every entry that does not end in ".part" and is not in keep. A removal that fails is not
// counted and does not stop the loop, but an iteration error ends the scan early.
std::size_t prune(const fs::path& folder, const std::set<std::string>& keep) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    std::size_t removed = 0;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = entry_name(*it);
        if (name.ends_with(".part")) continue;
        if (keep.contains(name)) continue;
        std::error_code rc;
        if (fs::remove(it->path(), rc) && !rc) ++removed;
    }
    return removed;
}

// The process-wide turn for the media-and-store step.
struct TurnQueue {
    std::mutex mutex;
    bool held = false;
    std::deque<std::move_only_function<void()>> waiters;
};

TurnQueue& turn_queue() {
    // Created on first use and never deleted.
    static auto* q = new TurnQueue;
    return *q;
}

// With no waiter the turn is simply freed. Otherwise the first waiter is popped under the lock and
// resumed outside it, with held left true, so no newcomer can slip in between.
void release_turn() {
    auto& q = turn_queue();
    std::move_only_function<void()> next;
    {
        std::lock_guard lock(q.mutex);
        if (q.waiters.empty()) {
            q.held = false;
            return;
        }
        next = std::move(q.waiters.front());
        q.waiters.pop_front();
    }
    next();  // the turn passes on, still held
}

// If the turn is free it is marked held and the caller resumes at once. If not, its resume is
// queued and initiation returns, leaving the coroutine suspended on no thread until release_turn
// calls it.
asio::awaitable<void> wait_turn() {
    return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [](auto handler) {
            auto resume = [h = std::move(handler)]() mutable { post_completion(std::move(h)); };
            auto& q = turn_queue();
            {
                std::lock_guard lock(q.mutex);
                if (q.held) {
                    q.waiters.emplace_back(std::move(resume));
                    return;
                }
                q.held = true;
            }
            resume();
        },
        asio::use_awaitable);
}

}  // namespace

// FNV-1a 64: XOR each byte into the offset basis, then multiply by the prime, letting unsigned
// arithmetic wrap mod 2^64.
std::string fnv1a64_hex(std::string_view text) {
    std::uint64_t h = 14695981039346656037ull;
    for (const unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char buf[17];
    // 17 bytes hold 16 zero-padded hex digits plus the terminator, and the string keeps only the
    // 16 digits.
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return std::string(buf, 16);
}

// head covers the prefix and its slash, and the reference must be longer than that. "/cbt-assets/"
// alone therefore gives nothing, while "/cbt-assets/ab.png" gives "ab.png".
std::optional<std::string> cached_asset_name(std::string_view reference) {
    const std::size_t head = cached_prefix.size() + 1;
    if (reference.size() <= head || !reference.starts_with(cached_prefix) || reference[cached_prefix.size()] != '/')
        return std::nullopt;
    return std::string(reference.substr(head));
}

// Order of choice: a picture extension in the URL wins, then the type table, then refusal for
// markup; anything else, including a missing or unreadable header, becomes "jpg". With the URL
// ".../img?id=3": "image/webp" gives "webp", "text/html" gives nothing, and
// "application/octet-stream" gives "jpg".
std::optional<std::string> choose_extension(std::string_view url, std::optional<std::string_view> content_type) {
    if (auto ext = url_extension(url); ext && is_picture(*ext)) return ext;
    std::optional<std::string> type;
    if (content_type) type = normalised_type(*content_type);
    if (type) {
        for (const auto& entry : content_types)
            if (entry.type == *type) {
                if (is_picture(entry.extension)) return std::string(entry.extension);
                return std::nullopt;  // an SVG, a sound, a film or a document: not a picture
            }
        if (is_markup(*type)) return std::nullopt;
    }
    return "jpg";
}

// A failed step or column read fails the whole query, while options text that options_from_json
// cannot parse is skipped without failing.
Result<std::vector<std::string>> asset_refs_query(sql::Connection& conn) {
    auto stmt = conn.prepare_cached(refs_sql);
    if (!stmt) return fail(std::move(stmt.error()));
    std::vector<std::string> refs;
    for (;;) {
        auto has_row = stmt->step();
        if (!has_row) return fail(std::move(has_row.error()));
        if (!*has_row) return refs;
        const sql::Row row = stmt->row();
        auto image = row.optional_text("questionImage");
        if (!image) return fail(std::move(image.error()));
        auto options = row.optional_text("options");
        if (!options) return fail(std::move(options.error()));
        if (*image) refs.push_back(std::move(**image));
        if (*options) {
            if (auto list = options_from_json(**options))
                for (auto& o : *list)
                    if (o.image) refs.push_back(std::move(*o.image));
        }
    }
}

// The fetch runs first and the prune after it. The prune is skipped when the stored references
// cannot be read, so no file is deleted without the full list of kept names.
asio::awaitable<void> cache_exam_assets(const HostState& state, Exam& exam) {
    const fs::path folder = state.assetsDir;
    // The exam stays with this suspended task while the pool works on it.
    auto fetch_op = on_blocking_pool([folder, e = &exam]() -> Result<std::size_t> {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) {
            warn("asset cache dir create failed (" + folder.string() + "): " + ec.message());
            // A folder that cannot be created counts as zero fetched, not as an error, so every
            // field keeps its URL.
            return 0;
        }
        return fetch_all(folder, *e);
    });
    const auto fetched = co_await std::move(fetch_op);
    // A pool failure is only logged, and the prune still runs.
    if (!fetched) warn("asset caching stopped: " + fetched.error().message());
    if (fetched && *fetched > 0)
        log::get(lib_target)->info("cached {} exam asset(s) locally for offline use", *fetched);

    auto refs_op = state.db.read([](sql::Connection& c) { return asset_refs_query(c); });
    auto refs = co_await std::move(refs_op);
    if (!refs) co_return;
    std::set<std::string> keep;
    const auto add = [&keep](const std::optional<std::string>& ref) {
        if (!ref) return;
        if (auto name = cached_asset_name(*ref)) keep.insert(std::move(*name));
    };
    // The kept names are the stored references plus this exam's rewritten fields, because the
    // prune runs before this exam is stored.
    for (const auto& r : *refs) add(r);
    for (const auto& q : exam.questions) {
        add(q.questionImage);
        for (const auto& o : q.options) add(o.image);
    }
    auto prune_op =
        on_blocking_pool([folder, k = std::move(keep)]() -> Result<std::size_t> { return prune(folder, k); });
    const auto removed = co_await std::move(prune_op);
    if (removed && *removed > 0) log::get(lib_target)->info("reclaimed {} orphaned exam asset file(s)", *removed);
}

// A moved-from turn has held_ false, so each turn is released exactly once.
MediaTurn::~MediaTurn() {
    if (held_) release_turn();
}

// The turn is already held when wait_turn completes; the returned MediaTurn owns it from then on.
asio::awaitable<MediaTurn> take_media_turn() {
    auto op = wait_turn();
    co_await std::move(op);
    MediaTurn turn;
    turn.held_ = true;
    co_return turn;
}

}  // namespace quorvex::cloud
