// The public voice clips of the history database: one row per clip and
// account, blocks of incomplete clips as public incoming files, guarded
// transactions that fail when the history was erased or the binding lost
// its authorization, own published clips, expiry and retirement.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "test_support/vectors.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvoxen_app/area_voice/area_voice_binding.h"
#include "ulvoxen_app/area_voice/area_voice_store.h"
#include "ulvoxen_app/area_voice/tests/area_voice_test_support.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;


// The store and the bindings read account, authorized, valid and the clock through lambdas that
// capture the fixture. A test changes a member and the next check sees it, without building a new
// store.
class AreaVoiceStoreTest : public StorageTest {
public:
    void SetUp() override {
        service = openService();
        store = std::make_unique<AreaVoiceStore>(
            *service, [this] { return account; }, [this] { return m_clock.time; },
            [this](const AreaVoiceBinding&) { return authorized; });
        clip = readAacClip("mono_16000_165_frames.m4a");
    }
    void TearDown() override {
        // The store works on the service, so it goes before the service is closed. The base class
        // tears down last.
        store.reset();
        runTask(service->closeAndWait());
        StorageTest::TearDown();
    }

    // The id depends on the index alone: two calls with the same index describe the same post id,
    // even with another author or lifetime. Creation time and deadline follow the clock at the
    // moment of the call.
    AreaPost post(int index, std::chrono::minutes life = 60min, const MeshIdentity* by = nullptr) const {
        return signedVoicePost(by ? *by : author, voicePostId(index), clip, m_clock.time, m_clock.time + life);
    }
    // The binding is given the account as it is now, while valid is asked for later through the
    // lambda. A binding made before an account change therefore no longer matches the store's
    // account.
    AreaVoiceBinding bind(const AreaPost& of) const {
        return AreaVoiceBinding(account, of, [this] { return valid; });
    }
    // The offset must lie inside the clip. The test clip spans two blocks, so blockOf(kVoiceBlock)
    // is the shorter rest of clip.size() - kVoiceBlock bytes.
    Bytes blockOf(std::int64_t offset) const {
        const auto end = std::min<std::int64_t>(static_cast<std::int64_t>(clip.size()), offset + kVoiceBlock);
        return Bytes(clip.begin() + offset, clip.begin() + end);
    }
    // Admits the post and stores every block but those skipped.
    void storeClip(const AreaPost& of, std::vector<std::int64_t> skip = {}) {
        runTask(store->admit(bind(of)));
        // Passing true prepares the partial file that the blocks are then written to.
        runTask(store->inventory(bind(of), {}, true));
        for (std::int64_t offset = 0; offset < static_cast<std::int64_t>(clip.size()); offset += kVoiceBlock) {
            if (std::find(skip.begin(), skip.end(), offset) != skip.end()) continue;
            runTask(store->persistBlock(bind(of), offset, blockOf(offset)));
        }
    }
    std::int64_t rows() { return countRows(*service, "SELECT COUNT(*) FROM area_voice_cache"); }
    // Counts partial files, not clips: a clip has one from its prepared inventory until it is
    // completed or retired.
    std::int64_t files() { return countRows(*service, "SELECT COUNT(*) FROM incoming_files"); }
    std::int64_t retired() {
        return countRows(*service, "SELECT COUNT(*) FROM feature_records WHERE namespace = 'area_voice_retired'");
    }

    std::unique_ptr<DatabaseService> service;
    std::unique_ptr<AreaVoiceStore> store;
    std::string account = "device-me:mesh-me";
    bool authorized = true;
    bool valid = true;
    MeshIdentity author = MeshIdentity::fromPrivateSeeds(Bytes(32, 3), Bytes(32, 4));
    Bytes clip;
};

TEST_F(AreaVoiceStoreTest, AdmitsAPostOnceAndRefusesAnotherDescriptionOfIt) {
    const AreaPost first = post(1);
    runTask(store->admit(bind(first)));
    // Admitting the same description again succeeds and adds no row.
    runTask(store->admit(bind(first)));
    EXPECT_EQ(rows(), 1);
    EXPECT_TRUE(runTask(store->contains(bind(first))));

    const MeshIdentity other = MeshIdentity::fromPrivateSeeds(Bytes(32, 5), Bytes(32, 6));
    // Same id and clip but signed by another identity; the next one keeps the author and changes
    // the clip. Either difference from the stored row is enough for a refusal.
    AreaPost otherAuthor = post(1, 60min, &other);
    AreaPost otherClip = first;
    otherClip.voice = AreaVoiceDescriptor::fromClip(readAacClip("mono_16000_16_frames.m4a"));
    for (const AreaPost* changed : {&otherAuthor, &otherClip}) {
        expectTaskError<StateError>(store->admit(bind(*changed)), AreaVoiceStore::kBindingUnavailable);
    }
    // An id that was never admitted answers false, whereas a conflicting description of a known id
    // throws.
    EXPECT_FALSE(runTask(store->contains(bind(post(2)))));
}

