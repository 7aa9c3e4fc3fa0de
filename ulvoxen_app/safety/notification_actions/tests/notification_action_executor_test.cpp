// The executor over fakes of its ports: each scope's checks, what a press
// sends, and the paused and repeated presses.
#include "ulvoxen_app/safety/notification_actions/notification_action_executor.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::notification_actions {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using Outcome = NotificationActionOutcome;

constexpr const char* kOwner = "owner-1";
constexpr const char* kMe = "device-me";
constexpr const char* kPeer = "device-peer";
constexpr const char* kPrint = "print-peer";
constexpr const char* kGroup = "group-1";
constexpr const char* kToken = "Tok_en-0123456789abcdefX";
constexpr const char* kCheckIn = "CheckIn-0123456789abcdef";
// The origin of the times in these tests: the commands are pressed one second later, and the
// executor's clock stands at five seconds unless a case moves it.
const ProtocolTime kIssued{milliseconds(1'700'000'000'000)};

// Answers from public fields and mostly ignores the ids it is asked about, so a test changes one
// field to break one condition. Read marks and acknowledgements share one log, which keeps their
// order visible.
class FakeConversations final : public ActionConversations {
public:
    std::string localDeviceId() const override { return kMe; }
    std::string userName() const override { return "Me"; }
    std::optional<std::string> contactFingerprint(const std::string&) const override { return fingerprint; }
    bool blacklisted(const std::string&) const override { return blocked; }
    bool hasConversationConsent(const std::string&) const override { return consent; }
    bool showsPrivateMessage(const Message&) const override { return shown; }
    QCoro::Task<std::optional<Message>> readMessage(std::string uniqueId) override {
        // Runs before the lookup, so a test can change the state between the checks the executor
        // makes before reading the message and those it makes after.
        if (onRead) onRead();
        const auto found = messages.find(uniqueId);
        co_return found == messages.end() ? std::nullopt : std::optional<Message>(found->second);
    }
    QCoro::Task<void> markRead(std::string uniqueId, AdmissionCheck) override {
        log.push_back("read " + uniqueId);
        co_return;
    }
    QCoro::Task<void> sendReadAck(Message message) override {
        log.push_back("ack " + message.uniqueId);
        co_return;
    }
    QCoro::Task<void> queueNotification(Message message, AdmissionCheck exposure, ProtocolTime) override {
        // Closes the lock in the middle of queueing: the exposure check captured earlier reads
        // locked anew, now fails, and the throw leaves before the message is recorded.
        if (failQueue) {
            locked = true;
            if (!admits(exposure)) throw MessageAdmissionCancelled();
        }
        queued.push_back(message);
        co_return;
    }
    std::optional<std::string> fingerprint = std::string(kPrint);
    bool blocked = false;
    bool consent = true;
    bool shown = true;
    bool failQueue = false;
    // Read by the exposure check that make() builds, so setting it pauses contact and group
    // presses alike, although it is kept in this fake.
    bool locked = false;
    std::function<void()> onRead;
    std::map<std::string, Message> messages;
    std::vector<std::string> log;
    std::vector<Message> queued;
};

// Gives one group and one post for whatever id is asked, so the refusals come from the contents of
// groupView and postView and not from a lookup.
class FakeGroups final : public ActionGroups {
public:
    bool ready() const override { return isReady; }
    std::string localMemberId() const override { return "member-me"; }
    std::optional<ActionGroup> group(const std::string&) const override { return groupView; }
    std::optional<ActionGroupPost> receivedPost(const std::string&, const std::string&) const override {
        return postView;
    }
    bool blacklisted(const std::string&) const override { return false; }
    bool showsGroupMessage(const std::string&, const std::string&) const override { return true; }
    QCoro::Task<void> markRead(std::string, std::string messageId, AdmissionCheck) override {
        log.push_back("read " + messageId);
        co_return;
    }
    QCoro::Task<void> post(std::string, std::string text, std::int64_t epoch, std::optional<ExpressMessage> express,
                           std::string token, ProtocolTime, AdmissionCheck) override {
        // Puts the text, epoch, express code and token into one line, so a single comparison
        // checks them all. Code 0 means that no express message was given, as in "post On it
        // epoch=3 express=0" followed by the token.
        log.push_back("post " + text + " epoch=" + std::to_string(epoch) +
                      " express=" + std::to_string(express ? expressMessageCode(*express) : 0) + " " + token);
        co_return;
    }
    bool isReady = true;
    // Epoch 3, permitted, accepted, not declined and joined: a group that takes presses. The epoch
    // has to equal the one in groupCommand().
    std::optional<ActionGroup> groupView = ActionGroup{3, true, true, false, true};
    // The author differs from localMemberId(), since a press on one's own post is refused.
    std::optional<ActionGroupPost> postView = ActionGroupPost{"member-ann", false, std::nullopt};
    std::vector<std::string> log;
};

