// Group media against the work it cannot avoid. A parcel carrying one
// 6144-byte block, sealed, read and opened, against the raw primitives over
// the same bytes: an X25519 key pair and agreement, HKDF, ChaCha20-Poly1305
// and Ed25519 on the sending side, agreement, HKDF, decryption and
// verification on the receiving side. One save of a block work beside 511
// other queued works (512 in all, the queue's bound), against encoding that
// work's JSON, which the journal write needs in any case.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoroTask>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "bound_ratio.h"
#include "ulvox_async/blocking_wait.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/groups/group_media_parcel.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/groups/group_store.h"
#include "ulvox_transport/groups/media/group_media_ports.h"
#include "ulvox_transport/groups/media/group_media_transfer_state.h"
#include "ulvox_transport/groups/private_group_engine.h"

namespace ulvox::group_media_transfer_bench {
namespace {

// Takes the id and the public keys from one identity, so the profile always matches the keys that
// its holder signs and opens with.
PeerProfile member(const MeshIdentity& identity) {
    PeerProfile profile;
    profile.id = identity.id();
    profile.name = "member";
    profile.identity = identity.publicKeys();
    return profile;
}

// Both sides of the comparison do sender and receiver work in one call: ours through seal, parse
// and open, the bound through the bare primitives on the same 6144 bytes.
void BM_BlockParcelAgainstRawCrypto(benchmark::State& state) {
    // Fixed seeds give both members the same ids and long-term keys in every run.
    const MeshIdentity alice = MeshIdentity::fromPrivateSeeds(Bytes(32, 1), Bytes(32, 2));
    const MeshIdentity bob = MeshIdentity::fromPrivateSeeds(Bytes(32, 3), Bytes(32, 4));
    const PeerProfile sender = member(alice);
    const PeerProfile recipient = member(bob);
    GroupMediaSealFields fields{"GroupGroupGroupGroupGrou", 3, alice.id() + ":TokenTokenTokenTokenTok1", "block",
                                std::nullopt, std::string(64, 'a'), 1};
    const Bytes block(6144, 0x5a);
    // Built once from the same header fields and outside both lambdas, so the bound is not charged
    // for making the header.
    const std::string context = GroupMediaHeader(GroupMediaHeader::Fields{
        1, fields.groupId, fields.epoch, sender.id, recipient.id, fields.postId, fields.kind, std::nullopt, fields.route, 1})
                                    .context();
    const auto ours = [&] {
        const GroupMediaParcel sealed = GroupMediaParcel::seal(sender, recipient, alice, fields, block);
        // Parsing starts again from the sealed bytes, so the receiving half works from the encoded
        // form and not from the object that seal returned.
        const GroupMediaParcel received = GroupMediaParcel::parse(sealed.bytes());
        benchmark::DoNotOptimize(received.open(sender, [] { return true; }, bob, recipient));
    };
    // The agreement and the key derivation run twice, because a receiver shares no state with the
    // sender and has to derive the key itself.
    const auto bound = [&] {
        const auto ephemeral = crypto::X25519KeyPair::generate();
        const SecretBytes shared = crypto::x25519(ephemeral.privateKey.view(), bob.recipientKeyPair().publicKey);
        const SecretBytes key = crypto::hkdfSha256(shared.view(), asBytes(context), asBytes("ulvox/group/media/v1"), 32);
        Bytes nonce(12);
        // The nonce is drawn anew on each pass, as is the ephemeral key pair, so their cost counts
        // in the bound.
        crypto::randomFill(nonce);
        const Bytes sealed = crypto::chachaEncrypt(key.view(), nonce, block, asBytes(context));
        const Bytes signature = crypto::ed25519Sign(alice.signingKeyPair(), sealed);
        // Bob's private key with the ephemeral public key yields the same secret as the sender's
        // agreement above. With the same context and label, the second derivation then gives the
        // key that decryption needs.
        const SecretBytes opened = crypto::x25519(bob.recipientKeyPair().privateKey.view(), ephemeral.publicKey);
        const SecretBytes again = crypto::hkdfSha256(opened.view(), asBytes(context), asBytes("ulvox/group/media/v1"), 32);
        benchmark::DoNotOptimize(crypto::ed25519Verify(signature, sealed, alice.signingKeyPair().publicKey));
        benchmark::DoNotOptimize(crypto::chachaDecrypt(again.view(), nonce, sealed, asBytes(context)));
    };
    bench::runAgainstBound(state, ours, bound);
}
BENCHMARK(BM_BlockParcelAgainstRawCrypto)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Loads no groups and drops each commit without asking its check, so the engine starts empty and
// its store adds no disk time.
class EmptyGroupStore final : public GroupStore {
public:
    QCoro::Task<GroupRecordList> load() override { co_return GroupRecordList{}; }
    QCoro::Task<void> commit(GroupRecordList, std::vector<std::string>, std::function<bool()>) override { co_return; }
};

// Keeps the rows and asks the check as the database journal does, without a disk.
class MemoryJournal final : public GroupMediaJournal {
public:
    QCoro::Task<std::vector<std::pair<std::string, std::string>>> load() override {
        co_return std::vector<std::pair<std::string, std::string>>(rows.begin(), rows.end());
    }
    // The check is asked before the first change, so a refusal leaves the rows as they were and
    // raises no error; an empty function counts as consent. Deletes run before writes, so an id
    // present in both ends up stored with its new text.
    QCoro::Task<void> commit(std::map<std::string, std::string> writes, std::vector<std::string> deletes,
                             std::function<bool()> check) override {
        if (check && !check()) co_return;
        for (const auto& id : deletes) rows.erase(id);
        for (auto& [id, text] : writes) rows[id] = std::move(text);
        co_return;
    }
    std::map<std::string, std::string> rows;
};

// Every call finishes at once with an empty result, which keeps file work out of the timed save.
class NoFiles final : public GroupMediaFiles {
public:
    QCoro::Task<GroupMediaLocalState> inventory(GroupMediaScope) override { co_return GroupMediaLocalState{}; }
    QCoro::Task<GroupMediaLocalState> receive(GroupMediaScope) override { co_return GroupMediaLocalState{}; }
    QCoro::Task<void> markRead(GroupMediaScope) override { co_return; }
    QCoro::Task<void> stop(GroupMediaScope) override { co_return; }
    QCoro::Task<void> cancelReceiving(GroupMediaSendScope) override { co_return; }
    QCoro::Task<Bytes> source(GroupMediaSendScope, std::int64_t, std::int64_t) override { co_return Bytes{}; }
    QCoro::Task<Bytes> sourceOpus(GroupMediaSendScope, std::int64_t, std::int64_t) override { co_return Bytes{}; }
};

// Makes a work from filler bytes by encoding a parcel and parsing it again, so its header and
// layout have to pass the real reader. The number n goes into the post id, which keeps works of
// one sender apart.
GroupMediaWork queuedWork(const std::string& sender, int n, std::size_t sealed, const char* kind = "block") {
    ValueMap body = GroupMediaHeader(GroupMediaHeader::Fields{1, "GroupGroupGroupGroupGrou", 1, sender, "alice",
                                                              "post-" + std::to_string(n), kind, std::nullopt,
                                                              std::string(64, 'a'), 1})
                        .toMap();
    body.set(Value(std::int64_t{8}), Value(Bytes(32, 8)));
    body.set(Value(std::int64_t{9}), Value(Bytes(sealed, 9)));
    // The body is encoded on its own first and then placed as a byte string in the outer list,
    // beside its 64-byte signature field.
    const GroupMediaParcel parcel = GroupMediaParcel::parse(
        CanonicalCbor::encode(Value(ValueList{Value(CanonicalCbor::encode(Value(body))), Value(Bytes(64, 0))})));
    return GroupMediaWork{parcel, 10'000'000, GroupMediaWorkMode::relay, std::nullopt, std::nullopt, std::int64_t{0},
                          std::nullopt, std::nullopt, 1, {}};
}

void BM_SaveBesideAFullQueueAgainstItsJson(benchmark::State& state) {
    PrivateGroupEngineInputs inputs;
    inputs.store = std::make_shared<EmptyGroupStore>();
    inputs.localProfile = [] {
        PeerProfile local;
        // The same id that queuedWork writes as recipient, so the queued parcels are addressed to
        // this device.
        local.id = "alice";
        return local;
    };
    PrivateGroupEngine engine(std::move(inputs));
    MemoryJournal journal;
    NoFiles files;
    // 511 queued works from 64 sources: 383 blocks and 128 stops, within
    // every per-source share, so the block saved makes 384 and 512.
    for (int i = 0; i < 511; ++i) {
        // The remainder spreads the works evenly: m0 to m62 get six blocks and two stops each, m63
        // five blocks and two stops, which gives 383 and 128.
        const GroupMediaWork work = queuedWork("m" + std::to_string(i % 64), i, 100, i < 383 ? "block" : "stop");
        // Rows are keyed by packet id, so two works with an equal id would collapse into one and
        // leave the queue short.
        journal.rows[work.packet.id()] = work.toJson();
    }
    GroupMediaTransferState transfer(engine, journal, files);
    // Started after the rows are filled and before the timing, so reading 511 works back is not
    // part of a save.
    blockingWait(transfer.start());
    // Neither the sender nor the number occurs among the queued works, so this block is a new
    // entry from a source of its own.
    const GroupMediaWork block = queuedWork("author", 9999, 6144 + 28);
    const auto save = [&] {
        // The save consumes its changes, so each pass builds them anew inside the timed part. The
        // packet id stays the same, so a repeated journal write replaces one row instead of adding
        // another.
        GroupMediaTransferState::Changes changes;
        changes.assign(block.packet.id(), block);
        blockingWait(transfer.save(std::move(changes)));
    };
    const auto encode = [&] { benchmark::DoNotOptimize(block.toJson()); };
    bench::runAgainstBound(state, save, encode);
    // Read once after the timing, as evidence of how full the queue was.
    state.counters["queued"] = static_cast<double>(transfer.pending());
}
// Wall-clock time is the measure here, since the save is waited for to its end.
BENCHMARK(BM_SaveBesideAFullQueueAgainstItsJson)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace ulvox::group_media_transfer_bench

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }
