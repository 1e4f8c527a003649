/*
 * Tests the PIN hashing code against the Argon2 library itself. hash_pin must write an argon2id
 * PHC string with fixed parameters and a fresh salt. verify_pin must recompute with whatever
 * variant, version, parameters and associated data the string names. read_phc must return every
 * field and refuse malformed or out-of-range text. Expected hashes come from reference(), which
 * calls the library directly, and are encoded by the local b64(). Each string under test is
 * therefore built from pieces computed apart from the code being tested.
 */
#include "admin/pin_hash.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::admin {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies every char as one byte, embedded NULs included, with no terminator added.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Written apart from the one under test, block by block, so a shared mistake cannot hide.
std::string b64(const Bytes& in) {
    // Standard alphabet; each group of three input bytes is packed into the top 24 bits of n and
    // read back as four 6-bit indexes.
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        std::uint32_t n = std::uint32_t(in[i]) << 16;
        if (i + 1 < in.size()) n |= std::uint32_t(in[i + 1]) << 8;
        if (i + 2 < in.size()) n |= in[i + 2];
        // Unpadded output, as PHC strings use: a full group gives 4 chars, 1 leftover byte gives 2
        // and 2 leftover bytes give 3. For example, the 8-byte "somesalt" gives 8 + 3 = 11 chars
        // with no '='.
        std::size_t chars = in.size() - i >= 3 ? 4 : in.size() - i + 1;
        // Shifts of 18, 12, 6 and 0 take the 6-bit groups from the top; absent bytes stay zero, so
        // the last char's unused bits are zero.
        for (std::size_t c = 0; c < chars; ++c) out += abc[(n >> (18 - 6 * c)) & 63];
    }
    return out;
}

// Raw Argon2 straight from the library.
Bytes reference(Argon2_type type, std::uint32_t version, std::uint32_t m, std::uint32_t t, std::uint32_t p,
                std::string_view pwd, const Bytes& salt, std::size_t len, const Bytes& ad = {}) {
    // The output starts zero-filled at the requested length, and the library writes over all of it
    // on success.
    Bytes out(len);
    int rc;
    if (ad.empty()) {
        // Without associated data the one-call API is enough; lanes and threads both take p inside
        // the library.
        rc = argon2_hash(t, m, p, pwd.data(), pwd.size(), salt.data(), salt.size(), out.data(), len, nullptr, 0,
                         type, version);
    } else {
        // argon2_hash takes no associated data.
        Bytes pw = bytes(pwd), s = salt, a = ad;
        // Value-initialised, so every field not set below (secret, allocators, flags) starts null
        // or zero.
        argon2_context ctx{};
        ctx.out = out.data();
        ctx.outlen = std::uint32_t(len);
        // Points at the local copies pw, s and a, since the context fields are non-const pointers
        // and the inputs are const.
        ctx.pwd = pw.data();
        ctx.pwdlen = std::uint32_t(pw.size());
        ctx.salt = s.data();
        ctx.saltlen = std::uint32_t(s.size());
        ctx.ad = a.data();
        ctx.adlen = std::uint32_t(a.size());
        ctx.t_cost = t;
        ctx.m_cost = m;
        ctx.lanes = p;
        // Lanes and threads both equal p, matching the one-call path so both branches hash alike.
        ctx.threads = p;
        ctx.version = version;
        rc = argon2_ctx(&ctx, type);
    }
    // EXPECT rather than ASSERT because this returns a value; a library error fails the test and
    // hands back whatever out holds.
    EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
    return out;
}

// Any type other than d or i maps to "argon2id".
const char* alg_name(Argon2_type type) {
    return type == Argon2_d ? "argon2d" : type == Argon2_i ? "argon2i" : "argon2id";
}

// '=' is not accepted, so a padded field counts as a failure in the shape check.
bool is_b64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// 10 + 5 + 16 = 31 chars, which leaves 66 of the 97 total: 22 salt chars, one '$' and 43 hash
// chars.
constexpr std::string_view hash_pin_prefix = "$argon2id$v=19$m=19456,t=2,p=1$";

