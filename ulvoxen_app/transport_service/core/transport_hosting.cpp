/*
 * Puts this device on the local network as a host and takes it off again, publishing the result in
 * the shared lanPeers state. startHosting opens the host first and announces it last; stopHosting
 * lowers the hosting flag and withdraws the announcement before it stops the host. m_lanConnecting
 * both shows progress and keeps a second start out.
 */
#include "ulvoxen_app/transport_service/core/transport_hosting.h"

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvoxen_app/transport_service/core/transport_lan_peers.h"
#include "ulvoxen_app/transport_service/core/transport_life_context.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"

namespace ulvox::transport {

TransportHosting::TransportHosting(TransportLifeContext& context) : m_context(context) {}

TransportHosting::~TransportHosting() = default;

QStringList TransportHosting::addressList(const std::vector<std::string>& addresses) {
    QStringList list;
    for (const auto& address : addresses) list.append(QString::fromStdString(address));
    return list;
}

QString TransportHosting::loopbackAddressOf(const LanTransport* lan) {
    if (lan == nullptr) return {};
    const std::optional<std::string> address = lan->loopbackAddress();
    return address ? QString::fromStdString(*address) : QString();
}

QCoro::Task<void> TransportHosting::startHosting() {
    if (m_lanConnecting.value()) co_return;
    LanTransport* lan = m_context.lan();
    if (lan == nullptr) throw UnsupportedError(kLocalNetworkUnavailable);
    if (lan->isPaused() || !m_context.mayCommunicate()) co_return;
    // Nothing suspends between the check of this flag and this line, so two starts on the same
    // thread can't both get through. A second caller returns at once without waiting for the
    // first.
    m_lanConnecting = true;
    m_contactUnavailable = false;
    try {
        const std::uint16_t port = m_context.dependencies.lanHost.port;
        std::optional<std::vector<std::string>> addresses;
        // C++ forbids co_await inside a catch block, so the failure is kept here and the second
        // attempt is made after the handler. With a configured port of 0 there is no other port to
        // try, and the exception goes straight to the outer handler.
        std::exception_ptr defaultPortFailure;
        try {
            auto hosting = lan->host(m_context.hooks.hostedContent(), port);
            addresses = co_await hosting;
        } catch (...) {
            if (port == 0) throw;
            defaultPortFailure = std::current_exception();
        }
        if (!addresses) {
            m_context.warn(kDefaultPortUnavailable + describeException(defaultPortFailure));
            auto hosting = lan->host(m_context.hooks.hostedContent(), 0);
            addresses = co_await hosting;
        }
        // Permission or the transport itself may have gone while the host was opening. Nothing has
        // been published yet, so stopping the host is enough. The early return bypasses the last
        // line, hence the reset of m_lanConnecting here.
        if (!m_context.mayCommunicate() || m_context.closed()) {
            auto stopping = lan->stopHosting();
            co_await stopping;
            m_lanConnecting = false;
            co_return;
        }
        m_context.lanPeers.setHostAddresses(addressList(*addresses));
        m_context.lanPeers.setLoopbackHostAddress(loopbackAddressOf(m_context.lan()));
        // Raised after the addresses are set, so an observer of this flag finds them in place.
        m_context.lanPeers.setLanHosting(true);
        m_hostingShared = m_context.hooks.offlineWebClientAvailable();
        auto announcing = m_context.hooks.refreshHostAnnouncement();
        co_await announcing;
    } catch (...) {
        // Depends on how far the start got: if both ports fail, lanHosting is still false and this
        // becomes true; if only the announcement fails, the host is already up and it stays false.
        m_contactUnavailable = !m_context.lanPeers.lanHosting();
        m_context.warn(kHostingFailed + describeException(std::current_exception()));
    }
    m_lanConnecting = false;
}

QCoro::Task<void> TransportHosting::stopHosting() {
    m_context.lanPeers.setLanHosting(false);
    auto withdrawing = m_context.hooks.withdrawHostAnnouncement();
    co_await withdrawing;
    if (LanTransport* lan = m_context.lan()) {
        auto stopping = lan->stopHosting();
        co_await stopping;
    }
    m_context.lanPeers.setHostAddresses({});
    m_context.lanPeers.setLoopbackHostAddress({});
}

}  // namespace ulvox::transport
