// Power loss under the local finding permissions, kept in the history
// database with the key and settings the application uses: a script of
// grants, revocations and announcements runs through the permission
// repository until the power goes at one of its mutating file calls; the
// disk keeps what the mode allows of the unsynced calls, and the database
// is reopened through the ordinary VFS. A new repository then loads without
// finding an announcement apart from its stored permission (the "s:" and
// "o:" rows of a change land together or not at all), every call that
// returned is there or overtaken by a later call of the same contact, and
// both integrity checks pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "road_tests/power_loss_disk.h"
#include "road_tests/power_loss_history.h"
#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "road_tests/power_loss_vfs.h"
#include "ulvoxen_app/finding/finding_permission_repository.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/testing/file_storage_test_support.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"

namespace ulvox::finding_power_loss_cases {
namespace {

constexpr int kPermissionCrashPoints = 120;
const std::string kOwner(64, 'a');

enum class PermissionCall { grant, revoke, announce };

struct PermissionStep {
    PermissionCall call = PermissionCall::grant;
    const char* peer = "";
};

const std::vector<PermissionStep>& permissionScript() {
    using enum PermissionCall;
    static const std::vector<PermissionStep> script = {
        {grant, "alice"}, {grant, "bob"},    {announce, "alice"}, {revoke, "alice"}, {grant, "carol"},
        {announce, "bob"}, {revoke, "bob"},  {grant, "alice"},    {announce, "carol"}, {revoke, "carol"},
        {announce, "alice"}, {grant, "bob"},
    };
    return script;
}

class Directory final : public finding::FindingContactDirectory {
public:
    std::optional<std::string> standingFingerprint(const std::string& peer) override {
        return std::string(64, peer[0] == 'a' ? 'b' : peer[0] == 'b' ? 'c' : 'd');
    }
    finding::FindingAccessRevision accessRevision(const std::string&) override { return {}; }
};

// What a returned call promises of its contact after a restart.
struct Promise {
    bool grants = false;
    std::uint32_t revision = 0;
};

class FindingPermissionsPowerLossTest : public ::testing::Test {
protected:
    std::unique_ptr<DatabaseService> historyService(const std::string& path, bool throughPowerLoss) {
        auto options = encryptedHistoryOptions(path, test::historyKey());
        if (throughPowerLoss) options.factory = &test::openThroughPowerLossVfs;
        return std::make_unique<DatabaseService>(std::move(options), m_clock.function());
    }

    Bytes baselineDatabase() {
        const auto path = m_folder.file("baseline.db");
        {
            auto service = historyService(path, false);
            test::runTask(service->open());
            test::runTask(service->closeAndWait());
        }
        return test::readWholeFile(path);
    }

    // Runs the script until a call fails; answers what each contact's last
    // returned call promised.
    std::map<std::string, Promise> runScript(const std::string& path) {
        std::map<std::string, Promise> promised;
        auto service = historyService(path, true);
        FeatureStore store(*service);
        finding::FindingPermissionRepository repository(m_directory, [] { return true; }, kOwner, store);
        try {
            test::runTask(service->open());
            test::runTask(test::awaitResult(repository.ready()));
            for (const auto& step : permissionScript()) {
                const std::string peer = step.peer;
                if (step.call == PermissionCall::announce) {
                    const auto pending = repository.pendingAnnouncements();
                    for (const auto& permission : pending) {
                        if (permission->peer() == peer) test::runTask(repository.markAnnounced(permission));
                    }
                    continue;
                }
                const bool grant = step.call == PermissionCall::grant;
                const auto stored = test::runTask(repository.setAllowed(peer, grant, [] { return true; }));
                if (stored && *stored) promised[peer] = Promise{(*stored)->grants(), (*stored)->revision()};
            }
        } catch (const std::exception&) {
            // The power went: the writer stops here.
        }
        repository.close();
        try {
            test::runTask(test::awaitResult(repository.drained()));
            test::runTask(service->closeAndWait());
        } catch (const std::exception&) {
        }
        return promised;
    }

    std::vector<std::string> verify(const std::string& path, const std::map<std::string, Promise>& promised) {
        std::vector<std::string> wrong;
        auto service = historyService(path, false);
        try {
            test::runTask(service->open());
            FeatureStore store(*service);
            finding::FindingPermissionRepository repository(m_directory, [] { return true; }, kOwner, store);
            test::runTask(test::awaitResult(repository.ready()));
            for (const auto& [peer, promise] : promised) {
                const auto held = repository.permissionOf(peer);
                if (!held) {
                    wrong.push_back("lost " + peer);
                } else if (held->revision() < promise.revision ||
                           (held->revision() == promise.revision && held->grants() != promise.grants)) {
                    wrong.push_back("went back " + peer);
                }
            }
            repository.close();
            test::runTask(test::awaitResult(repository.drained()));
            auto& database = service->database();
            for (auto& problem : test::historyProblemsAfterPowerCut(database)) wrong.push_back(std::move(problem));
        } catch (const std::exception& error) {
            wrong.push_back(std::string("reopening failed: ") + error.what());
        }
        test::runTask(service->closeAndWait());
        return wrong;
    }

    std::vector<std::string> powerCut(const Bytes& baseline, std::optional<std::int64_t> cut, test::PowerLossMode mode,
                                      std::uint32_t seed, std::int64_t* mutations = nullptr) {
        const auto folder = m_folder.file("cut");
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        const auto path = folder + "/history.db";
        test::writeWholeFile(path, baseline);
        std::map<std::string, Promise> promised;
        std::vector<std::string> problems;
        {
            test::PowerLossDisk disk(folder, cut);
            promised = runScript(path);
            if (mutations != nullptr) *mutations = disk.mutations();
            disk.applyPowerLoss(mode, seed);
            problems = disk.problems();
        }
        auto wrong = verify(path, promised);
        for (auto& problem : problems) wrong.push_back("journal: " + problem);
        return wrong;
    }

    test::TemporaryFolder m_folder;
    test::TestClock m_clock;
    Directory m_directory;
};

TEST_F(FindingPermissionsPowerLossTest, AStoredPermissionAndItsAnnouncementSurviveTogether) {
    const auto baseline = baselineDatabase();
    std::int64_t calls = 0;
    const auto clean = powerCut(baseline, std::nullopt, test::PowerLossMode::loseEverything, 0, &calls);
    EXPECT_TRUE(clean.empty()) << clean.front();
    EXPECT_GT(calls, 10);
    const auto points = test::crashPointsFromEnvironment(kPermissionCrashPoints);
    const auto failures =
        test::cutAtSpreadPoints(calls, points, [&](std::int64_t cut, test::PowerLossMode mode, std::uint32_t seed) {
            return powerCut(baseline, cut, mode, seed);
        });
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
    RecordProperty("powerCuts", points);
}

}  // namespace
}  // namespace ulvox::finding_power_loss_cases
