#include "ulvoxen_app/app/profile_migration_flow.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <sodium.h>

#include <QCoroTask>
#include <QDebug>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvoxen_app/app/application_runtime.h"
#include "ulvoxen_app/app/profile_migration_keeping_target.h"
#include "ulvoxen_app/app/profile_migration_markers.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/migration/profile_migration_completion.h"
#include "ulvoxen_app/migration/profile_migration_file_installer.h"
#include "ulvoxen_app/migration/profile_migration_journal.h"
#include "ulvoxen_app/migration/profile_migration_receiver.h"
#include "ulvoxen_app/platform/android_discovery_service.h"
#include "ulvoxen_app/storage/history/database_service.h"

namespace ulvox {

namespace {

constexpr std::size_t kTransferIdBytes = 18;

// What a receiver writes into lives as long as the receiver.
struct ReceivingSession {
    std::shared_ptr<DatabaseService> history;
    std::shared_ptr<AttachmentStore> attachments;
    std::shared_ptr<ProfileMigrationReceiver> receiver;
};

// The completion, entered only when the page still admits the move at the
// binding, the moment this device commits to receive the profile.
class AdmittedCompletion final : public ProfileMigrationReceiverHooks {
public:
    AdmittedCompletion(std::shared_ptr<ProfileMigrationReceiverHooks> completion, std::function<bool()> admitMove,
                       std::shared_ptr<ProfileMigrationTransfer> transfer, bool admitted)
        : m_completion(std::move(completion)),
          m_admitMove(std::move(admitMove)),
          m_transfer(std::move(transfer)),
          m_admitted(admitted) {}

    QCoro::Task<void> sealed(const ProfileMigrationOffer& offer, ProfileMigrationGuard guard) override {
        auto keeping = m_completion->sealed(offer, std::move(guard));
        co_await keeping;
    }

