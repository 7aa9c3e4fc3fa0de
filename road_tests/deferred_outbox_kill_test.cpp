// Kill safety of the sending deferred store. A child accepts lots from two
// absent contacts, reserves texts to them, withdraws one contact, moves a
// day on and sweeps, and reserves again; another child reserves files,
// seals one file's finishing part and retires another. Each dies with
// SIGKILL at a kill point the test chose (each statement begun and each step
// of a secret's write is one). After the restarted store's recovery and
// sweep: the history is sound, every record reads whole, every reservation
// the child was told of returns the same bytes (or, once its day or its
// contact's withdrawal began, is a tombstone), no one-time prekey serves two
// texts, no transfer key lies in the vault without an active file, and a
// file whose finishing part was sealed keeps that part.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "road_tests/deferred_kill_test_support.h"
#include "ulvoxen_app/messaging/testing/deferred_outbox_test_support.h"
#include "test_support/temporary_folder.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/storage/history/message_rows.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using transport::DeferredFileReservation;

// Milliseconds. The child and the check both start their clocks here, so the check can rebuild the
// child's time from its reports alone.
constexpr std::int64_t kOutboxStartMs = 1'767'225'600'000;
// Must be at least 2: `spreadKillPoints` divides by this count less one when a run passes more
// points than that. A run of 151 points is killed at 1, 11, 21 and so on up to 151.
constexpr std::int64_t kKillSpread = 16;
// Texts 0 to 9, reserved before the withdrawal and the day's move, five to each contact.
constexpr std::int64_t kFirstTexts = 10;
// Texts 10 to 13, reserved after the sweep and to the first contact only, so nothing in the run
// excuses a tombstone for them.
constexpr std::int64_t kLaterTexts = 4;
// At least 2: file 0 gets the finishing part and file 1 is retired, while files 2 and 3 are only
// reserved.
constexpr std::int64_t kFiles = 4;

// Each value shares one report word with an index and has to stay within 0 to 7. All eight are
// taken: a step numbered 8 would be read back as `reserved` of the next index, so another step
// needs a larger factor in `runChild`.
enum class OutboxStep : std::int64_t {
    reserved = 0,
    withdrawing = 1,
    withdrawn = 2,
    dayPassed = 3,
    swept = 4,
    finished = 5,
    retiring = 6,
    retired = 7,
};

// The id names both the record and the child's copy in the run's folder, so it must not collide
// with `history.db` or `vault` there.
std::string outboxTextIdOf(std::int64_t index) { return "text-" + std::to_string(index); }
std::string fileIdOf(std::int64_t index) { return "file-" + std::to_string(index); }

// Identities and lots are made once per test and reached by child and check through the same
// fixture. They are not written to the run's folder, so a check could not open the child's records
// with freshly made ones.
class DeferredOutboxKillTest : public test::AsyncTest {
protected:
    // What the child managed to tell, by step. A missing entry proves nothing: the kill may have
    // fallen after the work was stored but before it was told. The checks therefore demand things
    // only for steps that are present.
    struct Reports {
        std::map<OutboxStep, std::set<std::int64_t>> steps;
        bool has(OutboxStep step) const { return steps.contains(step); }
        bool has(OutboxStep step, std::int64_t value) const {
            const auto found = steps.find(step);
            return found != steps.end() && found->second.contains(value);
        }
    };

