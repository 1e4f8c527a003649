// A stand-in for the window: a "main thread" running its own io_context, a small runtime
// pool for the tasks, and calls that wait for the answer and check it arrived on the main thread.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <limits>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "dispatcher.hpp"
#include "state.hpp"
#include "test_support.hpp"

namespace quorvex::app::test {

// A cloud endpoint on this machine where nothing listens: a test never reaches out.
inline constexpr const char* unreachable_cloud = "http://127.0.0.1:1/graphql/query";

class Harness {
public:
    explicit Harness(TaskBodies bodies = standard_task_bodies(), unsigned runtime_threads = 2,
                     std::string api_url = unreachable_cloud)
        : shell(std::make_shared<Shell>(std::move(api_url))),
          runtime_(runtime_threads),
          dispatcher_(shell, runtime_.get_executor(),
                      [this](std::function<void()> job) { asio::post(main_io_, std::move(job)); }, std::move(bodies)),
          main_thread_([this] { main_io_.run(); }) {}

    ~Harness() {
        runtime_.join();
        guard_.reset();
        main_thread_.join();
    }

    // Invokes `name`; the future holds the answer. Fails the test when it is not handled.
    std::future<Answer> call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        auto done = std::make_shared<std::promise<Answer>>();
        auto answer = done->get_future();
        const auto main_id = main_thread_.get_id();
        const bool handled = dispatcher_.invoke(name, std::move(args), [done, main_id](Answer a) {
            EXPECT_EQ(std::this_thread::get_id(), main_id) << "answered off the main thread";
            done->set_value(std::move(a));
        });
        EXPECT_TRUE(handled) << name;
        return answer;
    }

    Answer answer(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        return call(name, std::move(args)).get();
    }

    const Dispatcher& dispatcher() const { return dispatcher_; }

    std::shared_ptr<Shell> shell;

private:
    asio::io_context main_io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_{main_io_.get_executor()};
    asio::thread_pool runtime_;
    Dispatcher dispatcher_;
    std::thread main_thread_;
};

// A harness whose Shell holds a running host over a fresh temporary database.
class HostedHarness : public Harness {
public:
    explicit HostedHarness(unsigned read_connections = 2, std::string api_url = unreachable_cloud)
        : Harness(standard_task_bodies(), 2, std::move(api_url)) {
        auto db = open_db(dir.file("exam.db"), read_connections);
        if (!db) {
            ADD_FAILURE() << db.error().full();
            return;
        }
        state = std::make_shared<HostState>(std::move(*db), dir.path() / "cbt-assets", 0);
        RunningHost host;
        host.state = state;
        shell->store_host(std::move(host));
    }

    // Runs SQL on the write connection; a failure fails the test.
    void exec(const std::string& sql) {
        auto r = block_on(state->db.write([sql](sql::Connection& c) { return c.exec(sql); }));
        ASSERT_TRUE(r) << r.error().full() << "\n" << sql;
    }

    // Column "v" of the query's first row as a number; NaN when there is none.
    double number(const std::string& sql) {
        auto r = block_on(state->db.read([sql](sql::Connection& c) -> Result<double> {
            auto stmt = c.prepare(sql);
            if (!stmt) return fail(std::move(stmt.error()));
            auto row = stmt->step();
            if (!row) return fail(std::move(row.error()));
            if (!*row) return std::numeric_limits<double>::quiet_NaN();
            return stmt->row().real("v");
        }));
        EXPECT_TRUE(r) << r.error().full() << "\n" << sql;
        return r ? *r : std::numeric_limits<double>::quiet_NaN();
    }

    quorvex::test::TempDir dir;
    std::shared_ptr<HostState> state;
};

}  // namespace quorvex::app::test