TEST_F(AreaVoiceStoreTest, KeepsAt128RowsAndMakesRoomByDroppingExpiredOnes) {
    // The first three posts live one minute and the other 125 live an hour, so the table is full
    // while nothing has expired yet.
    for (int i = 0; i < 128; ++i) runTask(store->admit(bind(post(i, i < 3 ? 1min : 60min))));
    expectTaskError<IncomingFileCapacityReached>(store->admit(bind(post(200))), "Incoming file capacity reached");
    m_clock.time += 2min;
    runTask(store->admit(bind(post(200))));
    // Two minutes later the admission removes the three expired rows and adds its own: 128 - 3 + 1
    // = 126.
    EXPECT_EQ(rows(), 126);
}

TEST_F(AreaVoiceStoreTest, StoresBlocksAssemblesTheClipAndServesItAndItsBlocks) {
    const AreaPost voice = post(1);
    // Without an admitted row there is nothing to take an inventory of, so this throws instead of
    // returning an empty one.
    expectTaskError<StateError>(store->inventory(bind(voice)), AreaVoiceStore::kBindingUnavailable);
    runTask(store->admit(bind(voice)));
    const FileChunkInventory none = runTask(store->inventory(bind(voice), {}, true));
    EXPECT_TRUE(none.heldOffsets().begin() == none.heldOffsets().end());
    EXPECT_EQ(files(), 1) << "the partial file was prepared";

    // The zeros have the right length for the last block, so it is the digest from the post's
    // description that refuses them.
    expectTaskError<FormatError>(store->persistBlock(bind(voice), kVoiceBlock, Bytes(clip.size() - kVoiceBlock, 0)),
                                 AreaVoiceStore::kBlockIntegrity);
    // The last block is stored first: blocks may arrive in any order, and the returned inventory
    // already includes the new one.
    const FileChunkInventory one = runTask(store->persistBlock(bind(voice), kVoiceBlock, blockOf(kVoiceBlock)));
    EXPECT_TRUE(one.contains(kVoiceBlock));
    EXPECT_FALSE(one.contains(0));
    EXPECT_FALSE(runTask(store->readBlock(bind(voice), 0))) << "not stored yet";
    EXPECT_EQ(runTask(store->readBlock(bind(voice), kVoiceBlock)), blockOf(kVoiceBlock)) << "offered before it is whole";
    // The same incomplete clip is answered in two ways: completing it is an error, while claiming
    // playback and reading just report that there is nothing yet.
    expectTaskError<StateError>(store->complete(bind(voice)), AreaVoiceStore::kBlocksMissing);
    EXPECT_FALSE(runTask(store->claimPlayback(bind(voice)))) << "an incomplete clip";
    EXPECT_FALSE(runTask(store->read(bind(voice))));

    runTask(store->persistBlock(bind(voice), 0, blockOf(0)));
    // True means that this call assembled the clip. A repeated call returns false and does not
    // throw.
    EXPECT_TRUE(runTask(store->complete(bind(voice))));
    EXPECT_FALSE(runTask(store->complete(bind(voice)))) << "complete already";
    EXPECT_EQ(files(), 0) << "the partial file went";
    const auto read = runTask(store->read(bind(voice)));
    ASSERT_TRUE(read);
    EXPECT_EQ(Bytes(read->bytes().begin(), read->bytes().end()), clip);
    // The partial file is gone by now, so this block is cut from the assembled clip. Its size is
    // the rest after the first block.
    EXPECT_EQ(runTask(store->readBlock(bind(voice), kVoiceBlock))->size(), clip.size() - kVoiceBlock);
    // Offset 100 is not on a block boundary. The next one, 2 * kVoiceBlock, is on a boundary but
    // past the end of the two-block clip.
    expectTaskError<FormatError>(store->readBlock(bind(voice), 100), AreaVoiceStore::kInvalidOffset);
    expectTaskError<FormatError>(store->readBlock(bind(voice), 2 * kVoiceBlock), AreaVoiceStore::kInvalidOffset);
    EXPECT_TRUE(runTask(store->inventory(bind(voice))).complete());
    // Playback can be claimed once per clip; the second claim gets false although the clip is
    // still stored.
    EXPECT_TRUE(runTask(store->claimPlayback(bind(voice))));
    EXPECT_FALSE(runTask(store->claimPlayback(bind(voice))));
}

