// Feeds group media parcels to the transfer's receive path, as the
// transport hands them over from a member link, on one transfer that
// serves the whole run, with a flush after each so that what was queued is
// pumped as well.
//
// Input: one mode byte, then the rest. Bits 0 and 1 of the mode pick the
// link it came over (Bob or Carol, each over a direct session or the
// mesh). With bit 3 set the rest is [kind, route byte, revision byte,
// payload...]: a parcel of that kind (0 query, 1 block whose bytes are the
// payload, 2 completion notice, 3 stop, 4 inventory, 5 acknowledgement of
// the oldest stored work, 6 query for Carol, 7 block with the payload as
// its plaintext) sealed by Bob for this device on the route given. Without
// it the rest is a parcel's bytes, and with bit 2 its body is signed again
// by the member its header names as sender, so that mutated bodies get
// past the signature check. Only the protocol's own errors and the
// admission marker may come out, and the journal stays within its bounds.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <QCoroTask>

#include "fuzz/support/fuzz_application.h"
#include "fuzz/support/fuzz_group_engine.h"
#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/group_media_parcel.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/json.h"
#include "ulvox_transport/groups/group_media_scopes.h"
#include "ulvox_transport/groups/group_store.h"
#include "ulvox_transport/groups/media/group_media_ports.h"
#include "ulvox_transport/groups/media/group_media_transfer.h"
#include "ulvox_transport/groups/private_group_engine.h"

namespace {

using ulvox::Bytes;
using ulvox::Value;
using ulvox::ValueList;
using ulvox::ValueMap;
using ulvox::fuzz::FuzzParty;
using ulvox::fuzz::fuzzIdentity;
using ulvox::fuzz::require;

constexpr const char* kMediaFuzzGroup = "MediaFuzzMediaFuzzMediaF";
constexpr std::int64_t kMediaFuzzSize = 13000;

class MediaFuzzJournal final : public ulvox::GroupMediaJournal {
public:
    QCoro::Task<std::vector<std::pair<std::string, std::string>>> load() override {
        co_return std::vector<std::pair<std::string, std::string>>(rows.begin(), rows.end());
    }
    QCoro::Task<void> commit(std::map<std::string, std::string> writes, std::vector<std::string> deletes,
                             std::function<bool()> check) override {
        if (check && !check()) throw ulvox::GroupAdmissionCancelled();
        for (const auto& id : deletes) rows.erase(id);
        for (auto& [id, text] : writes) rows[id] = std::move(text);
        co_return;
    }
    std::map<std::string, std::string> rows;
};

// Holds what arrives as the attachment's chunks; reads nothing of its own.
class MediaFuzzFiles final : public ulvox::GroupMediaFiles {
public:
    QCoro::Task<ulvox::GroupMediaLocalState> inventory(ulvox::GroupMediaScope scope) override {
        co_return state(scope.attachment());
    }
    QCoro::Task<ulvox::GroupMediaLocalState> receive(ulvox::GroupMediaScope scope) override {
        const Bytes plaintext = scope.open();
        if (scope.parcel().header().fields().kind == "block") {
            const auto block = ulvox::GroupAttachmentBlock::decode(plaintext);
            scope.attachment().checkBlock(block);
            chunks[block.offset()] = block.bytes().size();
        }
        co_return state(scope.attachment());
    }
    QCoro::Task<void> markRead(ulvox::GroupMediaScope) override { co_return; }
    QCoro::Task<void> stop(ulvox::GroupMediaScope) override { co_return; }
    QCoro::Task<void> cancelReceiving(ulvox::GroupMediaSendScope) override { co_return; }
    QCoro::Task<Bytes> source(ulvox::GroupMediaSendScope, std::int64_t start, std::int64_t end) override {
        co_return Bytes(static_cast<std::size_t>(end - start), 1);
    }
    QCoro::Task<Bytes> sourceOpus(ulvox::GroupMediaSendScope, std::int64_t, std::int64_t) override {
        throw ulvox::StateError("Group source unavailable");
    }

private:
    ulvox::GroupMediaLocalState state(const ulvox::GroupAttachment& attachment) const {
        std::vector<std::int64_t> held;
        std::int64_t bytes = 0;
        for (const auto& [offset, size] : chunks) {
            held.push_back(offset);
            bytes += static_cast<std::int64_t>(size);
        }
        ulvox::GroupMediaLocalState local;
        local.inventory = ulvox::FileChunkInventory::fromOffsets(attachment.fileHash(), held, attachment.fileSize());
        local.complete = bytes >= attachment.fileSize();
        return local;
    }
    std::map<std::int64_t, std::size_t> chunks;
};

std::string mediaFuzzPost(FuzzParty author, const char* token) { return fuzzIdentity(author).id() + ":" + token; }

struct MediaFuzzHarness {
    std::int64_t nowMs = 1'767'225'600'000;
    std::shared_ptr<ulvox::fuzz::FuzzGroupStore> store = std::make_shared<ulvox::fuzz::FuzzGroupStore>();
    std::shared_ptr<MediaFuzzJournal> journal = std::make_shared<MediaFuzzJournal>();
    std::shared_ptr<MediaFuzzFiles> files = std::make_shared<MediaFuzzFiles>();
    std::shared_ptr<ulvox::PrivateGroupEngine> engine;
    std::unique_ptr<ulvox::GroupMediaTransfer> transfer;
    ulvox::PeerProfile alice = ulvox::fuzz::fuzzGroupProfile(FuzzParty::alice, "alice");
    ulvox::PeerProfile bob = ulvox::fuzz::fuzzGroupProfile(FuzzParty::bob, "bob");
    ulvox::PeerProfile carol = ulvox::fuzz::fuzzGroupProfile(FuzzParty::mallory, "carol");
    const std::string bobsPost = mediaFuzzPost(FuzzParty::bob, "BobPostsBobPostsBobPosts");
    const std::string ownPost = mediaFuzzPost(FuzzParty::alice, "OwnPostsOwnPostsOwnPosts");

