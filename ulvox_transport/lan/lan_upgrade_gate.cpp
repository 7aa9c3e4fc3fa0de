// Origin and attempt rules of LAN WebSocket upgrades.
#include "ulvox_transport/lan/lan_upgrade_gate.h"

#include <QString>
#include <QUrl>

#include "ulvox_protocol/lan_address_policy.h"

namespace ulvox {

// Judges an upgrade by the request's origin alone, then by a sliding window of accepted times per
// address, which each admit() call prunes itself, so no timer is needed.
bool lanUpgradeOriginAllowed(std::optional<std::string_view> origin) {
    if (!origin) return true;
    const QUrl url(QString::fromUtf8(origin->data(), static_cast<qsizetype>(origin->size())), QUrl::StrictMode);
    if (!url.isValid()) return false;
    const auto scheme = url.scheme();
    if (scheme != QStringLiteral("http") && scheme != QStringLiteral("https")) return false;
    if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) return false;
    const auto path = url.path(QUrl::FullyEncoded);
    if (!path.isEmpty() && path != QStringLiteral("/")) return false;
    const auto host = url.host(QUrl::FullyEncoded).toStdString();
    return !host.empty() && isPrivateLanAddress(host);
}

bool LanUpgradeAttempts::admit(const std::string& remoteAddress, std::chrono::milliseconds now) {
    const auto stale = [now](std::chrono::milliseconds at) { return now - at > kWindow; };
    for (auto it = m_attempts.begin(); it != m_attempts.end();) {
        // Times are appended in order, so the last is the newest: at 70000 an address last
        // admitted at 10000 stays, one at 9999 goes.
        if (it->second.empty() || stale(it->second.back())) {
            it = m_attempts.erase(it);
        } else {
            ++it;
        }
    }
    const bool known = m_attempts.contains(remoteAddress);
    // Checked before operator[] inserts, so a refused newcomer takes no entry; at 256 addresses,
    // known ones still pass.
    if (!known && m_attempts.size() + 1 > kMaxAddresses) return false;
    auto& attempts = m_attempts[remoteAddress];
    while (!attempts.empty() && stale(attempts.front())) attempts.pop_front();
    // A refused attempt is not recorded, so retrying does not prolong the wait.
    if (attempts.size() >= kMaxAttempts) return false;
    attempts.push_back(now);
    return true;
}

}  // namespace ulvox