TEST_F(AreaVoiceStoreTest, AClipThatIsNoAacClipIsNotAssembled) {
    // Blocks that match their digests, of bytes no player can read.
    Bytes noise(2 * kVoiceBlock - 10);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 7);
    AreaPost voice = post(1);
    // The description is taken from the noise itself, so both blocks pass their digest check and
    // the failure is left to the assembly. The second block is kVoiceBlock - 10 bytes long.
    voice.voice = AreaVoiceDescriptor::fromClip(noise);
    runTask(store->admit(bind(voice)));
    runTask(store->inventory(bind(voice), {}, true));
    runTask(store->persistBlock(bind(voice), 0, Bytes(noise.begin(), noise.begin() + kVoiceBlock)));
    runTask(store->persistBlock(bind(voice), kVoiceBlock, Bytes(noise.begin() + kVoiceBlock, noise.end())));
    expectTaskError<FormatError>(store->complete(bind(voice)), "Unsupported local AAC clip");
    EXPECT_FALSE(runTask(store->read(bind(voice))));
    // The failed assembly leaves both stored blocks in place, as its transaction did not go
    // through.
    EXPECT_EQ(countRows(*service, "SELECT COUNT(*) FROM incoming_chunks"), 2) << "nothing was lost";
}

TEST_F(AreaVoiceStoreTest, ARowPastItsDeadlineServesNothingBeforeItIsRemoved) {
    const AreaPost voice = post(1, 1min);
    runTask(store->admit(bind(voice)));
    m_clock.time += 2min;
    // This copy has the same id but a deadline still an hour ahead, so the binding is in time and
    // the refusal has to come from the stored row. The original binding has itself run out and
    // fails with the other message.
    AreaPost later = voice;
    later.deadline = m_clock.time + 60min;
    expectTaskError<StateError>(store->contains(bind(later)), AreaVoiceStore::kBindingUnavailable);
    expectTaskError<StateError>(store->contains(bind(voice)), AreaVoiceStore::kAuthorizationChanged);
    // Refusing does not delete: the expired row stays until prune runs.
    EXPECT_EQ(rows(), 1);
    runTask(store->prune());
    EXPECT_EQ(rows(), 0);
}

TEST_F(AreaVoiceStoreTest, EveryOperationChecksTheAuthorizationAndTheHistory) {
    const AreaPost voice = post(1);
    runTask(store->admit(bind(voice)));
    runTask(store->inventory(bind(voice), {}, true));
    // Each change takes the fixture by reference, since it has to alter the members that the
    // store's lambdas read.
    struct Case {
        const char* name;
        std::function<void(AreaVoiceStoreTest&)> change;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"another account", [](AreaVoiceStoreTest& t) { t.account = "device-me:mesh-other"; },
         AreaVoiceStore::kAuthorizationChanged},
        {"the binding no longer valid", [](AreaVoiceStoreTest& t) { t.valid = false; },
         AreaVoiceStore::kAuthorizationChanged},
        {"the service refuses it", [](AreaVoiceStoreTest& t) { t.authorized = false; },
         AreaVoiceStore::kAuthorizationChanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The binding is made before the change, so the store has to notice the difference at the
        // time of the write.
        const AreaVoiceBinding bound = bind(voice);
        const std::string before = account;
        c.change(*this);
        expectTaskError<StateError>(store->persistBlock(bound, 0, blockOf(0)), c.message);
        // All three members are restored, whichever was changed, so that each case fails for its
        // own reason.
        account = before;
        valid = true;
        authorized = true;
    }
    // The history erased while the write waits for the worker: it rolls back.
    auto writing = store->persistBlock(bind(voice), 0, blockOf(0));
    service->retirePublicHistory();
    // The write was created before the erasure, so it belongs to the former history and must not
    // land in the new one.
    expectTaskError<StateError>(std::move(writing), AreaVoiceStore::kHistoryRemoved);
    // A caller's check that fails inside the transaction.
    const AdmissionCheck once = [calls = std::make_shared<int>(0)] { return ++*calls == 1; };
    // The check passes on its first call and fails on the second, so the write gets past the first
    // check and is stopped by the later one. The counter is shared, so copies of the check count
    // together.
    expectTaskError<StateError>(store->persistBlock(bind(voice), 0, blockOf(0), once),
                                AreaVoiceStore::kAuthorizationChanged);
    // None of the refused writes left a block behind, including those that failed after they had
    // been started.
    EXPECT_EQ(countRows(*service, "SELECT COUNT(*) FROM incoming_chunks"), 0);
}

