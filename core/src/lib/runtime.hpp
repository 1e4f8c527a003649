// The async runtime's shared pieces: the blocking-task pool where database reads and file
// work run (never on an io_context worker), and a way to wait for a task from plain code.
//
// Every coroutine here awaits in two steps, `auto op = f(...); auto r = co_await std::move(op);`:
// g++ 12 mishandles temporaries with destructors inside a co_await expression, so an
// awaitable is bound to a local before it is awaited.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp forgets it under g++ 12

#include <exception>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/error.hpp"

namespace quorvex {

namespace asio = boost::asio;

// Process-wide pool for blocking work; lives until the process ends.
asio::thread_pool& blocking_pool();

// Posts `f` to `executor`, from any thread. Until the post has returned the executor counts
// it as outstanding work: asio wakes a context only after queueing, and a context run until
// it has no work left (block_on, a pool being joined) could otherwise end, and be destroyed,
// while this thread is still waking it.
template <class Executor, class F>
void post_to(const Executor& executor, F&& f) {
    const auto working = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    asio::post(working, std::forward<F>(f));
}

// Completes `handler` with `args` on its own executor (post_to), never inline.
template <class Handler, class... Args>
void post_completion(Handler handler, Args... args) {
    const auto executor = asio::get_associated_executor(handler);
    post_to(executor, [h = std::move(handler), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
}

// The calling thread's io_context for block_on. It is never destroyed (a thread that ends
// hands it on to a later one): another thread that posted a completion to it may still be
// signalling it after run() has returned.
asio::io_context& block_on_context();

// Runs an awaitable to completion on the thread's own io_context and returns its value.
// For the main thread and tests; never call it from a runtime worker, nor from inside
// another block_on.
template <class T>
T block_on(asio::awaitable<T> task) {
    asio::io_context& io = block_on_context();
    io.restart();
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) out.emplace(std::move(value));
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

// Runs blocking work (returning a Result) on the blocking pool and resumes the caller on
// its own executor; an exception from the work becomes its error. Not a coroutine itself:
// bind the awaitable before co_await.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(F work) {
    using R = std::invoke_result_t<F&>;
    return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
        [](auto handler, F w) {
            asio::post(blocking_pool(), [w = std::move(w), h = std::move(handler)]() mutable {
                R result = [&]() -> R {
                    try {
                        return w();
                    } catch (const std::exception& e) {
                        return fail(e.what());
                    }
                }();
                post_completion(std::move(h), std::move(result));
            });
        },
        asio::use_awaitable, std::move(work));
}

// Runs the tasks side by side on `executor` and resumes the caller once every one has
// ended; the first exception among them is then rethrown. Not a coroutine itself: bind
// the awaitable before co_await.
asio::awaitable<void> run_all(const asio::any_io_executor& executor, std::vector<asio::awaitable<void>> tasks);

}  // namespace quorvex
