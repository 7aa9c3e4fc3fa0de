// Kill safety of the prekey inbox and of the admission of deferred texts: a
// child issues lots to three contacts, opens six texts they sealed to them
// (each stored with the proof of its prekey in one transaction), maintains,
// and issues again; it dies with SIGKILL at a kill point the test chose
// (each statement begun and each step of a secret's write is one). After
// the next maintenance on a restarted inbox: the history is sound, no
// secret lies in the vault without its lot, no published lot lacks a secret
// it has not spent, every lot and every text the child was told of is kept,
// no message is stored without its proof nor a proof without its message, a
// redelivery of each text completes its retirement, and the next lot number
// is larger than any before.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "road_tests/deferred_kill_test_support.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/deferred_packets.h"
#include "ulvox_protocol/deferred_prekeys.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/messaging/deferred/deferred_prekey_inbox.h"
#include "ulvoxen_app/storage/history/message_rows.h"

namespace ulvox {
namespace {

using test::KillPoints;

// Both the child and the restarted inbox read this one fixed instant, so no time passes for a lot
// between the kill and the recovery.
constexpr std::int64_t kKillNowMs = 1'767'225'600'000;
constexpr int kContacts = 3;
// Text i goes to contact i % 3 and spends prekey i / 3 + 1, so six texts use prekeys 1 and 2 of
// each contact's first lot and no two texts share a prekey.
constexpr int kTexts = 6;
// Kill points spread over a whole run, besides every point of the first
// text's admission.
constexpr std::int64_t kSpreadKills = 14;

// The value travels in the low three bits of a report, so it must stay within 0 to 7; a larger one
// would spill into the reported number.
enum class InboxStep : std::int64_t { issued = 0, receiving = 1, stored = 2, admitting = 3, admitted = 4 };

// The id depends on the index alone, so the recovery can name a text whose child died before
// saying anything about it.
std::string inboxTextIdOf(std::int64_t index) { return "deferred-" + std::to_string(index); }

// work() runs in the child and expectRecovered() afterwards on the same folder. They share no
// memory of the run: what the child knew comes back only through its reports and the packet files
// it wrote. Both rely on the same device and contacts, because slots, lot ids and sealed packets
// are matched through those identities.
class DeferredPrekeyKillTest : public test::AsyncTest {
protected:
    ProtocolClockFunction clock() const {
        return [] { return ProtocolTime(std::chrono::milliseconds(kKillNowMs)); };
    }
    static transport::DeferredCheck allowed() {
        return [] { return true; };
    }
    const MeshIdentity& contactAt(int contact) const { return contacts[static_cast<std::size_t>(contact)]; }
    std::string contactId(int contact) const { return MeshIdentity::publicId(contactAt(contact).publicKeys()); }
    // Restarting means opening a new inbox over new stores on the same folder; nothing but the
    // device identity is carried over from the child.
    std::shared_ptr<DeferredPrekeyInbox> openInbox(test::KillStores& stores) const {
        return std::make_shared<DeferredPrekeyInbox>(clock(), nullptr, device, FeatureStore(stores.database),
                                                     stores.vault);
    }

    // Stores the opened text as the message service does: the admission's
    // step inside the message's transaction, then its after-commit.
    static QCoro::Task<void> storeText(DatabaseService* database, std::function<void(InboxStep)> tell, ValueMap map,
                                       DeferredApplicationAdmission admission) {
        Message message;
        message.sent = false;
        message.fromDeviceId = "device-a";
        message.toDeviceId = "device-b";
        message.uniqueId = *map.get("payload").map()->get("uniqueId").text();
        message.message = *map.get("payload").map()->get("message").text();
        message.dateTime = MessageTime(std::chrono::microseconds(1'700'000'000'000'000));
        MessageInsertOptions options;
        // Copied rather than moved, since afterCommit() is still called on the admission once the
        // insert is done.
        options.deferred = admission;
        tell(InboxStep::admitting);
        auto inserting = MessageRows(*database).insertMessage(message, [] { return true; }, std::move(options));
        co_await inserting;
        auto finishing = admission.afterCommit();
        co_await finishing;
        tell(InboxStep::admitted);
    }
    static transport::DeferredPrekeyInbox::TextAcceptor storing(test::KillStores& stores,
                                                                 std::function<void(InboxStep)> tell) {
        // The lambda is no coroutine itself; it hands copies to storeText, so the task does not
        // depend on the lambda staying alive. It does keep a pointer into stores, which must
        // outlive the acceptor.
        return [database = &stores.database, tell](ValueMap map, DeferredApplicationAdmission admission) {
            return storeText(database, tell, std::move(map), std::move(admission));
        };
    }
    static QCoro::Task<void> noteRepeat(std::vector<std::string>* repeated, std::string uniqueId) {
        repeated->push_back(std::move(uniqueId));
        co_return;
    }
    static transport::DeferredPrekeyInbox::Repeater repeating(std::vector<std::string>& repeated) {
        return [list = &repeated](std::string uniqueId) { return noteRepeat(list, std::move(uniqueId)); };
    }

    // Plays the contact's side: the lot's wire form is verified against the device's public keys,
    // and the text is sealed to one of the prekeys found in it.
    Bytes seal(const transport::DeferredIssuedLot& lot, int contact, std::int64_t prekeyId,
               const std::string& uniqueId) const {
        const DeferredPrekeyBundle bundle = DeferredPrekeyBundle::verify(lot.wire, device->publicKeys(), contactAt(contact));
        // The id is pasted into the JSON without escaping, so it must hold no quotes or
        // backslashes; the ids from inboxTextIdOf do not.
        const Bytes frame = encodeApplicationEnvelope(R"({"type":"text","payload":{"uniqueId":")" + uniqueId +
                                                      R"(","messageType":"text","message":"hello"}})");
        // Prekey ids count from 1 and the vector from 0, so id 2 takes element 1. An id of 0 or
        // one past the end makes at() throw.
        return DeferredTextPacket::seal(frame, bundle.prekeys().at(static_cast<std::size_t>(prekeyId - 1)),
                                        DeferredPrekeyLevel::oneTime, bundle.number(), device->publicKeys(),
                                        contactAt(contact));
    }