    MediaFuzzHarness() {
        const ValueMap manifest = ulvox::fuzz::fuzzGroupManifest(kMediaFuzzGroup, "Fuzz", 1, {&alice, &bob, &carol});
        ulvox::fuzz::storeFuzzGroup(*store, kMediaFuzzGroup, manifest, FuzzParty::alice, {&alice, &bob, &carol});
        const ValueMap attachment =
            ulvox::GroupAttachment(std::string(64, 'f'), std::string("image/png"), "photo.png", false, kMediaFuzzSize)
                .toJson();
        const std::int64_t expires = nowMs + 86'400'000'000;
        const ValueMap bobs{{"id", bobsPost},        {"author", "bob"},      {"text", "photo"},
                            {"time", 1},             {"expires", expires},   {"status", Value(ValueMap{})},
                            {"attachment", Value(attachment)}};
        const ValueMap own{{"id", ownPost},
                           {"author", "alice"},
                           {"text", "photo"},
                           {"time", 1},
                           {"expires", expires},
                           {"status", Value(ValueMap{{"bob", "delivered"}, {"carol", "delivered"}})},
                           {"attachment", Value(attachment)},
                           {"attachmentStatus", Value(ValueMap{{"bob", "pending"}, {"carol", "pending"}})}};
        for (const ValueMap& entry : {bobs, own}) {
            store->records.emplace_back(std::string("message|") + kMediaFuzzGroup + "|" + entry.get("id").asText(),
                                        ulvox::toJsonText(Value(entry)));
        }
        auto inputs = ulvox::fuzz::fuzzGroupInputs(FuzzParty::alice, [this] { return alice; }, store, &nowMs);
        inputs.groupContacts = [this] { return std::vector<ulvox::PeerProfile>{bob, carol}; };
        inputs.reachableGroupContacts = [this] { return std::vector<ulvox::PeerProfile>{bob, carol}; };
        inputs.contactRevision = [](const std::string&) { return std::int64_t{0}; };
        inputs.policyGeneration = [] { return std::int64_t{0}; };
        engine = std::make_shared<ulvox::PrivateGroupEngine>(std::move(inputs));
        ulvox::fuzz::runFuzzGroupTask(engine->start());
        std::uint8_t draw = 0;
        transfer = std::make_unique<ulvox::GroupMediaTransfer>(ulvox::GroupMediaTransferInputs{
            engine, files, journal, [this] { return links(); }, [](const ulvox::GroupMediaHeader&) { return true; },
            [](std::exception_ptr) {}, [] {},
            []() -> QCoro::Task<void> { co_return; },
            [draw](std::size_t count) mutable { return Bytes(count, ++draw); }});
        ulvox::fuzz::runFuzzGroupTask(transfer->start());
    }

    std::vector<ulvox::GroupMediaLink> links() const { return {link(bob, true), link(carol, false)}; }

    static ulvox::GroupMediaLink link(const ulvox::PeerProfile& peer, bool highBandwidth) {
        return ulvox::GroupMediaLink{peer, highBandwidth, [] { return true; },
                                     [](Bytes, ulvox::TransmissionPriority) -> QCoro::Task<void> { co_return; }};
    }

