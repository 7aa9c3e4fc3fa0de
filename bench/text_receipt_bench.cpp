// A private text from the message service's sendMessage on A to its
// delivered receipt stored on A, between two whole devices of the test bed
// joined by a direct session over loopback WebSocket (out of radio range,
// so never the paced radio), every service on the system timer factory and
// the system wall clock, against the raw cost of the same work in the same
// run (bench/bound_ratio.h):
//
// - ours: sendMessage (the text stored on A, handed to the transport, sent
//   over the session's committed channel), B's receive (checks, the row
//   stored, the delivered receipt queued and flushed over the session), and
//   A's acknowledgement applied to its stored row;
// - bound: two secure-session records of the sizes the text and the receipt
//   took on the session (a connected pair over an in-memory link, as the
//   session benchmark sets it up), plus three durable raw writes into two
//   encrypted histories keyed and configured as the service's: the row
//   stored on A, the row stored on B, and A's row marked delivered.
//
// Each side's fsync and fdatasync calls are counted per text (both devices'
// storage workers included): what a durable path mostly waits for. Also per
// text, what the hops of ours cost in turns: the jobs both histories ran on
// their storage workers, the wake-ups queued to the event loop by awaits
// that finished, and every event the loop thread handled.
//
// The record sizes are the largest packet each side received while one text
// went and its receipt came back before the timing starts.
//
// With lists: the same text and bound, each device's history first holding
// 100,000 messages in 1,000 other private conversations, and each device's
// conversation list attached as the application attaches it (its summaries
// following the history's changes, each change of rows turned into the
// list's summaries as the devices controller turns them). Ours then ends once both lists have settled as well.
//
// A second benchmark sends 10, 100 and 1,000 texts at once: what each costs
// per delivered text, how many the contact's cap refused, how long their
// callers waited for that answer and the first text for its receipt.
//
// Each runs in both journals of the history (journal_arms.h, the last
// argument): 0 the rollback journal the history wrote through before, 1 the
// write-ahead log it writes through now; both devices and the bound's raw
// histories take the arm, so each arm's ratio compares like with like.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>
#include <QEvent>
#include <QEventLoop>
#include <QObject>

#include "bench/app_bench_support.h"
#include "bench/bound_ratio.h"
#include "bench/session_pair_support.h"
#include "bench/journal_arms.h"
#include "bench/sync_counter.h"
#include "ulvox_async/event_loop_posts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/devices/conversation_summary_feed.h"
#include "ulvoxen_app/devices/devices_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/messaging/private_ack_service.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/history_schema.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/testing/bed/direct_connection.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_devices.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::text_receipt_bench {

using namespace std::chrono_literals;
using bench::spinUntil;

constexpr const char* kText = "Meet at the water point at nine; bring the blue bag.";

// Two messaging devices on real time, joined by a direct session.
struct DirectPair {
    DirectPair() {
        giveConnectionRegistries(bed);
        bed.extendDevice = [this, before = std::move(bed.extendDevice)](
                               TestbedDevice& device, transport::TransportDependencies& dependencies) {
            before(device, dependencies);
            dependencies.timers = &timers;
            dependencies.wallClock = &ProtocolClock::systemWallClock;
        };
        bed.addDevices({"A", "B"});
        bed.setInRange("A", "B", false);
        for (TestbedDevice* device : bed.devices()) {
            messaging.push_back(joinMessaging(*device, timers));
            bed.start(*device);
        }
        QObject::connect(messaging[0].acks->streams().get(), &AckServiceStreams::messageStatusUpdates,
                         [this](const Message& message) {
                             if (message.status == MessageStatus::delivered) delivered.insert(message.uniqueId);
                         });
        const auto joined = [this] {
            return endpoint("A", "B").starts_with("lan:") && endpoint("B", "A").starts_with("lan:");
        };
        ready = spinUntil(joined, 20s) || connectDirectly(bed, bed.device("A"), bed.device("B"), joined);
    }

