// Protected attachment records: whole-file writes sealed into records,
// refused overwrites, the move of plain files of older versions, the
// owner-key and range rules, the space check, imports with video location
// removal, and the maintenance sweep.
#include "ulvoxen_app/files/attachments/protected_streaming_attachments.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "ulvoxen_app/files/testing/attachment_test_support.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/files/metadata/media_metadata.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {
namespace {

using test::expectError;
using test::expectTaskError;
using test::patterned;

// Each test gets a fresh store over the directory and vault of the base fixture. Its two callbacks
// stand in for the volume: one answers how much space is free, the other notes the last
// reservation asked for, so space rules are tested without filling a disk.
class ProtectedRecordsTest : public test::AttachmentTest {
protected:
    void SetUp() override {
        AttachmentTest::SetUp();
        // The callbacks capture this and read m_freeBytes at the time of the call, so a test can
        // change the free space between two calls on the same store.
        m_store = std::make_unique<ProtectedStreamingAttachments>(
            directoryOperation(), *m_vault, [this](const std::string&) { return m_freeBytes; },
            [this](const std::string& folder, std::int64_t bytes) {
                // Only the latest reservation is kept; a later one overwrites the folder and the
                // byte count.
                m_reservedIn = folder;
                m_reserved = bytes;
            });
    }

    // Writes the content to a picked file named after the attachment and imports that file. The
    // picked file stays in the folder afterwards, and later steps of some tests import it again as
    // "picked-" plus the name.
    StoredAttachment importBytes(const std::string& key, const std::string& name, const Bytes& content,
                                 bool requireLocationRemoval) {
        const auto picked = m_folder.file("picked-" + name);
        test::writeWholeFile(picked, content);
        return run(m_store->importFile(key, name, std::make_shared<LocalPickedFile>(picked), requireLocationRemoval));
    }

