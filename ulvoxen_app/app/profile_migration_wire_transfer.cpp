/*
 * Carries one profile move between the flow and the wire. On the source, prepare sends the
 * export's records over the page's channel, keepRetirement signs an activation over the resulting
 * digest and stores it, and retire sends binding and proof and then forgets the stored copy.
 * retireAgain repeats that last step from the stored proof. On the receiving side, the endpoint's
 * identity is stored with an offer or a binding and later rebuilt into a handle. The graph is held
 * weakly and locked per call, and the key store may be null.
 */
#include "ulvoxen_app/app/profile_migration_wire_transfer.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/migration/profile_migration_binding.h"
#include "ulvox_protocol/migration/profile_migration_frame.h"
#include "ulvox_transport/migration/profile_migration_channel.h"
#include "ulvoxen_app/app/profile_migration_kept_transfer.h"
#include "ulvoxen_app/app/profile_migration_markers.h"
#include "ulvoxen_app/app/profile_migration_profile_target.h"
#include "ulvoxen_app/app/profile_transfer_wire.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/migration/profile_migration_export.h"
#include "ulvoxen_app/migration/profile_migration_receiver.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {

namespace {

// The strong reference returned keeps the graph alive for as long as the caller holds it. In a
// coroutine that includes the time it is suspended, as in prepare.
std::shared_ptr<AppServices> lockedGraph(const std::weak_ptr<AppServices>& graph) {
    auto services = graph.lock();
    if (services == nullptr) throw StateError("Profile transfer graph is gone");
    return services;
}

// The account's discovery generation, which the receiver's restored
// identity carries on; 0 for an account that never had one.
std::int64_t discoveryGeneration(const MeshIdentity& account) {
    // Every step tolerates a gap: no "discovery" entry, an entry that is not a map, no
    // "generation" in it or one that is not an integer all end in 0.
    const Value* discovery = account.metadata().find("discovery");
    const ValueMap* entry = discovery != nullptr ? discovery->map() : nullptr;
    const Value* generation = entry != nullptr ? entry->find("generation") : nullptr;
    if (generation == nullptr || !generation->isInteger()) return 0;
    const std::int64_t value = generation->asInteger();
    // Out-of-range values count as absent: -1 and kGenerationLimit itself both give 0, while
    // kGenerationLimit - 1 is kept.
    return value >= 0 && value < ProfileMigrationBinding::kGenerationLimit ? value : 0;
}

}  // namespace

// Nothing is awaited here, but as a coroutine it delivers the error of a graph that is gone
// through the task, where migrationAccount throws it directly.
QCoro::Task<Bytes> ProfileMigrationWireTransfer::accountFingerprint() {
    const auto services = lockedGraph(m_graph);
    const auto account = services->read<transport::TransportService>()->profileMigrationAccount();
    co_return ProfileMigrationBinding::fingerprint(account->publicKeys());
}

std::shared_ptr<const MeshIdentity> ProfileMigrationWireTransfer::migrationAccount() {
    const auto services = lockedGraph(m_graph);
    return services->read<transport::TransportService>()->profileMigrationAccount();
}

QCoro::Task<std::shared_ptr<ProfileMigrationEndpointHandle>> ProfileMigrationWireTransfer::createEndpoint() {
    return ProfileTransferWire::createEndpoint();
}

Bytes ProfileMigrationWireTransfer::endpointFingerprint(const ProfileMigrationEndpointHandle& endpoint) {
    const auto wire = ProfileTransferWire::endpointOf(endpoint);
    // A handle of another class and an endpoint without an identity fail alike. The fingerprint is
    // taken over the public keys by the same function as in accountFingerprint, so the two kinds
    // compare.
    if (wire == nullptr || wire->identity() == nullptr) throw StateError(ProfileMigrationFlow::kUnknownEndpoint);
    return ProfileMigrationBinding::fingerprint(wire->identity()->publicKeys());
}

std::optional<std::int64_t> ProfileMigrationWireTransfer::freeBytes() {
    // No folder gives nullopt, which stays distinct from a real answer of 0 free bytes.
    if (m_dataFolder.empty()) return std::nullopt;
    return profileMigrationFreeBytes(m_dataFolder);
}

