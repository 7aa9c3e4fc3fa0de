// TransportPrivateInternet: the transport service's companion for private
// internet relays. It keeps what the constructor was given (the socket
// opener, the curve and the reminder hooks) and the two default relays;
// private internet stays off until it is built on them.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "ulvoxen_app/service/transport/transport_collaborators.h"

namespace ulvox::transport {

class TransportPrivateInternet {
public:
    // Two public Nostr relays, as secure WebSocket addresses.
    static constexpr std::array<const char*, 2> kDefaultRelays{"wss://relay.damus.io", "wss://nos.lol"};

    TransportPrivateInternet(OpenInternetSocket openSocket, std::shared_ptr<NativeCurve> curve,
                             InternetReminderHooks reminderHooks);

    // The default relays' host names joined by ", ".
    static std::string defaultRelayHosts();

    bool enabled() const { return m_enabled; }
    bool hasCurve() const { return m_curve != nullptr; }

private:
    OpenInternetSocket m_openSocket;
    std::shared_ptr<NativeCurve> m_curve;
    InternetReminderHooks m_reminderHooks;
    std::string m_relay;
    bool m_enabled = false;
};

}  // namespace ulvox::transport
