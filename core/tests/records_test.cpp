/*
 * Tests the row mappers and text conversions from db/records.hpp: enum texts both ways, the JSON
 * parsers for option and answer columns, and the mapping of exam, question, student and session
 * rows. Each row test builds a one-row SELECT on an in-memory SQLite database from a list of
 * (name, expression) pairs, and hands the statement's row to a mapper. A case changes one column
 * with `with` or drops it with `without`, so every variant differs from a valid base row in one
 * place. Error tests compare message prefixes or substrings, so the mappers' wording and the
 * column index they report are part of what is checked.
 */
#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/records.hpp"
#include "db/sqlite.hpp"

using namespace quorvex;

namespace {

// A row given as (column name, SQL expression) pairs, selected with "expr AS name" so any
// storage class can be put in any column.
using Columns = std::vector<std::pair<std::string, std::string>>;

// Replaces the expression of every pair with that name; a name not in the list leaves the copy
// unchanged and adds no column. The list is taken by value, so the shared base rows are never
// modified.
Columns with(Columns cols, const std::string& name, const std::string& expr) {
    for (auto& [n, e] : cols)
        if (n == name) e = expr;
    return cols;
}

// Removes every pair with that name, so each later column's index drops by one; the error cases
// that use it only check the "Invalid column name" message, which carries no index.
Columns without(Columns cols, const std::string& name) {
    std::erase_if(cols, [&](const auto& c) { return c.first == name; });
    return cols;
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
// returning void, and this one returns whatever the mapper returns.
template <class F>
auto map_row(const Columns& cols, F mapper) {
    // A fresh in-memory database per call, so no row or statement state carries over between
    // cases.
    auto conn = sql::Connection::open(":memory:");
    EXPECT_TRUE(conn.has_value());
    // For {{"id","'e1'"},{"duration","45"}} the query is SELECT 'e1' AS "id", 45 AS "duration".
    // The name is double-quoted, so its case is kept exactly as given.
    std::string query = "SELECT ";
    for (std::size_t i = 0; i < cols.size(); ++i) {
        if (i > 0) query += ", ";
        query += cols[i].second + " AS \"" + cols[i].first + "\"";
    }
    auto stmt = conn->prepare(query);
    // The streamed message, including stmt.error(), is only evaluated when the expectation fails.
    EXPECT_TRUE(stmt.has_value()) << query << ": " << stmt.error().message();
    auto stepped = stmt->step();
    // A single step: the mapper always sees the first and only row.
    EXPECT_TRUE(stepped.has_value() && *stepped) << query;
    return mapper(stmt->row());
}

// Columns in the schema's order, so column positions match the stored tables.
const Columns exam_row = {
    {"id", "'e1'"},
    {"name", "'Physics'"},
    {"startDate", "'2024-05-01'"},
    {"endDate", "'2024-05-31'"},
    {"duration", "45"},
    {"totalMark", "50"},
    {"totalTheoryMark", "12.5"},
    {"pin", "'1234'"},
    {"hasPin", "1"},
    {"instruction", "'Answer all'"},
    {"enabled", "2"},
    {"isOffline", "-1"},
    {"isExternalExam", "0"},
    {"showScoreOnSubmission", "1"},
    {"showCorrections", "0"},
    {"scoreNotification", "1"},
    {"strictMode", "1"},
    {"maxWarningCount", "3"},
    {"showCalculator", "0"},
    {"shuffleCBTQuestions", "1"},
    {"subjectId", "'sub1'"},
    {"examGroupId", "'g1'"},
    {"examGroupName", "'Group'"},
    {"spaceId", "''"},
    {"classGroupId", "'c1'"},
    {"classGroupName", "NULL"},
    {"questionCount", "20"},
    {"serverAnchorAt", "NULL"},
    {"lastSyncedAt", "'2024-05-02T10:00:00Z'"},
    {"examTemplate", "'modern'"},
    {"questionsUpdatedAt", "NULL"},
    {"downloadedAt", "'2024-05-03T08:00:00.000Z'"},
    {"subjectName", "'Science'"},
};

// The exam that exam_row must map to. Any nonzero integer reads as true here: enabled is 2 and
// isOffline is -1, and both are expected true. Fields not assigned, such as those from 0, NULL or
// '' columns, must equal what a default Exam holds. The subject is expected to be built from the
// subjectId and subjectName columns together.
Exam expected_exam() {
    Exam e;
    e.id = "e1";
    e.name = "Physics";
    e.startDate = "2024-05-01";
    e.endDate = "2024-05-31";
    e.duration = 45;
    e.totalMark = 50.0;
    e.totalTheoryMark = 12.5;
    e.pin = "1234";
    e.hasPin = true;
    e.instruction = "Answer all";
    e.enabled = true;
    e.isOffline = true;
    e.showScoreOnSubmission = true;
    e.scoreNotification = true;
    e.strictMode = true;
    e.maxWarningCount = 3;
    e.shuffleCBTQuestions = true;
    e.subjectId = "sub1";
    e.subject = ExamSubject{"sub1", "Science"};
    e.examGroupId = "g1";
    e.examGroupName = "Group";
    e.classGroupId = "c1";
    e.questionCount = 20;
    e.lastSyncedAt = "2024-05-02T10:00:00Z";
    e.examTemplate = "modern";
    e.downloadedAt = "2024-05-03T08:00:00.000Z";
    return e;
}

// The options text mixes a bare option with one that sets correct and image, so both the defaults
// and the full form are read in the same row.
const Columns question_row = {
    {"id", "'q1'"},
    {"examId", "'e1'"},
    {"questionId", "'qq1'"},
    {"question", "'2+2?'"},
    {"questionImage", "NULL"},
    {"type", "'objective'"},
    {"options", R"('[{"label":"3"},{"label":"4","correct":true,"image":"four.png"}]')"},
    {"mark", "2"},
    {"questionSectionId", "'s1'"},
    {"questionSectionName", "'Section A'"},
    {"questionSectionInstruction", "NULL"},
};

// The first option lacks correct and image, so it expects false and nullopt. The integer mark 2 is
// expected as the double 2.0.
Question expected_question() {
    Question q;
    q.id = "q1";
    q.questionId = "qq1";
    q.question = "2+2?";
    q.type = QuestionType::objective;
    q.options = {{"3", false, std::nullopt}, {"4", true, "four.png"}};
    q.mark = 2.0;
    q.questionSectionId = "s1";
    q.questionSectionName = "Section A";
    return q;
}

// timeLeft is an integer here; MapsEveryField also checks a REAL value for it. The answer lacks
// resources, which is expected to read as an empty list.
const Columns session_row = {
    {"id", "'s1'"},
    {"examId", "'e1'"},
    {"studentId", "'st1'"},
    {"timeStarted", "'2024-05-01T09:00:00.000Z'"},
    {"timeLeft", "1800"},
    {"expectedEndTime", "NULL"},
    {"lastSavedAt", "'2024-05-01T09:10:00.000Z'"},
    {"status", "'in_progress'"},
    {"answers", R"('[{"questionId":"q1","answer":"1","isCorrect":true,"score":2}]')"},
    {"totalScore", "NULL"},
    {"warningCount", "1"},
    {"syncState", "'queued'"},
    {"syncedAt", "NULL"},
    {"serverSessionId", "'remote-9'"},
    {"createdAt", "'2024-05-01T09:00:00.000Z'"},
    {"updatedAt", "'2024-05-01T09:10:00.000Z'"},
};

// The stored integer timeLeft 1800 is expected as the double 1800.0. The single answer's missing
// resources field becomes the empty braces.
ExamSession expected_session() {
    ExamSession s;
    s.id = "s1";
    s.examId = "e1";
    s.studentId = "st1";
    s.timeStarted = "2024-05-01T09:00:00.000Z";
    s.timeLeft = 1800.0;
    s.lastSavedAt = "2024-05-01T09:10:00.000Z";
    s.status = SessionStatus::in_progress;
    s.answers = {{"q1", "1", true, 2.0, {}}};
    s.warningCount = 1;
    s.syncState = SyncState::queued;
    s.serverSessionId = "remote-9";
    s.createdAt = "2024-05-01T09:00:00.000Z";
    s.updatedAt = "2024-05-01T09:10:00.000Z";
    return s;
}

// isPublic 1 and approved 0 are expected as true and false, and the NULL email and profileImageUrl
// as nullopt.
const Columns student_row = {
    {"id", "'st1'"},
    {"email", "NULL"},
    {"username", "'ada'"},
    {"firstName", "'Ada'"},
    {"lastName", "'Lovelace'"},
    {"classId", "'c1'"},
    {"className", "'JSS 1'"},
    {"isPublic", "1"},
    {"approved", "0"},
    {"profileImageUrl", "NULL"},
};

// An expected error is compared as a prefix of the mapper's message, not the whole message.
struct ErrorCase {
    const char* column;
    const char* expr;  // empty: the column is left out
    const char* error;
};

// Each case builds a variant of the base row, either with the column left out or with its
// expression replaced, and requires mapping to fail. The message is cut to the expected text's
// length before comparing. ASSERT_FALSE returns from this function, so the first case that
// unexpectedly maps skips all the cases after it.
template <class F>
void expect_column_errors(const Columns& base, F mapper, std::initializer_list<ErrorCase> cases) {
    for (const auto& c : cases) {
        const Columns cols = *c.expr == '\0' ? without(base, c.column) : with(base, c.column, c.expr);
        auto r = map_row(cols, mapper);
        ASSERT_FALSE(r.has_value()) << c.column << " = " << c.expr;
        EXPECT_EQ(r.error().message().substr(0, std::string_view(c.error).size()), c.error)
            << c.column << " = " << c.expr << ": " << r.error().message();
    }
}

// Returns "(mapped)" on success, so a row that unexpectedly maps shows up as a readable string
// mismatch in EXPECT_EQ.
template <class F>
std::string first_error(const Columns& cols, F mapper) {
    auto r = map_row(cols, mapper);
    return r ? std::string("(mapped)") : r.error().message();
}

}  // namespace

// The lists give each enum's texts in declaration order. The all_* arrays must hold the values in
// that same order, and each text must convert back to the same value. The size assertions stop the
// loops before they index past a shorter array.
TEST(RecordsEnums, TextsInDeclarationOrderAndBack) {
    const std::vector<std::string_view> types = {"objective", "theory",     "subjective", "puzzle",
                                                 "pin_on_image", "slider",  "categorize", "match",
                                                 "true_or_false", "poll"};
    ASSERT_EQ(all_question_types.size(), types.size());
    for (std::size_t i = 0; i < types.size(); ++i) {
        EXPECT_EQ(to_text(all_question_types[i]), types[i]);
        EXPECT_EQ(question_type_from_text(types[i]), all_question_types[i]);
    }
    const std::vector<std::string_view> statuses = {"not_started", "in_progress", "submitted", "auto_submitted",
                                                    "abandoned"};
    ASSERT_EQ(all_session_statuses.size(), statuses.size());
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        EXPECT_EQ(to_text(all_session_statuses[i]), statuses[i]);
        EXPECT_EQ(session_status_from_text(statuses[i]), all_session_statuses[i]);
    }
    const std::vector<std::string_view> states = {"local", "queued", "synced", "conflict"};
    ASSERT_EQ(all_sync_states.size(), states.size());
    for (std::size_t i = 0; i < states.size(); ++i) {
        EXPECT_EQ(to_text(all_sync_states[i]), states[i]);
        EXPECT_EQ(sync_state_from_text(states[i]), all_sync_states[i]);
    }
}

