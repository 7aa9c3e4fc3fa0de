// TransportHosting: the transport service's companion for LAN hosting: the
// switch that hosts this device on the local network (on the default port,
// else on any free one) and withdraws it, with the cells the connection
// panel watches. A hosting start runs once at a time; its failures show as
// `contactUnavailable` and never reach the caller.
#pragma once

#include <string>
#include <vector>

#include <QCoroFwd>
#include <QObject>
#include <QProperty>
#include <QStringList>

#include "ulvoxen_app/transport_service/core/transport_texts.h"

namespace ulvox {
class LanTransport;
}

namespace ulvox::transport {

struct TransportLifeContext;

class TransportHosting : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool lanConnecting READ lanConnecting NOTIFY lanConnectingChanged BINDABLE bindableLanConnecting)
    Q_PROPERTY(bool contactUnavailable READ contactUnavailable NOTIFY contactUnavailableChanged BINDABLE
                   bindableContactUnavailable)
    Q_PROPERTY(bool hostingShared READ hostingShared NOTIFY hostingSharedChanged BINDABLE bindableHostingShared)

public:
    static constexpr const char* kDefaultPortUnavailable = "Default local port unavailable, choosing another port: ";
    static constexpr const char* kHostingFailed = "Local hosting/discovery failed: ";

    explicit TransportHosting(TransportLifeContext& context);
    ~TransportHosting() override;

    // UnsupportedOperation "Local network unavailable" without a LAN
    // transport; nothing else reaches the caller.
    QCoro::Task<void> startHosting();
    QCoro::Task<void> stopHosting();
    // The host's addresses as the connection panel shows them.
    static QStringList addressList(const std::vector<std::string>& addresses);
    // The running host's loopback URI; empty without a LAN transport or host.
    static QString loopbackAddressOf(const LanTransport* lan);

    bool lanConnecting() const { return m_lanConnecting.value(); }
    QBindable<bool> bindableLanConnecting() { return QBindable<bool>(&m_lanConnecting); }
    bool contactUnavailable() const { return m_contactUnavailable.value(); }
    QBindable<bool> bindableContactUnavailable() { return QBindable<bool>(&m_contactUnavailable); }
    bool hostingShared() const { return m_hostingShared.value(); }
    QBindable<bool> bindableHostingShared() { return QBindable<bool>(&m_hostingShared); }

Q_SIGNALS:
    void lanConnectingChanged();
    void contactUnavailableChanged();
    void hostingSharedChanged();

private:
    TransportLifeContext& m_context;
    Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(TransportHosting, bool, m_lanConnecting, false,
                                         &TransportHosting::lanConnectingChanged)
    Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(TransportHosting, bool, m_contactUnavailable, false,
                                         &TransportHosting::contactUnavailableChanged)
    Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(TransportHosting, bool, m_hostingShared, false,
                                         &TransportHosting::hostingSharedChanged)
};

}  // namespace ulvox::transport
