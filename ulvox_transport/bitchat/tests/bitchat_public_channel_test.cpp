/*
 * Exercises the Bitchat public channel from both directions. Frames signed by a remote or another
 * persona go into receive, which looks up the sender's keys through the bed and gives an event, a
 * reported rejection or silence. The prepare calls must return frames that verify under the local
 * persona's key. Where a cache backs the lookup, an announcement has to be received and then
 * remembered before later packets of that sender verify. Tests of concurrency hold a signature or
 * a key lookup open, check what is refused meanwhile, then release it.
 */
#include "ulvox_transport/bitchat/bitchat_public_channel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "public_channel_bed.h"
#include "test_support/own_process.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/bitchat/bitchat_text_plan.h"
#include "test_support/expect_error.h"
#include "test_support/vectors.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/bitchat/bitchat_public_cache.h"

namespace ulvox::bitchat::public_test {
namespace {

using test::expectTaskError;
using test::runTask;
using Rejection = BitchatIngressRejection;

// Selects what the key lookup answers in a row: a read without keys, the keys of the usual sender,
// or the keys of a different persona.
enum class Keys { none, remote, other };

// One row of the receive table. Rows are filled by position, so a new or moved field changes the
// meaning of every row.
struct ReceiveCase {
    const char* name;
    // A builder instead of a finished frame: each row gets its own bed, and the frame has to be
    // signed by the personas of that bed.
    std::function<BitchatFrame(ChannelBed&)> frame;
    Keys keys = Keys::remote;
    // The receiver's clock, compared with the timestamp inside the frame.
    std::int64_t now = kNow;
    // False receives without a purpose for files, which turns a good file into a mediaPurpose
    // rejection.
    bool withFile = true;
    // Empty means that receive must return no event.
    std::optional<BitchatPublicKind> kind;
    // The exact list reported, in order. An empty list with no kind is a frame dropped in silence.
    std::vector<Rejection> rejections;
    // Compared only when it is set and an event came back.
    std::optional<std::string> text;
};

// Copies the bytes unchecked, so a test can also pass text that is not valid UTF-8.
Bytes text(const std::string& value) { return Bytes(value.begin(), value.end()); }

// The recipient is covered by a valid signature, so only the address can decide the outcome. Eight
// 0xFF bytes count as broadcast and are accepted for a message; eight 0x01 bytes are a private
// address and are not.
BitchatFrame withRecipient(ChannelBed& bed, BitchatType type, ByteView payload, Bytes recipient) {
    return signedBy(bed.remote, BitchatFrame::v1(payload, bed.remote.snapshot->peerId, kNow, 7, static_cast<int>(type),
                                                 {std::move(recipient), false}));
}

// Carries the RSR flag and no signature. The table expects publicRoute for such a file, not
// signatureMissing, which pins the route check before the signature check.
BitchatFrame rsr(ChannelBed& bed, BitchatType type, ByteView payload) {
    return received(
        BitchatFrame::v1(payload, bed.remote.snapshot->peerId, kNow, 7, static_cast<int>(type), {std::nullopt, true})
            .bytes());
}

// Well formed and correctly routed, with the signature as the one thing lacking.
BitchatFrame unsignedFrame(ChannelBed& bed, BitchatType type, ByteView payload) {
    return received(BitchatFrame::v1(payload, bed.remote.snapshot->peerId, kNow, 7, static_cast<int>(type)).bytes());
}

// Flips the lowest bit of the first payload byte and leaves header, lengths and signature alone,
// so the frame still parses and fails only at verification. The payload must not be empty, or the
// index would point past it.
BitchatFrame tampered(const BitchatFrame& frame) {
    Bytes bytes(frame.bytes().begin(), frame.bytes().end());
    bytes[frame.payloadStart()] ^= 0x01;
    return received(bytes);
}

// A public file whose payload is raw DEFLATE behind its 4-byte size, signed
// by hand: the device itself never compresses what it writes.
BitchatFrame compressedFile(ChannelBed& bed, ByteView deflated, std::uint32_t size) {
    // The inflated size goes first, high byte first: 100 becomes 00 00 00 64.
    Bytes section{static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                  static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    // The length field below counts the size prefix too, so 20 deflated bytes make a section of
    // 24.
    section.insert(section.end(), deflated.begin(), deflated.end());
    // Version 2, type 34 and hop budget 7, the same values a prepared file carries.
    Bytes bytes{2, 34, 7};
    // Eight timestamp bytes, high byte first, fill offsets 3 to 10 and put the flags at offset 11.
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(kNow >> shift));
    // The signature flag stays off for now, because the preimage is taken from the frame while it
    // has no signature.
    bytes.push_back(kBitchatFlagCompressed);
    // This layout uses a four-byte length, also high byte first.
    const auto length = static_cast<std::uint32_t>(section.size());
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(length >> shift));
    bytes.insert(bytes.end(), bed.remote.snapshot->peerId.begin(), bed.remote.snapshot->peerId.end());
    bytes.insert(bytes.end(), section.begin(), section.end());
    // The seed has to be the one behind the remote persona's signing key, since the table expects
    // this frame to verify under that persona's keys.
    const Bytes signature =
        crypto::ed25519Sign(crypto::Ed25519KeyPair::fromSeed(Bytes(32, 0x21)), received(bytes).signaturePreimage());
    // Offset 11 is the flags byte: 3 leading bytes plus 8 of timestamp. It is changed only after
    // signing, together with the signature appended at the end.
    bytes[11] |= kBitchatFlagSignature;
    bytes.insert(bytes.end(), signature.begin(), signature.end());
    return received(bytes);
}

// The file packet as one stored DEFLATE block.
Bytes storedBlock(ByteView data) {
    // A stored block has a 16-bit length, so the data may be at most 65535 bytes.
    const auto length = static_cast<std::uint16_t>(data.size());
    // 0x01 marks the final block with type "stored". Length and its complement follow, low byte
    // first: 300 is 0x012C and gives 2C 01 D3 FE. An inflater refuses the block if the two do not
    // match.
    Bytes out{0x01, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
              static_cast<std::uint8_t>(~length), static_cast<std::uint8_t>(~length >> 8)};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Each step of the receive order in turn, the earlier steps passed: which
// frames give which event, and which rejections are reported (only for
// public files of other senders).
TEST(BitchatPublicChannelTest, ReceiveChecksInOrderAndReportsForeignFilesOnly) {
    // Most rows spoil one thing, so the expected rejection names the step that caught it. Some
    // rows fix the order: the local persona's own file is 200000 ms off, yet nothing is reported,
    // so the echo is dropped before the time check. The time window is inclusive: 120000 ms early
    // passes, 120001 ms is rejected on either side. Messages, leaves and announcements that fail
    // are dropped without a report.
    const std::vector<ReceiveCase> cases{
        {"addressed file", [](ChannelBed& b) { return withRecipient(b, BitchatType::fileTransfer, filePacket(), Bytes(8, 1)); },
         Keys::remote, kNow, true, std::nullopt, {Rejection::publicRoute}, std::nullopt},
        {"broadcast-addressed message",
         [](ChannelBed& b) { return withRecipient(b, BitchatType::message, text("hi"), Bytes(8, 0xFF)); }, Keys::remote,
         kNow, true, BitchatPublicKind::message, {}, "hi"},
        {"addressed message", [](ChannelBed& b) { return withRecipient(b, BitchatType::message, text("hi"), Bytes(8, 1)); },
         Keys::remote, kNow, true, std::nullopt, {}, std::nullopt},
        {"RSR file", [](ChannelBed& b) { return rsr(b, BitchatType::fileTransfer, filePacket()); }, Keys::remote, kNow,
         true, std::nullopt, {Rejection::publicRoute}, std::nullopt},
        {"unsigned file", [](ChannelBed& b) { return unsignedFrame(b, BitchatType::fileTransfer, filePacket()); },
         Keys::remote, kNow, true, std::nullopt, {Rejection::signatureMissing}, std::nullopt},
        {"unsigned message", [](ChannelBed& b) { return unsignedFrame(b, BitchatType::message, text("hi")); },
         Keys::remote, kNow, true, std::nullopt, {}, std::nullopt},
        {"other type", [](ChannelBed& b) { return signedV1(b.remote, BitchatType::boardPost, text("x")); }, Keys::remote,
         kNow, true, std::nullopt, {}, std::nullopt},
        {"own file echo", [](ChannelBed& b) { return signedFile(b.local, filePacket(), kNow + 200'000); }, Keys::remote,
         kNow, true, std::nullopt, {}, std::nullopt},
        {"file 120001 ms late", [](ChannelBed& b) { return signedFile(b.remote, filePacket(), kNow - 120'001); },
         Keys::remote, kNow, true, std::nullopt, {Rejection::timestamp}, std::nullopt},
        {"file 120001 ms early", [](ChannelBed& b) { return signedFile(b.remote, filePacket(), kNow + 120'001); },
         Keys::remote, kNow, true, std::nullopt, {Rejection::timestamp}, std::nullopt},
        {"file 120000 ms early", [](ChannelBed& b) { return signedFile(b.remote, filePacket(), kNow + 120'000); },
         Keys::remote, kNow, true, BitchatPublicKind::file, {}, std::nullopt},
        {"negative now", [](ChannelBed& b) { return signedFile(b.remote, filePacket(), 0); }, Keys::remote, -1, true,
         std::nullopt, {Rejection::timestamp}, std::nullopt},
        {"file without purpose", [](ChannelBed& b) { return signedFile(b.remote, filePacket()); }, Keys::remote, kNow,
         false, std::nullopt, {Rejection::mediaPurpose}, std::nullopt},
        {"announce of another key",
         [](ChannelBed& b) { return signedV1(b.other, BitchatType::announcement, announcementOf(b.remote)); }, Keys::none,
         kNow, true, std::nullopt, {}, std::nullopt},
        {"file of unknown sender", [](ChannelBed& b) { return signedFile(b.remote, filePacket()); }, Keys::none, kNow,
         true, std::nullopt, {Rejection::senderKeyMissing}, std::nullopt},
        {"message of unknown sender", [](ChannelBed& b) { return signedV1(b.remote, BitchatType::message, text("hi")); },
         Keys::none, kNow, true, std::nullopt, {}, std::nullopt},
        {"file under other keys", [](ChannelBed& b) { return signedFile(b.remote, filePacket()); }, Keys::other, kNow,
         true, std::nullopt, {Rejection::senderKeyMismatch}, std::nullopt},
        {"announce unlike the held keys",
         [](ChannelBed& b) { return signedV1(b.remote, BitchatType::announcement, announcementOf(b.remote)); },
         Keys::other, kNow, true, std::nullopt, {}, std::nullopt},
        {"tampered file", [](ChannelBed& b) { return tampered(signedFile(b.remote, filePacket())); }, Keys::remote, kNow,
         true, std::nullopt, {Rejection::signatureInvalid}, std::nullopt},
        {"tampered message", [](ChannelBed& b) { return tampered(signedV1(b.remote, BitchatType::message, text("hi"))); },
         Keys::remote, kNow, true, std::nullopt, {}, std::nullopt},
        {"announce of unknown sender",
         [](ChannelBed& b) { return signedV1(b.remote, BitchatType::announcement, announcementOf(b.remote)); },
         Keys::none, kNow, true, BitchatPublicKind::announce, {}, std::nullopt},
        {"announce of known sender",
         [](ChannelBed& b) { return signedV1(b.remote, BitchatType::announcement, announcementOf(b.remote)); },
         Keys::remote, kNow, true, BitchatPublicKind::announce, {}, std::nullopt},
        {"file not a file packet", [](ChannelBed& b) { return signedFile(b.remote, Bytes{0x09, 0x09, 0x09}); },
         Keys::remote, kNow, true, std::nullopt, {Rejection::fileSyntax}, std::nullopt},
        {"compressed file",
         [](ChannelBed& b) {
             // The declared size is that of the inflated packet, not of the stored block, which is
             // 5 bytes longer.
             return compressedFile(b, storedBlock(filePacket()), static_cast<std::uint32_t>(filePacket().size()));
         },
         Keys::remote, kNow, true, BitchatPublicKind::file, {}, std::nullopt},
        {"compressed file that does not inflate",
         [](ChannelBed& b) { return compressedFile(b, Bytes(20, 0xFF), 100); }, Keys::remote, kNow, true,
         std::nullopt, {Rejection::compressedPayload}, std::nullopt},
        {"file", [](ChannelBed& b) { return signedFile(b.remote, filePacket()); }, Keys::remote, kNow, true,
         BitchatPublicKind::file, {}, std::nullopt},
        {"empty leave", [](ChannelBed& b) { return signedV1(b.remote, BitchatType::leave, Bytes{}); }, Keys::remote,
         kNow, true, BitchatPublicKind::leave, {}, std::nullopt},
        {"leave with a payload", [](ChannelBed& b) { return signedV1(b.remote, BitchatType::leave, text("Ada")); },
         Keys::remote, kNow, true, std::nullopt, {}, std::nullopt},
        {"message", [](ChannelBed& b) { return signedV1(b.remote, BitchatType::message, text("h\xC3\xA9llo")); },
         Keys::remote, kNow, true, BitchatPublicKind::message, {}, "h\xC3\xA9llo"},
        {"message not UTF-8", [](ChannelBed& b) { return signedV1(b.remote, BitchatType::message, Bytes{0x68, 0xC3}); },
         Keys::remote, kNow, true, std::nullopt, {}, std::nullopt},
    };
    // A new bed for each row keeps rejections and channel state from leaking into the next one.
    for (const ReceiveCase& row : cases) {
        SCOPED_TRACE(row.name);
        ChannelBed bed;
        const Keys keys = row.keys;
        // Has to be in place before receive runs. The bed is held by reference and outlives the
        // call; the key choice is copied.
        bed.lookup = [&bed, keys](const Bytes&) {
            if (keys == Keys::remote) return keysOf(bed.remote);
            if (keys == Keys::other) return keysOf(bed.other);
            // An unknown sender is a valid, current read whose keys are null, which differs from a
            // lookup that failed.
            return std::make_shared<BitchatPublicKeyRead>(nullptr, [] { return true; });
        };
        const BitchatFrame frame = row.frame(bed);
        const auto event = bed.receive(frame, row.now, row.withFile);
        // A mismatch ends the whole test here, which also protects the dereference of the expected
        // kind below.
        ASSERT_EQ(event.has_value(), row.kind.has_value());
        // Compared before the early continue, so rows without an event are checked for their
        // reports as well.
        EXPECT_EQ(bed.rejections, row.rejections);
        if (!event) continue;
        EXPECT_EQ(event->kind, *row.kind);
        EXPECT_TRUE(event->current());
        if (row.text) {
            EXPECT_EQ(event->text, *row.text);
        }
        if (event->kind == BitchatPublicKind::announce) {
            EXPECT_EQ(event->announcement->nickname(), "Ada");
        }
        if (event->kind == BitchatPublicKind::file) {
            EXPECT_EQ(event->file->mimeType(), "image/jpeg");
        }
    }
}

// The packets of the reference script (testdata/vectors/bitchat, written
// by ulvox_protocol/tests/bitchat_reference.py): the announcement introduces
// the keys that the message and the file transfer are verified with.
TEST(BitchatPublicChannelTest, ReceivesTheReferencePackets) {
    // Recorded packets check the parser and the verification against bytes this code did not
    // produce.
    const auto vectors = test::readVectors("bitchat/bitchat_reference.json");
    // The receiver's clock is set to the time in the packets; otherwise they would fall outside
    // the accepted window.
    const std::int64_t now = vectors["inputs"]["timestamp"].get<std::int64_t>();
    ChannelBed bed;
    // The cache clock returns one fixed value, so no entry ages during the test.
    const auto cache = BitchatPublicCache::create([] { return ProtocolTime{}; }, [] { return true; });
    // Lookups read the cache itself, so what is remembered below decides whether later packets can
    // be verified.
    bed.lookup = [&cache](const Bytes& sender) { return cache->lookup(sender); };
    const auto frame = [&vectors](const char* name) { return received(test::hex(vectors[name].get<std::string>())); };

    const auto announce = bed.receive(frame("signedAnnouncement"), now);
    ASSERT_TRUE(announce);
    EXPECT_EQ(announce->kind, BitchatPublicKind::announce);
    EXPECT_EQ(announce->announcement->nickname(), vectors["inputs"]["nickname"].get<std::string>());
    // Receiving an announcement does not fill this cache; remembering the event does. Without this
    // step the message below would come from an unknown sender and be dropped.
    ASSERT_TRUE(cache->remember(*announce));

    const auto message = bed.receive(frame("signedMessage"), now);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text, "hello from the reference");
    const auto file = bed.receive(frame("fileTransfer"), now);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->file->mimeType(), "image/jpeg");
    // The reference leave carries the nickname: not an empty leave.
    EXPECT_FALSE(bed.receive(frame("signedLeave"), now));
    // The refused leave is not reported either, as it is no file.
    EXPECT_TRUE(bed.rejections.empty());
}

// The three preparations run to their end one after another, because only one may be under way at
// a time. The 99-byte message is the longest length taken here; 100 bytes are refused in the
// bounds test.
TEST(BitchatPublicChannelTest, PreparedPacketsVerifyUnderTheLocalKeys) {
    ChannelBed bed;
    const auto announce = runTask(bed.channel->prepareAnnouncement("Ada", {}, Bytes(8, 0xA0), kNow));
    const auto part = runTask(bed.channel->prepareMessage(std::string(99, 'a'), kNow + 1, 3));
    const auto file = runTask(bed.channel->prepareFile(localFile(), {}, kNow + 2));
    for (const BitchatPreparedPublic* prepared : {&announce, &part, &file}) {
        EXPECT_TRUE(BitchatSigning::verify(prepared->frame, bed.local.snapshot->signingKey));
        // The scope ties the prepared packet to the open channel, so it must still be live here.
        EXPECT_TRUE(prepared->scope->current());
        EXPECT_EQ(hexEncode(prepared->frame.sender()), hexEncode(bed.local.snapshot->peerId));
    }
    EXPECT_EQ(announce.frame.type(), 1);
    // The message keeps the hop budget it was given, while the file, prepared without one, gets 7.
    EXPECT_EQ(part.frame.ttl(), 3);
    EXPECT_EQ(file.frame.type(), 34);
    EXPECT_EQ(file.frame.version(), 2);
    EXPECT_EQ(file.frame.ttl(), 7);
}

// The reference script (ulvox_protocol/tests/bitchat_reference.py) rebuilds
// the signature preimage of each prepared packet from the byte layout alone:
// the signature must hold under the persona's key and its SHA-256 must be the
// content identity the cache keys the packet by.
TEST(BitchatPublicChannelTest, PreparedPacketsVerifyInTheReferenceScript) {
    // A missing interpreter or package skips the test instead of failing it. The output is
    // discarded, so the import error does not show up in the log.
    if (std::system("python3 -c 'import cryptography' > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3 with the cryptography package is not installed (scripts/install-deps.sh)";
    }
    ChannelBed bed;
    std::string longText;
    // Numbered words make each stretch of the text different. The loop may overshoot, and the
    // resize then cuts it to exactly 300 bytes.
    for (int i = 0; longText.size() < 300; ++i) longText += "word" + std::to_string(i) + " ";
    longText.resize(300);
    const BitchatTextPlan plan = BitchatTextPlan::publicMessage(longText);
    // Three parts of at most 99 bytes hold 297, so 300 bytes need a fourth.
    ASSERT_GE(plan.parts().size(), 4u);
    std::vector<BitchatFrame> frames;
    std::int64_t timestamp = kNow;
    for (const BitchatTextPart& part : plan.parts()) {
        // Each part gets the next millisecond, and the image after them takes the one that follows
        // the last part.
        frames.push_back(runTask(bed.channel->prepareMessage(part.text, timestamp++)).frame);
    }
    // A JPEG start followed by varied bytes. Because 37 is odd, the sequence runs through all 256
    // byte values before repeating; content that would compress is refused by prepareFile.
    Bytes jpeg{0xFF, 0xD8, 0xFF, 0xE0};
    for (int i = 0; i < 600; ++i) jpeg.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    const auto image = BitchatFilePacket::local(jpeg, "img_0123abcd-4567-89ab-cdef-0123456789ab.jpg", "image/jpeg");
    frames.push_back(runTask(bed.channel->prepareFile(image, {}, timestamp)).frame);
    // A damaged copy of the first packet goes last, which shows that the script can also answer
    // "invalid".
    frames.push_back(tampered(frames.front()));

    nlohmann::json request{{"signingKey", hexEncode(bed.local.snapshot->signingKey)},
                           {"packets", nlohmann::json::array()}};
    // Packets are sent in the order of the frames, and the answers are matched to them by index.
    for (const BitchatFrame& frame : frames) request["packets"].push_back(hexEncode(frame.bytes()));
    const test::TemporaryFolder folder;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the script opens the file.
    std::ofstream(folder.file("in.json")) << request.dump();
    const std::filesystem::path script =
        std::filesystem::path(ULVOX_VECTORS_DIR) / "../../ulvox_protocol/tests/bitchat_reference.py";
    // Both the script path and the folder are quoted, as either may contain characters the shell
    // would interpret.
    const std::string command = "python3 " + test::shellQuoted(script.string()) + " --verify " +
                                test::shellQuoted(folder.file("in.json")) + " " +
                                test::shellQuoted(folder.file("out.json"));
    // The status must be zero even with the damaged packet in the request: an invalid signature is
    // an answer in the results, not a failure of the run.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream answer(folder.file("out.json"));
    const auto results = nlohmann::json::parse(answer)["results"];
    ASSERT_EQ(results.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        // True for every index but the last, where the damaged copy stands.
        EXPECT_EQ(results[i]["valid"].get<bool>(), i + 1 < frames.size());
        // The identity is compared for the damaged packet too, since it is computed from the
        // content whether or not the signature holds.
        EXPECT_EQ(results[i]["identity"].get<std::string>(), BitchatPublicCache::identity(frames[i]));
    }
}

// Each refusal is told apart by its message, so a test cannot pass because a different check fired
// first.
TEST(BitchatPublicChannelTest, PreparationBounds) {
    ChannelBed bed;
    std::string twoByte;
    // Fifty two-byte characters make 100 bytes, the same as the ASCII text below, but they are
    // refused with the text error and not the byte bound.
    for (int i = 0; i < 50; ++i) twoByte += "\xC3\xA9";
    expectTaskError<FormatError>(bed.channel->prepareMessage(std::string(100, 'a'), kNow),
                                 "Bitchat public part exceeds its byte bound");
    expectTaskError<FormatError>(bed.channel->prepareMessage(twoByte, kNow), "Invalid exact Bitchat public text");
    // ED A0 80 would encode the surrogate U+D800, which is not allowed in UTF-8.
    expectTaskError<FormatError>(bed.channel->prepareMessage("a\xED\xA0\x80", kNow), "Invalid exact Bitchat public text");
    // The hop budget runs from 0 to 7: 8 and -1 lie just outside, and 0 is accepted at the end of
    // this test.
    expectTaskError<FormatError>(bed.channel->prepareMessage("a", kNow, 8), "Invalid original Bitchat hop budget");
    expectTaskError<FormatError>(bed.channel->prepareMessage("a", kNow, -1), "Invalid original Bitchat hop budget");
    expectTaskError<FormatError>(bed.channel->prepareAnnouncement(std::string(26, 'a'), {}, std::nullopt, kNow),
                                 "Bitchat nickname exceeds its byte bound");
    // A failed preparation frees its direction.
    EXPECT_EQ(runTask(bed.channel->prepareMessage("a", kNow, 0)).frame.ttl(), 0);
}

// A public file whose bytes would compress (a recording of silence, a
// picture of one colour) is refused where that is decided, as not signable,
// never as a frame of another persona; a file of varied bytes then goes.
TEST(BitchatPublicChannelTest, AFileWhoseBytesWouldCompressIsRefusedAsNotSignable) {
    ChannelBed bed;
    Bytes varied(4096);
    // Multiplying by 7, an odd number, gives each byte value once in every 256 bytes, so each
    // occurs 16 times in 4096. Adding i / 256 shifts each block by one, so no two blocks are
    // alike.
    for (std::size_t i = 0; i < varied.size(); ++i) varied[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    Bytes few = varied;
    // Clearing one bit folds the values in pairs, 0x08 onto 0x00 for instance, leaving 128 of the
    // 256.
    for (std::uint8_t& byte : few) byte &= 0xF7;
    const struct {
        const char* name;
        Bytes content;
    } refused[] = {{"silence", Bytes(4096, 0)}, {"half the byte values", few}};
    for (const auto& item : refused) {
        SCOPED_TRACE(item.name);
        // The type of the error matters as much as the text: a caller can tell this refusal from
        // other failures.
        expectTaskError<BitchatFileNotSignable>(
            bed.channel->prepareFile(BitchatFilePacket::local(item.content, "voice_a.m4a", "audio/mp4"), {}, kNow),
            "Bitchat frame is not signable");
    }
    // Name, media type and size match the refused ones, so only the content makes the difference.
    // It also shows that the refusals left the channel free.
    const auto file =
        runTask(bed.channel->prepareFile(BitchatFilePacket::local(varied, "voice_a.m4a", "audio/mp4"), {}, kNow));
    EXPECT_TRUE(BitchatSigning::verify(file.frame, bed.local.snapshot->signingKey));
}

TEST(BitchatPublicChannelTest, OneOperationPerDirectionAndTheSosWaitsItsTurn) {
    ChannelBed bed;
    bed.lookup = [&bed](const Bytes&) { return keysOf(bed.remote); };
    const SharedResult<void> signing;
    // Signing now waits for this result, which keeps the first preparation under way for as long
    // as the test needs.
    bed.local.signing->hold = signing;
    // The task is only stored, yet the next preparation is refused, so the turn is taken at the
    // call and not when the result is awaited.
    auto first = bed.channel->prepareFile(localFile(), {}, kNow);
    expectTaskError<StateError>(bed.channel->prepareFile(localFile(), {}, kNow),
                                "Bitchat public operation unavailable");
    expectTaskError<StateError>(bed.channel->prepareMessage("a", kNow), "Bitchat public operation unavailable");
    // A receive runs beside the held preparation.
    EXPECT_TRUE(bed.receive(signedV1(bed.remote, BitchatType::message, text("hi"))));

    int sosAsked = 0;
    // Unlike the ordinary calls above, an SOS is not refused while the direction is busy. Its
    // permission callback returns true and counts how often it is asked.
    auto sos = bed.channel->prepareSosMessage("SOS", [&sosAsked] { return ++sosAsked > 0; }, 7, kNow);
    bool retiredSos = true;
    // This SOS is already retired. It fails while the file still holds the turn, so a waiting SOS
    // does not need its turn to give up.
    auto dropped = bed.channel->prepareSosMessage("SOS", [&retiredSos] { return !retiredSos; }, 7, kNow);
    expectTaskError<StateError>(std::move(dropped), "Original SOS retired");

    // The hold is removed before it is completed, so the SOS that gets its turn next signs without
    // it.
    bed.local.signing->hold.reset();
    signing.complete();
    EXPECT_EQ(runTask(std::move(first)).frame.type(), 34);
    const BitchatPreparedPublic copy = runTask(std::move(sos));
    EXPECT_GE(sosAsked, 1);
    EXPECT_EQ(std::string(copy.frame.payloadSection().begin(), copy.frame.payloadSection().end()), "SOS");
    EXPECT_TRUE(BitchatSigning::verify(copy.frame, bed.local.snapshot->signingKey));

    // Two receives: the second fails while the first waits for its keys.
    const SharedResult<void> lookup;
    // Stops the first receive at its key lookup, the receive side's counterpart to the held
    // signature.
    bed.lookupGate = lookup;
    auto waiting = bed.channel->receive(signedV1(bed.remote, BitchatType::message, text("one")), kNow,
                                        [] { return true; }, {});
    expectTaskError<StateError>(bed.channel->receive(signedV1(bed.remote, BitchatType::message, text("two")), kNow,
                                                     [] { return true; }, {}),
                                "Bitchat public operation unavailable");
    // The gate goes before the result completes, and the first receive then ends normally: the
    // refused second one did not disturb it.
    bed.lookupGate.reset();
    lookup.complete();
    EXPECT_EQ(runTask(std::move(waiting))->text, "one");
}

TEST(BitchatPublicChannelTest, CloseWaitsForTheRunningOperation) {
    ChannelBed bed;
    const SharedResult<void> signing;
    bed.local.signing->hold = signing;
    auto running = bed.channel->prepareFile(localFile(), {}, kNow);
    // Closing takes effect at once for new work, but its result finishes only when the running
    // operation has ended.
    const SharedResult<void> closing = bed.channel->close();
    EXPECT_FALSE(bed.channel->current());
    expectTaskError<StateError>(bed.channel->receive(signedV1(bed.remote, BitchatType::message, text("hi")), kNow,
                                                     [] { return true; }, {}),
                                "Bitchat public operation unavailable");
    // Still open, because the held signature keeps the preparation running.
    EXPECT_FALSE(closing.isFinished());
    signing.complete();
    // What was being signed for a closed channel is not handed out: the
    // signature's own purpose check is the scope's.
    expectTaskError<StateError>(std::move(running), "Retired Bitchat signing purpose");
    runTask(test::awaitResult(closing));
}

// Nobody calls close before the checks: sealing the persona is enough to make the channel report
// itself closed and refuse work. An explicit close afterwards must still finish and not hang.
TEST(BitchatPublicChannelTest, ASealedPersonaClosesTheChannel) {
    ChannelBed bed;
    bed.local.persona->seal();
    EXPECT_FALSE(bed.channel->current());
    EXPECT_TRUE(bed.channel->closed());
    expectTaskError<StateError>(bed.channel->receive(signedV1(bed.remote, BitchatType::message, text("hi")), kNow,
                                                     [] { return true; }, {}),
                                "Bitchat public operation unavailable");
    runTask(test::awaitResult(bed.channel->close()));
}

TEST(BitchatPublicChannelTest, AReceiveOnlyChannelPreparesNothing) {
    ChannelBed bed;
    // Changed after the channel was built, so the send permission is read at each preparation and
    // not fixed at the start.
    bed.sending = false;
    expectTaskError<StateError>(bed.channel->prepareMessage("a", kNow), "Retired original Bitchat public purpose");
    expectTaskError<StateError>(bed.channel->prepareAnnouncement("Ada", {}, std::nullopt, kNow),
                                "Retired original Bitchat public purpose");
    // Receiving does not need the send permission.
    bed.lookup = [&bed](const Bytes&) { return keysOf(bed.remote); };
    EXPECT_TRUE(bed.receive(signedV1(bed.remote, BitchatType::message, text("hi"))));
}

TEST(BitchatPublicChannelTest, EventsFollowTheirPurposeAndKeys) {
    ChannelBed bed;
    bool keysLive = true;
    // The keys stay valid only while keysLive is true, which lets the test retire them after an
    // event has been verified.
    bed.lookup = [&](const Bytes&) { return keysOf(bed.remote, [&keysLive] { return keysLive; }); };
    bool purpose = true;
    // Calls the channel directly, because this test needs its own file purpose as the last
    // argument. The event keeps consulting it after receive has returned.
    const auto event = runTask(bed.channel->receive(signedFile(bed.remote, filePacket()), kNow, [] { return true; },
                                                    [&purpose] { return purpose; }));
    ASSERT_TRUE(event);
    EXPECT_TRUE(event->current());
    purpose = false;
    EXPECT_FALSE(event->current());
    // Latched: the purpose coming back does not revive it.
    purpose = true;
    EXPECT_FALSE(event->current());

    const auto message = bed.receive(signedV1(bed.remote, BitchatType::message, text("hi")));
    ASSERT_TRUE(message);
    // The event was verified under these keys, so it dies with them although the channel is still
    // open.
    keysLive = false;
    EXPECT_FALSE(message->current());
    // Keys that die during the lookup fail the receive itself.
    expectTaskError<StateError>(bed.channel->receive(signedV1(bed.remote, BitchatType::message, text("hi")), kNow,
                                                     [] { return true; }, {}),
                                "Retired original Bitchat public purpose");
}

// Keys read from the cache live as long as the announcement they came
// from: a new announcement of the sender or its leave retires them, and with
// them every event verified under them.
TEST(BitchatPublicChannelTest, KeysAndKeyReadsDieWithTheirAnnouncementOrLeave) {
    ChannelBed bed;
    const auto cache = BitchatPublicCache::create([] { return ProtocolTime{}; }, [] { return true; });
    bed.lookup = [&cache](const Bytes& sender) { return cache->lookup(sender); };

    // The sender is not known yet. The finding "no keys" is itself something that can go out of
    // date, so the read has its own validity.
    const auto unknown = cache->lookup(bed.remote.snapshot->peerId);
    EXPECT_FALSE(unknown->keys());
    EXPECT_TRUE(unknown->current());
    const auto announce = bed.receive(signedV1(bed.remote, BitchatType::announcement, announcementOf(bed.remote)));
    ASSERT_TRUE(announce);
    ASSERT_TRUE(cache->remember(*announce));
    // Learning the sender's keys retires the earlier negative read, so nobody can go on treating
    // the sender as unknown.
    EXPECT_FALSE(unknown->current());

    const auto read = cache->lookup(bed.remote.snapshot->peerId);
    ASSERT_TRUE(read->keys());
    const auto message = bed.receive(signedV1(bed.remote, BitchatType::message, text("one")));
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->current());

    // The signing persona is the same; only the nickname and a timestamp one millisecond later
    // differ. That is enough to replace the entry and retire what was read from it.
    const auto renamed =
        bed.receive(signedV1(bed.remote, BitchatType::announcement, announcementOf(bed.remote, "Bea"), kNow + 1));
    ASSERT_TRUE(renamed);
    ASSERT_TRUE(cache->remember(*renamed));
    EXPECT_FALSE(read->current());
    // Either sign will do: the keys may be marked retired or merely report that they are no longer
    // current.
    EXPECT_TRUE(read->keys()->retired() || !read->keys()->current());
    EXPECT_FALSE(message->current());

    const auto second = bed.receive(signedV1(bed.remote, BitchatType::message, text("two")));
    ASSERT_TRUE(second);
    const auto leave = bed.receive(signedV1(bed.remote, BitchatType::leave, Bytes{}));
    ASSERT_TRUE(leave);
    // Remembering a leave removes the sender. Events verified before it stop being current, and a
    // later message finds no keys and is dropped.
    ASSERT_TRUE(cache->remember(*leave));
    EXPECT_FALSE(second->current());
    EXPECT_FALSE(cache->lookup(bed.remote.snapshot->peerId)->keys());
    EXPECT_FALSE(bed.receive(signedV1(bed.remote, BitchatType::message, text("three"))));
}

// Each key is checked on its own: first a short first key, then a long second key, each beside one
// of the right size.
TEST(BitchatPublicChannelTest, KeysRefuseWrongSizesAndMatchTheirPeer) {
    test::expectError<FormatError>([] { BitchatPublicKeys([] { return true; }, Bytes(31, 1), Bytes(32, 2)); },
                             "Invalid Bitchat public key");
    test::expectError<FormatError>([] { BitchatPublicKeys([] { return true; }, Bytes(32, 1), Bytes(33, 2)); },
                             "Invalid Bitchat public key");
    const BitchatPublicKeys keys([] { return true; }, Bytes(32, 1), Bytes(32, 2));
    // The peer id is derived from the first key alone. An id of another key or of the wrong
    // length, here 7 bytes, gives false and does not throw.
    EXPECT_TRUE(keys.matchesPeer(bitchatPeerId(Bytes(32, 1))));
    EXPECT_FALSE(keys.matchesPeer(bitchatPeerId(Bytes(32, 3))));
    EXPECT_FALSE(keys.matchesPeer(Bytes(7, 0)));
    EXPECT_STREQ(bitchatPublicKindText(BitchatPublicKind::file), "BitchatPublicKind.file");
}

}  // namespace
}  // namespace ulvox::bitchat::public_test