// Exactly three question types count as gradable. The default template "classic" is also what a
// NULL examTemplate column becomes in TemplateDefaultsOnlyWhenNull.
TEST(RecordsEnums, OnlyObjectiveTrueOrFalseAndPollAreGradable) {
    for (const auto t : all_question_types) {
        const bool expected =
            t == QuestionType::objective || t == QuestionType::true_or_false || t == QuestionType::poll;
        EXPECT_EQ(is_gradable(t), expected) << to_text(t);
    }
    EXPECT_EQ(default_exam_template(), "classic");
}

// Matching is exact and case-sensitive, with no trimming. Any other text, including the empty
// string and a hyphenated spelling, maps to the enum's first value instead of failing the row.
TEST(RecordsEnums, UnknownStoredTextGivesFirstValue) {
    struct Case { const char* text; QuestionType type; };
    for (const auto& c : std::initializer_list<Case>{
             {"theory", QuestionType::theory},
             {"Theory", QuestionType::objective},
             {" theory", QuestionType::objective},
             {"theory ", QuestionType::objective},
             {"essay", QuestionType::objective},
             {"", QuestionType::objective},
             {"true-or-false", QuestionType::objective},
         }) {
        // The text is wrapped in single quotes with no escaping; no case contains a quote, so the
        // SQL stays valid.
        auto q = map_row(with(question_row, "type", std::string("'") + c.text + "'"), question_from_row);
        ASSERT_TRUE(q.has_value()) << q.error().message();
        EXPECT_EQ(q->type, c.type) << '"' << c.text << '"';
    }

    // status and syncState fall back on their own. "finished" gives not_started while "SYNCED"
    // gives local, and a valid status is unaffected by a bad syncState.
    struct SessionCase { const char* status; const char* sync; SessionStatus s; SyncState y; };
    for (const auto& c : std::initializer_list<SessionCase>{
             {"submitted", "synced", SessionStatus::submitted, SyncState::synced},
             {"finished", "SYNCED", SessionStatus::not_started, SyncState::local},
             {"In_Progress", "Queued", SessionStatus::not_started, SyncState::local},
             {"abandoned", "conflict", SessionStatus::abandoned, SyncState::conflict},
         }) {
        auto cols = with(with(session_row, "status", std::string("'") + c.status + "'"), "syncState",
                         std::string("'") + c.sync + "'");
        auto s = map_row(cols, session_from_row);
        ASSERT_TRUE(s.has_value()) << s.error().message();
        EXPECT_EQ(s->status, c.s) << c.status;
        EXPECT_EQ(s->syncState, c.y) << c.sync;
    }
}

