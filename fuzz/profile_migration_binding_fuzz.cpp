// Feeds arbitrary bytes to the readers of a profile move's binding and
// activation, as a retirement or a proof frame would carry them.
//
// Only FormatError may come out. What is read writes back to the input; an
// activation read from outside never verifies against a fixed account whose
// key signed nothing here.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/migration/profile_migration_binding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvox::fuzz::require;
    static const ulvox::MeshIdentity account =
        ulvox::MeshIdentity::fromPrivateSeeds(ulvox::Bytes(32, 0x11), ulvox::Bytes(32, 0x22));
    const ulvox::ByteView bytes(data, size);
    try {
        const auto binding = ulvox::ProfileMigrationBinding::decode(bytes);
        require(ulvox::sameBytes(binding.encode(), bytes));
        require(binding.generation() >= 0 && binding.generation() < ulvox::ProfileMigrationBinding::kGenerationLimit);
    } catch (const ulvox::FormatError&) {
    }
    try {
        const auto activation = ulvox::ProfileMigrationActivation::decode(bytes);
        require(ulvox::sameBytes(activation.encode(), bytes));
        require(!activation.verifies(activation.binding(), account.publicKeys()) ||
                activation.binding().accountFingerprint() ==
                    ulvox::ProfileMigrationBinding::fingerprint(account.publicKeys()));
    } catch (const ulvox::FormatError&) {
    }
    return 0;
}
