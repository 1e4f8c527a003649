// Shared helpers for the core tests: a fresh database path per test, running a task, waiting
// for something another thread does, reading what an admin command answered.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "admin/answer.hpp"
#include "lib/runtime.hpp"
#include "lib/uuid.hpp"

namespace quorvex::test {

// A folder of its own under the system temporary folder, removed at the end of the test.
class TempDir {
public:
    TempDir() : path_(std::filesystem::temp_directory_path() / ("quorvex-test-" + new_uuid_v4())) {
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// How many times slower the host runs in this build: ThreadSanitizer slows every memory
// access, AddressSanitizer less so. Every wait or time limit whose outcome depends on the
// host keeping up (a peer paced against the host's limits, a window for something to
// happen in) is multiplied by it, so it holds on a loaded machine too.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool thread_sanitizer = true;
inline constexpr int slowdown = 8;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr bool thread_sanitizer = false;
inline constexpr int slowdown = 3;
#else
inline constexpr bool thread_sanitizer = false;
inline constexpr int slowdown = 1;
#endif

// Generous: only a broken host makes a test wait this long.
inline constexpr auto wait_limit = std::chrono::seconds(20) * slowdown;

// Polls until `done` holds or the wait limit passes.
inline bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + wait_limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs `let_go` on every way out of the scope it is declared in. Declared after whatever
// waits on what the test holds (a future, a local the held work fills in), it runs before
// they go: a failed assertion never leaves the test waiting on what it still holds.
template <class F>
class OnExit {
public:
    explicit OnExit(F let_go) : let_go_(std::move(let_go)) {}
    ~OnExit() { let_go_(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    F let_go_;
};

template <class F>
OnExit<F> on_exit(F let_go) {
    return OnExit<F>(std::move(let_go));
}

// What held work waits on until the test opens it. The work waits on its own copy of
// `opened()`, so the gate may go while the work is still waking; opening twice is harmless,
// and the gate opens as it goes.
class Gate {
public:
    Gate() = default;
    ~Gate() { open(); }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    void open() {
        std::call_once(once_, [this] { promise_.set_value(); });
    }
    std::shared_future<void> opened() const { return opened_; }

private:
    std::promise<void> promise_;
    std::shared_future<void> opened_ = promise_.get_future().share();
    std::once_flag once_;
};

// Runs a task that answers nothing to completion.
inline void run_to_end(asio::awaitable<void> task) {
    block_on([](asio::awaitable<void> t) -> asio::awaitable<bool> {
        co_await std::move(t);
        co_return true;
    }(std::move(task)));
}

// What an admin command answers, as text.
inline Result<std::string> answered(asio::awaitable<admin::CommandResult> command) {
    return block_on([](asio::awaitable<admin::CommandResult> c) -> asio::awaitable<Result<std::string>> {
        auto done = co_await std::move(c);
        if (!done) co_return fail(done.error());
        co_return done->text();
    }(std::move(command)));
}

}  // namespace quorvex::test
