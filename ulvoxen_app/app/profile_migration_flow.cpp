#include "ulvoxen_app/app/profile_migration_flow.h"

#include <algorithm>
#include <utility>

#include <sodium.h>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/app/application_runtime.h"
#include "ulvoxen_app/app/profile_migration_markers.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/migration/profile_migration_journal.h"
#include "ulvoxen_app/storage/history/database_service.h"

namespace ulvox {

namespace {

constexpr std::size_t kTransferIdBytes = 18;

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
    if (current == ProfileMigrationMode::receiving) throw StateError(kTransferUnavailable);
    if (current != ProfileMigrationMode::ordinary || login->isUserInfoComplete() || !login->canCommunicate()) {
        throw FeatureAdmissionCancelled();
    }
    if (!m_transfer) throw StateError(kTransferUnavailable);
    auto creating = m_transfer->createEndpoint();
    co_return co_await creating;
}

QCoro::Task<void> ProfileMigrationFlow::receive(std::shared_ptr<ProfileMigrationEndpointHandle>, std::function<bool()>,
                                                Progress) {
    requireAvailable();
    throw StateError(kTransferUnavailable);
    co_return;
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

QCoro::Task<void> ProfileMigrationFlow::moveSource(Prepared prepared, std::shared_ptr<ProfileMigrationChannelHandle>, Bytes,
                                                   std::function<bool()> admitMove, std::function<bool()>) {
    requireAvailable();
    const auto services = graph();
    if (!m_transfer) throw StateError(kTransferUnavailable);
    auto reading = m_transfer->accountFingerprint();
    co_await reading;
    services->read<ProfileMigrationMarkers>();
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
    // The storage step of a move needs the markers' side of the transfer,
    // which this device does not have: the runtime wakes again and the
    // failure reaches the caller.
    ApplicationRuntime::MoveTransport retire = [](std::shared_ptr<TransportService>,
                                                  ApplicationRuntime::Graph) -> QCoro::Task<void> {
        throw StateError(kTransferUnavailable);
        co_return;
    };
    auto moving =
        services->read<ApplicationRuntime>()->finishProfileMigration(services, std::move(retire), std::move(admission));
    co_await moving;
}

QCoro::Task<void> ProfileMigrationFlow::finishRetiredSource(std::shared_ptr<ProfileMigrationChannelHandle>,
                                                            std::function<bool()>) {
    requireAvailable();
    const auto services = graph();
    if (services->read<LoginController>()->migrationMode() != ProfileMigrationMode::moved) {
        throw FeatureAdmissionCancelled();
    }
    services->read<DatabaseService>();
    services->read<ProfileMigrationMarkers>();
    throw StateError(kTransferUnavailable);
    co_return;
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
    auto sweeping = sweepProfileMigrationJournals(*history, *attachments, false);
    co_await sweeping;
}

}  // namespace ulvox
