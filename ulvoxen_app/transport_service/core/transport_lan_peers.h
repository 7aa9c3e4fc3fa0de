// TransportLanPeers: the transport service's companion for the local
// network: the LAN transport built at start-up, the services discovery
// found or lost, the automatic connections and the cells the connection
// panel watches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <QObject>
#include <QProperty>
#include <QStringList>

#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

class LanTransport;

namespace transport {

class TransportLanPeers : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool lanHosting READ lanHosting NOTIFY lanHostingChanged BINDABLE bindableLanHosting)
    Q_PROPERTY(QStringList hostAddresses READ hostAddresses NOTIFY hostAddressesChanged BINDABLE bindableHostAddresses)
    Q_PROPERTY(QString loopbackHostAddress READ loopbackHostAddress NOTIFY loopbackHostAddressChanged BINDABLE
                   bindableLoopbackHostAddress)
    Q_PROPERTY(int lanLinkCount READ lanLinkCount NOTIFY lanLinkCountChanged BINDABLE bindableLanLinkCount)

public:
    // Found and lost services each keep at most this many keys.
    static constexpr std::size_t kServiceLimit = 512;

    TransportLanPeers();
    ~TransportLanPeers() override;

    void setLanTransport(std::unique_ptr<LanTransport> transport);
    LanTransport* lanTransport() const { return m_lanTransport.get(); }

    bool lanHosting() const { return m_lanHosting.value(); }
    void setLanHosting(bool on) { m_lanHosting = on; }
    QBindable<bool> bindableLanHosting() { return QBindable<bool>(&m_lanHosting); }
    QStringList hostAddresses() const { return m_hostAddresses.value(); }
    QBindable<QStringList> bindableHostAddresses() { return QBindable<QStringList>(&m_hostAddresses); }
    void setHostAddresses(const QStringList& addresses) { m_hostAddresses = addresses; }
    // The host's WebSocket URI on 127.0.0.1 while hosting, else empty: not
    // among the host addresses, which name only what another device can
    // reach, but what a second instance on this machine joins.
    QString loopbackHostAddress() const { return m_loopbackHostAddress.value(); }
    QBindable<QString> bindableLoopbackHostAddress() { return QBindable<QString>(&m_loopbackHostAddress); }
    void setLoopbackHostAddress(const QString& address) { m_loopbackHostAddress = address; }
    int lanLinkCount() const { return m_lanLinkCount.value(); }
    QBindable<int> bindableLanLinkCount() { return QBindable<int>(&m_lanLinkCount); }
    // The direct sessions count the LAN sessions that are mesh links.
    void setLanLinkCount(int count) { m_lanLinkCount = count; }

Q_SIGNALS:
    void lanHostingChanged();
    void hostAddressesChanged();
    void loopbackHostAddressChanged();
    void lanLinkCountChanged();

private:
    std::unique_ptr<LanTransport> m_lanTransport;
    std::set<std::string> m_lostLanServices;
    std::set<std::string> m_pairingPeers;
    std::map<std::string, ProtocolTime> m_autoConnectAt;
    std::map<std::string, int> m_autoConnectAttempts;
    Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(TransportLanPeers, bool, m_lanHosting, false,
                                         &TransportLanPeers::lanHostingChanged)
    Q_OBJECT_BINDABLE_PROPERTY(TransportLanPeers, QStringList, m_hostAddresses,
                               &TransportLanPeers::hostAddressesChanged)
    Q_OBJECT_BINDABLE_PROPERTY(TransportLanPeers, QString, m_loopbackHostAddress,
                               &TransportLanPeers::loopbackHostAddressChanged)
    Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(TransportLanPeers, int, m_lanLinkCount, 0,
                                         &TransportLanPeers::lanLinkCountChanged)
};

}  // namespace transport
}  // namespace ulvox
