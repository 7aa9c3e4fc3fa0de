// What the tests of the group attachment source and of the group media
// database files build on: the history database with the group store, the
// attachment store of incoming group media and its inbox over an attachment
// store kept in memory, the attachment source, and Alice's group engine on
// that very group store, holding a group of Alice (this device), Bob and
// Carol. Posts are seeded through the group store, so each has its row.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/groups/group_media_parcel.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/groups/testing/group_engine_bed.h"
#include "ulvoxen_app/groups/group_attachment_inbox.h"
#include "ulvoxen_app/groups/group_attachment_source.h"
#include "ulvoxen_app/groups/group_attachment_store.h"
#include "ulvoxen_app/groups/group_database_store.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/media/media_optimization_service.h"
#include "ulvoxen_app/storage/files/storage_ownership.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"
#include "ulvoxen_app/files/testing/unused_attachment_store.h"

namespace ulvox::group_source_fixture {

using test::GroupEngineBed;
using test::runTask;

// Supplies a ready group of three, with matching identities, profiles, headers and sealed parcels,
// and a fixture in which the local device is Alice. SetUp builds each layer over the one before,
// from database to stores, inbox and source, and commits the group; the engine is left out until a
// test calls startEngine. Contacts, blocks, permissions and time come from the shared bed and are
// read on each question, so a test changes them in place. The in-memory attachments can hold a
// write or fail a discard at a chosen moment.
inline constexpr const char* kGroup = "SourceGroupSourceGroupSo";
inline constexpr const char* kOwnDevice = "alice";

// Built once from fixed seeds, so Carol has the same keys in each run and the returned reference
// stays valid for the whole program.
inline const MeshIdentity& carol() {
    static const MeshIdentity identity = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x65), Bytes(32, 0x66));
    return identity;
}

inline PeerProfile carolProfile() {
    PeerProfile profile;
    profile.id = "carol";
    profile.name = "Carol";
    // Taken from the same identity that identityOf returns, so a parcel sealed as Carol fits the
    // keys in her profile.
    profile.identity = carol().publicKeys();
    return profile;
}

// A name other than alice or bob gives Carol, and profileOf below decides in the same way. The two
// have to agree, or a parcel would be sealed with keys that its sender's profile does not show.
inline const MeshIdentity& identityOf(const std::string& member) {
    if (member == "alice") return GroupEngineBed::alice();
    if (member == "bob") return GroupEngineBed::bob();
    return carol();
}

inline PeerProfile profileOf(const std::string& member) {
    if (member == "alice") return GroupEngineBed::aliceProfile();
    if (member == "bob") return GroupEngineBed::bobProfile();
    return carolProfile();
}

// A post id is the author's id, a colon and the token.
inline std::string ownPost(const std::string& token) { return GroupEngineBed::alice().id() + ":" + token; }
inline std::string bobPost(const std::string& token) { return GroupEngineBed::bob().id() + ":" + token; }

// The seed shifts the whole pattern: 5 gives 5, 18, 31 and 6 gives 6, 19, 32, so two files of
// equal size can have different hashes.
inline Bytes bytesOf(std::int64_t size, std::uint8_t seed = 5) {
    Bytes bytes(static_cast<std::size_t>(size));
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        bytes[index] = static_cast<std::uint8_t>(index * 13 + seed);
    }
    return bytes;
}

inline GroupMediaHeader header(const std::string& sender, const std::string& recipient, const std::string& postId,
                               const std::string& kind) {
    // The values are given by position and follow the order in which Fields declares them; a
    // change there has to be repeated here.
    return GroupMediaHeader(GroupMediaHeader::Fields{1, kGroup, 1, sender, recipient, postId, kind, std::nullopt,
                                                     std::string(64, 'a'), 1});
}

// A parcel as the sending member seals it.
inline GroupMediaParcel parcel(const GroupMediaHeader& header, ByteView payload = {}) {
    // Sender and recipient are taken from the header, so the header alone decides whose identity
    // seals the parcel and for whom. The default payload is empty and gives a parcel with empty
    // content.
    const auto& f = header.fields();
    const Bytes plain(payload.begin(), payload.end());
    return GroupMediaParcel::seal(profileOf(f.sender), profileOf(f.recipient), identityOf(f.sender),
                                  GroupMediaSealFields{f.groupId, f.epoch, f.postId, f.kind, f.acknowledged, f.route,
                                                       f.routeRevision},
                                  plain);
}

// Held from the start and given up by release; the public flag lets a test see whether that
// happened.
class FakeOwnership final : public StorageOwnership {
public:
    void release() override { released = true; }
    bool holdsLock() const override { return !released; }
    bool released = false;
};

// Owned files kept in memory under paths made from their owner keys.
class MemoryAttachments final : public test::UnusedAttachmentStore {
public:
    // Static and separate from prepare, so that a test can work out the path of a file from its
    // owner key and name.
    static std::string pathOf(const std::string& ownerKey, const std::string& fileName) {
        return "/attachments/group/" + ownerKey + "/" + fileName;
    }

