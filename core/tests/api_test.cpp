/*
 * Exercises the student API's body readers, ApiError and PiecedBody. Each reader test builds a
 * POST with request_with and passes it to read_identify_body, read_signup_body,
 * read_save_answers_body, read_submit_body or read_start_body. It then unwraps the BodyResult
 * variant either with accepted, which expects the parsed value, or with refusal, which expects an
 * HttpResponse. The refusal table pins status, plain-text content type and message for each kind
 * of fault. The bound cases show answers are counted while parsing, ahead of later syntax faults.
 * ApiError tests check its JSON error body, and the PiecedBody test checks piece merging and
 * sharing across moves.
 */
#include "server/routes/api.hpp"

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace quorvex {
namespace {

// A nullopt content_type sends no Content-Type header at all, while an empty string sends the
// header with an empty value; the two are distinct refusal cases below.
HttpRequest request_with(std::string body, std::optional<std::string> content_type = "application/json") {
    HttpRequest r;
    r.method = "POST";
    r.target = r.path = "/v2/student/identify";
    if (content_type) r.headers.emplace_back("Content-Type", *content_type);
    r.body = std::move(body);
    return r;
}

// On a refusal this records a non-fatal failure with the status and body, then returns a default T
// so the calling test still runs its later checks.
template <class T>
T accepted(BodyResult<T> result) {
    if (const auto* refused = std::get_if<HttpResponse>(&result)) {
        ADD_FAILURE() << "refused with " << refused->status << ": " << refused->body;
        return T{};
    }
    return std::get<T>(std::move(result));
}

enum class Reader { identify, signup, answers, submit };

// A caller whose session takes more answers than any body here holds.
constexpr std::optional<std::size_t> any_bound = 1000;

// The refusal of `body`, or nothing when the reader accepts it.
std::optional<HttpResponse> refusal(Reader reader, const HttpRequest& request) {
    // Keeps only the HttpResponse alternative of whichever reader ran; an accepted value of any
    // request type is discarded.
    auto pick = [](auto result) -> std::optional<HttpResponse> {
        if (auto* r = std::get_if<HttpResponse>(&result)) return std::move(*r);
        return std::nullopt;
    };
    switch (reader) {
        case Reader::identify: return pick(read_identify_body(request));
        case Reader::signup: return pick(read_signup_body(request));
        case Reader::answers: return pick(read_save_answers_body(request, any_bound));
        case Reader::submit: return pick(read_submit_body(request, any_bound));
    }
    // Reached only for a Reader value outside the four enumerators; it gives the function a return
    // on every path.
    return std::nullopt;
}

// Expected message prefixes: syntax faults come with status 400, shape faults with 422, and the
// media-type refusal with 415, as the cases below pair them.
constexpr std::string_view syntax = "Failed to parse the request body as JSON: ";
constexpr std::string_view shape = "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view media = "Expected request with `Content-Type: application/json`";

// One table row: which reader runs, the header and body sent, and the status and plain-text
// message expected back.
struct RefusalCase {
    std::string_view name;
    Reader reader;
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;
    std::string text;  // the whole body, or its start when `prefix_only`
    bool prefix_only = false;
};

TEST(ApiBodyReader, RefusesWhatDoesNotFit) {
    const std::string ok_identify = R"({"username":"ada"})";
    const std::string ct = "application/json";
    // The rows follow the order of the checks: an oversized body without a content type still gets
    // 415, not 413. A surplus array element is a syntax fault (400), but in [5,"1",3] the type
    // fault at [0] is met first and wins as a shape fault (422). A parameter without a value,
    // "application/jsonx" and "text/json" are all refused, and 1e2 is refused as a warningCount
    // although its value is whole.
    const std::vector<RefusalCase> cases{
        // content type
        {"no content type", Reader::identify, std::nullopt, ok_identify, 415, std::string(media)},
        {"text/plain", Reader::identify, "text/plain", ok_identify, 415, std::string(media)},
        {"empty content type", Reader::signup, "", ok_identify, 415, std::string(media)},
        {"subtype prefix only", Reader::answers, "application/jsonx", "{}", 415, std::string(media)},
        {"json under another type", Reader::submit, "text/json", "{}", 415, std::string(media)},
        {"no subtype", Reader::submit, "application/", "{}", 415, std::string(media)},
        {"parameter without value", Reader::identify, "application/json; charset", ok_identify, 415,
         std::string(media)},
        {"content type checked before size", Reader::identify, std::nullopt, std::string(max_body_bytes + 1, ' '),
         415, std::string(media)},
        // size
        {"one byte over the limit", Reader::answers, ct, std::string(max_body_bytes + 1, ' '), 413,
         "Failed to buffer the request body: length limit exceeded"},
        // syntax
        {"cut off before the brace", Reader::identify, ct, R"({"username":"ada")", 400, std::string(syntax), true},
        {"empty body", Reader::submit, ct, "", 400, std::string(syntax), true},
        {"not JSON", Reader::submit, ct, "answers", 400, std::string(syntax), true},
        {"three values for two keys", Reader::identify, ct, R"(["ada","1",3])", 400,
         std::string(syntax) + "invalid length 3, expected fewer elements in array at line 1 column 13"},
        {"answer element longer than its table", Reader::answers, ct, R"({"answers":[["q","a",null,null,[],1]]})",
         400, std::string(syntax) + "invalid length 6, expected fewer elements in array", true},
        // shape
        {"username a number", Reader::identify, ct, R"({"username":5})", 422,
         std::string(shape) + "username: invalid type: integer `5`, expected a string at line 1 column 14"},
        {"username null", Reader::identify, ct, R"({"username":null})", 422,
         std::string(shape) + "username: invalid type: null, expected a string", true},
        {"username twice", Reader::identify, ct, R"({"username":"ada","username":"bob"})", 422,
         std::string(shape) + "duplicate field `username`", true},
        {"empty array", Reader::identify, ct, "[]", 422, std::string(shape) + "invalid length 0", true},
        {"values before the extra ones are read first", Reader::identify, ct, R"([5,"1",3])", 422,
         std::string(shape) + "[0]: invalid type: integer `5`", true},
        {"sign-up without last name", Reader::signup, ct, R"({"username":"a","firstName":"b"})", 422,
         std::string(shape) + "missing field `lastName` at line 1 column 32"},
        {"body not a table", Reader::submit, ct, "5", 422, std::string(shape) + "invalid type: integer `5`", true},
        {"answers missing", Reader::answers, ct, "{}", 422,
         std::string(shape) + "missing field `answers` at line 1 column 2"},
        {"answers not a list", Reader::answers, ct, R"({"answers":{}})", 422,
         std::string(shape) + "answers: invalid type: map", true},
        {"autoSubmit null", Reader::answers, ct, R"({"answers":[],"autoSubmit":null})", 422,
         std::string(shape) + "autoSubmit: invalid type: null, expected a boolean", true},
        {"warningCount with a fraction", Reader::answers, ct, R"({"answers":[],"warningCount":2.0})", 422,
         std::string(shape) + "warningCount: invalid type: floating point `2.0`", true},
        {"warningCount beyond 64 bits", Reader::submit, ct, R"({"warningCount":9223372036854775808})", 422,
         std::string(shape) + "warningCount: invalid value: integer `9223372036854775808`", true},
        {"warningCount with an exponent", Reader::submit, ct, R"({"warningCount":1e2})", 422,
         std::string(shape) + "warningCount: ", true},
        {"answer without questionId", Reader::answers, ct, R"({"answers":[{"answer":"x"}]})", 422,
         std::string(shape) + "answers[0]: missing field `questionId` at line 1 column 28"},
        {"answer questionId a number", Reader::submit, ct,
         R"({"answers":[{"questionId":"q","answer":"a"},{"questionId":5,"answer":"b"}]})", 422,
         std::string(shape) + "answers[1].questionId: invalid type: integer `5`", true},
        {"answer a number", Reader::submit, ct, R"({"answers":[{"questionId":"q","answer":7}]})", 422,
         std::string(shape) + "answers[0].answer: invalid type: integer `7`", true},
        {"answer resource not a string", Reader::submit, ct,
         R"({"answers":[{"questionId":"q","answer":"a","resources":["r",7]}]})", 422,
         std::string(shape) + "answers[0].resources[1]: invalid type: integer `7`", true},
        {"answer resources null", Reader::submit, ct,
         R"({"answers":[{"questionId":"q","answer":"a","resources":null}]})", 422,
         std::string(shape) + "answers[0].resources: invalid type: null", true},
        {"answer element array too short", Reader::submit, ct, R"({"answers":[["q"]]})", 422,
         std::string(shape) + "answers[0]: invalid length 1", true},
        {"answer element array wrong value", Reader::submit, ct, R"({"answers":[["q",5]]})", 422,
         std::string(shape) + "answers[0][1]: invalid type: integer `5`", true},
        {"answer in the array form of the body", Reader::submit, ct, R"([[{"answer":"x"}]])", 422,
         std::string(shape) + "[0][0]: missing field `questionId`", true},
        {"answer element repeats a key", Reader::submit, ct,
         R"({"answers":[{"questionId":"q","questionId":"r","answer":"a"}]})", 422,
         std::string(shape) + "duplicate field `questionId`", true},
    };
    // SCOPED_TRACE names the failing row; prefix_only rows compare only the start, since their
    // full text depends on parse positions or type names left out here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = refusal(c.reader, request_with(c.body, c.content_type));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, c.status);
        // Every refusal in this table answers in plain text, whatever its status.
        EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
        if (c.prefix_only)
            EXPECT_TRUE(r->body.starts_with(c.text)) << r->body;
        else
            EXPECT_EQ(r->body, c.text);
    }
}

// Accepted: any letter case, subtypes ending in +json, whitespace around the type and the
// semicolon, a quoted parameter value and a bare trailing semicolon. Contrast the refused
// "application/json; charset", whose parameter has a name but no value.
TEST(ApiBodyReader, AcceptsJsonMediaTypes) {
    for (const std::string type : {"application/json", "application/json; charset=utf-8", "APPLICATION/Json",
                                   "application/vnd.api+json", "application/problem+JSON",
                                   " application/json ; charset=\"utf-8\" ", "application/json;"}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(accepted(read_identify_body(request_with(R"({"username":"ada"})", type))).username, "ada");
    }
}

// Identify reads fields in any order and takes a null pin as absent. It ignores unknown keys, even
// one nesting its own username, and reads an array positionally as [username, pin]. Text after the
// first complete value is not inspected.
TEST(ApiBodyReader, ReadsIdentifyBodies) {
    struct Case {
        std::string body;
        std::string username;
        std::optional<std::string> pin;
    };
    const std::vector<Case> cases{
        {R"({"username":"ada"})", "ada", std::nullopt},
        {R"({"pin":"1234","username":"ada"})", "ada", "1234"},
        {R"({"username":"ada","pin":null})", "ada", std::nullopt},
        {R"({"username":"ada","extra":{"username":1}})", "ada", std::nullopt},
        {R"(["ada"])", "ada", std::nullopt},
        {R"(["ada","77"])", "ada", "77"},
        {R"({"username":"ada"} trailing [ text)", "ada", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto body = accepted(read_identify_body(request_with(c.body)));
        EXPECT_EQ(body.username, c.username);
        EXPECT_EQ(body.pin, c.pin);
    }
}

// The positional form is [username, firstName, lastName, email]; a null email reads as absent.
TEST(ApiBodyReader, ReadsSignupBodies) {
    const auto full = accepted(read_signup_body(
        request_with(R"({"username":"ada","firstName":"Ada","lastName":"Lovelace","email":"ada@example.org"})")));
    EXPECT_EQ(full.username, "ada");
    EXPECT_EQ(full.firstName, "Ada");
    EXPECT_EQ(full.lastName, "Lovelace");
    EXPECT_EQ(full.email, "ada@example.org");

    const auto listed = accepted(read_signup_body(request_with(R"(["ada","Ada","Lovelace",null])")));
    EXPECT_EQ(listed.lastName, "Lovelace");
    EXPECT_FALSE(listed.email.has_value());
}

// An answer element may be an object, whose unknown keys such as "note" are ignored, or an array
// [questionId, answer, isCorrect, score, resources]. Trailing array members may be left out.
TEST(ApiBodyReader, ReadsAnswerBodies) {
    const auto save = accepted(read_save_answers_body(request_with(
        R"({"answers":[{"questionId":"q1","answer":"b","isCorrect":null,"score":1,"resources":["r"],"note":0},)"
        R"(["q2","text"]],"warningCount":-1,"autoSubmit":true})"), any_bound));
    ASSERT_EQ(save.answers.size(), 2u);
    // The null isCorrect becomes nullopt and the integer score 1 is read as 1.0.
    EXPECT_EQ(save.answers[0], (Answer{"q1", "b", std::nullopt, 1.0, {"r"}}));
    EXPECT_EQ(save.answers[1], (Answer{"q2", "text", std::nullopt, std::nullopt, {}}));
    // A negative warningCount is accepted as it stands.
    EXPECT_EQ(save.warningCount, -1);
    EXPECT_TRUE(save.autoSubmit);

    const auto defaults = accepted(read_save_answers_body(request_with(R"({"answers":[],"warningCount":null})"), any_bound));
    EXPECT_TRUE(defaults.answers.empty());
    EXPECT_FALSE(defaults.warningCount.has_value());
    // An absent autoSubmit reads as false, and a null warningCount as absent.
    EXPECT_FALSE(defaults.autoSubmit);

    const auto submit = accepted(read_submit_body(request_with("{}"), any_bound));
    EXPECT_TRUE(submit.answers.empty());
    EXPECT_FALSE(submit.warningCount.has_value());

    // In the positional submit body the first element is the answers list and the second is
    // warningCount; the answer omits resources, which default to empty.
    const auto listed = accepted(read_submit_body(request_with(R"([[["q","a",true,0.5]],3])"), any_bound));
    ASSERT_EQ(listed.answers.size(), 1u);
    EXPECT_EQ(listed.answers[0], (Answer{"q", "a", true, 0.5, {}}));
    EXPECT_EQ(listed.warningCount, 3);
}

TEST(ApiBodyReader, AcceptsABodyOfExactlyTheLimit) {
    std::string body = R"({"answers":[]})";
    // Spaces pad the body to exactly max_body_bytes; paired with the 413 row for one byte more,
    // this pins the limit as inclusive.
    body.resize(max_body_bytes, ' ');
    EXPECT_TRUE(accepted(read_submit_body(request_with(body), any_bound)).answers.empty());
}

// The answers are read as the body is parsed: a caller's bound stops the parse at the first
// answer past it; a caller owning no session gets each answer checked and none kept.
TEST(ApiBodyReader, AnswersAreKeptOnlyWithinTheCallersBound) {
    // three holds three answers in mixed array and object forms. faulty has a numeric questionId
    // in its second answer.
    const std::string three = R"({"answers":[["a","1"],["b","2"],{"questionId":"c","answer":"3"}]})";
    const std::string faulty = R"({"answers":[["a","1"],{"questionId":7,"answer":"2"}]})";
    const struct {
        const char* name;
        std::string body;
        std::optional<std::size_t> bound;
        // Refusals for exceeding the bound carry a JSON error body, unlike the plain-text parser
        // refusals above.
        unsigned status;    // 0: accepted
        std::size_t kept;   // answers, when accepted
        std::string refusal;
    } cases[] = {
        {"at the bound", three, 3, 0, 3, ""},
        {"past the bound", three, 2, 400, 0,
         R"({"error":"Too many answers in one save: this exam takes at most 2."})"},
        {"past the bound before a syntax fault", three.substr(0, three.size() - 2), 1, 400, 0,
         R"({"error":"Too many answers in one save: this exam takes at most 1."})"},
        {"no bound keeps none", three, std::nullopt, 0, 0, ""},
        {"no bound still checks each", faulty, std::nullopt, 422, 0,
         std::string(shape) + "answers[1].questionId: invalid type: integer `7`, expected a string at line 1 column 53"},
        {"a fault within the bound", faulty, 5, 422, 0,
         std::string(shape) + "answers[1].questionId: invalid type: integer `7`, expected a string at line 1 column 53"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs through both the save and the submit reader, which must agree on the
        // outcome.
        for (const bool submit : {false, true}) {
            const HttpRequest request = request_with(c.body);
            // Brings both readers' results to one shape: the kept answers or the refusal.
            const auto read = [&]() -> std::variant<std::vector<Answer>, HttpResponse> {
                if (submit) {
                    auto r = read_submit_body(request, c.bound);
                    if (auto* refused = std::get_if<HttpResponse>(&r)) return std::move(*refused);
                    return std::get<SubmitReq>(std::move(r)).answers;
                }
                auto r = read_save_answers_body(request, c.bound);
                if (auto* refused = std::get_if<HttpResponse>(&r)) return std::move(*refused);
                return std::get<SaveAnswersReq>(std::move(r)).answers;
            }();
            if (c.status == 0) {
                ASSERT_TRUE(std::holds_alternative<std::vector<Answer>>(read));
                EXPECT_EQ(std::get<std::vector<Answer>>(read).size(), c.kept);
            } else {
                ASSERT_TRUE(std::holds_alternative<HttpResponse>(read));
                EXPECT_EQ(std::get<HttpResponse>(read).status, c.status);
                EXPECT_EQ(std::get<HttpResponse>(read).body, c.refusal);
            }
        }
    }
}

// Many small values cost far more in memory than their text: a body whose shape passes what
// any request needs is refused as a syntax fault instead of being built.
TEST(ApiBodyReader, RefusesABodyOfManySmallValues) {
    // The junk key is not an identify field, so only its size matters: 100,000 empty arrays, each
    // a separate value.
    std::string junk = R"({"username":"ada","junk":[)";
    // The i guard puts no comma before the first element.
    for (int i = 0; i < 100'000; ++i) junk += i ? ",[]" : "[]";
    junk += "]}";
    const auto refused = refusal(Reader::identify, request_with(junk));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400u);
    // The check is on the count of values, not on nesting depth or byte length.
    EXPECT_TRUE(refused->body.starts_with(std::string(syntax) + "too many values")) << refused->body.substr(0, 200);
}

// Nesting that once overflowed the stack in the readers' copies of parts of the body; the
// bodies are as deep as the size limit lets them be.
TEST(ApiBodyReader, RefusesDeeplyNestedBodiesAsSyntax) {
    // nested(room) is room / 2 opening brackets then as many closing ones, so nested(10) is
    // "[[[[[]]]]]". An odd room loses its last byte.
    auto nested = [](std::size_t room) { return std::string(room / 2, '[') + std::string(room / 2, ']'); };
    // 1 + (max_body_bytes - 8) + 5 bytes keeps the body 2 under the limit, so it is refused for
    // depth, not size. The ",1,2" gives the outer array more elements than identify takes.
    const auto in_array = refusal(Reader::identify, request_with("[" + nested(max_body_bytes - 8) + ",1,2]"));
    ASSERT_TRUE(in_array);
    EXPECT_EQ(in_array->status, 400u);
    EXPECT_TRUE(in_array->body.starts_with(std::string(syntax) + "recursion limit exceeded at line 1 column"))
        << in_array->body.substr(0, 200);

    // The 39-byte prefix plus the nesting plus "}]}" stays 22 bytes under the limit. The deep
    // value sits where a questionId string is expected, yet it is still refused as syntax (400),
    // not shape.
    const auto in_answer = refusal(
        Reader::answers, request_with(R"({"answers":[{"answer":"a","questionId":)" + nested(max_body_bytes - 64) + "}]}"));
    ASSERT_TRUE(in_answer);
    EXPECT_EQ(in_answer->status, 400u);
}

// read_start_body never refuses: it yields a pin only from a whole, well-formed object with a
// string pin, or a one-element array. Surrounding whitespace is allowed. Trailing text,
// truncation, a numeric pin, a repeated key, a second array element or a bare string all give no
// pin. This is stricter than identify, which accepts trailing text and ["ada","77"].
TEST(ApiStartBody, UnreadableBodiesGiveNoPin) {
    struct Case {
        std::string body;
        std::optional<std::string> pin;
    };
    const std::vector<Case> cases{
        {R"({"pin":"1234"})", "1234"},
        {" \n{\"pin\":\"7\"}\r\n\t", "7"},
        {R"(["9"])", "9"},
        {R"({"pin":"1","other":[1,2]})", "1"},
        {R"({"pin":null})", std::nullopt},
        {"{}", std::nullopt},
        {"", std::nullopt},
        {"pin=1234", std::nullopt},
        {R"({"pin":"1234"} x)", std::nullopt},
        {R"({"pin":"1234")", std::nullopt},
        {R"({"pin":1234})", std::nullopt},
        {R"({"pin":"1","pin":"2"})", std::nullopt},
        {R"(["9","extra"])", std::nullopt},
        {R"("1234")", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // No content type: the start body is read whatever its declared type.
        EXPECT_EQ(read_start_body(request_with(c.body, std::nullopt)).pin, c.pin);
    }
}

TEST(ApiError, Constructors) {
    // internal takes its message from the outermost context, "load the session", not the
    // underlying "disk I/O error".
    const Error chained = Error("disk I/O error").context("load the session");
    const ApiError internal = ApiError::internal(chained);
    EXPECT_EQ(internal.status, 500);
    EXPECT_EQ(internal.message, "load the session");

    const ApiError unauthorized = ApiError::unauthorized("Invalid token");
    EXPECT_EQ(unauthorized.status, 401);
    EXPECT_EQ(unauthorized.message, "Invalid token");

    const ApiError bad = ApiError::bad_request("Unknown username");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.message, "Unknown username");
}

TEST(ApiError, Responses) {
    struct Case {
        ApiError error;
        std::string body;
    };
    const std::vector<Case> cases{
        {ApiError::bad_request("Unknown username"), R"({"error":"Unknown username"})"},
        {ApiError{"Hall is locked", 403}, R"({"error":"Hall is locked"})"},
        {ApiError{"say \"hi\"\n\\ \x01 é", 409}, "{\"error\":\"say \\\"hi\\\"\\n\\\\ \\u0001 é\"}"},
        {ApiError::unauthorized(""), R"({"error":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const HttpResponse r = c.error.response();
        EXPECT_EQ(r.status, c.error.status);
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.body, c.body);
    }
}

// Pieces keep their bytes and order whatever is moved: the own bytes are short enough to
// live inside the string object, where a view taken early would dangle after a move.
TEST(PiecedBodyTest, KeepsItsPiecesInOrderAcrossMoves) {
    const auto shared = std::make_shared<const std::string>("[\"shared question\"]");
    PiecedBody body;
    // These two own texts are adjacent, so they merge into one piece and the shared text becomes
    // piece 1.
    body.add_own("{\"a\":");
    body.add_own("1,\"q\":");
    body.add_shared(*shared, shared);
    body.add_own("}");
    EXPECT_EQ(body.piece_count(), 3u);  // the two own texts side by side are one piece
    HttpResponse r;
    r.pieces = std::move(body);
    HttpResponse moved = std::move(r);
    EXPECT_EQ(moved.whole_body(), "{\"a\":1,\"q\":[\"shared question\"]}");
    // size() counts bytes across all pieces, so it matches the length of the joined body.
    EXPECT_EQ(moved.pieces->size(), moved.whole_body().size());
    // The shared piece still points into the shared string's own buffer after both moves.
    EXPECT_EQ(moved.pieces->piece(1).data(), shared->data());
}

}  // namespace
}  // namespace quorvex
