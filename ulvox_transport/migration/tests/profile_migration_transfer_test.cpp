// A whole transfer through the channel over loopback: a profile record, 200
// migrated contacts and a message whose 20 MiB attachment travels in file
// parts, then the prepared frame. The receiving side here is the test's own
// (the journal is not part of this library): it handles every frame in
// order, each delivered only after its receipt was written, and its
// manifest of the reassembled records equals the sender's.
#include <string>

#include <QCoroTask>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/migration/profile_migration_manifest.h"
#include "ulvox_transport/migration/testing/profile_migration_bed.h"

namespace ulvox {
namespace {

using test::awaitVoid;
using Type = ProfileMigrationRecordType;

// 20 MiB is 20971520 bytes, which is exactly 1280 segments of 16384, so the last file part is a
// full one.
constexpr std::int64_t kAttachmentBytes = 20 * 1024 * 1024;
constexpr std::int64_t kSegment = 16384;

// Computes the block from its offset alone, so the sender and the expected hash can each produce
// the attachment piece by piece without holding 20 MiB. The min() would shorten the last block if
// the size were not a multiple of the segment.
Bytes attachmentBlock(std::int64_t offset) {
    Bytes block(static_cast<std::size_t>(std::min(kSegment, kAttachmentBytes - offset)));
    for (std::size_t i = 0; i < block.size(); ++i) {
        // Multiplication binds tighter than the shift, and the cast keeps the low eight bits.
        // Position 100 gives 3100 >> 3 = 387, stored as 131.
        block[i] = static_cast<std::uint8_t>((static_cast<std::uint64_t>(offset) + i) * 31 >> 3);
    }
    return block;
}

// The receiving side of the test: records reassembled from their parts, the
// attachment hashed as it comes, and the order of handling and delivery.
struct TransferReceiver {
    ProfileMigrationManifest manifest;
    // Unfinished records by record index; an entry is dropped once its last part is in.
    std::map<std::int64_t, Bytes> partial;
    std::int64_t completed = 0;
    crypto::Sha256Stream attachment;
    std::int64_t attachmentBytes = 0;
    // The digest the sender put in its prepared frame, kept apart from ownDigest, which is
    // computed here from the reassembled records.
    std::optional<Bytes> preparedDigest;
    std::optional<Bytes> ownDigest;
    std::int64_t handled = 0;
    std::int64_t delivered = 0;
    bool outOfOrder = false;
    std::vector<std::exception_ptr> failures;

    void handle(const ProfileMigrationFrame& frame) {
        // Compared before the count goes up: a frame may start only when all earlier ones were
        // delivered. The third frame, for example, must find both counters at 2. A mismatch is
        // noted and the transfer goes on, so the test can report it at the end.
        if (delivered != handled) outOfOrder = true;
        ++handled;
        if (const auto* part = frame.get<ProfileMigrationRecordPart>()) {
            Bytes& record = partial[part->index()];
            // Parts are appended, so the bytes held so far must equal the part's offset. A new
            // index starts with an empty record and must begin at 0; a 40000-byte record then
            // expects 16384 and 32768.
            if (static_cast<std::int64_t>(record.size()) != part->offset()) throw StateError("Record part out of order");
            record.insert(record.end(), part->bytes().begin(), part->bytes().end());
            if (static_cast<std::int64_t>(record.size()) == part->total()) {
                manifest.add(part->type(), record);
                // The decoded contact is dropped; the call is there to show that the reassembled
                // bytes still decode.
                if (part->type() == Type::contact) ProfileMigrationContact::decode(record);
                // `record` refers into this map, so the erase comes after its last use.
                partial.erase(part->index());
                ++completed;
            }
        } else if (const auto* file = frame.get<ProfileMigrationFilePart>()) {
            if (file->offset() != attachmentBytes) throw StateError("File part out of order");
            attachment.update(file->bytes());
            attachmentBytes += static_cast<std::int64_t>(file->bytes().size());
        } else if (const auto* prepared = frame.get<ProfileMigrationPrepared>()) {
            // entries() counts records, not frames, and file parts do not add to it. A record
            // still in partial leaves completed short and refuses the frame.
            if (prepared->entries() != completed) throw StateError("Incomplete profile transfer");
            preparedDigest = prepared->digest();
            ownDigest = manifest.finish();
        }
    }
};

class ProfileMigrationTransferTest : public test::MigrationBed {};

// Sends one frame at a time, since each send is awaited until its receipt. `id` is held by
// reference across those waits, so the caller's bytes must outlive the task.
QCoro::Task<Bytes> sendTransfer(std::shared_ptr<ProfileMigrationChannel> channel, const Bytes& id,
                                std::vector<std::pair<Type, Bytes>> records, std::int64_t attachmentOf) {
    ProfileMigrationManifest manifest;
    auto offer = ProfileMigrationOffer::create(id, Bytes(32, 0x0a));
    co_await channel->send(offer);
    for (std::size_t index = 0; index < records.size(); ++index) {
        const auto& [type, record] = records[index];
        manifest.add(type, record);
        const auto total = static_cast<std::int64_t>(record.size());
        // An empty record would send no part at all, yet still count in the manifest and in the
        // prepared frame's entries, and the receiver would refuse the total. Records must
        // therefore hold at least one byte.
        for (std::int64_t offset = 0; offset < total; offset += kSegment) {
            const auto end = std::min(total, offset + kSegment);
            auto part = ProfileMigrationRecordPart::create(id, static_cast<std::int64_t>(index), type, total, offset,
                                                           Bytes(record.begin() + offset, record.begin() + end));
            co_await channel->send(part);
        }
        // The attachment follows directly after the record that owns it, and its parts carry that
        // record's index.
        if (static_cast<std::int64_t>(index) != attachmentOf) continue;
        for (std::int64_t offset = 0; offset < kAttachmentBytes; offset += kSegment) {
            auto part = ProfileMigrationFilePart::create(id, static_cast<std::int64_t>(index), offset,
                                                         attachmentBlock(offset));
            co_await channel->send(part);
        }
    }
    Bytes digest = manifest.finish();
    auto prepared = ProfileMigrationPrepared::create(id, static_cast<std::int64_t>(records.size()), digest);
    co_await channel->send(prepared);
    co_return digest;
}

TEST_F(ProfileMigrationTransferTest, AProfile200ContactsAnd20MiBArriveInOrderWithTheSameManifest) {
    const auto paired = pairUp();
    confirm(paired.first, paired.second);
    TransferReceiver taken;
    const auto taker = ProfileMigrationChannel::create(
        paired.second, [&](const ProfileMigrationFrame&) { ++taken.delivered; },
        [&](std::exception_ptr error) { taken.failures.push_back(std::move(error)); },
        [&](ProfileMigrationFrame frame) -> QCoro::Task<void> {
            taken.handle(frame);
            co_return;
        });
    std::vector<std::exception_ptr> senderFailures;
    const auto sender = ProfileMigrationChannel::create(
        paired.first, {}, [&](std::exception_ptr error) { senderFailures.push_back(std::move(error)); },
        [](ProfileMigrationFrame) -> QCoro::Task<void> { co_return; });

    std::vector<std::pair<Type, Bytes>> records;
    // 40000 bytes travel as parts of 16384, 16384 and 7232, so this record exercises reassembly
    // while the contacts fit in one part each.
    records.emplace_back(Type::profile, Bytes(40000, 0x50));
    for (int i = 0; i < 200; ++i) {
        const auto contact = ProfileMigrationContact::create("peer-" + std::to_string(i), "Friend " + std::to_string(i),
                                                             base64Encode(Bytes(32, static_cast<std::uint8_t>(i))),
                                                             base64Encode(Bytes(32, 0xee)));
        records.emplace_back(Type::contact, contact.encode());
    }
    records.emplace_back(Type::message, toBytes("a message with a photo"));
    // 201 is the message's index: the profile is 0 and the contacts are 1 to 200.
    const Bytes digest =
        test::runTask(sendTransfer(sender, Bytes(18, 0x0b), records, 201), std::chrono::minutes(3));

    // The last send can end before the receiver's delivered callback has run, so the wait covers
    // the final count as well as the digest.
    ASSERT_TRUE(waitFor([&] { return taken.ownDigest.has_value() && taken.delivered == taken.handled; }));
    EXPECT_TRUE(taken.failures.empty());
    EXPECT_TRUE(senderFailures.empty());
    EXPECT_FALSE(taken.outOfOrder);
    EXPECT_EQ(taken.completed, 202);
    EXPECT_EQ(taken.attachmentBytes, kAttachmentBytes);
    crypto::Sha256Stream expected;
    for (std::int64_t offset = 0; offset < kAttachmentBytes; offset += kSegment) expected.update(attachmentBlock(offset));
    // The manifest is fed with records only, so this hash is what checks the attachment's content.
    EXPECT_EQ(taken.attachment.finish(), expected.finish());
    EXPECT_EQ(*taken.preparedDigest, digest);
    EXPECT_EQ(*taken.ownDigest, digest);
    // offer + 3 profile parts + 200 contacts + 1 message + 1280 file parts + prepared
    EXPECT_EQ(taken.handled, 1 + 3 + 200 + 1 + 1280 + 1);
    // Both channels hold callbacks that refer to locals of this test, so they are closed before
    // those locals go away.
    run(awaitVoid(sender->close()));
    run(awaitVoid(taker->close()));
}

}  // namespace
}  // namespace ulvox