    static transport::DeferredCheck allowed() {
        return [] { return true; };
    }
    static transport::DeferredCheck never() {
        return [] { return false; };
    }
    // The lambda shares the counter and reads it at each call, so adding to `*nowMs` moves the
    // history's clock and the outbox's clock together.
    ProtocolClockFunction clockAt(std::shared_ptr<std::int64_t> nowMs) const {
        return [nowMs] { return ProtocolTime(std::chrono::milliseconds(*nowMs)); };
    }
    // The outbox is given the address of the stores' vault, so `stores` must outlive it; callers
    // declare `stores` first. Its feature store is separate from `stores.store` but works on the
    // same database, which lets the checks read the outbox's records directly.
    std::shared_ptr<DeferredTextOutbox> openOutbox(test::KillStores& stores, std::shared_ptr<std::int64_t> nowMs) const {
        return std::make_shared<DeferredTextOutbox>(clockAt(std::move(nowMs)), holder, FeatureStore(stores.database),
                                                    &stores.vault);
    }
    // The contact a text goes to: even ones to the first, odd ones of the
    // first batch to the second.
    const MeshIdentity& contactOfText(std::int64_t index) const {
        // Text 3 goes to the second contact and text 4 to the first; text 11 is odd but goes to
        // the first, as the second is withdrawn by then. The reference points into `absent`, and
        // the check compares its address.
        return index < kFirstTexts && index % 2 == 1 ? *absent[1] : *absent[0];
    }
    // The frame depends on the id alone, so the check can present the very frame the child used.
    // The id is pasted into the JSON unescaped and must hold no quotes or backslashes.
    static Bytes textFrame(const std::string& uniqueId) {
        return encodeApplicationEnvelope(R"({"type":"text","payload":{"uniqueId":")" + uniqueId +
                                         R"(","messageType":"text","message":"hello"}})");
    }
    static Bytes offerFrame(const std::string& uniqueId) {
        return encodeApplicationEnvelope(R"({"type":"file","payload":{"uniqueId":")" + uniqueId +
                                         R"(","messageType":"file","fileName":"a.bin"}})");
    }
    // Built from the index alone, so the check resumes a file with the metadata the child reserved
    // it with. The number sets files apart: file 2 has 204'802.
    static DeferredFileMetadata metadataOf(std::int64_t index) {
        return DeferredFileMetadata{fileIdOf(index), 204'800 + index, std::string(64, 'a')};
    }
    static Bytes finishOf(std::int64_t index) { return asBytesCopy("finish-" + std::to_string(index)); }
    static Bytes asBytesCopy(const std::string& text) { return Bytes(text.begin(), text.end()); }
    static QCoro::Task<Bytes> sealFinish(std::int64_t index) { co_return finishOf(index); }
    // A finishing part already sealed is never sealed again.
    static QCoro::Task<Bytes> sealAgain() {
        throw StateError("Finishing part sealed twice");
        // Never reached, but it makes this function a coroutine: the exception is then held in the
        // task and surfaces where the task is awaited, not at the call.
        co_return Bytes();
    }

    // Runs `work` in a child up to `killAt`, with 0 for a run that is not killed. Reports and
    // outcome come back through references, because gtest's fatal assertions need functions that
    // return void.
    void runChild(const std::filesystem::path& folder, std::int64_t killAt, Reports& reports,
                  test::KillPointRun& outcome,
                  const std::function<void(const std::filesystem::path&, const std::function<void(OutboxStep,
                                                                                                  std::int64_t)>&)>&
                      work) const {
        test::runToKillPoint(
            killAt,
            [&](int channel) {
                work(folder, [channel](OutboxStep step, std::int64_t value) {
                    // One word carries both parts: text 3 reserved is 3 * 8 + 0 = 24, and file 1
                    // retired is 1 * 8 + 7 = 15.
                    test::tellKillReport(channel, value * 8 + static_cast<std::int64_t>(step));
                });
            },
            [&](std::int64_t word) { reports.steps[static_cast<OutboxStep>(word % 8)].insert(word / 8); }, outcome);
    }

    // Runs `work` whole to learn its kill points, then killed at points
    // spread over them, checking each run with `check`.
    void killAcross(
        const std::function<void(const std::filesystem::path&, const std::function<void(OutboxStep, std::int64_t)>&)>&
            work,
        const std::function<void(const std::filesystem::path&, const Reports&)>& check) {
        // The unkilled run comes first for two reasons: it counts the points to spread over, and
        // it shows that `check` accepts a finished run before any kill is judged.
        Reports whole;
        test::KillPointRun outcome;
        const auto first = folders.path() / "whole";
        ASSERT_NO_FATAL_FAILURE(runChild(first, 0, whole, outcome, work));
        ASSERT_FALSE(outcome.killed);
        ASSERT_NO_FATAL_FAILURE(check(first, whole));
        for (const auto point : test::spreadKillPoints(outcome.points, kKillSpread)) {
            SCOPED_TRACE("kill point " + std::to_string(point) + " of " + std::to_string(outcome.points));
            // Each run has its own folder, so it starts without a history or vault left by another
            // kill.
            const auto folder = folders.path() / ("kill-" + std::to_string(point));
            Reports reports;
            test::KillPointRun killed;
            ASSERT_NO_FATAL_FAILURE(runChild(folder, point, reports, killed, work));
            // The points were counted in the whole run, so `work` has to pass as many each time. A
            // shorter run would end by itself before its last chosen point and fail here.
            EXPECT_TRUE(killed.killed);
            ASSERT_NO_FATAL_FAILURE(check(folder, reports));
        }
    }

    // Every record of the outbox, read by its strict reader.
    void expectRecordsWhole(test::KillStores& stores, DeferredTextOutbox& outbox) {
        // Entries are read from the store, past the outbox, so nothing is repaired or skipped on
        // the way. A damaged record fails by the reader's exception, and the loop goes on to show
        // the others.
        for (const auto& entry : run(stores.store.list(outbox.nameSpace()))) {
            SCOPED_TRACE(entry.id);
            if (entry.id.starts_with(DeferredTextOutbox::kLotPrefix)) {
                EXPECT_NO_THROW(PublicLot::decode(entry.data)) << entry.data;
            } else if (entry.id.starts_with(DeferredTextOutbox::kTextPrefix)) {
                EXPECT_NO_THROW(TextReservationRecord::decode(entry.data)) << entry.data;
            } else if (entry.id.starts_with(DeferredTextOutbox::kMediaPrefix)) {
                EXPECT_NO_THROW(OutgoingFileRecord::decode(entry.data)) << entry.data;
            }
        }
    }
    std::optional<std::string> outboxRecord(test::KillStores& stores, DeferredTextOutbox& outbox,
                                            const std::string& id) {
        return run(stores.store.read(outbox.nameSpace(), id));
    }

    test::TemporaryFolder folders;
    std::shared_ptr<const MeshIdentity> holder = std::make_shared<const MeshIdentity>(MeshIdentity::create());
    std::vector<std::shared_ptr<const MeshIdentity>> absent{
        std::make_shared<const MeshIdentity>(MeshIdentity::create()),
        std::make_shared<const MeshIdentity>(MeshIdentity::create())};
    // Must stay declared after `holder` and `absent`: members are initialised in the order of
    // declaration, and this initialiser uses both.
    std::vector<test::SignedLot> lots = [this] {
        std::vector<test::SignedLot> signedLots;
        signedLots.push_back(test::signLot(*absent[0], 7, holder->publicKeys()));
        signedLots.push_back(test::signLot(*absent[1], 11, holder->publicKeys()));
        return signedLots;
    }();
};

