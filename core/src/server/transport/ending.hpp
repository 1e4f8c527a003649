// How a connection ends: every way out of a connection goes through here. One ended for room,
// or whose peer is gone, stalled or too slow, is reset: what the kernel still holds for its
// peer goes with it, so nothing unacknowledged lingers outside the caps. One that gave its
// last answer lets its peer see it: what the peer still sends is read off for a moment, and a
// reply still moving within its pace is let finish. Used on the connection's strand.
#pragma once

#include <utility>  // before Asio, see runtime.hpp

#include <boost/asio/ip/tcp.hpp>

#include "lib/runtime.hpp"

namespace quorvex {

struct Connection;

enum class Ending {
    // For room, or its peer gone, stalled or too slow: at once, resetting what is unsent.
    cut,
    // After a refusal ("connection: close"): what the peer still sends is read off for a
    // moment (8 MiB, 2 s) so it sees the answer; what it has not taken by then goes.
    refused,
    // After its last reply ("connection: close"), or its peer's end of its side: read off as
    // a refusal, and the reply's tail is given its pace to be taken.
    answered,
};

asio::awaitable<void> end_connection(Connection& conn, Ending how);

// Ending::cut at once, outside the connection's task (a shed): the task then ends it.
void cut_connection(Connection& conn);

// Bytes the kernel holds for the peer, sent or not, that it has not acknowledged; a FIN
// counts as one.
int queued_for_peer(asio::ip::tcp::socket& socket);

// Whether a close of the socket resets it, dropping what the kernel holds for the peer:
// set while a reply's bytes may be there, so a close the stream's own timeout makes drops
// them too.
void reset_on_close(asio::ip::tcp::socket& socket, bool reset);

// Before a socket may be closed: what the kernel still holds for a peer that has not taken
// it is dropped with the connection (a reset), not kept for minutes after it, outside every
// cap. Whether there was any.
bool drop_unsent(asio::ip::tcp::socket& socket);

}  // namespace quorvex