    QCoro::Task<std::shared_ptr<StorageOwnership>> acquireOwnership() override {
        std::shared_ptr<StorageOwnership> held = ownership;
        co_return held;
    }
    QCoro::Task<OwnedAttachmentTarget> prepare(std::string ownerKey, std::string fileName,
                                               AttachmentStorageDomain) override {
        const std::string path = pathOf(ownerKey, fileName);
        // The writer passes path and bytes by value to write, whose coroutine keeps its own copies
        // while it waits at the gate.
        co_return OwnedAttachmentTarget{path, [this, path](Bytes bytes) { return write(path, std::move(bytes)); }};
    }
    QCoro::Task<void> write(std::string path, Bytes bytes) {
        // Counting and signalling come before the gate. A test can thus wait until a write is
        // under way, act while the bytes are not yet in the map, and then open the gate.
        ++writes;
        writeStarted.complete();
        // Copied at the start of the write, so a gate set later affects later writes and not one
        // already waiting.
        const SharedResult<void> gate = writeGate;
        co_await gate;
        files[path] = std::move(bytes);
    }
    QCoro::Task<void> discardPrepared(std::string path, bool keep) override {
        // A countdown of failures: with 2, the first two calls throw and the third goes through. A
        // failed call is not listed in discarded and leaves the file in place.
        if (failingDiscards > 0) {
            --failingDiscards;
            throw StateError("disk gone");
        }
        // Listed even when keep is set, so the list shows the calls that succeeded and the map
        // shows what was really removed.
        discarded.push_back(path);
        if (!keep) files.erase(path);
        co_return;
    }
    QCoro::Task<Bytes> read(std::string path) override {
        const auto found = files.find(path);
        if (found == files.end()) throw StateError("no such file");
        Bytes bytes = found->second;
        co_return bytes;
    }
    QCoro::Task<Bytes> readRange(std::string path, std::int64_t start, std::int64_t end) override {
        // Counted before the lookup, so a read of a missing file is included.
        ++rangeReads;
        const auto found = files.find(path);
        if (found == files.end()) throw StateError("no such file");
        const auto size = static_cast<std::int64_t>(found->second.size());
        // An end beyond the file is cut to its size: from ten bytes, a read from 8 to 20 returns
        // the bytes at 8 and 9.
        const std::int64_t stop = std::min(end, size);
        Bytes bytes(found->second.begin() + std::min(start, size), found->second.begin() + std::max(stop, start));
        co_return bytes;
    }

    std::shared_ptr<FakeOwnership> ownership = std::make_shared<FakeOwnership>();
    std::map<std::string, Bytes> files;
    std::vector<std::string> discarded;
    // Writes wait for the gate; the first one to reach it settles writeStarted.
    SharedResult<void> writeGate = SharedResult<void>::completed();
    SharedResult<void> writeStarted;
    int failingDiscards = 0;
    int writes = 0;
    int rangeReads = 0;
};

class GroupSourceTest : public test::StorageTest {
protected:
    void SetUp() override {
        m_service = std::make_unique<DatabaseService>(encryptedHistoryOptions(databasePath(), test::historyKey()),
                                                      m_clock.function(), m_clock.function());
        runTask(m_service->open());
        // This one store serves the seeding, the source and later the engine, so all of them work
        // on the same rows.
        posts = std::make_shared<GroupDatabaseStore>(*m_service, [] { return std::string(kOwnDevice); });
        // The check for a binding always agrees here, so nothing is turned away on that account.
        store = std::make_unique<GroupAttachmentStore>(
            *m_service, [] { return std::string(kOwnDevice); }, [](const GroupAttachmentBinding&) { return true; });
        inbox = std::make_unique<GroupAttachmentInbox>(attachments, guards, *store, timers);
        source = std::make_unique<GroupAttachmentSource>(guards, *inbox, media, *posts);

        // The manifest is changed while the group is being made. Members and roster both name the
        // three people, and each roster entry is computed from the profile listed as a member, so
        // the two lists have to be changed together.
        PrivateGroup group = GroupEngineBed::group(kGroup, [](ValueMap& manifest) {
            manifest.set("members", Value(ValueList{Value(GroupEngineBed::aliceProfile().toJson()),
                                                    Value(GroupEngineBed::bobProfile().toJson()),
                                                    Value(carolProfile().toJson())}));
            manifest.set("roster", Value(ValueList{
                                       Value(PrivateGroup::memberCommitment(kGroup, GroupEngineBed::aliceProfile())),
                                       Value(PrivateGroup::memberCommitment(kGroup, GroupEngineBed::bobProfile())),
                                       Value(PrivateGroup::memberCommitment(kGroup, carolProfile()))}));
        });
        group.joined = {"alice", "bob", "carol"};
        runTask(posts->commit({{"group|" + std::string(kGroup), GroupEngineBed::groupText(group)}}, {}, {}));
        // Alice herself is not among her contacts; the bed starts out with the other two members.
        bed.contacts = {GroupEngineBed::bobProfile(), carolProfile()};
    }

