// Encrypted local file records: the on-disk format (checked by opening it
// with the raw primitives), round trips of every record shape, refusal of
// any altered, truncated, moved or foreign byte, partial files, and the
// queue that orders operations around close().
#include "ulvoxen_app/storage/files/local_file_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ulvoxen_app/storage/testing/file_storage_test_support.h"
#include "test_support/vectors.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {
namespace {

using test::expectError;
using test::expectTaskError;
using test::patterned;

// The purpose and the file name are both hashed into the binding that authenticates the key box
// and each record, so the helpers that create and open must agree on them or the open fails.
constexpr const char* kPurpose = "attachment";
constexpr const char* kLocalFileName = "report.pdf";

// googletest builds a new fixture for each test, so each test gets a folder of its own and can
// reuse the default name "record" without meeting another test's file. Operations on the records
// answer tasks, which run() carries to their result.
class LocalFileRecordsTest : public test::AsyncTest {
protected:
    std::string path(const std::string& name = "record") const { return m_folder.file(name); }

    // Writes a finished file and answers the object already closed. Callers want the file on disk
    // and open it again with openFinished(). The chunk sets how the source cuts the content, and
    // the default of 1000 does not divide 16384, so records have to be gathered from several
    // chunks.
    std::shared_ptr<LocalFileRecords> createWith(const Bytes& content, const std::string& at, std::size_t chunk = 1000,
                                                 const Bytes& key = test::fixedKey(1)) {
        // The size is fixed at creation because it goes into the header and is authenticated
        // there. The writes that follow must supply exactly this many bytes.
        auto records =
            LocalFileRecords::create(at, kPurpose, kLocalFileName, static_cast<std::int64_t>(content.size()), key);
        MemoryByteStream source(content, chunk);
        // The digest answered is that of the bytes taken, whatever their chunks.
        EXPECT_EQ(run(records->writeFrom(source)), hexEncode(crypto::sha256(content))) << "chunks of " << chunk;
        run(records->close());
        return records;
    }

    // Opens without options, which means a finished file: the length on disk must match the size
    // in the header, and the object refuses writes and patches.
    std::shared_ptr<LocalFileRecords> openFinished(const std::string& at, const Bytes& key = test::fixedKey(1),
                                                   const std::string& name = kLocalFileName) {
        return LocalFileRecords::open(at, kPurpose, name, key);
    }

    // Goes through the stream rather than read(), because read() takes at most 16384 bytes at a
    // time and some contents here are longer.
    Bytes readAll(LocalFileRecords& records) {
        auto stream = records.readAll();
        return run(collectStream(*stream));
    }

    // Opens the file and reads every record; answers the content.
    Bytes openAndRead(const std::string& at) {
        auto records = openFinished(at);
        auto content = readAll(*records);
        run(records->close());
        return content;
    }

