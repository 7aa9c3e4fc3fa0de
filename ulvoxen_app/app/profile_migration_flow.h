// ProfileMigrationFlow: the application side of moving this profile to a new
// device. It decides whether a transfer may be offered (the user may see
// safety alerts, the age decision is settled, contact access has loaded and
// does not protect a young user), prepares the transfer content for a
// confirmed receiver under a guard that turns false for good as soon as the
// screen, the profile, the age decision or the block list changes, and moves
// the profile by retiring the graph through the application runtime.
//
// The bootstrap builds it only when the profile-migration markers exist.
// The receiving side journals the source's records in the history and,
// once the source retired and proved the account, installs the moved
// profile and has the runtime build the graph again over it. Clearing at
// start removes the journals an ordinary profile has no live transfer for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/migration/profile_migration_binding.h"
#include "ulvox_protocol/migration/profile_migration_frame.h"
#include "ulvoxen_app/contact_book/ports/home_ports.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/kernel/profile_migration_port.h"

namespace ulvox {

class AppServices;
class LoginController;
class ProfileMigrationMarkers;
class MeshIdentity;
class ProfileMigrationProfileTarget;
class ProfileMigrationReceiver;

// What the transfer captures of the profile when it is prepared.
struct ProfileMigrationSnapshot {
    std::string deviceId;
    std::string nickname;
    bool includeFiles = false;
    bool includeHistory = false;
    // 18 random bytes.
    Bytes transferId;
    // The binding fingerprint of the transfer account's public keys.
    Bytes bindingFingerprint;
    // Admits a contact into the export: false for a blocked one.
    std::function<bool(const std::string& contactId)> admitContact;
};

// What a receiving device kept of a transfer it sealed: the endpoint it
// showed (a handle of the transfer), the offer, and the binding once it
// accepted one.
struct ProfileMigrationKeptReceiving {
    std::shared_ptr<ProfileMigrationEndpointHandle> endpoint;
    ProfileMigrationOffer offer;
    std::optional<ProfileMigrationBinding> binding;
};

// What the flow needs of a transfer's wire and export: the binding
// fingerprint of the account being moved, the receiver's endpoint, and the
// export of this profile announced over the channel the page opened.
class ProfileMigrationTransfer {
public:
    using Guard = std::function<bool()>;
    using Progress = std::function<void(double)>;

    virtual ~ProfileMigrationTransfer() = default;

    // StateError "Original profile could not be read" while the transport
    // is not ready.
    virtual QCoro::Task<Bytes> accountFingerprint() = 0;
    // The account being moved; it must stay held while the move retires.
    virtual std::shared_ptr<const MeshIdentity> migrationAccount() = 0;
    virtual QCoro::Task<std::shared_ptr<ProfileMigrationEndpointHandle>> createEndpoint() = 0;
    // The fingerprint of the endpoint's keys: what a source's binding must
    // name as its receiver. StateError for an endpoint it did not make.
    virtual Bytes endpointFingerprint(const ProfileMigrationEndpointHandle& endpoint) = 0;
    // The bytes still free where a received profile lands; none for no bound.
    virtual std::optional<std::int64_t> freeBytes() = 0;
    // The profile side of this device as a receiver: the markers, the key
    // store and the preferences; `modeChanged` hears the running profile's
    // new mode. None where this device cannot receive.
    virtual std::shared_ptr<ProfileMigrationProfileTarget> profileTarget(
        std::function<void(ProfileMigrationMode)> modeChanged) = 0;
    // Sends the snapshot's profile over the channel and answers the
    // announcement of what was sent; FeatureAdmissionCancelled once `active`
    // answers false.
    virtual QCoro::Task<std::shared_ptr<const ProfileMigrationPreparedContent>> prepare(
        std::shared_ptr<ProfileMigrationChannelHandle> channel, Guard active, Progress progress,
        ProfileMigrationSnapshot snapshot) = 0;
    // The account's proof over the binding of the prepared content to the
    // receiver's fingerprint, kept durably until the receiver took it: kept
    // before this device turns moved, so that a moved device always has
    // the proof to send again.
    virtual QCoro::Task<ProfileMigrationActivation> keepRetirement(ProfileMigrationPreparedFrame prepared,
                                                                   Bytes receiverFingerprint,
                                                                   std::shared_ptr<const MeshIdentity> account) = 0;
    // Retires the account to the receiver: the proof's binding, then the
    // proof; what was kept goes once the receiver confirmed both.
    virtual QCoro::Task<void> retire(std::shared_ptr<ProfileMigrationChannelHandle> channel,
                                     ProfileMigrationActivation proof) = 0;
    // A retired source whose proof got no receipt sends the binding and the
    // proof it kept again over `channel`; false when it kept none.
    virtual QCoro::Task<bool> retireAgain(std::shared_ptr<ProfileMigrationChannelHandle> channel) = 0;

