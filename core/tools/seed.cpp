// Fills a database with a small, fixed hall for trying the student app by hand and for the
// browser tests: a roster, three exams that are open now and the pictures they show.
// Running it again puts the same rows back and clears the seeded exams' sessions.
#include <utility>  // before Asio, see runtime.hpp

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/app_lock.hpp"
#include "admin/pin_hash.hpp"
#include "db/db.hpp"
#include "db/json_forms.hpp"
#include "db/records.hpp"
#include "host.hpp"
#include "lib/timestamp.hpp"

namespace {

using namespace quorvex;

// --- pictures: PNG with stored (uncompressed) deflate blocks, so no image library is needed ---

struct Rgb {
    // Each channel is one byte, so one pixel fills exactly three bytes of a row in make_png.
    std::uint8_t r, g, b;
};

// Bitwise CRC-32 as PNG chunk trailers require, one bit per inner step; `0u - (crc & 1u)` is all
// ones when the low bit is set and zero otherwise, so the polynomial is XORed in without a branch.
std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char ch : bytes) {
        crc ^= static_cast<std::uint8_t>(ch);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// Big-endian, most significant byte first, as PNG lengths and sizes are stored: 240 becomes 00 00
// 00 F0.
void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// The length counts only `data`, while the CRC covers the type and the data together, so both are
// gathered in `body` before it is appended.
void put_chunk(std::string& out, std::string_view type, const std::string& data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    std::string body(type);
    body += data;
    out += body;
    put_u32(out, crc32(body));
}

// `paint(x, y)` is called once per pixel, row by row from the top; the image data is then wrapped
// in stored deflate blocks, so the file is as large as the raw pixels plus framing.
template <class Paint>
std::string make_png(int width, int height, Paint paint) {
    // Each row is one filter byte plus three bytes a pixel: the 240 by 160 map gives 160 × 721 =
    // 115,360 bytes.
    std::string raw;
    raw.reserve(static_cast<std::size_t>(height) * (1 + 3 * static_cast<std::size_t>(width)));
    for (int y = 0; y < height; ++y) {
        raw += '\0';  // filter: none
        for (int x = 0; x < width; ++x) {
            const Rgb c = paint(x, y);
            raw += static_cast<char>(c.r);
            raw += static_cast<char>(c.g);
            raw += static_cast<char>(c.b);
        }
    }

    std::string zlib = "\x78\x01";
    // Adler-32 of the uncompressed bytes for the zlib trailer: `a` sums the bytes, `b` sums the
    // running `a` values, both kept modulo 65521.
    std::uint32_t a = 1, b = 0;
    for (const char ch : raw) {
        a = (a + static_cast<std::uint8_t>(ch)) % 65521;
        b = (b + a) % 65521;
    }
    // A stored block holds at most 65,535 bytes, so the map's 115,360 bytes go in two blocks
    // (65,535 and 49,825) and the smaller pictures in one; an empty `raw` still writes one empty
    // final block.
    for (std::size_t at = 0;; at += 65535) {
        const std::size_t len = std::min<std::size_t>(65535, raw.size() - at);
        const bool last = at + len == raw.size();
        // The block header byte has only the final-block bit set on the last block and zero
        // otherwise, which marks the block as stored.
        zlib += static_cast<char>(last ? 1 : 0);
        // The length goes low byte first, then its one's complement, which a reader checks against
        // it.
        zlib += static_cast<char>(len & 0xFF);
        zlib += static_cast<char>(len >> 8);
        zlib += static_cast<char>(~len & 0xFF);
        zlib += static_cast<char>((~len >> 8) & 0xFF);
        zlib.append(raw, at, len);
        if (last) break;
    }
    // Unlike the deflate lengths, the checksum is big-endian, with `b` in the high half.
    put_u32(zlib, (b << 16) | a);

    std::string header;
    put_u32(header, static_cast<std::uint32_t>(width));
    put_u32(header, static_cast<std::uint32_t>(height));
    header += "\x08\x02";             // 8-bit RGB
    header += std::string(3, '\0');  // deflate, adaptive filtering, no interlace

    // The fixed signature every PNG begins with, then the header, the single data chunk and the
    // empty end chunk.
    std::string png = "\x89PNG\r\n\x1a\n";
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", zlib);
    put_chunk(png, "IEND", "");
    return png;
}

// Compares squared distances, so no square root is needed; points exactly on the rim count as
// inside.
bool inside_circle(int x, int y, int cx, int cy, int r) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r; }

