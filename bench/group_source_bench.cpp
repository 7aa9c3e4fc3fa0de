// Posting a 32 MiB group attachment through the attachment source (read into
// memory, digested on a worker, the write intent recorded, the encrypted
// file written and read back and digested again, the post's commit adopting
// it) against its bound: the same bytes written to the attachment store and
// digested once. And serving every block of that file through the group
// media files (the post's row checked for each block, then a ranged read)
// against ranged reads of the same ranges straight from the attachment
// store. Each pair runs in the same iterations; the ratio is bound / ours.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "app_bench_support.h"
#include "bound_ratio.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/groups/group_media_parcel.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/groups/group_attachment_inbox.h"
#include "ulvoxen_app/groups/group_attachment_source.h"
#include "ulvoxen_app/groups/group_attachment_store.h"
#include "ulvoxen_app/groups/group_database_store.h"
#include "ulvoxen_app/groups/group_media_database_files.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/media/media_optimization_service.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"

namespace ulvox::group_source_bench {

// The product is worked out in int and only then widened: 32 * 1024 * 1024 is 33,554,432 and fits,
// while 2048 * 1024 * 1024 would already overflow, so a much larger size needs a 64-bit first
// factor.
constexpr std::int64_t kSize = 32 * 1024 * 1024;
constexpr std::int64_t kBlock = GroupAttachmentBlock::kBlockBytes;
// 24 characters, the same length tokenOf gives its tokens.
constexpr const char* kGroup = "BenchGroupBenchGroupBenc";

// Fixed seeds give the same keys on each run, and the function-local static builds the identity
// once. groupRecord and the Device engine both rely on this: the key that signs the manifest is
// the one its owner posts with.
const MeshIdentity& alice() {
    static const MeshIdentity identity = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x61), Bytes(32, 0x62));
    return identity;
}
const MeshIdentity& bob() {
    static const MeshIdentity identity = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x63), Bytes(32, 0x64));
    return identity;
}
// The id doubles as the display name. The manifest's members and the engine's profiles both come
// from here, so ids and public keys agree between the stored group and the running device.
PeerProfile profileOf(const MeshIdentity& identity, const std::string& id) {
    PeerProfile profile;
    profile.id = id;
    profile.name = id;
    profile.identity = identity.publicKeys();
    return profile;
}

// Alice's signed group with Bob, as stored.
std::string groupRecord() {
    const PeerProfile a = profileOf(alice(), "alice");
    const PeerProfile b = profileOf(bob(), "bob");
    ValueMap manifest;
    manifest.append("id", kGroup);
    manifest.append("name", "Bench");
    manifest.append("owner", "alice");
    manifest.append("epoch", 1);
    manifest.append("members", Value(ValueList{Value(a.toJson()), Value(b.toJson())}));
    // One commitment per member, in the same order as the members list and bound to this group's
    // id; a member added above needs its entry here too.
    manifest.append("roster", Value(ValueList{Value(PrivateGroup::memberCommitment(kGroup, a)),
                                              Value(PrivateGroup::memberCommitment(kGroup, b))}));
    // The signature covers exactly this text, so the same string is signed and handed to
    // PrivateGroup. Any change to the manifest has to come before this line.
    const std::string text = toJsonText(Value(manifest));
    PrivateGroup group(text, alice().sign(text));
    // Acceptance and both joins are set by hand, so the group is ready for posts without an
    // invitation exchange.
    group.accepted = true;
    group.joined = {"alice", "bob"};
    return toJsonText(Value(group.toJson(false)));
}

// One device's posting side over a real attachment store and history.
class Device {
public:
    Device() : attachments("ulvoxen-group-source-bench") {
        DatabaseService& database = *attachments.database;
        // The id returned here, the local profile's id and the manifest's owner are all "alice";
        // they have to change together.
        posts = std::make_shared<GroupDatabaseStore>(database, [] { return std::string("alice"); });
        store = std::make_unique<GroupAttachmentStore>(database, [] { return std::string("alice"); },
                                                       [](const GroupAttachmentBinding&) { return true; });
        inbox = std::make_unique<GroupAttachmentInbox>(*attachments.store, guards, *store, timers);
        source = std::make_unique<GroupAttachmentSource>(guards, *inbox, media, *posts);
        // Committed before engine->start(), because this stored record is the only place the group
        // comes from: nothing here creates it through the engine.
        bench::runOnLoop(posts->commit({{"group|" + std::string(kGroup), groupRecord()}}, {}, {}));
        PrivateGroupEngineInputs inputs;
        inputs.identity = std::shared_ptr<const MeshIdentity>(new MeshIdentity(alice().copy()));
        inputs.localProfile = [] { return profileOf(alice(), "alice"); };
        // The engine and the attachment source share this one store, so a post committed through
        // either lands in the same history.
        inputs.store = posts;
        inputs.permitted = [](const PrivateGroup&) { return true; };
        inputs.groupContacts = [] { return std::vector<PeerProfile>{profileOf(bob(), "bob")}; };
        inputs.reachableGroupContacts = inputs.groupContacts;
        inputs.now = [] { return ProtocolClock::systemWallClock(); };
        engine = std::make_unique<PrivateGroupEngine>(std::move(inputs));
        bench::runOnLoop(engine->start());
        files = std::make_unique<GroupMediaDatabaseFiles>(
            *source, *engine, *inbox, GroupMediaDatabaseFiles::Received{},
            [this](std::string path, std::int64_t start, std::int64_t end) {
                // Served blocks end in the same readRange call that the bound makes directly, so
                // the pair differs by the work around the read. The lambda holds this, which stays
                // valid because Device can be neither copied nor moved.
                return attachments.store->readRange(std::move(path), start, end);
            });
    }
    ~Device() {
        // Closing starts with the files, which were given the source, the engine and the inbox,
        // and ends with the guards the source and inbox use. It happens in the destructor's body,
        // while all members are still alive.
        bench::runOnLoop(files->close());
        bench::runOnLoop(source->close());
        bench::runOnLoop(inbox->close());
        bench::runOnLoop(engine->close());
        bench::runOnLoop(guards.close());
    }