    void TearDown() override {
        // The source is closed before the inbox it was built on. A failure is swallowed so that
        // the remaining steps still run.
        for (auto* closing : {&source}) {
            try {
                if (*closing) runTask((*closing)->close());
            } catch (const std::exception&) {
                // A test that breaks the close checks it itself.
            }
        }
        try {
            runTask(inbox->close());
        } catch (const std::exception&) {
        }
        // The engine exists only in tests that started one. The guards close after it, when source
        // and inbox are finished with them.
        if (engine) runTask(engine->close());
        runTask(guards.close());
        test::StorageTest::TearDown();
    }

    // Alice's engine on the group store, as the transport builds it.
    void startEngine() {
        PrivateGroupEngineInputs inputs;
        inputs.identity = std::shared_ptr<const MeshIdentity>(new MeshIdentity(GroupEngineBed::alice().copy()));
        // Like the callbacks below that refer to the bed, this reads the current value, so a test
        // can alter the bed while the engine runs.
        inputs.localProfile = [this] { return bed.local; };
        inputs.store = posts;
        inputs.blocked = [this](const std::string& peer) { return bed.blocked.contains(peer); };
        inputs.contactAccessRestricted = [] { return false; };
        inputs.isAuthorizedContact = [](const std::string&) { return true; };
        inputs.permitted = [this](const PrivateGroup&) { return bed.permitted; };
        inputs.groupContacts = [this] { return bed.contacts; };
        // The same list as the contacts, so each contact counts as reachable.
        inputs.reachableGroupContacts = [this] { return bed.contacts; };
        inputs.contactRevision = [this](const std::string& peer) {
            const auto found = bed.revisions.find(peer);
            // A peer without an entry has revision 0. The zero is written as a 64-bit value to
            // match the type of the stored revisions.
            return found == bed.revisions.end() ? std::int64_t{0} : found->second;
        };
        inputs.policyGeneration = [this] { return bed.policyGeneration; };
        inputs.now = [this] { return ProtocolTime(std::chrono::milliseconds(bed.nowMs)); };
        engine = std::make_unique<PrivateGroupEngine>(std::move(inputs));
        runTask(engine->start());
    }

    // A post entry with its attachment, the author's statuses pending.
    static ValueMap postEntry(const std::string& id, const std::string& author, const GroupAttachment& attachment) {
        ValueMap entry{{"id", id},
                       {"author", author},
                       {"text", "photo"},
                       {"time", std::int64_t{1}},
                       {"expires", GroupEngineBed::kFar},
                       {"status", Value(ValueMap{})},
                       {"attachment", Value(attachment.toJson())}};
        // Delivery states are kept for posts of this device only, one for each of the other two
        // members, both waiting. A post by Bob or Carol has no such key.
        if (author == kOwnDevice) {
            entry.append("attachmentStatus", Value(ValueMap{{"bob", "pending"}, {"carol", "pending"}}));
        }
        return entry;
    }

    void seedPost(const ValueMap& entry) {
        // The key is built from the entry's own id, so the entry needs an id that is text.
        const std::string key = "message|" + std::string(kGroup) + "|" + *entry.get("id").text();
        runTask(posts->commit({{key, toJsonText(Value(entry))}}, {}, {}));
    }

    // Runs on the service's own database connection and takes the statement as it is, without
    // bound values.
    void sql(const std::string& statement) { m_service->database().prepare(statement).run(); }

    // Reads the first column of the first row, so the query has to return one; a COUNT does so
    // even when nothing matches.
    std::int64_t count(const std::string& statement) {
        auto query = m_service->database().prepare(statement);
        query.step();
        return query.integer(0);
    }

    // The number of write records the source has open in its namespace, which is 0 when none is
    // left.
    std::int64_t intents() {
        return count("SELECT COUNT(*) FROM feature_records WHERE namespace = 'group_attachment_source_writes'");
    }

    // Declared first and so destroyed last, after the stores, inbox, source and engine that were
    // built over it.
    std::unique_ptr<DatabaseService> m_service;
    std::shared_ptr<GroupDatabaseStore> posts;
    std::unique_ptr<GroupAttachmentStore> store;
    VirtualTimerFactory timers;
    MemoryAttachments attachments;
    MessageHistoryGuards guards;
    MediaOptimizationService media;
    std::unique_ptr<GroupAttachmentInbox> inbox;
    std::unique_ptr<GroupAttachmentSource> source;
    GroupEngineBed bed;
    std::unique_ptr<PrivateGroupEngine> engine;
};

}  // namespace ulvox::group_source_fixture
