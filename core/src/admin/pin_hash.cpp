/*
 * Hashes and checks the administrator PIN with Argon2 and stores the results as PHC strings.
 * hash_pin fills a fresh salt from getrandom, runs Argon2id with fixed costs and spells the string
 * by hand in unpadded Base64. verify_pin parses a stored string with read_phc, which splits it on
 * '$', reads the optional version and parameter fields and decodes salt and hash strictly. It then
 * refuses costs over the caps, recomputes with the stored settings and compares every byte.
 */
#include "admin/pin_hash.hpp"

#include <argon2.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <span>
#include <system_error>

namespace quorvex::admin {

namespace {

// Argon2 version numbers as the library takes them; the PHC text spells them in decimal as v=16
// and v=19.
constexpr std::uint32_t version_10 = 0x10;
constexpr std::uint32_t version_13 = 0x13;
// Costs for new hashes, and for stored strings that omit the parameter field; m goes to Argon2's
// m_cost, which is in KiB.
constexpr std::uint32_t default_m = 19456;
constexpr std::uint32_t default_t = 2;
constexpr std::uint32_t default_p = 1;
constexpr std::size_t salt_bytes = 16;
constexpr std::size_t hash_bytes = 32;

constexpr char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Unpadded: bits collect in acc and leave six at a time, and masking keeps at most five behind. A
// final partial group is shifted left, so 16 salt bytes (128 bits) give 21 full characters plus
// one, 22 in all, and 32 hash bytes give 43.
std::string encode_b64(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += b64_alphabet[(acc >> bits) & 63];
        }
        acc &= (1u << bits) - 1;
    }
    if (bits > 0) out += b64_alphabet[(acc << (6 - bits)) & 63];
    return out;
}

