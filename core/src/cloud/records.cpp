#include "cloud/records.hpp"

#include <array>

namespace quorvex::cloud {
namespace read {

Result<void> object(const Json& value, std::string_view name, std::span<const Field> fields) {
    if (!value.is_object()) return fail(json_read::invalid_type(value, name));
    return json_read::record(value, name, fields);
}

Field text(std::string_view key, std::string& out, bool required) {
    return {key, required, [&out](const Json& v) -> Result<void> {
                auto s = json_read::string(v);
                if (!s) return fail(std::move(s.error()));
                out = std::move(*s);
                return ok();
            }};
}

Field optional_text(std::string_view key, std::optional<std::string>& out) {
    return {key, false, [&out](const Json& v) -> Result<void> {
                auto s = json_read::optional_string(v);
                if (!s) return fail(std::move(s.error()));
                out = std::move(*s);
                return ok();
            }};
}

Field flag(std::string_view key, bool& out) {
    return {key, false, [&out](const Json& v) -> Result<void> {
                auto b = json_read::boolean(v);
                if (!b) return fail(std::move(b.error()));
                out = *b;
                return ok();
            }};
}

Field integer(std::string_view key, std::int64_t& out, bool null_is_zero) {
    return {key, false, [&out, null_is_zero](const Json& v) -> Result<void> {
                if (v.is_null() && null_is_zero) {
                    out = 0;
                    return ok();
                }
                auto n = json_read::i64(v);
                if (!n) return fail(std::move(n.error()));
                out = *n;
                return ok();
            }};
}

Field real(std::string_view key, double& out) {
    return {key, false, [&out](const Json& v) -> Result<void> {
                auto n = json_read::f64(v);
                if (!n) return fail(std::move(n.error()));
                out = *n;
                return ok();
            }};
}

Field optional_real(std::string_view key, std::optional<double>& out) {
    return {key, false, [&out](const Json& v) -> Result<void> {
                auto n = json_read::optional_f64(v);
                if (!n) return fail(std::move(n.error()));
                out = *n;
                return ok();
            }};
}

Field text_list(std::string_view key, std::vector<std::string>& out, bool null_is_empty) {
    return {key, false, [&out, null_is_empty](const Json& v) -> Result<void> {
                if (v.is_null() && null_is_empty) return ok();
                auto items = json_read::string_list(v);
                if (!items) return fail(std::move(items.error()));
                out = std::move(*items);
                return ok();
            }};
}

}  // namespace read

namespace {

// Reads `value` into a fresh record through the table `fields(record)` gives.
template <class T, class Fields>
Result<T> read_record(const Json& value, std::string_view name, Fields fields) {
    T record{};
    const auto table = fields(record);
    if (auto r = read::object(value, name, table); !r) return fail(std::move(r.error()));
    return record;
}

}  // namespace

Result<NamedRef> read_named_ref(const Json& v) {
    return read_record<NamedRef>(v, "struct NamedRef", [](NamedRef& r) {
        return std::array{read::text("id", r.id, true), read::text("name", r.name, true)};
    });
}

Result<RawClass> read_raw_class(const Json& v) {
    return read_record<RawClass>(v, "struct RawClass", [](RawClass& r) {
        return std::array{read::optional_text("id", r.id), read::optional_record("classGroup", r.classGroup, read_named_ref)};
    });
}

Result<LoginResult> read_login_result(const Json& v) {
    return read_record<LoginResult>(v, "struct LoginResult", [](LoginResult& r) {
        return std::array{read::text("token", r.token, true), read::flag("isVerified", r.isVerified)};
    });
}

Result<Space> read_space(const Json& v) {
    return read_record<Space>(v, "struct Space", [](Space& r) {
        return std::array{read::text("id", r.id, true),
                          read::text("name", r.name, true),
                          read::optional_text("alias", r.alias),
                          read::optional_text("logo", r.logo),
                          read::optional_text("currentSpaceSessionId", r.currentSpaceSessionId),
                          read::optional_text("currentSpaceTermId", r.currentSpaceTermId)};
    });
}

Result<RawClassNamed> read_raw_class_named(const Json& v) {
    return read_record<RawClassNamed>(v, "struct RawClassNamed", [](RawClassNamed& r) {
        return std::array{read::text("id", r.id, true), read::text("name", r.name)};
    });
}

Result<RawClassGroup> read_raw_class_group(const Json& v) {
    return read_record<RawClassGroup>(v, "struct RawClassGroup", [](RawClassGroup& r) {
        return std::array{read::text("name", r.name),
                          read::list("classes", r.classes, read_raw_class_named, /*null_is_empty=*/true)};
    });
}

Result<RawExamGroup> read_raw_exam_group(const Json& v) {
    return read_record<RawExamGroup>(v, "struct RawExamGroup", [](RawExamGroup& r) {
        return std::array{read::text("id", r.id, true), read::text("name", r.name, true),
                          read::flag("groupEnabled", r.groupEnabled), read::optional_text("description", r.description),
                          read::text_list("examIds", r.examIds, /*null_is_empty=*/false)};
    });
}

Result<RawExamSummary> read_raw_exam_summary(const Json& v) {
    return read_record<RawExamSummary>(v, "struct RawExamSummary", [](RawExamSummary& r) {
        return std::array{read::text("id", r.id, true),
                          read::text("name", r.name, true),
                          read::optional_record("subject", r.subject, read_named_ref),
                          read::optional_text("startDate", r.startDate),
                          read::optional_text("endDate", r.endDate),
                          read::integer("duration", r.duration, /*null_is_zero=*/true),
                          read::integer("questionCount", r.questionCount, /*null_is_zero=*/true),
                          read::real("totalMark", r.totalMark),
                          read::flag("isOffline", r.isOffline),
                          read::flag("enabled", r.enabled),
                          read::text("examGroupId", r.examGroupId),
                          read::list("classes", r.classes, read_raw_class, /*null_is_empty=*/false),
                          read::optional_text("questionsUpdatedAt", r.questionsUpdatedAt),
                          read::text_list("questionIds", r.questionIds, /*null_is_empty=*/false)};
    });
}

}  // namespace quorvex::cloud
