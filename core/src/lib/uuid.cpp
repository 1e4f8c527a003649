#include "lib/uuid.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace quorvex {

std::string new_uuid_v4() {
    // random_generator draws from getrandom()/urandom, never a seeded PRNG.
    thread_local boost::uuids::random_generator gen;
    return boost::uuids::to_string(gen());
}

}  // namespace quorvex
