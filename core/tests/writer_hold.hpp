// Holding the database's writer, so the writes a test sends meanwhile queue behind a job of
// its own, and letting go of it on every way out of the test.
#pragma once

#include <utility>  // before Asio, see runtime.hpp

#include <functional>
#include <future>
#include <type_traits>
#include <vector>

#include "db/db.hpp"
#include "lib/runtime.hpp"
#include "test_support.hpp"

namespace quorvex::test {

// Holds the writer with a job of its own until released. The work a test sends while it
// holds runs on threads of the hold's (run), so that on every way out, a failed assertion
// included, the writer is let go first and that work is then waited for: nothing is left
// waiting on a writer nobody will let go.
class WriterHold {
public:
    // Returns once the writer runs the hold's job, or the wait limit has passed: check
    // holding() before sending what must queue behind it.
    explicit WriterHold(const Db& db) {
        std::promise<void> running;
        auto started = running.get_future();
        held_ = std::async(std::launch::async, [db, running = std::move(running), until = gate_.opened()]() mutable {
            (void)block_on(db.write([&running, until](sql::Connection&) -> Result<void> {
                running.set_value();
                until.wait();
                return ok();
            }));
        });
        if (started.wait_for(wait_limit) != std::future_status::ready) return;
        try {
            started.get();
            holding_ = true;
        } catch (const std::future_error&) {
            // The writer refused the job without running it.
        }
    }

    ~WriterHold() {
        release();
        for (const auto& wait : work_) wait();
        held_.wait();
    }

    WriterHold(const WriterHold&) = delete;
    WriterHold& operator=(const WriterHold&) = delete;

    // Whether the writer is running the hold's job (or ran it, once released).
    bool holding() const { return holding_; }

    // Lets the writer go on; what queued behind the hold then runs.
    void release() { gate_.open(); }

    // Runs `work` on a thread of its own; its outcome comes in the future. The hold waits
    // for it as it goes, after letting the writer go, so `work` may use only what was there
    // before the hold.
    template <class F>
    std::shared_future<std::invoke_result_t<F&>> run(F work) {
        auto done = std::async(std::launch::async, std::move(work)).share();
        work_.push_back([done] { done.wait(); });
        return done;
    }

private:
    Gate gate_;
    bool holding_ = false;
    std::future<void> held_;
    std::vector<std::function<void()>> work_;
};

}  // namespace quorvex::test