    // The child's work: the reports carry the step in their low three bits.
    void work(const std::filesystem::path& folder, int channel) const {
        // Packs a number and its step into one word: text 4 stored is 4 * 8 + 2 = 34, which
        // runOnce splits again into 34 % 8 = 2 and 34 / 8 = 4. The value must not be negative.
        const auto tell = [channel](InboxStep step, std::int64_t value) {
            test::tellKillReport(channel, value * 8 + static_cast<std::int64_t>(step));
        };
        test::KillStores stores(folder, clock());
        auto inbox = openInbox(stores);
        std::vector<transport::DeferredIssuedLot> lots;
        for (int contact = 0; contact < kContacts; ++contact) {
            auto lot = test::runTask(inbox->issue(allowed(), contactAt(contact).publicKeys(), std::nullopt));
            if (!lot) throw StateError("No lot issued");
            // Told before the confirmation, so a kill inside confirm() still obliges the recovery
            // to find this lot. The number and contact share one value: lot 2 of contact 1 is 2 *
            // 3 + 1 = 7, read back as 7 / 3 and 7 % 3.
            tell(InboxStep::issued, lot->number * kContacts + contact);
            test::runTask(inbox->confirm(allowed(), lot->number, contactId(contact)));
            lots.push_back(*lot);
        }
        std::vector<std::string> repeated;
        for (std::int64_t index = 0; index < kTexts; ++index) {
            const int contact = static_cast<int>(index % kContacts);
            const Bytes packet = seal(lots[static_cast<std::size_t>(contact)], contact, index / kContacts + 1, inboxTextIdOf(index));
            // Written before the inbox sees the packet, so whatever the inbox may have stored, the
            // recovery can send the very same bytes again.
            test::writeWhole(folder / ("packet-" + std::to_string(index)), packet);
            tell(InboxStep::receiving, index);
            // These two steps carry the count of kill points passed so far instead of a text
            // index; the test uses them to find where an admission begins and ends.
            const auto admissionTell = [&tell](InboxStep step) { tell(step, KillPoints::passed.load()); };
            test::runTask(inbox->receiveText(packet, storing(stores, admissionTell), allowed(), repeating(repeated),
                                             contactAt(contact).publicKeys()));
            // Told only after receiveText has finished, so from here on the message must survive a
            // kill.
            tell(InboxStep::stored, index);
        }
        test::runTask(inbox->maintain([](const std::string&) { return true; }));
        for (int contact = 0; contact < kContacts; ++contact) {
            // This time the contact's earlier lot number is passed along, where the first round
            // passed none.
            auto lot = test::runTask(inbox->issue(allowed(), contactAt(contact).publicKeys(), lots[static_cast<std::size_t>(contact)].number));
            if (!lot) throw StateError("No lot issued");
            tell(InboxStep::issued, lot->number * kContacts + contact);
        }
        test::runTask(inbox->close(true));
    }

    struct Reports {
        // Lot numbers told, by contact index. An entry is created only when a number is inserted,
        // so no set in here is empty.
        std::map<int, std::set<std::int64_t>> issued;
        std::set<std::int64_t> stored;
        // In the order told, two for each text admitted: the count before the insert, then the
        // count after its after-commit step. A killed child may leave the last pair half done.
        std::vector<std::int64_t> admissionPoints;
    };

