// The rules a received acknowledgement passes before it changes a stored
// message: only a receipt from the peer the message went to, for a text this
// device sent, about that very message, moves it on; a delivered receipt
// never lowers a read one. Each row is one rule broken on its own.
#include "ulvoxen_app/messaging/ack_application.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ulvoxen_app/model/ack_message.h"
#include "ulvoxen_app/model/message.h"

namespace ulvox {
namespace {

const std::string kMe = "me-device";
const std::string kPeer = "peer-device";
const MessageTime kReceiptTime(std::chrono::seconds(1'700'000'100));

Message sentText() {
    Message message;
    message.uniqueId = "text-1";
    message.fromDeviceId = kMe;
    message.toDeviceId = kPeer;
    message.sent = true;
    message.status = MessageStatus::sent;
    return message;
}

TEST(AckApplicationTest, OnlyAReceiptFromTheAddresseeForATextThisDeviceSentMovesIt) {
    struct Case {
        const char* name;
        std::function<void(Message&)> change;
        AckType type;
        std::string sender;
        bool applies;
    };
    const std::vector<Case> cases{
        {"delivered receipt from the addressee", [](Message&) {}, AckType::delivered, kPeer, true},
        {"read receipt from the addressee", [](Message&) {}, AckType::read, kPeer, true},
        {"a message this device received, not sent",
         [](Message& message) {
             message.sent = false;
             message.fromDeviceId = kPeer;
             message.toDeviceId = kMe;
         },
         AckType::delivered, kPeer, false},
        // Addressed to the receipt's sender all the same, so that only the
        // sent flag tells it apart (a copy from another of the user's devices).
        {"a row this device did not send", [](Message& message) { message.sent = false; }, AckType::delivered, kPeer,
         false},
        {"a receipt from another than the addressee", [](Message&) {}, AckType::delivered, "someone-else", false},
        {"a receipt about another message", [](Message& message) { message.uniqueId = "text-2"; },
         AckType::delivered, kPeer, false},
        {"a history-only row", [](Message& message) { message.historyOnly = true; }, AckType::delivered, kPeer,
         false},
        {"a contact card", [](Message& message) { message.messageType = MessageType::contactCard; },
         AckType::delivered, kPeer, false},
        {"delivered after read",
         [](Message& message) {
             message.status = MessageStatus::read;
             message.isRead = true;
         },
         AckType::delivered, kPeer, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Message message = sentText();
        row.change(message);
        const AckMessage ack = AckMessage::create(row.type, "text-1", kPeer, kMe, kReceiptTime);
        const auto applied = acknowledgedMessage(message, ack, row.sender);
        ASSERT_EQ(applied.has_value(), row.applies);
        if (!applied) continue;
        EXPECT_TRUE(applied->isDelivered);
        if (row.type == AckType::read) {
            EXPECT_EQ(applied->status, MessageStatus::read);
            EXPECT_TRUE(applied->isRead);
            EXPECT_EQ(applied->readAt, kReceiptTime);
        } else {
            EXPECT_EQ(applied->status, MessageStatus::delivered);
            EXPECT_EQ(applied->deliveredAt, kReceiptTime);
        }
    }
}

TEST(AckApplicationTest, AReceiptIsAddressedOnlyWhenSignedByItsSenderToThisDevice) {
    const AckMessage ack = AckMessage::create(AckType::delivered, "text-1", kPeer, kMe, kReceiptTime);
    EXPECT_TRUE(acknowledgementAddressed(ack, kPeer, kMe));
    EXPECT_FALSE(acknowledgementAddressed(ack, "someone-else", kMe)) << "sent on by another device";
    EXPECT_FALSE(acknowledgementAddressed(ack, kPeer, "another-me")) << "meant for another device";
    EXPECT_FALSE(acknowledgementAddressed(ack, kPeer, "")) << "before this device has an identifier";

    Value forged = ack.toJson();
    forged.map()->set(Value("originalMessageId"), Value("text-2"));
    EXPECT_FALSE(acknowledgementAddressed(AckMessage::fromJson(forged), kPeer, kMe)) << "a changed field";
}

}  // namespace
}  // namespace ulvox