// Keeps the sender's rule: a change carrying the token of the change that
// made the current revision does nothing.
class FakeJourney final : public ActionJourney {
public:
    QCoro::Task<void> loaded() override { co_return; }
    std::optional<OutgoingArrival> plan() const override { return current; }
    bool targetHasIssue(const PrivateTarget&) const override { return issue; }
    QCoro::Task<void> confirm(TextFor textFor, Change change) override {
        apply(ArrivalState::confirmed, 0, textFor, change, "confirm");
        co_return;
    }
    QCoro::Task<void> extend(std::chrono::seconds duration, TextFor textFor, Change change) override {
        // With 10 minutes left and 900 seconds added this gives 1500 seconds. Rounding up keeps a
        // part of a second from shortening the trip. A trip must have been started, because
        // current is dereferenced unchecked.
        const auto left = current->watch().remaining(now) + duration;
        apply(ArrivalState::active, std::chrono::ceil<seconds>(left).count(), textFor, change,
              "extend:" + std::to_string(duration.count()));
        co_return;
    }
    // The watch is built at the fake's own clock, so a test that looks at the remaining time sets
    // now before it calls this.
    void start(std::int64_t revision, seconds left) {
        const ArrivalCheckIn update(kCheckIn, revision, ArrivalState::active, left.count());
        current.emplace(ArrivalWatch::receive(update, now), std::vector<PrivateTarget>{PrivateTarget(kPeer, "Ann")});
    }
    void apply(ArrivalState state, std::int64_t remaining, const TextFor& textFor, const Change& change,
               std::string action) {
        // Returns before textFor is called, so the length of texts counts the changes that really
        // took place, not the presses.
        if (current->notificationToken() == change.token) return;
        const auto& old = current->watch().update();
        const ArrivalCheckIn update(kCheckIn, old.revision() + 1, state, remaining);
        texts.push_back(textFor(update));
        // Built before it replaces the current one, whose targets it copies.
        OutgoingArrival next(current->watch().apply(update, now), current->targets(), change.token, std::move(action));
        // Emplacing into an emptied optional needs only a move constructor, not an assignment
        // operator. By this point next holds its own watch, targets and token, so nothing refers
        // to the old value.
        current.reset();
        current.emplace(std::move(next));
    }
    std::optional<OutgoingArrival> current;
    bool issue = false;
    ProtocolTime now;
    std::vector<std::string> texts;
};

class NotificationActionExecutorTest : public ::testing::Test {
protected:
    // The lambdas read the fixture's fields at call time, so a flag changed after make() still
    // reaches the executor. The three ports are copied as shared pointers instead: a test that
    // puts a new fake into a member has to call make() again, while assigning through the pointer
    // does not need it.
    NotificationActionExecutor make() {
        NotificationActionExecutor::Inputs inputs;
        inputs.conversations = m_conversations;
        inputs.groups = m_groups;
        inputs.journey = m_journey;
        inputs.mayCommunicate = [this] { return m_mayCommunicate; };
        inputs.owner = [] { return std::optional<std::string>(kOwner); };
        inputs.now = [this] { return m_now; };
        // The check looks at the lock each time it is asked and does not freeze the state at
        // capture; the test that locks during queueing depends on this.
        inputs.captureExposure = [this]() -> AdmissionCheck {
            return [this] { return !m_conversations->locked; };
        };
        inputs.expressText = [](ExpressMessage message) {
            return message == ExpressMessage::coming ? std::string("I'm on my way") : std::string("Where are you?");
        };
        inputs.arrivalText = [](const ArrivalCheckIn& update) {
            return "revision " + std::to_string(update.revision());
        };
        return NotificationActionExecutor(std::move(inputs));
    }