    std::unique_ptr<ProtectedStreamingAttachments> m_store;
    // 2^40 bytes, one TiB, so the space check passes unless a test lowers the value.
    std::int64_t m_freeBytes = std::int64_t{1} << 40;
    std::string m_reservedIn;
    // No valid reservation is negative, so -1 means that none was made yet.
    std::int64_t m_reserved = -1;
};

// An empty attachment still has a record file of its own, so empty and absent stay
// distinguishable. Its plain path holds nothing.
TEST_F(ProtectedRecordsTest, EmptyContentIsARecordOfNoBytes) {
    const auto path = logical("empty.txt");
    run(m_store->writeOwned(path, {}));
    EXPECT_TRUE(run(m_store->readOwned(path)).empty());
    EXPECT_EQ(run(m_store->length(path)), 0);
    // The hash is that of zero bytes, and the last member is empty because the content is not
    // judged as a video.
    EXPECT_EQ(run(m_store->inspect(path)), (StoredAttachment{path, test::sha256Hex({}), 0, std::nullopt}));
    // 128 bytes on disk for no content. The space check asks for 256 in this case, so its estimate
    // lies above the real size.
    EXPECT_EQ(test::fileLength(recordOf(path)), 128);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A logical path is bound to its first content. Writing the same bytes again succeeds and changes
// nothing, while other bytes are refused.
TEST_F(ProtectedRecordsTest, ContentIsWrittenOnceAndNeverReplaced) {
    const auto path = logical("photo.jpg");
    const auto content = patterned(40000);
    run(m_store->writeOwned(path, content));
    // The raw record is compared, not the decrypted content: reading the content back could not
    // tell an untouched file from one that was sealed anew.
    const auto record = test::readWholeFile(recordOf(path));
    run(m_store->writeOwned(path, content));
    EXPECT_EQ(test::readWholeFile(recordOf(path)), record);
    // The second pattern has the same 40000 bytes of length, so the refusal must come from
    // comparing the content and not from the size.
    expectTaskError<StateError>(m_store->writeOwned(path, patterned(40000, 2)), "Attachment identity collision");
    EXPECT_EQ(test::readWholeFile(recordOf(path)), record);
    EXPECT_EQ(run(m_store->readOwned(path)), content);
    // One file in the directory also means that the refused write left no partial file behind.
    EXPECT_EQ(filesIn(sealedDirectory()), 1u);
}

TEST_F(ProtectedRecordsTest, RecordsAreEncryptedAndBoundToTheirName) {
    const auto content = toBytes("a very recognisable plain text");
    run(m_store->writeOwned(logical("a.txt"), content));
    const auto record = test::readWholeFile(recordOf(logical("a.txt")));
    // std::search returns the end iterator when the sequence is absent, so equality with end()
    // means that the plain text does not occur in the record.
    EXPECT_EQ(std::search(record.begin(), record.end(), content.begin(), content.end()), record.end());
    // The same record under the name of another logical path does not open.
    std::filesystem::create_directories(sealedDirectory());
    // The bytes are copied unchanged from the record of a.txt. Only the name differs, and that
    // alone makes authentication fail.
    test::writeWholeFile(recordOf(logical("b.txt")), record);
    expectTaskError<FormatError>(m_store->readOwned(logical("b.txt")), "Local file authentication failed");
    // Nor does it under another key.
    m_keyStore.entries[LocalFileVault::kKeyEntry] = base64Encode(test::fixedKey(5));
    expectTaskError<StateError>(m_store->readOwned(logical("a.txt")), "Local file vault scope changed");
}

// Opening a reader is enough to move a plain file: it is sealed into a record and the plain copy
// is gone afterwards, without any write by the caller.
TEST_F(ProtectedRecordsTest, PlainFileIsMovedIntoItsRecordOnFirstUse) {
    const auto path = logical("legacy.pdf");
    const auto content = patterned(20000);
    writePlain(path, content);
    auto reader = run(m_store->openReader(path));
    // The end of a range is exclusive, so 19990 to 20000 gives the last ten of the 20000 bytes.
    EXPECT_EQ(run(reader->read(19990, 20000)), Bytes(content.end() - 10, content.end()));
    run(reader->close());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(run(m_store->readOwned(path)), content);
    EXPECT_EQ(filesIn(sealedDirectory()), 1u);
}

// When both forms exist, the record is the reference. An equal plain file is deleted, a different
// one is a collision, and the record keeps its bytes in the first case.
TEST_F(ProtectedRecordsTest, PlainFileBesideItsRecordIsComparedNotRewritten) {
    const auto path = logical("twice.bin");
    const auto content = patterned(100);
    run(m_store->writeOwned(path, content));
    const auto record = test::readWholeFile(recordOf(path));
    writePlain(path, content);
    // Even asking for the length settles the plain file first, so a query that looks read-only can
    // delete it.
    EXPECT_EQ(run(m_store->length(path)), 100);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(test::readWholeFile(recordOf(path)), record);

    // Same length but another pattern, so comparing sizes would not reveal the difference.
    writePlain(path, patterned(100, 3));
    expectTaskError<StateError>(m_store->readOwned(path), "Attachment identity collision");
    // The differing plain file is left in place, so a collision loses neither of the two contents.
    EXPECT_EQ(test::readWholeFile(path), patterned(100, 3));
    EXPECT_EQ(filesIn(sealedDirectory()), 1u);
}

TEST_F(ProtectedRecordsTest, OnlyFilesDirectlyInTheDirectoryAreOwned) {
    // Four ways to miss the rule: the directory itself, a file one level deeper, a file elsewhere,
    // and a path that starts inside but leaves through "..".
    for (const auto& path :
         {directory(), logical("sub/file.txt"), m_folder.file("outside.txt"), logical("../escape.txt")}) {
        expectTaskError<StateError>(m_store->writeOwned(path, toBytes("x")), "Unowned attachment");
    }
    // A folder directly in the directory passes the ownership rule and is refused one step later,
    // by the check for a regular file; hence the other message.
    std::filesystem::create_directories(logical("folder"));
    expectTaskError<StateError>(m_store->readOwned(logical("folder")), "Attachment is not a regular file");
}

TEST_F(ProtectedRecordsTest, WholeReadsStopAt32MiB) {
    // 33,554,432 bytes is exactly 32 MiB, and the limit is inclusive: this size is still read in
    // one go.
    const auto limit = patterned(33'554'432);
    run(m_store->writeOwned(logical("limit.bin"), limit));
    EXPECT_EQ(run(m_store->readOwned(logical("limit.bin"))).size(), limit.size());
    auto larger = limit;
    larger.push_back(1);
    // The limit is on whole reads and not on writes, so one byte more can be stored but then has
    // to be read in ranges.
    run(m_store->writeOwned(logical("larger.bin"), larger));
    expectTaskError<FormatError>(m_store->readOwned(logical("larger.bin")), "Attachment requires a streaming reader");
    // These three bytes straddle the limit: the last two within it and the one byte beyond it.
    EXPECT_EQ(run(m_store->readRange(logical("larger.bin"), 33'554'430, 33'554'433)),
              Bytes(larger.end() - 3, larger.end()));
}

// Two checks guard a range. Its shape is judged on its own (order, sign, length), and its end is
// then held against the file. Each has its own message.
TEST_F(ProtectedRecordsTest, RangesAreSingleReadsOfAtMost16384Bytes) {
    const auto path = logical("range.bin");
    const auto content = patterned(40000);
    run(m_store->writeOwned(path, content));
    // A range with equal ends is valid and gives no bytes.
    EXPECT_TRUE(run(m_store->readRange(path, 5, 5)).empty());
    // Exactly 16384 bytes, from a start that is no multiple of 16384. The cap concerns the length
    // of the range and not its alignment.
    EXPECT_EQ(run(m_store->readRange(path, 100, 16484)), Bytes(content.begin() + 100, content.begin() + 16484));
    struct Range {
        std::int64_t start;
        std::int64_t end;
    };
    // In turn: one byte over the cap, a negative start, and an end before the start.
    for (const auto& range : {Range{0, 16385}, Range{-1, 1}, Range{5, 4}}) {
        expectTaskError<FormatError>(m_store->readRange(path, range.start, range.end), "Invalid attachment read");
    }
    // Twenty bytes is a fine length, but the file ends at 40000. The read fails as a whole and
    // does not return the ten bytes that exist.
    expectTaskError<FormatError>(m_store->readRange(path, 39990, 40010), "Invalid local file range");
}

// The space asked for is the content plus 40 bytes for each full 16384 bytes plus 256. This has to
// cover the physical size of the record, or a write could pass the check and still run out of
// space.
TEST_F(ProtectedRecordsTest, SpaceCheckCoversTheWholeRecordFile) {
    struct Case {
        std::int64_t bytes;
        std::int64_t asked;
    };
    // 16384 bytes give 16384 + 40 + 256 = 16680. One byte more gives 16681, since the division
    // rounds down and still counts one full 16384.
    for (const auto& c : {Case{0, 256}, Case{16384, 16680}, Case{16385, 16681}}) {
        // Free space equal to the need is enough; a few lines on, one byte less is refused.
        m_freeBytes = c.asked;
        run(m_store->prepareSpace(c.bytes));
        EXPECT_EQ(m_reserved, c.asked);
        EXPECT_EQ(m_reservedIn, directory());
        EXPECT_GE(c.asked, LocalFileRecords::physicalBytesFor(c.bytes));
        m_freeBytes = c.asked - 1;
        expectTaskError<AttachmentSpaceException>(m_store->prepareSpace(c.bytes), "AttachmentSpaceException");
    }
    // The refusal tells what the record needs and what the volume had free.
    struct Shortage {
        std::int64_t bytes;
        std::int64_t free;
        std::int64_t needed;
        std::int64_t freeTold;
    };
    // 52,428,800 bytes are 3200 times 16384, so the need is 52,428,800 + 128,000 + 256 =
    // 52,557,056. In the last case the volume answers -7, which the exception reports as 0.
    for (const auto& c : {Shortage{52'428'800, 2'000'000, 52'428'800 + 3200 * 40 + 256, 2'000'000},
                          Shortage{0, 255, 256, 255}, Shortage{16384, -7, 16680, 0}}) {
        m_freeBytes = c.free;
        // Caught by hand because the test reads the numbers inside the exception. ADD_FAILURE
        // reports the case in which nothing was thrown.
        try {
            run(m_store->prepareSpace(c.bytes));
            ADD_FAILURE() << c.bytes << " bytes fitted in " << c.free;
        } catch (const AttachmentSpaceException& shortage) {
            EXPECT_TRUE(shortage.measured());
            EXPECT_EQ(shortage.neededBytes(), c.needed);
            EXPECT_EQ(shortage.freeBytes(), c.freeTold);
        }
    }
    expectTaskError<FormatError>(m_store->prepareSpace(-1), "Invalid disk reservation");
    // m_freeBytes is still -7 from the last case, so availableBytes passes the answer of the
    // volume on as it is; the rise to 0 belongs to the exception.
    EXPECT_EQ(run(m_store->availableBytes()), m_freeBytes);
}

// A key is measured in UTF-16 code units and not in bytes, and its result is the SHA-256 of the
// key's bytes.
TEST_F(ProtectedRecordsTest, OwnerKeysHoldOneTo128CodeUnits) {
    EXPECT_EQ(ProtectedStreamingAttachments::key(std::string(128, 'k')),
              test::sha256Hex(asBytes(std::string(128, 'k'))));
    // U+1F600 is two UTF-16 code units.
    std::string emojis;
    // 64 emojis make 128 code units but 256 bytes, so this key is accepted only if code units are
    // counted.
    for (int index = 0; index < 64; ++index) emojis += "\xF0\x9F\x98\x80";
    // The result does not matter here; the test fails if the call throws.
    ProtectedStreamingAttachments::key(emojis);
    // One unit too many, an empty key, 128 units plus one, and a byte that is not valid UTF-8.
    for (const auto& key : {std::string(129, 'k'), std::string(), emojis + "k", std::string("\xFF")}) {
        expectError<FormatError>([&] { ProtectedStreamingAttachments::key(key); }, "Invalid attachment identity");
    }
    // Only the last component of the given name is used: "a/b.txt" counts as "b.txt", so a name
    // cannot lead into another folder.
    EXPECT_EQ(ProtectedStreamingAttachments::target("/d", "K", "a/b.txt"), "/d/" + attachmentFileName("K", "b.txt"));
}

// An import derives its path from the owner key and the name, reserves the space, and seals the
// stream. Location removal is required here, but the content is no video, so there is no verdict
// on it.
TEST_F(ProtectedRecordsTest, ImportStreamsThePickedFile) {
    const auto content = patterned(50000);
    const auto stored = importBytes("message-1", "notes.txt", content, true);
    EXPECT_EQ(stored, (StoredAttachment{logical(attachmentFileName("message-1", "notes.txt")), test::sha256Hex(content),
                                        50000, std::nullopt}));
    EXPECT_EQ(run(m_store->readOwned(stored.path)), content);
    // 50000 / 16384 is 3 in whole numbers, so the reservation is 50000 + 120 + 256 = 50376.
    EXPECT_EQ(m_reserved, 50000 + 50000 / 16384 * 40 + 256);
    m_freeBytes = 10;
    expectTaskError<AttachmentSpaceException>(
        m_store->importFile("message-2", "n.txt", std::make_shared<LocalPickedFile>(m_folder.file("picked-notes.txt")),
                            false),
        "AttachmentSpaceException");
    // Only the length claimed by the picked file is too large; the file itself has 50000 bytes.
    // Free space is still 10, so the size error also shows that the size rule is applied before
    // the space check.
    expectTaskError<FormatError>(
        m_store->importFile("message-3", "huge.bin",
                            std::make_shared<LocalPickedFile>(m_folder.file("picked-notes.txt"), 2'000'000'001), false),
        "Local file size unsupported");
}

// The location is overwritten in place: the stored file keeps the length of the picked one, so
// offsets inside the video still point to the same bytes.
TEST_F(ProtectedRecordsTest, ImportBlanksAVideosLocationInsideTheRecord) {
    const auto video = test::videoWithLocation();
    const auto stored = importBytes("message-1", "clip.mp4", video, true);
    EXPECT_EQ(stored.videoSafe, std::optional<bool>(true));
    const auto kept = run(m_store->readOwned(stored.path));
    ASSERT_EQ(kept.size(), video.size());
    // The hash describes the stored bytes, which differ from the picked ones once the location is
    // blanked.
    EXPECT_EQ(stored.fileHash, test::sha256Hex(kept));
    const auto place = toBytes("+52.5200");
    // First makes sure that the coordinates were in the picked video; otherwise their absence from
    // the stored one would prove nothing.
    EXPECT_NE(std::search(video.begin(), video.end(), place.begin(), place.end()), video.end());
    EXPECT_EQ(std::search(kept.begin(), kept.end(), place.begin(), place.end()), kept.end());
    // "free" is the box type that MP4 readers skip as unused space.
    const auto free = toBytes("free");
    EXPECT_NE(std::search(kept.begin(), kept.end(), free.begin(), free.end()), kept.end());
}

// The flag of the import decides what a video that cannot be cleaned leads to: without it the
// video is stored unchanged and marked false, with it the import fails.
TEST_F(ProtectedRecordsTest, VideoWhoseLocationCannotBeRemoved) {
    auto broken = test::videoWithLocation();
    broken[25] = 0x7F;  // the movie box now claims more bytes than the file has
    const auto kept = importBytes("message-1", "clip.mp4", broken, false);
    EXPECT_EQ(kept.videoSafe, std::optional<bool>(false));
    EXPECT_EQ(run(m_store->readOwned(kept.path)), broken);

    const auto picked = m_folder.file("picked-clip.mp4");
    expectTaskError<VideoPreparationException>(
        m_store->importFile("message-2", "clip.mp4", std::make_shared<LocalPickedFile>(picked), true),
        "VideoPreparationException");
    // The one file is the record of the first import. The failed one leaves neither a record nor a
    // partial file.
    EXPECT_EQ(filesIn(sealedDirectory()), 1u);
}

TEST_F(ProtectedRecordsTest, DeeplyNestedBoxesOffTheWalkedPathAreKeptWhole) {
    // 50000 movie boxes one inside the next (390 KiB): only the outer one is
    // on the walked path, the rest is passed over in one step.
    const auto deep = test::nestedMovies(50'000, test::box("udta", toBytes("+52.5200+013.4050/")));
    // A box header takes 8 bytes, so 50000 levels make about 400,000 bytes. A walk that called
    // itself for each level would need 50000 nested calls.
    const auto stored = importBytes("message-1", "clip.mp4", deep, true);
    EXPECT_EQ(stored.videoSafe, std::optional<bool>(true));
    // Nothing is blanked here: the location text sits in the innermost box, which the walk does
    // not enter, and the content comes back byte for byte.
    EXPECT_EQ(run(m_store->readOwned(stored.path)), deep);
}

// Discarding clears the partial files in both cases, the one beside the record and the one beside
// the plain path. The flag decides whether the finished content survives.
TEST_F(ProtectedRecordsTest, DiscardKeepsOrRemovesTheContent) {
    const auto path = logical("kept.bin");
    run(m_store->writeOwned(path, patterned(10)));
    test::writeWholeFile(recordOf(path) + ".part", toBytes("left over"));
    writePlain(path + ".part", toBytes("older left over"));
    run(m_store->discardOwned(path, true));
    EXPECT_FALSE(std::filesystem::exists(recordOf(path) + ".part"));
    EXPECT_FALSE(std::filesystem::exists(path + ".part"));
    EXPECT_EQ(run(m_store->readOwned(path)), patterned(10));
    run(m_store->discardOwned(path, false));
    EXPECT_FALSE(std::filesystem::exists(recordOf(path)));
    expectTaskError<StateError>(m_store->readOwned(path), "Local file unavailable");
}

// A picked file whose first read waits until the test lets it go on: its
// import holds the queue of its path open meanwhile.
class HeldPickedFile final : public PickedFile {
public:
    // The content is handed over at construction and its length is known at once, so the import
    // can do its checks before the first read blocks.
    explicit HeldPickedFile(Bytes content) : m_content(std::move(content)) {}
    std::int64_t length() override { return static_cast<std::int64_t>(m_content.size()); }
    std::unique_ptr<ByteStream> openRead() override { return std::make_unique<Stream>(*this); }

    // Completes once the import reads; the read answers after release.
    SharedResult<void> reading;
    SharedResult<void> release;

private:
    class Stream final : public ByteStream {
    public:
        explicit Stream(HeldPickedFile& file) : m_file(file) {}
        // The first call announces itself, waits for the release and gives the whole content as
        // one chunk. The second call ends the stream.
        QCoro::Task<std::optional<Bytes>> next() override {
            if (m_read) co_return std::nullopt;
            m_read = true;
            m_file.reading.complete();
            // The local copy shares its state with the member, so completing the member wakes this
            // coroutine.
            auto released = m_file.release;
            co_await released;
            std::optional<Bytes> chunk(m_file.m_content);
            co_return chunk;
        }
        // Cancelling makes later calls end the stream; a read that is already waiting goes on
        // until the release.
        void cancel() override { m_read = true; }

    private:
        // The stream refers back to its file, so the picked file has to outlive it. The test keeps
        // its own shared pointer to the end.
        HeldPickedFile& m_file;
        bool m_read = false;
    };

    Bytes m_content;
};

class MaintenanceTest : public ProtectedRecordsTest {
protected:
    // Sets the modification time back, which is the age that the sweep goes by. Without this each
    // file would count as fresh.
    void age(const std::string& file, std::chrono::hours hours) {
        std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - hours);
    }
};

// One maintenance run does two jobs: it seals the listed plain files, then removes old records
// that the list does not name. Age, reference and file name each protect a file on their own.
TEST_F(MaintenanceTest, MovesPlainFilesAndSweepsOldUnreferencedRecords) {
    const auto referenced = logical("referenced.txt");
    const auto orphan = logical("orphan.txt");
    const auto recent = logical("recent.txt");
    const auto plain = logical("plain.txt");
    for (const auto& path : {referenced, orphan, recent}) run(m_store->writeOwned(path, toBytes(path)));
    writePlain(plain, toBytes("plain"));
    for (const auto& path : {referenced, orphan}) age(recordOf(path), std::chrono::hours(25));
    test::writeWholeFile(recordOf(orphan) + ".part", toBytes("unfinished"));
    age(recordOf(orphan) + ".part", std::chrono::hours(25));
    // Older than the swept files and named nowhere, so only its name can be what keeps it.
    test::writeWholeFile(sealedDirectory() + "/not-a-record", toBytes("kept"));
    age(sealedDirectory() + "/not-a-record", std::chrono::hours(48));

    // The paths in a subfolder and outside the directory are not owned, yet they do not make the
    // run fail; a direct write to such a path would.
    run(m_store->maintainOwned(
        {referenced, plain, logical("sub/x"), m_folder.file("outside")}, [] { return true; }, true));
    EXPECT_TRUE(std::filesystem::exists(recordOf(referenced)));
    EXPECT_TRUE(std::filesystem::exists(recordOf(recent)));
    EXPECT_FALSE(std::filesystem::exists(recordOf(orphan)));
    EXPECT_FALSE(std::filesystem::exists(recordOf(orphan) + ".part"));
    EXPECT_TRUE(std::filesystem::exists(sealedDirectory() + "/not-a-record"));
    EXPECT_FALSE(std::filesystem::exists(plain));
    EXPECT_EQ(run(m_store->readOwned(plain)), toBytes("plain"));
}

TEST_F(MaintenanceTest, StopsQuietlyOnceNoLongerCurrent) {
    const auto orphan = logical("orphan.txt");
    run(m_store->writeOwned(orphan, toBytes("x")));
    age(recordOf(orphan), std::chrono::hours(25));
    writePlain(logical("plain.txt"), toBytes("plain"));
    // The check says yes once and no from the second question on, so the run loses its currency
    // while it is under way.
    int answers = 0;
    run(m_store->maintainOwned(
        {logical("plain.txt")}, [&] { return ++answers < 2; }, true));
    // The plain file was listed and the orphan was old enough, yet both stay. The run ends without
    // an error, so the caller cannot tell it from a finished one.
    EXPECT_TRUE(std::filesystem::exists(logical("plain.txt")));
    EXPECT_TRUE(std::filesystem::exists(recordOf(orphan)));
    // Nothing is referenced and the run stays current; the last argument alone turns the sweep
    // off.
    run(m_store->maintainOwned(
        {}, [] { return true; }, false));
    EXPECT_TRUE(std::filesystem::exists(recordOf(orphan)));
}

// The clash comes first in the list, so the second path proves that the loop goes on and raises
// the error at the end.
TEST_F(MaintenanceTest, AFailedPathDoesNotStopTheOthers) {
    const auto clash = logical("clash.txt");
    run(m_store->writeOwned(clash, toBytes("record")));
    writePlain(clash, toBytes("different"));
    writePlain(logical("plain.txt"), toBytes("plain"));
    expectTaskError<StateError>(m_store->maintainOwned(
                                    {clash, logical("plain.txt")}, [] { return true; }, false),
                                "Attachment identity collision");
    EXPECT_FALSE(std::filesystem::exists(logical("plain.txt")));
    EXPECT_TRUE(std::filesystem::exists(clash));
}

// Each row gives a file name, an age and the expected fate. Removal needs a record name of 64
// characters, with at most one ".part" after it, sufficient age, and neither a reference nor a
// running import.
TEST_F(MaintenanceTest, SweepRulesAsOneTable) {
    const auto name = [](char digit) { return std::string(64, digit); };
    const auto referenced = logical("kept.txt");
    run(m_store->writeOwned(referenced, toBytes("kept")));
    // A path whose import is still running when the sweep comes: its old
    // record stays, whatever its age.
    const auto held = logical(attachmentFileName("message-held", "held.bin"));
    run(m_store->writeOwned(held, toBytes("held")));
    const auto heldRecord = test::readWholeFile(recordOf(held));
    struct Entry {
        std::string file;
        int hours;
        bool swept;
    };
    // The pairs at 25 and 23 hours differ in age alone. The next four are old but have a wrong
    // suffix or an upper-case letter; the last two have valid names and are kept for what they
    // belong to.
    const std::vector<Entry> entries{
        {name('1'), 25, true},
        {name('2'), 23, false},
        {name('3') + ".part", 25, true},
        {name('4') + ".part", 23, false},
        {name('5') + ".incoming", 25, false},
        {std::string(63, 'a') + "A", 25, false},
        {name('6') + ".PART", 25, false},
        {name('7') + ".part.part", 25, false},
        {NativeAttachmentRecords::recordName(referenced), 25, false},
        {NativeAttachmentRecords::recordName(held), 25, false},
    };
    for (const auto& entry : entries) {
        const auto file = sealedDirectory() + "/" + entry.file;
        // The records of the referenced and the held path exist already and must keep their real
        // content, so they are only aged.
        if (!std::filesystem::exists(file)) test::writeWholeFile(file, toBytes("x"));
        age(file, std::chrono::hours(entry.hours));
    }
    const auto picked = std::make_shared<HeldPickedFile>(toBytes("held"));
    auto importing = m_store->importFile("message-held", "held.bin", picked, false);
    // Waits until the import has really started to read. Otherwise the sweep could run before the
    // import holds its path, and the outcome would depend on timing.
    run(test::awaitResult(picked->reading));
    // The referenced path under another spelling still keeps its record; two
    // failing paths are reported, the first, after the sweep ran.
    const auto clash = logical("clash.txt");
    // Each clash is a record with a differing plain file beside it, so moving either plain file
    // fails.
    run(m_store->writeOwned(clash, toBytes("record")));
    writePlain(clash, toBytes("different"));
    const auto otherClash = logical("other.txt");
    run(m_store->writeOwned(otherClash, toBytes("record")));
    writePlain(otherClash, toBytes("different too"));
    // Old enough to be swept, so that only their place in the list of references can keep these
    // records after their moves have failed.
    for (const auto& path : {clash, otherClash}) age(recordOf(path), std::chrono::hours(25));
    expectTaskError<StateError>(m_store->maintainOwned({clash, directory() + "/./sub/../kept.txt", otherClash},
                                                       [] { return true; }, true),
                                "Attachment identity collision");
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.file);
        EXPECT_EQ(std::filesystem::exists(sealedDirectory() + "/" + entry.file), !entry.swept);
    }
    EXPECT_TRUE(std::filesystem::exists(recordOf(clash)));
    EXPECT_TRUE(std::filesystem::exists(recordOf(otherClash)));

    // Let go, the import finds its own content already published.
    picked->release.complete();
    EXPECT_EQ(run(std::move(importing)).path, held);
    // The same bytes were imported again, so the record is compared raw: it was neither swept nor
    // sealed anew.
    EXPECT_EQ(test::readWholeFile(recordOf(held)), heldRecord);
}

}  // namespace
}  // namespace ulvox