    QCoro::Task<void> bound(const ProfileMigrationBinding& binding, ProfileMigrationGuard guard) override {
        if (!m_admitted) {
            if (!m_admitMove || !m_admitMove()) {
                // Refused: nothing of this transfer is to be taken up later.
                try {
                    auto forgetting = m_transfer->forgetReceiving();
                    co_await forgetting;
                } catch (const std::exception&) {
                }
                throw FeatureAdmissionCancelled();
            }
            m_admitted = true;
        }
        auto binding_ = m_completion->bound(binding, std::move(guard));
        co_await binding_;
    }
    QCoro::Task<void> complete(const ProfileMigrationActivation& activation, const MeshIdentity& identity,
                               const ProfileMigrationProfile& profile, ProfileMigrationJournal& journal,
                               std::int64_t records, ProfileMigrationGuard guard) override {
        if (!m_admitted) throw FeatureAdmissionCancelled();
        auto completing = m_completion->complete(activation, identity, profile, journal, records, std::move(guard));
        co_await completing;
    }

private:
    std::shared_ptr<ProfileMigrationReceiverHooks> m_completion;
    std::function<bool()> m_admitMove;
    std::shared_ptr<ProfileMigrationTransfer> m_transfer;
    bool m_admitted = false;
};

// What the device kept of a transfer. On an ordinary profile, entries that
// cannot be read are removed rather than blocking a new transfer or the
// start-up; a receiving device reports them.
QCoro::Task<std::optional<ProfileMigrationKeptReceiving>> readKept(ProfileMigrationTransfer& transfer,
                                                                   bool forgetUnreadable) {
    std::optional<ProfileMigrationKeptReceiving> kept;
    bool unreadable = false;
    try {
        auto reading = transfer.keptReceiving();
        kept = co_await reading;
    } catch (const StateError& error) {
        if (!forgetUnreadable) throw;
        qWarning() << "Kept profile transfer dropped:" << error.what();
        unreadable = true;
    }
    if (unreadable) {
        auto forgetting = transfer.forgetReceiving();
        co_await forgetting;
    }
    co_return kept;
}

}  // namespace

ProfileMigrationFlow::ProfileMigrationFlow(std::weak_ptr<AppServices> graph, PrepareHistory prepareHistory,
                                           std::shared_ptr<ProfileMigrationTransfer> transfer)
    : m_graph(std::move(graph)), m_prepareHistory(std::move(prepareHistory)), m_transfer(std::move(transfer)) {}

ProfileMigrationFlow::~ProfileMigrationFlow() = default;

std::shared_ptr<AppServices> ProfileMigrationFlow::graph() const {
    auto graph = m_graph.lock();
    if (graph == nullptr) throw StateError("Profile transfer graph is gone");
    return graph;
}

bool ProfileMigrationFlow::available() const {
    const auto services = m_graph.lock();
    if (services == nullptr || !services->contains<LoginController>()) return false;
    const auto login = services->read<LoginController>();
    if (login->isClosed() || !login->canShowSafetyAlerts()) return false;
    const auto ageGate = login->ageGate();
    if (ageGate == nullptr || !ageGate->decisionSettled()) return false;
    if (!services->contains<ContactAccessService>()) return false;
    const auto access = services->read<ContactAccessService>();
    if (!access->loaded.value()) return false;
    if (login->migrationMode() == ProfileMigrationMode::ordinary) return !access->requiresProtection();
    return true;
}

ProfileMigrationMode ProfileMigrationFlow::mode() const { return graph()->read<LoginController>()->migrationMode(); }

void ProfileMigrationFlow::requireAvailable() const {
    if (!available()) throw FeatureAdmissionCancelled();
}

QCoro::Task<std::shared_ptr<ProfileMigrationEndpointHandle>> ProfileMigrationFlow::receiverEndpoint() {
    requireAvailable();
    const auto login = graph()->read<LoginController>();
    const ProfileMigrationMode current = login->migrationMode();
    if (current == ProfileMigrationMode::receiving) {
        // The source bound its move to this endpoint's keys: only it can
        // take the transfer up again.
        if (!m_transfer) throw StateError(kTransferUnavailable);
        auto reading = m_transfer->keptReceiving();
        const std::optional<ProfileMigrationKeptReceiving> kept = co_await reading;
        if (!kept || kept->endpoint == nullptr) throw StateError(kTransferUnavailable);
        co_return kept->endpoint;
    }
    if (current != ProfileMigrationMode::ordinary || login->isUserInfoComplete() || !login->canCommunicate()) {
        throw FeatureAdmissionCancelled();
    }
    if (!m_transfer) throw StateError(kTransferUnavailable);
    {
        // A transfer sealed before a stop: its source may have retired to
        // this endpoint's keys.
        auto reading = readKept(*m_transfer, true);
        const std::optional<ProfileMigrationKeptReceiving> kept = co_await reading;
        if (kept && kept->endpoint != nullptr) {
            const auto history = graph()->read<DatabaseService>();
            auto stating = ProfileMigrationJournal::state(*history, base64UrlEncode(kept->offer.transferId()));
            const ProfileMigrationJournal::State state = co_await stating;
            if (state.sealed && !state.installed) co_return kept->endpoint;
            auto forgetting = m_transfer->forgetReceiving();
            co_await forgetting;
        }
    }
    auto creating = m_transfer->createEndpoint();
    co_return co_await creating;
}

QCoro::Task<std::shared_ptr<ProfileMigrationReceiver>> ProfileMigrationFlow::receive(
    std::shared_ptr<ProfileMigrationEndpointHandle> endpoint, std::function<bool()> admitMove, Progress) {
    requireAvailable();
    const auto services = graph();
    const auto login = services->read<LoginController>();
    const ProfileMigrationMode current = login->migrationMode();
    if (current == ProfileMigrationMode::moved) throw StateError(kTransferUnavailable);
    if (!m_transfer) throw StateError(kTransferUnavailable);
    if (endpoint == nullptr) throw StateError(kUnknownEndpoint);
    std::optional<ProfileMigrationKeptReceiving> kept;
    {
        auto reading = readKept(*m_transfer, current == ProfileMigrationMode::ordinary);
        kept = co_await reading;
    }
    const bool overKept = kept && kept->endpoint != nullptr &&
                          m_transfer->endpointFingerprint(*endpoint) == m_transfer->endpointFingerprint(*kept->endpoint);
    if (current == ProfileMigrationMode::receiving && (!overKept || !kept->binding)) {
        throw StateError(kTransferUnavailable);
    }
    if (!overKept) kept.reset();

    auto session = std::make_shared<ReceivingSession>();
    session->history = services->read<DatabaseService>();
    session->attachments = services->read<AttachmentStore>();
    std::weak_ptr<LoginController> weakLogin = login;
    std::weak_ptr<AppServices> weakGraph = m_graph;
    ProfileMigrationGuard guard = [weakLogin, weakGraph] {
        const auto liveLogin = weakLogin.lock();
        return liveLogin != nullptr && !liveLogin->isClosed() && !weakGraph.expired();
    };
    auto setMode = [weakLogin](ProfileMigrationMode mode) {
        if (const auto liveLogin = weakLogin.lock()) liveLogin->setMigrationMode(mode);
    };
    const auto profileTarget = m_transfer->profileTarget(std::move(setMode));
    if (profileTarget == nullptr) throw StateError(kTransferUnavailable);
    const auto target = std::make_shared<ProfileMigrationKeepingTarget>(profileTarget, m_transfer, endpoint);

    ProfileMigrationReceiver::Options options;
    options.ownFingerprint = m_transfer->endpointFingerprint(*endpoint);
    DatabaseService* history = session->history.get();
    // One journal per transfer identifier: the key is the identifier's own.
    options.openJournal = [history](std::string key) -> QCoro::Task<std::shared_ptr<ProfileMigrationJournal>> {
        co_return std::make_shared<ProfileMigrationJournal>(*history, std::move(key));
    };
    options.installer = std::make_shared<ProfileMigrationStoreInstaller>(*session->attachments);
    options.hooks = std::make_shared<AdmittedCompletion>(std::make_shared<ProfileMigrationCompletion>(*history, target),
                                                         std::move(admitMove), m_transfer, kept && kept->binding);
    options.guard = guard;
    if (m_transfer->freeBytes()) {
        options.freeBytes = [transfer = m_transfer] {
            return transfer->freeBytes().value_or(std::numeric_limits<std::int64_t>::max());
        };
    }
    session->receiver = std::make_shared<ProfileMigrationReceiver>(std::move(options));
    if (kept) {
        auto resuming = session->receiver->resume(kept->offer, kept->binding);
        co_await resuming;
    }
    m_receivingGraph = m_graph;
    // The receiver holds its session: the stores it writes into live as long.
    co_return std::shared_ptr<ProfileMigrationReceiver>(session, session->receiver.get());
}

void ProfileMigrationFlow::restartReceived() {
    const auto services = m_graph.lock();
    if (services == nullptr || services != m_receivingGraph.lock() || !services->contains<ApplicationRuntime>()) return;
    if (m_restarting) return;
    m_restarting = true;
    // The moved profile was installed under the markers' ordinary mode; the
    // graph that received it still runs as receiving and writes nothing of
    // its own identity. Built again, the graph loads the moved identity,
    // device identifier and nickname.
    ApplicationRuntime::MoveTransport keep = [](std::shared_ptr<TransportService>,
                                                ApplicationRuntime::Graph) -> QCoro::Task<void> { co_return; };
    m_restart = services->read<ApplicationRuntime>()->finishProfileMigration(services, std::move(keep),
                                                                             [] { return true; });
}

ProfileMigrationFlow::Guard ProfileMigrationFlow::makeGuard(std::function<bool()> current) {
    const auto services = graph();
    const auto login = services->read<LoginController>();
    const auto ageGate = login->ageGate();
    const AgeGateRevisionToken revision = ageGate != nullptr ? ageGate->revision.value() : nullptr;
    const auto blacklist = services->contains<BlacklistService>() ? services->read<BlacklistService>() : nullptr;
    const std::vector<std::string> blocked =
        blacklist != nullptr ? blacklist->blockedIds.value() : std::vector<std::string>{};
    const QString device = login->userId.value();
    auto held = std::make_shared<bool>(true);
    std::weak_ptr<LoginController> weakLogin = login;
    return [this, held, current = std::move(current), weakLogin, device, revision, blacklist, blocked] {
        if (!*held) return false;
        const auto liveLogin = weakLogin.lock();
        const auto liveGate = liveLogin != nullptr ? liveLogin->ageGate() : nullptr;
        const bool holds =
            current && current() && liveLogin != nullptr && !liveLogin->isClosed() && available() &&
            liveLogin->canCommunicate() && liveLogin->userId.value() == device && liveGate != nullptr &&
            liveGate->revision.value() == revision &&
            (blacklist != nullptr ? blacklist->blockedIds.value() : std::vector<std::string>{}) == blocked;
        if (!holds) *held = false;
        return holds;
    };
}

QCoro::Task<ProfileMigrationFlow::Prepared> ProfileMigrationFlow::prepareSource(
    std::shared_ptr<ProfileMigrationChannelHandle> channel, std::function<bool()> current, bool includeFiles,
    bool includeHistory, Progress progress) {
    requireAvailable();
    const auto services = graph();
    const auto login = services->read<LoginController>();
    if (login->migrationMode() != ProfileMigrationMode::ordinary || !login->canCommunicate()) {
        throw FeatureAdmissionCancelled();
    }
    m_preparedFrame.reset();
    m_preparedGuard = {};
    if (!m_transfer) throw StateError(kTransferUnavailable);

    ProfileMigrationSnapshot snapshot;
    snapshot.deviceId = login->userId.value().toStdString();
    snapshot.nickname = login->username.value().toStdString();
    snapshot.includeFiles = includeFiles;
    snapshot.includeHistory = includeHistory;
    Guard active = makeGuard(std::move(current));
    const auto blacklist = services->contains<BlacklistService>() ? services->read<BlacklistService>() : nullptr;
    const std::vector<std::string> blocked =
        blacklist != nullptr ? blacklist->blockedIds.value() : std::vector<std::string>{};
    snapshot.admitContact = [blocked](const std::string& contact) {
        return std::find(blocked.begin(), blocked.end(), contact) == blocked.end();
    };
    snapshot.transferId.resize(kTransferIdBytes);
    randombytes_buf(snapshot.transferId.data(), snapshot.transferId.size());

    auto reading = m_transfer->accountFingerprint();
    snapshot.bindingFingerprint = co_await reading;
    auto preparing = m_transfer->prepare(std::move(channel), active, std::move(progress), std::move(snapshot));
    Prepared frame = co_await preparing;
    if (frame == nullptr || !active()) throw FeatureAdmissionCancelled();
    m_preparedFrame = frame;
    m_preparedGuard = active;
    co_return frame;
}

QCoro::Task<void> ProfileMigrationFlow::moveSource(Prepared prepared,
                                                   std::shared_ptr<ProfileMigrationChannelHandle> channel,
                                                   Bytes receiverFingerprint, std::function<bool()> admitMove,
                                                   std::function<bool()>) {
    requireAvailable();
    const auto services = graph();
    if (!m_transfer) throw StateError(kTransferUnavailable);
    auto reading = m_transfer->accountFingerprint();
    co_await reading;
    const auto markers = services->read<ProfileMigrationMarkers>();
    // The account stays held past the graph's retirement: the proof is
    // signed with it once the graph is gone.
    const std::shared_ptr<const MeshIdentity> account = m_transfer->migrationAccount();
    const Prepared remembered = m_preparedFrame;
    const Guard rememberedGuard = m_preparedGuard;
    auto admission = [this, remembered, rememberedGuard, prepared, admitMove = std::move(admitMove)] {
        const bool admitted = remembered != nullptr && m_preparedFrame == remembered && remembered == prepared &&
                              rememberedGuard && rememberedGuard() && admitMove && admitMove();
        if (admitted) {
            m_preparedFrame.reset();
            m_preparedGuard = {};
        }
        return admitted;
    };
    std::weak_ptr<LoginController> weakLogin = services->read<LoginController>();
    ApplicationRuntime::MoveTransport retire =
        [transfer = m_transfer, markers, account, channel = std::move(channel), prepared,
         receiverFingerprint = std::move(receiverFingerprint),
         weakLogin](std::shared_ptr<TransportService>, ApplicationRuntime::Graph) {
            return retireSource(transfer, markers, account, channel, prepared, receiverFingerprint, weakLogin);
        };
    auto moving =
        services->read<ApplicationRuntime>()->finishProfileMigration(services, std::move(retire), std::move(admission));
    co_await moving;
}

QCoro::Task<void> ProfileMigrationFlow::retireSource(std::shared_ptr<ProfileMigrationTransfer> transfer,
                                                     std::shared_ptr<ProfileMigrationMarkers> markers,
                                                     std::shared_ptr<const MeshIdentity> account,
                                                     std::shared_ptr<ProfileMigrationChannelHandle> channel,
                                                     Prepared prepared, Bytes receiverFingerprint,
                                                     std::weak_ptr<LoginController> login) {
    // The storage step of the move. The proof is kept first: a device that
    // turned moved without it could never hand the account over, and the
    // account would be live nowhere. Then this device is moved, durably,
    // before the receiver may activate the account, so the account is never
    // live on two devices; a crash after it leaves this device moved and
    // undiscoverable at its next start, with the proof to send again.
    auto keeping = transfer->keepRetirement(std::move(prepared), std::move(receiverFingerprint), std::move(account));
    const ProfileMigrationActivation proof = co_await keeping;
    if (const auto live = login.lock()) live->setMigrationMode(ProfileMigrationMode::moved);
    auto marking = markers->write(ProfileMigrationMode::moved);
    co_await marking;
    auto retiring = transfer->retire(std::move(channel), proof);
    co_await retiring;
}

QCoro::Task<void> ProfileMigrationFlow::finishRetiredSource(std::shared_ptr<ProfileMigrationChannelHandle> channel,
                                                            std::function<bool()> current) {
    requireAvailable();
    const auto services = graph();
    if (services->read<LoginController>()->migrationMode() != ProfileMigrationMode::moved) {
        throw FeatureAdmissionCancelled();
    }
    const auto markers = services->read<ProfileMigrationMarkers>();
    // A retired source stays moved and out of discovery for good: the
    // marker is written again in case an earlier write did not last, and
    // the device's discovery eligibility goes off.
    auto marking = markers->write(ProfileMigrationMode::moved);
    co_await marking;
    if (current && !current()) throw FeatureAdmissionCancelled();
    if (services->contains<AndroidDiscoveryService>()) {
        auto eligibility = services->read<AndroidDiscoveryService>()->setEligibility(false);
        co_await eligibility;
    }
    // The receiver stopped before it confirmed the proof: it takes the
    // same binding and proof again from the endpoint the binding names.
    if (m_transfer && channel) {
        if (current && !current()) throw FeatureAdmissionCancelled();
        auto retiring = m_transfer->retireAgain(std::move(channel));
        co_await retiring;
    }
}

void ProfileMigrationFlow::releaseSource(const Prepared& prepared) {
    if (m_preparedFrame != nullptr && m_preparedFrame == prepared) {
        m_preparedFrame.reset();
        m_preparedGuard = {};
    }
}

QCoro::Task<void> ProfileMigrationFlow::clearCompletedTransfer() {
    const auto services = graph();
    // A receiving device keeps its bound transfer's journal: the retired
    // source sends its proof again.
    if (services->read<LoginController>()->migrationMode() != ProfileMigrationMode::ordinary) co_return;
    const auto history = services->read<DatabaseService>();
    services->read<ProfileMigrationMarkers>();
    const auto attachments = services->read<AttachmentStore>();
    // An ordinary profile has no live transfer: a completed one leaves its
    // journal only, an abandoned one its files as well, and both hold the
    // moved account's seeds.
    // A transfer sealed but not bound before a stop is live: its source may
    // have retired and sends its binding again. Anything else kept is left
    // from a stop between turning ordinary and forgetting it.
    bool sealedKept = false;
    if (m_transfer) {
        try {
            auto reading = readKept(*m_transfer, true);
            const std::optional<ProfileMigrationKeptReceiving> kept = co_await reading;
            if (kept && !kept->binding) {
                auto stating = ProfileMigrationJournal::state(*history, base64UrlEncode(kept->offer.transferId()));
                const ProfileMigrationJournal::State state = co_await stating;
                sealedKept = state.sealed && !state.installed;
            }
            if (!sealedKept) {
                auto forgetting = m_transfer->forgetReceiving();
                co_await forgetting;
            }
        } catch (const std::exception& error) {
            // The key store cannot tell now (locked, unreachable): a sealed
            // journal may be live, so none goes at this start.
            qWarning() << "Kept profile transfer not read:" << error.what();
            sealedKept = true;
        }
    }
    auto sweeping = sweepProfileMigrationJournals(*history, *attachments, sealedKept);
    co_await sweeping;
}

}  // namespace ulvox