TEST(PinHashTest, HashPinWritesTheFixedShapeWithAFreshSalt) {
    auto a = hash_pin("1234");
    auto b = hash_pin("1234");
    ASSERT_TRUE(a) << a.error().full();
    ASSERT_TRUE(b) << b.error().full();
    for (const std::string& s : {*a, *b}) {
        // 16 salt bytes encode to 22 chars (15 bytes to 20, plus 1 byte to 2) and 32 hash bytes to
        // 43, so 31 + 22 + 1 + 43 = 97.
        ASSERT_EQ(s.size(), 97u) << s;
        EXPECT_TRUE(s.starts_with(hash_pin_prefix)) << s;
        std::string_view tail = std::string_view(s).substr(hash_pin_prefix.size());
        // Index 22 of the tail is the separator between salt and hash; every other index must be a
        // base64 char.
        EXPECT_EQ(tail[22], '$') << s;
        for (std::size_t i = 0; i < tail.size(); ++i) {
            if (i != 22) {
                EXPECT_TRUE(is_b64_char(tail[i])) << s << " at " << i;
            }
        }
        auto read = read_phc(s);
        ASSERT_TRUE(read) << s;
        EXPECT_EQ(read->salt.size(), 16u);
        EXPECT_EQ(read->hash.size(), 32u);
    }
    // The same PIN hashed twice must get different salts, and therefore different strings.
    EXPECT_NE(a->substr(hash_pin_prefix.size(), 22), b->substr(hash_pin_prefix.size(), 22));
    EXPECT_NE(*a, *b);
}

TEST(PinHashTest, HashPinRoundTripsAndRefusesOtherPasswords) {
    struct Case { std::string_view right, wrong; };
    // Each wrong input differs from the right one by a single byte-level change, so a match shows
    // the whole input was hashed.
    const Case cases[] = {
        {"1234", "1235"},
        {"1234", "12345"},
        {" 1234 ", "1234"},  // bytes as given: trimming is the caller's job
        {"", " "},
        {"p\xC3\xA4ss", "pass"},
        {std::string_view("12\0" "34", 5), "12"},  // an embedded NUL is a byte like any other
    };
    for (const Case& c : cases) {
        auto phc = hash_pin(c.right);
        ASSERT_TRUE(phc) << phc.error().full();
        EXPECT_TRUE(verify_pin(c.right, *phc)) << *phc;
        EXPECT_FALSE(verify_pin(c.wrong, *phc)) << *phc;
    }
}

// The string's variant (argon2i) and memory (65536, the cap) differ from hash_pin's own, so
// passing needs verify_pin to read them from the string.
TEST(PinHashTest, VerifiesAKnownAnswer) {
    // Argon2i, "password" with salt "somesalt": the library's own published vector.
    const std::string_view phc =
        "$argon2i$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$wWKIMhR9lyDFvRz9YTZweHKfbftvj+qf+YFY4NeBbtA";
    EXPECT_TRUE(verify_pin("password", phc));
    EXPECT_FALSE(verify_pin("Password", phc));
}

