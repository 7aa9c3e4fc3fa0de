// FindingRuntime: all finding work of one profile. It builds every finding
// part once over the feature store of the history, wires them to each other,
// to the transport's finding ports and to the native finding host, keeps
// them in step whenever contacts, permissions or native state change,
// announces fresh grants to their contacts, resumes queued rings, and is the
// one receiver of the finding controls contacts send.
//
// Everything is gated on the profile it was made for: the runtime is
// "current" while it is not closed, the profile ownership handle holds its
// lock, the transport is open under the runtime's own mesh identity and the
// profile predicate answers true. Work for a profile that stopped being
// current stops at its next step. The runtime keeps no timer of its own: it
// moves on change events and on its own sends completing; the refresh that
// does storage and native work runs single-flight on a later turn and loops
// while new requests came in during a run.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/finding/finding_control.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/finding/finding_directory.h"
#include "ulvoxen_app/finding/finding_permission_queries.h"
#include "ulvoxen_app/finding/finding_permission_repository.h"
#include "ulvoxen_app/finding/finding_remote_permissions.h"
#include "ulvoxen_app/finding/lost/finding_lost_ports.h"
#include "ulvoxen_app/finding/lost/finding_lost_session.h"
#include "ulvoxen_app/finding/lost/finding_point_acquisition.h"
#include "ulvoxen_app/finding/native/finding_native_host.h"
#include "ulvoxen_app/finding/native/finding_native_leases.h"
#include "ulvoxen_app/finding/ring/finding_ring_records.h"
#include "ulvoxen_app/finding/search/finding_search_client.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/transport_service/feature/transport_finding.h"

namespace ulvox {
class DatabaseService;
class FeatureStore;
class MessageHistoryGuards;
class StorageOwnership;
class TimerFactory;
}  // namespace ulvox

namespace ulvox::finding {

class FindingRingOutbox;
class FindingRingJournal;
class FindingRingSender;
class FindingRingReceiver;
class FindingSearchReceiver;
class FindingUwbCoordinator;
class FindingUwbPreference;
class FindingFeedbackController;
class HostSearchReceiverPorts;
class HostFeedbackPorts;
class HostUwbPorts;

// What the runtime reads of the transport and of the shell. Every member is
// asked when needed; TransportFindingRuntimePorts binds them to the
// transport service, tests bind their own.
class FindingRuntimePorts {
public:
    virtual ~FindingRuntimePorts() = default;

