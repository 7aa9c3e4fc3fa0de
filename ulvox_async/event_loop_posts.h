// The count of functions posted to the event loop by the async primitives
// (every queued wake-up of a rendezvous wait, every yield): each is one round
// trip through the loop, which the benchmarks count per unit of work.
#pragma once

#include <cstdint>

namespace ulvox {

std::uint64_t postedToEventLoop();

}  // namespace ulvox
