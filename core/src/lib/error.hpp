// Error values used everywhere: a message plus the context it travelled through.
// Failures are returned as Result<T>; only a broken invariant aborts.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace quorvex {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : chain_{std::move(message)} {}

    // Wraps this error under an outer context message ("apply migration 0001_init").
    Error context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }
    Error context(std::string outer) const& {
        Error copy = *this;
        return std::move(copy).context(std::move(outer));
    }

    // The outermost message: what a user is shown.
    const std::string& message() const { return chain_.front(); }
    // Outermost first, innermost (the root cause) last.
    const std::vector<std::string>& chain() const { return chain_; }
    // Every message of the chain joined with ": ", for logs that want the cause.
    std::string full() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::vector<std::string> chain_{std::string{}};
};

template <class T>
using Result = std::expected<T, Error>;

// A Result<void> success, for symmetry with Result<T>{value}.
inline Result<void> ok() { return {}; }

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace quorvex
