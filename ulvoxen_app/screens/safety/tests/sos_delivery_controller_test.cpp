// The SOS delivery card's controller: its lines for an SOS to the people
// nearby, to one contact and after a failed read; a receipt outranking a
// read in flight; another batch reading its own messages; the close and the
// end of the SOS.
#include <gtest/gtest.h>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/safety/sos_delivery_controller.h"

namespace ulvox {
namespace {

// The fake source is a set of plain fields which a test fills in before start or before it calls
// the listener. The controller reads them when it is attached and again on stateChanged, and takes
// receipts through statusUpdated, without a new read. Reads are coroutines that a test can hold at
// a gate, which makes it possible to let a receipt overtake one. The expected lines are literal
// English, so the texts are looked up for "en" once and shared.
const AppLocalizations& deliveryTexts() {
    static const AppLocalizations texts = lookupAppLocalizations(LocaleCode::parse(u"en"));
    return texts;
}

class FakeDeliverySource final : public SosDeliverySource {
public:
    std::optional<SosDispatchFeedback> current;
    std::optional<SosBatch> held;
    std::vector<Message> stored;
    std::map<std::string, std::int64_t> relays;
    // When set, a read waits here until the test completes the result, which keeps the read in
    // flight.
    std::optional<SharedResult<void>> hold;
    bool failRead = false;
    int cleared = 0;
    int reads = 0;
    std::vector<std::string> ended;
    // Null while nobody watches. There is room for one listener, so a second watch would take the
    // place of the first.
    SosDeliveryListener* listener = nullptr;

    std::optional<SosDispatchFeedback> feedback() const override { return current; }
    // The feedback is dropped before the listener is told, so a listener that asks again during
    // the call finds none.
    void clearFeedback() override {
        ++cleared;
        current.reset();
        if (listener) listener->stateChanged();
    }
    // Answers for the held batch's own id and for no other, so a wrong id looks like a batch that
    // does not exist.
    std::optional<SosBatch> batch(const std::string& id) const override {
        return held && held->id == id ? held : std::nullopt;
    }
    // The ids are ignored and the whole stored list comes back, so it is up to the controller to
    // match messages to jobs. The read is counted before the gate, so a waiting read already shows
    // in reads.
    QCoro::Task<std::vector<Message>> messagesByIds(std::vector<std::string>) override {
        ++reads;
        if (hold) {
            // The copy keeps the awaited result alive in the coroutine, because a test resets hold
            // while the read is still waiting.
            const SharedResult<void> waiting = *hold;
            co_await waiting;
        }
        if (failRead) throw std::runtime_error("history closed");
        // A copy: co_return of a member would move it out.
        std::vector<Message> list = stored;
        co_return list;
    }
    std::vector<std::shared_ptr<const PrivateGroup>> groups() const override { return {}; }
    std::string localDeviceId() const override { return "me"; }
    // An id without an entry gives nullopt and not zero. The card still shows "0 nearby devices"
    // for it.
    std::optional<std::int64_t> relayCount(const std::string& id) const override {
        const auto found = relays.find(id);
        return found == relays.end() ? std::nullopt : std::optional<std::int64_t>(found->second);
    }
    class Watch final : public SosDeliveryWatch {
    public:
        explicit Watch(FakeDeliverySource& source) : m_source(source) {}
        // Ends the watch by clearing the listener, so the source keeps no pointer to a controller
        // that has gone.
        ~Watch() override { m_source.listener = nullptr; }

