// Feeds arbitrary bytes to the finding control reader, as the packed map a
// contact's finding frame carries. Only the protocol's own errors may come
// out; an accepted control keeps its method's field rules, stays within its
// size bound and reads back as itself from its own wire map and its JSON.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/finding/finding_control.h"
#include "ulvox_protocol/json.h"

namespace {

void findingControlFuzzCheck(const ulvox::FindingControl& control) {
    using ulvox::FindingMethod;
    using ulvox::fuzz::require;
    const ulvox::ValueMap wire = control.toJson();
    require(ulvox::BinaryCodec::encodeMap(wire).size() <= ulvox::FindingControl::kMaxBytes);
    require(ulvox::FindingControl::parse(ulvox::Value(wire)) == control);
    const auto decoded = ulvox::BinaryCodec::decodeMap(ulvox::BinaryCodec::encodeMap(wire));
    require(ulvox::FindingControl::parse(ulvox::Value(decoded)) == control);
    if (!control.parameters()) {
        require(ulvox::FindingControl::parse(ulvox::parseJson(ulvox::toJsonText(ulvox::Value(wire)))) == control);
    }
    const bool uwb = control.method() == FindingMethod::uwbOffer || control.method() == FindingMethod::uwbAnswer;
    require(control.family().has_value() == uwb && control.parameters().has_value() == uwb);
    require(!control.parameters() || !control.parameters()->empty());
    require(control.method() != FindingMethod::query || control.revision() == 0);
    require(!control.beaconName() || control.state().value_or(false));
    require(!control.beaconRecovery() || (control.directOnly() && control.sequence() == 0 && control.grant()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ulvox::ByteView bytes(data, size);
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] {
        const ulvox::ValueMap map = ulvox::BinaryCodec::decodeMap(bytes);
        const auto control = ulvox::FindingControl::parse(ulvox::Value(map));
        if (control) findingControlFuzzCheck(*control);
    });
    return 0;
}
