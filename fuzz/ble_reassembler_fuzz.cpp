// Feeds arbitrary fragments to one link's Bluetooth reassembler, as anyone
// in radio range can write them. It may refuse with the protocol's own
// errors; anything else is a fault, and so is a frame outside the format's
// bounds or a reassembler that keeps more than its limits.
//
// Input: byte 0 bit 0 set means the link expects the opening nonce in bytes
// 1-4 (big-endian); then records, each a control byte: 0xff advances the
// clock by 31 seconds, any other value is the high byte of a 2-byte length
// (taken modulo 1024) followed by that many bytes of one fragment.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/ble/ble_framing.h"
#include "ulvox_protocol/ble/ble_reassembler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulvox::fuzz::FuzzInput input(data, size);
    const bool expects = (input.byte() & 1) != 0;
    std::uint32_t nonce = 0;
    for (int i = 0; i < 4; ++i) nonce = nonce << 8 | input.byte();
    const std::optional<std::uint32_t> expected = expects ? std::optional<std::uint32_t>(nonce) : std::nullopt;

    ulvox::ProtocolTime now{std::chrono::hours(24)};
    ulvox::BleReassembler reassembler([&now] { return now; });
    while (!input.rest().empty()) {
        const std::uint8_t control = input.byte();
        if (control == 0xff) {
            now += std::chrono::seconds(31);
            reassembler.expire();
            ulvox::fuzz::require(reassembler.openFrames() == 0);
            continue;
        }
        const std::size_t length = (static_cast<std::size_t>(control) << 8 | input.byte()) % 1024;
        const ulvox::Bytes fragment = input.bytes(length);
        ulvox::fuzz::refuseOnlyWithOwnErrors([&] {
            const auto frame = reassembler.receive(fragment, expected);
            if (!frame) return;
            ulvox::fuzz::require(!frame->bytes.empty() && frame->bytes.size() <= ulvox::BleFraming::kMaximumFrameSize);
            ulvox::fuzz::require(frame->kind >= 1 && frame->kind <= 3 && frame->nonce != 0);
            ulvox::fuzz::require(!expected || frame->nonce == *expected);
        });
        ulvox::fuzz::require(reassembler.openFrames() <= ulvox::BleReassembler::kMaximumAssemblies);
        ulvox::fuzz::require(reassembler.rememberedFrames() <= ulvox::BleReassembler::kMaximumCompleted);
    }
    return 0;
}
