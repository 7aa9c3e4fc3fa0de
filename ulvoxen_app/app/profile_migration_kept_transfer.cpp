/*
 * Stores the pieces of a profile transfer as separate key store entries and rebuilds them after a
 * restart. Each save goes through one helper that writes and reads back, so a save that returns
 * has seen its bytes in the store. The receiving side's offer, binding and endpoint are loaded
 * together, while the proof is an entry of its own with its own save, load and removal.
 */
#include "ulvoxen_app/app/profile_migration_kept_transfer.h"

#include <sodium.h>

#include <string_view>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/storage/settings/secure_key_store.h"

namespace ulvox {

namespace {

// The view borrows the secret's memory without a copy, so the secret must outlive it.
std::string_view textOf(const SecretBytes& secret) {
    return {reinterpret_cast<const char*>(secret.data()), secret.size()};
}

}  // namespace

QCoro::Task<void> ProfileMigrationKeptTransfer::writeChecked(const char* entry, ByteView bytes) {
    {
        auto writing = m_secrets->write(entry, SecretBytes(bytes));
        co_await writing;
    }
    auto reading = m_secrets->read(entry);
    const std::optional<SecretBytes> stored = co_await reading;
    // The length is compared first because sodium_memcmp reads the same count from both buffers:
    // 32 bytes stored against 64 written fails here without a compare.
    if (!stored || stored->size() != bytes.size() ||
        (bytes.size() > 0 && sodium_memcmp(stored->data(), bytes.data(), bytes.size()) != 0)) {
        throw StateError(kNotKept);
    }
}

QCoro::Task<void> ProfileMigrationKeptTransfer::keepSealed(const MeshIdentity& endpoint,
                                                           const ProfileMigrationOffer& offer) {
    {
        // A binding left from an earlier transfer would not match the new offer, and receiving()
        // would then refuse the whole set as unreadable.
        auto removing = m_secrets->remove(kBindingEntry);
        co_await removing;
    }
    // writeChecked takes a view and compares against it after suspending, so the bytes live in a
    // local until the await ends.
    const Bytes encoded = offer.encode();
    auto offerWrite = writeChecked(kOfferEntry, encoded);
    co_await offerWrite;
    const SecretBytes exported = endpoint.exportSecretBytes();
    auto endpointWrite = writeChecked(kEndpointEntry, exported.view());
    co_await endpointWrite;
}

QCoro::Task<void> ProfileMigrationKeptTransfer::keepReceiving(const MeshIdentity& endpoint,
                                                              const ProfileMigrationBinding& binding) {
    // The offer is rebuilt from the binding's own transfer id and fingerprint, so the two entries
    // agree when receiving() compares them.
    const Bytes offer = ProfileMigrationOffer::create(binding.transferId(), binding.accountFingerprint()).encode();
    auto offerWrite = writeChecked(kOfferEntry, offer);
    co_await offerWrite;
    const Bytes encoded = binding.encode();
    auto bindingWrite = writeChecked(kBindingEntry, encoded);
    co_await bindingWrite;
    const SecretBytes exported = endpoint.exportSecretBytes();
    auto endpointWrite = writeChecked(kEndpointEntry, exported.view());
    co_await endpointWrite;
}

QCoro::Task<std::optional<ProfileMigrationKeptTransfer::Receiving>> ProfileMigrationKeptTransfer::receiving() {
    std::optional<SecretBytes> offer;
    std::optional<SecretBytes> binding;
    std::optional<SecretBytes> endpoint;
    {
        auto reading = m_secrets->read(kOfferEntry);
        offer = co_await reading;
    }
    {
        auto reading = m_secrets->read(kBindingEntry);
        binding = co_await reading;
    }
    {
        auto reading = m_secrets->read(kEndpointEntry);
        endpoint = co_await reading;
    }
    // A missing binding is no obstacle: offer and endpoint alone give a result with an empty
    // binding, while offer and binding without the endpoint give none.
    if (!offer || !endpoint) co_return std::nullopt;
    std::optional<Receiving> kept;
    try {
        const ProfileMigrationFrame frame = ProfileMigrationFrame::decode(offer->view());
        const auto* offered = frame.get<ProfileMigrationOffer>();
        if (offered == nullptr) throw FormatError(kUnreadable);
        std::optional<ProfileMigrationBinding> bound;
        if (binding) bound = ProfileMigrationBinding::decode(binding->view());
        if (bound && (bound->transferId() != offered->transferId() ||
                      bound->accountFingerprint() != offered->accountFingerprint())) {
            throw FormatError(kUnreadable);
        }
        // offered points into frame, which ends with this block, so the offer is copied out.
        kept = Receiving{std::make_shared<const MeshIdentity>(MeshIdentity::restore(textOf(*endpoint))), *offered,
                         std::move(bound)};
    } catch (const std::exception&) {
        // Decode errors and the mismatches above leave as one error type; failures of the key
        // store reads arise outside this try and pass through unchanged.
        throw StateError(kUnreadable);
    }
    co_return kept;
}

QCoro::Task<void> ProfileMigrationKeptTransfer::forgetReceiving() {
    // The endpoint first: an offer or binding alone is never taken up.
    for (const char* entry : {kEndpointEntry, kBindingEntry, kOfferEntry}) {
        // A failed removal ends the loop and leaves the later entries in place.
        auto removing = m_secrets->remove(entry);
        co_await removing;
    }
}

QCoro::Task<void> ProfileMigrationKeptTransfer::keepProof(const ProfileMigrationActivation& proof) {
    const Bytes encoded = proof.encode();
    auto writing = writeChecked(kProofEntry, encoded);
    co_await writing;
}

QCoro::Task<std::optional<ProfileMigrationActivation>> ProfileMigrationKeptTransfer::proof() {
    auto reading = m_secrets->read(kProofEntry);
    const std::optional<SecretBytes> stored = co_await reading;
    // No entry is an ordinary answer, kept apart from an entry that is there but does not decode,
    // which throws.
    if (!stored) co_return std::nullopt;
    try {
        std::optional<ProfileMigrationActivation> proof = ProfileMigrationActivation::decode(stored->view());
        co_return proof;
    } catch (const std::exception&) {
        throw StateError(kUnreadable);
    }
}

QCoro::Task<void> ProfileMigrationKeptTransfer::forgetProof() {
    auto removing = m_secrets->remove(kProofEntry);
    co_await removing;
}

}  // namespace ulvox
