// Bitchat packets and records checked against bitchat_reference.py, which
// writes them from the byte layouts with python3-cryptography and zlib,
// sharing no code with the C++ side. The writers must give the committed
// reference bytes exactly, the readers must accept them, and the script run
// again must give the committed file unchanged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "test_support/own_process.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/bitchat/bitchat_fragments.h"
#include "ulvox_protocol/bitchat/bitchat_frame.h"
#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/json.h"

namespace ulvox::bitchat::reference_test {
namespace {

const std::filesystem::path kVectors = std::filesystem::path(ULVOX_VECTORS_DIR) / "bitchat" / "bitchat_reference.json";
// Found relative to the vectors folder, so the two folders must keep their places towards each
// other.
const std::filesystem::path kScript =
    std::filesystem::path(ULVOX_VECTORS_DIR) / "../../ulvox_protocol/tests/bitchat_reference.py";

// Binary mode keeps the bytes as they are on disk, which the comparison of whole files at the end
// relies on. If the file does not open, the test is marked as failed and the result is an empty
// string.
std::string readText(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file) << path;
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Repeatable filler that the script must produce in the same way: byte i is i * step + offset, cut
// to eight bits. With step 3, byte 100 is 300 - 256 = 44. A change here breaks every comparison
// built on it.
Bytes pattern(std::size_t size, std::size_t step = 7, std::size_t offset = 0) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * step + offset) % 256);
    return out;
}

// Loads the committed vectors and rebuilds the keys, ids and time the script used, so that packets
// written here can be compared byte for byte.
class BitchatReferenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_json = parseJsonTree(readText(kVectors));
        const auto& in = m_json["inputs"];
        // The key pair comes from a fixed seed, and Ed25519 signatures contain no fresh
        // randomness. The same frame therefore gets the same signature on each run, without which
        // the signed packets could not be compared.
        m_signing = crypto::Ed25519KeyPair::fromSeed(bytes(in["signingSeed"]));
        m_noiseKey = bytes(in["noiseKey"]);
        m_sender = bytes(in["sender"]);
        m_recipient = bytes(in["recipient"]);
        m_tag = bytes(in["recognitionTag"]);
        m_time = in["timestamp"].get<std::int64_t>();
        m_nickname = in["nickname"].get<std::string>();
    }

    // The hex is unwrapped without a check, so the vectors file must contain valid hex wherever
    // this is used.
    static Bytes bytes(const nlohmann::ordered_json& hex) { return *hexDecode(hex.get<std::string>()); }
    // The key must exist: looking up a missing one in a constant JSON object is undefined in
    // nlohmann::json.
    Bytes golden(const char* key) const { return bytes(m_json[key]); }
    Bytes record(const char* key) const { return bytes(m_json["records"][key]); }

    BitchatFrame sign(const BitchatFrame& frame) const {
        // The check handed to sign always agrees, as there is no session here that could end.
        return BitchatSigning::sign(frame, [] { return true; }, m_signing);
    }

    nlohmann::ordered_json m_json;
    crypto::Ed25519KeyPair m_signing;
    Bytes m_noiseKey;
    Bytes m_sender;
    Bytes m_recipient;
    Bytes m_tag;
    std::int64_t m_time = 0;
    std::string m_nickname;
};

TEST_F(BitchatReferenceTest, TheInputsAgree) {
    // Guards the other tests: if the committed keys did not belong together, their failures would
    // point at the packet code instead of at the inputs.
    const auto noise = crypto::X25519KeyPair::fromPrivateKey(bytes(m_json["inputs"]["noisePrivate"]));
    EXPECT_EQ(noise.publicKey, m_noiseKey);
    EXPECT_EQ(m_signing.publicKey, bytes(m_json["inputs"]["signingKey"]));
    // The sender id is derived from the noise key. The announcement test depends on this when it
    // matches the announcement against m_sender.
    EXPECT_EQ(bitchatPeerId(m_noiseKey), m_sender);
}

TEST_F(BitchatReferenceTest, SignedVersionOnePackets) {
    const auto announcement = BitchatAnnouncement::local(m_nickname, m_noiseKey, ByteView(m_tag), m_signing.publicKey);
    struct Case {
        const char* key;
        int type;
        Bytes payload;
    };
    const Case cases[] = {
        {"signedAnnouncement", 1, announcement.encode()},
        {"signedMessage", 2, toBytes("hello from the reference")},
        {"signedLeave", 3, toBytes(m_nickname)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // The time and TTL must equal those of the script, since both are written into the packet.
        const BitchatFrame written = sign(BitchatFrame::v1(c.payload, m_sender, m_time, 7, c.type));
        // Compared as hex so that a mismatch prints as readable text.
        EXPECT_EQ(hexEncode(written.bytes()), hexEncode(golden(c.key)));
        // Reads the committed bytes rather than those just written, so the reader is tested on
        // packets the C++ writer had no part in.
        const auto read = BitchatFrame::tryDecode(golden(c.key));
        ASSERT_TRUE(read);
        EXPECT_TRUE(BitchatSigning::verify(*read, m_signing.publicKey));
        EXPECT_TRUE(std::ranges::equal(*read->plainPayload(), c.payload));
    }
    const auto read = BitchatAnnouncement::tryDecode(*BitchatFrame::tryDecode(golden("signedAnnouncement"))->plainPayload());
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->matchesPeerId(m_sender));
    EXPECT_TRUE(std::ranges::equal(*read->recognitionTag(), m_tag));
}

