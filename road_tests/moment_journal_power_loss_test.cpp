// Power loss under a moment's publication: the journal over a history
// opened through the power-loss VFS publishes one moment to five contacts
// in one transaction, and the power goes at each of the history's mutating
// calls in turn (its syncs among them), in every mode; the disk keeps what
// the mode allows of what was not synced. The history is then opened again and the journal read.
//
// Whatever the cut: the five records are there or none is (never some),
// all five when the publication returned, each reads back as the moment
// signed for its contact, and the history is sound.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "road_tests/power_loss_disk.h"
#include "road_tests/power_loss_history.h"
#include "road_tests/power_loss_vfs.h"
#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/social/moments/moment_database_store.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/storage/testing/file_storage_test_support.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// Verify allows a row count of 0 or of exactly this number; the fixture builds the same number of
// contacts from it.
constexpr int kContacts = 5;

// The identity is created before the constructor body runs, so the profile can take its id and
// public keys from it. The fingerprint dereferences profile.identity, which holds a value only
// because the constructor fills it.
struct Person {
    MeshIdentity identity = MeshIdentity::create();
    PeerProfile profile;
    Person() {
        profile.id = identity.id();
        profile.identity = identity.publicKeys();
    }
    std::string fingerprint() const { return *momentKeyFingerprint(*profile.identity); }
};

class MomentJournalPowerLossTest : public ::testing::Test {
protected:
    // Parentheses make this a count: five default-built contacts, each with an identity of its
    // own. They last for the whole test, so the records of every cut are checked against the same
    // keys.
    MomentJournalPowerLossTest() : m_contacts(kContacts) {}

    // The key is the same either way, so a file written through the power-loss VFS can be reopened
    // through the ordinary one.
    std::unique_ptr<DatabaseService> history(const std::string& path, bool throughPowerLoss) {
        auto options = encryptedHistoryOptions(path, test::historyKey());
        if (throughPowerLoss) options.factory = &test::openThroughPowerLossVfs;
        return std::make_unique<DatabaseService>(std::move(options), m_clock.function(), m_clock.function());
    }

    // The bytes are read only after the service has closed. No moment is published here, so any
    // record found after a cut comes from the script.
    Bytes baselineDatabase() {
        const auto path = m_folder.file("baseline.db");
        {
            auto service = history(path, false);
            test::runTask(service->open());
            test::runTask(service->closeAndWait());
        }
        return test::readWholeFile(path);
    }

    // One entry per contact, each signed by the owner for that contact alone. Id and text are the
    // same in all five; audience and fingerprint tell them apart. Verify compares the text with
    // its own literal, so the two must change together.
    std::vector<MomentPublicationEntry> entries() const {
        std::vector<MomentPublicationEntry> out;
        for (const Person& contact : m_contacts) {
            const auto audience = MomentAudience::contact(contact.profile.id);
            out.push_back({SignedMoment::publish(
                               audience, m_owner.profile, [] { return true; }, m_owner.identity,
                               "Tea by the river at five", "momentaaaaaaaaaaaaaaaaa1"),
                           m_owner.profile, audience, contact.fingerprint()});
        }
        return out;
    }

    // The service must already be open. The store is handed out only once it is ready, so a cut
    // during its start throws here, before anything is published.
    std::shared_ptr<MomentDatabaseStore> open(DatabaseService& service, MessageHistoryGuards& guards) {
        auto store = MomentDatabaseStore::create(
            m_owner.profile.id, service, guards, [](std::exception_ptr) {}, m_timers);
        test::runTask(test::awaitResult(store->ready()));
        return store;
    }

    // Publishes once; whether the publication returned.
    bool runScript(const std::string& path) {
        // Turns true only once the awaited publication has come back. False does not mean that
        // nothing was stored: the power may go after the records reached the disk but before the
        // call returned, so verify then takes none or five.
        bool returned = false;
        auto service = history(path, true);
        MessageHistoryGuards guards;
        // Declared outside the try so the closing below can reach it; it stays null when the power
        // goes before the store is ready.
        std::shared_ptr<MomentDatabaseStore> store;
        try {
            test::runTask(service->open());
            store = open(*service, guards);
            test::runTask(store->publish([] { return true; }, m_clock.time + 2h, entries()));
            returned = true;
        } catch (const std::exception&) {
            // The power went: every later write fails.
        }
        // Closing still runs on the disk under test, so its mutating calls are counted and can be
        // cut too. A failure here leaves the answer alone: the publication had already returned or
        // not.
        try {
            if (store) test::runTask(store->close());
            test::runTask(guards.close());
            test::runTask(service->closeAndWait());
        } catch (const std::exception&) {
        }
        return returned;
    }