// Accepted forms: surrounding whitespace, fields in any order, null image taken as absent, and
// unknown fields ignored even when they hold nested values. Options may also be arrays of label,
// correct and image, where the trailing elements may be left off.
TEST(RecordsColumnJson, OptionsAccepted) {
    struct Case { const char* text; std::vector<Option_> options; };
    const std::vector<Case> cases = {
        {"[]", {}},
        {" \t\r\n[]\r\n\t ", {}},
        {R"([{"label":"A"}])", {{"A", false, std::nullopt}}},
        {R"([{"image":null,"correct":false,"label":"A"}])", {{"A", false, std::nullopt}}},
        {R"([{"label":"A","correct":true,"image":"a.png"},{"label":"B"}])",
         {{"A", true, "a.png"}, {"B", false, std::nullopt}}},
        {R"([{"label":"A","extra":{"x":[1,null]},"weight":null}])", {{"A", false, std::nullopt}}},
        {R"([["A"],["B",true],["C",false,"c.png"],["D",true,null]])",
         {{"A", false, std::nullopt}, {"B", true, std::nullopt}, {"C", false, "c.png"}, {"D", true, std::nullopt}}},
    };
    for (const auto& c : cases) {
        auto r = options_from_json(c.text);
        ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
        EXPECT_EQ(*r, c.options) << c.text;
    }
}