TEST_F(BitchatReferenceTest, PaddedAndVersionTwoPackets) {
    BitchatFrame::V1Options toRecipient;
    toRecipient.recipient = m_recipient;
    // The 32-byte and 300-byte payloads are plain filler. Framing does not look inside them, so no
    // real handshake or encryption is needed.
    EXPECT_EQ(hexEncode(BitchatFrame::v1(pattern(32), m_sender, m_time, 7, 16, toRecipient).bytes()),
              hexEncode(golden("noiseHandshake")));
    EXPECT_EQ(hexEncode(BitchatFrame::v1(pattern(300, 3), m_sender, m_time, 7, 17, toRecipient).bytes()),
              hexEncode(golden("noiseEncrypted")));
    const auto file = BitchatFilePacket::local(pattern(300), "img_0123abcd-4567-89ab-cdef-0123456789ab.jpg",
                                               "image/jpeg");
    EXPECT_EQ(hexEncode(file.encode()), hexEncode(golden("filePayload")));
    // The file record becomes the payload of the frame, and the signature is added last because it
    // covers the finished frame.
    EXPECT_EQ(hexEncode(sign(BitchatFrame::fileTransfer(file.encode(), m_sender, m_time)).bytes()),
              hexEncode(golden("fileTransfer")));
    // The recipient comes before the sender here, while v1 takes the sender and has the recipient
    // in its options. Both are plain byte strings, so a swap would compile.
    EXPECT_EQ(hexEncode(BitchatFrame::encryptedPrivateFile(pattern(80, 11), m_recipient, m_sender, m_time).bytes()),
              hexEncode(golden("privateFile")));
    for (const char* key : {"noiseHandshake", "noiseEncrypted", "fileTransfer", "privateFile"}) {
        EXPECT_TRUE(BitchatFrame::tryDecode(golden(key))) << key;
    }
    EXPECT_TRUE(BitchatSigning::verify(*BitchatFrame::tryDecode(golden("fileTransfer")), m_signing.publicKey));
    // Unwraps in the reverse order of writing: frame, payload, file record, content.
    const auto received = BitchatFilePacket::tryDecode(*BitchatFrame::tryDecode(golden("fileTransfer"))->plainPayload());
    ASSERT_TRUE(received);
    EXPECT_TRUE(std::ranges::equal(received->content(), pattern(300)));
}

TEST_F(BitchatReferenceTest, RoutedPreimageAndCompressedPayload) {
    // This packet is only read, not written. Its preimage must match exactly, because a signature
    // made by another program verifies only if both sides hash the same bytes.
    const auto routed = BitchatFrame::tryDecode(golden("routedPacket"));
    ASSERT_TRUE(routed);
    EXPECT_EQ(routed->routeCount(), 2u);
    EXPECT_TRUE(routed->isRsr());
    EXPECT_EQ(hexEncode(routed->signaturePreimage()), hexEncode(golden("routedPreimage")));
    const auto compressed = BitchatFrame::tryDecode(golden("compressedPacket"));
    ASSERT_TRUE(compressed);
    // The result is optional, and an empty one never equals the expected bytes, so a failed
    // decompression fails the test too.
    EXPECT_EQ(BitchatPayload::tryDecode(*compressed), golden("compressedPlain"));
}