struct Picture {
    std::string path;  // relative to the media folder
    std::string bytes;
};

// Builds every picture afresh on each call; main calls it twice, once to write the files and once
// to print their paths.
std::vector<Picture> pictures() {
    std::vector<Picture> out;
    // A map to place a pin on: sea, a coast, a grid and a marked city near (0.7, 0.35).
    out.push_back({"map.png", make_png(240, 160, [](int x, int y) -> Rgb {
                       // The dot is tested before the grid, so it is drawn over grid lines; it
                       // sits at (168, 56), which is 0.7 and 0.35 of 240 by 160.
                       if (inside_circle(x, y, 168, 56, 5)) return {20, 20, 20};
                       // Grid lines every 40 pixels, including the top row and left column.
                       if (x % 40 == 0 || y % 40 == 0) return {200, 200, 200};
                       // Pixels right of or below the line x + y/2 = 90 are land, the rest sea.
                       return x + y / 2 > 90 ? Rgb{120, 180, 90} : Rgb{70, 130, 200};
                   })});
    // A name with a folder and a blank, so the app's address encoding is exercised.
    out.push_back({"figures/solar system.png", make_png(96, 64, [](int x, int y) -> Rgb {
                       if (inside_circle(x, y, 16, 32, 12)) return {250, 210, 40};
                       if (inside_circle(x, y, 60, 30, 4)) return {200, 70, 40};
                       return {15, 20, 60};
                   })});
    out.push_back({"mars.png", make_png(32, 32, [](int x, int y) -> Rgb {
                       return inside_circle(x, y, 16, 16, 13) ? Rgb{200, 70, 40} : Rgb{255, 255, 255};
                   })});
    return out;
}

// `create_directories` reaches the media folder itself for top-level names and also makes
// subfolders such as `figures`.
Result<void> write_pictures(const std::filesystem::path& folder) {
    for (const Picture& p : pictures()) {
        const auto file = folder / p.path;
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        if (ec) return fail("create " + file.parent_path().string() + ": " + ec.message());
        // Truncating means a rerun writes the same bytes over any earlier file.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(p.bytes.data(), static_cast<std::streamsize>(p.bytes.size()));
        out.close();
        // Checked after `close`, so an open that failed, a short write or a failed flush all end
        // the seeding with an error.
        if (!out) return fail("write " + file.string());
    }
    return ok();
}

// --- rows ---

struct SeedStudent {
    // Field order matches both the brace lists in roster() and the bind order in seed_rows.
    std::string id, username, firstName, lastName;
    std::optional<std::string> classId, className;
    bool isPublic, approved;
};

struct SeedQuestion {
    std::string id;
    QuestionType type;
    std::string text;
    std::vector<Option_> options;
    // Left unset for several question types; the exam totals below add up only the marks that are
    // set.
    std::optional<double> mark;
    std::optional<std::string> image;
};

struct SeedExam {
    std::string id, name;
    // Minutes, as main prints it.
    std::int64_t duration;
    double totalMark, totalTheoryMark;
    // Also decides `hasPin` in the exam row, so the two always agree.
    std::optional<std::string> pin;
    bool showScore, strict;
    std::string instruction;
    std::vector<SeedQuestion> questions;
};

// By default an option is wrong and has no picture.
Option_ opt(std::string label, bool correct = false, std::optional<std::string> image = std::nullopt) {
    return {std::move(label), correct, std::move(image)};
}

// Used for the class row, the students' classId and the class assignments, so all three point at
// the same class.
const std::string roster_class = "cls-6a";

