// Pending invitations: one contact's flood holds its share only, so the
// device still creates groups and takes another contact's invitation; when
// every place is taken the busiest inviter's oldest makes way; invitations
// lapse after a week on the engine's clock; records stored before they
// lapsed load, are dated and lapse too; an older store's excess is trimmed.
#include <gtest/gtest.h>

#include <QCoroTask>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/groups/tests/group_network_fixture.h"
#include "ulvox_transport/groups/testing/group_engine_bed.h"

namespace ulvox::group_invitation_bounds_cases {
namespace {

using test::GroupEngineBed;
using test::runTask;

// Drives a group engine with invitations written by hand and checks how many stay pending and for
// how long. The network cases start several devices with up(), pass signed invitation bodies
// straight to one engine with invite(), and read the outcome back through pendingFrom() and
// holds(). The restore cases instead seed a store with records and start engines on it, one after
// another where a restart matters. Both move the clock by hand, so a lapse can be checked to the
// millisecond.
constexpr std::int64_t kLifetime = GroupEngineState::kInvitationLifetimeMs;

class GroupInvitationBoundsTest : public test::GroupNetworkFixture {
public:
    // Adds every device before the first one is brought up, so each bring-up runs with the whole
    // set in the network. The indices 0 to devices - 1 then serve profile(), device() and
    // engine().
    void up(std::size_t devices) {
        for (std::size_t i = 0; i < devices; ++i) network.addDevice();
        for (std::size_t i = 0; i < devices; ++i) runTask(network.bringUp(i), kLimit);
    }

    // An invitation the inviter writes itself, as a hostile contact would,
    // straight to the invitee's receive; the new group's id.
    QCoro::Task<std::string> invite(std::size_t from, std::size_t to) {
        // A new id for each call makes every invitation a group of its own. The same id goes into
        // the manifest, both member commitments and the body's group field.
        const std::string id = newToken();
        ValueMap manifest;
        manifest.append("id", id);
        manifest.append("name", "Flood " + id);
        manifest.append("owner", profile(from).id);
        manifest.append("epoch", 1);
        // Only the inviter is listed as a member with a full profile; the invitee appears just as
        // a commitment in the roster, since he has not accepted yet.
        manifest.append("members", Value(ValueList{Value(profile(from).toJson())}));
        manifest.append("roster", Value(ValueList{Value(PrivateGroup::memberCommitment(id, profile(from))),
                                                  Value(PrivateGroup::memberCommitment(id, profile(to)))}));
        // Serialized once, because the body must carry exactly the text that the signature is made
        // over.
        const std::string text = toJsonText(Value(manifest));
        ValueMap body{{"id", newToken()},
                      {"kind", "invite"},
                      {"group", id},
                      {"author", profile(from).id},
                      {"invitees", Value(ValueList{profile(to).name})},
                      {"manifest", text},
                      {"manifestSignature", network.device(from).identity->sign(text)},
                      {"target", profile(to).id}};
        // The packet skips the network's own delivery, and an error thrown by receive leaves
        // through the await. That is how the tests see a refused invitation.
        auto receiving = network.engine(to).receive(profile(from), packet(from, body));
        co_await receiving;
        co_return id;
    }

    // Counts undecided records by their owner, so a group of the same inviter that was already
    // accepted does not add to the number.
    std::size_t pendingFrom(std::size_t device, std::size_t inviter) {
        std::size_t count = 0;
        for (const auto& record : network.engine(device).groups()) {
            count += record->pendingInvitation() && record->owner() == profile(inviter).id ? 1 : 0;
        }
        return count;
    }

