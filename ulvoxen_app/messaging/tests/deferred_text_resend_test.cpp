// The user's resend of a deferred text that expired before it reached its
// absent contact: it goes as a new message under a new unique id with the
// current nickname and the same quote, the expired message stays as it is,
// and a message that is not this device's undelivered expired text is left
// alone. Only sent, undelivered messages of type text ask the transport.
#include "ulvoxen_app/messaging/testing/private_text_test_support.h"

#include <QCoroTask>

#include "ulvox_protocol/json.h"
#include "ulvoxen_app/model/message_envelope.h"
#include "ulvoxen_app/storage/history/message_rows.h"

namespace ulvox {
namespace {

using test::kMe;
using test::kTextPeer;

// Both flags are set together for every resend made through the fixture's resend(), so each test
// that uses it takes the path of a user's own retry of an expired text.
PrivateRetryOptions resendByUser() {
    PrivateRetryOptions options;
    options.userInitiated = true;
    options.resendExpired = true;
    return options;
}

class DeferredTextResendTest : public test::PrivateTextTest {
protected:
    // A text sent to the peer, its handing over recorded and then forgotten.
    Message sentText(const std::string& text, PrivateSendOptions options = {}) {
        auto message = send(text, std::move(options));
        EXPECT_TRUE(message.has_value());
        // The fake transport records the first handing over too. Clearing both lists here means
        // that whatever a test finds in them later came from the resend alone.
        transport->sends.clear();
        transport->expiryQuestions.clear();
        // A refused send has already failed the expectation above; the empty message keeps the
        // helper from throwing on a missing value as well.
        return message.value_or(Message());
    }
    std::vector<Message> conversation() {
        return test::runTask(MessageRows(*database).getPendingMessages(kMe, kTextPeer));
    }
    void resend(const Message& message) { test::runTask(service->retryMessage(message, resendByUser())); }
    // The unique ids of the handed envelopes' messages.
    std::vector<std::string> handedIds() {
        std::vector<std::string> ids;
        // The id is read back from the envelope's JSON, so the tests compare what was really
        // handed over and not what the service holds in memory.
        for (const auto& send : transport->sends)
            ids.push_back(MessageEnvelope::fromJson(send.text).payload.get("uniqueId").asText());
        return ids;
    }
};

TEST_F(DeferredTextResendTest, AnExpiredTextGoesAgainAsANewMessageAndTheExpiredOneStays) {
    start();
    const auto quoted = sentText("the question");
    PrivateSendOptions reply;
    // The draft sets by hand the values the resend must carry over (quote, text, express 7) and
    // one it must replace, the old nickname.
    Message draft;
    draft.sent = true;
    draft.fromDeviceId = kMe;
    draft.fromDisplayName = "Old nickname";
    draft.toDeviceId = kTextPeer;
    draft.toDisplayName = "Peer";
    draft.message = "the answer";
    draft.replyTo = quoted.uniqueId;
    draft.dateTime = wallClock;
    draft.express = 7;
    reply.draft = Message::create(draft);
    const auto expired = sentText("the answer", reply);
    // The fake transport now answers that this text expired. Moving the clock by 25 hours gives
    // the new message a later time, which the comparison of the two dateTime values needs.
    transport->expiredTexts.insert(expired.uniqueId);
    wallClock += std::chrono::hours(25);

    resend(expired);

    // This has to be an ASSERT, because handedIds()[0] below would read past the end of an empty
    // list.
    ASSERT_EQ(transport->sends.size(), 1u);
    const auto newId = handedIds()[0];
    EXPECT_NE(newId, expired.uniqueId);
    const auto fresh = stored(newId).value();
    EXPECT_TRUE(fresh.sent);
    EXPECT_EQ(fresh.message, std::optional<std::string>("the answer"));
    EXPECT_EQ(fresh.fromDeviceId, kMe);
    // The name differs from the draft's "Old nickname", so it can't have been copied from the
    // expired message.
    EXPECT_EQ(fresh.fromDisplayName, "Me");
    EXPECT_EQ(fresh.toDeviceId, kTextPeer);
    EXPECT_EQ(fresh.toDisplayName, "Peer");
    EXPECT_EQ(fresh.replyTo, std::optional(quoted.uniqueId));
    EXPECT_EQ(fresh.express, std::optional<std::int64_t>(7));
    EXPECT_GT(fresh.dateTime, expired.dateTime);
    // The expired message is left as it was.
    const auto old = stored(expired.uniqueId).value();
    EXPECT_EQ(old.status, expired.status);
    EXPECT_EQ(old.fromDisplayName, "Old nickname");
}

// Each row breaks one condition of a resend and expects the same result: nothing is handed over
// and the number of messages stays the same.
TEST_F(DeferredTextResendTest, OnlyThisDevicesUndeliveredExpiredTextIsResent) {
    struct Case {
        const char* name;
        std::function<Message(Message)> asked;  // the message the user retries
        // May be null. Otherwise it runs after the send and before the resend, and changes what is
        // stored while the test keeps its older copy of the message.
        std::function<void(const Message&)> meanwhile;
        bool expiredInOutbox;
    };
    const std::vector<Case> cases{
        {"not expired in the outbox", [](Message m) { return m; }, nullptr, false},
        {"delivered meanwhile", [](Message m) { return m; },
         [this](const Message& m) {
             test::runTask(MessageRows(*database).updateMessageByUniqueId(m.uniqueId, MessageStatus::delivered));
         },
         true},
        {"another text than stored",
         [](Message m) {
             m.message = "edited";
             return m;
         },
         nullptr, true},
        {"another recipient than stored",
         [](Message m) {
             m.toDeviceId = "device-other";
             return m;
         },
         nullptr, true},
        {"no longer stored",
         [](Message m) {
             m.uniqueId = std::string(64, 'd');
             return m;
         },
         nullptr, true},
    };
    start();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto message = sentText(std::string("text ") + row.name);
        if (row.expiredInOutbox) transport->expiredTexts.insert(message.uniqueId);
        if (row.meanwhile) row.meanwhile(message);
        // Counted after the meanwhile step, so a change made by that step is not taken for an
        // effect of the resend.
        const auto before = conversation().size();
        resend(row.asked(message));
        EXPECT_TRUE(transport->sends.empty());
        EXPECT_EQ(conversation().size(), before);
    }
}

TEST_F(DeferredTextResendTest, ResendingStopsWhenTheContactsContinuityBreaks) {
    start();
    const auto expired = sentText("before the change");
    transport->expiredTexts.insert(expired.uniqueId);
    // The returned callable ends the change. The resend runs to its end between the two calls,
    // while the change is still open.
    const auto endChange = service->beginContactIdentityChange(kTextPeer);
    resend(expired);
    endChange();
    EXPECT_TRUE(transport->sends.empty());
    // No question either: the resend gives up before it asks the transport whether the text
    // expired.
    EXPECT_TRUE(transport->expiryQuestions.empty());
}

TEST_F(DeferredTextResendTest, OnlySentUndeliveredTextsAskTheTransport) {
    start();
    Message text;
    text.sent = true;
    text.uniqueId = "u-text";
    text.messageType = MessageType::text;
    // All five ids count as expired here, so a false answer below can come only from the message's
    // own fields.
    transport->expiredTexts = {"u-text", "u-chat", "u-received", "u-delivered", "u-file"};
    const auto ask = [this](const Message& m) {
        return test::runTask(service->texts().sender().isDeferredTextExpired(m));
    };

    EXPECT_TRUE(ask(text));
    EXPECT_EQ(transport->expiryQuestions, std::vector<std::string>{"u-text"});
    transport->expiryQuestions.clear();

    // Each variant copies the accepted text and changes, besides its id, one property: type chat,
    // not sent, already delivered, or type file.
    Message chat = text;
    chat.uniqueId = "u-chat";
    chat.messageType = MessageType::chat;
    Message received = text;
    received.uniqueId = "u-received";
    received.sent = false;
    Message delivered = text;
    delivered.uniqueId = "u-delivered";
    delivered.isDelivered = true;
    Message file = text;
    file.uniqueId = "u-file";
    file.messageType = MessageType::file;
    for (const auto& message : {chat, received, delivered, file}) {
        SCOPED_TRACE(message.uniqueId);
        EXPECT_FALSE(ask(message));
    }
    // A false answer alone would not show this: the four variants are turned down without reaching
    // the transport at all.
    EXPECT_TRUE(transport->expiryQuestions.empty());
}

}  // namespace
}  // namespace ulvox
