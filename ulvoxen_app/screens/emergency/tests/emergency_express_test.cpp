// The quick-message flow over a scripted port: who is offered (consent,
// groups joined with somebody else, the order), a contact and a group sent
// to with the body in the sender's language and the express code, the
// failures that end in the generic message, and the ends without a message.
#include <gtest/gtest.h>

#include <set>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/screens/emergency/emergency_express.h"

namespace ulvox {
namespace {

// Drives runEmergencyExpress through a port whose answers are plain fields, and checks
// expressTargets on its own. The flow starts as a SharedResult, settle() lets it run up to its
// next wait, and the port's picked result holds it at the message picker until the test completes
// it. Whatever a test changes on the port in between happens, for the flow, while the picker is
// open. What the flow did is read afterwards from offered, pickedFor, sent, posted and messages.
// The group built here meets every condition for being offered, so a test can spoil one at a time.
ExpressGroupView joinedGroup(std::string id, std::string name, std::int64_t epoch) {
    ExpressGroupView group;
    group.id = std::move(id);
    group.name = std::move(name);
    group.epoch = epoch;
    group.known = true;
    group.permitted = true;
    group.accepted = true;
    group.joinedByLocal = true;
    group.rosterHasLocal = true;
    group.otherJoined = true;
    return group;
}

// Each row spoils a single flag of an otherwise acceptable group and expects an empty list, so
// every condition is shown to exclude a group by itself.
TEST(ExpressTargets, ContactsWithConsentThenGroupsJoinedWithSomebodyElse) {
    struct Case {
        const char* name;
        void (*change)(ExpressGroupView&);
    };
    const Case excluded[] = {
        {"unknown to the engine", [](ExpressGroupView& g) { g.known = false; }},
        {"not permitted", [](ExpressGroupView& g) { g.permitted = false; }},
        {"not accepted", [](ExpressGroupView& g) { g.accepted = false; }},
        {"declined", [](ExpressGroupView& g) { g.declined = true; }},
        {"not joined", [](ExpressGroupView& g) { g.joinedByLocal = false; }},
        {"not on the roster", [](ExpressGroupView& g) { g.rosterHasLocal = false; }},
        {"the only joined member", [](ExpressGroupView& g) { g.otherJoined = false; }},
    };
    for (const Case& c : excluded) {
        SCOPED_TRACE(c.name);
        ExpressGroupView group = joinedGroup("g-1", "Hikers", 3);
        c.change(group);
        EXPECT_TRUE(expressTargets({}, {group}).empty());
    }
    // Cyril has no consent and the last contact has an empty id, so two of the four remain, and
    // the two groups make four targets. Bea stays before Ana and g-2 before g-1: the input order
    // is kept, not sorted.
    const std::vector<ExpressContactView> contacts{
        {"b", "Bea", true}, {"c", "Cyril", false}, {"a", "Ana", true}, {"", "No id", true}};
    const auto targets = expressTargets(contacts, {joinedGroup("g-2", "Family", 7), joinedGroup("g-1", "Hikers", 3)});
    ASSERT_EQ(targets.size(), 4u);
    EXPECT_EQ(targets[0], PrivateTarget("b", "Bea"));
    EXPECT_EQ(targets[1], PrivateTarget("a", "Ana"));
    EXPECT_EQ(targets[2], PrivateTarget("g-2", "Family", 7));
    EXPECT_EQ(targets[3], PrivateTarget("g-1", "Hikers", 3)) << "each group keeps its own epoch";
}

// The defaults describe a run that succeeds: Bea at index 0, the group at index 1, consent given
// and the screen shown. Tests reset it by assigning a new port, which is sound only once the
// earlier flow has finished, as the flow works on this same object.
class ScriptedExpressPort final : public EmergencyExpressPort {
public:
    bool canCommunicate() const override { return communicate; }
    std::vector<ExpressContactView> contacts() const override { return contactList; }
    std::vector<ExpressGroupView> groups() const override { return groupList; }
    // Consent is kept apart from the flag in contactList, so a contact can be offered first and
    // lose consent before the send.
    bool hasConversationConsent(const std::string& contactId) const override {
        return consent.count(contactId) > 0;
    }
    bool screenShown() const override { return shown; }
    // The choice is an index into the offered list, contacts first: with the default lists 0 is
    // Bea and 1 is Hikers. No value means that the user chose nobody.
    QCoro::Task<std::optional<std::size_t>> chooseTarget(std::vector<PrivateTarget> targets) override {
        offered = targets;
        co_return choice;
    }
    QCoro::Task<std::optional<ExpressMessage>> pickMessage(QString recipient) override {
        // Stored before the wait, so a value in pickedFor proves that the picker was opened even
        // if no message is ever picked.
        pickedFor = recipient;
        auto waiting = picked.wait(CancellationToken());
        co_return co_await waiting;
    }
    QCoro::Task<std::optional<Message>> sendMessage(std::string body, PrivateTarget contact,
                                                    std::int64_t express) override {
        // Recorded before the throw, so a failed attempt still counts in sent.
        sent.push_back({body, contact.id(), express});
        // The screen goes before the throw, which lets a test deliver a failure to a flow whose
        // screen is already closed.
        if (leaveOnSend) shown = false;
        if (sendThrows) throw StateError("closed");
        co_return reply;
    }
    QCoro::Task<void> postGroup(std::string body, PrivateTarget group, std::int64_t express) override {
        // The epoch is folded into the address, so group g-1 at epoch 3 reads "g-1@3". It is
        // dereferenced unchecked: only targets built with an epoch may come here.
        posted.push_back({body, group.id() + "@" + std::to_string(*group.epoch()), express});
        if (postThrows) throw StateError("Group epoch changed");
        co_return;
    }
    void showMessage(const QString& text) override { messages.push_back(text); }