    std::string post(const std::string& token, const Bytes& bytes) {
        return bench::runOnLoop(source->post(token, [] { return true; }, *engine,
                                             std::make_shared<NamedMemoryFile>(bytes, "large.bin"), kGroup, false,
                                             false, "large.bin"));
    }

    // Declaration order matters: members are destroyed in reverse, so the attachment fixture,
    // guards and timers outlive the objects built over them.
    bench::AttachmentStoreFixture attachments;
    MessageHistoryGuards guards;
    SystemTimerFactory timers;
    MediaOptimizationService media;
    std::shared_ptr<GroupDatabaseStore> posts;
    std::unique_ptr<GroupAttachmentStore> store;
    std::unique_ptr<GroupAttachmentInbox> inbox;
    std::unique_ptr<GroupAttachmentSource> source;
    std::unique_ptr<PrivateGroupEngine> engine;
    std::unique_ptr<GroupMediaDatabaseFiles> files;
};

std::string tokenOf(std::int64_t index) {
    // 20 letters plus four digits: index 0 ends in 1000, index 3 in 1003. Past index 8999 the cut
    // to 24 characters would drop a digit and repeat earlier tokens.
    std::string token = "BenchTokenBenchToken" + std::to_string(1000 + index);
    return token.substr(0, 24);
}

void BM_PostAgainstWriteAndDigest(benchmark::State& state) {
    const Bytes bytes = bench::pseudoRandomContent(static_cast<std::size_t>(kSize));
    Device device;
    std::int64_t index = 0;
    bench::PairedRun run;
    // The content and the device are made before the run, so neither is timed. index++ gives each
    // post a fresh token.
    run.run(
        state, [&] { benchmark::DoNotOptimize(device.post(tokenOf(index++), bytes)); },
        [&] {
            auto target = bench::runOnLoop(device.attachments.store->prepare(
                "bench-bound:" + std::to_string(index), "large.bin", AttachmentStorageDomain::group));
            bench::runOnLoop(target.write(bytes));
            // Digests the bytes already in memory; the bound never reads its file back.
            benchmark::DoNotOptimize(hexEncode(crypto::sha256(bytes)));
        });
    run.report(state, "file", static_cast<double>(state.iterations()));
}
// A fixed count stops the library from repeating these large writes until its minimum time is
// reached. Real time also counts work done off the main thread, such as the digest on a worker.
BENCHMARK(BM_PostAgainstWriteAndDigest)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

void BM_ServeBlocksAgainstRangedReads(benchmark::State& state) {
    const Bytes bytes = bench::pseudoRandomContent(static_cast<std::size_t>(kSize));
    Device device;
    const std::string post = device.post(tokenOf(0), bytes);
    const GroupMediaHeader header(GroupMediaHeader::Fields{1, kGroup, 1, "alice", "bob", post, "block", std::nullopt,
                                                           std::nullopt, 0});
    // The scope is obtained once, outside the timed part, and reused for each block. Without one
    // the benchmark skips, since *scope below needs a value.
    const auto scope = device.engine->mediaSendScope(header, profileOf(bob(), "bob"), true);
    if (!scope) {
        state.SkipWithError("no send scope for the post");
        return;
    }
    // The stored file's path is looked up before timing, so the bound's loop does no query. The
    // row's uniqueId joins "group", the group id and the id that post() returned.
    const std::string path = bench::runOnLoop(device.posts->database().runQuick([post](SqlDatabase& db) {
        auto statement = db.prepare("SELECT filePath FROM messages WHERE uniqueId = ?1");
        statement.bindAll("group:" + std::string(kGroup) + ":" + post);
        statement.step();
        return statement.text(0);
    }));
    // Rounds up to count a short last block: 8 bytes in blocks of 3 give (8 + 2) / 3 = 3, the
    // ranges 0-3, 3-6 and 6-8. The loops below make the same number of steps, with std::min
    // holding the last end at the file's size.
    const std::int64_t blocks = (kSize + kBlock - 1) / kBlock;
    bench::PairedRun run;
    run.run(
        state,
        [&] {
            for (std::int64_t offset = 0; offset < kSize; offset += kBlock) {
                benchmark::DoNotOptimize(
                    bench::runOnLoop(device.files->source(*scope, offset, std::min(offset + kBlock, kSize))));
            }
        },
        [&] {
            // Must walk the same ranges as the loop above, or the ratio compares different reads.
            for (std::int64_t offset = 0; offset < kSize; offset += kBlock) {
                benchmark::DoNotOptimize(bench::runOnLoop(
                    device.attachments.store->readRange(path, offset, std::min(offset + kBlock, kSize))));
            }
        });
    // Each iteration serves the whole file, so the total is iterations times blocks and the figure
    // is per block.
    run.report(state, "block", static_cast<double>(state.iterations() * blocks));
}
BENCHMARK(BM_ServeBlocksAgainstRangedReads)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace ulvox::group_source_bench

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }
