// Reading a streamed reply body without a thread asleep in every socket. With one blocking
// reader per stream, each event of each stream costs its thread a sleep and a wake-up; at 64
// streams on four cores that was most of the processor time. A few shared epoll loops instead
// run the handling of whichever stream has bytes, one after the other, and the thread that
// started the stream sleeps once, until its end.
#pragma once

#include <functional>

#include "http/client.h"

namespace mirefold::http {

// Runs `step` until it returns true (finished). `step` reads `body` and handles what it read;
// while `body` is watched, a read that would block gives kErrWouldBlock, and `step` then
// returns false to be called again once more may be read. That happens on one of the
// process's read loops while this thread waits; a body that cannot be watched (no socket of
// its own, or null) is read by `step` here with blocking reads. Returns once `step` has
// finished and is no longer running anywhere.
//
// `step` runs on one thread at a time, and everything it touched is visible to this thread
// afterwards. A step that blocks (a slow client's socket) holds up the other streams of its
// loop for that long.
void Drive(Body* body, const std::function<bool()>& step);

}  // namespace mirefold::http