std::vector<SeedStudent> roster() {
    return {
        {"st-ada", "ada", "Ada", "Lovelace", roster_class, "6A", false, true},
        {"st-grace", "grace", "Grace", "Hopper", roster_class, "6A", false, true},
        // A walk-in still waiting for approval: sign-in must refuse it.
        {"st-linus", "linus", "Linus", "Walker", std::nullopt, std::nullopt, true, false},
    };
}

std::vector<SeedExam> exams() {
    using enum QuestionType;
    // totalMark 8 is the sum of the set marks (1 + 1 + 5 + 1 + 0) and totalTheoryMark 5 is
    // q03-theory's mark.
    SeedExam all{"e-all", "General Paper", 30, 8, 5, "2468", true, false,
                 "Answer every question. The PIN is on the board.", {}};
    all.questions = {
        {"q01-obj", objective, "Which planet is known as the Red Planet?",
         {opt("Venus"), opt("Mars", true, "mars.png"), opt("Jupiter"), opt("Saturn")}, 1, "figures/solar system.png"},
        {"q02-math", objective, "What is $\\sqrt{16} + 2^3$?", {opt("$10$"), opt("$12$", true), opt("$14$")}, 1, {}},
        {"q03-theory", theory, "Explain why the sky looks blue on a clear day.", {}, 5, {}},
        {"q04-subj", subjective, "What is the chemical symbol for gold?", {}, {}, {}},
        {"q05-puzzle", puzzle, "Put the stages of the water cycle in order.",
         {opt("Evaporation"), opt("Condensation"), opt("Precipitation"), opt("Collection")}, {}, {}},
        {"q06-pin", pin_on_image, "Tap the capital city (the black dot) on the map.", {}, {}, "map.png"},
        {"q07-slider", slider, "How many litres of water should an adult drink a day?",
         {opt("0"), opt("5"), opt("0.5")}, {}, {}},
        {"q08-cat", categorize, "Sort the animals into mammals and birds.",
         {opt("Mammal::Dog"), opt("Bird::Eagle"), opt("Mammal::Whale"), opt("Bird::Penguin")}, {}, {}},
        {"q09-match", match, "Match each country to its capital.",
         {opt("France::Paris"), opt("Japan::Tokyo"), opt("Kenya::Nairobi")}, {}, {}},
        {"q10-tf", true_or_false, "Water boils at 100 \u00b0C at sea level.", {opt("True", true), opt("False")}, 1, {}},
        // A poll has no right answer; its zero mark keeps it out of the score.
        {"q11-poll", poll, "Which subject do you enjoy most?", {opt("Maths"), opt("Science"), opt("Art")}, 0, {}},
    };

    // totalMark 2 counts s1 and s2; s3-theory has no mark, so the theory total is 0.
    SeedExam strict{"e-strict", "Strict Quiz", 20, 2, 0, {}, true, true,
                    "Full screen exam: leaving it counts as a warning.", {}};
    strict.questions = {
        {"s1-obj", objective, "What is $3 \\times 4$?", {opt("7"), opt("12", true), opt("34")}, 1, {}},
        // No options: the app offers True and False itself.
        {"s2-tf", true_or_false, "The Moon orbits the Earth.", {}, 1, {}},
        {"s3-theory", theory, "Describe your favourite book.", {}, {}, {}},
    };

    // A duration of 1 minute, and a total of 1 from x1-obj alone.
    SeedExam quick{"e-short", "One Minute Check", 1, 1, 0, {}, true, false, "You have one minute.", {}};
    quick.questions = {
        {"x1-obj", objective, "How many days are in a week?", {opt("5"), opt("7", true)}, 1, {}},
        {"x2-subj", subjective, "Write any word.", {}, {}, {}},
    };
    return {std::move(all), std::move(strict), std::move(quick)};
}

// The first ten characters of RFC 3339 text are the date part, year-month-day, dropping the time.
std::string day_text(Instant t) { return format_rfc3339(t).substr(0, 10); }

