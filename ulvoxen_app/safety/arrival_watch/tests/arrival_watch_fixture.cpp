/*
 * Builds the watcher's alarm, inbox and ingress over one database and feature store, with all
 * clocks derived from the same virtual timers. makeInbox makes an alarm when there is none, and
 * makeIngress takes whatever inbox exists, so tests call them in that order. Rows enter through
 * queue in a transaction and are read back through the store, past the services. Since timers and
 * coroutines run separately, the helpers settle the loop after moving time or awaiting work.
 * Closing goes the other way round, from ingress to database.
 */
#include "ulvoxen_app/safety/arrival_watch/tests/arrival_watch_fixture.h"

#include <QCoreApplication>
#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/safety/arrival_ingress.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_alarm_ledger.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox::arrival::test {

std::optional<ArrivalGroupStanding> FakeFacts::group(const std::string& groupId, const std::string& author) const {
    const auto found = groups.find(groupId);
    if (found == groups.end()) return std::nullopt;
    // A copy, so that clearing flags for one question leaves the stored standing as it was.
    auto standing = found->second.second;
    // After addGroup for g1 and ann, asking about bob yields the same group with both author flags
    // false, while an unknown group yields no standing at all.
    if (author != found->second.first) {
        standing.authorJoined = false;
        standing.authorInRoster = false;
    }
    return standing;
}

void FakeFacts::addGroup(const std::string& groupId, const std::string& author) {
    // Adding a group again replaces its author and standing.
    groups[groupId] = {author, ArrivalGroupStanding{true, false, true, true, true}};
}

QCoro::Task<Value> FakeChannel::invoke(std::string method, ValueMap arguments) {
    // Noted before the failure check, so a call that throws is still found in calls.
    calls.push_back({method, arguments});
    if (fail) throw StateError("No native handler");
    const auto found = answers.find(method);
    co_return found == answers.end() ? Value() : found->second;
}

ArrivalWatchTest::ArrivalWatchTest() = default;
ArrivalWatchTest::~ArrivalWatchTest() = default;

void ArrivalWatchTest::SetUp() {
    database = std::shared_ptr<DatabaseService>(openService().release());
    store = std::make_shared<FeatureStore>(*database);
    // As the installer does: stored check-ins queue, erasures take their rows.
    ArrivalIngress::attach(*database);
}

// The services close while the database can still take their last writes. The store refers to the
// database and so goes before it.
void ArrivalWatchTest::TearDown() {
    closeAll();
    settle();
    store.reset();
    if (database) run(database->closeAndWait());
    database.reset();
    // Deletes objects handed to deleteLater now; they would otherwise wait for an event loop that
    // may not turn again before the base tears down.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    StorageTest::TearDown();
}

void ArrivalWatchTest::advance(std::chrono::milliseconds duration) {
    // Fires the timers that fall due; the coroutines they wake get their turn in settle.
    timers.advance(duration);
    settle();
}

bool ArrivalWatchTest::finish(const std::optional<SharedResult<void>>& running) {
    if (!running) return false;
    // Covers just the work passed in. Work that starts as a result of it needs another call with a
    // fresh value.
    run(ulvox::test::awaitResult(*running));
    settle();
    return true;
}

// Closes users before what they use: the ingress holds the inbox, and the inbox holds the alarm.
// Each pointer is cleared after its close, so a test may call this itself and TearDown can call it
// again.
void ArrivalWatchTest::closeAll() {
    if (ingress) run(ingress->onClose());
    ingress.reset();
    if (inbox) run(inbox->onClose());
    inbox.reset();
    if (alarm) run(alarm->close());
    alarm.reset();
}

std::shared_ptr<PlatformArrivalAlarm> ArrivalWatchTest::makeAlarm(AlarmPlatform platform) {
    PlatformArrivalAlarm::Inputs inputs;
    inputs.platform = platform;
    inputs.now = [this] { return now(); };
    inputs.show = [this](std::optional<Value> presentation) -> QCoro::Task<void> {
        // Counts down per attempt: with showFailures at 2, two showings throw and leave nothing in
        // shown, and the third is recorded.
        if (showFailures > 0) {
            --showFailures;
            throw StateError("Notifications unavailable");
        }
        shown.push_back(std::move(presentation));
        co_return;
    };
    inputs.owner = [] { return std::string("owner-1"); };
    inputs.title = [] { return std::string("Arrival not confirmed"); };
    inputs.body = [] { return std::string("Open Ulvoxen to see whose check-in is overdue and what to do."); };
    inputs.channelName = [] { return std::string("Let my contacts know if I don't arrive"); };
    inputs.channelDescription = [] { return std::string("Local reminders for arrivals entrusted to this device."); };
    inputs.timers = &timers;
    inputs.channel = channel;
    // The ledger lives in the store, not in the alarm, so an alarm made later finds what an
    // earlier one kept.
    inputs.ledger = std::make_shared<FeatureArrivalAlarmLedger>(store, kWatchAlarmNamespace);
    inputs.bootClock = bootClock;
    inputs.warn = [this](const std::string& text) { warnings.push_back(text); };
    // Replaces the member without closing the alarm before it. An inbox built earlier keeps the
    // old one.
    alarm = std::make_shared<PlatformArrivalAlarm>(std::move(inputs));
    return alarm;
}