TEST(RecordsColumnJson, OptionsRefused) {
    struct Case { const char* text; const char* error; };  // error: a part of the message
    const std::vector<Case> cases = {
        {R"([{"label":"A","label":"B"}])", "duplicate field `label`"},
        {R"([{"label":"A"}] x)", "line 1"},
        {R"([]])", "line 1"},
        {R"([],)", "line 1"},
        {"", "line 1"},
        {R"([{"label":"A","correct":null}])", "invalid type: null, expected a boolean"},
        {R"([{"correct":true}])", "missing field `label`"},
        {R"([{"label":"A"},{"image":"b.png"}])", "missing field `label`"},
        {R"([{"label":7}])", "invalid type: integer `7`, expected a string"},
        {R"([{"label":"A","image":1}])", "invalid type: integer `1`, expected a string"},
        {R"({"label":"A"})", "invalid type: map, expected a list"},
        {R"(["A"])", "invalid type: string \"A\", expected option"},
        {R"([[]])", "invalid length 0, expected option array of 3 elements"},
        {R"([["A",true,null,1]])", "invalid length 4, expected fewer elements in array"},
        {R"([["A",null]])", "invalid type: null, expected a boolean"},
    };
    for (const auto& c : cases) {
        auto r = options_from_json(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.text << ": " << r.error().message();
    }
}

TEST(RecordsColumnJson, AnswersAccepted) {
    struct Case { const char* text; std::vector<Answer> answers; };
    const std::vector<Case> cases = {
        {"[]", {}},
        {R"([{"questionId":"q1","answer":"2"}])", {{"q1", "2", std::nullopt, std::nullopt, {}}}},
        {R"([{"score":1.5,"resources":["a","b"],"questionId":"q1","isCorrect":false,"answer":""}])",
         {{"q1", "", false, 1.5, {"a", "b"}}}},
        {R"([{"questionId":"q1","answer":"2","isCorrect":null,"score":null,"resources":[]}])",
         {{"q1", "2", std::nullopt, std::nullopt, {}}}},
        {R"([{"questionId":"q1","answer":"2","score":3,"timeSpent":12,"meta":{"a":1}}])",
         {{"q1", "2", std::nullopt, 3.0, {}}}},
        {R"([["q1","2"],["q2","0",true,1e2,["r"]],["q3","1",null,null]])",
         {{"q1", "2", std::nullopt, std::nullopt, {}},
          {"q2", "0", true, 100.0, {"r"}},
          {"q3", "1", std::nullopt, std::nullopt, {}}}},
        {"\n[{\"questionId\":\"q\\u00e9\",\"answer\":\"a\\nb\"}]\n", {{"q\xC3\xA9", "a\nb", std::nullopt, std::nullopt, {}}}},
    };
    for (const auto& c : cases) {
        auto r = answers_from_json(c.text);
        ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
        EXPECT_EQ(*r, c.answers) << c.text;
    }
}

// There is no coercion between types: a numeric answer, a string score and a string isCorrect are
// all refused. A null resources field is refused even though a missing one reads as empty, and a
// top-level null is not taken as an empty list.
TEST(RecordsColumnJson, AnswersRefused) {
    struct Case { const char* text; const char* error; };
    const std::vector<Case> cases = {
        {R"([{"questionId":"q1","answer":2}])", "invalid type: integer `2`, expected a string"},
        {R"([{"questionId":"q1","answer":"2","resources":null}])", "invalid type: null, expected a list"},
        {R"([{"questionId":"q1","answer":"2","resources":["a",1]}])", "invalid type: integer `1`, expected a string"},
        {R"([{"questionId":"q1","answer":"2","isCorrect":"yes"}])", "expected a boolean"},
        {R"([{"questionId":"q1","answer":"2","score":"1"}])", "expected a real number"},
        {R"([{"questionId":"q1","answer":"2","answer":"3"}])", "duplicate field `answer`"},
        {R"([{"answer":"2"}])", "missing field `questionId`"},
        {R"([{"questionId":"q1"}])", "missing field `answer`"},
        {R"([{"questionId":"q1","answer":"2"}]])", "line 1"},
        {R"([{"questionId":"q1","answer":"2"}] [])", "line 1"},
        {R"([["q1"]])", "invalid length 1, expected answer array of 5 elements"},
        {R"([["q1","2",null,null,[],"x"]])", "invalid length 6, expected fewer elements in array"},
        {R"([{"questionId":"q1","answer":"1"},7])", "invalid type: integer `7`, expected answer"},
        {"null", "invalid type: null, expected a list"},
    };
    for (const auto& c : cases) {
        auto r = answers_from_json(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.text << ": " << r.error().message();
    }
}

// The full base row maps with no error to exactly expected_exam().
TEST(RecordsExamRow, MapsEveryField) {
    auto e = map_row(exam_row, exam_from_row);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_EQ(*e, expected_exam());
}

// Columns are reversed, upper-cased and joined by an unrelated blob column, yet the same exam
// results. The mapper looks columns up by name, ignoring case, and skips columns it does not use.
TEST(RecordsExamRow, FindsColumnsByNameInAnyCaseAndOrder) {
    Columns cols(exam_row.rbegin(), exam_row.rend());
    for (auto& [name, expr] : cols)
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::toupper(ch); });
    cols.insert(cols.begin() + 3, {"unrelated", "X'00'"});
    auto e = map_row(cols, exam_from_row);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_EQ(*e, expected_exam());
}