TEST_F(AreaVoiceStoreTest, APartialFileOfAnotherDomainIsRefusedAndKept) {
    const AreaPost voice = post(1);
    // The row is planted under the very id that the store derives for this clip, so the store
    // meets a file that is not its own.
    const std::string partial = AreaVoiceBinding::partialIdOf(account, voice.id);
    execute(*service, "INSERT INTO incoming_files (id, sender, size, hash, updated, domain) VALUES ('" + partial +
                          "', 'someone', 10, NULL, '2024-05-01T12:00:00', 0)");
    runTask(store->admit(bind(voice)));
    // Admission does not look at the partial file; the conflict appears with the inventory, even
    // without asking for a file to be prepared.
    expectTaskError<StateError>(store->inventory(bind(voice)), "Incoming file belongs to another local scope");
    runTask(store->retireHistory());
    // Retiring removes the clip row but leaves the foreign file, which a deletion by id alone
    // would have taken along.
    EXPECT_EQ(files(), 1);
}

TEST_F(AreaVoiceStoreTest, RetiringTheHistoryRefusesItsClipsUntilTheirDeadlines) {
    const AreaPost complete = post(1, 30min);
    const AreaPost partial = post(2, 60min);
    const AreaPost admitted = post(3, 90min);
    storeClip(complete);
    runTask(store->complete(bind(complete)));
    // Leaving out block 0 keeps this clip incomplete, so its partial file exists when the history
    // is retired.
    storeClip(partial, {0});
    runTask(store->admit(bind(admitted)));
    // One file for three clips: completing the first removed its partial file, and the third was
    // admitted without one being prepared.
    ASSERT_EQ(files(), 1);

    runTask(store->retireHistory());
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(files(), 0);
    EXPECT_EQ(countRows(*service, "SELECT COUNT(*) FROM incoming_chunks"), 0);
    // Each clip leaves a retirement record, whether it was complete, partial or merely admitted.
    EXPECT_EQ(retired(), 3);
    // The updated column of a retirement holds the clip's deadline in milliseconds, not the time
    // of the erasure. The smallest is that of the clip with 30 minutes.
    EXPECT_EQ(countRows(*service, "SELECT MIN(updated) FROM feature_records WHERE namespace = 'area_voice_retired'"),
              std::chrono::duration_cast<std::chrono::milliseconds>(complete.deadline.time_since_epoch()).count());
    EXPECT_EQ(runTask(store->retiredIds(account)), (std::set<std::string>{complete.id, partial.id, admitted.id}));
    // The erasure raised the generation: bindings are new after it.
    for (const AreaPost* each : {&complete, &partial, &admitted}) {
        // Even a fresh binding is refused, because the retirement record is found by the post, so
        // an erased clip cannot come back from a peer.
        expectTaskError<StateError>(store->admit(bind(*each)), AreaVoiceStore::kHistoryRetired);
    }
    // Deadlines are stored in whole milliseconds, so the expected value is rounded down in the
    // same way.
    EXPECT_EQ(*runTask(store->nextExpiry()), std::chrono::floor<std::chrono::milliseconds>(complete.deadline));
    // 31 minutes pass the first deadline of 30 but not those of 60 and 90, so two of the three
    // records remain.
    m_clock.time += 31min;
    runTask(store->prune());
    EXPECT_EQ(retired(), 2);
    EXPECT_EQ(runTask(store->retiredIds(account)), (std::set<std::string>{partial.id, admitted.id}));
}

TEST_F(AreaVoiceStoreTest, RetiredIdsSkipOtherAccountsExpiredAndMalformedEntries) {
    const std::int64_t later =
        std::chrono::duration_cast<std::chrono::milliseconds>((m_clock.time + 1h).time_since_epoch()).count();
    const std::int64_t earlier =
        std::chrono::duration_cast<std::chrono::milliseconds>((m_clock.time - 1h).time_since_epoch()).count();
    // The values are joined into the statement as they are, so ids and data given here must not
    // contain a single quote.
    const auto insert = [&](const std::string& id, const std::string& data, std::int64_t updated) {
        execute(*service, "INSERT INTO feature_records (namespace, id, data, updated) VALUES ('area_voice_retired', '" +
                              id + "', '" + data + "', " + std::to_string(updated) + ")");
    };
    insert("a", R"({"account":")" + account + R"(","id":"mine"})", later);
    insert("b", R"({"account":"someone-else","id":"theirs"})", later);
    // Right account and well formed, but an hour past its deadline.
    insert("c", R"({"account":")" + account + R"(","id":"gone"})", earlier);
    // The three malformed entries are text that is not JSON, JSON that is not an object, and an
    // object whose id is a number. They are passed over without an error, so one bad record does
    // not hide the good ones.
    insert("d", "not json", later);
    insert("e", R"(["a list"])", later);
    insert("f", R"({"account":")" + account + R"(","id":7})", later);
    EXPECT_EQ(runTask(store->retiredIds(account)), std::set<std::string>{"mine"});
    // The next expiry may lie in the past: the record that ran out an hour ago counts until it is
    // pruned, although retiredIds already leaves it out.
    EXPECT_EQ(*runTask(store->nextExpiry()), ProtocolTime(std::chrono::milliseconds(earlier)));
}

