// Feeds arbitrary CBOR values to the readers of what a stranger's session
// sends before anyone is trusted: wave policies, wave-photo messages,
// profile-photo controls and LAN admission proofs. Each may refuse with the
// system's own errors; anything else (a crash, another exception type, a
// proof accepted without the secret) is a fault.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/lan_announcement.h"
#include "ulvox_protocol/profile_photo_wire.h"
#include "ulvox_protocol/wave_wire.h"

namespace {

using ulvox::fuzz::refuseOnlyWithOwnErrors;
using ulvox::fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulvox::Value value;
    try {
        value = ulvox::CanonicalCbor::decode(ulvox::ByteView(data, size));
    } catch (const ulvox::Error&) {
        return 0;
    }

    refuseOnlyWithOwnErrors([&] {
        const auto band = ulvox::WavePolicy::read(value);
        // What was read writes back to a policy that reads the same.
        if (ulvox::WavePolicy::read(ulvox::WavePolicy::encode(band)) != band) require(false);
    });
    refuseOnlyWithOwnErrors([&] { (void)ulvox::WavePhotoWire::read(value); });
    refuseOnlyWithOwnErrors([&] { (void)ulvox::ProfilePhotoControl::readPayload(value); });

    // A proof can only match with the contact's secret, which the input
    // cannot know: no input may be admitted.
    const ulvox::Bytes commitment(32, 0x5a);
    std::vector<ulvox::EligibleContact> candidates;
    candidates.push_back({"contact", ulvox::SecretBytes(ulvox::Bytes(32, 0x17))});
    const std::string alias(64, 'a');
    const std::string fingerprint(64, 'b');
    if (ulvox::LanAnnouncement::verifyLanAdmission(commitment, value, alias, fingerprint, candidates)) require(false);
    return 0;
}
