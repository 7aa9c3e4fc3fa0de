// The private group engine's state: the change chain (rollback, no write
// without a difference, order, close), copy on write, the commit of only
// what a change replaced, and clearing history.
#include "ulvox_transport/groups/private_group_engine.h"

#include <gtest/gtest.h>

#include <QCoroTask>

#include <algorithm>
#include <functional>
#include <set>
#include <string>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_transport/groups/testing/group_engine_bed.h"

namespace ulvox::group_engine_cases {
namespace {

using test::GroupEngineBed;
using test::runTask;
using Mutation = std::function<QCoro::Task<void>()>;

// A change whose mutation runs the step synchronously.
QCoro::Task<void> changeWith(PrivateGroupEngine& engine, std::function<void()> step,
                             std::function<bool()> canAdmit = {}) {
    // A coroutine lambda reads its captures from the closure object, not from its own frame, so
    // the closure owns the step and has to outlive the run. What the step throws surfaces from the
    // mutation's task.
    Mutation mutation = [step = std::move(step)]() -> QCoro::Task<void> {
        step();
        co_return;
    };
    co_await engine.change(std::move(mutation), std::move(canAdmit));
}

class PrivateGroupEngineTest : public ::testing::Test {
protected:
    // Leaves g1 with two messages and g2 with none, on an engine that has already started. Every
    // test therefore begins with no commits and one listener call, the one made by the start.
    void SetUp() override {
        bed.seedGroup(GroupEngineBed::group("g1"));
        bed.seedMessage("g1", GroupEngineBed::message("m1", 10));
        bed.seedMessage("g1", GroupEngineBed::message("m2", 20));
        bed.seedGroup(GroupEngineBed::group("g2"));
        engine = bed.build();
        runTask(engine->start());
    }

    // Holding the returned record keeps the old object alive after a change replaces it, so tests
    // can compare identity as well as content. The id must exist, because the result of the lookup
    // is dereferenced unchecked.
    GroupRecord live(const std::string& id) const { return *engine->state().tables.groups.find(id); }