    // Stores a text from the peer under "message-1", the reference that contactCommand() names.
    // The sos flag has to agree with the command's, or the press is refused.
    void receive(bool sos = false) {
        Message message;
        message.uniqueId = "message-1";
        message.fromDeviceId = kPeer;
        message.fromDisplayName = "Ann";
        message.toDeviceId = kMe;
        message.message = "Hello";
        message.sos = sos;
        m_conversations->messages[message.uniqueId] = message;
    }

    static NotificationCommand contactCommand(NotificationActionKind kind, std::string input = {}, bool sos = false,
                                              NotificationActionContext::Choices choices = {}) {
        // Carries the fingerprint the fake reports by default; changing the fake's fingerprint is
        // what makes the press belong to another identity.
        NotificationActionContext context(NotificationScope::contact, kOwner, kPeer, "message-1", kIssued, 0,
                                          std::string(kPrint), sos, std::move(choices));
        return NotificationCommand(kToken, kind, std::move(input), std::move(context), kIssued + seconds(1));
    }

    static NotificationCommand groupCommand(NotificationActionKind kind, std::string input = {}, bool sos = false) {
        // The 3 is the epoch the notification was posted under, in the position where
        // journeyCommand() passes the revision of the trip.
        NotificationActionContext context(NotificationScope::group, kOwner, kGroup, "post-1", kIssued, 3,
                                          std::nullopt, sos);
        return NotificationCommand(kToken, kind, std::move(input), std::move(context), kIssued + seconds(1));
    }

    // An extension is chosen by its label: the input "+ 15 min" selects 900 seconds from the list.
    // The token can be replaced, so that a test can tell a repeated press from a different gesture
    // on the same trip.
    static NotificationCommand journeyCommand(NotificationActionKind kind, std::string input = {},
                                              std::int64_t revision = 0, std::string token = kToken) {
        NotificationActionContext context(NotificationScope::journey, kOwner, "journey-key", kCheckIn, kIssued,
                                          revision, std::nullopt, false, {},
                                          {{"+ 15 min", 900}, {"+ 30 min", 1800}, {"+ 60 min", 3600}});
        return NotificationCommand(std::move(token), kind, std::move(input), std::move(context),
                                   kIssued + seconds(1));
    }

    Outcome run(NotificationActionExecutor& executor, const NotificationCommand& command) {
        return test::runTask(executor.call(command));
    }

    std::shared_ptr<FakeConversations> m_conversations = std::make_shared<FakeConversations>();
    std::shared_ptr<FakeGroups> m_groups = std::make_shared<FakeGroups>();
    std::shared_ptr<FakeJourney> m_journey = std::make_shared<FakeJourney>();
    bool m_mayCommunicate = true;
    // Four seconds after the press, so the press neither lies ahead of the clock nor has aged
    // noticeably.
    ProtocolTime m_now = kIssued + seconds(5);
};

TEST_F(NotificationActionExecutorTest, AReadMarkMarksAndAcknowledgesTheMessage) {
    receive();
    auto executor = make();
    EXPECT_EQ(run(executor, contactCommand(NotificationActionKind::read)), Outcome::saved);
    // The order counts as well: the message is marked read before the acknowledgement goes out.
    EXPECT_EQ(m_conversations->log, (std::vector<std::string>{"read message-1", "ack message-1"}));
}

