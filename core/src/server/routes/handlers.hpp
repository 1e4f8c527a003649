// The student API's handlers. Each reads its request (the JSON body reader first, where it
// has a body), calls one routine of the core and answers. Refusals are ApiError responses.
#pragma once

#include <memory>
#include <string>

#include "lib/runtime.hpp"
#include "server/http.hpp"

namespace quorvex {

class HostState;
using SharedState = std::shared_ptr<HostState>;

asio::awaitable<HttpResponse> health_check(SharedState state);
asio::awaitable<HttpResponse> hall_status(SharedState state);
asio::awaitable<HttpResponse> identify_student(SharedState state, const HttpRequest& request);
asio::awaitable<HttpResponse> student_signup(SharedState state, const HttpRequest& request);
asio::awaitable<HttpResponse> list_student_exams(SharedState state, const HttpRequest& request);
asio::awaitable<HttpResponse> get_student_exam(SharedState state, const HttpRequest& request, std::string exam_id);
asio::awaitable<HttpResponse> start_exam(SharedState state, const HttpRequest& request, std::string exam_id);
asio::awaitable<HttpResponse> autosave_answers(SharedState state, const HttpRequest& request, std::string session_id);
asio::awaitable<HttpResponse> submit_session(SharedState state, const HttpRequest& request, std::string session_id);

}  // namespace quorvex
