/*
 * Messages are joined outermost first; an empty leading message adds no separator.
 */
#include "lib/error.hpp"

namespace quorvex {

std::string Error::full() const {
    std::string out;
    for (const auto& m : chain_) {
        if (!out.empty()) out += ": ";
        out += m;
    }
    return out;
}

}  // namespace quorvex
