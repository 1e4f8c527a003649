// The async runtime's shared pieces: the blocking-task pool where database reads and file
// work run (never on an io_context worker), and a way to wait for a task from plain code.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp forgets it under g++ 12

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvex {

namespace asio = boost::asio;

// Process-wide pool for blocking work; lives until the process ends.
asio::thread_pool& blocking_pool();

// Runs an awaitable to completion on a private io_context and returns its value.
// For the main thread and tests; never call it from a runtime worker.
template <class T>
T block_on(asio::awaitable<T> task) {
    asio::io_context io;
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

}  // namespace quorvex