// A subject is built only when a subjectName column exists and reads as text; an empty text still
// counts. NULL, an integer, a blob cast to text or a missing column give no subject without
// failing the row. subjectId keeps "sub1" in every case.
TEST(RecordsExamRow, SubjectOnlyWhenItsNameReads) {
    struct Case { const char* subjectName; std::optional<ExamSubject> subject; };
    for (const auto& c : std::initializer_list<Case>{
             {"'Maths'", ExamSubject{"sub1", "Maths"}},
             {"''", ExamSubject{"sub1", ""}},
             {"NULL", std::nullopt},
             {"5", std::nullopt},
             {"CAST(X'C328' AS TEXT)", std::nullopt},
             {"", std::nullopt},  // no subjectName column at all
         }) {
        const Columns cols =
            *c.subjectName == '\0' ? without(exam_row, "subjectName") : with(exam_row, "subjectName", c.subjectName);
        auto e = map_row(cols, exam_from_row);
        ASSERT_TRUE(e.has_value()) << c.subjectName << ": " << e.error().message();
        EXPECT_EQ(e->subject, c.subject) << c.subjectName;
        EXPECT_EQ(e->subjectId, "sub1");
    }
}

// Only NULL falls back to the default template; an empty text is kept as it is.
TEST(RecordsExamRow, TemplateDefaultsOnlyWhenNull) {
    struct Case { const char* expr; const char* examTemplate; };
    for (const auto& c : std::initializer_list<Case>{{"NULL", "classic"}, {"''", ""}, {"'modern'", "modern"}}) {
        auto e = map_row(with(exam_row, "examTemplate", c.expr), exam_from_row);
        ASSERT_TRUE(e.has_value()) << e.error().message();
        EXPECT_EQ(e->examTemplate, c.examTemplate) << c.expr;
    }
}