    std::string id(const char* name) { return bed.device(name).identity().id(); }
    std::string endpoint(const char* on, const char* peer) {
        return connectionRegistry(bed.device(on))->getEndpointId(id(peer)).value_or("");
    }
    // The syncs the device's history worker has made so far (a job on that
    // worker reads its count): each device's own share of ours.
    std::uint64_t historySyncs(const char* name) {
        auto reading = SharedResult<std::uint64_t>::fromTask(
            bed.device(name).database().run([](SqlDatabase&) { return bench::syncCallsOnThisThread(); }));
        spinUntil([&] { return reading.isFinished(); }, 20s);
        return reading.isFinished() && !reading.isFailed() ? reading.value() : 0;
    }
    // Puts the device's history in the journal arm, as a job of its worker.
    bool useJournal(const char* name, std::int64_t arm) {
        auto switching = SharedResult<void>::fromTask(bed.device(name).database().run(bench::JournalJob{arm}));
        spinUntil([&] { return switching.isFinished(); }, 20s);
        return switching.isFinished() && !switching.isFailed();
    }
    SecureSession* session(const char* on, const char* peer) {
        return bed.device(on).transport().directSessions().session(endpoint(on, peer));
    }

    // One text from A until its delivered receipt is stored on A.
    bool textToReceipt() {
        auto sending = SharedResult<std::optional<Message>>::fromTask(
            messaging[0].messages->sendMessage(kText, id("B"), "B", PrivateSendOptions{}));
        return spinUntil(
                   [&] {
                       if (!sending.isFinished()) return false;
                       if (sending.isFailed()) return true;
                       const std::optional<Message> sent = sending.value();
                       return !sent || delivered.contains(sent->uniqueId);
                   },
                   20s) &&
               !sending.isFailed() && sending.value().has_value();
    }

    struct QueuedOutcome {
        std::size_t delivered = 0;
        std::size_t failed = 0;
        bool settled = false;
        // From the first send: until every caller had its answer (a refused
        // text's at its store, a sent one's once it went), and until the
        // first text was delivered.
        std::chrono::duration<double, std::milli> everyAnswer{};
        std::chrono::duration<double, std::milli> firstDelivered{};
    };
    // `count` texts sent from A at once, until each one's receipt is stored
    // or its send answered it failed (the texts above the contact's cap).
    QueuedOutcome queuedTexts(std::size_t count) {
        std::vector<SharedResult<std::optional<Message>>> sending;
        sending.reserve(count);
        for (std::size_t index = 0; index < count; ++index) {
            sending.push_back(SharedResult<std::optional<Message>>::fromTask(
                messaging[0].messages->sendMessage(kText, id("B"), "B", PrivateSendOptions{})));
        }
        const auto start = std::chrono::steady_clock::now();
        const std::size_t deliveredBefore = delivered.size();
        std::size_t unanswered = 0;
        std::optional<std::chrono::steady_clock::time_point> everyAnswer;
        std::optional<std::chrono::steady_clock::time_point> firstDelivered;
        QueuedOutcome outcome;
        outcome.settled = spinUntil(
            [&] {
                // Kept cheap beside what is timed: the first caller still
                // waiting moves on, and the scan below stops at the first
                // text not settled yet.
                const auto now = std::chrono::steady_clock::now();
                while (unanswered < count && sending[unanswered].isFinished()) ++unanswered;
                if (!everyAnswer && unanswered == count) everyAnswer = now;
                if (!firstDelivered && delivered.size() > deliveredBefore) firstDelivered = now;
                outcome = {};
                for (const auto& each : sending) {
                    if (!each.isFinished()) return false;
                    if (each.isFailed() || !each.value()) return true;
                    const Message& sent = *each.value();
                    if (delivered.contains(sent.uniqueId)) {
                        ++outcome.delivered;
                    } else if (sent.status == MessageStatus::failed) {
                        ++outcome.failed;
                    } else {
                        return false;
                    }
                }
                return true;
            },
            300s);
        outcome.settled = outcome.settled && outcome.delivered + outcome.failed == count;
        if (everyAnswer) outcome.everyAnswer = *everyAnswer - start;
        if (firstDelivered) outcome.firstDelivered = *firstDelivered - start;
        return outcome;
    }

    SystemTimerFactory timers;
    TransportTestbed bed;
    std::vector<MessagingDevice> messaging;
    std::set<std::string> delivered;
    bool ready = false;
};

// Counts every event the loop thread's objects receive while installed.
class LoopEventCount : public QObject {
public:
    LoopEventCount() { QCoreApplication::instance()->installEventFilter(this); }
    ~LoopEventCount() override { QCoreApplication::instance()->removeEventFilter(this); }
    bool eventFilter(QObject*, QEvent*) override {
        ++events;
        return false;
    }
    std::uint64_t events = 0;
};

