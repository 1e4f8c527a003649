// Beast's out-of-line code, compiled once for the whole library.
#include <utility>  // before Asio, see runtime.hpp

// Under the sanitizer build g++ 12 thinks an empty optional in Beast's parser may be
// read uninitialised; it is not.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <boost/beast/src.hpp>