TEST_F(DeferredOutboxKillTest, ReservationsWithdrawalAndTheSweepSurviveAKillAtAnyPoint) {
    // The string repeats the suite and test name and has to follow any renaming of the test.
    if (!test::inFreshKillProcess("DeferredOutboxKillTest.ReservationsWithdrawalAndTheSweepSurviveAKillAtAnyPoint")) return;
    const auto work = [this](const std::filesystem::path& folder,
                             const std::function<void(OutboxStep, std::int64_t)>& tell) {
        auto nowMs = std::make_shared<std::int64_t>(kOutboxStartMs);
        test::KillStores stores(folder, clockAt(nowMs));
        auto outbox = openOutbox(stores, nowMs);
        // Accepting a lot is not reported, so a kill in this loop leaves no word of how many lots
        // are stored; the check looks for them itself.
        for (std::size_t contact = 0; contact < lots.size(); ++contact) {
            test::runTask(outbox->acceptLot(lots[contact].wire, allowed(), absent[contact]->publicKeys()));
        }
        const auto reserveText = [&](std::int64_t index) {
            const auto reservation = test::runTask(outbox->reserve(never(), allowed(),
                                                                   contactOfText(index).publicKeys(), outboxTextIdOf(index),
                                                                   textFrame(outboxTextIdOf(index))));
            if (!reservation) throw StateError("No reservation");
            // The copy is written before the report, so every index told has bytes to compare
            // with. A kill inside `reserve` leaves no report, and the check then asks nothing of
            // that text.
            test::writeWhole(folder / outboxTextIdOf(index), reservation->reserved());
            tell(OutboxStep::reserved, index);
        };
        for (std::int64_t index = 0; index < kFirstTexts; ++index) reserveText(index);
        // Told before and after: `withdrawing` lets the second contact's texts be tombstones,
        // while only `withdrawn` demands that the lot be marked. A kill in between may leave
        // either state.
        tell(OutboxStep::withdrawing, 0);
        test::runTask(outbox->withdraw(MeshIdentity::publicId(absent[1]->publicKeys())));
        tell(OutboxStep::withdrawn, 0);
        // Told before the sweep, so a child killed in the middle of it is still checked with the
        // later clock.
        tell(OutboxStep::dayPassed, 0);
        *nowMs += 25 * 3'600'000;
        test::runTask(outbox->discardExpired());
        tell(OutboxStep::swept, 0);
        for (std::int64_t index = kFirstTexts; index < kFirstTexts + kLaterTexts; ++index) reserveText(index);
        test::runTask(outbox->close());
    };

    const auto check = [this](const std::filesystem::path& folder, const Reports& reports) {
        // Comes before the stores are opened, so the history is judged as the kill left it, over a
        // connection of its own.
        ASSERT_NO_FATAL_FAILURE(test::expectHistorySound(folder));
        const bool dayPassed = reports.has(OutboxStep::dayPassed);
        // 25 hours are 90'000'000 ms, the same step the child takes. The restarted store must not
        // run on an earlier clock than the child's last one.
        auto nowMs = std::make_shared<std::int64_t>(kOutboxStartMs + (dayPassed ? 25 * 3'600'000 : 0));
        test::KillStores stores(folder, clockAt(nowMs));
        auto outbox = openOutbox(stores, nowMs);
        // Before the sweep, which may rewrite or drop records and so hide one that the kill left
        // damaged.
        expectRecordsWhole(stores, *outbox);
        run(outbox->discardExpired());

        for (std::int64_t index = 0; index < kFirstTexts + kLaterTexts; ++index) {
            if (!reports.has(OutboxStep::reserved, index)) continue;
            SCOPED_TRACE(outboxTextIdOf(index));
            const auto stored = outboxRecord(stores, *outbox, DeferredTextOutbox::kTextPrefix + outboxTextIdOf(index));
            // The record must exist even when the reservation has lapsed: a tombstone is accepted
            // below, a missing record is not.
            ASSERT_TRUE(stored) << "a reservation the child was told of is lost";
            const TextReservationRecord record = TextReservationRecord::decode(*stored);
            // Text 4 may be gone only once the day passed, text 3 also once the withdrawal began,
            // and text 12 in neither case. This permits a tombstone without demanding one, as the
            // kill may have come before the change was stored.
            const bool mayBeGone = (index < kFirstTexts && dayPassed) ||
                                   (&contactOfText(index) == absent[1].get() && reports.has(OutboxStep::withdrawing));
            if (record.tombstone()) {
                EXPECT_TRUE(mayBeGone) << "a current reservation became a tombstone";
                continue;
            }
            const auto told = test::readWhole(folder / outboxTextIdOf(index));
            ASSERT_TRUE(told);
            // The same id, contact and frame must give back the stored packet. Sealing anew would
            // hand the contact a second packet for one text.
            const auto again = run(outbox->reserve(never(), allowed(), contactOfText(index).publicKeys(),
                                                   outboxTextIdOf(index), textFrame(outboxTextIdOf(index))));
            ASSERT_TRUE(again);
            EXPECT_EQ(again->reserved(), *told) << "the text was sealed again";
        }
        if (reports.has(OutboxStep::withdrawn)) {
            const auto held = outboxRecord(stores, *outbox,
                                           DeferredTextOutbox::kLotPrefix +
                                               MeshIdentity::publicId(absent[1]->publicKeys()));
            // Withdrawal marks the lot and keeps its record, so an absent record is a failure too.
            ASSERT_TRUE(held);
            EXPECT_TRUE(PublicLot::decode(*held).withdrawn());
        }

        // No one-time prekey serves two current texts, and each one used is
        // marked on its lot; a new text takes a prekey not used before.
        std::map<std::string, PublicLot> held;
        // Kept per contact, because a prekey number has meaning only within one lot: number 3 of
        // each contact's lot is no clash.
        std::map<std::string, std::set<std::int64_t>> serving;
        const auto oneTimeUse = [](const Bytes& sealed) -> std::optional<std::int64_t> {
            const DeferredTextPacket text = DeferredTextPacket::read(sealed);
            const DeferredPrekeyPacket& packet = text.packet();
            // Packets of other levels use no one-time prekey, so they are left out of the count.
            if (packet.level() != DeferredPrekeyLevel::oneTime) return std::nullopt;
            return packet.prekeyId();
        };
        for (const auto& entry : run(stores.store.list(outbox->nameSpace()))) {
            if (entry.id.starts_with(DeferredTextOutbox::kLotPrefix)) {
                // Without its prefix the id is the contact's public id, the form `record.peer` is
                // looked up by.
                held.emplace(entry.id.substr(std::string(DeferredTextOutbox::kLotPrefix).size()),
                             PublicLot::decode(entry.data));
            }
        }
        // A second pass, so that every lot is in `held` before a text asks for it, whatever order
        // the list has.
        for (const auto& entry : run(stores.store.list(outbox->nameSpace()))) {
            if (!entry.id.starts_with(DeferredTextOutbox::kTextPrefix)) continue;
            const TextReservationRecord record = TextReservationRecord::decode(entry.data);
            if (record.tombstone()) continue;
            const auto prekey = oneTimeUse(*record.sealed);
            if (!prekey) continue;
            // `insert` gives false when the number is already in the contact's set, which means an
            // earlier text in this pass uses it.
            EXPECT_TRUE(serving[record.peer].insert(*prekey).second) << "prekey " << *prekey << " serves two texts";
            const auto lot = held.find(record.peer);
            ASSERT_NE(lot, held.end());
            if (!lot->second.withdrawn()) {
                // Catches a kill that stored a text but not the mark on its lot; the prekey would
                // look free after the restart and be given out again.
                EXPECT_TRUE(lot->second.uses(*prekey)) << "prekey " << *prekey << " unmarked";
            }
        }
        // A new text (once the first contact's lot is held) takes a prekey
        // not used before.
        const std::string first = MeshIdentity::publicId(absent[0]->publicKeys());
        // A kill before the first lot was stored leaves nothing to reserve from.
        if (held.contains(first)) {
            const auto next = run(outbox->reserve(never(), allowed(), absent[0]->publicKeys(), "after-restart",
                                                  textFrame("after-restart")));
            ASSERT_TRUE(next);
            if (const auto prekey = oneTimeUse(next->reserved())) {
                // `held` was read before this reservation and must not be refreshed: the lot as
                // stored now may already carry the new text's own mark.
                EXPECT_FALSE(held.at(first).uses(*prekey)) << "a used prekey served again";
            }
        }
        run(outbox->close());
    };

    killAcross(work, check);
}

