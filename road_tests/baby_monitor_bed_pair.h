// The two devices every baby monitor bed test begins with: A and B of the
// transport bed, each with a connection registry of its own and the baby
// monitor's signalling attached, joined by a direct LAN session (the only
// route a monitoring session takes).
#pragma once

#include <functional>

namespace ulvox {
class TransportTestbed;
}

namespace ulvox::test {

// Adds A and B to the bed, starts them and joins them directly: true once
// each lists the other at a "lan:" endpoint.
bool addLanJoinedMonitorPair(TransportTestbed& bed);

// Real media answers in real time: the bed's work and 20 ms of its time,
// then the event loop for as long, until the condition holds; the count of
// turns only catches a hang.
bool pumpInRealTime(TransportTestbed& bed, const std::function<bool()>& condition, int turns = 1500);

}  // namespace ulvox::test
