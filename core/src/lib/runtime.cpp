#include "lib/runtime.hpp"

#include <algorithm>
#include <thread>

namespace quorvex {

asio::thread_pool& blocking_pool() {
    // Reads wait for a pooled connection while holding a thread, so keep headroom.
    static auto* pool = new asio::thread_pool(std::max(16u, 2 * std::thread::hardware_concurrency()));
    return *pool;
}

}  // namespace quorvex
