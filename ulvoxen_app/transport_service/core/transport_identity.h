// TransportIdentity: the transport service's companion for the device
// identity and its persistence. It loads or creates the mesh identity from
// the secure key store, keeps the discovery identity built over it, and
// hands the discovery identity its three writers: a plain save of the
// identity and the compare-and-swap writes of contact snapshots. Every save
// and snapshot write runs on one chain, one at a time in call order; a
// failed step reaches its caller and never breaks the chain.
//
// Exported secrets live in SecretBytes and become text only at the store's
// edge; the texts made for the store are wiped once written.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QObject>
#include <QProperty>
#include <QString>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/discovery/contact_persistence.h"
#include "ulvoxen_app/transport_service/core/transport_late_field.h"

namespace ulvox {

class DiscoveryIdentity;
class IdentityPersistence;
class MeshIdentity;
class SecureKeyStore;
class TimerFactory;

namespace transport {

inline constexpr const char* kIdentityEntry = "ulvox_mesh_identity";
inline constexpr const char* kContactStorageUnavailable = "Contact identity storage unavailable";

class TransportIdentity : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool identityPersisted READ identityPersisted NOTIFY identityPersistedChanged BINDABLE
                   bindableIdentityPersisted)
    Q_PROPERTY(QString discoveryId READ discoveryId NOTIFY discoveryIdChanged BINDABLE bindableDiscoveryId)

public:
    // The limit of every load and save of the secure store.
    static constexpr std::chrono::seconds kStoreLimit{10};

    struct Environment {
        TimerFactory* timers = nullptr;
        std::shared_ptr<SecureKeyStore> store;
        // The owner has closed.
        std::function<bool()> closed;
        // The profile is in the ordinary mode (no profile migration).
        std::function<bool()> ordinary;
        std::function<void(const std::string&)> warn;
    };

    explicit TransportIdentity(Environment environment);
    ~TransportIdentity() override;

    // Builds the identity persistence over the secure store's entry.
    void openPersistence();
    // Loads the stored identity or creates one; never fails: every failure
    // leaves a usable identity and clears identityPersisted.
    QCoro::Task<void> load();

    // Saves the identity now while it is persisted, the owner open and the
    // profile ordinary; a failure clears identityPersisted and is logged.
    QCoro::Task<void> saveNow();
    // saveNow as a step of the write chain; its failure reaches the caller.
    SharedResult<void> persist();
    // Re-checks the stored identity and saves it again; stops for good once
    // the store holds another identity. Swallows every failure.
    QCoro::Task<void> reload();
    // The compare-and-swap write of a discovery snapshot, as a chain step.
    // StateError "Contact identity storage unavailable" when the write is
    // not current when it starts.
    SharedResult<void> saveContactSnapshot(DiscoverySnapshot snapshot, ExpectedContactState expected,
                                           std::function<bool()> current, std::function<void()> publish,
                                           std::optional<PendingContactPair> pending, bool allowTemporary);

    // The writers the discovery identity is created with.
    SaveIdentity identityWriter();
    SaveContactSnapshot snapshotWriter();
    SaveRecordedContact recordingWriter();

    // Late: fail before load() and before the discovery identity exists.
    std::shared_ptr<MeshIdentity> identity() const { return m_identity.get(); }
    DiscoveryIdentity& discovery() const { return *m_discovery.get(); }
    // The same, shared: holders compare it by identity.
    std::shared_ptr<DiscoveryIdentity> sharedDiscovery() const { return m_discovery.get(); }
    IdentityPersistence& persistence() const { return *m_persistence.get(); }
    void setDiscovery(std::shared_ptr<DiscoveryIdentity> discovery);
    bool hasDiscovery() const { return m_discovery.isSet(); }

    bool identityStored() const { return m_identityStored; }
    bool identityReady() const { return m_identityReady; }
    void setIdentityReady(bool ready) { m_identityReady = ready; }
    bool diverged() const { return m_diverged; }
    const std::optional<std::string>& browserOriginContact() const { return m_browserOriginContact; }
    void setBrowserOriginContact(std::optional<std::string> contactId) {
        m_browserOriginContact = std::move(contactId);
    }
    OperationChain& writes() { return m_writes; }

    bool identityPersisted() const { return m_identityPersisted.value(); }
    QBindable<bool> bindableIdentityPersisted() { return QBindable<bool>(&m_identityPersisted); }
    void setIdentityPersisted(bool persisted) { m_identityPersisted = persisted; }
    QString discoveryId() const { return m_discoveryId.value(); }
    QBindable<QString> bindableDiscoveryId() { return QBindable<QString>(&m_discoveryId); }
    void setDiscoveryId(const QString& id) { m_discoveryId = id; }

Q_SIGNALS:
    void identityPersistedChanged();
    void discoveryIdChanged();

private:
    QCoro::Task<void> loadStored();
    QCoro::Task<void> saveSecret(SecretBytes secret);
    QCoro::Task<void> writeSnapshot(DiscoverySnapshot snapshot, ExpectedContactState expected, std::function<bool()> current,
                                    std::function<void()> publish, std::optional<PendingContactPair> pending,
                                    bool allowTemporary);
    QCoro::Task<void> resave();
    bool writable() const;

    Environment m_environment;
    TransportLateField<std::shared_ptr<MeshIdentity>> m_identity;
    TransportLateField<std::shared_ptr<DiscoveryIdentity>> m_discovery;
    TransportLateField<std::shared_ptr<IdentityPersistence>> m_persistence;
    bool m_identityStored = false;
    bool m_identityReady = false;
    bool m_diverged = false;
    std::optional<std::string> m_browserOriginContact;
    OperationChain m_writes;
    Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(TransportIdentity, bool, m_identityPersisted, true,
                                         &TransportIdentity::identityPersistedChanged)
    Q_OBJECT_BINDABLE_PROPERTY(TransportIdentity, QString, m_discoveryId, &TransportIdentity::discoveryIdChanged)
};

}  // namespace transport
}  // namespace ulvox