    std::vector<std::string> verify(const std::string& path, bool returned) {
        std::vector<std::string> wrong;
        auto service = history(path, false);
        MessageHistoryGuards guards;
        try {
            test::runTask(service->open());
            auto store = open(*service, guards);
            // Counted with plain SQL, apart from the store's own reading, so a row that the store
            // leaves out shows up as a difference between the two counts. The inner block ends the
            // statement before the store reads.
            std::int64_t rows = 0;
            {
                auto statement =
                    service->database().prepare("SELECT COUNT(*) FROM feature_records WHERE namespace = ?1");
                statement.bind(1, store->nameSpace());
                statement.step();
                rows = *statement.value(0).integer();
            }
            // Only the first page is read, so it has to hold all five records for the counts to
            // agree.
            const auto outgoing = test::runTask(store->outgoingPage(std::nullopt)).items;
            // With 3 rows this reports "3 of the five records" whether or not the call returned.
            // With 0 rows it reports nothing, and the next line objects only if the publication
            // had returned.
            if (rows != 0 && rows != kContacts) wrong.push_back(std::to_string(rows) + " of the five records");
            if (returned && rows != kContacts) wrong.push_back("the publication returned and is lost");
            if (static_cast<std::int64_t>(outgoing.size()) != rows) {
                wrong.push_back(std::to_string(outgoing.size()) + " records read of " + std::to_string(rows));
            }
            for (const auto& item : outgoing) {
                bool signedForOne = false;
                for (const Person& contact : m_contacts) {
                    // Id and fingerprint must match the same contact; one contact's id with
                    // another's fingerprint does not count.
                    signedForOne |= item.content.audience.id == contact.profile.id &&
                                    item.recipientFingerprint == contact.fingerprint();
                }
                if (!signedForOne || item.content.text != "Tea by the river at five") {
                    wrong.push_back("a record that is no contact's moment");
                }
            }
            test::runTask(store->close());
            for (auto& problem : test::historyProblemsAfterPowerCut(service->database())) {
                wrong.push_back(std::move(problem));
            }
        } catch (const std::exception& error) {
            wrong.push_back(std::string("reopening failed: ") + error.what());
        }
        test::runTask(guards.close());
        test::runTask(service->closeAndWait());
        return wrong;
    }

    std::vector<std::string> powerCut(const Bytes& baseline, std::optional<std::int64_t> cut, test::PowerLossMode mode,
                                      std::uint32_t seed, std::int64_t* mutations = nullptr) {
        const auto folder = m_folder.file("cut");
        // The previous cut left its database here, and whatever lies beside it; each cut starts
        // from the baseline alone.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        const auto path = folder + "/history.db";
        test::writeWholeFile(path, baseline);
        bool returned = false;
        std::vector<std::string> problems;
        {
            // Made after the baseline is written, so that write is not among the counted calls.
            // The script's service is gone before the loss is applied, and the disk itself is gone
            // before verify reopens the file.
            test::PowerLossDisk disk(folder, cut);
            returned = runScript(path);
            if (mutations != nullptr) *mutations = disk.mutations();
            disk.applyPowerLoss(mode, seed);
            problems = disk.problems();
        }
        auto wrong = verify(path, returned);
        for (auto& problem : problems) wrong.push_back("journal: " + problem);
        return wrong;
    }

    test::TemporaryFolder m_folder;
    test::TestClock m_clock;
    VirtualTimerFactory m_timers;
    Person m_owner;
    std::vector<Person> m_contacts;
};

TEST_F(MomentJournalPowerLossTest, APublicationToFiveContactsLeavesAllFiveRecordsOrNone) {
    const auto baseline = baselineDatabase();
    test::cutAtEveryCall(
        [&](std::optional<std::int64_t> cut, test::PowerLossMode mode, std::uint32_t seed, std::int64_t* calls) {
            const auto wrong = powerCut(baseline, cut, mode, seed, calls);
            // ADD_FAILURE does not stop the test, so the remaining cuts still run; the name gives
            // the cut, mode and seed that failed.
            for (const auto& problem : wrong) ADD_FAILURE() << test::powerCutName(cut, mode, seed) << ": " << problem;
        },
        2, 2);
}

}  // namespace
}  // namespace ulvox
