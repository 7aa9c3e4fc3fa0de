// Area voice controls: the validity rules every control passes, the wire
// form written and read back, and the decoder's refusals of malformed frames
// with their exact messages.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_transport/area/area_voice_control.h"

namespace ulvox {
namespace {

// Builds area voice controls in two ways: through AreaVoiceControl, whose construction applies the
// rules, and as hand-made maps put into binary frames, which bypass those rules and so can carry
// errors to the decoder. Valid controls go through encode and decode and must come back with the
// same content. Invalid ones must raise a FormatError with a given message, while a frame that is
// no such control decodes to nothing. The nonce and the post id here have 24 characters each, the
// length the packed ids rely on.
const std::string kVoiceNonce(24, 'n');
const std::string kVoicePost = "post_id-0123456789abcdef";
const std::string kVoiceHash(64, 'a');

// An inventory of a clip of `size` bytes with the given blocks set.
FileChunkInventory voiceInventory(std::int64_t size, std::vector<std::int64_t> blocks) {
    std::vector<std::int64_t> offsets;
    // Blocks are named by number and turned into byte offsets: with blocks of 6144 bytes, block 2
    // starts at 12288.
    for (const auto block : blocks) offsets.push_back(block * AreaVoiceDescriptor::kBlockSize);
    InventoryOffsetOptions options;
    options.blockBytes = AreaVoiceDescriptor::kBlockSize;
    return FileChunkInventory::fromOffsets(kVoiceHash, offsets, size, options);
}

// Gives the numbers of the first `count` blocks, so 8 yields 0 to 7.
std::vector<std::int64_t> voiceBlocks(std::int64_t count) {
    std::vector<std::int64_t> blocks;
    for (std::int64_t block = 0; block < count; ++block) blocks.push_back(block);
    return blocks;
}

// Encodes the map as it stands, without a check, so that a malformed control can reach the decoder
// at all.
Bytes voiceFrame(ValueMap map) {
    return BinaryCodec::frame(BinaryFrameType::applicationFrame, BinaryCodec::encodeMap(map));
}

// The action is appended to the kind unchanged, so "offer" gives "areaVoiceoffer". Keys in `extra`
// replace the defaults, which lets a case spoil a single key, such as the version, and leave the
// rest valid.
ValueMap voiceMap(const std::string& action, ValueMap extra = {}) {
    // The order counts: the nonce comes first, then the post id. Packed, the two take 48
    // characters.
    const std::vector<std::string> ids{kVoiceNonce, kVoicePost};
    ValueMap map{{"version", 1}, {"kind", "areaVoice" + action}, {"packedIds", InventoryIds::pack(ids)}};
    for (const auto& [key, value] : extra) map.set(key, value);
    return map;
}

TEST(AreaVoiceControlTest, MakingAControlAppliesEveryRule) {
    // 43 blocks of 6144 bytes are 264192; less 2048 that is 262144 bytes, the end of the longest
    // clip the cases allow. Its last block holds 4096 bytes.
    const auto full = 43 * AreaVoiceDescriptor::kBlockSize - 2048;
    struct Case {
        const char* name;
        // Construction is put off until the loop calls it, since an invalid control throws on
        // being made and would end the test while the table is still being filled.
        std::function<AreaVoiceControl()> make;
        const char* message;  // null: valid
    };
    // An offer may list no blocks, as a peer may hold nothing yet, but a request must name one to
    // eight. The constructor takes a block's offset and bytes without an inventory, while an offer
    // made that way is refused for lacking one.
    const Case cases[] = {
        {"a query", [] { return AreaVoiceControl(AreaVoiceAction::query, kVoiceNonce, kVoicePost); }, nullptr},
        {"a short nonce", [] { return AreaVoiceControl(AreaVoiceAction::query, "short", kVoicePost); },
         "Invalid inventory ID"},
        {"an offer without inventory", [] { return AreaVoiceControl(AreaVoiceAction::offer, kVoiceNonce, kVoicePost); },
         AreaVoiceControl::kInvalidInventory},
        {"an offer of nothing held",
         [] { return AreaVoiceControl::offer(kVoiceNonce, kVoicePost, voiceInventory(10000, {})); }, nullptr},
        {"eight blocks requested",
         [&] { return AreaVoiceControl::request(kVoiceNonce, kVoicePost, voiceInventory(full, voiceBlocks(8))); },
         nullptr},
        {"nine blocks requested",
         [&] { return AreaVoiceControl::request(kVoiceNonce, kVoicePost, voiceInventory(full, voiceBlocks(9))); },
         AreaVoiceControl::kWindowExceeded},
        {"no block requested",
         [] { return AreaVoiceControl::request(kVoiceNonce, kVoicePost, voiceInventory(10000, {})); },
         AreaVoiceControl::kWindowExceeded},
        {"the 43rd block of 4096 bytes",
         [] {
             // 258048 is 42 times 6144, the start of the 43rd block. With 4096 bytes the block
             // ends exactly at 262144, and it shows that a block may be shorter than 6144.
             return AreaVoiceControl(AreaVoiceAction::block, kVoiceNonce, kVoicePost, std::nullopt, 258048,
                                     Bytes(4096, 1));
         },
         nullptr},
        {"offset 6143",
         [] {
             // One byte before the second block's start at 6144, so not on a block boundary.
             return AreaVoiceControl(AreaVoiceAction::block, kVoiceNonce, kVoicePost, std::nullopt, 6143, Bytes(10, 1));
         },
         AreaVoiceControl::kInvalidBlock},
        {"offset 262144",
         [] {
             // This offset is the end of the longest clip, so no byte can follow there, and it is
             // not a multiple of 6144 either.
             return AreaVoiceControl(AreaVoiceAction::block, kVoiceNonce, kVoicePost, std::nullopt, 262144,
                                     Bytes(10, 1));
         },
         AreaVoiceControl::kInvalidBlock},
        {"no bytes",
         [] { return AreaVoiceControl(AreaVoiceAction::block, kVoiceNonce, kVoicePost, std::nullopt, 0, Bytes()); },
         AreaVoiceControl::kInvalidBlock},
        {"6145 bytes",
         [] {
             // One byte more than a block can hold.
             return AreaVoiceControl(AreaVoiceAction::block, kVoiceNonce, kVoicePost, std::nullopt, 0, Bytes(6145, 1));
         },
         AreaVoiceControl::kInvalidBlock},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.message == nullptr) {
            const auto control = c.make();
            // Decoding applies the rules again, so a valid control also has to survive them on the
            // receiving side.
            const auto decoded = AreaVoiceControl::decode(control.encode());
            ASSERT_TRUE(decoded.has_value());
            EXPECT_TRUE(decoded->sameContent(control));
        } else {
            test::expectError<FormatError>([&] { c.make(); }, c.message);
        }
    }
}

TEST(AreaVoiceControlTest, TheCheckIsBoundButNeverCarried) {
    bool own = true;
    bool further = true;
    const AreaVoiceControl control(AreaVoiceAction::query, kVoiceNonce, kVoicePost, std::nullopt, std::nullopt,
                                   std::nullopt, [&] { return own; });
    // The bound control asks both checks, its own and the added one, and is current only while
    // both say yes. They capture the flags by reference, so each change below shows at the next
    // call.
    const auto bound = control.boundTo([&] { return further; });
    EXPECT_TRUE(bound.isCurrent());
    further = false;
    EXPECT_FALSE(bound.isCurrent());
    // Set back to true so that the next refusal can only come from the control's own check.
    further = true;
    own = false;
    EXPECT_FALSE(bound.isCurrent());
    // The control is not current at this point and still encodes. What the receiver decodes has no
    // check at all, because a function cannot travel in a frame.
    EXPECT_FALSE(AreaVoiceControl::decode(bound.encode())->current());
    // A control made without a check takes the added one as its only condition.
    const auto unchecked = AreaVoiceControl(AreaVoiceAction::query, kVoiceNonce, kVoicePost).boundTo([] {
        return true;
    });
    EXPECT_TRUE(unchecked.isCurrent());
}

TEST(AreaVoiceControlTest, DecodingRefusesMalformedFrames) {
    struct Case {
        const char* name;
        Bytes frame;
        const char* message;  // null: not a control, nothing
    };
    // The first three frames are not controls this decoder knows, and it passes over them quietly;
    // the others claim to be one and raise an error. Lengths sit next to their limits: 47
    // characters of ids where two ids take 48, and 8193 of data where a full block of 6144 bytes
    // takes 8192. The last two are well formed as text and fail the same rules as a control made
    // directly.
    const Case cases[] = {
        {"a query of version 2", voiceFrame(voiceMap("query", {{"version", 2}})), nullptr},
        {"an unknown action", voiceFrame(voiceMap("fetch")), nullptr},
        {"another frame type",
         BinaryCodec::frame(BinaryFrameType::committedMessage, BinaryCodec::encodeMap(voiceMap("query"))), nullptr},
        {"47 characters of ids", voiceFrame(voiceMap("query", {{"packedIds", std::string(47, 'A')}})),
         AreaVoiceControl::kInvalidReferences},
        {"72 characters of ids",
         voiceFrame(voiceMap("query", {{"packedIds", InventoryIds::pack(std::vector<std::string>{
                                                         kVoiceNonce, kVoicePost, kVoiceNonce})}})),
         AreaVoiceControl::kInvalidReferences},
        {"data of 8193 characters",
         voiceFrame(voiceMap("block", {{"offset", 0}, {"data", std::string(8193, 'A')}})),
         AreaVoiceControl::kInvalidData},
        {"an offset as text", voiceFrame(voiceMap("block", {{"offset", "0"}, {"data", "AQ=="}})),
         AreaVoiceControl::kInvalidData},
        {"noncanonical data", voiceFrame(voiceMap("block", {{"offset", 0}, {"data", "-w=="}})),
         AreaVoiceControl::kNoncanonicalData},
        {"a bitmap of 12 characters",
         voiceFrame(voiceMap("offer", {{"fileSize", 10000}, {"fileHash", kVoiceHash}, {"receivedChunks", "AAAAAAAAAAAA"}})),
         AreaVoiceControl::kInvalidBitmap},
        {"a clip of 262145 bytes",
         voiceFrame(voiceMap("offer", {{"fileSize", 262145}, {"fileHash", kVoiceHash}, {"receivedChunks", "wA=="}})),
         AreaVoiceControl::kInvalidBitmap},
        {"a noncanonical bitmap",
         voiceFrame(voiceMap("offer", {{"fileSize", 10000}, {"fileHash", kVoiceHash}, {"receivedChunks", "_w=="}})),
         AreaVoiceControl::kNoncanonicalBitmap},
        // 6145 bytes take 8196 characters: the text's own limit comes first.
        {"a block of 6145 bytes",
         voiceFrame(voiceMap("block", {{"offset", 0}, {"data", base64Encode(Bytes(6145, 2))}})),
         AreaVoiceControl::kInvalidData},
        {"a block off its boundary", voiceFrame(voiceMap("block", {{"offset", 6143}, {"data", "AQ=="}})),
         AreaVoiceControl::kInvalidBlock},
        {"a request of nothing",
         voiceFrame(voiceMap("request", {{"fileSize", 10000}, {"fileHash", kVoiceHash}, {"receivedChunks", "AA=="}})),
         AreaVoiceControl::kWindowExceeded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.message == nullptr) {
            // An empty result, not an error, lets the caller offer the frame to other readers.
            EXPECT_FALSE(AreaVoiceControl::decode(c.frame).has_value());
        } else {
            test::expectError<FormatError>([&] { AreaVoiceControl::decode(c.frame); }, c.message);
        }
    }
}

}  // namespace
}  // namespace ulvox