// --- the bound -------------------------------------------------------------------

// One record each way, each delivered before the next goes.
void exchange(bench::ConnectedSessionPair& pair, const Bytes& text, const Bytes& receipt) {
    const std::size_t bobTarget = pair.atBob + 1;
    [[maybe_unused]] auto out = pair.alice->send(text);
    spinUntil([&] { return pair.atBob >= bobTarget; }, 20s);
    const std::size_t aliceTarget = pair.atAlice + 1;
    [[maybe_unused]] auto back = pair.bob->send(receipt);
    spinUntil([&] { return pair.atAlice >= aliceTarget; }, 20s);
}

Bytes rawKey() {
    Bytes key(32);
    for (std::size_t index = 0; index < key.size(); ++index) key[index] = static_cast<std::uint8_t>(index * 5 + 9);
    return key;
}

constexpr const char* kRawInsert =
    "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, message, dateTime, "
    "status, uniqueId, createdAt, updatedAt, messageType, isDelivered, isRead, retryCount, historyOnly, sos, ptt) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, 'text', 0, 0, 0, 0, 0, 0)";

// An encrypted history keyed and configured as the service's (its commits
// sync), with the same schema, and one prepared INSERT of a message row.
struct RawHistory {
    RawHistory(const std::string& path, std::int64_t journalArm) : database(SqlDatabase::open(path)) {
        database->execute("PRAGMA cipher_log_level = NONE");
        database->applyKey(rawKey());
        database->execute("PRAGMA temp_store = MEMORY");
        bench::useJournal(*database, journalArm);
        SqlTransaction transaction(*database);
        HistorySchema::createTables(*database);
        database->setUserVersion(HistorySchema::kVersion);
        transaction.commit();
        sqlite3_prepare_v2(database->handle(), kRawInsert, -1, &statement, nullptr);
        sqlite3_prepare_v2(database->handle(),
                           "UPDATE messages SET status = 'delivered', isDelivered = 1, "
                           "deliveredAt = '2026-12-17T12:00:01.000' WHERE uniqueId = ?1",
                           -1, &deliver, nullptr);
    }
    ~RawHistory() {
        sqlite3_finalize(statement);
        sqlite3_finalize(deliver);
    }