    // True only when the engine's table and the store both have the group. A false result may mean
    // that just one of them lost it, so tests of removal also look at the store alone.
    bool holds(std::size_t device, const std::string& id) {
        return network.engine(device).state().tables.groups.contains(id) &&
               network.device(device).store->record("group|" + id) != nullptr;
    }
};

TEST_F(GroupInvitationBoundsTest, AFloodingContactHoldsItsShareAndLocksOutNoGroupNorOtherInvitation) {
    up(3);
    // One invitation every two seconds, under the sender's receive rate.
    std::vector<std::string> taken;
    for (int i = 0; i < 40; ++i) {
        network.nowMs += 2'000;
        // The share is four, so calls 0 to 3 are taken and 4 to 39 throw. All forty fit in 80
        // seconds, far too short for a lapse to free a place.
        if (i < 4) {
            taken.push_back(runTask(invite(1, 0), kLimit));
        } else {
            test::expectTaskError<FormatError>(invite(1, 0), "Conflicting group invitation");
        }
    }
    EXPECT_EQ(pendingFrom(0, 1), GroupEngineState::kMaxInvitationsPerInviter);
    // A refused invitation must not push out an earlier one of the same inviter.
    for (const auto& id : taken) EXPECT_TRUE(holds(0, id));

    // An honest contact's invitation is taken and accepted.
    groupId = runTask(network.engine(2).create("Honest", {profile(0)}), kLimit)->id();
    runTask(network.settle(), kLimit);
    ASSERT_TRUE(group(0));
    EXPECT_TRUE(group(0)->pendingInvitation());
    runTask(network.engine(0).decide(groupId, true), kLimit);
    runTask(network.settle(), kLimit);
    // Two members on the inviter's device show that the acceptance travelled back, not only that
    // device 0 stored it.
    EXPECT_EQ(group(2)->members().size(), 2U);

    // The pending invitations take no place among the 32 groups.
    for (int i = 1; i < 32; ++i) runTask(network.engine(0).create("Own " + std::to_string(i), {profile(2)}), kLimit);
    // The accepted group and 31 own ones make 32; the four pending invitations are still held
    // beside them.
    EXPECT_EQ(network.engine(0).state().heldGroups(), GroupEngineState::kMaxGroups);
    test::expectTaskError<StateError>(network.engine(0).create("One more", {profile(2)}), "Group limit reached");
    EXPECT_EQ(pendingFrom(0, 1), GroupEngineState::kMaxInvitationsPerInviter);
    // Accepting a pending invitation needs a free place too.
    test::expectTaskError<StateError>(network.engine(0).decide(taken.front(), true), "Group limit reached");
}

TEST_F(GroupInvitationBoundsTest, WhenEveryPlaceIsTakenTheBusiestInvitersOldestMakesWay) {
    up(6);
    // Inviters 1..3 hold four each, inviter 4 three, inviter 5 one: 16.
    std::map<std::size_t, std::vector<std::string>> sent;
    for (std::size_t inviter = 1; inviter <= 5; ++inviter) {
        // 3 * 4 + 3 + 1 = 16 fills every pending place while nobody exceeds the share of four.
        const int count = inviter <= 3 ? 4 : (inviter == 4 ? 3 : 1);
        for (int i = 0; i < count; ++i) {
            // One second between invitations gives each its own arrival time, so there is a single
            // oldest one.
            network.nowMs += 1'000;
            sent[inviter].push_back(runTask(invite(inviter, 0), kLimit));
        }
    }
    ASSERT_EQ(network.engine(0).groups().size(), GroupEngineState::kMaxPendingInvitations);
    network.nowMs += 1'000;
    // Inviter 5 holds one invitation, so his own share does not refuse this one; only the full
    // total is in the way. Inviters 1 to 3 tie at four, and the first record of inviter 1 is the
    // oldest among them.
    const std::string newcomer = runTask(invite(5, 0), kLimit);
    EXPECT_TRUE(holds(0, newcomer));
    EXPECT_FALSE(holds(0, sent[1].front()));
    EXPECT_EQ(network.device(0).store->record("group|" + sent[1].front()), nullptr);
    EXPECT_EQ(network.engine(0).groups().size(), GroupEngineState::kMaxPendingInvitations);
    EXPECT_EQ(pendingFrom(0, 1), 3U);
    EXPECT_EQ(pendingFrom(0, 2), 4U);
    EXPECT_EQ(pendingFrom(0, 5), 2U);
}

TEST_F(GroupInvitationBoundsTest, AnInvitationLapsesAWeekAfterItCame) {
    up(2);
    const std::int64_t first = network.nowMs;
    std::vector<std::string> taken;
    for (int i = 0; i < 4; ++i) taken.push_back(runTask(invite(1, 0), kLimit));
    const GroupRecord* record = network.engine(0).state().tables.groups.find(taken.front());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ((*record)->invitationExpires, first + kLifetime);

    network.nowMs = first + kLifetime - 1;
    // One millisecond before the lapse the four still fill the share, so a fifth is refused.
    test::expectTaskError<FormatError>(invite(1, 0), "Conflicting group invitation");
    EXPECT_EQ(pendingFrom(0, 1), 4U);
    network.nowMs = first + kLifetime;
    // The lapse time itself already counts as lapsed: taking this invitation clears the four old
    // ones first, which leaves one pending.
    const std::string fresh = runTask(invite(1, 0), kLimit);
    for (const auto& id : taken) EXPECT_FALSE(holds(0, id)) << id;
    for (const auto& id : taken) EXPECT_EQ(network.device(0).store->record("group|" + id), nullptr) << id;
    EXPECT_TRUE(holds(0, fresh));
    EXPECT_EQ(pendingFrom(0, 1), 1U);
    // A decided invitation no longer lapses.
    runTask(network.engine(0).decide(fresh, false), kLimit);
    network.nowMs += 2 * kLifetime;
    // Even a change run two lifetimes later leaves the declined group in the table and the store.
    runTask(network.engine(0).change([]() -> QCoro::Task<void> { co_return; }), kLimit);
    EXPECT_TRUE(holds(0, fresh));
}

// Makes an undecided invitation that only alice has joined. No lapse time is set here, and the
// first restore test depends on that.
PrivateGroup pending(const std::string& id) {
    PrivateGroup record = GroupEngineBed::group(id);
    record.accepted = false;
    record.joined = {"alice"};
    return record;
}

TEST(GroupInvitationRestore, ARecordStoredWithoutALapseTimeLoadsIsDatedAndLapses) {
    GroupEngineBed bed;
    const PrivateGroup old = pending("oldInvite");
    ASSERT_EQ(GroupEngineBed::groupText(old).find("invitationExpires"), std::string::npos);
    bed.seedGroup(old);
    PrivateGroup badlyDated = pending("badInvite");
    ValueMap stored = badlyDated.toJson(false);
    // Text where a time belongs makes this record invalid. It is quarantined under its own id and
    // does not stop the other record from loading.
    stored.set("invitationExpires", "soon");
    bed.store->seed("group|badInvite", toJsonText(Value(stored)));

    auto engine = bed.build();
    runTask(engine->start());
    EXPECT_EQ(engine->quarantineReasons().at("badInvite"), "Invalid stored group");
    const GroupRecord* loaded = engine->state().tables.groups.find("oldInvite");
    ASSERT_NE(loaded, nullptr);
    // The week is counted from this start, as the record does not tell when the invitation came.
    EXPECT_EQ((*loaded)->invitationExpires, bed.nowMs + kLifetime);
    ASSERT_NE(bed.store->record("group|oldInvite"), nullptr);
    // The date must reach the store as well, or every restart would begin a new week.
    EXPECT_EQ(parseJson(*bed.store->record("group|oldInvite")).map()->get("invitationExpires"),
              Value(bed.nowMs + kLifetime));
    runTask(engine->close());

    // The date is kept across a restart, and the record goes when it is due.
    bed.nowMs += kLifetime - 1;
    engine = bed.build();
    runTask(engine->start());
    EXPECT_TRUE(engine->state().tables.groups.contains("oldInvite"));
    runTask(engine->close());
    // This reaches the stored time exactly, and the start alone is enough to remove the record.
    bed.nowMs += 1;
    engine = bed.build();
    runTask(engine->start());
    EXPECT_FALSE(engine->state().tables.groups.contains("oldInvite"));
    EXPECT_EQ(bed.store->record("group|oldInvite"), nullptr);
    runTask(engine->close());
}

TEST(GroupInvitationRestore, AnOlderStoresPendingInvitationsBeyondTheSharesAreTrimmed) {
    GroupEngineBed bed;
    // A store of the old single table: 26 groups and 6 invitations, all Alice's.
    for (int g = 0; g < 26; ++g) bed.seedGroup(GroupEngineBed::group("group" + std::to_string(g)));
    for (int p = 0; p < 6; ++p) bed.seedGroup(pending("pend" + std::to_string(p)));
    auto engine = bed.build();
    runTask(engine->start());
    // Trimming is not a load failure, so no group may end up in quarantine for it.
    EXPECT_TRUE(engine->quarantinedGroups().empty());
    EXPECT_EQ(engine->state().heldGroups(), 26U);
    // Six invitations of one inviter against a share of four leave two too many: pend0 and pend1
    // go, pend2 to pend5 stay.
    EXPECT_FALSE(engine->state().tables.groups.contains("pend0"));
    EXPECT_FALSE(engine->state().tables.groups.contains("pend1"));
    for (int p = 2; p < 6; ++p) EXPECT_TRUE(engine->state().tables.groups.contains("pend" + std::to_string(p))) << p;
    EXPECT_EQ(bed.store->record("group|pend0"), nullptr);
    runTask(engine->close());
}

}  // namespace
}  // namespace ulvox::group_invitation_bounds_cases
