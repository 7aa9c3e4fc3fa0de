// The conversation list's summaries as the history changes under them: a
// stored text reads its one conversation again, a burst of texts is
// gathered into one reload behind the running one, erasures and changes of
// any conversation keep the list right, and rows of groups never enter it.
#include <gtest/gtest.h>

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support/async_test.h"
#include "ulvoxen_app/devices/conversation_summary_feed.h"
#include "ulvoxen_app/devices/devices_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/messaging/repository/local_profile_source.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/messaging/webcrypto/webcrypto_encryption_service.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"

namespace ulvox {
namespace {

using test::kMe;

// The local device id here is kMe, the same id the feed's callback returns in SetUp and the texts
// use for the user's side. If they differed, "me" and "partner" would be told apart differently in
// different places.
class FeedProfile final : public LocalProfileSource {
public:
    std::string localDeviceId() const override { return kMe; }
    std::string localNickname() const override { return "Me"; }
};

// The history's reads, counted: every summary, or the partners asked for.
class CountingRepository final : public MessageRepository {
public:
    using MessageRepository::MessageRepository;

    QCoro::Task<std::vector<ConversationSummary>> getConversationPartners(std::string currentUserId) override {
        // Counted before the base read starts, so a read that fails later still counts.
        ++wholeReads;
        auto reading = MessageRepository::getConversationPartners(std::move(currentUserId));
        co_return co_await reading;
    }
    QCoro::Task<std::vector<ConversationSummary>> getConversationSummaries(
        std::string currentUserId, std::vector<std::string> partners) override {
        // Recorded before the hold below and before the vector is moved into the base call, so a
        // held read already shows in partnerReads with its full list.
        partnerReads.push_back(partners);
        // The exchange empties `held` as it takes the result out, so one assignment holds one read
        // and the reload that follows runs through. The local copy keeps the result alive while
        // this coroutine is suspended.
        if (held) {
            // The test lets this read go on.
            const SharedResult<void> hold = *std::exchange(held, std::nullopt);
            co_await hold;
        }
        auto reading = MessageRepository::getConversationSummaries(std::move(currentUserId), std::move(partners));
        co_return co_await reading;
    }

    int wholeReads = 0;
    std::vector<std::vector<std::string>> partnerReads;
    // Holds the next partner read until completed.
    std::optional<SharedResult<void>> held;
};

// Gives TearDown a task it can hand to runTask. The services are taken by reference, so they must
// outlive the task; runTask finishes it while the fixture still exists.
QCoro::Task<void> feedReset(AppServices& services) {
    auto resetting = services.reset();
    co_await resetting;
}

class ConversationSummaryFeedTest : public test::StorageTest {
protected:
    void SetUp() override {
        // The released pointer is owned by the shared one from here on, because the fixture and
        // the service registry both hold the database.
        m_database = std::shared_ptr<DatabaseService>(openService().release());
        m_services.registerService<DatabaseService>(m_database);
        m_services.registerService<LocalProfileSource>(std::make_shared<FeedProfile>());
        m_services.registerService<WebCryptoEncryptionService>(std::make_shared<WebCryptoEncryptionService>());
        // Built after the database, profile and encryption services are registered, so they are
        // already in place when the repository is given m_services. The feed below shares this
        // same counting object, which is how the tests see its reads.
        m_repository = std::make_shared<CountingRepository>(m_services);
        m_services.registerService<MessageRepository>(m_repository);
        m_feed = std::make_unique<ConversationSummaryFeed>(m_repository, [] { return std::string(kMe); });
        // Errors are gathered instead of failing at once; the tests that check them expect the
        // list to be empty at the end. The callback captures the fixture, so the feed has to be
        // closed before the fixture goes.
        m_feed->follow([this](const std::string& error) { m_failures.push_back(error); });
    }

    void TearDown() override {
        // The order matters: the feed is closed and dropped while its repository and database
        // still exist, then the services and the fixture give up their references, and the
        // database is closed and waited for before the base class tears down the storage.
        test::runTask(m_feed->close());
        m_feed.reset();
        test::runTask(feedReset(m_services));
        m_repository.reset();
        test::runTask(m_database->closeAndWait());
        test::StorageTest::TearDown();
    }

