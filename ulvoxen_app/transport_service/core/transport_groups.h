// TransportGroups: the transport service's companion for private groups,
// the private room store and the public area cells: the group engine built
// at start-up, the groups it lists, whether it holds records it could not
// restore, and whether the groups are ready.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QProperty>

#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvoxen_app/transport_service/core/transport_feature_registry_fwd.h"
#include "ulvoxen_app/transport_service/core/transport_late_field.h"

namespace ulvox::transport {

class TransportPrivateRoomStore;

class TransportGroups : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool groupsReady READ groupsReady NOTIFY groupsReadyChanged BINDABLE bindableGroupsReady)
    Q_PROPERTY(bool groupsQuarantined READ groupsQuarantined NOTIFY groupsQuarantinedChanged BINDABLE
                   bindableGroupsQuarantined)

public:
    TransportGroups();
    ~TransportGroups() override;

    // StateError kTransportAlreadyInitialized when an engine was set before.
    void setEngine(std::shared_ptr<PrivateGroupEngine> engine) { m_engine.set(std::move(engine)); }
    // StateError kTransportNotInitialized before the engine was set.
    PrivateGroupEngine& engine() const { return *m_engine.get(); }
    const std::shared_ptr<PrivateGroupEngine>& sharedEngine() const { return m_engine.get(); }
    bool hasEngine() const { return m_engine.isSet(); }

    // The engine's live records, in its order.
    const std::vector<GroupRecord>& groups() const { return m_groups; }
    // Emits groupsChanged only when the list differs: an edited group is a
    // new record, so the records are compared as the very objects.
    void setGroups(std::vector<GroupRecord> groups);
    void setGroupsQuarantined(bool quarantined) { m_groupsQuarantined = quarantined; }
    // Takes the engine's groups and its quarantine flag, after every change
    // the engine committed; raises engineChanged each time.
    void refreshFromEngine();

    // Takes the "GROUP:" payloads contacts send, while the groups are
    // ready, for as long as the companion lives.
    void receiveOn(FeaturePayloadReceivers& payloads);

    bool groupsReady() const { return m_groupsReady.value(); }
    QBindable<bool> bindableGroupsReady() { return QBindable<bool>(&m_groupsReady); }
    void setGroupsReady(bool ready) { m_groupsReady = ready; }
    bool groupsQuarantined() const { return m_groupsQuarantined.value(); }
    QBindable<bool> bindableGroupsQuarantined() { return QBindable<bool>(&m_groupsQuarantined); }

    std::shared_ptr<TransportPrivateRoomStore> privateRoomStore;
    // The account the store above was opened for.
    std::string privateRoomStoreAccount;
    // A room service took the store over (or opened its own).
    bool privateRoomServiceExists = false;
    bool privateRoomsRetired = false;
    // The router started; area notices may be read.
    bool areaReady = false;

Q_SIGNALS:
    void groupsChanged();
    // The engine committed a change, which may have touched only its queue
    // or receipts (a send marked as taken): what a screen derives from them,
    // such as a reaction still being sent, is read again on this.
    void engineChanged();
    void groupsReadyChanged();
    void groupsQuarantinedChanged();

private:
    TransportLateField<std::shared_ptr<PrivateGroupEngine>> m_engine;
    // The registration on the payload receivers, kept out of this widely
    // read header.
    std::shared_ptr<void> m_receiving;
    std::vector<GroupRecord> m_groups;
    Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(TransportGroups, bool, m_groupsReady, false,
                                         &TransportGroups::groupsReadyChanged)
    Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(TransportGroups, bool, m_groupsQuarantined, false,
                                         &TransportGroups::groupsQuarantinedChanged)
};

}  // namespace ulvox::transport