TEST_F(DeferredOutboxKillTest, FileReservationsFinishingPartsAndRetirementsSurviveAKillAtAnyPoint) {
    if (!test::inFreshKillProcess("DeferredOutboxKillTest.FileReservationsFinishingPartsAndRetirementsSurviveAKillAtAnyPoint")) return;
    // Inserts the message row under the file's id before the file is reserved. A kill between the
    // two leaves a row without a reservation, which the check passes over because nothing was
    // told.
    const auto storeMessage = [](test::KillStores& stores, std::int64_t index) {
        Message message;
        message.sent = true;
        message.fromDeviceId = "device-me";
        message.toDeviceId = "device-absent";
        message.uniqueId = fileIdOf(index);
        message.message = "a.bin";
        message.status = MessageStatus::sending;
        message.dateTime = MessageTime(std::chrono::microseconds(1'700'000'000'000'000));
        test::runTask(MessageRows(stores.database).insertMessage(message, [] { return true; }));
    };
    const auto work = [this, storeMessage](const std::filesystem::path& folder,
                                           const std::function<void(OutboxStep, std::int64_t)>& tell) {
        // This clock is never moved, so no file can lapse with time and only `retireFile` explains
        // a retired one.
        auto nowMs = std::make_shared<std::int64_t>(kOutboxStartMs);
        test::KillStores stores(folder, clockAt(nowMs));
        auto outbox = openOutbox(stores, nowMs);
        test::runTask(outbox->acceptLot(lots[0].wire, allowed(), absent[0]->publicKeys()));
        std::vector<DeferredFileReservation> reservations;
        for (std::int64_t index = 0; index < kFiles; ++index) {
            storeMessage(stores, index);
            const auto reservation = test::runTask(outbox->reserveFile(never(), offerFrame(fileIdOf(index)), allowed(),
                                                                       metadataOf(index), absent[0]->publicKeys()));
            if (!reservation) throw StateError("No file reservation");
            test::writeWhole(folder / fileIdOf(index), reservation->offer);
            tell(OutboxStep::reserved, index);
            reservations.push_back(*reservation);
        }
        // The finishing part is told only once it is stored, so a report of `finished` lets the
        // check insist on these exact bytes.
        test::runTask(outbox->reserveFileFinish(reservations[0], [] { return sealFinish(0); }, allowed()));
        tell(OutboxStep::finished, 0);
        // As with the withdrawal, a kill inside `retireFile` may leave file 1 active or retired;
        // after `retired` is told, active is wrong.
        tell(OutboxStep::retiring, 1);
        test::runTask(outbox->retireFile(fileIdOf(1)));
        tell(OutboxStep::retired, 1);
        test::runTask(outbox->close());
    };

    const auto check = [this](const std::filesystem::path& folder, const Reports& reports) {
        ASSERT_NO_FATAL_FAILURE(test::expectHistorySound(folder));
        auto nowMs = std::make_shared<std::int64_t>(kOutboxStartMs);
        test::KillStores stores(folder, clockAt(nowMs));
        auto outbox = openOutbox(stores, nowMs);
        expectRecordsWhole(stores, *outbox);
        // Recovery settles files caught between states. The list below is read after it, which is
        // why `staged` and `retiring` count as failures there.
        run(outbox->recoverFiles());
        run(outbox->discardExpired());

        // Every transfer key belongs to an active file.
        std::map<std::string, OutgoingFileRecord> files;
        for (const auto& entry : run(stores.store.list(outbox->nameSpace()))) {
            if (!entry.id.starts_with(DeferredTextOutbox::kMediaPrefix)) continue;
            files.emplace(entry.id.substr(std::string(DeferredTextOutbox::kMediaPrefix).size()),
                          OutgoingFileRecord::decode(entry.data));
        }
        // Slots are derived from file ids, not the other way round, so each name is compared with
        // the slot of every file. A key whose file is retired counts as unowned.
        for (const auto& name : stores.vault.names()) {
            bool owned = false;
            for (const auto& [uniqueId, record] : files) {
                owned = owned || (outbox->fileSlot(uniqueId) == name && record.state == OutgoingFileState::active);
            }
            EXPECT_TRUE(owned) << "a transfer key without an active file: " << name;
        }
        for (const auto& [uniqueId, record] : files) {
            EXPECT_NE(record.state, OutgoingFileState::staged) << uniqueId << " stayed staged";
            EXPECT_NE(record.state, OutgoingFileState::retiring) << uniqueId << " stayed retiring";
            if (record.state == OutgoingFileState::active) {
                // The other direction: each active file must still have its key in the vault.
                EXPECT_TRUE(stores.vault.holds(outbox->fileSlot(uniqueId))) << uniqueId << " lost its key";
            }
        }

        const std::string contact = MeshIdentity::publicId(absent[0]->publicKeys());
        for (std::int64_t index = 0; index < kFiles; ++index) {
            if (!reports.has(OutboxStep::reserved, index)) continue;
            SCOPED_TRACE(fileIdOf(index));
            const auto found = files.find(fileIdOf(index));
            ASSERT_NE(found, files.end()) << "a reservation the child was told of is lost";
            if (found->second.state != OutgoingFileState::active) {
                // Only file 1 may have left the active state, and only once its retirement had
                // begun.
                EXPECT_TRUE(index == 1 && reports.has(OutboxStep::retiring)) << "an active file was retired";
                EXPECT_EQ(found->second.state, OutgoingFileState::retired);
                continue;
            }
            // With `retiring` told but not `retired`, file 1 may still be active, and is then
            // resumed like the others.
            EXPECT_FALSE(reports.has(OutboxStep::retired, index)) << "a retired file came back";
            const auto told = test::readWhole(folder / fileIdOf(index));
            ASSERT_TRUE(told);
            // No frame is passed here, so the offer has to come from what was stored and must
            // match the child's copy.
            const auto resumed = run(outbox->resumeFile(metadataOf(index), contact));
            ASSERT_TRUE(resumed);
            EXPECT_EQ(resumed->offer, *told);
            if (reports.has(OutboxStep::finished, index)) {
                // `sealAgain` throws, so this succeeds only if the stored part is returned without
                // sealing. Without a report the question is not asked, as the part may never have
                // been stored.
                const Bytes finish = run(outbox->reserveFileFinish(
                    *resumed, [] { return sealAgain(); }, allowed()));
                EXPECT_EQ(finish, finishOf(index));
            }
        }
        run(outbox->close());
    };

    killAcross(work, check);
}

}  // namespace
}  // namespace ulvox