// The reported index is the column's position in exam_row, counted from 0: duration is 4,
// subjectId 20 and examTemplate 29. Integer fields refuse REAL and TEXT, a real field refuses
// TEXT, and a text field refuses INTEGER. A missing column gives "Invalid column name". The
// conversion case checks only the part of the message up to the index.
TEST(RecordsExamRow, ColumnErrors) {
    expect_column_errors(exam_row, exam_from_row,
                         {
                             {"duration", "45.0", "Invalid column type Real at index: 4, name: duration"},
                             {"duration", "'45'", "Invalid column type Text at index: 4, name: duration"},
                             {"id", "NULL", "Invalid column type Null at index: 0, name: id"},
                             {"totalMark", "'50'", "Invalid column type Text at index: 5, name: totalMark"},
                             {"hasPin", "NULL", "Invalid column type Null at index: 8, name: hasPin"},
                             {"enabled", "1.0", "Invalid column type Real at index: 10, name: enabled"},
                             {"pin", "1234", "Invalid column type Integer at index: 7, name: pin"},
                             {"subjectId", "NULL", "Invalid column type Null at index: 20, name: subjectId"},
                             {"examTemplate", "X'6162'", "Invalid column type Blob at index: 29, name: examTemplate"},
                             {"questionCount", "", "Invalid column name: questionCount"},
                             {"name", "CAST(X'41FF' AS TEXT)", "Conversion error from type Text at index: 1, "},
                         });
}

