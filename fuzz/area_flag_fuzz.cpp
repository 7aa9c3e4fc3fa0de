// Feeds arbitrary JSON texts to the area flag reader, as a neighbour's signed
// flag body or a stored flag would carry them. Only the protocol's own errors
// may come out; an accepted flag names its flagger by the digest of its key,
// carries the product name, a proof that holds and sane numbers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/area/area_flag.h"

namespace {

void areaFlagFuzzCheck(const ulvox::ValueMap& body) {
    using ulvox::fuzz::require;
    const auto flag = ulvox::AreaFlagBody::read(body);
    require(!flag.id.empty() && flag.id.size() <= ulvox::AreaFlagBody::kMaximumIdLength);
    require(!flag.target.empty() && flag.nonce >= 0 && flag.reach >= 0);
    require(!flag.lifetimeMs || *flag.lifetimeMs >= 0);
    require(flag.flagger.name == ulvox::AreaFlagBody::kProductName && flag.flagger.identity.has_value());
    require(ulvox::MeshIdentity::publicId(*flag.flagger.identity) == flag.flaggerId);
    require(flag.flagger.id == flag.flaggerId);
    require(ulvox::AreaFlag::validWork(flag.target, flag.flaggerId, flag.nonce));
    require(ulvox::AreaFlagBody::tryRead(body).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] {
        const auto value = ulvox::parseJson(text);
        if (const auto* body = value.map()) areaFlagFuzzCheck(*body);
    });
    return 0;
}