    Message text(const std::string& uniqueId, const std::string& from, const std::string& to, std::int64_t second) {
        Message row;
        // The direction follows from the sender: text("b1", kMe, "bob", 20) is a sent row reading
        // "text b1" with time 20. A larger `second` is a later text, which decides the order of
        // the list.
        row.sent = from == kMe;
        row.fromDeviceId = from;
        row.toDeviceId = to;
        row.fromDisplayName = from == kMe ? "Me" : "Name of " + from;
        row.toDisplayName = to == kMe ? "Me" : "Name of " + to;
        row.message = "text " + uniqueId;
        row.uniqueId = uniqueId;
        row.dateTime = MessageTime(std::chrono::seconds(second));
        return row;
    }
    void store(const std::string& uniqueId, const std::string& from, const std::string& to, std::int64_t second) {
        // Returns when the row is saved, not when the feed has read it; a test calls settle()
        // before it looks at the list. The burst test relies on this gap.
        test::runTask(m_repository->saveMessage(text(uniqueId, from, to, second)));
    }
    // Until the feed's reloads have caught up (a hang guard only).
    void settle() {
        // Without this check a feed that had already caught up might give no further signal, and
        // the loop would run until the timer ends it.
        if (m_feed->isSettled()) return;
        QEventLoop loop;
        QObject::connect(m_feed.get(), &ConversationSummaryFeed::settled, &loop, &QEventLoop::quit);
        // The loop is also the timer's context, so a timer still pending is dropped with the loop.
        // As both the signal and the timer quit the loop, the assertion below tells them apart; it
        // ends this helper alone, and the calling test goes on.
        QTimer::singleShot(std::chrono::seconds(10), &loop, &QEventLoop::quit);
        loop.exec();
        ASSERT_TRUE(m_feed->isSettled()) << "the feed never caught up";
    }
    // The list as partner: preview, in its order.
    std::vector<std::string> shown() const {
        std::vector<std::string> rows;
        // A summary without a preview shows as the id with nothing after the colon.
        for (const auto& row : m_feed->rows()) rows.push_back(row.deviceId + ": " + row.preview.value_or(""));
        return rows;
    }
    // What reading the whole list afresh shows.
    std::vector<std::string> afresh() {
        std::vector<std::string> rows;
        // The qualified call goes past the counting override, so the test's own comparison reads
        // do not raise wholeReads. Calling it through the override would break the checks that the
        // feed made no whole read.
        for (const auto& row : test::runTask(m_repository->MessageRepository::getConversationPartners(kMe))) {
            rows.push_back(row.deviceId + ": " + row.preview.value_or(""));
        }
        return rows;
    }