// Arguments bind in order to ?1, ?2 and so on; a statement that fails to prepare is reported with
// its first 40 characters of SQL so the failing one can be told apart.
template <class... Args>
Result<void> run(sql::Connection& c, std::string_view sql, const Args&... args) {
    auto stmt = c.prepare(sql);
    if (!stmt) return fail(std::move(stmt.error()).context(std::string(sql.substr(0, 40))));
    stmt->bind_all(args...);
    return stmt->run();
}

Result<void> seed_rows(sql::Connection& c, const std::vector<SeedStudent>& students, const std::vector<SeedExam>& all,
                       const std::string& start_date, const std::string& end_date) {
    // Every early return below skips the commit, so a failed run commits none of these rows.
    auto tx = sql::Transaction::begin(c);
    if (!tx) return fail(std::move(tx.error()));
    // The class name is fixed in the SQL and matches the students' className.
    if (auto r = run(c, "INSERT OR REPLACE INTO Class (id, name) VALUES (?1, '6A')", roster_class); !r) return r;
    for (const SeedStudent& s : students) {
        if (auto r = run(c,
                         "INSERT OR REPLACE INTO Student (id, username, firstName, lastName, classId, className, "
                         "isPublic, approved) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                         s.id, s.username, s.firstName, s.lastName, s.classId, s.className, s.isPublic, s.approved);
            !r)
            return r;
    }

    // Exams are replaced one by one: their old dependent rows go first, then the exam and its
    // questions come back.
    for (const SeedExam& e : all) {
        // Earlier runs' attempts go too, so every seeded exam can be sat again.
        for (std::string_view sql : {
                 "DELETE FROM AnswerJournal WHERE sessionId IN (SELECT id FROM OfflineExamSession WHERE examId = ?1)",
                 "DELETE FROM OfflineExamSession WHERE examId = ?1",
                 "DELETE FROM OfflineExamQuestion WHERE examId = ?1",
                 "DELETE FROM _OfflineExamToStudent WHERE A = ?1",
                 "DELETE FROM _OfflineExamToClass WHERE B = ?1",
             })
            if (auto r = run(c, sql, e.id); !r) return r;

        // maxWarningCount is fixed at 3 for every seeded exam; questionCount is the list's size,
        // 11 for e-all.
        if (auto r = run(c,
                         "INSERT OR REPLACE INTO OfflineExam (id, name, startDate, endDate, duration, totalMark, "
                         "totalTheoryMark, pin, hasPin, instruction, showScoreOnSubmission, strictMode, "
                         "maxWarningCount, questionCount) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                         "3, ?13)",
                         e.id, e.name, start_date, end_date, e.duration, e.totalMark, e.totalTheoryMark, e.pin,
                         e.pin.has_value(), e.instruction, e.showScore, e.strict,
                         static_cast<std::int64_t>(e.questions.size()));
            !r)
            return r;
        // A plain INSERT, so reruns depend on the delete above to clear the earlier copies.
        for (const SeedQuestion& q : e.questions) {
            // The same id fills both `id` and `questionId`.
            if (auto r = run(c,
                             "INSERT INTO OfflineExamQuestion (id, questionId, question, questionImage, type, "
                             "options, mark, examId) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                             q.id, q.id, q.text, q.image, to_text(q.type), options_to_json(q.options), q.mark, e.id);
                !r)
                return r;
        }
    }

    // Both kinds of assignment: the class sits the long papers, e-short names its students.
    for (const char* exam : {"e-all", "e-strict"})
        if (auto r = run(c, "INSERT INTO _OfflineExamToClass (A, B) VALUES (?1, ?2)", roster_class, exam); !r)
            return r;
    // In this table column A is the exam and B the student, the reverse of the class table,
    // matching the deletes above.
    for (const char* student : {"st-ada", "st-grace"})
        if (auto r = run(c, "INSERT INTO _OfflineExamToStudent (A, B) VALUES ('e-short', ?1)", student); !r)
            return r;

    // Only here do the deletes and inserts take effect together.
    return tx->commit();
}

// Stored with the console PIN and printed beside it; the `.invalid` domain can never resolve.
constexpr std::string_view seed_identifier = "seed-admin@example.invalid";

// Returns 2 for callers to pass on as the exit status; `--help` prints the same text but exits
// with 0.
int usage() {
    std::cerr << "usage: quorvex-seed --db PATH [--console-pin PIN]\n"
                 "  puts a test roster, three open exams and their pictures into the database;\n"
                 "  with --console-pin the admin console opens locked with that PIN\n";
    return 2;
}

}  // namespace

