// The private application payloads of the mesh: envelope encoding, the
// lost-session notice and the first look at a delivered frame.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_protocol/session/session_datagram.h"

namespace ulvox {
namespace {

// The encoder has two paths. Text that starts with the group prefix passes through byte for byte
// and gets no frame, while a JSON object is packed into a binary frame that decodeApplicationFrame
// turns back into the same keys and values.
TEST(PrivateApplicationTest, EnvelopeEncoding) {
    const std::string group = R"(GROUP:{"body":"{}"})";
    EXPECT_EQ(encodeApplicationEnvelope(group), Bytes(group.begin(), group.end())) << "group text travels as itself";
    const Bytes frame = encodeApplicationEnvelope(R"({"type":"text","payload":{"text":"hi"}})");
    const ValueMap map = decodeApplicationFrame(frame);
    EXPECT_EQ(*map.find("type")->text(), "text");
    EXPECT_EQ(*map.find("payload")->map()->find("text")->text(), "hi");

    struct Row {
        std::string text;
        std::string message;
    };
    // Two kinds of refusal: text that is valid JSON but not an object gets the envelope error, and
    // text that does not parse, the empty one included, gets the parser's own message.
    const std::vector<Row> refused{{"[1,2]", kInvalidApplicationEnvelope},
                                   {"\"text\"", kInvalidApplicationEnvelope},
                                   {"{not json", "Invalid JSON"},
                                   {"", "Invalid JSON"}};
    for (const auto& row : refused) {
        SCOPED_TRACE(row.text);
        test::expectError<FormatError>([&] { (void)encodeApplicationEnvelope(row.text); }, row.message);
        // decodeEnvelopeObject reports both kinds of bad text as an empty optional and does not
        // throw, so a caller can probe a text without handling an error.
        EXPECT_FALSE(decodeEnvelopeObject(row.text).has_value());
    }
}

// Envelope texts and the frames the encoder wrote for them before it packed
// maps while encoding them (the packed tree built first, encoded, then
// framed): peers read these bytes, so they must not change.
TEST(PrivateApplicationTest, EnvelopeTextsTravelAsTheyDidBefore) {
    // A filled error means the encoder must refuse the text, and frame is then left empty and not
    // compared.
    struct Row {
        std::string text;
        std::string frame;
        std::string error = {};
    };
    // The inputs cover what could shift the bytes: keys in different orders, keys that begin with
    // a number sign, nested maps and lists, values that look like base64 or hex in mixed case,
    // escaped characters and loose whitespace. A changed frame here means peers would receive
    // different bytes, so a failing row calls for a look at the encoder and not for a new expected
    // value.
    const std::vector<Row> rows{
        {R"({"type":"text","payload":{"uniqueId":"u-1","message":"Hello","messageType":"text","dateTime":"2026-12-21T07:00:00Z","fromDeviceId":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff","toDeviceId":"ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100","express":1}})",
         "5558040600000084a2181a64746578741846a7183163752d311832d7582000112233445566778899aabbccddeeff0011"
         "2233445566778899aabbccddeeff1833d75820ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433"
         "22110018366548656c6c6f183774323032362d31322d32315430373a30303a30305a18386474657874186901"},
        {R"({"type":"file","payload":{"uniqueId":"f-1","offset":32768,"chunk":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v"}})",
         "5558040600000063a2181a6466696c651846a3183163662d31656368756e6b784041414543417751464267634943516f"
         "4c4441304f4478415245684d554652595847426b6147787764486838674953496a4a43556d4a7967704b6973734c5334"
         "76666f6666736574198000"},
        {R"({"type":"file","payload":{"uniqueId":"f-1","offset":0,"fileSegment":"+/v7+/v7+/v7+/v7","fileHash":"abc"}})",
         "555804060000002fa2181a6466696c651846a4183163662d31185f636162631867d64cfbfbfbfbfbfbfbfbfbfbfbfb66"
         "6f666673657400"},
        {R"({"type":"ack","payload":{"ackType":"delivered","originalMessageId":"00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff","signature":"q83vEjRWeJA=","to":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}})",
         "555804060000008aa2181a6361636b1846a40cd7582000112233445566778899aabbccddeeff00112233445566778899"
         "aabbccddeeff1824d648abcdef1234567890184378403030313132323333343435353636373738383939414142424343"
         "444445454646303031313232333334343535363637373838393961616262636364646565666618446964656c69766572"
         "6564"},
        {R"({"zeta":[1,"two",null,true],"#140":{"nested":{"deep":false}},"#0140":1,"type":"ping"})",
         "555804060000002da4181a6470696e67188ca1666e6573746564a16464656570f4647a65746184016374776ff6f56523"
         "3031343001"},
        {R"({"type":"text","payload":{"message":"tab\tquote\" \u00fcn\u00ef \u2713 end","note":"a\/b"}})",
         "555804060000002da2181a64746578741846a2183678187461620971756f74652220c3bc6ec3af20e29c9320656e6418"
         "5663612f62"},
        {R"({"type":"text","payload":{"message":"caf\u00e9","latitude":52.5,"n":-12,"big":12345678901234567890}})",
         "", "CBOR number exceeds exact range"},
        {R"( { "type" : "pong" , "payload" : { } } )",
         "555804060000000ba2181a64706f6e671846a0"},
        {R"({"type":"text","payload":{"data":["AAEC"],"nonce":"AAEC","key":"not-canonical==","proof":"AAE="}})",
         "5558040600000030a2181a64746578741846a40ed6430001020f816441414543181ed642000118286f6e6f742d63616e"
         "6f6e6963616c3d3d"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // A refused row has no frame, so the loop moves on before the comparisons below, which
        // would encode the text again and throw.
        if (!row.error.empty()) {
            EXPECT_EQ(test::errorOf<FormatError>([&] { encodeApplicationEnvelope(row.text); }), row.error);
            continue;
        }
        EXPECT_EQ(hexEncode(encodeApplicationEnvelope(row.text)), row.frame);
        // The same envelope is encoded a second time from its parsed map. Both overloads must
        // produce identical bytes, whether the caller holds the text or the object.
        const auto object = decodeEnvelopeObject(row.text);
        // This has to stop the test on failure, because the next line dereferences the optional.
        ASSERT_TRUE(object);
        EXPECT_EQ(hexEncode(encodeApplicationEnvelope(*object)), row.frame);
    }
}

