// The body reader: a request's body is counted as its bytes arrive, against its payer's
// share, and read only once counted; a small request is read outside the shares, as a head
// is. Used on the connection's strand.
#pragma once

#include "server/transport/connection.hpp"
#include "server/transport/request_budget.hpp"

namespace quorvex {

enum class BodyEnd { whole, busy, failed };

// Reads the rest of the body. A request that is small in all (its parsed head and declared
// length) is read as it comes, outside the budget. Another is charged its parsed head and
// what came with it at once, and is turned away (busy) if its payer has no room for them;
// the share then grows with the bytes that arrive, before they are read, so a peer that
// only declares a length holds nothing. A body that stops sending, or falls behind a fair
// pace, loses its request. `ec` says why it failed.
asio::awaitable<BodyEnd> read_body(Connection& conn, RequestParser& parser, RequestBudget::Share& share,
                                   std::size_t head_form, error_code& ec);

}  // namespace quorvex
