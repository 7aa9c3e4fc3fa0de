// Whose check-ins the watcher keeps: `revoked` and `permits` over each rule
// of the access policy, one row per situation.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "ulvoxen_app/safety/arrival_watch/tests/arrival_watch_fixture.h"

namespace ulvox::arrival::test {
namespace {

// Each row changes one situation and asks both questions about a private and a group copy of the
// same author's check-in. Revoked means the copy is to be dropped; neither revoked nor permitted
// means it is refused for now, as when groups are not ready. No row expects both at once.
TEST(ArrivalAccessPolicyTest, RevokedAndPermitsFollowTheRules) {
    // Without a group id this is the private copy, which the rows about groups must leave
    // untouched.
    const ArrivalOrigin alone{"ann", "Ann", std::nullopt, std::nullopt, "m-1"};
    const ArrivalOrigin inGroup{"ann", "Ann", "g1", "Hikers", "p-1"};
    struct Row {
        const char* name;
        std::function<void(FakeFacts&)> set;
        // The expected answers in the order of the four checks below.
        bool privateRevoked, privatePermits, groupRevoked, groupPermits;
    };
    const Row rows[] = {
        {"a contact and a fellow member", [](FakeFacts&) {}, false, true, false, true},
        {"no right to keep alarms", [](FakeFacts& f) { f.mayKeep = false; }, false, false, false, false},
        {"contacts restricted, author not authorized", [](FakeFacts& f) { f.restricted = true; }, true, false, true,
         false},
        {"contacts restricted, author authorized",
         [](FakeFacts& f) {
             // The pair to the row before: with the same restriction, naming the author as
             // authorized gives both copies back.
             f.restricted = true;
             f.authorized.insert("ann");
         },
         false, true, false, true},
        {"blacklisted", [](FakeFacts& f) { f.blocked.insert("ann"); }, true, false, true, false},
        {"profile hidden by the community policy", [](FakeFacts& f) { f.hiddenProfiles.insert("ann"); }, true, false,
         true, false},
        {"the message hidden", [](FakeFacts& f) { f.hiddenContent = {"m-1", "p-1"}; }, true, false, true, false},
        {"no known identity", [](FakeFacts& f) { f.unknown.insert("ann"); }, true, false, false, true},
        {"groups not ready", [](FakeFacts& f) { f.ready = false; }, false, true, false, false},
        {"group quarantined", [](FakeFacts& f) { f.quarantined.insert("g1"); }, false, true, false, false},
        {"group unknown", [](FakeFacts& f) { f.groups.clear(); }, false, true, true, false},
        {"restriction selected, group not permitted",
         [](FakeFacts& f) {
             // Both facts are set here. The next row selects the restriction without refusing the
             // group, and the group copy stays permitted.
             f.restrictionSelected = true;
             f.refusedGroups.insert("g1");
         },
         false, true, true, false},
        {"restriction selected, group permitted", [](FakeFacts& f) { f.restrictionSelected = true; }, false, true,
         false, true},
        {"group declined", [](FakeFacts& f) { f.groups["g1"].second.declined = true; }, false, true, true, false},
        {"group not accepted", [](FakeFacts& f) { f.groups["g1"].second.accepted = false; }, false, true, true,
         false},
        {"local member left", [](FakeFacts& f) { f.groups["g1"].second.localJoined = false; }, false, true, true,
         false},
        {"author left", [](FakeFacts& f) { f.groups["g1"].second.authorJoined = false; }, false, true, true, false},
        {"author not in the roster", [](FakeFacts& f) { f.groups["g1"].second.authorInRoster = false; }, false, true,
         true, false},
        {"group of another author", [](FakeFacts& f) { f.addGroup("g1", "bob"); }, false, true, true, false},
    };
    for (const Row& row : rows) {
        // New facts for every row, so that no change leaks into the next one.
        auto facts = std::make_shared<FakeFacts>();
        // Comes before the row's change, because several rows edit or clear this very group.
        facts->addGroup("g1", "ann");
        row.set(*facts);
        const ArrivalAccessPolicy policy(facts);
        // EXPECT instead of ASSERT lets the other checks and rows run after a mismatch; the row's
        // name tells which situation failed.
        EXPECT_EQ(policy.revoked(alone), row.privateRevoked) << row.name << ", private";
        EXPECT_EQ(policy.permits(alone), row.privatePermits) << row.name << ", private";
        EXPECT_EQ(policy.revoked(inGroup), row.groupRevoked) << row.name << ", group";
        EXPECT_EQ(policy.permits(inGroup), row.groupPermits) << row.name << ", group";
    }
}

}  // namespace
}  // namespace ulvox::arrival::test
