#include "ulvoxen_app/app/profile_migration_kept_transfer.h"

#include <sodium.h>

#include <string_view>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/storage/settings/secure_key_store.h"

namespace ulvox {

namespace {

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
    if (!stored || stored->size() != bytes.size() ||
        (bytes.size() > 0 && sodium_memcmp(stored->data(), bytes.data(), bytes.size()) != 0)) {
        throw StateError(kNotKept);
    }
}

QCoro::Task<void> ProfileMigrationKeptTransfer::keepReceiving(const MeshIdentity& endpoint,
                                                              const ProfileMigrationBinding& binding) {
    const Bytes encoded = binding.encode();
    auto bindingWrite = writeChecked(kBindingEntry, encoded);
    co_await bindingWrite;
    const SecretBytes exported = endpoint.exportSecretBytes();
    auto endpointWrite = writeChecked(kEndpointEntry, exported.view());
    co_await endpointWrite;
}

QCoro::Task<std::optional<ProfileMigrationKeptTransfer::Receiving>> ProfileMigrationKeptTransfer::receiving() {
    std::optional<SecretBytes> binding;
    std::optional<SecretBytes> endpoint;
    {
        auto reading = m_secrets->read(kBindingEntry);
        binding = co_await reading;
    }
    {
        auto reading = m_secrets->read(kEndpointEntry);
        endpoint = co_await reading;
    }
    if (!binding || !endpoint) co_return std::nullopt;
    try {
        Receiving kept{std::make_shared<const MeshIdentity>(MeshIdentity::restore(textOf(*endpoint))),
                       ProfileMigrationBinding::decode(binding->view())};
        co_return kept;
    } catch (const std::exception&) {
        throw StateError(kUnreadable);
    }
}

QCoro::Task<void> ProfileMigrationKeptTransfer::forgetReceiving() {
    // The endpoint first: a binding alone is never taken up.
    {
        auto removing = m_secrets->remove(kEndpointEntry);
        co_await removing;
    }
    auto removing = m_secrets->remove(kBindingEntry);
    co_await removing;
}

QCoro::Task<void> ProfileMigrationKeptTransfer::keepProof(const ProfileMigrationActivation& proof) {
    const Bytes encoded = proof.encode();
    auto writing = writeChecked(kProofEntry, encoded);
    co_await writing;
}

QCoro::Task<std::optional<ProfileMigrationActivation>> ProfileMigrationKeptTransfer::proof() {
    auto reading = m_secrets->read(kProofEntry);
    const std::optional<SecretBytes> stored = co_await reading;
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
