// Feeds arbitrary bytes to every reader of Bitchat content a peer reaches:
// the fragment assembler, the payload records and the pixel-size reader of
// received images, and the stored mode record. The first byte picks the
// reader; for the assembler the rest is a series of packets, each behind a
// two-byte big-endian length and a byte that moves the clock forward by that
// many seconds. A reader may refuse; it must never fail otherwise, and what
// it accepts must hold its own bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ulvox_protocol/bitchat/bitchat_fragments.h"
#include "ulvox_protocol/bitchat/bitchat_media.h"
#include "ulvox_protocol/bitchat/bitchat_mode_record.h"
#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social/encoded_image_size.h"

namespace {

using namespace ulvox;
using namespace ulvox::bitchat;

void appendFragments(ByteView input) {
    ProtocolTime now{std::chrono::seconds(1'760'000'000)};
    BitchatFragmentAssembler assembler([] { return true; }, [&now] { return now; }, nullptr, nullptr);
    std::size_t at = 0;
    while (input.size() - at >= 3) {
        const std::size_t length = static_cast<std::size_t>(input[at] << 8 | input[at + 1]);
        now += std::chrono::seconds(input[at + 2]);
        at += 3;
        const std::size_t take = std::min(length, input.size() - at);
        const auto frame = BitchatFrame::tryDecode(input.subspan(at, take));
        at += take;
        if (!frame) continue;
        const auto rebuilt = assembler.append(*frame);
        if (rebuilt && rebuilt->frame.bytes().size() > BitchatFragmentLimits::assemblyBytes(rebuilt->frame.type())) {
            std::abort();
        }
        if (assembler.assemblyCount() > BitchatFragmentAssembler::kMaxAssemblies ||
            assembler.bufferedBytes() > BitchatFragmentAssembler::kMaxBufferedBytes) {
            std::abort();
        }
    }
    assembler.prune();
}

void measureImage(ByteView bytes) {
    try {
        const EncodedImageSize size = encodedImageSize(bytes);
        if (size.width < 1 || size.height < 1 || size.width * size.height > kEncodedImagePixelBudget) std::abort();
    } catch (const FormatError&) {
    }
    try {
        (void)BitchatImageClip::inspect(bytes);
    } catch (const FormatError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteView input(data + 1, size - 1);
    switch (data[0] % 8) {
        case 0: appendFragments(input); break;
        case 1:
            if (const auto a = BitchatAnnouncement::tryDecode(input);
                a && (a->noiseKey().size() != 32 || a->signingKey().size() != 32)) {
                std::abort();
            }
            break;
        case 2:
            if (const auto file = BitchatFilePacket::tryDecode(input);
                file && (file->content().empty() || file->content().size() > kBitchatMaxFileContent)) {
                std::abort();
            } else if (file) {
                try {
                    (void)BitchatVoiceClip::inspectFile(*file);
                } catch (const FormatError&) {
                }
            }
            break;
        case 3: (void)BitchatPrivateMessage::tryDecode(input); break;
        case 4: (void)BitchatReceipt::tryDecode(BitchatReceiptKind::delivered, input); break;
        case 5:
            if (const auto state = BitchatPeerState::tryDecode(input); state && state->signingKey().size() != 32) {
                std::abort();
            }
            break;
        case 6: measureImage(input); break;
        case 7:
            try {
                (void)BitchatModeRecord::decode(toString(input), std::string(64, 'a'));
            } catch (const FormatError&) {
            }
            break;
    }
    return 0;
}