// Order matters: the database is locked and opened first, pictures are written, rows are seeded in
// one transaction, the optional PIN is stored, and the database is closed before the summary is
// printed.
int main(int argc, char** argv) {
    std::string db_path;
    std::optional<std::string> console_pin;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // A flag given last with no value falls through to the unknown-argument branch; a repeated
        // flag keeps its last value.
        if (arg == "--db" && i + 1 < argc) {
            db_path = argv[++i];
        } else if (arg == "--console-pin" && i + 1 < argc) {
            console_pin = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else {
            std::cerr << "unknown argument: " << arg << "\n";
            return usage();
        }
    }
    if (db_path.empty()) return usage();

    // Errors here are ignored; opening the database below reports a missing folder.
    if (const auto parent = std::filesystem::path(db_path).parent_path(); !parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
    }
    // Never under a running host: it would clear sessions the host is serving.
    auto db = lock_and_open_db(db_path, 1);
    if (!db) {
        std::cerr << db.error().message() << "\n";
        return 1;
    }

    // The folder comes from the database path, so the pictures land where a host using that
    // database looks for them.
    const auto media = media_folder(db_path);
    if (auto r = write_pictures(media); !r) {
        std::cerr << r.error().full() << "\n";
        return 1;
    }

    // A window around today in UTC, as the exam list compares dates, so a run near
    // midnight or a database reused tomorrow still lists the exams.
    const Instant now = now_utc();
    // A run at 23:59 UTC on some day gives a start the day before and an end 365 days later, so
    // the exams stay listed across midnight.
    const std::string start_date = day_text(now - std::chrono::days(1));
    const std::string end_date = day_text(now + std::chrono::days(365));
    const auto students = roster();
    const auto all = exams();
    // `block_on` waits for the writer's job, so capturing the local vectors by reference stays
    // valid.
    auto seeded = block_on(db->write([&](sql::Connection& c) { return seed_rows(c, students, all, start_date, end_date); }));
    if (!seeded) {
        std::cerr << "seed: " << seeded.error().full() << "\n";
        return 1;
    }

    if (console_pin) {
        // The console then opens locked, as after onboarding, without a cloud sign-in.
        auto hash = admin::hash_pin(*console_pin);
        if (!hash) {
            std::cerr << "hash the console PIN: " << hash.error().full() << "\n";
            return 1;
        }
        // A separate write after the seed commit, so a failure here leaves the seeded rows in
        // place.
        auto stored = block_on(db->write(
            [&](sql::Connection& c) { return admin::store_app_lock(c, *hash, std::string(seed_identifier)); }));
        if (!stored) {
            std::cerr << "store the console PIN: " << stored.error().full() << "\n";
            return 1;
        }
    }

    close_db(std::move(*db));  // a host started next finds the lock free

    std::cout << "seeded " << db_path << "\n";
    if (console_pin) std::cout << "  console locked with PIN " << *console_pin << " (" << seed_identifier << ")\n";
    // Walk-ins that are not approved are marked, as sign-in refuses them.
    for (const auto& s : students)
        std::cout << "  student " << s.username << " (" << s.firstName << ' ' << s.lastName << ")"
                  << (s.approved ? "" : " walk-in, not approved") << "\n";
    for (const auto& e : all)
        std::cout << "  exam " << e.id << " \"" << e.name << "\" " << e.questions.size() << " questions, "
                  << e.duration << " min" << (e.pin ? ", PIN " + *e.pin : std::string(", no PIN"))
                  << (e.strict ? ", strict" : "") << ", open " << start_date << " to " << end_date << "\n";
    // Paths are joined the same way write_pictures joins them, so they show where the files were
    // written.
    for (const Picture& p : pictures()) std::cout << "  picture " << (media / p.path).string() << "\n";
    return 0;
}
