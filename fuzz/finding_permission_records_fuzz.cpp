// Feeds arbitrary bytes to the readers of the stored finding permissions, as
// the JSON text of a feature record, and to the native withdrawal reader.
// The first byte picks the reader. Only the protocol's own errors may come
// out; an accepted record keeps its checks and its JSON text reads back as
// the same record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/finding/finding_permission_records.h"
#include "ulvox_protocol/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvox::fuzz::require;
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] {
        const ulvox::Value value = ulvox::parseJson(text);
        switch (data[0] % 3) {
            case 0: {
                const auto local = ulvox::LocalFindingPermission::parse(value);
                require(ulvox::validFindingKey(local.owner()) && ulvox::validFindingKey(local.fingerprint()));
                require(ulvox::validFindingPeer(local.peer()));
                require(local.control().method() == ulvox::FindingMethod::permission);
                require(ulvox::LocalFindingPermission::parse(ulvox::parseJson(local.toJsonText())) == local);
                break;
            }
            case 1: {
                const auto remote = ulvox::RemoteFindingPermission::parse(value);
                require(ulvox::validFindingPeer(remote.peer()));
                require(ulvox::RemoteFindingPermission::parse(ulvox::parseJson(remote.toJsonText())) == remote);
                break;
            }
            default: {
                const std::string account(64, 'a');
                const auto revocation = ulvox::FindingNativeRevocation::parse(value, account);
                require(revocation.account() == account);
                require(ulvox::FindingNativeRevocation::parse(ulvox::Value(revocation.toJson()), account) ==
                        revocation);
                break;
            }
        }
    });
    return 0;
}