// The full base row maps with no error to exactly expected_question().
TEST(RecordsQuestionRow, MapsEveryField) {
    auto q = map_row(question_row, question_from_row);
    ASSERT_TRUE(q.has_value()) << q.error().message();
    EXPECT_EQ(*q, expected_question());
}

// Options text that is NULL or fails to parse leaves options empty while the rest of the row still
// maps. A non-text value such as an integer fails the whole row instead (see ColumnErrors below).
TEST(RecordsQuestionRow, UnreadableOptionsGiveNoOptions) {
    for (const char* expr : {
             "NULL",
             "'[]'",
             R"('{"label":"A"}')",
             R"('[{"correct":true}]')",
             R"('[{"label":"A","correct":null}]')",
             R"('[{"label":"A","label":"B"}]')",
             R"('[{"label":"A"}] x')",
             "'not json'",
         }) {
        auto q = map_row(with(question_row, "options", expr), question_from_row);
        ASSERT_TRUE(q.has_value()) << expr << ": " << q.error().message();
        EXPECT_TRUE(q->options.empty()) << expr;
        EXPECT_EQ(q->id, "q1");
    }
}

// mark takes NULL as nullopt, and both integer and REAL values as a double.
TEST(RecordsQuestionRow, MarkIsOptionalReal) {
    struct Case { const char* expr; std::optional<double> mark; };
    for (const auto& c : std::initializer_list<Case>{{"NULL", std::nullopt}, {"3", 3.0}, {"1.25", 1.25}}) {
        auto q = map_row(with(question_row, "mark", c.expr), question_from_row);
        ASSERT_TRUE(q.has_value()) << q.error().message();
        EXPECT_EQ(q->mark, c.mark) << c.expr;
    }
}

// Indices follow question_row's order, so options is 6 and type is 5.
TEST(RecordsQuestionRow, ColumnErrors) {
    expect_column_errors(question_row, question_from_row,
                         {
                             {"options", "5", "Invalid column type Integer at index: 6, name: options"},
                             {"type", "NULL", "Invalid column type Null at index: 5, name: type"},
                             {"questionId", "NULL", "Invalid column type Null at index: 2, name: questionId"},
                             {"mark", "'2'", "Invalid column type Text at index: 7, name: mark"},
                             {"questionSectionInstruction", "", "Invalid column name: questionSectionInstruction"},
                         });
}

// The expected Student is built positionally in student_row's column order.
TEST(RecordsStudentRow, MapsEveryFieldAndFailsOnBadColumns) {
    auto s = map_row(student_row, student_from_row);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    Student expected{"st1", std::nullopt, "ada", "Ada", "Lovelace", "c1", "JSS 1", true, false, std::nullopt};
    EXPECT_EQ(*s, expected);

    expect_column_errors(student_row, student_from_row,
                         {
                             {"approved", "NULL", "Invalid column type Null at index: 8, name: approved"},
                             {"email", "0", "Invalid column type Integer at index: 1, name: email"},
                             {"lastName", "", "Invalid column name: lastName"},
                         });
}

// The base row must map to exactly expected_session().
TEST(RecordsSessionRow, MapsEveryField) {
    auto s = map_row(session_row, session_from_row);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(*s, expected_session());

    // timeLeft stored as REAL and a present totalScore.
    s = map_row(with(with(session_row, "timeLeft", "12.5"), "totalScore", "7"), session_from_row);
    // The reassignment reuses the same result variable: timeLeft accepts REAL as well as integer,
    // and an integer totalScore of 7 becomes 7.0.
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(s->timeLeft, 12.5);
    EXPECT_EQ(s->totalScore, 7.0);
}