TEST_F(NotificationActionExecutorTest, AReplyIsQueuedUnderTheSameIdEachTime) {
    receive(true);
    auto executor = make();
    const auto coming = contactCommand(NotificationActionKind::coming, {}, true);
    EXPECT_EQ(run(executor, coming), Outcome::saved);
    EXPECT_EQ(run(executor, coming), Outcome::saved);
    // Both runs reach the queue, so the executor does not drop the repeat itself. What ties the
    // two together is the equal uniqueId, derived from the owner and the token alone.
    ASSERT_EQ(m_conversations->queued.size(), 2U);
    const auto& reply = m_conversations->queued[0];
    EXPECT_EQ(reply.uniqueId, NotificationActionExecutor::messageId(kOwner, kToken));
    EXPECT_EQ(m_conversations->queued[1].uniqueId, reply.uniqueId);
    EXPECT_EQ(reply.message, "I'm on my way");
    EXPECT_EQ(reply.express, expressMessageCode(ExpressMessage::coming));
    EXPECT_EQ(reply.dateTime, kIssued + seconds(1)) << "the message is dated at the press";
    EXPECT_TRUE(reply.sent);
    EXPECT_EQ(reply.toDeviceId, kPeer);
    EXPECT_EQ(reply.toDisplayName, "Ann");
    // A SHA-256 digest has 32 bytes, each written as two hex digits.
    EXPECT_EQ(NotificationActionExecutor::messageId(kOwner, kToken).size(), 64U);

    // A quick reply's own label is its text.
    const auto chosen = contactCommand(NotificationActionKind::reply, "Coming now", true,
                                       {{"Coming now", ExpressMessage::coming}});
    EXPECT_EQ(run(executor, chosen), Outcome::saved);
    EXPECT_EQ(m_conversations->queued.back().message, "Coming now");
}