std::shared_ptr<ArrivalInboxService> ArrivalWatchTest::makeInbox(bool init) {
    // An alarm the test made beforehand, for instance for another platform, is kept and used.
    if (!alarm) makeAlarm();
    ArrivalInboxService::Inputs inputs;
    inputs.store = store;
    inputs.now = [this] { return now(); };
    inputs.policy = policy;
    inputs.alarm = alarm;
    inputs.timers = &timers;
    inputs.warn = [this](const std::string& text) { warnings.push_back(text); };
    inbox = std::make_shared<ArrivalInboxService>(std::move(inputs));
    if (init) inbox->onInit();
    // Waits for the stored entries to load, so a test can read arrivals or entries as soon as it
    // has the inbox.
    run(ulvox::test::awaitResult(inbox->ready()));
    return inbox;
}

std::shared_ptr<ArrivalIngressService> ArrivalWatchTest::makeIngress(bool init) {
    ArrivalIngressService::Inputs inputs;
    inputs.database = database;
    inputs.store = store;
    // Copied as it stands, null if makeInbox has not run.
    inputs.inbox = inbox;
    inputs.timers = &timers;
    inputs.warn = [this](const std::string& text) { warnings.push_back(text); };
    ingress = std::make_shared<ArrivalIngressService>(std::move(inputs));
    if (init) {
        ingress->onInit();
        // Lets a first pass started by onInit come to rest, so that it does not mix with what the
        // test does next.
        settle();
    }
    return ingress;
}

std::string ArrivalWatchTest::checkInId(int number) {
    std::string digits = std::to_string(number);
    // Pads to twenty digits, so 1 becomes trip, nineteen zeros and a 1. An int has far fewer
    // digits, so the subtraction cannot wrap.
    return "trip" + std::string(20 - digits.size(), '0') + digits;
}

ArrivalCheckIn ArrivalWatchTest::checkIn(int number, std::int64_t revision, std::int64_t seconds, ArrivalState state) {
    // Seconds count for an active check-in alone; for another state they are dropped to 0 whatever
    // the caller passed.
    return ArrivalCheckIn(checkInId(number), revision, state, state == ArrivalState::active ? seconds : 0);
}

ArrivalOrigin ArrivalWatchTest::privateOrigin(const std::string& author, const std::string& messageId) {
    // Both group fields stay empty, which is what marks the origin as private.
    return ArrivalOrigin{author, "Name of " + author, std::nullopt, std::nullopt, messageId};
}

ArrivalOrigin ArrivalWatchTest::groupOrigin(const std::string& author, const std::string& groupId,
                                            const std::string& postId) {
    return ArrivalOrigin{author, "Name of " + author, groupId, "Hikers", postId};
}

void ArrivalWatchTest::queue(const ArrivalOrigin& origin, const ArrivalCheckIn& update) {
    // Captures copies, so the work does not depend on the caller's objects. If record throws, as
    // it does when the queue is full, commit is not reached, no row is left, and the error comes
    // out of run to the test.
    run(database->run([origin, update](SqlDatabase& connection) {
        SqlTransaction transaction(connection);
        ArrivalIngress::record(transaction, origin.author, origin.authorName, origin.contentId.value_or(""), update,
                               1000, origin.groupId, origin.groupName);
        transaction.commit();
        return 0;
    }));
}

std::vector<std::string> ArrivalWatchTest::ingressRows() {
    std::vector<std::string> ids;
    // Lists the stored rows themselves, so rows the ingress cannot read are included.
    for (const auto& record : run(store->list(std::string(ArrivalIngress::kNamespace)))) ids.push_back(record.id);
    return ids;
}

std::vector<std::string> ArrivalWatchTest::inboxRows() {
    std::vector<std::string> ids;
    // Reads the inbox's rows from the store, to be compared with the entries it holds in memory.
    for (const auto& record : run(store->list(ArrivalInboxService::kNamespace))) ids.push_back(record.id);
    return ids;
}

}  // namespace ulvox::arrival::test