    // The transport service is not closed.
    virtual bool transportOpen() = 0;
    // The transport identity's identifier (none without an identity).
    virtual std::optional<std::string> meshIdentityId() = 0;
    virtual FindingContactDirectory& directory() = 0;
    // The verified fingerprint while finding may reach the contact.
    virtual std::optional<std::string> findingFingerprint(const std::string& peer) = 0;
    virtual FindingContactPort contactPort(const std::string& peer) = 0;
    // StateError when another receiver is attached; the answer detaches.
    virtual std::function<QCoro::Task<void>()> attachReceiver(transport::FindingReceiver receiver) = 0;
    // Beacon mode fences ordinary traffic.
    virtual bool beaconFencesOrdinary() = 0;
    // The login has no beacon mode, or its beacon mode allows ordinary use.
    virtual bool ordinaryUse() = 0;
    virtual bool beaconRadioCurrent() = 0;
    // The user interface is in the foreground and present.
    virtual bool uiPresent() = 0;
    virtual void refreshPresence() = 0;
    virtual ProtocolTime now() = 0;
    virtual TimerFactory& timers() = 0;
    // The seeker's Bluetooth side (signal, scan, seeker role).
    virtual FindingSeekerPorts& seekerPorts() = 0;
    // The searched device's role for a seeker, held while `held` holds.
    virtual std::shared_ptr<FindingSeekerRadio> openTargetRole(const FindingContactPort& port,
                                                               std::function<bool()> held) = 0;
    // Faster announcements while `check` holds (lost mode); the
    // transport's refusal passes through.
    virtual std::shared_ptr<transport::FindingPresenceLease> openFindingPresence(std::function<bool()> check) = 0;
    // The known contact's display name, else the identifier itself.
    virtual std::string contactName(const std::string& peer) = 0;
    // The login's device identifier, one side of private conversations.
    virtual std::string localDeviceId() = 0;
    // The transport service itself, compared with the SOS sender's.
    virtual const void* transportIdentity() = 0;
};

// A change stream: subscribes the callback, the answer unsubscribes.
using FindingChangeStream = std::function<std::function<void()>(std::function<void()> changed)>;

struct FindingRuntimeInputs {
    DatabaseService* database = nullptr;
    FindingRuntimePorts* ports = nullptr;
    // 64 lowercase hexadecimal characters: the profile's mesh identity.
    std::string account;
    std::function<bool()> profileCurrent;
    std::function<QCoro::Task<std::shared_ptr<StorageOwnership>>()> ownership;
    // The native host of the account, built at initialisation.
    std::function<std::shared_ptr<FindingNativeHost>(std::string account, FindingErrorSink report,
                                                     std::shared_ptr<StorageOwnership> ownership)>
        makeHost;
    std::function<FindingPresentation(const FindingRingWork&)> ringPresentation;
    std::function<FindingPresentation(const FindingSearchWork&)> searchPresentation;
    std::function<std::optional<std::string>(const FindingSearchWork&)> preciseBody;
    // Takes every reported error; its own failure is swallowed.
    std::function<void(std::exception_ptr)> errorSink;
    // The four beacon-exit methods.
    std::function<QCoro::Task<void>(FindingContactPort port, FindingControl control)> beaconExit;
    std::function<std::optional<std::string>(const FindingContactPort& port)> beaconName;
    // The texts of the native lost indication.
    std::function<FindingLostPresentation()> lostPresentation;
    // Whose events make the runtime observe again (contacts, access...).
    std::vector<FindingChangeStream> changes;
};

class FindingRuntime final : public AppLifecycle,
                             public FindingErrorReporter,
                             public FindingChallengeProvider,
                             public FindingBeaconNameProvider {
    Q_OBJECT

public:
    static constexpr std::size_t kAnnouncementLimit = 1000;
    static constexpr std::chrono::seconds kAnnouncementRepeat{30};
    static constexpr std::size_t kLostContactLimit = 1000;

    explicit FindingRuntime(FindingRuntimeInputs inputs);
    ~FindingRuntime() override;
    FindingRuntime(const FindingRuntime&) = delete;
    FindingRuntime& operator=(const FindingRuntime&) = delete;

    // The one initialisation; later calls answer the same result, also
    // after a failure. FeatureAdmissionCancelled when the runtime stops
    // being current on the way.
    SharedResult<void> ready();
    SharedResult<void> refresh();
    bool available();
    bool canReceiveSearch();
    bool canReceiveRing();
    bool canPrepareLost();
    bool canStartLost();
    bool started() const { return m_started; }
    bool closed() const { return m_closed; }
    // The protocol time the runtime itself reads (the screens time their
    // rings and answers by it).
    ProtocolTime now() { return m_ports.now(); }
    TimerFactory& timers() { return m_ports.timers(); }
    const std::string& account() const { return m_inputs.account; }

    // The profile gate, and the same unless the runtime is closing.
    bool profileCurrent();
    bool accountCurrent();
    std::optional<FindingContactPort> contact(const std::string& peer);
    // What the contact last told this device still allows work queued under
    // the grant and revision.
    bool remoteMatches(const std::string& peer, const std::string& fingerprint, const std::string& grant,
                       std::int64_t revision);
    bool queuedCurrent(const QueuedFindingRing& ring);
    QCoro::Task<void> retireChangedAdvice(std::string peer);
    // The one receiver of finding controls. FeatureAdmissionCancelled unless
    // started and current; a part's failure passes through.
    QCoro::Task<void> receive(FindingContactPort port, FindingControl control);
    // Winds finding work down before the device becomes a beacon.
    QCoro::Task<void> drainBeaconWork();

    // The screens' operations; FeatureAdmissionCancelled when one cannot
    // start.
    QCoro::Task<std::optional<FindingPermission>> setAllowed(std::string peer, bool allowed,
                                                             std::function<bool()> check);
    std::shared_ptr<FindingPermissionQuery> query(const std::string& peer, std::function<bool()> check);
    std::shared_ptr<FindingSeekerSession> startSearch(const std::shared_ptr<FindingPermissionQuery>& query,
                                                      std::function<bool()> check);
    QCoro::Task<QueuedFindingRing> ring(std::string peer, std::function<bool()> check,
                                        std::shared_ptr<FindingPermissionQuery> query = nullptr);
    QCoro::Task<std::optional<QueuedFindingRing>> stop(QueuedFindingRing ring, std::function<bool()> check);
    // Lost mode for the contacts, each allowed to find this device; a
    // beacon identifier exactly while the beacon owns the radio.
    std::shared_ptr<FindingLostSession> startLost(std::string notice, std::optional<std::string> beacon,
                                                  std::function<bool()> check, MessageHistoryGuards* guards,
                                                  std::shared_ptr<AuthorizedLocationSource> location,
                                                  std::string message, std::set<std::string> contacts,
                                                  std::shared_ptr<FindingLostSender> sender);
    // One capture of this device's own point; none may run already.
    std::shared_ptr<FindingPointAcquisition> acquireOwnPoint(std::function<bool()> check,
                                                             std::shared_ptr<AuthorizedLocationSource> location);
    const std::shared_ptr<FindingLostSession>& lostSession() const { return m_lost; }
    std::size_t pointAcquisitions() const { return m_acquisitions.size(); }
    // Whether a status from the contact may start the recovery of a beacon.
    bool canRecoverBeacon(const FindingContactPort& port, const FindingControl& control);

    // Sets closed, detaches the receiver, ends the subscriptions and closes
    // the parts; later calls answer the same operation.
    SharedResult<void> close();
    // The registry's closing.
    QCoro::Task<void> onClose() override;
    // The native host runs on a platform whose shell answers finding.
    bool platformSupported() const { return m_host && m_host->platformSupported(); }

    void report(std::exception_ptr error) noexcept override;
    std::optional<std::string> challenge(const FindingContactPort& port, const FindingControl& query,
                                         const LocalFindingPermission& permission) override;
    std::optional<std::string> beaconName(const FindingContactPort& port) override;

    // Runs the parts' maintenance and asks for a refresh (what every change
    // event does).
    void observe();

    std::size_t announcementsInFlight() const { return m_announcing.size(); }
    std::size_t refreshRuns() const { return m_refreshRuns; }

    // The parts, none until built.
    FindingNativeHost* host() const { return m_host.get(); }
    FindingPermissionRepository* permissions() const { return m_permissions.get(); }
    FindingRemotePermissions* remote() const { return m_remote.get(); }
    FindingRingOutbox* outbox() const { return m_outbox.get(); }
    FindingRingJournal* journal() const { return m_journal.get(); }
    FindingRingSender* sender() const { return m_sender.get(); }
    FindingRingReceiver* ringReceiver() const { return m_ringReceiver.get(); }
    FindingPermissionQueries* queries() const { return m_queries.get(); }
    FindingPermissionResponder* responder() const { return m_responder.get(); }
    FindingSearchReceiver* searchReceiver() const { return m_searchReceiver.get(); }
    FindingSearchClient* searchClient() const { return m_searchClient.get(); }
    FindingUwbCoordinator* coordinator() const { return m_coordinator.get(); }
    FindingUwbPreference* uwbPreference() const { return m_uwbPreference.get(); }
    FindingFeedbackController* feedback() const { return m_feedback.get(); }

private:
    struct LastAnnouncement {
        ProtocolTime at;
        FindingPermission record;
    };

    QCoro::Task<void> initialize();
    QCoro::Task<void> refreshBody();
    QCoro::Task<void> closeParts();
    void check();
    bool ordinaryAllowed();
    // Whether a ring the contact's intents hold no longer matches its advice.
    bool adviceChanged(const std::string& peer, const std::vector<QueuedFindingRing>& intents);
    void announce();
    QCoro::Task<void> announceOne(std::string peer, FindingPermission permission, FindingContactPort port);
    bool pendingStill(const FindingPermission& permission) const;
    void maintainParts();
    bool hostHoldsLive() const;
    QCoro::Task<void> withdrawAdmitted(LocalFindingPermission permission);
    QCoro::Task<void> withdrawNative(FindingNativeRevocation revocation);
    QCoro::Task<void> closeLost();

    FindingRuntimeInputs m_inputs;
    FindingRuntimePorts& m_ports;
    std::shared_ptr<StorageOwnership> m_ownership;
    std::unique_ptr<FeatureStore> m_store;
    std::shared_ptr<FindingNativeHost> m_host;
    std::unique_ptr<FindingPermissionRepository> m_permissions;
    std::unique_ptr<FindingRemotePermissions> m_remote;
    std::unique_ptr<FindingRingOutbox> m_outbox;
    std::shared_ptr<FindingRingJournal> m_journal;
    std::unique_ptr<HostUwbPorts> m_uwbPorts;
    std::unique_ptr<FindingUwbPreference> m_uwbPreference;
    std::unique_ptr<FindingPermissionQueries> m_queries;
    std::unique_ptr<FindingPermissionResponder> m_responder;
    std::unique_ptr<FindingRingSender> m_sender;
    std::unique_ptr<FindingRingReceiver> m_ringReceiver;
    std::unique_ptr<HostSearchReceiverPorts> m_searchPorts;
    std::unique_ptr<FindingSearchReceiver> m_searchReceiver;
    std::unique_ptr<FindingSearchClient> m_searchClient;
    std::unique_ptr<FindingUwbCoordinator> m_coordinator;
    std::unique_ptr<HostFeedbackPorts> m_feedbackPorts;
    std::unique_ptr<FindingFeedbackController> m_feedback;
    std::shared_ptr<FindingLostSession> m_lost;
    std::vector<std::shared_ptr<FindingPointAcquisition>> m_acquisitions;

    std::function<QCoro::Task<void>()> m_detach;
    std::vector<std::function<void()>> m_unsubscribe;
    std::vector<QMetaObject::Connection> m_connections;
    std::map<std::string, SharedResult<void>> m_announcing;
    std::map<std::string, LastAnnouncement> m_lastAnnouncements;
    std::optional<SharedResult<void>> m_ready;
    std::optional<SharedResult<void>> m_refreshing;
    std::optional<SharedResult<void>> m_closing;
    std::size_t m_refreshRuns = 0;
    bool m_closed = false;
    bool m_closingParts = false;
    bool m_started = false;
    bool m_refreshAgain = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    TaskOwner m_work;
};

}  // namespace ulvox::finding