// The notice goes through its full path: write produces a frame, decodeApplicationFrame opens it,
// and read takes the map and must give back an equal notice.
TEST(PrivateApplicationTest, LostSessionNotice) {
    const NoiseSessionLostNotice notice{std::string(32, 'a')};
    EXPECT_EQ(NoiseSessionLostNotice::read(decodeApplicationFrame(notice.write())), notice);
    // The session must be present, be text and hold at least one character; 65 characters are too
    // many. The last row has a usable session but another type, so read checks the type as well
    // and does not rely on its caller for that.
    const std::vector<ValueMap> refused{
        ValueMap{{"type", "noiseSessionLost"}},
        ValueMap{{"type", "noiseSessionLost"}, {"session", 5}},
        ValueMap{{"type", "noiseSessionLost"}, {"session", ""}},
        ValueMap{{"type", "noiseSessionLost"}, {"session", std::string(65, 'a')}},
        ValueMap{{"type", "text"}, {"session", "abc"}},
    };
    for (const auto& map : refused) {
        test::expectError<FormatError>([&] { (void)NoiseSessionLostNotice::read(map); }, kInvalidNoiseLossNotice);
    }
    // The body is a properly encoded map and the frame is well formed, but its type is that of a
    // pairing exchange. decodeApplicationFrame must refuse it by the frame type alone, before the
    // content counts.
    test::expectError<FormatError>(
        [] { (void)decodeApplicationFrame(BinaryCodec::frame(BinaryFrameType::pairingExchange, BinaryCodec::encodeMap({}))); },
        kInvalidApplicationEnvelope);
}