    std::shared_ptr<DatabaseService> m_database;
    AppServices m_services;
    std::shared_ptr<CountingRepository> m_repository;
    std::unique_ptr<ConversationSummaryFeed> m_feed;
    std::vector<std::string> m_failures;
};

TEST_F(ConversationSummaryFeedTest, AStoredTextReadsItsOneConversationAgain) {
    store("a1", "alice", kMe, 10);
    store("b1", kMe, "bob", 20);
    store("c1", "carol", kMe, 30);
    settle();
    test::runTask(m_feed->load());
    // The counters start again after the set-up and the load, so what they hold later comes from
    // the steps alone.
    m_repository->wholeReads = 0;
    m_repository->partnerReads.clear();

    struct Step {
        const char* uniqueId;
        const char* from;
        const char* to;
        std::int64_t second;
        std::vector<std::string> list;
    };
    // The steps build on each other: each list is the state after all the texts so far, newest
    // conversation first. The late text c0 has time 5 against c1's 30, so the list stays the same,
    // yet its conversation is still read once. The last step has the user at both ends and makes
    // the own device id a partner.
    const std::vector<Step> steps{
        {"a2", "alice", kMe, 40, {"alice: text a2", "carol: text c1", "bob: text b1"}},
        {"b2", kMe, "bob", 50, {"bob: text b2", "alice: text a2", "carol: text c1"}},
        // An older text arriving late leaves its conversation where it was.
        {"c0", "carol", kMe, 5, {"bob: text b2", "alice: text a2", "carol: text c1"}},
        {"d1", "dave", kMe, 60, {"dave: text d1", "bob: text b2", "alice: text a2", "carol: text c1"}},
        {"self", kMe, kMe, 70, {"device-me: text self", "dave: text d1", "bob: text b2", "alice: text a2",
                                "carol: text c1"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.uniqueId);
        const auto readsBefore = m_repository->partnerReads.size();
        store(step.uniqueId, step.from, step.to, step.second);
        settle();
        EXPECT_EQ(shown(), step.list);
        EXPECT_EQ(shown(), afresh());
        // Fatal, because back() below needs an entry; one more read than before also rules out a
        // second reload for the same text.
        ASSERT_EQ(m_repository->partnerReads.size(), readsBefore + 1);
        // The partner is the end that is not the user: b2 goes from kMe to bob and gives "bob".
        // For the text to oneself the sender is kMe, so the receiver, again kMe, is taken.
        const std::string partner = std::string(step.from) == kMe ? step.to : step.from;
        EXPECT_EQ(m_repository->partnerReads.back(), std::vector<std::string>{partner});
    }
    EXPECT_EQ(m_repository->wholeReads, 0);
    EXPECT_TRUE(m_failures.empty());
}

TEST_F(ConversationSummaryFeedTest, ABurstOfTextsIsGatheredBehindTheRunningReload) {
    store("a1", "alice", kMe, 10);
    settle();
    m_repository->partnerReads.clear();
    // The first text's reload is held while five more are stored: their
    // changes wait for it together and are read in one reload after it.
    SharedResult<void> hold;
    // Both handles stand for one result, so completing `hold` further down releases the read that
    // took this copy. It must be set before burst0 is stored, as that text starts the read to be
    // held.
    m_repository->held = hold;
    store("burst0", "bob", kMe, 100);
    // Bob is here again although burst0 came from him, and alice already has a row from a1, so the
    // gathered reload has to cover a known, a repeated and some new partners. The times run from
    // 101 for carol to 105 for erin.
    const std::vector<std::string> senders{"carol", "alice", "dave", "bob", "erin"};
    for (std::size_t index = 0; index < senders.size(); ++index) {
        store("burst" + std::to_string(index + 1), senders[index], kMe, 101 + static_cast<std::int64_t>(index));
    }
    // Shows that the burst really was stored behind an unfinished reload; otherwise the read
    // counts below would prove nothing about gathering.
    EXPECT_FALSE(m_feed->isSettled());
    hold.complete();
    settle();
    EXPECT_EQ(shown(), afresh());
    EXPECT_EQ(shown(), (std::vector<std::string>{"erin: text burst5", "bob: text burst4", "dave: text burst3",
                                                 "alice: text burst2", "carol: text burst1"}));
    // Six texts give two reads. The second names each waiting partner once, in sorted order
    // instead of order of arrival, and includes bob again because burst4 was stored after his
    // first read had begun.
    EXPECT_EQ(m_repository->partnerReads,
              (std::vector<std::vector<std::string>>{{"bob"}, {"alice", "bob", "carol", "dave", "erin"}}));
    EXPECT_EQ(m_repository->wholeReads, 0);
}

// Marking texts read and deleting one text name their conversations: the
// feed reads those rows again and never the whole list; marks that change
// nothing read nothing.
TEST_F(ConversationSummaryFeedTest, MarkingReadAndDeletingOneTextReadTheirConversationsAlone) {
    store("a1", "alice", kMe, 10);
    store("b1", "bob", kMe, 20);
    store("b2", kMe, "bob", 30);
    store("c1", "carol", kMe, 40);
    settle();
    test::runTask(m_feed->load());
    m_repository->wholeReads = 0;
    m_repository->partnerReads.clear();

    struct Step {
        const char* name;
        // A function and not a ready task, because a QCoro task starts running when it is created:
        // tasks made in the table would change the history before their step's turn.
        std::function<QCoro::Task<void>()> change;
        std::vector<std::vector<std::string>> reads;
    };
    // shown() leaves out the unread counts, so a read mark would not be visible in it; this lists
    // them for comparison with a fresh read.
    const auto unread = [](const std::vector<ConversationSummary>& rows) {
        std::vector<std::string> counts;
        for (const auto& row : rows) counts.push_back(row.deviceId + ": " + std::to_string(row.unread));
        return counts;
    };
    // Later steps depend on earlier ones. Deleting b2, time 30, lets bob's row fall back to b1,
    // time 20, while deleting a1 leaves alice without any text, so her row goes.
    const std::vector<Step> steps{
        {"one read mark", [this] { return m_repository->markPrivateMessagesRead({"a1"}); }, {{"alice"}}},
        {"marks in two conversations",
         [this] {
             // Here a1 was already marked by the step before, so alice is not read again. The two
             // conversations that do change are expected as two reads of one partner each, bob's
             // first.
             return m_repository->markPrivateMessagesRead({"b1", "c1", "a1"});
         },
         {{"bob"}, {"carol"}}},
        {"marks of rows already read",
         [this] {
             return m_repository->markPrivateMessagesRead({"a1", "b1"});
         },
         {}},
        {"the latest text deleted", [this] { return m_repository->deleteMessage("b2"); }, {{"bob"}}},
        {"the only text deleted", [this] { return m_repository->deleteMessage("a1"); }, {{"alice"}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Cleared before each change, so the comparison covers all of this step's reads, and an
        // empty expectation means that none took place.
        m_repository->partnerReads.clear();
        test::runTask(step.change());
        settle();
        EXPECT_EQ(m_repository->partnerReads, step.reads);
        EXPECT_EQ(shown(), afresh());
        EXPECT_EQ(unread(m_feed->rows()),
                  unread(test::runTask(m_repository->MessageRepository::getConversationPartners(kMe))));
    }
    EXPECT_EQ(m_repository->wholeReads, 0);
    EXPECT_EQ(shown(), (std::vector<std::string>{"carol: text c1", "bob: text b1"}));
    EXPECT_TRUE(m_failures.empty());
}

// Erasures, a change of any conversation and rows of a group beside the
// private ones: after each the list is what reading it afresh shows.
TEST_F(ConversationSummaryFeedTest, TheListStaysRightAfterErasuresGroupRowsAndWideChanges) {
    store("a1", "alice", kMe, 10);
    store("a2", kMe, "alice", 20);
    store("b1", "bob", kMe, 30);
    store("c1", "carol", kMe, 40);
    settle();
    ASSERT_EQ(shown(), (std::vector<std::string>{"carol: text c1", "bob: text b1", "alice: text a2"}));

    // With a2 gone, a1 is alice's latest text again: her preview changes, but with time 10 she
    // stays last.
    test::runTask(m_repository->deleteMessage("a2"));
    settle();
    EXPECT_EQ(shown(), (std::vector<std::string>{"carol: text c1", "bob: text b1", "alice: text a1"}));

    test::runTask(m_repository->deleteConversation(kMe, "bob"));
    settle();
    EXPECT_EQ(shown(), (std::vector<std::string>{"carol: text c1", "alice: text a1"}));
    // An erased conversation is read like a changed one; it is the missing row in the answer that
    // takes bob off the list.
    EXPECT_EQ(m_repository->partnerReads.back(), std::vector<std::string>{"bob"});

    // A group post by carol, later than her private text, stored beside it.
    test::runTask(m_database->run([](SqlDatabase& database) {
        // Written with plain SQL instead of saveMessage. Sender and receiver look like those of a
        // private text, and conversationId alone marks the group. Its time is second 60, later
        // than c2 at 50 below, so if group rows counted, carol's preview would be "group post"
        // instead of "text c2".
        database.execute(
            "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, message, dateTime, "
            "uniqueId, createdAt, updatedAt, conversationId) VALUES (0, 'device-me', 'Me', 'carol', 'Carol', "
            "'group post', '1970-01-01T00:01:00.000000Z', 'g1', '', '', 'group:x')");
    }));
    store("c2", "carol", kMe, 50);
    settle();
    EXPECT_EQ(shown(), (std::vector<std::string>{"carol: text c2", "alice: text a1"}));
    // Emitted without naming a partner, this stands for a change that may touch any conversation,
    // so the feed cannot limit itself to certain rows.
    Q_EMIT m_repository->changes();
    settle();
    EXPECT_EQ(shown(), afresh());
    EXPECT_EQ(shown(), (std::vector<std::string>{"carol: text c2", "alice: text a1"}));

    EXPECT_TRUE(test::runTask(m_repository->deleteAllMessages()));
    settle();
    EXPECT_TRUE(shown().empty());
    EXPECT_TRUE(m_failures.empty());
}

ConversationSummary summaryRow(const std::string& id, const std::string& time, const std::string& preview,
                               std::int64_t unread, bool card = false) {
    // The rows are not sorted here: a caller lists them newest first itself, as the summaries
    // expect them from the repository. Gender and age are the same for all rows and do not enter
    // described().
    ConversationSummary row;
    row.deviceId = id;
    row.lastActivity = time;
    row.preview = preview;
    row.unread = unread;
    row.username = "Name of " + id;
    row.gender = "female";
    row.age = 30;
    if (card) row.messageType = "contactCard";
    return row;
}

// Everything the list's cells show of the summaries, comparable.
std::string described(const KnownDeviceSummaries& known) {
    std::string text;
    // Devices are written in their list order, so a partner put in the wrong place gives a
    // different text even when all its values are right.
    for (const auto& device : known.devices) text += device.id + "/" + device.username + " ";
    text += "| cards:";
    for (const auto& id : known.contactCardDevices) text += " " + id;
    for (const auto& [id, preview] : known.previews) text += " | " + id + " " + preview;
    for (const auto& [id, count] : known.unreadCounts) text += " | " + id + " unread " + std::to_string(count);
    for (const auto& [id, code] : known.expressCodes) text += " | " + id + " express " + std::to_string(code);
    for (const auto& [id, time] : known.lastActivity) text += " | " + id + " at " + encodeMessageTimestamp(time);
    return text;
}

// The summaries brought up to date for the partners that changed are the
// ones made afresh from the new rows: a partner moving up, one going,
// one arriving, a contact card moving among others, several at once.
TEST(KnownDeviceSummariesTest, AnUpdateForTheChangedPartnersEqualsTheSummariesMadeAfresh) {
    // Newest first, from second 5 down to 2, with the cards b and d apart from each other, so that
    // later moves change the order among the cards as well.
    const std::vector<ConversationSummary> start{
        summaryRow("a", "2024-05-01T12:00:05.000000Z", "five", 0),
        summaryRow("b", "2024-05-01T12:00:04.000000Z", "four", 2, true),
        summaryRow("c", "2024-05-01T12:00:03.000000Z", "three", 0),
        summaryRow("d", "2024-05-01T12:00:02.000000Z", "two", 1, true),
    };
    struct Step {
        const char* name;
        std::vector<ConversationSummary> rows;
        std::vector<std::string> partners;
    };
    // This row for c stays the same through all the steps, so after the first one its unread count
    // of 3 and express code of 4 must survive updates that name other partners.
    auto express = summaryRow("c", "2024-05-01T12:00:09.000000Z", "nine", 3);
    express.express = 4;
    // Each step's rows differ from the step before just for the partners it names. For example, e
    // arrives at 4.5 between a at 5 and d at 2; then d jumps from 2 to 10, above c at 9. In the
    // last step e becomes a card at 10.5, above d's card at 10, and the partners are named in
    // another order than the list's.
    const std::vector<Step> steps{
        {"a partner moves to the top", {express, start[0], start[1], start[3]}, {"c"}},
        {"a partner goes", {express, start[0], start[3]}, {"b"}},
        {"a partner arrives in the middle",
         {express, start[0], summaryRow("e", "2024-05-01T12:00:04.500000Z", "new", 1), start[3]},
         {"e"}},
        {"a card moves above another row and a partner asked for has none",
         {summaryRow("d", "2024-05-01T12:00:10.000000Z", "card", 0, true), express, start[0],
          summaryRow("e", "2024-05-01T12:00:04.500000Z", "new", 1)},
         {"d", "nobody"}},
        {"several at once",
         {summaryRow("a", "2024-05-01T12:00:11.000000Z", "eleven", 1), summaryRow("e", "2024-05-01T12:00:10.500000Z",
                                                                                  "newer", 0, true),
          summaryRow("d", "2024-05-01T12:00:10.000000Z", "card", 0, true), express},
         {"e", "a"}},
    };
    // One object is carried through all the steps, so something left behind by one update, such as
    // the preview of a partner that went, would show in the steps after it.
    KnownDeviceSummaries known = KnownDeviceSummaries::of(start);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // The update gets the complete new rows together with the changed names. A name without a
        // row, such as b in the second step or "nobody" in the fourth, means that this partner has
        // no summary now.
        known.update(step.rows, step.partners);
        EXPECT_EQ(described(known), described(KnownDeviceSummaries::of(step.rows)));
    }
}

}  // namespace
}  // namespace ulvox
