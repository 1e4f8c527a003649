/*
 * Holds the process-wide pieces behind the runtime header's templates: the blocking thread pool, a
 * per-thread io_context for block_on, and run_all, which joins several coroutines. The pool and
 * the context store are heap objects that are never deleted, so threads still finishing work at
 * shutdown do not touch destroyed state.
 */
#include "lib/runtime.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace quorvex {

// hardware_concurrency may return 0, in which case the floor of 16 threads applies.
asio::thread_pool& blocking_pool() {
    // Reads wait for a pooled connection while holding a thread, so keep headroom.
    static auto* pool = new asio::thread_pool(std::max(16u, 2 * std::thread::hardware_concurrency()));
    return *pool;
}

asio::io_context& block_on_context() {
    struct Contexts {
        std::mutex mutex;
        std::vector<std::unique_ptr<asio::io_context>> spare;
    };
    static auto* contexts = new Contexts;  // lives until the process ends, as the contexts must
    // The first block_on on a thread takes a spare context or makes one; at thread exit the Lease
    // returns it to the spare list for a later thread instead of destroying it.
    struct Lease {
        std::unique_ptr<asio::io_context> io;
        Lease() {
            std::lock_guard lock(contexts->mutex);
            if (contexts->spare.empty()) {
                io = std::make_unique<asio::io_context>();
            } else {
                io = std::move(contexts->spare.back());
                contexts->spare.pop_back();
            }
        }
        ~Lease() {
            std::lock_guard lock(contexts->mutex);
            contexts->spare.push_back(std::move(io));
        }
    };
    thread_local Lease lease;
    return *lease.io;
}

// All tasks are spawned at once; the shared Join counts those still running, keeps the first
// exception to arrive, and owns the caller's handler until the count reaches zero.
asio::awaitable<void> run_all(const asio::any_io_executor& executor, std::vector<asio::awaitable<void>> tasks) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [executor](auto handler, std::vector<asio::awaitable<void>> all) {
            using Handler = decltype(handler);
            const auto finish = [](Handler h, std::exception_ptr e) { post_completion(std::move(h), e); };
            if (all.empty()) return finish(std::move(handler), nullptr);
            // The tasks may end on different threads: the last one to end resumes the caller.
            struct Join {
                std::mutex mutex;
                std::size_t left;
                std::exception_ptr first;
                std::optional<Handler> handler;
            };
            auto join = std::make_shared<Join>();
            join->left = all.size();
            join->handler.emplace(std::move(handler));
            for (auto& task : all)
                asio::co_spawn(executor, std::move(task), [join, finish](std::exception_ptr e) {
                    std::unique_lock lock(join->mutex);
                    if (e && !join->first) join->first = e;
                    if (--join->left > 0) return;
                    Handler h = std::move(*join->handler);
                    join->handler.reset();
                    const std::exception_ptr first = join->first;
                    // The mutex is released before completing, so the handler never runs under it;
                    // post_completion posts rather than calling inline.
                    lock.unlock();
                    finish(std::move(h), first);
                });
        },
        asio::use_awaitable, std::move(tasks));
}

}  // namespace quorvex
