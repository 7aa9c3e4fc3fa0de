// Receiving private messages: the metadata check that refuses a bad unique
// id or message type and overrides every member a peer could plant, the
// local delivery mark, and the legacy byte road from raw payload to the
// apply step, with its size bound, its key exchanges and its reports.
#include "ulvoxen_app/messaging/incoming_message_check.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/kernel/testing/log_capture.h"
#include "ulvoxen_app/transport_service/testing/nearby_test_support.h"
#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/model/message_envelope.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/errors/error_handler_service.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/messaging/legacy/encryption_lifecycle_service.h"
#include "ulvoxen_app/messaging/webcrypto/webcrypto_encryption_service.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/links/nearby/nearby_connections.h"

namespace ulvox {
namespace {

// Microseconds since the epoch. kNow lies 100 seconds after kSentAt, so a delivery mark that
// copied the sender's time instead of the local clock would fail the comparison.
constexpr MessageTime kSentAt{std::chrono::microseconds(1700000000000000)};
constexpr MessageTime kNow{std::chrono::microseconds(1700000100000000)};

// Builds a message as its sender holds it, with sent already true. That flag lets the tests see
// the receiving check turn it back to false.
Message sentText(const std::string& uniqueId = "u1") {
    Message message;
    message.fromDeviceId = "peer";
    message.toDeviceId = "me";
    message.message = "hello";
    message.uniqueId = uniqueId;
    message.dateTime = kSentAt;
    message.sent = true;
    return message;
}

// Goes through toJson, so the check is fed the same member names and value kinds that a real
// message serialises to.
ValueMap payloadOf(const Message& message) { return message.toJson().asMap(); }

TEST(IncomingMessageCheckTest, BadUniqueIdsAndTypesAreRefused) {
    // A uniqueId of nullopt means the member is absent from the payload, which differs from an
    // empty text. isFile is what the receiver expects, and type is what the payload claims; a
    // valid row needs the two to agree.
    struct Case {
        std::string name;
        std::optional<Value> uniqueId;
        std::string type;
        bool isFile;
        bool valid;
    };
    // Each é takes two bytes in UTF-8, so this text has 128 characters but 256 bytes. It is
    // accepted while one more é is refused, which pins the limit to characters and not bytes.
    std::string wide;
    for (int i = 0; i < 128; ++i) wide += "é";
    const std::vector<Case> cases = {
        {"128 characters", Value(std::string(128, 'u')), "text", false, true},
        {"128 two-byte characters", Value(wide), "chat", false, true},
        {"a file", Value("f1"), "file", true, true},
        {"empty", Value(""), "text", false, false},
        {"129 characters", Value(std::string(129, 'u')), "text", false, false},
        {"129 two-byte characters", Value(wide + "é"), "text", false, false},
        {"a number", Value(std::int64_t{5}), "text", false, false},
        {"missing", std::nullopt, "text", false, false},
        {"a file as text", Value("f1"), "file", false, false},
        {"a text as file", Value("u1"), "text", true, false},
        {"an acknowledgement", Value("u1"), "ack", false, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        ValueMap payload = payloadOf(sentText());
        if (each.uniqueId) {
            payload.set(Value("uniqueId"), *each.uniqueId);
        } else {
            // For the row with no id, the map is rebuilt by copying each entry except uniqueId.
            payload = ValueMap{};
            for (const auto& entry : payloadOf(sentText())) {
                if (!(entry.first.isText() && entry.first.asText() == "uniqueId"))
                    payload.set(entry.first, entry.second);
            }
        }
        // Set after both branches, so the row's type replaces whatever toJson wrote, including in
        // the rebuilt map.
        payload.set(Value("messageType"), Value(each.type));
        if (each.valid) {
            const Message message = incomingMessage(payload, each.isFile);
            // Rows marked valid must carry a text id, because it is dereferenced here.
            EXPECT_EQ(message.uniqueId, each.uniqueId->asText());
        } else {
            // Bad ids and bad types share one message, so the text alone doesn't tell which rule
            // refused a payload.
            test::expectError<FormatError>([&] { incomingMessage(payload, each.isFile); },
                                           "Invalid private message metadata");
        }
    }
}

TEST(IncomingMessageCheckTest, MembersOfLocalStateAreOverridden) {
    // Each member set below differs from the value expected after the check, so a member that
    // slipped through would show. sent is planted too, by sentText.
    Message planted = sentText();
    planted.id = 77;
    planted.filePath = "/etc/passwd";
    planted.isDelivered = true;
    planted.isRead = true;
    planted.deliveredAt = kSentAt;
    planted.readAt = kSentAt;
    planted.retryCount = 9;
    planted.status = MessageStatus::read;
    planted.replyTo = "earlier";
    const Message message = incomingMessage(payloadOf(planted), false);
    EXPECT_FALSE(message.id.has_value());
    EXPECT_FALSE(message.filePath.has_value());
    EXPECT_FALSE(message.isDelivered);
    EXPECT_FALSE(message.isRead);
    EXPECT_FALSE(message.deliveredAt.has_value());
    EXPECT_FALSE(message.readAt.has_value());
    EXPECT_EQ(message.retryCount, 0);
    EXPECT_EQ(message.status, MessageStatus::pending);
    EXPECT_FALSE(message.sent);
    EXPECT_FALSE(message.replyTo.has_value());
    // The sender's own content must survive the overriding.
    EXPECT_EQ(message.message, std::optional<std::string>("hello"));
    // The reply reference is dropped by default and kept only when the caller asks for it with
    // allowReply; the same payload gives both results.
    EXPECT_EQ(incomingMessage(payloadOf(planted), false, {.allowReply = true}).replyTo,
              std::optional<std::string>("earlier"));

    // Wrong kinds in the sender's own members are the record's errors.
    ValueMap wrong = payloadOf(planted);
    // The sender is given as a number under both names, so the outcome doesn't hang on which one
    // is read. The error is a TypeError from reading the record, not the FormatError used for a
    // bad id or type.
    wrong.set(Value("fromDeviceId"), Value(std::int64_t{1}));
    wrong.set(Value("fromId"), Value(std::int64_t{1}));
    EXPECT_THROW(incomingMessage(wrong, false), TypeError);
}

TEST(IncomingMessageCheckTest, OnlyAMessageFromTheSenderToThisDeviceIsMarkedDelivered) {
    const auto marked = processDecryptedMessage(incomingMessage(payloadOf(sentText()), false), "peer", "me", kNow);
    ASSERT_TRUE(marked.has_value());
    EXPECT_EQ(marked->status, MessageStatus::delivered);
    EXPECT_TRUE(marked->isDelivered);
    EXPECT_EQ(marked->deliveredAt, std::optional<MessageTime>(kNow));
    EXPECT_FALSE(marked->sent);
    // The message goes from "peer" to "me". This call changes only the expected sender and the
    // next only the own device, so each half of the match is proved alone; a mismatch gives no
    // message rather than an unmarked one.
    EXPECT_FALSE(processDecryptedMessage(sentText(), "another", "me", kNow).has_value());
    EXPECT_FALSE(processDecryptedMessage(sentText(), "peer", "someone else", kNow).has_value());
}

// Which peers have a mesh identity.
class KnownPeers final : public MessageTransportEntries {
public:
    bool hasKnownIdentity(const std::string& id) const override { return known.contains(id); }
    // Starts empty, so no peer has an identity and the legacy road is open until a test fills the
    // set.
    std::set<std::string> known;
};

class LegacyByteRoadTest : public test::AsyncTest {
protected:
    // Builds the real encryption and message services around a recording apply step. Services are
    // registered before the ones constructed after them with the same container, and encryption is
    // initialised before its public key is read.
    void SetUp() override {
        services.registerService<LoggingService>(logs.service());
        errors = services.registerService(std::make_shared<ErrorHandlerService>(services));
        services.registerService(
            std::make_shared<ConnectionService>(services, std::make_shared<test::NoConnectionRows>()));
        services.registerService<LegacyTransportEntries>(transport);
        encryption = services.registerService(std::make_shared<WebCryptoEncryptionService>());
        encryption->initialize();
        lifecycle = services.registerService(std::make_shared<EncryptionLifecycleService>(services, timers));

        PrivateMessageCollaborators dependencies;
        dependencies.logging = logs.service();
        dependencies.errorHandler = errors;
        dependencies.encryption = encryption;
        dependencies.encryptionLifecycle = lifecycle;
        // Handed over as a function, yet it returns the fixture's own object, so a test can change
        // the known peers after the service is built.
        dependencies.transport = [this] { return transport; };
        MessageServiceStages stages;
        // Stands in for the real apply step: it records the peer, the type name and the
        // strictness, and stores nothing. The co_return is needed because without it the body
        // would not be a coroutine and would return no task.
        stages.applyEnvelope = [this](std::string peer, MessageEnvelope envelope, FileHistoryOperation&,
                                      bool strict) -> QCoro::Task<void> {
            applied.push_back(peer + " " + std::string(messageTypeName(envelope.type)) +
                              (strict ? " strict" : " lenient"));
            co_return;
        };
        service = std::make_shared<PrivateMessageService>(timers, nullptr, dependencies, stages);
        service->onInit();

        // Each side derives the shared key from the other's public key, so both must be
        // initialised first. The service files the key under "P" and the peer under "me"; text
        // sealed for "me" therefore opens only when received from "P".
        legacyPeer.initialize();
        encryption->deriveSharedKey("P", legacyPeer.getPublicKeyJwk());
        legacyPeer.deriveSharedKey("me", encryption->getPublicKeyJwk());
    }
    void TearDown() override {
        // A test may have closed the service itself, and then it isn't closed again. The service
        // closes before the container that holds its collaborators is reset.
        if (!service->isClosed()) run(service->onClose());
        run(test::awaitResult(services.reset()));
        test::AsyncTest::TearDown();
    }

    // Runs the receiving task to its end, so expectations can follow at once. The bytes are copied
    // unchanged, which lets a test send text that is not valid UTF-8.
    void receive(const std::string& from, const std::string& text) {
        run(service->onReceiveBytes(from, Bytes(text.begin(), text.end())));
    }
    std::string sealedEnvelope(const std::string& json) { return legacyPeer.encryptMessage(json, "me"); }
    std::vector<std::string> reports() const {
        std::vector<std::string> texts;
        for (const auto& error : errors->errors()) texts.push_back(error.message());
        return texts;
    }

    // Declared first and so destroyed last among these members, after the services that log to it.
    test::LogCapture logs;
    AppServices services;
    std::shared_ptr<ErrorHandlerService> errors;
    std::shared_ptr<KnownPeers> transport = std::make_shared<KnownPeers>();
    std::shared_ptr<WebCryptoEncryptionService> encryption;
    std::shared_ptr<EncryptionLifecycleService> lifecycle;
    std::shared_ptr<PrivateMessageService> service;
    WebCryptoEncryptionService legacyPeer;
    std::vector<std::string> applied;
};

TEST_F(LegacyByteRoadTest, AnEncryptedEnvelopeReachesTheLenientApplyStep) {
    receive("P", sealedEnvelope(MessageEnvelope{MessageType::chat, payloadOf(sentText())}.toJson()));
    EXPECT_EQ(applied, std::vector<std::string>{"P chat lenient"});
    EXPECT_TRUE(reports().empty());

    // Other kinds of platform payload are not this road's.
    const std::string sealed = sealedEnvelope(MessageEnvelope{MessageType::chat, payloadOf(sentText())}.toJson());
    // The file payload carries the very same sealed bytes as the next one, so only its type can
    // keep it from the apply step.
    run(service->onReceiveMessage("P", NearbyPayload{.id = 1,
                                                     .type = NearbyPayloadType::file,
                                                     .bytes = Bytes(sealed.begin(), sealed.end()),
                                                     .filePath = std::nullopt}));
    run(service->onReceiveMessage("P", NearbyPayload{.id = 2,
                                                     .type = NearbyPayloadType::bytes,
                                                     .bytes = Bytes(sealed.begin(), sealed.end()),
                                                     .filePath = std::nullopt}));
    // One entry from the first receive and one from the bytes payload. Both carry the id "u1", so
    // repeated ids are not filtered before the apply step.
    EXPECT_EQ(applied.size(), 2u);
}

TEST_F(LegacyByteRoadTest, FailuresAreReportedAsErrorsOfReceivedMessages) {
    struct Case {
        std::string name;
        std::string text;
        std::string report;
    };
    // The rows fail at successive stages: decoding the text, decrypting it, and reading the
    // envelope from what was decrypted. The last row has exactly 65536 bytes and gets as far as
    // decryption, so that size is still accepted.
    const std::vector<Case> cases = {
        {"not UTF-8", std::string("\xff\xfe", 2), "Invalid UTF-8"},
        {"not encrypted", "plain words", "WebCryptoEncryptionException: Message authentication failed"},
        {"no envelope inside", sealedEnvelope("[1,2]"), "Invalid message envelope"},
        {"the largest payload", std::string(65536, 'A'), "WebCryptoEncryptionException: Message authentication failed"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // The rows share one fixture and its errors add up, so each is measured against the count
        // before it.
        const auto before = errors->errors().size();
        receive("P", each.text);
        ASSERT_EQ(errors->errors().size(), before + 1);
        const auto& error = errors->errors().back();
        EXPECT_EQ(error.message(), "Error processing received message: " + each.report);
        EXPECT_EQ(error.category(), ErrorCategory::network);
        EXPECT_EQ(contextText(*error.context()), "{fromDeviceId: P}");
    }
    EXPECT_TRUE(applied.empty());
}

TEST_F(LegacyByteRoadTest, OversizedPayloadsAndPeersWithAnIdentityAreIgnoredSilently) {
    // One byte over the bound. The 65536-byte payload is reported as a decryption failure, while
    // this one leaves no report, so it is dropped before decryption.
    receive("P", std::string(65537, 'A'));
    // From here the peer has an identity, and an envelope that would otherwise be applied is
    // ignored.
    transport->known = {"P"};
    receive("P", sealedEnvelope(MessageEnvelope{MessageType::chat, payloadOf(sentText())}.toJson()));
    EXPECT_TRUE(reports().empty());
    EXPECT_TRUE(applied.empty());
}

TEST_F(LegacyByteRoadTest, KeyExchangesAreConsumedByTheLifecycle) {
    WebCryptoEncryptionService newcomer;
    newcomer.initialize();
    // No key was set up for "N", so the shared key found below can only come from this exchange.
    // The payload is plain text: the prefix followed directly by the public key.
    receive("N", "KEY_EXCHANGE:" + newcomer.getPublicKeyJwk());
    EXPECT_TRUE(encryption->hasSharedKey("N"));
    EXPECT_TRUE(applied.empty());
}

TEST_F(LegacyByteRoadTest, AClosedServiceRefusesPayloads) {
    run(service->onClose());
    // Here the error reaches the caller instead of being reported like a bad payload.
    test::expectError<StateError>([&] { receive("P", "anything"); }, "Messaging is closed");
    EXPECT_TRUE(applied.empty());
}

}  // namespace
}  // namespace ulvox
