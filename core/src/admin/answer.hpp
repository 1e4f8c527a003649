// What an admin command answers: one JSON value as text, or the error whose outermost
// message the console shows. Records are written with JsonWriter in their own key order;
// a generic value converts implicitly and keeps its object keys in byte order.
#pragma once

#include <ostream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/error.hpp"
#include "lib/json_writer.hpp"

namespace quorvex::admin {

class JsonAnswer {
public:
    JsonAnswer(const nlohmann::json& value) : text_(to_json_text(value)) {}  // implicit on purpose

    // Text already written as one complete JSON value.
    static JsonAnswer written(std::string text) {
        JsonAnswer answer;
        answer.text_ = std::move(text);
        return answer;
    }
    static JsonAnswer null() { return written("null"); }

    const std::string& text() const { return text_; }
    // Read back as a generic value (object keys then in byte order).
    nlohmann::json parsed() const { return nlohmann::json::parse(text_); }

    friend bool operator==(const JsonAnswer&, const JsonAnswer&) = default;
    friend void PrintTo(const JsonAnswer& a, std::ostream* os) { *os << a.text_; }

private:
    JsonAnswer() = default;
    std::string text_;
};

using CommandResult = Result<JsonAnswer>;

}  // namespace quorvex::admin