std::shared_ptr<ProfileMigrationProfileTarget> ProfileMigrationWireTransfer::profileTarget(
    std::function<void(ProfileMigrationMode)> modeChanged) {
    const auto services = lockedGraph(m_graph);
    // Null is the answer for a device that has no key store or whose graph holds no markers; a
    // graph that is gone throws instead.
    if (m_secrets == nullptr || !services->contains<ProfileMigrationMarkers>()) return nullptr;
    return std::make_shared<AppProfileMigrationTarget>(services->read<ProfileMigrationMarkers>(), m_secrets,
                                                       services->read<PreferencesStore>(), std::move(modeChanged));
}

QCoro::Task<std::shared_ptr<const ProfileMigrationPreparedContent>> ProfileMigrationWireTransfer::prepare(
    std::shared_ptr<ProfileMigrationChannelHandle> channel, Guard active, Progress progress,
    ProfileMigrationSnapshot snapshot) {
    // A null handle and one the wire did not make both end as a null wire and the same error,
    // before the graph is touched.
    auto wire = channel ? ProfileTransferWire::channelOf(*channel) : nullptr;
    if (!wire) throw StateError(ProfileMigrationChannel::kNotConfirmed);
    const auto services = lockedGraph(m_graph);
    const auto transport = services->read<transport::TransportService>();
    // The identity and the stores stay held while the records are sent.
    const std::shared_ptr<const MeshIdentity> account = transport->profileMigrationAccount();
    const auto attachments = services->read<AttachmentStore>();
    const auto history = services->read<DatabaseService>();
    ProfileMigrationExportSource source;
    // The source takes raw pointers that own nothing, so account, attachments and history have to
    // remain locals of this coroutine until the sending below is over.
    source.identity = account.get();
    source.attachments = attachments.get();
    source.contacts = transport->contactBook().knownContacts();
    // Copied, not moved: the same guard goes to the sending and is asked once more after it.
    source.guard = active;
    source.deviceId = snapshot.deviceId;
    source.history = history.get();
    source.admitContact = snapshot.admitContact;
    source.includeFiles = snapshot.includeFiles;
    source.includeHistory = snapshot.includeHistory;
    source.nickname = snapshot.nickname;
    ProfileMigrationExport records(std::move(source));
    const auto sink = profileMigrationChannelSink(std::move(wire));
    ProfileMigrationProgress told;
    // The second number is dropped and the first widened, so a count of 3 is told as 3.0. Without
    // a progress callback told stays empty.
    if (progress) told = [progress](std::int64_t sent, std::int64_t) { progress(static_cast<double>(sent)); };
    auto sending = prepareProfileMigration(*sink, active, std::move(told), records, snapshot.transferId,
                                           snapshot.bindingFingerprint);
    // sink and records live in this coroutine's frame, so they last through the whole await.
    const ProfileMigrationPrepared prepared = co_await sending;
    // The await can take long, and the move may have been withdrawn meanwhile. The result is then
    // dropped although records already went out, so no content exists for keepRetirement to sign.
    if (!active()) throw FeatureAdmissionCancelled();
    co_return std::make_shared<const ProfileMigrationPreparedContent>(
        ProfileMigrationPreparedContent{snapshot.transferId, snapshot.bindingFingerprint, prepared.digest()});
}

// Ties the transfer id, both fingerprints, the manifest digest and the discovery generation into
// one binding and signs it with the account. The proof returned carries that binding, which is why
// retire needs no other input than the channel and the proof.
QCoro::Task<ProfileMigrationActivation> ProfileMigrationWireTransfer::keepRetirement(
    ProfileMigrationPreparedFrame prepared, Bytes receiverFingerprint, std::shared_ptr<const MeshIdentity> account) {
    if (prepared == nullptr || account == nullptr) throw StateError(ProfileMigrationFlow::kTransferUnavailable);
    const auto binding = ProfileMigrationBinding::create(prepared->transferId, prepared->bindingFingerprint,
                                                         std::move(receiverFingerprint), prepared->manifestDigest,
                                                         discoveryGeneration(*account));
    ProfileMigrationActivation proof = ProfileMigrationActivation::sign(binding, *account);
    // Kept before the binding leaves: a receiver that stops before it
    // confirmed the proof gets both again once it is back.
    if (m_secrets != nullptr) {
        // An error while keeping leaves through the await, so the caller gets no proof to send
        // that was not stored first.
        ProfileMigrationKeptTransfer kept(m_secrets);
        auto keeping = kept.keepProof(proof);
        co_await keeping;
    }
    co_return proof;
}