    private:
        FakeDeliverySource& m_source;
    };
    std::unique_ptr<SosDeliveryWatch> watch(SosDeliveryListener& told) override {
        listener = &told;
        return std::make_unique<Watch>(*this);
    }
    void endSos(const std::string& id) override { ended.push_back(id); }
};

// The job's id is also the uniqueId of the message sent for it, and the contact serves as both id
// and name.
PendingSos contactJob(const std::string& id, const std::string& contact) {
    PendingSos job{id, "SOS", "Me", PrivateTarget(contact, contact), {}, std::nullopt, false};
    return job;
}

// The sender is "me", the same as localDeviceId(), so the message counts as this device's own SOS.
Message sentSos(const std::string& uniqueId, const std::string& to, bool delivered) {
    Message message;
    message.uniqueId = uniqueId;
    message.sent = true;
    message.sos = true;
    message.fromDeviceId = "me";
    message.toDeviceId = to;
    message.isDelivered = delivered;
    return message;
}

// Without a publicId the SOS has no public part and the card no line about nearby devices. The
// default batch id matches the SosBatch held in the last test.
SosDispatchFeedback feedbackOf(std::vector<PendingSos> jobs, std::optional<std::string> publicId = std::nullopt,
                               std::string batchId = "batch1") {
    SosDispatchFeedback feedback;
    feedback.jobs = std::move(jobs);
    feedback.batchId = std::move(batchId);
    feedback.publicId = std::move(publicId);
    return feedback;
}

class SosDeliveryControllerTest : public test::AsyncTest {
protected:
    void TearDown() override {
        // Destroying the controller first ends its watch before the base class tears down.
        controller.reset();
        test::AsyncTest::TearDown();
    }
    void start() {
        controller = std::make_unique<SosDeliveryController>();
        controller->attach(source, [] { return deliveryTexts(); });
        // Runs the first read to its end, unless the source holds it at the gate.
        settle();
    }
    std::shared_ptr<FakeDeliverySource> source = std::make_shared<FakeDeliverySource>();
    std::unique_ptr<SosDeliveryController> controller;
};

// Jobs give a "Received by" line and a publicId gives a "Taken over by" line. A message counts
// when its id, its addressee and its delivery all fit: m1 delivered to bo leaves ada's job at 0 of
// 1. An unsettled SOS or a failed read adds a line below the count and does not replace it.
TEST_F(SosDeliveryControllerTest, LinesOfEachKindOfSos) {
    struct Case {
        const char* name;
        SosDispatchFeedback feedback;
        std::vector<Message> stored;
        std::map<std::string, std::int64_t> relays;
        bool failRead;
        QStringList lines;
    };
    SosDispatchFeedback unsettled = feedbackOf({contactJob("m1", "ada")});
    unsettled.unsettled = true;
    const std::vector<Case> cases = {
        {"people nearby only, not yet taken over", feedbackOf({}, "pub1"), {}, {}, false,
         {QStringLiteral("Taken over by 0 nearby devices")}},
        {"people nearby only, one relay", feedbackOf({}, "pub1"), {}, {{"pub1", 1}}, false,
         {QStringLiteral("Taken over by one nearby device")}},
        {"one contact, delivered", feedbackOf({contactJob("m1", "ada")}), {sentSos("m1", "ada", true)}, {}, false,
         {QStringLiteral("Received by 1 of 1 contact")}},
        {"one contact, not yet", feedbackOf({contactJob("m1", "ada")}), {sentSos("m1", "ada", false)}, {}, false,
         {QStringLiteral("Received by 0 of 1 contact")}},
        {"addressed to another contact", feedbackOf({contactJob("m1", "ada")}), {sentSos("m1", "bo", true)}, {},
         false, {QStringLiteral("Received by 0 of 1 contact")}},
        {"partial failure", unsettled, {}, {}, false,
         {QStringLiteral("Received by 0 of 1 contact"),
          QStringLiteral("Part of the SOS could not be sent. Check your conversations.")}},
        {"a failed read", feedbackOf({contactJob("m1", "ada")}), {}, {}, true,
         {QStringLiteral("Received by 0 of 1 contact"), QStringLiteral("Something went wrong. Please try again.")}},
    };
    for (const Case& row : cases) {
        source = std::make_shared<FakeDeliverySource>();
        source->current = row.feedback;
        source->stored = row.stored;
        source->relays = row.relays;
        source->failRead = row.failRead;
        start();
        EXPECT_TRUE(controller->shown()) << row.name;
        EXPECT_EQ(controller->lines(), row.lines) << row.name;
        // The title goes on with a time, so its beginning alone is compared.
        EXPECT_TRUE(controller->title().startsWith(QStringLiteral("SOS sent at "))) << row.name;
        controller.reset();
    }
}

TEST_F(SosDeliveryControllerTest, AReceiptDuringARefreshWins) {
    source->current = feedbackOf({contactJob("m1", "ada")});
    source->stored = {sentSos("m1", "ada", false)};
    // The gate stops the first read, whose list still has m1 as undelivered. The receipt moves the
    // line to 1 of 1 at once, and the old list would take it back to 0 of 1 if it were applied on
    // arrival.
    SharedResult<void> gate;
    source->hold = gate;
    start();
    ASSERT_EQ(source->reads, 1);
    ASSERT_NE(source->listener, nullptr);
    source->listener->statusUpdated(sentSos("m1", "ada", true));
    EXPECT_EQ(controller->lines(), QStringList{QStringLiteral("Received by 1 of 1 contact")});
    // Later reads no longer wait, while the one in flight holds its own copy of the gate.
    source->hold.reset();
    gate.complete();
    settle();
    EXPECT_EQ(controller->lines(), QStringList{QStringLiteral("Received by 1 of 1 contact")})
        << "the older read is dropped";
    source->listener->statusUpdated(sentSos("other", "bo", true));
    EXPECT_EQ(controller->counts().received.size(), 1u) << "a message of no job changes nothing";
}

// The feedback and the messages are replaced before the listener is told, since the controller
// reads them in response. The receipt for m1 must not carry over: batch2 starts at 0 of 1.
TEST_F(SosDeliveryControllerTest, AnotherBatchReadsItsOwnMessages) {
    source->current = feedbackOf({contactJob("m1", "ada")});
    source->stored = {sentSos("m1", "ada", true)};
    start();
    ASSERT_EQ(controller->counts().received.size(), 1u);
    source->current = feedbackOf({contactJob("m2", "bo")}, std::nullopt, "batch2");
    source->stored = {sentSos("m2", "bo", false)};
    source->listener->stateChanged();
    settle();
    EXPECT_EQ(source->reads, 2);
    EXPECT_EQ(controller->lines(), QStringList{QStringLiteral("Received by 0 of 1 contact")});
}

TEST_F(SosDeliveryControllerTest, CloseEndAndTheEndedBatch) {
    source->current = feedbackOf({}, "pub1");
    SosBatch batch;
    batch.id = "batch1";
    source->held = batch;
    start();
    EXPECT_TRUE(controller->canEnd());
    EXPECT_TRUE(controller->endLines().isEmpty());
    controller->end();
    EXPECT_EQ(source->ended, std::vector<std::string>{"batch1"});

    SosBatchClosure closure;
    closure.status = AuthorUpdateStatus::falseAlarm;
    closure.publicId = "end1";
    closure.publicAdmitted = true;
    batch.closure = closure;
    // The source has its own copy of the batch, so the closure has to be assigned to it again. No
    // stateChanged follows, so canEnd and endLines must look at the source when they are called.
    source->held = batch;
    source->relays = {{"end1", 2}};
    EXPECT_FALSE(controller->canEnd());
    // The relay count comes from the closure's publicId, "end1" with 2, and not from the SOS's own
    // "pub1".
    EXPECT_EQ(controller->endLines(), (QStringList{QStringLiteral("Author\u2019s update"), QStringLiteral("False alarm"),
                                                   QStringLiteral("Taken over by 2 nearby devices")}));
    controller->end();
    EXPECT_EQ(source->ended.size(), 1u) << "an ended batch is not ended again";

    source->held.reset();
    EXPECT_FALSE(controller->canEnd()) << "no batch of that id: nothing";
    controller->close();
    // Closing the card clears the feedback at the source, and the card is hidden because none is
    // left.
    EXPECT_EQ(source->cleared, 1);
    EXPECT_FALSE(controller->shown());
}

}  // namespace
}  // namespace ulvox
