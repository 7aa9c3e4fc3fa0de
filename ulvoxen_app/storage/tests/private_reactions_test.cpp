// Private reactions, quote targets and contact cards: revisions decide which
// reaction stands, only private text messages of the conversation take them,
// damaged states read as none, and cards are stored once as message rows.
#include <gtest/gtest.h>

#include "ulvoxen_app/storage/testing/storage_test_support.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/history/private_reactions.h"

#include "test_support/expect_error.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {
namespace {

using std::chrono::microseconds;

using test::kMe;
using test::kOther;
using test::kPeer;
// Shared by every card these tests build, so two cards with different notes still count as the
// same card.
constexpr const char* kCardId = "CCCCCCCCCCCCCCCCCCCCCCCC";

// Both accessors build a fresh wrapper over the one m_service, so a reaction written through
// reactions() can be read back through rows(), and the helpers below can look at or overwrite the
// raw column in between.
class PrivateReactionsTest : public test::StorageTest {
protected:
    void SetUp() override { m_service = openService(); }

    MessageRows rows() { return MessageRows(*m_service); }
    PrivateReactions reactions() { return PrivateReactions(*m_service); }

    // Inserts a plain text sent from kMe to kPeer and returns the copy the reaction calls take as
    // their target. `change` runs before the insert, so the row holds the altered fields too; the
    // id is filled in afterwards from the insert, and the writes compare it with the row.
    Message stored(const std::string& uniqueId, std::function<void(Message&)> change = {}) {
        Message message;
        message.sent = true;
        message.fromDeviceId = kMe;
        message.toDeviceId = kPeer;
        message.fromDisplayName = "Me";
        message.toDisplayName = "Peer";
        message.message = "react to me";
        message.uniqueId = uniqueId;
        message.dateTime = MessageTime(microseconds(1'700'000'000'000'000));
        // Calling an empty std::function throws, and the default argument is an empty one.
        if (change) change(message);
        message.id = test::runTask(rows().insertMessage(message, {}));
        return message;
    }

    // Plays a reaction arriving from the peer: the final false marks it as not our own, and the
    // empty admission check refuses nothing. The result has three outcomes: the choices now
    // standing, nullopt when the revision is not newer than the stored one, or an exception when
    // the message cannot take a reaction.
    std::optional<PrivateReactionChoices> receive(const Message& message, std::int64_t revision,
                                                  std::optional<PrivateReactionChoice> choice) {
        return test::runTask(
            reactions().writePrivateReaction(message, kMe, kPeer, {message.uniqueId, revision, choice}, {}, false));
    }

    // Reads the column as raw text, past the parsing that rows() does, so withdrawn entries and
    // damaged states stay visible. SQL NULL, which a message without any reaction holds, comes
    // back as the word null. The row must exist, since the result of step() is not looked at.
    std::string storedState(const std::string& uniqueId) {
        auto statement = m_service->database().prepare("SELECT privateReactions FROM messages WHERE uniqueId = ?1");
        statement.bind(1, uniqueId);
        statement.step();
        return statement.isNull(0) ? "null" : statement.text(0);
    }

    // Writes the text unchecked, which lets a test plant states that the reaction code itself
    // would refuse.
    void setState(const std::string& uniqueId, const std::string& state) {
        m_service->database()
            .prepare("UPDATE messages SET privateReactions = ?1 WHERE uniqueId = ?2")
            .bindAll(state, uniqueId)
            .run();
    }

    std::unique_ptr<DatabaseService> m_service;
};

TEST_F(PrivateReactionsTest, NewerRevisionReplacesTheStoredReaction) {
    const Message message = stored("u1");
    EXPECT_EQ(receive(message, 5, PrivateReactionChoice::heart),
              (PrivateReactionChoices{{kPeer, PrivateReactionChoice::heart}}));
    // An equal revision loses just as a lower one does: with 5 stored, both 5 and 4 give nullopt,
    // and only 6 gets through.
    EXPECT_EQ(receive(message, 5, PrivateReactionChoice::laugh), std::nullopt);
    EXPECT_EQ(receive(message, 4, PrivateReactionChoice::laugh), std::nullopt);
    EXPECT_EQ(receive(message, 6, PrivateReactionChoice::sad),
              (PrivateReactionChoices{{kPeer, PrivateReactionChoice::sad}}));
    // An entry is keyed by the reacting device and holds the message's uniqueId, the revision and
    // the number of the choice, here 4 for sad. Reserved stays 0 because a peer's reaction uses up
    // none of our own revisions. The text is compared exactly, so key order and spacing count.
    EXPECT_EQ(storedState("u1"), R"({"reserved":0,"values":{"device-peer":["u1",6,4]}})");
    EXPECT_EQ(test::runTask(rows().readMessageByUniqueId("u1"))->privateReactions,
              (PrivateReactionChoices{{kPeer, PrivateReactionChoice::sad}}));
}

TEST_F(PrivateReactionsTest, WithdrawnReactionLeavesTheProjectionButStaysStored) {
    const Message message = stored("u1");
    receive(message, 1, PrivateReactionChoice::thumbsUp);
    // An empty map means the write was accepted and no reaction is left, unlike nullopt, which
    // means it was ignored.
    EXPECT_EQ(receive(message, 2, std::nullopt), PrivateReactionChoices{});
    EXPECT_EQ(storedState("u1"), R"({"reserved":0,"values":{"device-peer":["u1",2,null]}})");
    // The stored null keeps revision 2 in use. If the entry were erased on withdrawal, this late
    // heart at revision 2 would bring a reaction back.
    EXPECT_EQ(receive(message, 2, PrivateReactionChoice::heart), std::nullopt);
}

TEST_F(PrivateReactionsTest, OwnReactionUsesTheReservedRevision) {
    const Message message = stored("u1");
    EXPECT_EQ(test::runTask(reactions().reservePrivateReaction(message, kMe, kPeer, {})), 1);
    EXPECT_EQ(test::runTask(reactions().reservePrivateReaction(message, kMe, kPeer, {})), 2);
    // Reserving 2 has overtaken 1, so an own write that still carries 1 is cancelled with an
    // exception, where a stale reaction from the peer would just give nullopt.
    test::expectError<MessageAdmissionCancelled>(
        [&] {
            test::runTask(reactions().writePrivateReaction(message, kMe, kPeer,
                                                           {"u1", 1, PrivateReactionChoice::thanks}, {}, true));
        },
        "MessageAdmissionCancelled");
    EXPECT_EQ(test::runTask(reactions().writePrivateReaction(message, kMe, kPeer,
                                                             {"u1", 2, PrivateReactionChoice::thanks}, {}, true)),
              (PrivateReactionChoices{{kMe, PrivateReactionChoice::thanks}}));
    // Revisions are counted for each device apart: the peer's 1 is accepted although our own
    // reaction already stands at 2.
    receive(message, 1, PrivateReactionChoice::heart);
    EXPECT_EQ(test::runTask(rows().readMessageByUniqueId("u1"))->privateReactions,
              (PrivateReactionChoices{{kMe, PrivateReactionChoice::thanks}, {kPeer, PrivateReactionChoice::heart}}));
}

TEST_F(PrivateReactionsTest, ReservationStopsAtTheLastExactRevision) {
    const Message message = stored("u1");
    // This is 2^53 - 2, so one reservation is left. It yields 2^53 - 1, the end of the range in
    // which a double holds every integer exactly, and the next one must throw rather than go past
    // it.
    setState("u1", R"({"reserved":9007199254740990,"values":{}})");
    EXPECT_EQ(test::runTask(reactions().reservePrivateReaction(message, kMe, kPeer, {})), 9'007'199'254'740'991);
    test::expectError<StateError>([&] { test::runTask(reactions().reservePrivateReaction(message, kMe, kPeer, {})); },
                                  "Reaction revision exhausted");
}

TEST_F(PrivateReactionsTest, OnlyPrivateTextsOfTheConversationTakeReactions) {
    struct Case {
        const char* name;
        std::function<void(Message&)> change;
    };
    // Each case spoils one field of an otherwise acceptable message. In the last, the message went
    // to kOther while receive() names kMe and kPeer as the two parties.
    const Case cases[] = {
        {"file", [](Message& m) { m.messageType = MessageType::file; }},
        {"sos", [](Message& m) { m.sos = true; }},
        {"other-conversation", [](Message& m) { m.toDeviceId = kOther; }},
    };
    for (const auto& entry : cases) {
        const Message message = stored(entry.name, entry.change);
        {
            SCOPED_TRACE(::testing::Message() << entry.name);
            test::expectError<MessageAdmissionCancelled>([&] { receive(message, 1, PrivateReactionChoice::heart); },
                                                         "MessageAdmissionCancelled");
        }
        EXPECT_EQ(storedState(entry.name), "null") << entry.name;
    }
    const Message group = stored("group");
    // Only the row moves to the group; the copy in `group` was taken earlier and still describes a
    // private text. The refusal therefore has to come from what is stored, not from the message
    // passed in.
    m_service->database().prepare("UPDATE messages SET conversationId = 'group:g' WHERE uniqueId = 'group'").run();
    test::expectError<MessageAdmissionCancelled>([&] { receive(group, 1, PrivateReactionChoice::heart); },
                                                 "MessageAdmissionCancelled");

    // The uniqueId matches a stored row but the row id does not, and both have to.
    Message wrongRow = stored("u1");
    wrongRow.id = *wrongRow.id + 100;
    test::expectError<MessageAdmissionCancelled>([&] { receive(wrongRow, 1, PrivateReactionChoice::heart); },
                                                 "MessageAdmissionCancelled");
    const Message message = stored("u2");
    test::expectError<MessageAdmissionCancelled>(
        [&] {
            // The row u1 exists, yet the reaction is refused because it names u1 while the message
            // handed in is u2.
            test::runTask(reactions().writePrivateReaction(message, kMe, kPeer, {"u1", 1, std::nullopt}, {}, false));
        },
        "MessageAdmissionCancelled");
    m_service->database().prepare("DELETE FROM messages WHERE uniqueId = 'u2'").run();
    test::expectError<MessageAdmissionCancelled>(
        [&] { test::runTask(reactions().reservePrivateReaction(message, kMe, kPeer, {})); },
        "MessageAdmissionCancelled");
}

TEST_F(PrivateReactionsTest, RefusedAdmissionLeavesTheStateUnchanged) {
    const Message message = stored("u1");
    // The check says yes `allowed` times and then no. With 2, the calls see 0 and 1 and pass, and
    // the third sees 2 and refuses, so a write asks at least three times. Whichever of these
    // answers is the no, nothing may stay behind in the row.
    for (const int allowed : {0, 1, 2}) {
        int checks = 0;
        const AdmissionCheck canAdmit = [&checks, allowed] { return checks++ < allowed; };
        {
            SCOPED_TRACE(::testing::Message() << allowed);
            test::expectError<MessageAdmissionCancelled>(
                [&] {
                    test::runTask(reactions().writePrivateReaction(
                        message, kMe, kPeer, {"u1", 1, PrivateReactionChoice::heart}, canAdmit, false));
                },
                "MessageAdmissionCancelled");
        }
        EXPECT_EQ(storedState("u1"), "null");
    }
}

TEST_F(PrivateReactionsTest, DamagedStatesReadAsNoReactionsAndRefuseWrites) {
    const Message message = stored("u1");
    struct Damaged {
        const char* state;
        bool typeError;
        const char* message;
    };
    // Wrong JSON shapes, such as a list where an object belongs, raise TypeError; unparsable text
    // and bad values raise FormatError. Among the bad values are a device that is no party to the
    // conversation and an entry that names another message, u9.
    const Damaged damaged[] = {
        {R"({"reserved":-1,"values":{"device-peer":["u1",1,1]}})", false, "Invalid reaction revision"},
        {R"({"reserved":0,"values":{"device-other":["u1",1,1]}})", false, "Invalid local reaction"},
        {R"({"reserved":0,"values":{"device-peer":["u9",1,1]}})", false, "Invalid local reaction"},
        {R"({"reserved":0,"values":[]})", true, "Invalid reaction state"},
        {R"(["not","an","object"])", true, "Invalid reaction state"},
        {R"({"reserved":0,"values":{"device-peer":)", false, "Invalid JSON"},
    };
    for (const auto& entry : damaged) {
        SCOPED_TRACE(entry.state);
        setState("u1", entry.state);
        // Reading tolerates the damage, so the message still loads and merely shows no reactions.
        EXPECT_TRUE(test::runTask(rows().readMessageByUniqueId("u1"))->privateReactions.empty());
        // Revision 9 would beat the stored 1, so the refusal comes from the damage and not from
        // the revision order.
        const auto write = [&] { receive(message, 9, PrivateReactionChoice::heart); };
        if (entry.typeError) {
            test::expectError<TypeError>(write, entry.message);
        } else {
            test::expectError<FormatError>(write, entry.message);
        }
        // A refused write must not replace the damaged text with a fresh state.
        EXPECT_EQ(storedState("u1"), entry.state);
    }
    // With no entries at all, the negative reserved count is enough on its own to refuse the
    // write.
    setState("u1", R"({"reserved":-1,"values":{}})");
    test::expectError<FormatError>([&] { receive(message, 9, PrivateReactionChoice::heart); },
                                   "Invalid reaction revision");
    setState("u1", R"({"reserved":0,"values":{"device-other":["u1",1,1]}})");
    test::expectError<FormatError>([&] { receive(message, 9, PrivateReactionChoice::heart); },
                                   "Invalid local reaction");
}

TEST_F(PrivateReactionsTest, QuoteTargetsAreNonBlankPrivateTextsBetweenTheTwo) {
    stored("target");
    stored("spaces", [](Message& m) { m.message = "    "; });
    stored("elsewhere", [](Message& m) { m.toDeviceId = kOther; });
    // The message went from kMe to kPeer, but the devices are given the other way round here:
    // either party may quote it. The lookups below use the opposite order and expect an empty
    // result, not an exception.
    const auto found = test::runTask(reactions().getPrivateQuoteTarget("target", kPeer, kMe));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->message, "react to me");
    EXPECT_FALSE(test::runTask(reactions().getPrivateQuoteTarget("spaces", kMe, kPeer)));
    EXPECT_FALSE(test::runTask(reactions().getPrivateQuoteTarget("elsewhere", kMe, kPeer)));
    EXPECT_FALSE(test::runTask(reactions().getPrivateQuoteTarget("missing", kMe, kPeer)));
}

class ContactCardRowsTest : public PrivateReactionsTest {
protected:
    // A changed note alters the content but not the id, which is how a test gets two conflicting
    // versions of one card.
    ContactCard card(const std::string& note = "met at the market") {
        return ContactCard::select(ContactDetails({.displayName = "Ann", .note = note}),
                                   {ContactDetailField::displayName, ContactDetailField::note}, kCardId);
    }
};

TEST_F(ContactCardRowsTest, StoresACardOnceAsADeliveredMessage) {
    const auto first = test::runTask(reactions().insertPrivateContactCard(kMe, "Me", card(), {}, kPeer, "Peer", false));
    EXPECT_TRUE(first.inserted);
    // Repeating the same card is harmless: it answers with the id of the existing row and inserted
    // set to false.
    const auto again = test::runTask(reactions().insertPrivateContactCard(kMe, "Me", card(), {}, kPeer, "Peer", false));
    EXPECT_EQ(again.id, first.id);
    EXPECT_FALSE(again.inserted);
    // The same id with other content is refused, so a stored card is never overwritten by a later
    // version.
    test::expectError<MessageAdmissionCancelled>(
        [&] {
            test::runTask(reactions().insertPrivateContactCard(kMe, "Me", card("changed"), {}, kPeer, "Peer", false));
        },
        "MessageAdmissionCancelled");

    // The row's uniqueId is built from the sending device and the card id.
    const auto received = test::runTask(rows().readMessageByUniqueId(privateContactCardId(kPeer, kCardId)));
    ASSERT_TRUE(received);
    EXPECT_FALSE(received->sent);
    EXPECT_EQ(received->fromDeviceId, kPeer);
    EXPECT_EQ(received->toDisplayName, "Me");
    EXPECT_EQ(received->messageType, MessageType::contactCard);
    EXPECT_EQ(received->contactCard, card());
    EXPECT_EQ(received->status, MessageStatus::delivered);
    EXPECT_TRUE(received->isDelivered);
    EXPECT_FALSE(received->isRead);
    EXPECT_EQ(received->message, "");
    EXPECT_EQ(received->dateTime, m_clock.time);

    // Sending the same card ourselves puts kMe into the key, so it becomes a second row beside the
    // received one. Our own copy counts as read from the start, while the received one began
    // unread.
    const auto sent = test::runTask(reactions().insertPrivateContactCard(kMe, "Me", card(), {}, kPeer, "Peer", true));
    EXPECT_TRUE(sent.inserted);
    const auto own = test::runTask(rows().readMessageByUniqueId(privateContactCardId(kMe, kCardId)));
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->sent);
    EXPECT_TRUE(own->isRead);
    EXPECT_EQ(own->toDeviceId, kPeer);
}

TEST_F(ContactCardRowsTest, RefusesBadDevicesAndRefusedAdmission) {
    // A card needs two different devices, and neither may be empty.
    test::expectError<MessageAdmissionCancelled>(
        [&] { test::runTask(reactions().insertPrivateContactCard(kMe, "Me", card(), {}, kMe, "Me", true)); },
        "MessageAdmissionCancelled");
    test::expectError<MessageAdmissionCancelled>(
        [&] { test::runTask(reactions().insertPrivateContactCard("", "Me", card(), {}, kPeer, "Peer", true)); },
        "MessageAdmissionCancelled");
    test::expectError<MessageAdmissionCancelled>(
        [&] {
            test::runTask(reactions().insertPrivateContactCard(
                kMe, "Me", card(), [] { return false; }, kPeer, "Peer", true));
        },
        "MessageAdmissionCancelled");
    // The counter is raised before it is compared, so calls one to three pass and the fourth
    // refuses. Even that late, no card row may remain.
    int checks = 0;
    test::expectError<MessageAdmissionCancelled>(
        [&] {
            test::runTask(reactions().insertPrivateContactCard(
                kMe, "Me", card(), [&checks] { return ++checks < 4; }, kPeer, "Peer", true));
        },
        "MessageAdmissionCancelled");
    EXPECT_FALSE(test::runTask(rows().readMessageByUniqueId(privateContactCardId(kMe, kCardId))));
    // Closing has to come last, as nothing can be read afterwards. The StateError underneath
    // surfaces as a DatabaseException that names the failed step and the inner type.
    m_service->close();
    test::expectError<DatabaseException>(
        [&] { test::runTask(reactions().insertPrivateContactCard(kMe, "Me", card(), {}, kPeer, "Peer", true)); },
        "DatabaseException: Failed to store a private card (StateError)");
}

TEST_F(ContactCardRowsTest, CardRowOfAGroupOrAnotherKindIsNotTheSameCard) {
    test::runTask(reactions().insertPrivateContactCard(kMe, "Me", card(), {}, kPeer, "Peer", true));
    // The uniqueId stays the same, so the next insert finds this row. Because the row now belongs
    // to a group, it is refused instead of being reported as already stored.
    m_service->database().prepare("UPDATE messages SET conversationId = 'group:g'").run();
    test::expectError<MessageAdmissionCancelled>(
        [&] { test::runTask(reactions().insertPrivateContactCard(kMe, "Me", card(), {}, kPeer, "Peer", true)); },
        "MessageAdmissionCancelled");
    // A group row never reads as a card.
    auto statement = m_service->database().prepare("SELECT * FROM messages");
    ASSERT_TRUE(statement.step());
    EXPECT_FALSE(rows().mapToMessage(statement.row()).contactCard);
}

}  // namespace
}  // namespace ulvox