QCoro::Task<void> ProfileMigrationWireTransfer::retire(std::shared_ptr<ProfileMigrationChannelHandle> channel,
                                                       ProfileMigrationActivation proof) {
    auto wire = channel ? ProfileTransferWire::channelOf(*channel) : nullptr;
    if (!wire) throw StateError(ProfileMigrationChannel::kNotConfirmed);
    // The receiver binds on the retirement and activates on the proof; each
    // send returns once the receiver confirmed the frame.
    auto retiring = wire->send(ProfileMigrationRetirement(proof.binding()));
    co_await retiring;
    auto proving = wire->send(ProfileMigrationProof(proof));
    co_await proving;
    // Reached only after both sends returned. If either throws, the stored proof remains and
    // retireAgain can send the pair over another channel.
    if (m_secrets != nullptr) {
        ProfileMigrationKeptTransfer kept(m_secrets);
        auto forgetting = kept.forgetProof();
        co_await forgetting;
    }
}

// Answers true when a stored proof was sent again and false when there was none or no key store to
// hold one. The channel is tested first, so an unknown channel throws even where the answer would
// be false.
QCoro::Task<bool> ProfileMigrationWireTransfer::retireAgain(std::shared_ptr<ProfileMigrationChannelHandle> channel) {
    auto wire = channel ? ProfileTransferWire::channelOf(*channel) : nullptr;
    if (!wire) throw StateError(ProfileMigrationChannel::kNotConfirmed);
    if (m_secrets == nullptr) co_return false;
    ProfileMigrationKeptTransfer kept(m_secrets);
    auto reading = kept.proof();
    const std::optional<ProfileMigrationActivation> proof = co_await reading;
    if (!proof) co_return false;
    // retire looks the channel up again, sends retirement and proof in order and forgets the
    // proof; wire above serves only as the early test.
    auto retiring = retire(std::move(channel), *proof);
    co_await retiring;
    co_return true;
}

QCoro::Task<void> ProfileMigrationWireTransfer::keepSealed(const ProfileMigrationEndpointHandle& endpoint,
                                                           ProfileMigrationOffer offer) {
    const auto wire = ProfileTransferWire::endpointOf(endpoint);
    if (m_secrets == nullptr || wire == nullptr || wire->identity() == nullptr) {
        throw StateError(ProfileMigrationFlow::kTransferUnavailable);
    }
    ProfileMigrationKeptTransfer kept(m_secrets);
    // endpoint is a reference and is read only before the await. wire shares ownership of the
    // endpoint object, so the identity passed here stays alive while it is being stored.
    auto keeping = kept.keepSealed(*wire->identity(), offer);
    co_await keeping;
}

QCoro::Task<void> ProfileMigrationWireTransfer::keepReceiving(const ProfileMigrationEndpointHandle& endpoint,
                                                              ProfileMigrationBinding binding) {
    const auto wire = ProfileTransferWire::endpointOf(endpoint);
    if (m_secrets == nullptr || wire == nullptr || wire->identity() == nullptr) {
        throw StateError(ProfileMigrationFlow::kTransferUnavailable);
    }
    ProfileMigrationKeptTransfer kept(m_secrets);
    // Stores the same identity as keepSealed, this time with the binding in place of the offer;
    // the lifetime rule there holds here too.
    auto keeping = kept.keepReceiving(*wire->identity(), binding);
    co_await keeping;
}

QCoro::Task<std::optional<ProfileMigrationKeptReceiving>> ProfileMigrationWireTransfer::keptReceiving() {
    if (m_secrets == nullptr) co_return std::nullopt;
    ProfileMigrationKeptTransfer kept(m_secrets);
    auto reading = kept.receiving();
    std::optional<ProfileMigrationKeptTransfer::Receiving> held = co_await reading;
    if (!held) co_return std::nullopt;
    // The stored endpoint becomes a new endpoint object behind a wire handle, so endpointOf
    // recognises it later just like one from createEndpoint.
    std::optional<ProfileMigrationKeptReceiving> answer = ProfileMigrationKeptReceiving{
        ProfileTransferWire::endpointHandle(std::make_shared<ProfileMigrationEndpoint>(held->endpoint)), held->offer,
        held->binding};
    co_return answer;
}

QCoro::Task<void> ProfileMigrationWireTransfer::forgetReceiving() {
    // Without a key store nothing can have been kept, so there is nothing to forget and this is no
    // error, unlike in keepSealed and keepReceiving.
    if (m_secrets == nullptr) co_return;
    ProfileMigrationKeptTransfer kept(m_secrets);
    auto forgetting = kept.forgetReceiving();
    co_await forgetting;
}

}  // namespace ulvox