    // A receiving device keeps, durably, the endpoint it showed with the
    // offer once it sealed the journal (the source may retire from then on),
    // and the binding it accepted, so that a restart takes the transfer up.
    virtual QCoro::Task<void> keepSealed(const ProfileMigrationEndpointHandle& endpoint,
                                         ProfileMigrationOffer offer) = 0;
    virtual QCoro::Task<void> keepReceiving(const ProfileMigrationEndpointHandle& endpoint,
                                            ProfileMigrationBinding binding) = 0;
    // What it kept; none when nothing is kept.
    virtual QCoro::Task<std::optional<ProfileMigrationKeptReceiving>> keptReceiving() = 0;
    // Once the moved profile is installed, or found without a live transfer.
    virtual QCoro::Task<void> forgetReceiving() = 0;
};

class ProfileMigrationFlow : public AppLifecycle, public ProfileMigrationPort {
    Q_OBJECT
public:
    using Guard = ProfileMigrationTransfer::Guard;
    using Progress = ProfileMigrationTransfer::Progress;
    using PrepareHistory = std::function<QCoro::Task<void>()>;
    using Prepared = ProfileMigrationPreparedFrame;

    static constexpr const char* kTransferUnavailable = "Profile transfer is not available on this device";
    static constexpr const char* kUnknownEndpoint = "Unknown transfer endpoint";

    // The flow lives in the registry of `graph` and reads its collaborators
    // from it when it uses them.
    // Without a transfer, every operation that needs one fails with
    // kTransferUnavailable.
    ProfileMigrationFlow(std::weak_ptr<AppServices> graph, PrepareHistory prepareHistory,
                         std::shared_ptr<ProfileMigrationTransfer> transfer = nullptr);
    ~ProfileMigrationFlow() override;

    bool available() const override;
    ProfileMigrationMode mode() const;

    // FeatureAdmissionCancelled when the check fails or the mode does not
    // allow it. A device that kept a sealed or bound transfer answers the
    // endpoint it kept (the source's binding names its keys); a receiving
    // device without one fails with StateError kTransferUnavailable.
    QCoro::Task<std::shared_ptr<ProfileMigrationEndpointHandle>> receiverEndpoint();
    // The receiver of one transfer to this device over `endpoint`: its
    // journal in the history, its files in the attachment store, the
    // binding and completion through AppProfileMigrationTarget. Once it has
    // finished, restartReceived() builds the graph over the moved profile.
    // Over a kept endpoint the receiver takes up the kept transfer from its
    // sealed journal; a receiving device (bound: the page admitted that move
    // before the stop) takes no other endpoint.
    QCoro::Task<std::shared_ptr<ProfileMigrationReceiver>> receive(
        std::shared_ptr<ProfileMigrationEndpointHandle> endpoint, std::function<bool()> admitMove, Progress progress);
    // Queues the rebuild of the graph after a completed receive (the
    // runtime's retirement without a transport hand-over); does nothing
    // without a runtime or for another graph than the receiver's.
    void restartReceived();
    // Prepares and announces the content; remembers the frame with its guard.
    QCoro::Task<Prepared> prepareSource(std::shared_ptr<ProfileMigrationChannelHandle> channel, std::function<bool()> current,
                                        bool includeFiles, bool includeHistory, Progress progress);
    // Retires the graph through the runtime once the admission check holds;
    // its storage step marks this device moved, then sends the retirement
    // binding and the account's proof over `channel`.
    QCoro::Task<void> moveSource(Prepared prepared, std::shared_ptr<ProfileMigrationChannelHandle> channel,
                                 Bytes receiverFingerprint, std::function<bool()> admitMove,
                                 std::function<bool()> current);
    // A moved device: the marker stays moved and discovery goes off; a
    // binding and proof kept from the move go to the receiver again.
    QCoro::Task<void> finishRetiredSource(std::shared_ptr<ProfileMigrationChannelHandle> channel,
                                          std::function<bool()> current);
    // Forgets the remembered source when its frame is this one.
    void releaseSource(const Prepared& prepared);
    QCoro::Task<void> clearCompletedTransfer();

    const Prepared& rememberedFrame() const { return m_preparedFrame; }

    // The move's storage step, run once the graph let go: the proof kept,
    // this device marked moved (and `login`'s profile with it), then the
    // account retired to the receiver over `channel`.
    static QCoro::Task<void> retireSource(std::shared_ptr<ProfileMigrationTransfer> transfer,
                                          std::shared_ptr<ProfileMigrationMarkers> markers,
                                          std::shared_ptr<const MeshIdentity> account,
                                          std::shared_ptr<ProfileMigrationChannelHandle> channel, Prepared prepared,
                                          Bytes receiverFingerprint, std::weak_ptr<LoginController> login);

private:
    std::shared_ptr<AppServices> graph() const;
    void requireAvailable() const;
    Guard makeGuard(std::function<bool()> current);

    std::weak_ptr<AppServices> m_graph;
    PrepareHistory m_prepareHistory;
    std::shared_ptr<ProfileMigrationTransfer> m_transfer;
    Prepared m_preparedFrame;
    Guard m_preparedGuard;
    // The graph a receiver was made for, and its rebuild once received.
    std::weak_ptr<AppServices> m_receivingGraph;
    bool m_restarting = false;
    std::optional<SharedResult<void>> m_restart;
};

}  // namespace ulvox