    test::TemporaryFolder m_folder;
};

// The header takes 88 bytes, and each record adds 40 to its content: a nonce of 24 and a tag of
// 16.
TEST_F(LocalFileRecordsTest, PhysicalLengthFollowsTheRecordCount) {
    struct Case {
        std::int64_t size;
        std::int64_t physical;
    };
    // Size 0 still has one record, so 88 + 40 = 128. Size 16384 fills one record: 88 + 40 + 16384
    // = 16512. One byte more starts a second: 88 + 80 + 16385 = 16553. The largest size needs
    // 2,000,000,000 / 16384 rounded up, which is 122071 records.
    for (const auto& c : {Case{0, 128}, Case{1, 129}, Case{16384, 16512}, Case{16385, 16553},
                          Case{2'000'000'000, 2'000'000'000 + 88 + 40 * 122071}}) {
        EXPECT_EQ(LocalFileRecords::physicalBytesFor(c.size), c.physical) << c.size;
    }
    // The nearest sizes outside the accepted range on either side, since 0 and 2,000,000,000 both
    // pass above.
    for (const std::int64_t size : {std::int64_t{-1}, std::int64_t{2'000'000'001}}) {
        expectError<FormatError>([&] { LocalFileRecords::physicalBytesFor(size); }, "Local file size unsupported");
    }
}

// testdata/vectors/local_file/record_v1.bin: a file of this format written
// by its first implementation, kept so that every later one still opens the
// records already on disk. 16484 bytes (byte i is (31 i + 7) mod 251) named
// "fixture.bin" for the purpose "attachment", under the key 0x40, 0x41, ...
TEST_F(LocalFileRecordsTest, OpensARecordWrittenByTheFirstVersion) {
    const std::string fixture = std::string(ULVOX_VECTORS_DIR) + "/local_file/record_v1.bin";
    Bytes stored(static_cast<std::size_t>(test::fileLength(fixture)));
    ASSERT_EQ(posix::openFile(fixture, O_RDONLY).readAt(stored, 0), stored.size());
    {
        // The records are opened from a copy in the test's own folder, so the stored vector is
        // only read. The inner scope ends the life of this file object before the copy is opened
        // as records.
        auto copy = posix::openFile(path("v1"), O_WRONLY | O_CREAT | O_EXCL, 0600);
        copy.writeAt(stored, 0);
    }
    // 16484 is 16384 + 100, so the vector holds one full record and a short last one.
    Bytes content(16484);
    for (std::size_t index = 0; index < content.size(); ++index) {
        content[index] = static_cast<std::uint8_t>((index * 31 + 7) % 251);
    }
    Bytes key(32);
    for (std::size_t index = 0; index < key.size(); ++index) key[index] = static_cast<std::uint8_t>(0x40 + index);

    auto records = LocalFileRecords::open(path("v1"), kPurpose, "fixture.bin", key);
    EXPECT_EQ(records->size(), 16484);
    EXPECT_EQ(readAll(*records), content);
    // The first range crosses the record boundary, taking 384 bytes of the first record and 100 of
    // the second. The range below stays inside the first record.
    EXPECT_EQ(run(records->read(16000, 16484)), Bytes(content.begin() + 16000, content.end()));
    EXPECT_EQ(run(records->read(100, 200)), Bytes(content.begin() + 100, content.begin() + 200));
    EXPECT_EQ(run(records->plaintextDigest()), hexEncode(crypto::sha256(content)));
    run(records->close());
    // The name is not compared as text: it changes the binding, so the key box no longer
    // authenticates under the same key.
    expectError<FormatError>([&] { LocalFileRecords::open(path("v1"), kPurpose, "other.bin", key); },
                             "Local file authentication failed");
}

TEST_F(LocalFileRecordsTest, RoundTripsEveryRecordShape) {
    // The sizes sit on both sides of a record boundary: no content, one byte, one short of a
    // record, exactly one, one over, and 40000 for two full records and a last one of 7232 bytes.
    for (const std::size_t size : {0u, 1u, 16383u, 16384u, 16385u, 40000u}) {
        SCOPED_TRACE(size);
        // Seeding the pattern with the size gives each shape its own content.
        const auto content = patterned(size, static_cast<std::uint32_t>(size));
        const auto at = path("record-" + std::to_string(size));
        createWith(content, at);
        // Ties the length on disk to physicalBytesFor(), which other tests rely on when they
        // compute positions in the file by hand.
        EXPECT_EQ(test::fileLength(at), LocalFileRecords::physicalBytesFor(static_cast<std::int64_t>(size)));
        auto records = openFinished(at);
        EXPECT_EQ(records->size(), static_cast<std::int64_t>(size));
        EXPECT_EQ(readAll(*records), content);
        EXPECT_EQ(run(records->plaintextDigest()), test::sha256Hex(content));
        EXPECT_EQ(run(records->logicalExtent()), static_cast<std::int64_t>(size));
        run(records->close());
    }
}

// Opens the file with nothing but the primitives, as another implementation
// of the format would: header, key box and the context of each record.
TEST_F(LocalFileRecordsTest, FormatOpensWithThePrimitivesAlone) {
    // 16385 bytes is the smallest content with two records, so both a full record and a last one
    // of a single byte are checked.
    const auto content = patterned(16385);
    createWith(content, path());
    const auto file = test::readWholeFile(path());
    ASSERT_EQ(file.size(), 16553u);
    const ByteView view(file);
    // The length is given because the last of the eight bytes is the number 1 rather than a
    // printable character.
    EXPECT_EQ(toString(view.first(8)), std::string("ULXFILE\x01", 8));
    // The content size follows as eight bytes, most significant first: 0x4001 is 16385.
    EXPECT_EQ(hexEncode(view.subspan(8, 8)), "0000000000004001");

    // The binding is the SHA-256 of purpose, a zero byte and name. The zero marks where the
    // purpose ends, so that two different pairs cannot run together into the same input.
    std::string bindingInput = kPurpose;
    bindingInput.push_back('\0');
    bindingInput += kLocalFileName;
    const auto binding = crypto::sha256(asBytes(bindingInput));
    // The key box authenticates a label, the binding and the first 16 bytes of the file, so a
    // changed size field makes it fail. The explicit length 26 keeps the label's closing zero,
    // which a plain C string would lose.
    const auto keyAad = concat({asBytes(std::string_view("ulvoxen/local-file/v1/key\0", 26)), binding, view.first(16)});
    // The caller's key opens only this box: a nonce at bytes 16 to 39, then 48 bytes holding a
    // 32-byte file key and its 16-byte tag. The records are sealed under that inner key.
    const auto fileKey = crypto::xchachaDecrypt(test::fixedKey(1), view.subspan(16, 24), view.subspan(40, 48), keyAad);
    ASSERT_EQ(fileKey.size(), 32u);

    struct Record {
        std::size_t start;
        std::size_t width;
        const char* context;
    };
    // Each context is 21 bytes: the content size, the record's offset in the content, its width,
    // and a last byte that is 0 for the first record here and 1 for the final one. For the second
    // record that reads 0x4001, 0x4000, 1, 1.
    for (const auto& record : {Record{88, 16384, "000000000000400100000000000000000000400000"},
                               Record{88 + 16424, 1, "000000000000400100000000000040000000000101"}}) {
        const auto aad = concat(
            {asBytes(std::string_view("ulvoxen/local-file/v1/record\0", 29)), binding, *hexDecode(record.context)});
        // A record is its nonce of 24 bytes, then the sealed content with a tag of 16. The second
        // one therefore starts 24 + 16384 + 16 = 16424 bytes after the first.
        const auto plain = crypto::xchachaDecrypt(fileKey, view.subspan(record.start, 24),
                                                  view.subspan(record.start + 24, record.width + 16), aad);
        // Turns the place in the file back into a place in the content. The integer division gives
        // the record index: 16424 / 16424 is 1, times 16384 is where the second record's content
        // starts.
        EXPECT_EQ(plain, Bytes(content.begin() + static_cast<std::ptrdiff_t>(record.start - 88) / 16424 * 16384,
                               content.begin() + static_cast<std::ptrdiff_t>(record.start - 88) / 16424 * 16384 +
                                   static_cast<std::ptrdiff_t>(record.width)));
    }
}

TEST_F(LocalFileRecordsTest, EmptyFileHasOneAuthenticatedEmptyRecord) {
    createWith({}, path());
    // 88 bytes of header and 40 of an empty record, whose tag is what lets a reader tell an empty
    // file from one cut off after the header.
    EXPECT_EQ(test::fileLength(path()), 128);
    EXPECT_TRUE(openAndRead(path()).empty());

    // The empty record is still read by readAll: a damaged one fails it.
    auto writable = LocalFileRecords::open(path(), kPurpose, kLocalFileName, test::fixedKey(1),
                                           {.expectedSize = std::nullopt, .writablePartial = true});
    // Byte 100 lies in the empty record's nonce, which covers bytes 88 to 111. The object is
    // already open by now, so the refusal has to come from the read and not from the open.
    auto file = test::readWholeFile(path());
    file[100] ^= 0x01;
    test::writeWholeFile(path(), file);
    auto stream = writable->readAll();
    expectTaskError<FormatError>(stream->next(), "Local file authentication failed");
    run(writable->close());
}

// The wrong key fails at the key box, so the open itself refuses and no record is reached.
TEST_F(LocalFileRecordsTest, AnotherKeyCannotOpenIt) {
    createWith(patterned(500), path());
    expectError<FormatError>([&] { openFinished(path(), test::fixedKey(2)); }, "Local file authentication failed");
}

// Every bit of a small file flipped, and every shorter length: the open or
// the read fails with one of the format's errors, never with content.
TEST_F(LocalFileRecordsTest, EveryFlippedBitAndEveryTruncationIsRefused) {
    const auto content = patterned(100);
    createWith(content, path("original"));
    const auto original = test::readWholeFile(path("original"));
    // 88 + 40 + 100. The length is pinned so that the loops below are known to cover header, key
    // box and the single record.
    ASSERT_EQ(original.size(), 228u);
    // Which error appears depends on the place of the damage: the first bytes, the size field, the
    // key box or the record. The test accepts whichever of the four comes first, but no other
    // message.
    const std::set<std::string> formatErrors = {"Invalid local file header", "Invalid local file length",
                                                "Local file size unsupported", "Local file authentication failed"};

    auto expectRefused = [&](const Bytes& damaged, const std::string& what) {
        test::writeWholeFile(path(), damaged);
        try {
            // Both steps are needed to meet all damage: a flipped bit in the header or key box
            // stops the open, while one in the record is found only when that record is read.
            const auto read = openAndRead(path());
            ADD_FAILURE() << what << " was read back" << (read == content ? " as the original" : "");
        } catch (const FormatError& error) {
            EXPECT_TRUE(formatErrors.contains(error.what())) << what << ": " << error.what();
        }
    };
    for (std::size_t index = 0; index < original.size(); ++index) {
        for (int bit = 0; bit < 8; ++bit) {
            auto damaged = original;
            damaged[index] = static_cast<std::uint8_t>(damaged[index] ^ (1u << bit));
            expectRefused(damaged, "byte " + std::to_string(index) + " bit " + std::to_string(bit));
        }
    }
    for (std::size_t length = 0; length < original.size(); ++length) {
        expectRefused(Bytes(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(length)),
                      "length " + std::to_string(length));
    }
    auto longer = original;
    // A longer file is refused as well, because a finished file must have exactly the length its
    // size field calls for.
    longer.push_back(0);
    expectRefused(longer, "one byte more");
}

TEST_F(LocalFileRecordsTest, SwappedOrForeignRecordsFailTheirRead) {
    // 40000 bytes make two full records and a last one of 7232 bytes. Only the two full ones are
    // moved about, since they have the same width.
    const auto first = patterned(40000, 1);
    createWith(first, path("a"));
    createWith(patterned(40000, 2), path("b"));
    const auto a = test::readWholeFile(path("a"));
    const auto b = test::readWholeFile(path("b"));
    // Cuts out one full record with its nonce and tag. It must not be used for the last record,
    // which is shorter than 16424 bytes.
    auto record = [](const Bytes& file, std::size_t index) {
        const auto start = file.begin() + 88 + static_cast<std::ptrdiff_t>(index * 16424);
        return Bytes(start, start + 16424);
    };

    auto swapped = a;
    // Each swapped record is intact, but its context names the offset it was sealed for, so it
    // fails at the other's place.
    std::copy_n(record(a, 1).begin(), 16424, swapped.begin() + 88);
    std::copy_n(record(a, 0).begin(), 16424, swapped.begin() + 88 + 16424);
    test::writeWholeFile(path(), swapped);
    {
        auto records = openFinished(path());
        expectTaskError<FormatError>(records->read(0, 10), "Local file authentication failed");
        expectTaskError<FormatError>(records->read(16384, 16394), "Local file authentication failed");
        // The untouched last record still reads, which shows that a failed record spoils neither
        // the object nor its neighbours.
        EXPECT_EQ(run(records->read(32768, 32778)), Bytes(first.begin() + 32768, first.begin() + 32778));
        run(records->close());
    }

    auto foreign = a;
    // The foreign record has the same purpose, name, size, offset and caller's key as the one it
    // replaces. What tells them apart is the file key inside each key box.
    std::copy_n(record(b, 1).begin(), 16424, foreign.begin() + 88 + 16424);
    test::writeWholeFile(path(), foreign);
    auto records = openFinished(path());
    expectTaskError<FormatError>(records->read(16384, 16394), "Local file authentication failed");
    run(records->close());
}

TEST_F(LocalFileRecordsTest, ChangedSizeFieldFailsTheOpen) {
    createWith(patterned(100), path());
    auto file = test::readWholeFile(path());
    // Byte 15 is the lowest byte of the size, so 100 becomes 200. The open then expects 88 + 40 +
    // 200 = 328 bytes and finds 228.
    file[15] = 200;
    test::writeWholeFile(path(), file);
    expectError<FormatError>([&] { openFinished(path()); }, "Invalid local file length");
    // A partial file of a larger size may be this short: the key box refuses it.
    expectError<FormatError>(
        [&] {
            LocalFileRecords::open(path(), kPurpose, kLocalFileName, test::fixedKey(1),
                                   {.expectedSize = std::nullopt, .writablePartial = true});
        },
        "Local file authentication failed");
}

TEST_F(LocalFileRecordsTest, TruncatedFileOpensOnlyAsPartialWithItsCompleteRecords) {
    const auto content = patterned(40000);
    createWith(content, path());
    ::truncate(path().c_str(), 88 + 16424 + 100);
    // The cut leaves the header, the first record and 100 bytes of the second. A finished file may
    // not be that short.
    expectError<FormatError>([&] { openFinished(path()); }, "Invalid local file length");
    auto partial = LocalFileRecords::open(path(), kPurpose, kLocalFileName, test::fixedKey(1),
                                          {.expectedSize = std::nullopt, .writablePartial = true});
    // Only complete records count, so the 100 bytes left of the second add nothing and the extent
    // is the place to resume writing from.
    EXPECT_EQ(run(partial->logicalExtent()), 16384);
    EXPECT_EQ(run(partial->read(0, 16384)), Bytes(content.begin(), content.begin() + 16384));
    // Resuming: the rest of the records, in order.
    run(partial->write(16384, ByteView(content).subspan(16384, 16384)));
    // The rewritten record took the place of the incomplete one: the extent moves on by one full
    // record, not by what was lying there.
    EXPECT_EQ(run(partial->logicalExtent()), 32768);
    run(partial->write(32768, ByteView(content).subspan(32768)));
    EXPECT_EQ(run(partial->logicalExtent()), 40000);
    run(partial->close());
    // Once its last record is in place, the file opens as finished with no separate step to mark
    // it so.
    EXPECT_EQ(openAndRead(path()), content);
}

TEST_F(LocalFileRecordsTest, ExtentOfAnImpossibleLengthIsRefused) {
    // The file is then cut to 10 bytes, less than the 88 of the header, so no count of records
    // could explain its length.
    auto records = LocalFileRecords::create(path(), kPurpose, kLocalFileName, 100, test::fixedKey(1));
    ::truncate(path().c_str(), 10);
    expectTaskError<FormatError>(records->logicalExtent(), "Invalid local file extent");
    run(records->close());
}

TEST_F(LocalFileRecordsTest, CreateNeverReplacesAnExistingFile) {
    test::writeWholeFile(path(), toBytes("keep me"));
    // Caught by hand rather than with expectError, because the error number is checked along with
    // the message.
    try {
        LocalFileRecords::create(path(), kPurpose, kLocalFileName, 10, test::fixedKey(1));
        ADD_FAILURE() << "created over an existing file";
    } catch (const FileSystemError& error) {
        EXPECT_STREQ(error.what(), "Cannot create file");
        EXPECT_EQ(error.errorNumber(), EEXIST);
    }
    EXPECT_EQ(test::readWholeFile(path()), toBytes("keep me"));
}

TEST_F(LocalFileRecordsTest, BindingNeedsAPurposeAndAName) {
    // The length is spelled out so that the string keeps its inner zero: "attach", the zero and
    // "ment" are 11 bytes.
    const std::string zeroPurpose("attach\0ment", 11);
    // If a purpose could hold a zero, "attach\0ment" with "report.pdf" would give the same binding
    // input as "attach" with "ment\0report.pdf".
    for (const auto& [purpose, name] :
         {std::pair<std::string, std::string>{"", kLocalFileName}, {zeroPurpose, kLocalFileName}, {kPurpose, ""}}) {
        expectError<ArgumentError>([&, &name = name, &purpose = purpose] { LocalFileRecords::create(path(), purpose, name, 1, test::fixedKey(1)); },
                                   "Invalid local file binding");
    }
    // The binding is checked before the file is created, so a refused call leaves nothing at the
    // path.
    EXPECT_FALSE(std::filesystem::exists(path()));
    // The first zero ends the purpose; a zero inside the name is kept.
    const std::string zeroName("a\0b", 3);
    auto records = LocalFileRecords::create(path(), kPurpose, zeroName, 0, test::fixedKey(1));
    run(records->close());
    // The name counts to its full length: were it cut at the zero, "a\0b" would bind like "a" and
    // this open would succeed.
    expectError<FormatError>([&] { openFinished(path(), test::fixedKey(1), "a"); }, "Local file authentication failed");
    run(LocalFileRecords::open(path(), kPurpose, zeroName, test::fixedKey(1))->close());
}

TEST_F(LocalFileRecordsTest, OnlyRegularFilesOpen) {
    std::filesystem::create_directory(path("folder"));
    // The link's target is a valid file with the right binding, so the link is refused for being a
    // link. A missing path and a folder give the same error.
    createWith(patterned(10), path("target"));
    std::filesystem::create_symlink(path("target"), path("link"));
    for (const auto* name : {"missing", "folder", "link"}) {
        expectError<StateError>([&] { openFinished(path(name)); }, "Local file unavailable");
    }
}

TEST_F(LocalFileRecordsTest, RangesCrossRecordsAndStayWithinOneRecordWidth) {
    const auto content = patterned(40000);
    createWith(content, path());
    auto records = openFinished(path());
    // An empty range is valid and answers no bytes.
    EXPECT_TRUE(run(records->read(0, 0)).empty());
    // Takes 384 bytes from the first record and 116 from the second, joined into one answer.
    EXPECT_EQ(run(records->read(16000, 16500)), Bytes(content.begin() + 16000, content.begin() + 16500));
    EXPECT_EQ(run(records->read(39990, 40000)), Bytes(content.begin() + 39990, content.end()));
    struct Range {
        std::int64_t start;
        std::int64_t end;
    };
    // Ranges include their start and exclude their end. In turn: one byte wider than a record, a
    // negative start, an end before the start, and an end one past the content.
    for (const auto& range : {Range{0, 16385}, Range{-1, 5}, Range{10, 5}, Range{39999, 40001}}) {
        expectTaskError<FormatError>(records->read(range.start, range.end), "Invalid local file range");
    }
    run(records->close());
}

TEST_F(LocalFileRecordsTest, WriteTakesExactlyOneWholeRecord) {
    // 20000 bytes split into 16384 and 3616, so the only valid writes are 16384 bytes at offset 0
    // and 3616 at offset 16384.
    auto records = LocalFileRecords::create(path(), kPurpose, kLocalFileName, 20000, test::fixedKey(1));
    const auto before = test::readWholeFile(path());
    struct Case {
        std::int64_t offset;
        std::size_t length;
    };
    // The last record one byte short and one too long, a full record one byte short, an offset off
    // the record grid, a negative offset on it, and an offset past the last record.
    for (const auto& c : {Case{16384, 3615}, Case{16384, 3617}, Case{0, 16383}, Case{100, 16384}, Case{-16384, 16384},
                          Case{32768, 1}}) {
        expectTaskError<FormatError>(records->write(c.offset, patterned(c.length)), "Invalid local file record");
    }
    // The refusals come before anything reaches the disk: the whole file is byte for byte as it
    // was.
    EXPECT_EQ(test::readWholeFile(path()), before);
    run(records->close());

    auto finished = LocalFileRecords::create(path("done"), kPurpose, kLocalFileName, 1, test::fixedKey(1));
    run(finished->write(0, patterned(1)));
    run(finished->close());
    auto readOnly = openFinished(path("done"));
    // A finished file refuses both calls, but with different error types: write() answers a
    // FormatError and patch() a StateError. Callers that tell them apart rely on this.
    expectTaskError<FormatError>(readOnly->write(0, patterned(1)), "Invalid local file record");
    expectTaskError<StateError>(readOnly->patch(0, patterned(1)), "Local file is read only");
    run(readOnly->close());
}

TEST_F(LocalFileRecordsTest, WriteFromRefusesASourceOfAnotherLength) {
    const auto content = patterned(20001);
    {
        auto records = LocalFileRecords::create(path("grew"), kPurpose, kLocalFileName, 20000, test::fixedKey(1));
        MemoryByteStream source(content, 16384);
        // The source gives 16384 bytes and then 3617, while only 3616 are still expected.
        expectTaskError<FormatError>(records->writeFrom(source), "Local file source grew");
        // The first record was full and written; the oversized chunk was not.
        EXPECT_EQ(run(records->logicalExtent()), 16384);
        // Header and one record, with no part of a second behind them.
        EXPECT_EQ(test::fileLength(path("grew")), 88 + 16424);
        run(records->close());
    }
    auto records = LocalFileRecords::create(path("shrank"), kPurpose, kLocalFileName, 20002, test::fixedKey(1));
    MemoryByteStream source(content, 7000);
    // The source yields 7000, 7000 and 6001 bytes, one fewer than promised. With a stream this
    // shows only when it ends.
    expectTaskError<FormatError>(records->writeFrom(source), "Local file source shrank");
    run(records->close());
}

TEST_F(LocalFileRecordsTest, WriteAllSealsContentHeldInMemoryOfExactlyTheSize) {
    // Small content is hashed as it is sealed; from 1 MiB on the digest runs
    // on a thread of its own beside the sealing: both must give the same.
    for (const std::size_t size : {std::size_t{40000}, (std::size_t{1} << 20) + 5}) {
        const auto content = patterned(size);
        const auto name = "all-of-" + std::to_string(size);
        auto records = LocalFileRecords::create(path(name), kPurpose, kLocalFileName,
                                                static_cast<std::int64_t>(size), test::fixedKey(1));
        EXPECT_EQ(run(records->writeAll(content)), hexEncode(crypto::sha256(content))) << size;
        run(records->close());
        EXPECT_EQ(openAndRead(path(name)), content) << size;
    }
    // A write that fails on the way still waits for the digest of the content.
    {
        // Exactly 1 MiB, the smallest content whose digest runs on its own thread. That thread
        // reads the caller's content, so the failed call may not end before it does.
        const auto content = patterned(std::size_t{1} << 20);
        auto closed = LocalFileRecords::create(path("all-closed"), kPurpose, kLocalFileName,
                                               static_cast<std::int64_t>(content.size()), test::fixedKey(1));
        run(closed->close());
        expectTaskError<StateError>(closed->writeAll(content), "Local file closed");
    }
    struct Case {
        std::size_t size;
        const char* message;
    };
    for (const auto& c : {Case{40001, "Local file source grew"}, Case{39999, "Local file source shrank"}}) {
        const auto other = patterned(c.size);
        auto refused = LocalFileRecords::create(path("all-" + std::to_string(c.size)), kPurpose, kLocalFileName,
                                                40000, test::fixedKey(1));
        expectTaskError<FormatError>(refused->writeAll(other), c.message);
        // Content in memory has a known length, so it is refused before the first record is
        // sealed. writeFrom() above had already written one by the time it noticed.
        EXPECT_EQ(run(refused->logicalExtent()), 0) << "nothing written for " << c.size;
        run(refused->close());
    }
}

TEST_F(LocalFileRecordsTest, PatchRewritesAcrossTwoRecords) {
    // Kept as the expected content: the same change is made to it below as patch() makes to the
    // file.
    auto content = patterned(40000);
    auto records = LocalFileRecords::create(path(), kPurpose, kLocalFileName, 40000, test::fixedKey(1));
    MemoryByteStream source(content);
    run(records->writeFrom(source));
    const auto replacement = patterned(1000, 9);
    // Bytes 16000 to 16999 cross the boundary at 16384, so 384 bytes change in the first record
    // and 616 in the second. The bytes around them must survive the resealing.
    run(records->patch(16000, replacement));
    std::copy(replacement.begin(), replacement.end(), content.begin() + 16000);
    // 39500 + 501 is 40001, one past the end, since a patch cannot make the file grow. The next
    // one is inside the file but one byte wider than a record.
    expectTaskError<FormatError>(records->patch(39500, patterned(501)), "Invalid local file range");
    expectTaskError<FormatError>(records->patch(0, patterned(16385)), "Invalid local file range");
    run(records->close());
    // Reading after a reopen shows that the patch reached the disk in valid records and that the
    // two refused patches changed nothing.
    EXPECT_EQ(openAndRead(path()), content);
}

TEST_F(LocalFileRecordsTest, RangesAtTheEdgesOfTheOffsetRange) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    auto records = LocalFileRecords::create(path(), kPurpose, kLocalFileName, 40000, test::fixedKey(1));
    MemoryByteStream source(patterned(40000));
    run(records->writeFrom(source));
    struct Patch {
        std::int64_t offset;
        std::size_t length;
        bool valid;
    };
    // Adding offset and length would overflow in the first two cases, so the check has to hold
    // without trusting that sum. An empty patch is valid up to and including the end, 40000, but
    // not at 40001.
    for (const auto& c : {Patch{kMax, 1, false}, Patch{kMax - 100, 200, false}, Patch{kMin, 1, false},
                          Patch{-1, 1, false}, Patch{0, 16384, true}, Patch{39999, 1, true}, Patch{39999, 2, false},
                          Patch{40000, 0, true}, Patch{40001, 0, false}}) {
        SCOPED_TRACE(testing::Message() << "patch " << c.offset << " + " << c.length);
        if (c.valid) {
            run(records->patch(c.offset, patterned(c.length)));
        } else {
            expectTaskError<FormatError>(records->patch(c.offset, patterned(c.length)), "Invalid local file range");
        }
    }
    struct Read {
        std::int64_t start;
        std::int64_t end;
        bool valid;
    };
    // The width can overflow too: 0 minus the smallest value does not fit in 64 bits. An empty
    // range is still refused when it lies past the content, as with the largest value for both
    // ends.
    for (const auto& c : {Read{kMax, kMax, false}, Read{kMax - 1, kMax, false}, Read{0, kMax, false},
                          Read{kMin, 0, false}, Read{kMin, kMax, false}, Read{-1, 0, false}, Read{39999, 40000, true},
                          Read{40000, 40000, true}, Read{40000, 40001, false}}) {
        SCOPED_TRACE(testing::Message() << "read " << c.start << " to " << c.end);
        if (c.valid) {
            EXPECT_EQ(run(records->read(c.start, c.end)).size(), static_cast<std::size_t>(c.end - c.start));
        } else {
            expectTaskError<FormatError>(records->read(c.start, c.end), "Invalid local file range");
        }
    }
    run(records->close());
}

TEST_F(LocalFileRecordsTest, CloseLetsQueuedWorkFinishAndRefusesNewWork) {
    const auto content = patterned(100);
    createWith(content, path());
    auto records = openFinished(path());
    // The four calls are made before any is waited for. Their order in the queue is the order of
    // the calls, not the order in which the results are collected below.
    auto queued = records->read(0, 10);
    auto closing = records->close();
    auto late = records->read(0, 10);
    auto again = records->close();
    // Already true although no task has been run since close() was called.
    EXPECT_TRUE(records->isClosing());
    EXPECT_EQ(run(std::move(queued)), Bytes(content.begin(), content.begin() + 10));
    // This read was asked after close(), so it is refused even though the file may still be open
    // for the read queued before it.
    expectTaskError<StateError>(std::move(late), "Local file closed");
    run(std::move(closing));
    // A second close() is no error and completes like the first.
    run(std::move(again));
    expectTaskError<StateError>(records->flush(), "Local file closed");
    // readAll() itself does not fail on a closed object: the error comes with the first next().
    auto stream = records->readAll();
    expectTaskError<StateError>(stream->next(), "Local file closed");
}

TEST_F(LocalFileRecordsTest, AFailedOperationDoesNotStopTheQueue) {
    const auto content = patterned(100);
    createWith(content, path());
    auto records = openFinished(path());
    // The end lies before the start, so this one fails while the next is already queued behind it.
    auto failing = records->read(50, 10);
    auto following = records->read(0, 5);
    expectTaskError<FormatError>(std::move(failing), "Invalid local file range");
    EXPECT_EQ(run(std::move(following)), Bytes(content.begin(), content.begin() + 5));
    run(records->close());
}

// A job off the loop runs on a worker thread and holds the file alone: a
// read asked meanwhile answers after it, with what it patched. Its patches
// are checked as patch() checks them, and its failure passes.
TEST_F(LocalFileRecordsTest, AJobOffTheLoopHoldsTheFileAloneOnAWorker) {
    auto content = patterned(40000);
    auto records = LocalFileRecords::create(path(), kPurpose, kLocalFileName, 40000, test::fixedKey(1));
    MemoryByteStream source(content);
    run(records->writeFrom(source));
    // The job fills these locals by reference, so they must outlive it and are looked at only
    // after run(job) has returned.
    std::thread::id jobThread;
    Bytes readThere;
    // Optional, so that a patch that was wrongly accepted shows as no value at all.
    std::optional<std::string> refusedPatch;
    const auto replacement = patterned(4, 7);
    auto job = records->runOffTheLoop([&](LocalFileRecords::Blocking& file) {
        jobThread = std::this_thread::get_id();
        // Crosses the boundary at 16384. The patch that follows puts two bytes at the end of the
        // first record and two at the start of the second.
        readThere = file.read(16380, 16390);
        file.patch(16382, replacement);
        try {
            // One byte would fit and one would not. The patch is refused whole, and the final read
            // at the end of the test shows byte 39999 unchanged.
            file.patch(39999, patterned(2));
        } catch (const FormatError& error) {
            refusedPatch = error.what();
        }
    });
    // Queued before the job has been waited for. Had it run ahead of the job, it would answer the
    // bytes without the patch, as readThere holds them.
    auto after = records->read(16380, 16390);
    run(std::move(job));
    EXPECT_NE(jobThread, std::this_thread::get_id());
    EXPECT_EQ(readThere, Bytes(content.begin() + 16380, content.begin() + 16390));
    EXPECT_EQ(refusedPatch, "Invalid local file range");
    std::copy(replacement.begin(), replacement.end(), content.begin() + 16382);
    EXPECT_EQ(run(std::move(after)), Bytes(content.begin() + 16380, content.begin() + 16390))
        << "the read waited for the job";
    // What the job throws reaches whoever waits for the task, with its type and message kept, and
    // the close below still works.
    expectTaskError<FormatError>(
        records->runOffTheLoop([](LocalFileRecords::Blocking& file) { file.read(50, 10); }), "Invalid local file range");
    run(records->close());
    EXPECT_EQ(openAndRead(path()), content);

    auto finished = openFinished(path());
    // The job's patch() keeps the same rule as the queued one: a finished file cannot be changed.
    expectTaskError<StateError>(
        finished->runOffTheLoop([](LocalFileRecords::Blocking& file) { file.patch(0, patterned(1)); }),
        "Local file is read only");
    run(finished->close());
}

// A finished file read record after record has the records ahead opened on
// worker threads: every read must still answer its own record, a damaged
// record must fail its own read and no other, and reads that jump about or
// take parts of records must not be answered from what was opened ahead.
TEST_F(LocalFileRecordsTest, RecordsOpenedAheadAnswerOnlyTheirOwnRead) {
    constexpr std::int64_t kRecords = 30;
    // The last record is 100 bytes short of full, so reading ahead also has to handle a last
    // record of 16284 bytes.
    constexpr std::int64_t kSize = kRecords * 16384 - 100;
    const auto content = patterned(kSize);
    createWith(content, path("whole"), 16384);
    auto damaged = test::readWholeFile(path("whole"));
    // Byte 100 of record 17 lies past its nonce of 24 bytes, in the sealed content. Opening the
    // file still succeeds, because the header and the length are untouched.
    damaged[88 + 17 * 16424 + 100] = static_cast<std::uint8_t>(damaged[88 + 17 * 16424 + 100] ^ 0x01);
    test::writeWholeFile(path(), damaged);
    const auto expected = [&](std::int64_t start, std::int64_t end) {
        return Bytes(content.begin() + start, content.begin() + end);
    };
    // The orders in which records are read. Jumps, repeats and steps back ask for records other
    // than the next one, which is where a wrongly reused result would show.
    struct Walk {
        const char* name;
        std::vector<std::int64_t> records;
    };
    const Walk walks[] = {
        {"forward", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
                     26, 27, 28, 29}},
        {"forward with jumps", {0, 1, 2, 3, 9, 10, 11, 4, 5, 6, 7, 25, 26, 27, 28, 29, 28, 29}},
        {"again and back", {3, 4, 5, 5, 4, 3, 2, 18, 19, 20}},
    };
    for (const auto& walk : walks) {
        SCOPED_TRACE(walk.name);
        auto records = openFinished(path());
        for (const auto index : walk.records) {
            const auto start = index * 16384;
            // For record 29 the full width would end at 491520, past the content, so the end is
            // held to 491420.
            const auto end = std::min(start + 16384, kSize);
            // Only the first walk reads the damaged record, and it goes on to record 18, which
            // must still open.
            if (index == 17) {
                expectTaskError<FormatError>(records->read(start, end), "Local file authentication failed");
            } else {
                EXPECT_EQ(run(records->read(start, end)), expected(start, end)) << "record " << index;
            }
            // A part of the next record, between whole ones.
            if (index + 1 < kRecords && index + 1 != 17) {
                EXPECT_EQ(run(records->read(end + 10, end + 20)), expected(end + 10, end + 20)) << "part " << index;
            }
        }
        run(records->close());
    }
    // The stream of all records stops at the damaged one, having answered the ones before it.
    auto records = openFinished(path());
    auto stream = records->readAll();
    for (std::int64_t index = 0; index < 17; ++index) {
        EXPECT_EQ(run(stream->next()), expected(index * 16384, (index + 1) * 16384)) << index;
    }
    expectTaskError<FormatError>(stream->next(), "Local file authentication failed");
    run(records->close());
}

// A partial being written changes its records after they were read: a read
// must see the latest write, so nothing of it is opened ahead.
TEST_F(LocalFileRecordsTest, AWritablePartialReadsWhatWasWrittenLast) {
    constexpr std::int64_t kRecords = 12;
    auto records =
        LocalFileRecords::create(path(), kPurpose, kLocalFileName, kRecords * 16384, test::fixedKey(1));
    // Each record is seeded with its index, so an answer taken from another record would not
    // match.
    for (std::int64_t index = 0; index < kRecords; ++index) {
        run(records->write(index * 16384, patterned(16384, static_cast<std::uint32_t>(index))));
    }
    for (std::int64_t index = 0; index < 4; ++index) {
        EXPECT_EQ(run(records->read(index * 16384, (index + 1) * 16384)),
                  patterned(16384, static_cast<std::uint32_t>(index)));
    }
    // Small reads keep their record opened; a record written or patched
    // after them reads as it is now, not as they found it.
    const auto slice = [](const Bytes& record, std::size_t from, std::size_t to) {
        return Bytes(record.begin() + static_cast<std::ptrdiff_t>(from), record.begin() + static_cast<std::ptrdiff_t>(to));
    };
    // The two reads of record 5 after this one lie in the same record, so the second could be
    // answered from the record the first one opened.
    EXPECT_EQ(run(records->read(4 * 16384 + 1, 4 * 16384 + 9)), slice(patterned(16384, 4), 1, 9));
    EXPECT_EQ(run(records->read(5 * 16384 + 10, 5 * 16384 + 20)), slice(patterned(16384, 5), 10, 20));
    EXPECT_EQ(run(records->read(5 * 16384 + 30, 5 * 16384 + 46)), slice(patterned(16384, 5), 30, 46));
    // One kept record is replaced whole and the other changed in part, because both ways of
    // changing a record must drop the opened copy.
    run(records->write(4 * 16384, patterned(16384, 100)));
    run(records->patch(5 * 16384 + 10, patterned(100, 101)));
    EXPECT_EQ(run(records->read(4 * 16384 + 1, 4 * 16384 + 9)), slice(patterned(16384, 100), 1, 9));
    // The patch began at byte 10 of the record, so bytes 10 to 19 are now the first ten of the
    // patch.
    EXPECT_EQ(run(records->read(5 * 16384 + 10, 5 * 16384 + 20)), slice(patterned(100, 101), 0, 10));
    EXPECT_EQ(run(records->read(4 * 16384, 5 * 16384)), patterned(16384, 100));
    EXPECT_EQ(run(records->read(5 * 16384 + 10, 5 * 16384 + 110)), patterned(100, 101));
    run(records->close());
}

// Closing while records are being opened ahead waits for them and leaves
// the object closed like any other.
TEST_F(LocalFileRecordsTest, CloseStopsTheRecordsOpenedAhead) {
    const auto content = patterned(20 * 16384);
    createWith(content, path(), 16384);
    // Different distances to the end: after 2 or 5 reads many records are left to open ahead,
    // after 19 of 20 only the last.
    for (const std::int64_t taken : {2, 5, 19}) {
        SCOPED_TRACE(taken);
        auto records = openFinished(path());
        for (std::int64_t index = 0; index < taken; ++index) {
            EXPECT_EQ(run(records->read(index * 16384, (index + 1) * 16384)),
                      Bytes(content.begin() + index * 16384, content.begin() + (index + 1) * 16384));
        }
        run(records->close());
        // Asks for the very record that comes next, which may have been opened ahead already. It
        // must be refused all the same, not answered from memory.
        expectTaskError<StateError>(records->read(taken * 16384, taken * 16384 + 10), "Local file closed");
    }
}

}  // namespace
}  // namespace ulvox