int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Strict: one text per byte string, so a stored string cannot be re-spelled and still match.
std::optional<std::vector<std::uint8_t>> decode_b64(std::string_view text) {
    // A length of 4k+1 leaves a lone character with six bits, too few for a byte; '=' padding is
    // refused because b64_value rejects it.
    if (text.size() % 4 == 1) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = b64_value(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // Leftover bits must be zero: "AA" decodes to one zero byte, while "AB" gives the same byte
    // with a stray 1 bit left over and is rejected.
    if (acc != 0) return std::nullopt;
    return out;
}

// Takes at most ten digits, with no leading zero except "0" itself. The sum is kept in 64 bits so
// the uint32 range check sees the true value, and 4294967296 is refused.
std::optional<std::uint32_t> read_decimal(std::string_view text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    if (text.size() > 1 && text[0] == '0') return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Always returns at least one part; empty text gives one empty part, and adjacent separators leave
// empty parts between them.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// Every pair needs a name, '=' and a non-empty value. Each known name may appear once, and any
// other name fails the whole field, so "m=1,m=2" or an empty field returns false.
bool read_params(std::string_view field, PhcHash& out) {
    bool seen_m = false, seen_t = false, seen_p = false, seen_keyid = false, seen_data = false;
    for (std::string_view pair : split(field, ',')) {
        std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos) return false;
        std::string_view name = pair.substr(0, eq);
        std::string_view value = pair.substr(eq + 1);
        if (value.empty()) return false;
        auto number = [&](bool& seen, std::uint32_t& into) {
            if (seen) return false;
            seen = true;
            auto n = read_decimal(value);
            if (!n) return false;
            into = *n;
            return true;
        };
        auto bytes = [&](bool& seen, std::vector<std::uint8_t>& into, std::size_t max) {
            if (seen) return false;
            seen = true;
            auto b = decode_b64(value);
            if (!b || b->size() > max) return false;
            into = std::move(*b);
            return true;
        };
        bool good = name == "m"       ? number(seen_m, out.m)
                    : name == "t"     ? number(seen_t, out.t)
                    : name == "p"     ? number(seen_p, out.p)
                    : name == "keyid" ? bytes(seen_keyid, out.keyid, 8)
                    : name == "data"  ? bytes(seen_data, out.data, 32)
                                      : false;
        if (!good) return false;
    }
    return true;
}

Argon2_type argon2_type_of(Argon2Variant variant) {
    switch (variant) {
        case Argon2Variant::d: return Argon2_d;
        case Argon2Variant::i: return Argon2_i;
        case Argon2Variant::id: return Argon2_id;
    }
    // Reached only for a value outside the three enumerators.
    std::abort();
}

Result<void> run_argon2(const PhcHash& params, std::string_view password, std::span<std::uint8_t> out) {
    // Checked first so the length fits the 32-bit pwdlen field.
    if (password.size() > ARGON2_MAX_PWD_LENGTH) return fail("argon2: password is too long");
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(out.size());
    // Safe to drop const: without ARGON2_FLAG_CLEAR_PASSWORD the library only reads it.
    ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = const_cast<std::uint8_t*>(params.salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(params.salt.size());
    ctx.ad = params.data.empty() ? nullptr : const_cast<std::uint8_t*>(params.data.data());
    ctx.adlen = static_cast<std::uint32_t>(params.data.size());
    ctx.t_cost = params.t;
    ctx.m_cost = params.m;
    ctx.lanes = params.p;
    ctx.threads = 1;
    ctx.version = params.version;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    int rc = argon2_ctx(&ctx, argon2_type_of(params.variant));
    if (rc != ARGON2_OK) return fail(std::string("argon2: ") + argon2_error_message(rc));
    return ok();
}

Result<void> fill_random(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked, so the loop requests the rest; a call
    // interrupted by a signal is retried, not reported.
    while (got < out.size()) {
        ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("read random bytes: " + std::generic_category().message(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    return ok();
}

}  // namespace

std::optional<PhcHash> read_phc(std::string_view phc) {
    if (phc.empty() || phc.front() != '$') return std::nullopt;
    std::vector<std::string_view> fields = split(phc.substr(1), '$');
    // After the leading '$' come the algorithm, an optional v=, optional parameters, the salt and
    // the hash, so three to five fields.
    if (fields.size() < 3 || fields.size() > 5) return std::nullopt;

    PhcHash out{Argon2Variant::id, version_13, default_m, default_t, default_p, {}, {}, {}, {}};
    if (fields[0] == "argon2d") out.variant = Argon2Variant::d;
    else if (fields[0] == "argon2i") out.variant = Argon2Variant::i;
    else if (fields[0] == "argon2id") out.variant = Argon2Variant::id;
    else return std::nullopt;

    std::size_t next = 1;
    if (fields[next].starts_with("v=")) {
        if (fields[next] == "v=16") out.version = version_10;
        else if (fields[next] == "v=19") out.version = version_13;
        else return std::nullopt;
        ++next;
    }
    // Three fields left means a parameter field comes before salt and hash, and two means the
    // defaults stand; "$argon2id$v=19$m=19456,t=2,p=1$salt$hash" arrives here with next = 2 and
    // left = 3.
    std::size_t left = fields.size() - next;
    if (left == 3) {
        if (!read_params(fields[next], out)) return std::nullopt;
        ++next;
    } else if (left != 2) {
        return std::nullopt;
    }

    std::string_view salt_text = fields[next];
    // Salt text is capped at 64 characters before decoding and must decode to at least 8 bytes;
    // the hash must decode to 4 to 64 bytes.
    if (salt_text.size() > 64) return std::nullopt;
    auto salt = decode_b64(salt_text);
    if (!salt || salt->size() < 8) return std::nullopt;
    auto hash = decode_b64(fields[next + 1]);
    if (!hash || hash->size() < 4 || hash->size() > 64) return std::nullopt;
    out.salt = std::move(*salt);
    out.hash = std::move(*hash);

    // Argon2's own bounds (m up to 2^32-1 holds by the 32-bit read).
    if (out.t < 1) return std::nullopt;
    if (out.p < 1 || out.p > 0xFFFFFF) return std::nullopt;
    // m must give at least 8 KiB per lane, computed in 64 bits.
    if (out.m < 8ull * out.p) return std::nullopt;
    return out;
}

Result<std::string> hash_pin(std::string_view password) {
    PhcHash params{Argon2Variant::id, version_13, default_m, default_t, default_p, {}, {}, {}, {}};
    params.salt.resize(salt_bytes);
    if (auto r = fill_random(params.salt); !r) return fail(std::move(r.error()));
    std::vector<std::uint8_t> hash(hash_bytes);
    if (auto r = run_argon2(params, password, hash); !r) return fail(std::move(r.error()));
    // The prefix restates the default_ constants by hand; if a default changed without this text,
    // stored strings would name costs the hash was not computed with and would not verify.
    return "$argon2id$v=19$m=19456,t=2,p=1$" + encode_b64(params.salt) + "$" + encode_b64(hash);
}

bool verify_pin(std::string_view password, std::string_view phc) {
    auto stored = read_phc(phc);
    if (!stored) return false;
    // A stored string must not be able to make the host spend unbounded memory or time.
    if (stored->m > max_memory_kib || stored->t > max_passes || stored->p > max_lanes) return false;
    // The recomputed output is as long as the stored hash, which read_phc kept between 4 and 64
    // bytes, so the loop below stays in range for both.
    std::vector<std::uint8_t> computed(stored->hash.size());
    if (!run_argon2(*stored, password, computed)) return false;
    // Every byte, no early exit, so timing does not tell how much of a guess matched.
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < computed.size(); ++i) diff |= computed[i] ^ stored->hash[i];
    return diff == 0;
}

}  // namespace quorvex::admin