TEST(PinHashTest, VerifiesStringsWithTheirOwnVariantVersionAndParameters) {
    struct Case {
        Argon2_type type;
        std::uint32_t version;     // what the hash is computed with
        std::string_view v_field;  // what the string says ("" = absent)
        std::string_view params;   // "" = no params field
        // Given to reference() to compute the hash, independent of what params writes into the
        // string.
        std::uint32_t m, t, p;
        std::size_t hash_len;
        // Associated data passed to the library; it is empty unless the case also carries a data=
        // field.
        Bytes ad;
        bool matches;
    };
    // A 12-byte salt, so b64() ends in a 3-char partial group.
    const Bytes salt = bytes("saltsaltsalt");
    const Case cases[] = {
        {Argon2_i, ARGON2_VERSION_13, "v=19", "m=4096,t=3,p=2", 4096, 3, 2, 32, {}, true},
        {Argon2_d, ARGON2_VERSION_13, "v=19", "m=256,t=1,p=1", 256, 1, 1, 16, {}, true},
        {Argon2_id, ARGON2_VERSION_10, "v=16", "m=1024,t=2,p=4", 1024, 2, 4, 32, {}, true},
        {Argon2_id, ARGON2_VERSION_13, "", "m=512,t=2,p=1", 512, 2, 1, 32, {}, true},
        // A missing version means 19, never 16.
        {Argon2_id, ARGON2_VERSION_10, "", "m=512,t=2,p=1", 512, 2, 1, 32, {}, false},
        {Argon2_id, ARGON2_VERSION_13, "v=16", "m=512,t=2,p=1", 512, 2, 1, 32, {}, false},
        // The string's variant is used, not argon2id's.
        {Argon2_i, ARGON2_VERSION_13, "v=19", "m=512,t=2,p=1", 512, 2, 1, 32, {}, true},
        // Parameters in any order, and the defaults when absent.
        {Argon2_id, ARGON2_VERSION_13, "v=19", "p=2,m=64,t=1", 64, 1, 2, 64, {}, true},
        {Argon2_id, ARGON2_VERSION_13, "v=19", "", 19456, 2, 1, 4, {}, true},
        {Argon2_id, ARGON2_VERSION_13, "", "", 19456, 2, 1, 32, {}, true},
        // Associated data takes part; a key id does not.
        {Argon2_id, ARGON2_VERSION_13, "v=19", "m=64,t=1,p=1,keyid=a2V5,data=YWQ", 64, 1, 1, 32, bytes("ad"), true},
        {Argon2_id, ARGON2_VERSION_13, "v=19", "m=64,t=1,p=1,data=YWQ", 64, 1, 1, 32, {}, false},
        // Exactly at the cost cap still computes.
        {Argon2_id, ARGON2_VERSION_13, "v=19", "m=65536,t=1,p=16", 65536, 1, 16, 32, {}, true},
        {Argon2_id, ARGON2_VERSION_13, "v=19", "m=128,t=16,p=16", 128, 16, 16, 32, {}, true},
    };
    // Each case hashes "4321" with the case's own settings and assembles the PHC string by hand;
    // "4322" must fail every time, so a match is never granted to any input.
    for (const Case& c : cases) {
        Bytes hash = reference(c.type, c.version, c.m, c.t, c.p, "4321", salt, c.hash_len, c.ad);
        std::string phc = std::string("$") + alg_name(c.type);
        // An empty field leaves out the whole segment and its '$', which exercises the version and
        // parameter defaults.
        if (!c.v_field.empty()) phc += "$" + std::string(c.v_field);
        if (!c.params.empty()) phc += "$" + std::string(c.params);
        phc += "$" + b64(salt) + "$" + b64(hash);
        EXPECT_EQ(verify_pin("4321", phc), c.matches) << phc;
        EXPECT_FALSE(verify_pin("4322", phc)) << phc;
    }
}

