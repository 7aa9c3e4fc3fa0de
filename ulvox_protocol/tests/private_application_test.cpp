// The private application payloads of the mesh: envelope encoding, the
// lost-session notice and the first look at a delivered frame.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_protocol/session/session_datagram.h"

namespace ulvox {
namespace {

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
    const std::vector<Row> refused{{"[1,2]", kInvalidApplicationEnvelope},
                                   {"\"text\"", kInvalidApplicationEnvelope},
                                   {"{not json", "Invalid JSON"},
                                   {"", "Invalid JSON"}};
    for (const auto& row : refused) {
        SCOPED_TRACE(row.text);
        test::expectError<FormatError>([&] { (void)encodeApplicationEnvelope(row.text); }, row.message);
        EXPECT_FALSE(decodeEnvelopeObject(row.text).has_value());
    }
}

TEST(PrivateApplicationTest, LostSessionNotice) {
    const NoiseSessionLostNotice notice{std::string(32, 'a')};
    EXPECT_EQ(NoiseSessionLostNotice::read(decodeApplicationFrame(notice.write())), notice);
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
    test::expectError<FormatError>(
        [] { (void)decodeApplicationFrame(BinaryCodec::frame(BinaryFrameType::pairingExchange, BinaryCodec::encodeMap({}))); },
        kInvalidApplicationEnvelope);
}

TEST(PrivateApplicationTest, DeliveryFrames) {
    const auto exchange = [](const std::string& type) {
        return BinaryCodec::frame(BinaryFrameType::pairingExchange, BinaryCodec::encodeMap(ValueMap{{"type", type}}));
    };
    struct Row {
        std::string type;
        bool gathering;
    };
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
    EXPECT_EQ(MeshDeliveryFrame::read(BinaryCodec::frame(BinaryFrameType::sessionDatagram, Bytes{1, 2})).datagramSession,
              "")
        << "a datagram that does not read names no session";
    EXPECT_THROW((void)MeshDeliveryFrame::read(Bytes{'U', 'X', 4}), FormatError);
}

// An opened deferred packet reads only with a usable unique id and, for a
// text, as a plain text; everything else is one error, whatever the sender
// chose.
TEST(PrivateApplicationTest, DeferredApplication) {
    const auto frame = [](const std::string& text) { return encodeApplicationEnvelope(text); };
    const std::string longId(129, 'u');
    struct Row {
        std::string label;
        Bytes application;
        bool fileOffer;
        std::optional<std::string> uniqueId;
    };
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
            EXPECT_EQ(read.map, decodeApplicationFrame(row.application));
        } else {
            test::expectError<FormatError>([&] { (void)DeferredApplication::read(row.application, row.fileOffer); },
                                           "Invalid protected private application");
        }
    }
}

}  // namespace
}  // namespace ulvox