TEST_F(BitchatReferenceTest, FragmentsOfAThousandBytesAtOneHundredEightyFive) {
    const auto whole = BitchatFrame::tryDecode(golden("fragmentWhole"));
    ASSERT_TRUE(whole);
    // The fragment id comes from the inputs. With an id of its own choosing the split could not
    // reproduce the committed fragments.
    const auto written = BitchatFragments::split(*whole, BitchatFragmentLimits::assemblyBytes(2), 185,
                                                 bytes(m_json["inputs"]["fragmentId"]));
    ASSERT_TRUE(written);
    const auto& expected = m_json["fragments"];
    // Must stop the test on a mismatch, as the loop uses one index for both lists.
    ASSERT_EQ(written->size(), expected.size());
    // The clock stands still, so no fragment can become too old while the others are added.
    ProtocolTime now{};
    BitchatFragmentAssembler assembler([] { return true; }, [&] { return now; }, nullptr, nullptr);
    std::optional<BitchatReassembledFrame> rebuilt;
    for (std::size_t i = 0; i < written->size(); ++i) {
        EXPECT_EQ(hexEncode((*written)[i].bytes()), expected[i].get<std::string>()) << i;
        const auto read = BitchatFrame::tryDecode(bytes(expected[i]));
        ASSERT_TRUE(read);
        // append gives a frame only once the set is complete; until then the result is empty and
        // rebuilt stays unset. The committed fragments are fed in, not the ones written above.
        if (auto done = assembler.append(*read)) rebuilt = std::move(done);
    }
    ASSERT_TRUE(rebuilt);
    EXPECT_TRUE(std::ranges::equal(rebuilt->frame.bytes(), whole->bytes()));
}

TEST_F(BitchatReferenceTest, EveryRecord) {
    EXPECT_EQ(BitchatAnnouncement::local(m_nickname, m_noiseKey, std::nullopt, m_signing.publicKey).encode(),
              record("announcement"));
    EXPECT_EQ(BitchatAnnouncement::local(m_nickname, m_noiseKey, ByteView(m_tag), m_signing.publicKey).encode(),
              record("taggedAnnouncement"));
    EXPECT_EQ(BitchatFilePacket::local(Bytes{0, 1, 2}, std::nullopt, "audio/mp4").encode(),
              record("namelessFilePacket"));
    // Non-ASCII text shows that lengths count bytes: the body has 9 characters but 11 bytes.
    EXPECT_EQ(BitchatPrivateMessage::local("hello \xC3\xA9t\xC3\xA9", "msg-0001").encode(), record("privateMessage"));
    EXPECT_EQ(BitchatReceipt::local(BitchatReceiptKind::read, "msg-0001").encode(), record("receipt"));
    // The three values cover the widths of the capability field: two bytes for 0x300, one for zero
    // and all eight for the maximum.
    EXPECT_EQ(BitchatPeerState::local(0x300, m_signing.publicKey).encode(), record("peerState"));
    EXPECT_EQ(BitchatPeerState::local(0, m_signing.publicKey).encode(), record("peerStateZero"));
    EXPECT_EQ(BitchatPeerState::local(UINT64_MAX, m_signing.publicKey).encode(), record("peerStateMaximum"));

    EXPECT_EQ(BitchatAnnouncement::tryDecode(record("announcement"))->nickname(), m_nickname);
    // A file without a name must read back as having none, not as having an empty one.
    EXPECT_FALSE(BitchatFilePacket::tryDecode(record("namelessFilePacket"))->fileName());
    EXPECT_EQ(BitchatPrivateMessage::tryDecode(record("privateMessage"))->body(), "hello \xC3\xA9t\xC3\xA9");
    // Written above as a read receipt and decoded here as a delivered one. Both work on the same
    // bytes, because the kind is not part of the record.
    EXPECT_EQ(BitchatReceipt::tryDecode(BitchatReceiptKind::delivered, record("receipt"))->messageId(), "msg-0001");
    EXPECT_EQ(BitchatPeerState::tryDecode(record("peerStateMaximum"))->capabilities(), UINT64_MAX);
    // Recipient first, then sender, in the order stableId expects; the identifier depends on it.
    for (const auto& entry : m_json["mediaIds"]) {
        EXPECT_EQ(BitchatPrivateMediaIdentity::stableId(entry["fileName"].get<std::string>(), bytes(entry["recipient"]),
                                                        bytes(entry["sender"])),
                  entry["id"].get<std::string>());
    }
}

TEST(BitchatReferenceScriptTest, RerunningTheScriptGivesTheCommittedFile) {
    // The script needs python3 with the cryptography package; a machine
    // without them skips it and says why.
    if (std::system("python3 -c 'import cryptography' > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3 with the cryptography package is not installed (scripts/install-deps.sh)";
    }
    // Has to live until the output has been read at the end of the test.
    const test::TemporaryFolder folder;
    // Both paths are quoted, so a space in a folder name does not split them into several
    // arguments.
    const std::string command =
        "python3 " + test::shellQuoted(kScript.string()) + " " + test::shellQuoted(folder.file("out.json"));
    // Stops here if the script fails, since there would be no complete output to compare.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // Compares the whole text, including spacing and key order. The script must therefore write
    // nothing that changes between runs, such as a random value or the current time.
    EXPECT_EQ(readText(folder.file("out.json")), readText(kVectors));
}

}  // namespace
}  // namespace ulvox::bitchat::reference_test
