// Feeds arbitrary first frames to the LAN host's reader of the commitment
// that opens a connection, as a peer on the network would send them before
// anything of it is known. The first byte sends the rest as a text message
// (low bit) or as binary. Only the protocol's own errors may come out; a
// commitment that reads, written back into a commit frame, reads the same
// up to key order.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_transport/lan/lan_commitment.h"

namespace {

std::optional<ulvox::LanCommitment> readFirstLanFrame(const ulvox::FrameLinkItem& item) {
    try {
        return ulvox::readLanCommitment(item);
    } catch (const ulvox::Error&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ulvox::Bytes rest(data + 1, data + size);
    if ((data[0] & 1) != 0) {
        ulvox::fuzz::require(!readFirstLanFrame(ulvox::FrameLinkItem(ulvox::toString(rest))).has_value());
        return 0;
    }
    const auto commitment = readFirstLanFrame(ulvox::FrameLinkItem(rest));
    if (!commitment) return 0;
    ulvox::ValueMap control{{"type", "commit"}, {"lanAdmission", commitment->admission}};
    if (!commitment->hash.isNull()) control.append(ulvox::Value("hash"), commitment->hash);
    const auto again = readFirstLanFrame(ulvox::FrameLinkItem(ulvox::BinaryCodec::frame(
        static_cast<int>(ulvox::BinaryFrameType::sessionControl), ulvox::BinaryCodec::encodeMap(control))));
    ulvox::fuzz::require(again.has_value() &&
                         ulvox::equalIgnoringKeyOrder(ulvox::Value(again->admission),
                                                      ulvox::Value(commitment->admission)) &&
                         ulvox::equalIgnoringKeyOrder(again->hash, commitment->hash));
    return 0;
}