    // A parcel of the chosen kind, sealed by Bob for this device (or Carol).
    Bytes sealed(const Bytes& rest) const {
        if (rest.size() < 3) return rest;
        const std::uint8_t kind = rest[0] % 8;
        const std::string route = ulvox::hexEncode(Bytes(32, rest[1]));
        const std::int64_t revision = rest[2];
        const Bytes payload(rest.begin() + 3, rest.end());
        static const char* const kinds[] = {"query", "block", "complete", "stop", "inventory", "ack", "query", "block"};
        const bool own = kind == 4 || kind == 5;
        const ulvox::PeerProfile& recipient = kind == 6 ? carol : alice;
        std::optional<std::string> acknowledged;
        if (kind == 5) {
            const auto& works = transfer->state().works();
            acknowledged = works.empty() ? std::string(64, 'e') : works.begin()->first;
        }
        Bytes plaintext = payload;
        if (kind == 1) {
            // The first block of the file, its bytes the payload over and over.
            Bytes content(static_cast<std::size_t>(ulvox::GroupAttachmentBlock::kBlockBytes), 0);
            for (std::size_t i = 0; i < content.size() && !payload.empty(); ++i) content[i] = payload[i % payload.size()];
            plaintext = ulvox::GroupAttachmentBlock(std::move(content), std::string(64, 'f'), 0, bobsPost, kMediaFuzzSize)
                            .encode();
        }
        const ulvox::GroupMediaParcel parcel = ulvox::GroupMediaParcel::seal(
            bob, recipient, fuzzIdentity(FuzzParty::bob),
            ulvox::GroupMediaSealFields{kMediaFuzzGroup, 1, own ? ownPost : bobsPost, kinds[kind], acknowledged, route,
                                        revision},
            plaintext);
        return Bytes(parcel.bytes().begin(), parcel.bytes().end());
    }

    // The parcel's body signed again by the member its header names.
    static Bytes resigned(const Bytes& bytes) {
        const Value outer = ulvox::CanonicalCbor::decode(bytes);
        const auto* pair = outer.list();
        if (pair == nullptr || pair->size() != 2 || (*pair)[0].bytes() == nullptr) return bytes;
        const Bytes& body = *(*pair)[0].bytes();
        const Value map = ulvox::CanonicalCbor::decode(body);
        const Value* field = map.map() ? map.map()->find(Value(std::int64_t{3})) : nullptr;
        const auto* sender = field ? field->text() : nullptr;
        if (sender == nullptr || (*sender != "bob" && *sender != "carol")) return bytes;
        const auto& identity = fuzzIdentity(*sender == "bob" ? FuzzParty::bob : FuzzParty::mallory);
        const std::string signature = identity.signBytes(ulvox::CanonicalCbor::encode(
            Value(ValueList{Value(std::string(ulvox::kGroupMediaFrameLabel)), Value(body)})));
        return ulvox::CanonicalCbor::encode(Value(ValueList{Value(body), Value(ulvox::base64Decode(signature))}));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    ulvox::fuzz::quietApplication();
    // Kept for the whole run: owned work may still be queued on the loop
    // when an input ends.
    static auto* harness = new MediaFuzzHarness();
    harness->nowMs += 1000;
    const std::uint8_t mode = data[0];
    Bytes bytes(data + 1, data + size);
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] {
        if ((mode & 8) != 0) {
            bytes = harness->sealed(bytes);
        } else if ((mode & 4) != 0) {
            bytes = MediaFuzzHarness::resigned(bytes);
        }
    });
    const bool carol = (mode & 2) != 0;
    const ulvox::GroupMediaLink link = MediaFuzzHarness::link(carol ? harness->carol : harness->bob, (mode & 1) == 0);
    ulvox::fuzz::runFuzzGroupTask([](ulvox::GroupMediaTransfer* transfer, ulvox::GroupMediaLink through,
                        Bytes parcel) -> QCoro::Task<void> {
        auto receiving = transfer->receive(std::move(through), std::move(parcel));
        co_await receiving;
    }(harness->transfer.get(), link, bytes));
    ulvox::fuzz::runFuzzGroupTask(harness->transfer->flush());
    const auto& state = harness->transfer->state();
    require(state.receiving.empty() && state.sending.empty());
    require(state.pending() <= ulvox::GroupMediaTransferState::kMaxQueued);
    require(state.works().size() <= ulvox::GroupMediaTransferState::kMaxQueued + ulvox::GroupMediaTransferState::kMaxOther);
    return 0;
}