TEST_F(NotificationActionExecutorTest, ContactPressesThatNoLongerStandAreRefused) {
    struct Case {
        const char* name;
        std::function<void()> change;
        // Used by the cases that name no command of their own: a plain reply that would be saved
        // if nothing else were changed.
        NotificationCommand command = contactCommand(NotificationActionKind::reply, "Hi");
    };
    // Each case spoils one condition of a setup that is otherwise accepted. For "the press lies
    // ahead" the clock is set to kIssued, one second before the press. The long reply has 11,999
    // characters, under the limit of 12,000, so its plain length would not refuse it; they are all
    // quotation marks, though, which JSON writes as two bytes each, 23,998 together.
    const std::vector<Case> cases = {
        {"another identity", [this] { m_conversations->fingerprint = "print-other"; }},
        {"blacklisted", [this] { m_conversations->blocked = true; }},
        {"no consent", [this] { m_conversations->consent = false; }},
        {"hidden by the community policy", [this] { m_conversations->shown = false; }},
        {"message gone", [this] { m_conversations->messages.clear(); }},
        {"own message", [this] { m_conversations->messages["message-1"].sent = true; }},
        {"not a text", [this] { m_conversations->messages["message-1"].messageType = MessageType::file; }},
        {"sos differs", [this] { m_conversations->messages["message-1"].sos = true; }},
        {"consent lost while reading",
         [this] { m_conversations->onRead = [this] { m_conversations->consent = false; }; }},
        {"may not communicate", [this] { m_mayCommunicate = false; }},
        {"the press lies ahead", [this] { m_now = kIssued; }},
        {"a day after", [this] { m_now = kIssued + hours(24); }},
        {"an ended SOS",
         [this] {
             // The flag is set here and in the command, so the press passes the comparison of the
             // two and is refused for the final status alone.
             auto& message = m_conversations->messages["message-1"];
             message.sos = true;
             message.sosFinalStatus = AuthorUpdateStatus::resolved;
         },
         contactCommand(NotificationActionKind::coming, {}, true)},
        {"a reply too long", [] {}, contactCommand(NotificationActionKind::reply, std::string(11'999, '"'))},
    };
    for (const auto& [name, change, command] : cases) {
        SCOPED_TRACE(name);
        *m_conversations = FakeConversations();
        // The fake, the flag and the clock go back to their defaults for each case; otherwise a
        // change such as the 24-hour clock would refuse the cases after it for the wrong reason.
        m_mayCommunicate = true;
        m_now = kIssued + seconds(5);
        receive();
        // Comes after receive(), because several cases edit or remove the stored message.
        change();
        auto executor = make();
        EXPECT_EQ(run(executor, command), Outcome::refused);
        // A refusal must leave no trace: no reply queued, and neither a read mark nor an
        // acknowledgement in the log.
        EXPECT_TRUE(m_conversations->queued.empty());
        EXPECT_TRUE(m_conversations->log.empty());
    }
    // "Where are you?" exists only on an SOS: no such press can be read.
    const auto where = toJsonText(contactCommand(NotificationActionKind::where, {}, true).toJson());
    auto plain = where;
    const auto sos = plain.find("\"sos\":true");
    ASSERT_NE(sos, std::string::npos);
    // The 10 characters replaced are exactly "sos":true with its quotation marks and colon, so the
    // rest of the JSON stays as it was.
    plain.replace(sos, 10, "\"sos\":false");
    // The unedited text has to parse, which shows that the flag alone makes the other one
    // unreadable.
    EXPECT_TRUE(NotificationCommand::parse(parseJson(where)));
    EXPECT_FALSE(NotificationCommand::parse(parseJson(plain)));
}

TEST_F(NotificationActionExecutorTest, ALockedScreenPausesTheContactsPressesButNotTheTrips) {
    receive();
    auto executor = make();
    m_conversations->locked = true;
    // Paused, not refused: the service leaves such a press unreported, so it can be carried out
    // once the screen is unlocked.
    EXPECT_EQ(run(executor, contactCommand(NotificationActionKind::read)), Outcome::paused);
    EXPECT_EQ(run(executor, groupCommand(NotificationActionKind::read)), Outcome::paused);
    m_journey->start(0, minutes(10));
    EXPECT_EQ(run(executor, journeyCommand(NotificationActionKind::confirm)), Outcome::saved);

    // Locked while the reply was being queued: paused, not failed.
    m_conversations->locked = false;
    // The screen is open when the press begins and closes inside queueNotification(); the executor
    // has to turn the resulting MessageAdmissionCancelled into paused instead of letting it
    // through.
    m_conversations->failQueue = true;
    EXPECT_EQ(run(executor, contactCommand(NotificationActionKind::reply, "Hi")), Outcome::paused);
    EXPECT_TRUE(m_conversations->queued.empty());
}

TEST_F(NotificationActionExecutorTest, GroupPressesPostAtTheEpochOrAreRefused) {
    auto executor = make();
    EXPECT_EQ(run(executor, groupCommand(NotificationActionKind::reply, "On it")), Outcome::saved);
    EXPECT_EQ(run(executor, groupCommand(NotificationActionKind::read)), Outcome::saved);
    // The reply carries the group's epoch and the press's token, and the read mark names the post
    // and not the group.
    EXPECT_EQ(m_groups->log,
              (std::vector<std::string>{std::string("post On it epoch=3 express=0 ") + kToken, "read post-1"}));

    struct Case {
        const char* name;
        std::function<void()> change;
        NotificationCommand command = groupCommand(NotificationActionKind::reply, "On it");
    };
    // The epoch case moves the group to 4 while the command still says 3. The long text has 2049
    // bytes, one more than kMaxGroupTextBytes allows.
    const std::vector<Case> cases = {
        {"own post", [this] { m_groups->postView->author = "member-me"; }},
        {"post gone", [this] { m_groups->postView.reset(); }},
        {"another epoch", [this] { m_groups->groupView->epoch = 4; }},
        {"not joined", [this] { m_groups->groupView->joinedByLocal = false; }},
        {"not permitted", [this] { m_groups->groupView->permitted = false; }},
        {"an ended SOS",
         [this] {
             // As with contacts, the post and the command both say SOS, which leaves the final
             // status as the reason for the refusal.
             m_groups->postView->sos = true;
             m_groups->postView->sosFinalStatus = AuthorUpdateStatus::falseAlarm;
         },
         groupCommand(NotificationActionKind::coming, {}, true)},
        {"too long for a group", [] {}, groupCommand(NotificationActionKind::reply, std::string(2049, 'x'))},
    };
    for (const auto& [name, change, command] : cases) {
        SCOPED_TRACE(name);
        *m_groups = FakeGroups();
        // The executor made at the top still sees this change, because the fake was reset through
        // the shared pointer and not replaced.
        change();
        EXPECT_EQ(run(executor, command), Outcome::refused);
        EXPECT_TRUE(m_groups->log.empty());
    }
    // Groups that are not ready give an error, not an outcome. In the service, settle() answers an
    // error with deferred() instead of complete().
    m_groups->isReady = false;
    test::expectTaskError<StateError>(executor.call(groupCommand(NotificationActionKind::read)),
                                      "Group storage unavailable");
}

TEST_F(NotificationActionExecutorTest, ArrivedAndAddTimeChangeTheTripOnce) {
    auto executor = make();
    // The trip has to start at the executor's own time; with both clocks equal, the full 10
    // minutes are left when the extension is added.
    m_journey->now = m_now;
    m_journey->start(0, minutes(10));
    const auto extend = journeyCommand(NotificationActionKind::extend, "+ 15 min");
    EXPECT_EQ(run(executor, extend), Outcome::saved);
    EXPECT_EQ(run(executor, extend), Outcome::saved) << "the same press again";
    // One text after two presses: the second carries the token that made revision 1, so the fake
    // changes nothing, yet the executor still reports it as saved.
    EXPECT_EQ(m_journey->texts, std::vector<std::string>{"revision 1"});
    EXPECT_EQ(m_journey->current->watch().update().remainingSeconds(), 25 * 60);

    // The reminder of revision 0 is out of date once the trip moved on by
    // another gesture.
    const auto other = journeyCommand(NotificationActionKind::confirm, {}, 0, "Oth_er-0123456789abcdefX");
    EXPECT_EQ(run(executor, other), Outcome::refused);
    // Names revision 1, which the extension made, under a token of its own, so it is accepted
    // where the press naming revision 0 was not.
    EXPECT_EQ(run(executor, journeyCommand(NotificationActionKind::confirm, {}, 1, "Con_firm-0123456789abcde")),
              Outcome::saved);
    EXPECT_EQ(m_journey->current->watch().update().state(), ArrivalState::confirmed);
}

TEST_F(NotificationActionExecutorTest, TripPressesThatNoLongerApplyAreRefused) {
    struct Case {
        const char* name;
        std::function<void()> change;
        NotificationCommand command = journeyCommand(NotificationActionKind::extend, "+ 15 min");
    };
    // For the case with nothing left, the clock stands exactly 25 minutes after the press: 600
    // seconds remaining plus 900 added, less 1500 gone by, is 0, and that is already refused. The
    // last case starts the usual trip, but its command names another check-in id.
    const std::vector<Case> cases = {
        {"no trip", [this] { m_journey->current.reset(); }},
        {"confirmed on screen",
         [this] {
             // Confirms the trip under a different token, as a gesture inside the application
             // would, so the extension cannot pass for a repeat of that change.
             m_journey->apply(ArrivalState::confirmed, 0, [](const ArrivalCheckIn&) { return std::string(); },
                              {"Scr_een-0123456789abcdef", kCheckIn, 0, m_now}, "confirm");
         }},
        {"every target has an issue", [this] { m_journey->issue = true; }},
        {"nothing left after the time since the press",
         [this] { m_now = kIssued + seconds(1) + minutes(10) + minutes(15); }},
        {"another trip", [this] { m_journey->start(0, minutes(10)); },
         NotificationCommand(kToken, NotificationActionKind::confirm, {},
                             NotificationActionContext(NotificationScope::journey, kOwner, "journey-key",
                                                       "Another-0123456789abcdef", kIssued),
                             kIssued + seconds(1))},
    };
    for (const auto& [name, change, command] : cases) {
        SCOPED_TRACE(name);
        m_now = kIssued + seconds(5);
        m_journey = std::make_shared<FakeJourney>();
        // Set before start(), so the 10 minutes run from the moment the notification was issued.
        m_journey->now = kIssued;
        m_journey->start(0, minutes(10));
        change();
        // Copied after the case's own change, so the comparison at the end shows only what the
        // executor did; for "no trip" both sides are empty.
        const auto before = m_journey->current;
        // Built anew for each case, because m_journey now points to another fake and an earlier
        // executor would still hold the old one.
        auto executor = make();
        EXPECT_EQ(run(executor, command), Outcome::refused);
        EXPECT_EQ(m_journey->current, before);
    }
}

}  // namespace
}  // namespace ulvox::notification_actions
