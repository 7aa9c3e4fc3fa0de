// A clip's blocks survive a kill: a child process stores the blocks of a
// public voice clip one transaction at a time, reporting each block once
// its write returned, and dies with SIGKILL at one of the statements it runs
// (each statement begun is a kill point). The reopened history is sound,
// holds every reported block, and a download that starts again asks only
// for the blocks still missing.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <vector>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "test_support/vectors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/area/area_voice_pull.h"
#include "ulvoxen_app/area_voice/area_voice_binding.h"
#include "ulvoxen_app/area_voice/area_voice_store.h"
#include "ulvoxen_app/area_voice/tests/area_voice_test_support.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/testing/kill/kill_test_support.h"

namespace ulvox::test {
namespace {

// The account name is the same in the child that writes and in the parent that reads back, so a
// binding built on either side names the same clip row.
constexpr const char* kAccount = "device-me:mesh-me";
const ProtocolTime kNow{std::chrono::hours(480000)};

Bytes killKey() { return Bytes(32, 9); }

// Kill points count only while this is set, so opening the history, admission and closing stay out
// of the numbering. It is global because the trace callback is registered with a null context.
std::atomic<bool> g_counting{false};

// SQLite calls this as a statement begins, which makes each begun statement one kill point. The
// trace interface asks callbacks to return zero.
int passStatement(unsigned, void*, void*, void*) {
    if (g_counting.load()) KillPoints::pass();
    return 0;
}

// Seeds, id, clip and times are fixed, so the child and the parent each rebuild the same post
// without passing it between processes.
AreaPost killPost() {
    static const MeshIdentity author = MeshIdentity::fromPrivateSeeds(Bytes(32, 3), Bytes(32, 4));
    return signedVoicePost(author, voicePostId(1), readAacClip("public_voice_44100_454_frames.m4a"), kNow,
                           kNow + std::chrono::hours(1));
}

std::unique_ptr<DatabaseService> openHistory(const std::filesystem::path& folder) {
    HistoryDatabaseOptions options = encryptedHistoryOptions((folder / "history.db").string(), SecretBytes(killKey()));
    // The lambda holds its own copy of the former configure step, because the assignment replaces
    // that step. Keying runs first, so its statements are not traced.
    options.configure = [keying = options.configure](SqlDatabase& database) {
        keying(database);
        sqlite3_trace_v2(database.handle(), SQLITE_TRACE_STMT, &passStatement, nullptr);
    };
    auto service = std::make_unique<DatabaseService>(options, [] { return kNow; }, [] { return kNow; });
    runTask(service->open());
    return service;
}

AreaVoiceStore storeOver(DatabaseService& service) {
    return AreaVoiceStore(service, [] { return std::string(kAccount); }, [] { return kNow; },
                          [](const AreaVoiceBinding&) { return true; });
}

// The child: admits the clip and stores its blocks one by one.
void storeUntilKilled(const std::filesystem::path& folder, int channel) {
    std::filesystem::create_directories(folder);
    auto service = openHistory(folder);
    AreaVoiceStore store = storeOver(*service);
    const AreaPost post = killPost();
    const Bytes clip = readAacClip("public_voice_44100_454_frames.m4a");
    const AreaVoiceBinding binding(kAccount, post);
    runTask(store.admit(binding));
    // The third argument prepares the partial file, which the blocks need, before counting starts.
    runTask(store.inventory(binding, {}, true));
    // The -1 says that setup is done. The parent's callback ignores negative words, so it is never
    // taken for a stored offset.
    tellKillReport(channel, -1);
    g_counting = true;
    for (std::int64_t offset = 0; offset < static_cast<std::int64_t>(clip.size()); offset += kVoiceBlock) {
        const auto end = std::min<std::int64_t>(static_cast<std::int64_t>(clip.size()), offset + kVoiceBlock);
        runTask(store.persistBlock(binding, offset, Bytes(clip.begin() + offset, clip.begin() + end)));
        // The offset is reported after the write returned. A kill between commit and report
        // therefore leaves a stored block that the parent was never told about.
        tellKillReport(channel, offset);
    }
    // Counting stops before the close, so every kill point falls within the block writes.
    g_counting = false;
    runTask(service->closeAndWait());
}

TEST(AreaVoiceStoreKillTest, AKillWhileBlocksAreWrittenLosesNoCommittedBlock) {
    if (!inFreshKillProcess("AreaVoiceStoreKillTest.*")) return;
    TemporaryFolder folders;
    KillPointRun whole;
    // Point 0 kills nothing: this run goes to the end and counts the points that the loop below
    // picks from.
    ASSERT_NO_FATAL_FAILURE(runToKillPoint(
        0, [&](int channel) { storeUntilKilled(folders.path() / "whole", channel); }, [](std::int64_t) {}, whole));
    ASSERT_FALSE(whole.killed);
    // With at least 36 points the stride is 3 or more. For 40 points it is 40 / 12 = 3, giving
    // points 1, 4, 7 and so on up to 40.
    ASSERT_GT(whole.points, 35);
    // About a dozen kill points spread over the writes.
    const std::int64_t stride = std::max<std::int64_t>(1, whole.points / 12);
    for (std::int64_t point = 1; point <= whole.points; point += stride) {
        SCOPED_TRACE("kill point " + std::to_string(point) + " of " + std::to_string(whole.points));
        const auto folder = folders.path() / ("kill-" + std::to_string(point));
        std::set<std::int64_t> committed;
        KillPointRun killed;
        ASSERT_NO_FATAL_FAILURE(runToKillPoint(
            point, [&](int channel) { storeUntilKilled(folder, channel); },
            [&](std::int64_t word) {
                if (word >= 0) committed.insert(word);
            },
            killed));
        EXPECT_TRUE(killed.killed);
        {
            // The file is checked through a raw connection before the service opens it, so the
            // state judged is the one the kill left. The scope ends this connection first.
            auto raw = SqlDatabase::open((folder / "history.db").string());
            raw->execute("PRAGMA cipher_log_level = NONE");
            raw->applyKey(killKey());
            expectSoundAfterKill(*raw);
        }
        auto service = openHistory(folder);
        AreaVoiceStore store = storeOver(*service);
        const AreaPost post = killPost();
        const FileChunkInventory held = runTask(store.inventory(AreaVoiceBinding(kAccount, post)));
        // The check runs one way: held may contain a block that was committed but not reported,
        // while a reported block that is absent is a loss.
        for (const std::int64_t offset : committed) EXPECT_TRUE(held.contains(offset)) << offset;
        // The download that starts again asks for the first missing blocks.
        if (!held.complete()) {
            auto pull = AreaVoicePull::make(post.id, *post.voice, post.deadline, held, [] { return kNow; }, {});
            // The query and the offer below carry the same nonce, so the offer counts as the
            // answer to this query.
            pull->query("peer", "nonce-000000000000000000", held);
            std::vector<std::int64_t> all;
            for (std::int64_t offset = 0; offset < post.voice->fileSize(); offset += kVoiceBlock) all.push_back(offset);
            // The peer offers every block of the clip, so what the request leaves out is decided
            // by the held inventory alone.
            const auto offer = AreaVoiceControl::offer(
                "nonce-000000000000000000", post.id,
                FileChunkInventory::fromOffsets(post.voice->fileHash(), all, post.voice->fileSize()));
            const auto request = pull->offer("peer", offer);
            ASSERT_TRUE(request);
            for (const std::int64_t offset : request->inventory()->heldOffsets()) {
                EXPECT_FALSE(held.contains(offset)) << "asked again for " << offset;
            }
        }
        runTask(service->closeAndWait());
    }
}

}  // namespace
}  // namespace ulvox::test