    // Runs the child once and sorts its reports. A killAt of 0 is used for the run that must reach
    // its end.
    void runOnce(const std::filesystem::path& folder, std::int64_t killAt, Reports& reports,
                 test::KillPointRun& outcome) const {
        test::runToKillPoint(
            killAt, [&](int channel) { work(folder, channel); },
            [&](std::int64_t word) {
                const auto step = static_cast<InboxStep>(word % 8);
                const std::int64_t value = word / 8;
                if (step == InboxStep::issued) reports.issued[static_cast<int>(value % kContacts)].insert(value / kContacts);
                if (step == InboxStep::stored) reports.stored.insert(value);
                if (step == InboxStep::admitting || step == InboxStep::admitted) reports.admissionPoints.push_back(value);
            },
            outcome);
    }

    // What must hold after a run that ended at any point.
    void expectRecovered(const std::filesystem::path& folder, const Reports& reports) {
        // Comes before this function opens its own stores, so it judges the history the child left
        // and not what maintenance made of it.
        ASSERT_NO_FATAL_FAILURE(test::expectHistorySound(folder));
        test::KillStores stores(folder, clock());
        auto inbox = openInbox(stores);
        // Must precede the checks below: an unpublished lot, for one, is tolerated until
        // maintenance has run.
        run(inbox->maintain([](const std::string&) { return true; }));

        std::map<std::string, IssuedLot> lots;
        for (const auto& entry : run(stores.store.list(inbox->lotsNamespace()))) {
            ASSERT_NO_THROW(lots.emplace(entry.id, IssuedLot::decode(entry.data))) << entry.data;
        }
        std::map<std::string, ConsumptionProof> proofs;
        for (const auto& entry : run(stores.store.list(inbox->proofsNamespace()))) {
            ASSERT_NO_THROW(proofs.emplace(entry.id, ConsumptionProof::decode(entry.data))) << entry.data;
        }

        // Every slot that some lot accounts for, spent prekeys included. The loop collects it
        // while checking that unspent secrets exist; the vault is then checked the other way
        // round.
        std::set<std::string> owned;
        for (const auto& [id, lot] : lots) {
            EXPECT_TRUE(lot.published) << "an unpublished lot outlived maintenance: " << id;
            for (std::int64_t prekey = 1; prekey <= DeferredPrekeyInbox::kRefugeId; ++prekey) {
                const std::string slot = inbox->slot(lot, prekey);
                owned.insert(slot);
                // A proven prekey is let off either way: its secret may be gone already or may
                // still await retirement, which the redelivery below settles.
                if (!proofs.contains(DeferredPrekeyInbox::proofId(lot, prekey))) {
                    EXPECT_TRUE(stores.vault.holds(slot)) << "lot " << id << " lacks prekey " << prekey;
                }
            }
        }
        for (const auto& name : stores.vault.names()) EXPECT_TRUE(owned.contains(name)) << "a secret without its lot";
        for (const auto& [contact, numbers] : reports.issued) {
            for (const auto number : numbers) {
                EXPECT_TRUE(lots.contains(contactId(contact) + ":" + std::to_string(number))) << "lost lot " << number;
            }
        }

        // Messages and proofs land together.
        std::set<std::string> proven;
        for (const auto& [id, proof] : proofs) proven.insert(proof.uid);
        for (std::int64_t index = 0; index < kTexts; ++index) {
            const std::int64_t count = messageCount(stores, inboxTextIdOf(index));
            // Checks both directions at once: a message without a proof gives 1 against 0, a proof
            // without a message 0 against 1, and a text stored twice 2 against 1.
            EXPECT_EQ(count, proven.contains(inboxTextIdOf(index)) ? 1 : 0) << inboxTextIdOf(index);
            // Holds in one direction only. A text that was not reported may still be there, as the
            // child can die between the commit and its report.
            if (reports.stored.contains(index)) {
                EXPECT_EQ(count, 1) << "lost " << inboxTextIdOf(index);
            }
        }

        // The contact sends each text again: it is stored once and its
        // prekey retired.
        std::vector<std::string> repeated;
        const auto ignore = [](InboxStep) {};
        for (std::int64_t index = 0; index < kTexts; ++index) {
            const auto packet = test::readWhole(folder / ("packet-" + std::to_string(index)));
            // The child died before it wrote this packet, so there is nothing to send again.
            if (!packet) continue;
            SCOPED_TRACE(inboxTextIdOf(index));
            const int contact = static_cast<int>(index % kContacts);
            // The text may be unknown, stored with its prekey not yet retired, or fully done. All
            // three must end in the same state, which the checks below state once.
            run(inbox->receiveText(*packet, storing(stores, ignore), allowed(), repeating(repeated),
                                   contactAt(contact).publicKeys()));
            EXPECT_EQ(messageCount(stores, inboxTextIdOf(index)), 1);
            // The lot and prekey are read from the packet itself, so the check follows what was
            // really sealed and not the index arithmetic of work().
            const auto sealed = DeferredTextPacket::read(*packet).packet();
            const auto lot = lots.find(contactId(contact) + ":" + std::to_string(sealed.lot()));
            ASSERT_NE(lot, lots.end());
            // Read afresh from the store, because the proofs map was filled before the redelivery
            // and may lack this proof or show it unretired.
            const auto proof = run(stores.store.read(inbox->proofsNamespace(),
                                                     DeferredPrekeyInbox::proofId(lot->second, sealed.prekeyId())));
            ASSERT_TRUE(proof);
            EXPECT_EQ(ConsumptionProof::decode(*proof).uid, inboxTextIdOf(index));
            EXPECT_TRUE(ConsumptionProof::decode(*proof).retired);
            EXPECT_FALSE(stores.vault.holds(inbox->slot(lot->second, sealed.prekeyId())));
        }

        // Numbers only grow.
        for (int contact = 0; contact < kContacts; ++contact) {
            // Takes the larger of what the store held and what the child told. With neither, it
            // stays 0 and the first number must be at least 1.
            std::int64_t highest = 0;
            for (const auto& [id, lot] : lots) {
                if (lot.peer == contactId(contact)) highest = std::max(highest, lot.number);
            }
            if (const auto found = reports.issued.find(contact); found != reports.issued.end()) {
                highest = std::max(highest, *found->second.rbegin());
            }
            const auto next = run(inbox->issue(allowed(), contactAt(contact).publicKeys(), std::nullopt));
            ASSERT_TRUE(next) << "no lot for contact " << contact;
            EXPECT_GT(next->number, highest);
        }
        run(inbox->close(true));
    }

