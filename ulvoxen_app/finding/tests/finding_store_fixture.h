// Shared by the tests of the finding stores: an in-memory history database
// with its feature store, a contact directory the test steers (who stands
// under which fingerprint, and each contact's access revision), the
// account's currency, and ports of contacts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvoxen_app/finding/finding_directory.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox::finding::store_test {

using ulvox::test::runTask;

// The account id of the store tests is the same string as fingerprint('a'), so a test that needs a
// foreign owner or key has to pick another letter.
inline const std::string kOwner(64, 'a');
inline std::string fingerprint(char c) { return std::string(64, c); }

class SteeredDirectory final : public FindingContactDirectory {
public:
    // `unavailable` is checked before the lookup, so a directory that cannot answer (StateError)
    // stays distinct from one that answers nullopt for a peer without an entry.
    std::optional<std::string> standingFingerprint(const std::string& peer) override {
        if (unavailable) throw StateError("Finding verified directory unavailable");
        const auto found = standing.find(peer);
        if (found == standing.end()) return std::nullopt;
        return found->second;
    }
    FindingAccessRevision accessRevision(const std::string& peer) override {
        FindingAccessRevision revision;
        revision.localDeviceId = "device";
        // operator[] inserts 0 for a peer not listed yet, so an unset contact reads as revision 0
        // and a test changes access by writing another number.
        revision.conversation = access[peer];
        return revision;
    }

    std::map<std::string, std::string> standing;
    std::map<std::string, std::uint64_t> access;
    bool unavailable = false;
};

class FindingStoreTest : public ulvox::test::AsyncTest {
protected:
    void SetUp() override { runTask(database.open()); }
    void TearDown() override {
        // The close runs to its end here because the members are destroyed only after TearDown
        // returns.
        runTask(database.closeAndWait());
        AsyncTest::TearDown();
    }

    std::vector<FeatureRecord> rows(const std::string& nameSpace) { return run(store.list(nameSpace)); }
    std::optional<std::string> row(const std::string& nameSpace, const std::string& id) {
        return run(store.read(nameSpace, id));
    }

    // `allowed` is kept as a pointer and read at each call: the flag must outlive the port, and
    // null means allowed. `send` is not set.
    FindingContactPort port(const std::string& peer, const std::string& key, bool* allowed = nullptr) {
        FindingContactPort out;
        out.peerId = peer;
        out.fingerprint = key;
        out.allowed = [allowed] { return allowed == nullptr || *allowed; };
        return out;
    }

    DatabaseService database{HistoryDatabaseOptions{.configure = {}, .path = ":memory:"}};
    FeatureStore store{database};
    SteeredDirectory directory;
    bool accountCurrent = true;
};

}  // namespace ulvox::finding::store_test