// The caps, bracketed by this test and the one above, are m 65536, t 16 and p 16. Over-cap strings
// still parse, so the refusal must come from verify_pin before any hashing.
TEST(PinHashTest, CostAboveTheCapIsRefusedWithoutComputing) {
    // compute is false where hashing would take too long, and a filler hash is used instead.
    struct Case { std::string_view params; std::uint32_t m, t, p; bool compute; };
    const Case cases[] = {
        // Too costly to compute here: a wrong hash, and the test stays fast only if none is computed.
        {"m=1048576,t=2,p=1", 1048576, 2, 1, false},
        {"m=19456,t=100,p=1", 19456, 100, 1, false},
        // Just over each cap with a genuine hash, so only the cap can say no.
        {"m=65537,t=1,p=1", 65537, 1, 1, true},
        {"m=8,t=17,p=1", 8, 17, 1, true},
        {"m=136,t=1,p=17", 136, 1, 17, true},
    };
    const Bytes salt = bytes("saltsalt");
    for (const Case& c : cases) {
        // The cases just over a cap carry a genuine hash. For m=136,p=17, 136 = 8 × 17 still meets
        // Argon2's minimum of 8 KiB per lane, so only the cap can reject it.
        Bytes hash = c.compute ? reference(Argon2_id, ARGON2_VERSION_13, c.m, c.t, c.p, "1234", salt, 32) : Bytes(32, 7);
        std::string phc = "$argon2id$v=19$" + std::string(c.params) + "$" + b64(salt) + "$" + b64(hash);
        // read_phc accepts these and returns the numbers as written, which shows the cap is not a
        // parse rule.
        auto read = read_phc(phc);
        ASSERT_TRUE(read) << phc;
        EXPECT_EQ(read->m, c.m);
        EXPECT_EQ(read->t, c.t);
        EXPECT_EQ(read->p, c.p);
        EXPECT_FALSE(verify_pin("1234", phc)) << phc;
    }
}

// 32 bytes of zeros.
const std::string zero_hash(43, 'A');

// Covers parameters in any order, the defaults (version 0x13, m 19456, t 2, p 1) when fields are
// absent, m at the uint32 maximum, and decoded keyid and data.
TEST(PinHashReadTest, ReadsEveryField) {
    struct Case {
        std::string text;
        Argon2Variant variant;
        std::uint32_t version, m, t, p;
        Bytes keyid, data, salt;
        std::size_t hash_len;
    };
    // 64 'A's decode to 48 zero bytes (16 full groups × 3), and "AAAAAA" decodes to 4 bytes (3 +
    // 1).
    const Case cases[] = {
        {"$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHQ$" + zero_hash, Argon2Variant::id, 0x13, 19456, 2, 1, {}, {},
         bytes("somesalt"), 32},
        {"$argon2d$v=16$t=5,p=3,m=24$c29tZXNhbHQ$AAAAAA", Argon2Variant::d, 0x10, 24, 5, 3, {}, {}, bytes("somesalt"),
         4},
        {"$argon2i$c29tZXNhbHQ$" + zero_hash, Argon2Variant::i, 0x13, 19456, 2, 1, {}, {}, bytes("somesalt"), 32},
        {"$argon2id$m=4294967295,data=YWQ,keyid=a2V5aWRrZXk$c29tZXNhbHQ$" + zero_hash, Argon2Variant::id, 0x13,
         4294967295u, 2, 1, bytes("keyidkey"), bytes("ad"), bytes("somesalt"), 32},
        {"$argon2id$" + std::string(64, 'A') + "$AAAAAA", Argon2Variant::id, 0x13, 19456, 2, 1, {}, {}, Bytes(48, 0),
         4},
    };
    for (const Case& c : cases) {
        auto r = read_phc(c.text);
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(r->variant, c.variant) << c.text;
        EXPECT_EQ(r->version, c.version) << c.text;
        EXPECT_EQ(r->m, c.m) << c.text;
        EXPECT_EQ(r->t, c.t) << c.text;
        EXPECT_EQ(r->p, c.p) << c.text;
        EXPECT_EQ(r->keyid, c.keyid) << c.text;
        EXPECT_EQ(r->data, c.data) << c.text;
        EXPECT_EQ(r->salt, c.salt) << c.text;
        EXPECT_EQ(r->hash.size(), c.hash_len) << c.text;
    }
}