// An answers text that fails to parse, including the empty string, leaves answers empty without
// failing the row. A NULL answers column does fail it (see ColumnErrors below).
TEST(RecordsSessionRow, UnreadableAnswersGiveNoAnswers) {
    for (const char* expr : {
             R"('[{"questionId":"q1","answer":1}]')",
             R"('[{"questionId":"q1","answer":"1","resources":null}]')",
             R"('[{"questionId":"q1","answer":"1","answer":"2"}]')",
             R"('[{"questionId":"q1","answer":"1"}],')",
             "''",
         }) {
        auto s = map_row(with(session_row, "answers", expr), session_from_row);
        ASSERT_TRUE(s.has_value()) << expr << ": " << s.error().message();
        EXPECT_TRUE(s->answers.empty()) << expr;
    }

    // A valid single answer after those cases checks that they emptied the list only because their
    // text failed to parse.
    auto s = map_row(with(session_row, "answers", R"('[{"questionId":"q1","answer":"1"}]')"), session_from_row);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->answers, (std::vector<Answer>{{"q1", "1", std::nullopt, std::nullopt, {}}}));
}

// Indices follow session_row's order, so answers is 8 and syncState is 11.
TEST(RecordsSessionRow, ColumnErrors) {
    expect_column_errors(session_row, session_from_row,
                         {
                             {"answers", "NULL", "Invalid column type Null at index: 8, name: answers"},
                             {"status", "1", "Invalid column type Integer at index: 7, name: status"},
                             {"syncState", "NULL", "Invalid column type Null at index: 11, name: syncState"},
                             {"timeLeft", "NULL", "Invalid column type Null at index: 4, name: timeLeft"},
                             {"warningCount", "1.0", "Invalid column type Real at index: 10, name: warningCount"},
                             {"totalScore", "'x'", "Invalid column type Text at index: 9, name: totalScore"},
                             {"updatedAt", "", "Invalid column name: updatedAt"},
                         });
}

// With two bad columns, the one reported shows the order in which each mapper reads its columns,
// not the order of the columns in the row. Exam subjectId (index 20) is reported before id (index
// 0). Question options (6) comes before type (5), and type before id. Session answers comes first,
// then status, then syncState, then id.
TEST(RecordsRowReadOrder, FirstFailingColumnInReadOrderIsReported) {
    // Exams read subjectId first, then the fields in record order.
    EXPECT_EQ(first_error(with(with(exam_row, "id", "NULL"), "subjectId", "NULL"), exam_from_row),
              "Invalid column type Null at index: 20, name: subjectId");
    EXPECT_EQ(first_error(with(with(exam_row, "downloadedAt", "1"), "duration", "1.5"), exam_from_row),
              "Invalid column type Real at index: 4, name: duration");
    // Questions read options, then type, then the rest.
    EXPECT_EQ(first_error(with(with(question_row, "type", "NULL"), "options", "5"), question_from_row),
              "Invalid column type Integer at index: 6, name: options");
    EXPECT_EQ(first_error(with(with(question_row, "id", "NULL"), "type", "NULL"), question_from_row),
              "Invalid column type Null at index: 5, name: type");
    // Sessions read answers, then status and syncState, then the rest.
    EXPECT_EQ(first_error(with(with(session_row, "status", "NULL"), "answers", "NULL"), session_from_row),
              "Invalid column type Null at index: 8, name: answers");
    EXPECT_EQ(first_error(with(with(session_row, "syncState", "NULL"), "status", "NULL"), session_from_row),
              "Invalid column type Null at index: 7, name: status");
    EXPECT_EQ(first_error(with(with(session_row, "id", "NULL"), "syncState", "NULL"), session_from_row),
              "Invalid column type Null at index: 11, name: syncState");
}
