// Reader of an exam sent as a parsed JSON value (a question-bank download), questions and
// options included. Only the keys its field tables mark required must be there; every
// other key left out takes a fixed default. The small readers below are shared with the
// cloud link, which relies on them behaving exactly as they do here.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "db/records.hpp"
#include "lib/error.hpp"
#include "lib/json_reader.hpp"

namespace quorvex {

// The whole exam; the first error ends the read and nothing partial is returned.
Result<Exam> exam_from_json(const Json& value);

// An array of options, each an object or an array of its values.
Result<std::vector<Option_>> options_from_value(const Json& value);

// A question type by its exact name: a string, or a map with that name as its single key
// and null as its value. Unknown names are errors, never objective.
Result<QuestionType> question_text_field(const Json& value);

// A question's mark: null is absent, any number is taken as real.
Result<std::optional<double>> question_value_field(const Json& value);

// Readers of a question given as an array, at the position of its type or of its mark.
// Nothing (the outer optional empty) when the array has ended before `position`.
Result<std::optional<QuestionType>> question_options_next(const Json& array, std::size_t position);
Result<std::optional<std::optional<double>>> question_array_next(const Json& array, std::size_t position);

// Which field a key of an {id, name} object fills; `other` keys are skipped.
enum class IdNameField { id, name, other };
IdNameField id_name_field(std::string_view key);

}  // namespace quorvex