TEST(PrivateApplicationTest, DeliveryFrames) {
    // Builds a pairing exchange frame whose map holds nothing but a type, which is all the
    // classification below needs.
    const auto exchange = [](const std::string& type) {
        return BinaryCodec::frame(BinaryFrameType::pairingExchange, BinaryCodec::encodeMap(ValueMap{{"type", type}}));
    };
    struct Row {
        std::string type;
        bool gathering;
    };
    // Gathering and pairing exchanges travel under the same frame type and are told apart by the
    // type text inside. gatheringDelegation belongs to pairing in spite of its first word, so
    // matching on the prefix "gathering" would sort it wrongly. The two answers are opposites for
    // each of these frames.
    for (const Row& row : std::vector<Row>{{"gatheringFrame", true},
                                           {"gatheringResumeFrame", true},
                                           {"gatheringRecoveryFrame", true},
                                           {"gatheringDelegation", false},
                                           {"pairingRequest", false}}) {
        const auto frame = MeshDeliveryFrame::read(exchange(row.type));
        EXPECT_EQ(frame.isGatheringExchange(), row.gathering) << row.type;
        EXPECT_EQ(frame.isPairingExchange(), !row.gathering) << row.type;
    }
    const SessionDatagram datagram{std::string(32, 'c'), 3, Bytes(20, 1)};
    EXPECT_EQ(MeshDeliveryFrame::read(datagram.write()).datagramSession, std::string(32, 'c'));
    // A sound frame around a body that is no datagram is still classified, with an empty session
    // name in place of an error. A caller therefore has to check for the empty name before looking
    // up a session.
    EXPECT_EQ(MeshDeliveryFrame::read(BinaryCodec::frame(BinaryFrameType::sessionDatagram, Bytes{1, 2})).datagramSession,
              "")
        << "a datagram that does not read names no session";
    // Here the frame itself is cut short, so there is nothing to classify and read throws.
    EXPECT_THROW((void)MeshDeliveryFrame::read(Bytes{'U', 'X', 4}), FormatError);
}

// An opened deferred packet reads only with a usable unique id and, for a
// text, as a plain text; everything else is one error, whatever the sender
// chose.
TEST(PrivateApplicationTest, DeferredApplication) {
    const auto frame = [](const std::string& text) { return encodeApplicationEnvelope(text); };
    const std::string longId(129, 'u');
    // fileOffer is what the caller expects the packet to be, passed to read beside the bytes. An
    // empty uniqueId means that read must refuse the packet.
    struct Row {
        std::string label;
        Bytes application;
        bool fileOffer;
        std::optional<std::string> uniqueId;
    };
    // The identifier follows the bounds of 1 to 128 characters and must be text. The expected kind
    // has to match the content: the offer that is fine with fileOffer true fails when read as a
    // text. A text with sos set or with a location is not plain, and the location counts even as
    // an empty map.
    const std::vector<Row> rows{
        {"text", frame(R"({"type":"text","payload":{"messageType":"text","message":"hi","uniqueId":"m-1"}})"), false,
         "m-1"},
        {"chat", frame(R"({"type":"chat","payload":{"messageType":"chat","message":"hi","uniqueId":"m-2"}})"), false,
         "m-2"},
        {"file offer", frame(R"({"type":"fileOffer","payload":{"uniqueId":"f-1"}})"), true, "f-1"},
        {"128 units", frame(R"({"type":"fileOffer","payload":{"uniqueId":")" + std::string(128, 'u') + R"("}})"), true,
         std::string(128, 'u')},
        {"129 units", frame(R"({"type":"fileOffer","payload":{"uniqueId":")" + longId + R"("}})"), true, std::nullopt},
        {"empty id", frame(R"({"type":"fileOffer","payload":{"uniqueId":""}})"), true, std::nullopt},
        {"numeric id", frame(R"({"type":"fileOffer","payload":{"uniqueId":7}})"), true, std::nullopt},
        {"no payload", frame(R"({"type":"fileOffer"})"), true, std::nullopt},
        {"offer as text", frame(R"({"type":"fileOffer","payload":{"uniqueId":"f-1"}})"), false, std::nullopt},
        {"sos text",
         frame(R"({"type":"text","payload":{"messageType":"text","message":"hi","uniqueId":"s","sos":true}})"), false,
         std::nullopt},
        {"location text",
         frame(R"({"type":"text","payload":{"messageType":"text","message":"hi","uniqueId":"l","location":{}}})"),
         false, std::nullopt},
        {"another frame", BinaryCodec::frame(BinaryFrameType::pairingExchange, BinaryCodec::encodeMap(ValueMap{})),
         true, std::nullopt},
        {"no frame", Bytes{1, 2, 3}, true, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        if (row.uniqueId) {
            const DeferredApplication read = DeferredApplication::read(row.application, row.fileOffer);
            EXPECT_EQ(read.uniqueId, *row.uniqueId);
            // The whole decoded map is kept, not just the identifier, so later steps can use it
            // without decoding the frame again.
            EXPECT_EQ(read.map, decodeApplicationFrame(row.application));
        } else {
            // The message is the same for a wrong identifier, a wrong kind, a foreign frame type
            // and bytes that are no frame, so it does not reveal which check failed.
            test::expectError<FormatError>([&] { (void)DeferredApplication::read(row.application, row.fileOffer); },
                                           "Invalid protected private application");
        }
    }
}

}  // namespace
}  // namespace ulvox