    struct Sent {
        std::string body;
        std::string to;
        std::int64_t express;
        bool operator==(const Sent&) const = default;
    };
    bool communicate = true;
    bool shown = true;
    std::vector<ExpressContactView> contactList{{"bea", "Bea", true}};
    std::vector<ExpressGroupView> groupList{joinedGroup("g-1", "Hikers", 3)};
    std::set<std::string> consent{"bea"};
    std::optional<std::size_t> choice = 0;
    SharedResult<std::optional<ExpressMessage>> picked;
    std::optional<Message> reply;
    bool sendThrows = false;
    bool leaveOnSend = false;
    bool postThrows = false;
    std::vector<PrivateTarget> offered;
    std::optional<QString> pickedFor;
    std::vector<Sent> sent;
    std::vector<Sent> posted;
    QStringList messages;
};

class EmergencyExpressTest : public test::AsyncTest {
protected:
    EmergencyExpressTest() {
        Message queued;
        // A pending status stands for a message that was accepted but not yet delivered, which the
        // flow reports as success.
        queued.status = MessageStatus::pending;
        port.reply = queued;
    }
    SharedResult<void> start(const char* locale = "en") {
        return SharedResult<void>::fromTask(runEmergencyExpress(port, AppLocalizations::forLocaleName(
                                                                          QString::fromLatin1(locale))));
    }
    ScriptedExpressPort port;
};

TEST_F(EmergencyExpressTest, AContactGetsTheTextInTheSendersLanguageWithTheCode) {
    auto flow = start("fr");
    settle();
    // Bea and Hikers are both offered, and the flow now waits in the picker.
    EXPECT_EQ(port.offered.size(), 2u);
    EXPECT_EQ(port.pickedFor, u"Bea"_qs);
    port.picked.complete(ExpressMessage::water);
    settle();
    ASSERT_TRUE(flow.isFinished());
    ASSERT_EQ(port.sent.size(), 1u);
    EXPECT_EQ(port.sent[0].to, "bea");
    EXPECT_EQ(port.sent[0].express, expressMessageCode(ExpressMessage::water));
    EXPECT_EQ(QString::fromStdString(port.sent[0].body),
              AppLocalizations::forLocaleName(u"fr").expressWater());
    EXPECT_EQ(port.messages, QStringList{AppLocalizations::forLocaleName(u"fr").messagePendingLabel()});
}

// A post returns no message whose status could be read, so the pending text follows from its
// finishing without an exception.
TEST_F(EmergencyExpressTest, AGroupIsPostedAtItsEpoch) {
    port.choice = 1;
    auto flow = start();
    settle();
    EXPECT_EQ(port.pickedFor, u"Hikers"_qs);
    port.picked.complete(ExpressMessage::safe);
    settle();
    EXPECT_TRUE(port.sent.empty());
    EXPECT_EQ(port.posted, (std::vector<ScriptedExpressPort::Sent>{{"I'm safe", "g-1@3", 1}}));
    EXPECT_EQ(port.messages, QStringList{u"Pending"_qs});
}

// The failure is arranged only after the target was chosen. Withdrawn consent therefore ends with
// no send at all, which shows that consent is asked for again after the picker.
TEST_F(EmergencyExpressTest, EveryFailedSendEndsInTheGenericMessage) {
    struct Case {
        const char* name;
        std::size_t choice;
        void (*arrange)(ScriptedExpressPort&);
        // Counts entries in sent only. The failing group post goes to posted, hence its 0.
        std::size_t sends;
    };
    const Case cases[] = {
        {"consent withdrawn while the picker was open", 0, [](ScriptedExpressPort& p) { p.consent.clear(); }, 0},
        {"no message came back", 0, [](ScriptedExpressPort& p) { p.reply.reset(); }, 1},
        {"the message failed", 0, [](ScriptedExpressPort& p) { p.reply->status = MessageStatus::failed; }, 1},
        {"the service threw", 0, [](ScriptedExpressPort& p) { p.sendThrows = true; }, 1},
        {"the group post failed", 1, [](ScriptedExpressPort& p) { p.postThrows = true; }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new port also brings a new picked result; the previous row's is already completed and
        // would not hold the flow at the picker.
        port = ScriptedExpressPort();
        Message queued;
        port.reply = queued;
        port.choice = c.choice;
        auto flow = start();
        settle();
        c.arrange(port);
        port.picked.complete(ExpressMessage::help);
        settle();
        ASSERT_TRUE(flow.isFinished());
        EXPECT_EQ(port.sent.size(), c.sends);
        EXPECT_EQ(port.messages, QStringList{u"Something went wrong. Please try again."_qs});
    }
}

// Here the flow must finish with nothing sent and nothing shown, unlike a failed send, which shows
// the generic message.
TEST_F(EmergencyExpressTest, TheFlowEndsQuietlyWithoutAChoiceOrItsScreen) {
    struct Case {
        const char* name;
        std::optional<std::size_t> choice;
        std::optional<ExpressMessage> message;
        // Applied once the picker is open.
        void (*whilePicking)(ScriptedExpressPort&);
        bool picks;
        std::size_t sends;
        int messages;
    };
    const Case cases[] = {
        {"no target chosen", std::nullopt, ExpressMessage::yes, nullptr, false, 0, 0},
        {"no message chosen", 0, std::nullopt, nullptr, true, 0, 0},
        {"communication stopped", 0, ExpressMessage::yes, [](ScriptedExpressPort& p) { p.communicate = false; }, true,
         0, 0},
        {"the screen went", 0, ExpressMessage::yes, [](ScriptedExpressPort& p) { p.shown = false; }, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        port = ScriptedExpressPort();
        port.reply = Message();
        port.choice = c.choice;
        auto flow = start();
        settle();
        EXPECT_EQ(port.pickedFor.has_value(), c.picks);
        if (c.whilePicking) c.whilePicking(port);
        // In the row without a target the flow has already ended, so this answer reaches nobody.
        port.picked.complete(c.message);
        settle();
        ASSERT_TRUE(flow.isFinished());
        EXPECT_EQ(port.sent.size(), c.sends);
        EXPECT_EQ(port.messages.size(), c.messages);
    }
    // The right to communicate is missing from the start here, so the flow ends before
    // chooseTarget and offered stays empty.
    port = ScriptedExpressPort();
    port.communicate = false;
    auto flow = start();
    settle();
    EXPECT_TRUE(flow.isFinished());
    EXPECT_TRUE(port.offered.empty()) << "nothing is shown without the right to communicate";
}

// The same exception shows the generic message while the screen stands. One entry in sent proves
// that the attempt was made and only its report was dropped.
TEST_F(EmergencyExpressTest, AnAnswerAfterTheScreenWentShowsNothing) {
    port.leaveOnSend = true;
    port.sendThrows = true;
    auto flow = start();
    settle();
    port.picked.complete(ExpressMessage::no);
    settle();
    ASSERT_TRUE(flow.isFinished());
    EXPECT_EQ(port.sent.size(), 1u);
    EXPECT_TRUE(port.messages.isEmpty());
}

}  // namespace
}  // namespace ulvox
