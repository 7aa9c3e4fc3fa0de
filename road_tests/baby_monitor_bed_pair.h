// The two devices every baby monitor bed test begins with: A and B of the
// transport bed, each with a connection registry of its own, joined by a
// direct LAN session (the only route a monitoring session takes).
#pragma once

namespace ulvox {
class TransportTestbed;
}

namespace ulvox::test {

// Adds A and B to the bed, starts them and joins them directly: true once
// each lists the other at a "lan:" endpoint.
bool addLanJoinedMonitorPair(TransportTestbed& bed);

}  // namespace ulvox::test