    // Declared before the engine because members are destroyed in reverse order: the engine goes
    // first, while the bed it was built from still exists.
    GroupEngineBed bed;
    std::unique_ptr<PrivateGroupEngine> engine;
};

TEST_F(PrivateGroupEngineTest, StartInstallsTheStoredGroupsAndTellsTheListener) {
    ASSERT_EQ(engine->groups().size(), 2U);
    EXPECT_EQ(engine->groups()[0]->id(), "g1");
    EXPECT_EQ(live("g1")->messages.size(), 2U);
    EXPECT_FALSE(engine->hasQuarantinedData());
    EXPECT_EQ(bed.changes, 1);
    // Loading stored records is not a change, so a start must not write back what it has just
    // read.
    EXPECT_EQ(bed.store->commits(), 0U);
}

TEST_F(PrivateGroupEngineTest, AThrowAfterEditingLeavesTheSameObjectsAndTheStoreUntouched) {
    const GroupRecord before = live("g1");
    // A full copy of the stored records, so the check below covers their keys, texts and order
    // rather than only a commit count.
    const auto records = bed.store->records();
    test::expectTaskError<StateError>(changeWith(*engine,
                                                 [this] {
                                                     PrivateGroup* group = engine->state().editGroup("g1");
                                                     group->nextSequence = 9;
                                                     group->messages.clear();
                                                     // Edits a table that is not part of a group record,
                                                     // so the rollback has to cover the other tables as
                                                     // well as the copied group.
                                                     engine->state().tables.seen.assign("x", 5);
                                                     // Thrown last, when the sequence, the message list
                                                     // and the seen table have all been edited and each
                                                     // has something to undo.
                                                     throw StateError("mutation failed");
                                                 }),
                                      "mutation failed");
    EXPECT_EQ(live("g1"), before);
    // The pointer comparison alone would also hold if the edit had gone straight into the live
    // object. The untouched 0 shows that the 9 was written to a copy.
    EXPECT_EQ(before->nextSequence, 0);
    EXPECT_FALSE(engine->state().tables.seen.contains("x"));
    EXPECT_EQ(bed.store->records(), records);
    EXPECT_FALSE(engine->state().inChange());
}

TEST_F(PrivateGroupEngineTest, AReadOnlyChangeWritesNothingAndTellsNobody) {
    // The start has already told the listener once, so the count is compared with this reading and
    // not with zero.
    const int changes = bed.changes;
    runTask(changeWith(*engine, [this] { EXPECT_EQ(engine->groups().size(), 2U); }));
    // A copy that changes nothing encodes to the committed text.
    runTask(changeWith(*engine, [this] { engine->state().editGroup("g2"); }));
    EXPECT_EQ(bed.store->commits(), 0U);
    EXPECT_EQ(bed.changes, changes);
}

TEST_F(PrivateGroupEngineTest, ChangesRunInOrderAndAFailedOneDoesNotBlockTheNext) {
    std::vector<std::int64_t> seenBySecond;
    // QCoro tasks start when they are created, so making all three before awaiting any lines them
    // up in the order first, second, third.
    auto first = changeWith(*engine, [this] {
        engine->state().editGroup("g1")->nextSequence = 1;
        throw StateError("first failed");
    });
    auto second = changeWith(*engine, [this, &seenBySecond] {
        PrivateGroup* group = engine->state().editGroup("g1");
        seenBySecond.push_back(group->nextSequence);
        group->nextSequence = 2;
    });
    auto third = changeWith(*engine, [this, &seenBySecond] {
        seenBySecond.push_back(engine->state().editGroup("g1")->nextSequence);
    });
    test::expectTaskError<StateError>(std::move(first), "first failed");
    runTask(std::move(second));
    runTask(std::move(third));
    // The first change sets 1 and throws, so the second reads 0, not 1. The second sets 2, which
    // the third then reads.
    EXPECT_EQ(seenBySecond, (std::vector<std::int64_t>{0, 2}));
    EXPECT_EQ(live("g1")->nextSequence, 2);
    // Only the second change commits: the first failed, and the third copied the group without
    // altering it.
    EXPECT_EQ(bed.store->commits(), 1U);
}

TEST_F(PrivateGroupEngineTest, EditGroupMakesOneCopyPerChangeAndOutsideAChangeGivesTheLiveRecord) {
    const GroupRecord before = live("g1");
    // Outside a change no copy is made: the call hands out the live object itself, and null for an
    // unknown id.
    EXPECT_EQ(engine->state().editGroup("g1"), before.get());
    EXPECT_EQ(engine->state().editGroup("nope"), nullptr);
    runTask(changeWith(*engine, [&] {
        PrivateGroup* copy = engine->state().editGroup("g1");
        EXPECT_NE(copy, before.get());
        // Asking again within the same change must give the same copy, otherwise edits made
        // through the first pointer and the second would end up in different objects.
        EXPECT_EQ(engine->state().editGroup("g1"), copy);
        EXPECT_EQ(copy->incarnation(), before->incarnation());
        // Entries stay shared until one is edited.
        EXPECT_EQ(copy->messages[0], before->messages[0]);
        // The list slot is passed, not just the entry, because the call puts a private copy into
        // that slot and returns a reference to it. The entry in the old record is left alone.
        ValueMap& edited = engine->state().editMessage(*copy, copy->messages[1]);
        edited.set("text", "edited");
        EXPECT_NE(copy->messages[1], before->messages[1]);
    }));
    // A reader that still holds the old record sees the old text, even after the change has
    // committed.
    EXPECT_EQ(before->messages[1]->get("text"), Value("post m2"));
    // The group record was copied too, but its encoding did not change, so the message is the only
    // upsert.
    EXPECT_EQ(bed.store->lastUpserts().size(), 1U);
    EXPECT_EQ(bed.store->lastUpserts()[0].first, "message|g1|" + GroupEngineBed::messageId("m2"));
}

TEST_F(PrivateGroupEngineTest, AfterCloseChangesFailAndChangesQueuedBeforeItComplete) {
    // The queued change, the close and the late change are all created before any is awaited.
    // Their place in the chain decides the outcome, not the moment each is awaited.
    auto queued = changeWith(*engine, [this] { engine->state().editGroup("g1")->nextSequence = 4; });
    auto closing = engine->close();
    auto late = changeWith(*engine, [] {});
    runTask(std::move(queued));
    runTask(std::move(closing));
    test::expectTaskError<StateError>(std::move(late), "Group engine closed");
    test::expectTaskError<StateError>(changeWith(*engine, [] {}), "Group engine closed");
    // Closing is final: a closed engine cannot be started again either, and the tests that need a
    // restart build a new engine.
    test::expectTaskError<StateError>(engine->start(), "Group engine closed");
    // The change queued ahead of the close was carried out in full, so its 4 is live although the
    // engine is closed.
    EXPECT_EQ(live("g1")->nextSequence, 4);
    EXPECT_TRUE(engine->closed());
}

TEST_F(PrivateGroupEngineTest, AFailingCommitLeavesMemoryAsBeforeAndTheNextChangeWritesTheDifference) {
    const GroupRecord before = live("g1");
    // Makes the store's commit fail after the mutation has run, the point at which an engine that
    // had already installed its copies would differ from the store.
    bed.store->commitFailure = "disk full";
    test::expectTaskError<StateError>(changeWith(*engine, [this] { engine->state().editGroup("g1")->nextSequence = 3; }),
                                      "disk full");
    // The same object is still live, so memory never shows a sequence of 3 that the store does not
    // hold.
    EXPECT_EQ(live("g1"), before);
    bed.store->commitFailure.reset();
    // The failure must leave nothing behind: this change starts from the live record, and its
    // single upsert carries 5.
    runTask(changeWith(*engine, [this] { engine->state().editGroup("g1")->nextSequence = 5; }));
    ASSERT_EQ(bed.store->lastUpserts().size(), 1U);
    EXPECT_EQ(bed.store->lastUpserts()[0].first, "group|g1");
    EXPECT_EQ(parseJson(bed.store->lastUpserts()[0].second)["nextSequence"], Value(5));
}

TEST_F(PrivateGroupEngineTest, ARefusedAdmissionWritesNothing) {
    const GroupRecord before = live("g1");
    // A refused admission has to discard the finished edit just as a throw does, with the old
    // object still live and no commit counted.
    EXPECT_THROW(runTask(changeWith(*engine, [this] { engine->state().editGroup("g1")->nextSequence = 3; },
                                    [] { return false; })),
                 GroupAdmissionCancelled);
    EXPECT_EQ(live("g1"), before);
    EXPECT_EQ(bed.store->commits(), 0U);
}

TEST_F(PrivateGroupEngineTest, AnEntryWithoutIdFailsItsChangeInsteadOfBeingWritten) {
    const GroupRecord before = live("g1");
    test::expectTaskError<StateError>(changeWith(*engine,
                                                 [this] {
                                                     // A message's store key ends in its id, as in
                                                     // message|g1| followed by the id, so an entry with
                                                     // only a text has no key to be written under. The
                                                     // whole change fails rather than skipping that
                                                     // entry.
                                                     engine->state().editGroup("g1")->messages.push_back(
                                                         std::make_shared<const ValueMap>(ValueMap{{"text", "x"}}));
                                                 }),
                                      "Group message entry without id");
    EXPECT_EQ(live("g1"), before);
    EXPECT_EQ(bed.store->commits(), 0U);
}

TEST_F(PrivateGroupEngineTest, RemovedGroupsAndEntriesAreDeleted) {
    // Covers both ways of removing: an entry missing from a copied list, and a whole group missing
    // from the table. Neither names a store key, so the engine has to derive the deletes from the
    // difference.
    runTask(changeWith(*engine, [this] {
        PrivateGroup* group = engine->state().editGroup("g1");
        group->messages.erase(group->messages.begin());
        engine->state().tables.groups.erase(std::string("g2"));
    }));
    std::vector<std::string> deletes = bed.store->lastDeletes();
    // Sorted because the order of deletes within one commit is not part of what is checked.
    std::sort(deletes.begin(), deletes.end());
    // The group g2 had no messages, so its removal adds one key, and the trimmed m1 adds the
    // other.
    EXPECT_EQ(deletes, (std::vector<std::string>{"group|g2", "message|g1|" + GroupEngineBed::messageId("m1")}));
    EXPECT_EQ(bed.store->record("group|g2"), nullptr);
}

TEST_F(PrivateGroupEngineTest, ARestartOverTheSameStoreRestoresWhatWasCommitted) {
    runTask(changeWith(*engine, [this] {
        PrivateGroup* group = engine->state().editGroup("g2");
        group->nextSequence = 8;
        group->messages.push_back(std::make_shared<const ValueMap>(GroupEngineBed::message("m9", 5)));
    }));
    runTask(engine->close());
    // Builds a second engine from the same bed after the first has closed, so whatever it knows
    // comes from the stored records.
    auto again = bed.build();
    runTask(again->start());
    const GroupRecord restored = *again->state().tables.groups.find("g2");
    EXPECT_EQ(restored->nextSequence, 8);
    ASSERT_EQ(restored->messages.size(), 1U);
    // Compares contents, not pointers, because the restart decodes the entry into a new object.
    EXPECT_EQ(*restored->messages[0], GroupEngineBed::message("m9", 5));
}

TEST(PrivateGroupEngineScale, OneEditedEntryAmong32GroupsOf500IsTheOnlyOneEncoded) {
    GroupEngineBed bed;
    // Seeds 32 times 500, or 16,000 entries, so an engine that encoded every entry, or even one
    // whole group, would be far above the expected count of 2.
    for (int g = 0; g < 32; ++g) {
        const std::string id = "group" + std::to_string(g);
        bed.seedGroup(GroupEngineBed::group(id));
        for (int m = 0; m < 500; ++m) bed.seedMessage(id, GroupEngineBed::message("m" + std::to_string(m), m));
    }
    auto engine = bed.build();
    runTask(engine->start());
    ASSERT_EQ(engine->groups().size(), 32U);
    runTask(changeWith(*engine, [&engine] {
        PrivateGroup* group = engine->state().editGroup("group17");
        // Messages are seeded in rising order, so index 250 holds m250, the key checked below.
        engine->state().editMessage(*group, group->messages[250]).set("text", "edited");
    }));
    // The copied group record and the one entry; only the entry differs.
    EXPECT_EQ(engine->state().lastEncodings(), 2U);
    ASSERT_EQ(bed.store->lastUpserts().size(), 1U);
    EXPECT_EQ(bed.store->lastUpserts()[0].first, "message|group17|" + GroupEngineBed::messageId("m250"));
    EXPECT_TRUE(bed.store->lastDeletes().empty());
}

// Edits of one group's message list, as the engine makes them: the store
// must end up holding exactly the entries the group holds, having written
// only the entries that are new or changed.
struct ListEdit {
    // Also becomes the last part of the test's name, so it must be unique within the suite and
    // contain only characters GoogleTest accepts there.
    const char* name;
    // Runs inside the change on its private copy of the group. The state is passed as well because
    // altering an entry has to go through editMessage, while list operations work on the group
    // directly.
    std::function<void(GroupEngineState&, PrivateGroup&)> edit;
    // Counts message upserts only. Deletes and the group's own record are left out.
    std::size_t entriesWritten;
};

class MessageListEditTest : public ::testing::TestWithParam<ListEdit> {};

TEST_P(MessageListEditTest, TheStoreHoldsExactlyTheGroupsEntries) {
    GroupEngineBed bed;
    bed.seedGroup(GroupEngineBed::group("g1"));
    // Gives the list m0 to m7, so an index used by an edit below is also the number of the entry
    // it meets.
    for (int m = 0; m < 8; ++m) bed.seedMessage("g1", GroupEngineBed::message("m" + std::to_string(m), m));
    auto engine = bed.build();
    runTask(engine->start());
    runTask(changeWith(*engine, [&engine] {
        PrivateGroup* group = engine->state().editGroup("g1");
        GetParam().edit(engine->state(), *group);
    }));
    const GroupRecord live = *engine->state().tables.groups.find("g1");
    // Collects the keys held in memory, to be matched with those in the store in both directions:
    // a key only held is a lost write, a key only stored is a missed delete.
    std::set<std::string> held;
    for (const auto& entry : live->messages) {
        const std::string key = "message|g1|" + entry->get("id").asText();
        held.insert(key);
        // Asserted and not merely expected, because the next line dereferences the record.
        ASSERT_NE(bed.store->record(key), nullptr) << key;
        EXPECT_EQ(*bed.store->record(key), toJsonText(Value(*entry))) << key;
    }
    std::set<std::string> stored;
    for (const auto& [key, text] : bed.store->records()) {
        // The prefix leaves out the group's own record, which is stored under group|g1.
        if (key.starts_with("message|g1|")) stored.insert(key);
    }
    EXPECT_EQ(stored, held);
    std::size_t entriesWritten = 0;
    // Starting commits nothing, so the last upserts belong to the one change made above.
    for (const auto& [key, text] : bed.store->lastUpserts()) entriesWritten += key.starts_with("message|") ? 1 : 0;
    EXPECT_EQ(entriesWritten, GetParam().entriesWritten);
}

// The tokens used with it, n1 and n2, do not collide with the seeded m0 to m7, so each new entry
// has a key of its own.
ValueMap newEntry(const std::string& token) { return GroupEngineBed::message(token, 100); }

void append(PrivateGroup& group, const std::string& token) {
    group.messages.push_back(std::make_shared<const ValueMap>(newEntry(token)));
}

INSTANTIATE_TEST_SUITE_P(
    Edits, MessageListEditTest,
    ::testing::Values(
        ListEdit{"TrimTheOldestAndAppend",
                 [](GroupEngineState&, PrivateGroup& g) {
                     // The list still has 8 entries, but every slot now holds a different one.
                     // Matching by position would rewrite all 8, matching by entry writes only n1.
                     g.messages.erase(g.messages.begin());
                     append(g, "n1");
                 },
                 1},
        ListEdit{"TrimThreeOldestAndAppendTwo",
                 [](GroupEngineState&, PrivateGroup& g) {
                     // Leaves m3 to m7 followed by n1 and n2: seven entries, two writes and three
                     // deletes.
                     g.messages.erase(g.messages.begin(), g.messages.begin() + 3);
                     append(g, "n1");
                     append(g, "n2");
                 },
                 2},
        ListEdit{"EditOneAndRemoveAnother",
                 [](GroupEngineState& state, PrivateGroup& g) {
                     // Only m2 is written. The removed m5 needs a delete and no write.
                     state.editMessage(g, g.messages[2]).set("read", true);
                     g.messages.erase(g.messages.begin() + 5);
                 },
                 1},
        ListEdit{"MoveTheNewestToTheFront",
                 [](GroupEngineState&, PrivateGroup& g) {
                     // Copies the shared pointer before the slot is popped, so the same object
                     // returns at the front and nothing has to be written.
                     auto last = g.messages.back();
                     g.messages.pop_back();
                     g.messages.insert(g.messages.begin(), last);
                 },
                 0},
        ListEdit{"ReverseTheOrder",
                 [](GroupEngineState&, PrivateGroup& g) { std::reverse(g.messages.begin(), g.messages.end()); }, 0},
        ListEdit{"InsertInTheMiddle",
                 [](GroupEngineState&, PrivateGroup& g) {
                     // Goes between m3 and m4. The four entries behind it move by one slot but
                     // keep their contents, so they are not written again.
                     g.messages.insert(g.messages.begin() + 4, std::make_shared<const ValueMap>(newEntry("n1")));
                 },
                 1},
        ListEdit{"ReplaceEveryEntry",
                 [](GroupEngineState&, PrivateGroup& g) {
                     // All eight old keys must be deleted in the same commit that writes n1.
                     g.messages.clear();
                     append(g, "n1");
                 },
                 1},
        ListEdit{"EmptyTheList", [](GroupEngineState&, PrivateGroup& g) { g.messages.clear(); }, 0}),
    [](const ::testing::TestParamInfo<ListEdit>& info) { return std::string(info.param.name); });

class ClearHistoryTest : public ::testing::Test {
protected:
    // Each test seeds the bed first and builds its own engine afterwards, because the start is
    // what loads the records.
    GroupEngineBed bed;
};

TEST_F(ClearHistoryTest, KeepsMembershipParcelsAndPollControlsAndDropsTheRest) {
    PrivateGroup group = GroupEngineBed::group("g1");
    bed.seedGroup(group);
    bed.seedMessage("g1", GroupEngineBed::message("m1", 10));
    // One queued parcel of each kind, with the kind in its key, so the list of kept keys shows
    // directly which kinds survive.
    for (const char* kind : {"post", "gatheringAnnouncementProposal", "receipt", "reaction", "membership", "invite",
                             "pollVote", "pollClose"}) {
        bed.seedQueue("g1", std::string("p-") + kind, kind);
    }
    // Receipts have a table of their own beside the queue, so this record is separate from the
    // queued parcel of kind receipt.
    bed.store->seed("receipt|g1:m:bob", toJsonText(Value(GroupEngineBed::work("g1", "r1", "receipt", false))));
    auto engine = bed.build();
    runTask(engine->start());
    // Makes sure the receipt was really loaded, otherwise the check for an empty table after
    // clearing would prove nothing.
    ASSERT_EQ(engine->state().tables.receipts.size(), 1U);
    runTask(engine->clearHistory());
    EXPECT_TRUE(engine->groups()[0]->messages.empty());
    std::vector<std::string> kept;
    for (const auto& [key, entry] : engine->state().tables.queue) kept.push_back(key);
    // The comparison includes order: the survivors keep the sequence in which they were seeded.
    EXPECT_EQ(kept, (std::vector<std::string>{"p-membership", "p-invite", "p-pollVote", "p-pollClose"}));
    EXPECT_TRUE(engine->state().tables.receipts.empty());
    // Clearing must reach the store as well, or the next start would bring the message back.
    EXPECT_EQ(bed.store->record("message|g1|" + GroupEngineBed::messageId("m1")), nullptr);
    EXPECT_EQ(bed.store->record("queue|p-post"), nullptr);
    EXPECT_NE(bed.store->record("queue|p-pollVote"), nullptr);
}

TEST_F(ClearHistoryTest, RefusesWhileQuarantinedDataExists) {
    bed.seedGroup(GroupEngineBed::group("g1"));
    bed.seedMessage("g1", GroupEngineBed::message("m1", 10));
    // A record under a key the engine does not recognise is set aside at the start as quarantined,
    // and its presence alone blocks clearing.
    bed.store->seed("stray|record", "kept");
    auto engine = bed.build();
    runTask(engine->start());
    ASSERT_TRUE(engine->hasQuarantinedData());
    test::expectTaskError<StateError>(engine->clearHistory(), "Unavailable group history retained");
    // The refusal covers the whole call: the readable message of g1 stays too, not only the record
    // that was set aside.
    EXPECT_EQ(engine->groups()[0]->messages.size(), 1U);
}

}  // namespace
}  // namespace ulvox::group_engine_cases
