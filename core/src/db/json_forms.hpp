// The JSON forms in which records leave the store: the answer list (answers column,
// journal payloads, start reply), the options list (options column) and the exam with
// its subject and questions. Key order and the keys left out are fixed; the readers in
// records.hpp read every form written here back to the same records.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/records.hpp"
#include "lib/json_writer.hpp"

namespace quorvex {

std::string answers_to_json(const std::vector<Answer>& answers);
// Writes the answer list as a value (the writer must be expecting one).
void write_answers(JsonWriter& w, const std::vector<Answer>& answers);
// Adds the key "answers" with the answer list to the object being written.
void write_answers_entry(JsonWriter& w, const std::vector<Answer>& answers);
// The same content as a generic value; its objects keep their keys in byte order.
nlohmann::json answers_to_value(const std::vector<Answer>& answers);

std::string options_to_json(const std::vector<Option_>& options);
void write_options(JsonWriter& w, const std::vector<Option_>& options);

// Adds the key "type" with the type's text to the object being written.
void write_question_type(JsonWriter& w, QuestionType type);
void write_question(JsonWriter& w, const Question& question);

// A student as the sign-in reply and the roster list show it; absent optional keys left out.
void write_student(JsonWriter& w, const Student& student);

std::string exam_to_json(const Exam& exam);
// The same text as exam_to_json, written as a value so it can sit inside a larger reply.
void write_exam_json(JsonWriter& w, const Exam& exam);
// The exam's object up to its questions: every key before them, then "questions":[. The
// caller writes the questions and closes the array and the object.
void write_exam_head(JsonWriter& w, const Exam& exam);

}  // namespace quorvex