TEST_F(AreaVoiceStoreTest, NextExpiryIsTheEarlierOfClipsAndRetirements) {
    // With neither clips nor retirements there is no expiry at all, which is an empty result and
    // not a zero time.
    EXPECT_FALSE(runTask(store->nextExpiry()));
    const AreaPost voice = post(1, 45min);
    runTask(store->admit(bind(voice)));
    runTask(store->admit(bind(post(2, 90min))));
    // Of the deadlines at 45 and 90 minutes the nearer one is returned, rounded down to the stored
    // milliseconds.
    EXPECT_EQ(*runTask(store->nextExpiry()), std::chrono::floor<std::chrono::milliseconds>(voice.deadline));
}

TEST_F(AreaVoiceStoreTest, AdmitsTheOwnClipWithItsSignedFrameComplete) {
    const AreaPost voice = post(1);
    const std::string frame = storedVoiceFrame(author, voice.id, clip, voice.deadline);
    runTask(store->admitSource(bind(voice), LocalAacClip::inspect(clip), frame));
    // The own clip is marked as a source and has its bytes from the start, so it needs no partial
    // file and no completion.
    EXPECT_EQ(countRows(*service, "SELECT COUNT(*) FROM area_voice_cache WHERE source = 1 AND bytes IS NOT NULL"), 1);
    // The signed frame is kept as a feature record beside the clip row.
    EXPECT_EQ(countRows(*service, "SELECT COUNT(*) FROM feature_records WHERE namespace = 'area_mesh'"), 1);
    EXPECT_TRUE(runTask(store->inventory(bind(voice))).complete());
    // Publishing the same clip with the same frame again is accepted and changes no count.
    runTask(store->admitSource(bind(voice), LocalAacClip::inspect(clip), frame));
    EXPECT_EQ(rows(), 1);
}

TEST_F(AreaVoiceStoreTest, RefusesAnOwnClipThatChangedOrAFrameThatDiffers) {
    const AreaPost voice = post(1);
    // A clip one byte longer than described.
    const Bytes longer = readAacClip("mono_44100_43_frames.m4a");
    // The frame fits the post here, so the refusal comes from the clip, which differs from the one
    // that the post describes.
    expectTaskError<StateError>(
        store->admitSource(bind(voice), LocalAacClip::inspect(longer),
                           storedVoiceFrame(author, voice.id, clip, voice.deadline)),
        AreaVoiceStore::kSourceChanged);
    // Another author's signature under the kept frame.
    const MeshIdentity other = MeshIdentity::fromPrivateSeeds(Bytes(32, 5), Bytes(32, 6));
    // Id, clip and deadline equal those of the post and just the signer differs, so comparing the
    // content alone would not notice it.
    const std::string foreign = storedVoiceFrame(other, voice.id, clip, voice.deadline);
    expectTaskError<StateError>(store->admitSource(bind(voice), LocalAacClip::inspect(clip), foreign),
                                AreaVoiceStore::kAnnouncementChanged);
    // Now the foreign frame is already stored under the post's id. The correct frame then differs
    // from the kept one and is refused instead of replacing it.
    execute(*service, "INSERT INTO feature_records (namespace, id, data, updated) VALUES ('area_mesh', '" + voice.id +
                          "', '" + foreign + "', 0)");
    expectTaskError<StateError>(store->admitSource(bind(voice), LocalAacClip::inspect(clip),
                                                   storedVoiceFrame(author, voice.id, clip, voice.deadline)),
                                AreaVoiceStore::kAnnouncementChanged);
    EXPECT_EQ(rows(), 0) << "nothing of the refused admission is kept";
}

}  // namespace
}  // namespace ulvox::test