// Asserting the good string first means each case below fails only because of its one change.
TEST(PinHashReadTest, RefusesMalformedStrings) {
    const std::string salt = "c29tZXNhbHQ";  // "somesalt"
    const std::string tail = "$" + salt + "$" + zero_hash;
    const std::string good = "$argon2id$v=19$m=19456,t=2,p=1" + tail;
    ASSERT_TRUE(read_phc(good));  // each case below breaks one thing of this

    // Groups: prefix and identifier (exact, lowercase), version (decimal 16 or 19 only, in the
    // second segment), params (no duplicates, unknown or uppercase keys, empty values, signs,
    // leading zeros, overflow past uint32), key id up to 8 bytes, data up to 32, salt 8 to 48
    // bytes, hash 4 to 64, canonical unpadded base64, nothing trailing.
    const std::string cases[] = {
        "",
        "$",
        "argon2id$v=19$m=19456,t=2,p=1" + tail,
        "$argon2x$v=19$m=19456,t=2,p=1" + tail,
        "$Argon2id$v=19$m=19456,t=2,p=1" + tail,
        "$argon2$v=19$m=19456,t=2,p=1" + tail,
        // version
        "$argon2id$v=18$m=19456,t=2,p=1" + tail,
        "$argon2id$v=0x13$m=19456,t=2,p=1" + tail,
        "$argon2id$v=$m=19456,t=2,p=1" + tail,
        "$argon2id$v=019$m=19456,t=2,p=1" + tail,
        "$argon2id$v=+19$m=19456,t=2,p=1" + tail,
        "$argon2id$m=19456,t=2,p=1$v=19" + tail,
        // params
        "$argon2id$v=19$m=19456,m=19456,t=2,p=1" + tail,
        "$argon2id$v=19$m=19456,t=2,p=1,x=1" + tail,
        "$argon2id$v=19$m=,t=2,p=1" + tail,
        "$argon2id$v=19$m,t=2,p=1" + tail,
        "$argon2id$v=19$m=019456,t=2,p=1" + tail,
        "$argon2id$v=19$m=+19456,t=2,p=1" + tail,
        "$argon2id$v=19$m=-1,t=2,p=1" + tail,
        "$argon2id$v=19$m=19k,t=2,p=1" + tail,
        "$argon2id$v=19$m=4294967296,t=2,p=1" + tail,
        "$argon2id$v=19$m=19456,,t=2,p=1" + tail,
        "$argon2id$v=19$M=19456,t=2,p=1" + tail,
        "$argon2id$v=19$" + tail,
        "$argon2id$v=19$m=64,t=1,p=1,keyid=a2V5aWRrZXl4" + tail,            // 9-byte key id
        "$argon2id$v=19$m=64,t=1,p=1,data=" + std::string(44, 'A') + tail,    // 33 bytes
        "$argon2id$v=19$m=64,t=1,p=1,data=YWQ=" + tail,
        // Argon2's own limits
        "$argon2id$v=19$m=15,t=2,p=2" + tail,
        "$argon2id$v=19$m=19456,t=0,p=1" + tail,
        "$argon2id$v=19$m=19456,t=2,p=0" + tail,
        "$argon2id$v=19$m=134217728,t=1,p=16777216" + tail,
        // salt and hash
        "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbA$" + zero_hash,    // 7 bytes
        "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHQ=$" + zero_hash,  // padded
        "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHR$" + zero_hash,   // leftover bits set
        "$argon2id$v=19$m=19456,t=2,p=1$" + std::string(13, 'A') + "$" + zero_hash,  // length % 4 == 1
        "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNh-HQ$" + zero_hash,
        "$argon2id$v=19$m=19456,t=2,p=1$" + std::string(66, 'A') + "$" + zero_hash,  // 49 bytes of salt
        "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$AAAA",                          // 3-byte hash
        "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$" + std::string(88, 'A'),       // 66-byte hash
        "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$" + zero_hash + "=",
        "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$",
        "$argon2id$v=19$m=19456,t=2,p=1$" + salt,
        good + "$extra",
        good + "$",
        good + " ",
    };
    // Each refused string must also fail verify_pin, so verification has no looser path than
    // read_phc.
    for (const std::string& text : cases) {
        EXPECT_FALSE(read_phc(text)) << text;
        EXPECT_FALSE(verify_pin("1234", text)) << text;
    }
}

}  // namespace
}  // namespace quorvex::admin
