/*
 * Takes over the socket opener, the curve and the reminder hooks by move, and lists the default
 * relays' hosts.
 */
#include "ulvoxen_app/service/transport/core/transport_private_internet.h"

#include <QUrl>

namespace ulvox::transport {

TransportPrivateInternet::TransportPrivateInternet(OpenInternetSocket openSocket, std::shared_ptr<NativeCurve> curve,
                                                   InternetReminderHooks reminderHooks)
    : m_openSocket(std::move(openSocket)), m_curve(std::move(curve)), m_reminderHooks(std::move(reminderHooks)) {}

std::string TransportPrivateInternet::defaultRelayHosts() {
    std::string hosts;
    for (const char* relay : kDefaultRelays) {
        // The separator goes before a host, not after it, so two hosts give one separator and none
        // at the end.
        if (!hosts.empty()) hosts += ", ";
        hosts += QUrl(QString::fromUtf8(relay)).host().toStdString();
    }
    return hosts;
}

}  // namespace ulvox::transport
