// The two rules a LAN host applies before it upgrades a request to a
// WebSocket: the origin a browser names must be a page on the private local
// network, and each remote address may upgrade at most 12 times in any 60
// seconds, with at most 256 addresses tracked at once, so that the table
// itself stays bounded whoever connects.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ulvox {

// No origin passes (native clients send none). An origin passes when it is
// an http or https URI whose host is a private LAN address, without user
// information, query or fragment, and whose path is empty or "/".
bool lanUpgradeOriginAllowed(std::optional<std::string_view> origin);

class LanUpgradeAttempts {
public:
    static constexpr std::size_t kMaxAttempts = 12;
    static constexpr std::size_t kMaxAddresses = 256;
    static constexpr std::chrono::milliseconds kWindow{60000};

    // Records an accepted upgrade at `now` and answers true, or answers false
    // (and records nothing) when the address or the table is full.
    bool admit(const std::string& remoteAddress, std::chrono::milliseconds now);
    std::size_t trackedAddresses() const { return m_attempts.size(); }

private:
    std::map<std::string, std::deque<std::chrono::milliseconds>> m_attempts;
};

}  // namespace ulvox