    std::int64_t messageCount(test::KillStores& stores, const std::string& uniqueId) {
        return run(stores.database.run([uniqueId](SqlDatabase& database) {
            // COUNT(*) yields one row even when nothing matches, so the single step always has a
            // value to read.
            auto statement = database.prepare("SELECT COUNT(*) FROM messages WHERE uniqueId = ?1");
            statement.bindAll(uniqueId);
            statement.step();
            return statement.integer(0);
        }));
    }

    test::TemporaryFolder folders;
    // Made once for the fixture and used by every run; a new identity for the recovery would no
    // longer match the lots and packets of the child.
    std::shared_ptr<const MeshIdentity> device = std::make_shared<const MeshIdentity>(MeshIdentity::create());
    std::vector<MeshIdentity> contacts = [] {
        std::vector<MeshIdentity> all;
        for (int contact = 0; contact < kContacts; ++contact) all.push_back(MeshIdentity::create());
        return all;
    }();
};

TEST_F(DeferredPrekeyKillTest, AKillAtAnyPointLosesNothingToldAndLeavesNoHalfLotOrHalfAdmission) {
    if (!test::inFreshKillProcess("DeferredPrekeyKillTest.*")) return;
    // A whole run first, to learn the kill points it passes.
    Reports whole;
    test::KillPointRun outcome;
    const auto first = folders.path() / "whole";
    ASSERT_NO_FATAL_FAILURE(runOnce(first, 0, whole, outcome));
    ASSERT_FALSE(outcome.killed);
    // If the undisturbed run did not store every text, the killed runs would prove little.
    ASSERT_EQ(whole.stored.size(), static_cast<std::size_t>(kTexts));
    ASSERT_NO_FATAL_FAILURE(expectRecovered(first, whole));
    // Guards the two indexes used below, the start and end of the first text's admission.
    ASSERT_GE(whole.admissionPoints.size(), 2u);

    // Every point of the first admission, a step before and after it, and
    // points spread over the whole run.
    std::set<std::int64_t> points;
    // With counts of 40 before and 47 after the admission, this takes points 40 to 49. It relies
    // on a killed run passing its points in the same order as the whole run.
    for (std::int64_t point = whole.admissionPoints[0]; point <= whole.admissionPoints[1] + 2; ++point) {
        points.insert(point);
    }
    // The set drops points that the spread shares with the admission range, so no point is run
    // twice.
    for (const auto point : test::spreadKillPoints(outcome.points, kSpreadKills)) points.insert(point);
    for (const auto point : points) {
        SCOPED_TRACE("kill point " + std::to_string(point) + " of " + std::to_string(outcome.points));
        // Each point gets its own folder, so no run starts from what another left behind.
        const auto folder = folders.path() / ("kill-" + std::to_string(point));
        Reports reports;
        test::KillPointRun killed;
        ASSERT_NO_FATAL_FAILURE(runOnce(folder, point, reports, killed));
        // A child that finished instead of dying would mean the point was never reached and the
        // run tested no kill.
        EXPECT_TRUE(killed.killed);
        ASSERT_NO_FATAL_FAILURE(expectRecovered(folder, reports));
    }
}

}  // namespace
}  // namespace ulvox
