// Restoring the group engine from its store: each rule quarantines only its
// own group, whose records stay in the store unchanged at every commit; the
// group and queue limits; seen records with and without a group; records of
// no group; queue order numbers; a store that fails to load.
#include "ulvox_transport/groups/private_group_engine.h"

#include <gtest/gtest.h>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/gathering_epoch.h"
#include "ulvox_protocol/groups/group_gathering.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/voice/talkie_opus_transfer.h"
#include "ulvox_transport/groups/testing/group_engine_bed.h"

namespace ulvox::group_restore_cases {
namespace {

using test::GroupEngineBed;
using test::runTask;

// Tests write record texts straight into the bed's store, build an engine over it, run start() and
// then read the engine's groups, tables and quarantine. Seeding comes before start(), because that
// is where records are read, checked and purged. Where a rule concerns what stays on disk, a test
// commits a harmless change with touch() and compares the store with the texts it held before. The
// large table shares one shape: a healthy group named good next to the damaged group kBad, so a
// rule that reaches too far shows up as well as one that does not fire.
constexpr const char* kBad = "BadGroupBadGroupBadGroup";

// Bumps nextSequence so that the commit has something to write. The result of editGroup is
// dereferenced at once, so id must name a group the engine restored. The lambda is itself a
// coroutine: its captures live in the closure and not in the coroutine frame, so the closure has
// to outlive the mutation, which is why it is moved into change() and awaited there.
QCoro::Task<void> touch(PrivateGroupEngine& engine, const std::string& id) {
    std::function<QCoro::Task<void>()> mutation = [&engine, id]() -> QCoro::Task<void> {
        engine.state().editGroup(id)->nextSequence += 1;
        co_return;
    };
    co_await engine.change(std::move(mutation));
}

// Takes the map by value, so the shared message of the table stays intact and each case differs
// from it in one field.
ValueMap withKey(ValueMap map, const char* key, Value value) {
    map.set(key, std::move(value));
    return map;
}

// The reason is compared as exact text with quarantineReasons(), so rewording a message in the
// engine means changing its row here too.
struct RestoreCase {
    const char* name;
    std::function<void(GroupEngineBed&)> seed;
    const char* reason;
};

TEST(GroupRecordRestore, EachRuleQuarantinesOnlyItsGroupAndKeepsItsRecords) {
    // Adds a message besides the group, so these cases also check that the message records of a
    // refused group survive.
    const auto plain = [](GroupEngineBed& bed, PrivateGroup group) {
        bed.seedGroup(group);
        bed.seedMessage(kBad, GroupEngineBed::message("m1", 1));
    };
    // The group itself is sound here and the message key is the right one for m1, which leaves the
    // entry's content as the sole cause. The inner lambda copies entry because it runs after this
    // call has returned.
    const auto withMessage = [](ValueMap entry) {
        return [entry](GroupEngineBed& bed) {
            bed.seedGroup(GroupEngineBed::group(kBad));
            bed.store->seed("message|" + std::string(kBad) + "|" + GroupEngineBed::messageId("m1"),
                            toJsonText(Value(entry)));
        };
    };
    const ValueMap message = GroupEngineBed::message("m1", 1);
    // A well-formed key for this group and epoch 1. The cases that use it fail because nothing in
    // the group vouches for it, not because it cannot be read.
    const std::string otherKey = GatheringEpoch::create(kBad, 1).encoded();
    // Size 4000 and the hash of 32 bytes 0xab match the attachment below, so the two agree with
    // each other and the refusal comes from the post the offer is bound to.
    const TalkieOpusOffer offer("ab-_CDefGHijKLmnOPqrSTuv", Bytes(32, 0xab), 4000, 51, 16000, 312);
    const ValueMap talkie{{"version", 1}, {"fileName", "talkie.opus"}, {"fileSize", 4000},
                          {"fileHash", hexEncode(Bytes(32, 0xab))}, {"mimeType", "audio/ogg"}, {"ptt", true},
                          {"talkieOpus", base64Encode(offer.encode())}};
    // Several seeds capture plain, otherKey and message by reference. That holds because the table
    // is used up inside this test body.
    const std::vector<RestoreCase> cases = {
        {"message without its group", [](GroupEngineBed& bed) { bed.seedMessage(kBad, GroupEngineBed::message("m1", 1)); },
         "Missing stored group"},
        {"group text not JSON", [](GroupEngineBed& bed) { bed.store->seed("group|" + std::string(kBad), "{"); },
         "Invalid stored group"},
        {"group without joined",
         [](GroupEngineBed& bed) {
             ValueMap stored = GroupEngineBed::group(kBad).toJson(false);
             // The text stays valid JSON and lacks a single key, unlike the previous case, which
             // cannot be parsed at all.
             stored.erase("joined");
             bed.store->seed("group|" + std::string(kBad), toJsonText(Value(stored)));
         },
         "Invalid stored group"},
        {"bad signature",
         [&](GroupEngineBed& bed) {
             PrivateGroup group = GroupEngineBed::group(kBad);
             // Bob signs the unchanged manifest, so the signature is a real one from the wrong
             // member; the owner is Alice.
             plain(bed, PrivateGroup(group.manifest(), GroupEngineBed::bob().sign(group.manifest())));
         },
         "Invalid group signature"},
        {"unbound gathering key",
         [&](GroupEngineBed& bed) {
             PrivateGroup group = GroupEngineBed::group(kBad, [&](ValueMap& m) {
                 const auto owner = PrivateGroup::memberCommitment(kBad, GroupEngineBed::aliceProfile());
                 // The gathering in the manifest comes from one call of create and the stored key
                 // from another. Both name this group and epoch 1, so the key itself is the
                 // difference.
                 m.append("event", Value(GroupGathering::create(owner, false, GatheringEpoch::create(kBad, 1)).toWire()));
             });
             group.gatheringRouteKey = otherKey;
             plain(bed, group);
         },
         "Unbound gathering epoch key"},
        {"fixed key without fixed route",
         [&](GroupEngineBed& bed) {
             PrivateGroup group = GroupEngineBed::group(kBad);
             // The manifest was left as it is and announces no fixed route, so the key has nothing
             // to be checked against.
             group.fixedRouteKey = otherKey;
             plain(bed, group);
         },
         "Unbound fixed group epoch key"},
        {"recovery without gathering",
         [&](GroupEngineBed& bed) {
             PrivateGroup group = GroupEngineBed::group(kBad);
             // The manifest has no gathering event, so Bob cannot be an owner of one whose
             // recovery would be kept.
             group.gatheringRecovery.append("bob", Value(ValueMap{{"epoch", 0}, {"key", otherKey}}));
             plain(bed, group);
         },
         "Invalid gathering recovery owner"},
        {"stored under another id",
         [](GroupEngineBed& bed) {
             // The text is a complete, valid group of its own. The quarantine goes by the id in
             // the record key, so the expected set holds kBad and not other.
             bed.store->seed("group|" + std::string(kBad), GroupEngineBed::groupText(GroupEngineBed::group("other")));
         },
         "Invalid stored group"},
        {"local keys changed",
         [&](GroupEngineBed& bed) {
             // Dave enters the roster with Bob's keys, while the local profile below claims the id
             // dave with Alice's keys. The id finds a member and the keys do not match it.
             PeerProfile dave = GroupEngineBed::bobProfile();
             dave.id = "dave";
             plain(bed, GroupEngineBed::group(kBad, [&](ValueMap& m) {
                 ValueList members = m.get("members").asList();
                 members.emplace_back(dave.toJson());
                 // The list above is a copy, so it has to be set back. Members and roster are both
                 // extended to keep the manifest consistent, so that the check of the local keys
                 // is the one that fails.
                 m.set("members", Value(std::move(members)));
                 ValueList roster = m.get("roster").asList();
                 roster.emplace_back(PrivateGroup::memberCommitment(kBad, dave));
                 m.set("roster", Value(std::move(roster)));
             }));
             bed.local = dave;
             bed.local.identity = GroupEngineBed::alice().publicKeys();
         },
         "Group identity unavailable"},
        {"sequence past 2^53",
         [&](GroupEngineBed& bed) {
             PrivateGroup group = GroupEngineBed::group(kBad);
             // One above kMaxSequence, the smallest value that is out of range.
             group.nextSequence = PrivateGroup::kMaxSequence + 1;
             plain(bed, group);
         },
         "Invalid stored sequence"},
        {"reaction member not joined",
         [&](GroupEngineBed& bed) {
             PrivateGroup group = GroupEngineBed::group(kBad);
             // Bob is still in the roster, but leaving him out of joined is enough to make his
             // reaction membership invalid.
             group.joined = {"alice"};
             group.reactionMembers = {"bob"};
             plain(bed, group);
         },
         "Invalid stored reaction member"},
        {"poll member not in the roster",
         [&](GroupEngineBed& bed) {
             PrivateGroup group = GroupEngineBed::group(kBad);
             // Carol is also listed as joined, so this shows that being joined does not replace a
             // place in the roster.
             group.joined = {"alice", "bob", "carol"};
             group.pollMembers = {"carol"};
             plain(bed, group);
         },
         "Invalid stored poll member"},
        {"replay window of 1025 bits",
         [&](GroupEngineBed& bed) {
             PrivateGroup group = GroupEngineBed::group(kBad);
             // The bits are hex text: 256 zeros stand for 1024 bits, and the leading 1 adds one
             // more, which makes 1025.
             group.replayWindows.append("bob", Value(ValueMap{{"maximum", 1}, {"bits", "1" + std::string(256, '0')}}));
             plain(bed, group);
         },
         "Invalid replay window"},
        {"message without author", withMessage(withKey(message, "author", 1)), "Invalid stored group message"},
        {"message under another id", withMessage(withKey(message, "id", "x:y")), "Invalid stored group message"},
        {"message of a bad status", withMessage(withKey(message, "status", Value(ValueMap{{"bob", "sent"}}))),
         "Invalid stored group message"},
        {"opus offer of another post", withMessage(withKey(message, "attachment", Value(talkie))),
         "Group Opus offer does not bind the post"},
        {"attachment flag not a boolean", withMessage(withKey(message, "attachmentStopped", 1)),
         "Invalid local attachment state"},
        {"attachment status", withMessage(withKey(message, "attachmentStatus", Value(ValueMap{{"bob", 1}}))),
         "Invalid attachment byte status"},
        {"reaction of a stranger",
         withMessage(withKey(message, "reactions",
                             Value(ValueMap{{"carol", Value(ValueList{Value(GroupEngineBed::messageId("m1")),
                                                                      Value(1), Value(0)})}}))),
         "Invalid stored group reactions"},
        {"queue entry of another id",
         [&](GroupEngineBed& bed) {
             bed.seedGroup(GroupEngineBed::group(kBad));
             // A queue key carries no group, so the engine must take the group from the entry.
             // Here the key says other while the work is p1, and kBad is blamed because the entry
             // names it.
             bed.store->seed("queue|other", toJsonText(Value(GroupEngineBed::work(kBad, "p1", "post", true))));
         },
         "Invalid stored group work"},
        {"queue entry without sent",
         [&](GroupEngineBed& bed) {
             bed.seedGroup(GroupEngineBed::group(kBad));
             ValueMap work = GroupEngineBed::work(kBad, "p1", "post", true);
             work.erase("sent");
             bed.store->seed("queue|p1", toJsonText(Value(work)));
         },
         "Invalid stored group work"},
        {"501 messages",
         [](GroupEngineBed& bed) {
             bed.seedGroup(GroupEngineBed::group(kBad));
             // Ids and times differ in each message, so the count of 501 is what fails and not a
             // duplicate.
             for (int i = 0; i < 501; ++i) bed.seedMessage(kBad, GroupEngineBed::message("m" + std::to_string(i), i));
         },
         "Group storage limits exceeded"},
        {"revision without gathering",
         [&](GroupEngineBed& bed) {
             PrivateGroup group = GroupEngineBed::group(kBad);
             group.announcementRevision = 1;
             plain(bed, group);
         },
         "Invalid stored gathering revision"},
        {"withdrawal of four keys",
         [&](GroupEngineBed& bed) {
             PrivateGroup group = GroupEngineBed::group(kBad);
             // The key more is the fourth one. An unexpected key makes the record invalid instead
             // of being ignored.
             group.currentAnnouncement = ValueMap{{"withdrawn", "x"}, {"admitted", 1}, {"expires", 2}, {"more", 1}};
             plain(bed, group);
         },
         "Invalid stored gathering withdrawal"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // A new bed for each case, so neither records nor quarantine carry over from the row
        // before.
        GroupEngineBed bed;
        bed.seedGroup(GroupEngineBed::group("good"));
        bed.seedMessage("good", GroupEngineBed::message("g1", 1));
        entry.seed(bed);
        // This is a copy taken before an engine exists, so the later comparison is with the seeded
        // texts and not with anything start() may have written.
        const auto loaded = bed.store->records();
        auto engine = bed.build();
        runTask(engine->start());
        // Must hold before the next line indexes the list.
        ASSERT_EQ(engine->groups().size(), 1U);
        EXPECT_EQ(engine->groups()[0]->id(), "good");
        // Comparing the whole set also catches a rule that quarantines a second group.
        EXPECT_EQ(engine->quarantinedGroups(), std::set<std::string>{kBad});
        EXPECT_EQ(engine->quarantineReasons().at(kBad), entry.reason);
        EXPECT_TRUE(engine->hasQuarantinedData());
        // Two commits, because a record that survives the first could still be dropped or
        // rewritten by the second.
        runTask(touch(*engine, "good"));
        runTask(touch(*engine, "good"));
        for (const auto& [key, text] : loaded) {
            // Queue keys do not contain the group id, so they are picked by prefix; good has no
            // queue entries, hence they all belong to kBad. The records of good are skipped
            // because touch() rewrites its group record.
            if (key.find(kBad) == std::string::npos && key.rfind("queue|", 0) != 0) continue;
            ASSERT_NE(bed.store->record(key), nullptr) << key;
            EXPECT_EQ(*bed.store->record(key), text) << key;
        }
    }
}

TEST(GroupRecordRestore, AtMost32GroupsRestore) {
    GroupEngineBed bed;
    // The ids run from group0 to group32, which is 33 groups. Sorted as text, group9 would come
    // last, so expecting group32 to be refused means groups are taken in the order they were
    // seeded.
    for (int g = 0; g < 33; ++g) bed.seedGroup(GroupEngineBed::group("group" + std::to_string(g)));
    auto engine = bed.build();
    runTask(engine->start());
    EXPECT_EQ(engine->groups().size(), 32U);
    EXPECT_EQ(engine->quarantinedGroups(), std::set<std::string>{"group32"});
    EXPECT_EQ(engine->quarantineReasons().at("group32"), "Invalid stored group");
}

TEST(GroupRecordRestore, AGroupWhoseQueueWouldPassThe512IsQuarantined) {
    GroupEngineBed bed;
    bed.seedGroup(GroupEngineBed::group("first"));
    bed.seedGroup(GroupEngineBed::group("second"));
    for (int i = 0; i < 300; ++i) bed.seedQueue("first", "a" + std::to_string(i), "membership");
    // 300 and 213 make 513, one more than the limit.
    for (int i = 0; i < 213; ++i) bed.seedQueue("second", "b" + std::to_string(i), "membership");
    auto engine = bed.build();
    runTask(engine->start());
    // The second group is refused as a whole: the queue holds the 300 entries of the first and is
    // not filled up to 512.
    EXPECT_EQ(engine->state().tables.queue.size(), 300U);
    EXPECT_EQ(engine->quarantinedGroups(), std::set<std::string>{"second"});
    EXPECT_EQ(engine->quarantineReasons().at("second"), "Group storage limits exceeded");
}

TEST(GroupRecordRestore, SeenRecordsBindToTheGroupBeforeTheirColonOrToNone) {
    GroupEngineBed bed;
    bed.seedGroup(GroupEngineBed::group("g1"));
    // The value of a seen record is its expiry time as decimal text. This key has no colon, so it
    // depends on no group.
    bed.store->seed("seen|sender-key", std::to_string(GroupEngineBed::kFar));
    bed.store->seed("seen|g1:parcel", std::to_string(GroupEngineBed::kFar));
    // No group named lost is stored. The id before the colon is quarantined although it has no
    // group record.
    bed.store->seed("seen|lost:parcel", std::to_string(GroupEngineBed::kFar));
    // Not a number, so this record is set aside by itself; g1 stays in use, as the expected set
    // below shows.
    bed.store->seed("seen|g1:bad", "twelve");
    bed.store->seed("elsewhere|x", "kept as it is");
    auto engine = bed.build();
    runTask(engine->start());
    const auto& seen = engine->state().tables.seen;
    EXPECT_TRUE(seen.contains("sender-key"));
    EXPECT_TRUE(seen.contains("g1:parcel"));
    EXPECT_FALSE(seen.contains("lost:parcel"));
    EXPECT_EQ(engine->quarantinedGroups(), std::set<std::string>{"lost"});
    const std::map<std::string, std::string> quarantined = engine->state().quarantinedRecords;
    // The three are seen|lost:parcel, seen|g1:bad and elsewhere|x.
    EXPECT_EQ(quarantined.size(), 3U);
    EXPECT_EQ(quarantined.at("elsewhere|x"), "kept as it is");
    EXPECT_TRUE(quarantined.contains("seen|g1:bad"));
    runTask(touch(*engine, "g1"));
    EXPECT_EQ(*bed.store->record("elsewhere|x"), "kept as it is");
    EXPECT_TRUE(engine->hasQuarantinedData());
}

TEST(GroupRecordRestore, QueueEntriesGetOrderNumbersAndTheirKindFlagsInMemoryOnly) {
    GroupEngineBed bed;
    bed.seedGroup(GroupEngineBed::group("g1"));
    ValueMap numbered = GroupEngineBed::work("g1", "p0", "membership", true);
    // The stored order 5 sets the starting point: p1 and p2 carry none and get 6 and 7.
    numbered.append("_localQueueOrder", 5);
    bed.store->seed("queue|p0", toJsonText(Value(numbered)));
    bed.seedQueue("g1", "p1", "reaction");
    bed.seedQueue("g1", "p2", "pollVote");
    // Copied before the engine runs, so that the check after the commit can show that neither the
    // order number nor the reaction flag reached the store.
    const std::string storedReaction = *bed.store->record("queue|p1");
    auto engine = bed.build();
    runTask(engine->start());
    const auto& queue = engine->state().tables.queue;
    EXPECT_EQ((*queue.find("p0"))->get("_localQueueOrder"), Value(5));
    EXPECT_EQ((*queue.find("p1"))->get("_localQueueOrder"), Value(6));
    EXPECT_EQ((*queue.find("p2"))->get("_localQueueOrder"), Value(7));
    EXPECT_TRUE((*queue.find("p1"))->get("reaction").isTrue());
    EXPECT_TRUE((*queue.find("p2"))->get("pollControl").isTrue());
    // The counter stands at the last number given out, so new work would not reuse the number of a
    // restored entry.
    EXPECT_EQ(engine->state().localQueueOrder, 7);
    runTask(touch(*engine, "g1"));
    EXPECT_EQ(*bed.store->record("queue|p1"), storedReaction);
}

TEST(GroupRecordRestore, MessagesAreSortedByTimeAndAStartAgainRebuildsTheState) {
    GroupEngineBed bed;
    bed.seedGroup(GroupEngineBed::group("g1"));
    // Seeded against time order, 30 before 10, so keeping the order of the store would fail the
    // check below.
    bed.seedMessage("g1", GroupEngineBed::message("late", 30));
    bed.seedMessage("g1", GroupEngineBed::message("early", 10));
    auto engine = bed.build();
    runTask(engine->start());
    const auto first = engine->groups()[0];
    EXPECT_EQ(first->messages[0]->get("id"), Value(GroupEngineBed::messageId("early")));
    runTask(engine->start());
    // A different object shows that the group was built anew, and two messages show that the
    // second start did not add to the first.
    EXPECT_NE(engine->groups()[0], first);
    EXPECT_EQ(engine->groups()[0]->messages.size(), 2U);
}

TEST(GroupRecordRestore, AStoreThatFailsToLoadFailsTheStartAndInstallsNothing) {
    GroupEngineBed bed;
    bed.seedGroup(GroupEngineBed::group("g1"));
    // The failure is set before the engine is built and must come out of start() with its own
    // text.
    bed.store->loadFailure = "store unreadable";
    auto engine = bed.build();
    test::expectTaskError<StateError>(engine->start(), "store unreadable");
    EXPECT_TRUE(engine->groups().empty());
    // No change was announced either, so listeners do not see a half-built state.
    EXPECT_EQ(bed.changes, 0);
    // The same engine starts normally once the store can be read, so a failed start does not spoil
    // it.
    bed.store->loadFailure.reset();
    runTask(engine->start());
    EXPECT_EQ(engine->groups().size(), 1U);
}

TEST(GroupRecordRestore, StartPurgesExpiredWorkAndFailsPendingDeliveries) {
    GroupEngineBed bed;
    bed.seedGroup(GroupEngineBed::group("g1"));
    bed.seedMessage("g1", GroupEngineBed::message("old", 10, 500));
    // An expiry of 900 is already behind the bed's clock, unlike kFar in the other tests, so
    // start() drops the work and the seen record.
    bed.store->seed("queue|gone", toJsonText(Value(GroupEngineBed::work("g1", "gone", "post", true, 900))));
    bed.store->seed("seen|g1:old", "900");
    auto engine = bed.build();
    runTask(engine->start());
    EXPECT_FALSE(engine->state().tables.queue.contains("gone"));
    EXPECT_FALSE(engine->state().tables.seen.contains("g1:old"));
    // The delivery to Bob was pending and nothing is left that could complete it.
    EXPECT_EQ(engine->groups()[0]->messages[0]->get("status"), Value(ValueMap{{"bob", "failed"}}));
    // The store is checked without a touch() before it: start() itself commits what it purges.
    EXPECT_EQ(bed.store->record("queue|gone"), nullptr);
    EXPECT_EQ(bed.store->record("seen|g1:old"), nullptr);
}

TEST(GroupRecordRestore, PurgeDropsWhatIsAddressedToARevokedRecipient) {
    // Restriction and authorization together decide whether Bob is revoked; kind and target decide
    // whether the entry falls under the purge. An invite is kept because it manages membership,
    // and a post with an empty target because it is addressed to nobody in particular.
    struct Case {
        const char* name;
        bool restricted;
        bool bobAuthorized;
        std::string kind;
        std::string target;
        bool kept;
    };
    const Case cases[] = {
        {"open contact access keeps everything", false, false, "post", "bob", true},
        {"a post to an unauthorized member", true, false, "post", "bob", false},
        {"a receipt to an unauthorized member", true, false, "receipt", "bob", false},
        {"a reaction to an unauthorized member", true, false, "reaction", "bob", false},
        {"a poll vote to an unauthorized member", true, false, "pollVote", "bob", false},
        {"a poll close to an unauthorized member", true, false, "pollClose", "bob", false},
        {"a post to an authorized member", true, true, "post", "bob", true},
        {"membership is no live content", true, false, "invite", "bob", true},
        {"a post without a target", true, false, "post", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GroupEngineBed bed;
        // Access is set up before start(), since the purge runs within it.
        bed.restricted = c.restricted;
        if (c.bobAuthorized) bed.authorized.insert("bob");
        bed.seedGroup(GroupEngineBed::group("g1"));
        bed.seedMessage("g1", GroupEngineBed::message("m1", 10));
        bed.store->seed(
            "queue|p1",
            toJsonText(Value(GroupEngineBed::work("g1", "p1", c.kind, true, GroupEngineBed::kFar, c.target))));
        auto engine = bed.build();
        runTask(engine->start());
        EXPECT_EQ(engine->state().tables.queue.contains("p1"), c.kept);
        // The table and the store must agree, or a dropped entry would come back with the next
        // start.
        EXPECT_EQ(bed.store->record("queue|p1") != nullptr, c.kept);
        // A pending delivery to a revoked member can no longer succeed.
        const bool revoked = c.restricted && !c.bobAuthorized;
        // The status depends on Bob's access alone. In the invite row the queue entry is kept and
        // the delivery still reads failed.
        EXPECT_EQ(engine->groups()[0]->messages[0]->get("status"),
                  Value(ValueMap{{"bob", revoked ? "failed" : "pending"}}));
    }
}

}  // namespace
}  // namespace ulvox::group_restore_cases