    void insert(bool sent, const std::string& uniqueId) {
        const auto text = [this](int index, const std::string& value) {
            sqlite3_bind_text64(statement, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        };
        sqlite3_bind_int64(statement, 1, sent ? 1 : 0);
        text(2, "b-device");
        text(3, "B");
        text(4, "a-device");
        text(5, "A");
        text(6, kText);
        text(7, "2026-12-17T12:00:00.000");
        text(8, sent ? "sent" : "delivered");
        text(9, uniqueId);
        text(10, "2026-12-17T12:00:00.000");
        if (sqlite3_step(statement) != SQLITE_DONE) std::abort();
        sqlite3_reset(statement);
    }

    void markDelivered(const std::string& uniqueId) {
        sqlite3_bind_text64(deliver, 1, uniqueId.data(), uniqueId.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        if (sqlite3_step(deliver) != SQLITE_DONE) std::abort();
        sqlite3_reset(deliver);
    }

    std::unique_ptr<SqlDatabase> database;
    sqlite3_stmt* statement = nullptr;
    sqlite3_stmt* deliver = nullptr;
};

// The two devices with one text already delivered, and the bound's side:
// two connected sessions and two raw histories, a text and a receipt of the
// sizes the devices' first text took on their session.
struct TextRoad {
    // Empty when set-up failed: `state` then carries the reason.
    // The journal arm (journal_arms.h) is the benchmark's last argument: both
    // devices' histories and the bound's raw histories write through it.
    static std::unique_ptr<TextRoad> prepare(benchmark::State& state, std::int64_t journalArm) {
        auto road = std::make_unique<TextRoad>(journalArm);
        if (!road->pair.ready) {
            state.SkipWithError("the two devices never joined by a direct session");
            return nullptr;
        }
        if (!road->pair.useJournal("A", journalArm) || !road->pair.useJournal("B", journalArm)) {
            state.SkipWithError("a device's history did not take the journal");
            return nullptr;
        }
        state.SetLabel(bench::journalArmName(journalArm));
        QObject::connect(
            road->pair.session("B", "A"), &SecureSession::packetReceived,
            [&road = *road](const Bytes& packet) { road.textBytes = std::max(road.textBytes, packet.size()); });
        QObject::connect(
            road->pair.session("A", "B"), &SecureSession::packetReceived,
            [&road = *road](const Bytes& packet) { road.receiptBytes = std::max(road.receiptBytes, packet.size()); });
        if (!road->pair.textToReceipt() || road->textBytes == 0 || road->receiptBytes == 0) {
            state.SkipWithError("the first text never ended delivered");
            return nullptr;
        }
        if (!road->sessions.connected()) {
            state.SkipWithError("the bound's sessions did not connect");
            return nullptr;
        }
        road->text = crypto::randomBytes(road->textBytes);
        road->receipt = crypto::randomBytes(road->receiptBytes);
        return road;
    }

    // The bound of one text: its records both ways, its row at each end and
    // the sender's row marked delivered.
    void boundText() {
        exchange(sessions, text, receipt);
        const std::string uniqueId = "raw-" + std::to_string(rows++);
        atA.insert(true, uniqueId);
        atB.insert(false, uniqueId);
        atA.markDelivered(uniqueId);
    }

    explicit TextRoad(std::int64_t journalArm)
        : atA(folder.file("a.db"), journalArm), atB(folder.file("b.db"), journalArm) {}

    DirectPair pair;
    std::size_t textBytes = 0;
    std::size_t receiptBytes = 0;
    bench::ConnectedSessionPair sessions;
    Bytes text;
    Bytes receipt;
    bench::TempFolder folder;
    RawHistory atA;
    RawHistory atB;
    std::size_t rows = 0;
};

void BM_TextToDeliveredReceipt(benchmark::State& state) {
    const auto road = TextRoad::prepare(state, state.range(0));
    if (!road) return;
    bool lost = false;
    std::uint64_t oursSyncs = 0;
    std::uint64_t boundSyncs = 0;
    const std::uint64_t senderBefore = road->pair.historySyncs("A");
    const std::uint64_t recipientBefore = road->pair.historySyncs("B");
    const auto storageJobs = [&road] {
        return road->pair.bed.device("A").database().connection().submittedJobs() +
               road->pair.bed.device("B").database().connection().submittedJobs();
    };
    std::uint64_t jobs = 0;
    std::uint64_t wakes = 0;
    LoopEventCount loopEvents;
    std::uint64_t events = 0;
    bench::runAgainstBound(
        state,
        [&] {
            const auto syncs = bench::syncCalls();
            const auto jobsBefore = storageJobs();
            const auto wakesBefore = postedToEventLoop();
            const auto eventsBefore = loopEvents.events;
            lost = !road->pair.textToReceipt() || lost;
            events += loopEvents.events - eventsBefore;
            wakes += postedToEventLoop() - wakesBefore;
            jobs += storageJobs() - jobsBefore;
            oursSyncs += bench::syncCalls() - syncs;
        },
        [&] {
            const auto syncs = bench::syncCalls();
            road->boundText();
            boundSyncs += bench::syncCalls() - syncs;
        });
    if (lost) state.SkipWithError("a text never ended delivered");
    const double texts = static_cast<double>(state.iterations());
    state.counters["ours_syncs_per_text"] = static_cast<double>(oursSyncs) / texts;
    state.counters["bound_syncs_per_text"] = static_cast<double>(boundSyncs) / texts;
    state.counters["sender_syncs_per_text"] =
        static_cast<double>(road->pair.historySyncs("A") - senderBefore) / texts;
    state.counters["recipient_syncs_per_text"] =
        static_cast<double>(road->pair.historySyncs("B") - recipientBefore) / texts;
    state.counters["storage_jobs_per_text"] = static_cast<double>(jobs) / texts;
    state.counters["queued_wakes_per_text"] = static_cast<double>(wakes) / texts;
    state.counters["loop_events_per_text"] = static_cast<double>(events) / texts;
    state.counters["text_bytes"] = static_cast<double>(road->textBytes);
    state.counters["receipt_bytes"] = static_cast<double>(road->receiptBytes);
}
BENCHMARK(BM_TextToDeliveredReceipt)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(1)->Iterations(200);

// --- with both conversation lists attached ------------------------------------------

constexpr int kListConversations = 1000;
constexpr int kListMessages = 100'000;

// A history's earlier life: texts with 1,000 others, the newest few unread.
struct EarlierHistoryJob {
    std::string me;
    MessageInsertContext context;

    void operator()(SqlDatabase& database) const {
        SqlTransaction transaction(database);
        for (int index = 0; index < kListMessages; ++index) {
            Message message;
            const std::string partner = "earlier-" + std::to_string(10000 + index % kListConversations);
            message.sent = index % 2 == 0;
            message.fromDeviceId = message.sent ? me : partner;
            message.toDeviceId = message.sent ? partner : me;
            message.fromDisplayName = message.sent ? "Me" : "Earlier";
            message.toDisplayName = message.sent ? "Earlier" : "Me";
            message.message = "Earlier text " + std::to_string(index) + ": the water point opens at nine.";
            message.uniqueId = "earlier-" + me + "-" + std::to_string(index);
            message.dateTime = MessageTime(std::chrono::seconds(1'700'000'000 + index));
            message.status = MessageStatus::delivered;
            message.isRead = index < kListMessages - 3 * kListConversations;
            MessageRows::insertInJob(database, message, context);
        }
        transaction.commit();
    }
};

// A device's conversation list as the application attaches it.
struct AttachedList {
    AttachedList(TestbedDevice& device, std::string me)
        : feed(device.services().read<MessageRepository>(), [me] { return me; }) {
        QObject::connect(&feed, &ConversationSummaryFeed::rowsChanged, [this](const std::vector<std::string>& partners) {
            const auto start = std::chrono::steady_clock::now();
            if (partners.empty()) {
                known = KnownDeviceSummaries::of(feed.rows());
            } else {
                known.update(feed.rows(), partners);
            }
            buildTime += std::chrono::steady_clock::now() - start;
            ++builds;
        });
        feed.follow([this](const std::string&) { failed = true; });
    }
    ~AttachedList() { bench::runOnLoop(feed.close()); }

    ConversationSummaryFeed feed;
    KnownDeviceSummaries known;
    std::uint64_t builds = 0;
    std::chrono::steady_clock::duration buildTime{};
    bool failed = false;
};

void BM_TextToDeliveredReceiptWithLists(benchmark::State& state) {
    const auto road = TextRoad::prepare(state, state.range(0));
    if (!road) return;
    std::vector<std::unique_ptr<AttachedList>> lists;
    for (const char* name : {"A", "B"}) {
        TestbedDevice& device = road->pair.bed.device(name);
        MessageInsertContext context;
        context.createdAt = device.database().messageCreationTimestamp();
        auto filling = SharedResult<void>::fromTask(device.database().run(EarlierHistoryJob{road->pair.id(name), context}));
        spinUntil([&] { return filling.isFinished(); }, 300s);
        if (!filling.isFinished() || filling.isFailed()) {
            state.SkipWithError("a device's earlier history was not stored");
            return;
        }
        lists.push_back(std::make_unique<AttachedList>(device, road->pair.id(name)));
        auto loading = SharedResult<void>::fromTask(lists.back()->feed.load());
        spinUntil([&] { return loading.isFinished(); }, 60s);
        if (!loading.isFinished() || loading.isFailed() ||
            lists.back()->feed.rows().size() != static_cast<std::size_t>(kListConversations + 1)) {
            state.SkipWithError("a device's list did not show its conversations");
            return;
        }
    }
    const auto settled = [&lists] {
        return std::all_of(lists.begin(), lists.end(), [](const auto& list) { return list->feed.isSettled(); });
    };
    bool lost = false;
    std::uint64_t oursSyncs = 0;
    std::uint64_t builds = 0;
    const auto buildTimeBefore = lists[0]->buildTime + lists[1]->buildTime;
    bench::runAgainstBound(
        state,
        [&] {
            const auto syncs = bench::syncCalls();
            const auto buildsBefore = lists[0]->builds + lists[1]->builds;
            lost = !road->pair.textToReceipt() || !spinUntil(settled, 60s) || lost;
            builds += lists[0]->builds + lists[1]->builds - buildsBefore;
            oursSyncs += bench::syncCalls() - syncs;
        },
        [&] { road->boundText(); });
    if (lost) state.SkipWithError("a text never ended delivered, or a list never settled");
    if (lists[0]->failed || lists[1]->failed) state.SkipWithError("a list's reload failed");
    const double texts = static_cast<double>(state.iterations());
    state.counters["ours_syncs_per_text"] = static_cast<double>(oursSyncs) / texts;
    state.counters["list_builds_per_text"] = static_cast<double>(builds) / texts;
    // Of ours, the time both lists spent turning their rows into summaries.
    state.counters["list_build_us_per_text"] =
        std::chrono::duration<double, std::micro>(lists[0]->buildTime + lists[1]->buildTime - buildTimeBefore).count() /
        texts;
    state.counters["messages_per_history"] = static_cast<double>(kListMessages);
}
BENCHMARK(BM_TextToDeliveredReceiptWithLists)->Unit(benchmark::kMillisecond)->Arg(1)->Iterations(100);

// 10, 100 and 1,000 texts sent at once, to each one delivered or refused at
// the contact's cap of undelivered texts, against the bound of one text (as
// above) once per text. Counted: the texts delivered and refused per run,
// and ours per delivered text, which should stay flat as the queue grows.
void BM_QueuedTexts(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto road = TextRoad::prepare(state, state.range(1));
    if (!road) return;
    bool unsettled = false;
    std::size_t delivered = 0;
    std::size_t refused = 0;
    std::uint64_t oursSyncs = 0;
    std::chrono::duration<double, std::milli> everyAnswer{};
    std::chrono::duration<double, std::milli> firstDelivered{};
    const std::uint64_t senderBefore = road->pair.historySyncs("A");
    const std::uint64_t recipientBefore = road->pair.historySyncs("B");
    bench::PairedRun paired;
    paired.run(
        state,
        [&] {
            const auto syncs = bench::syncCalls();
            const auto outcome = road->pair.queuedTexts(count);
            unsettled = unsettled || !outcome.settled;
            delivered += outcome.delivered;
            refused += outcome.failed;
            everyAnswer += outcome.everyAnswer;
            firstDelivered += outcome.firstDelivered;
            oursSyncs += bench::syncCalls() - syncs;
        },
        [&] {
            for (std::size_t index = 0; index < count; ++index) road->boundText();
        });
    if (unsettled) state.SkipWithError("a queued text was neither delivered nor refused");
    const double runs = static_cast<double>(state.iterations());
    const auto millis = [](bench::PairedRun::Clock::duration total, double units) {
        return units <= 0.0 ? 0.0 : std::chrono::duration<double, std::milli>(total).count() / units;
    };
    state.counters["delivered_per_run"] = static_cast<double>(delivered) / runs;
    state.counters["refused_per_run"] = static_cast<double>(refused) / runs;
    state.counters["ours_ms_per_delivered"] = millis(paired.oursTime, static_cast<double>(delivered));
    state.counters["bound_ms_per_text"] = millis(paired.boundTime, runs * static_cast<double>(count));
    // Per run: how long until every caller had its answer (the refused
    // ones' wait), and until the first text was delivered.
    state.counters["ms_to_every_answer"] = everyAnswer.count() / runs;
    state.counters["ms_to_first_delivered"] = firstDelivered.count() / runs;
    const auto perDelivered = [delivered](std::uint64_t syncs) {
        return delivered == 0 ? 0.0 : static_cast<double>(syncs) / static_cast<double>(delivered);
    };
    state.counters["ours_syncs_per_delivered"] = perDelivered(oursSyncs);
    state.counters["sender_syncs_per_delivered"] = perDelivered(road->pair.historySyncs("A") - senderBefore);
    state.counters["recipient_syncs_per_delivered"] = perDelivered(road->pair.historySyncs("B") - recipientBefore);
    // The bound's time per text over ours per delivered text.
    const double ours = millis(paired.oursTime, static_cast<double>(delivered));
    state.counters["ratio_per_delivered"] =
        ours <= 0.0 ? 0.0 : millis(paired.boundTime, runs * static_cast<double>(count)) / ours;
}
BENCHMARK(BM_QueuedTexts)
    ->Unit(benchmark::kMillisecond)
    ->ArgsProduct({{10, 100, 1000}, {0, 1}})
    ->Iterations(2);

}  // namespace ulvox::text_receipt_bench

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv, {}, std::chrono::milliseconds(20)); }
