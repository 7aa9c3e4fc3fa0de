/*
 * Supports the attachment tests with a fixture and free helpers for making, damaging and comparing
 * files. The fixture stacks a file vault on a feature store on a history database, all under one
 * test folder, and takes them down from the top. Its path helpers build on each other, from the
 * attachment folder to the sealed folder inside it and the record of one logical path. The box
 * builders assemble small ISO files in memory, with sizes and nesting chosen to exercise the
 * metadata walk.
 */
#include "ulvoxen_app/files/testing/attachment_test_support.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace ulvox::test {

void AttachmentTest::SetUp() {
    // The order matters: the feature store refers to the database and the vault to the feature
    // store.
    m_database = openHistory(m_folder.file("history.db"));
    m_features = std::make_unique<FeatureStore>(*m_database);
    m_vault = std::make_unique<LocalFileVault>(*m_features, m_keyStore);
}

void AttachmentTest::TearDown() {
    // The services go first, then the vault's closing is run to its end, and the base class is
    // torn down last.
    closeServices();
    run(m_vault->onClose());
    AsyncTest::TearDown();
}

DocumentsProvider AttachmentTest::documents() const {
    // The folder's path is copied into the closure, so the provider does not refer back to the
    // fixture.
    return [folder = m_folder.path().string()]() -> QCoro::Task<std::string> { co_return std::string(folder); };
}
NativeAttachmentRecords::DirectoryOperation AttachmentTest::directoryOperation() const {
    return [provider = documents()] { return ownedAttachmentDirectory(provider); };
}

std::string AttachmentTest::directory() const { return m_folder.file("UlvoxenFiles"); }
std::string AttachmentTest::logical(const std::string& name) const { return directory() + "/" + name; }
std::string AttachmentTest::sealedDirectory() const { return directory() + "/.ulvoxen-files-v1"; }
std::string AttachmentTest::recordOf(const std::string& logicalPath) const {
    // The record name is derived from the whole logical path, so pass what logical() returns and
    // not the bare file name.
    return sealedDirectory() + "/" + NativeAttachmentRecords::recordName(logicalPath);
}
void AttachmentTest::writePlain(const std::string& path, ByteView bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeWholeFile(path, bytes);
}
std::size_t AttachmentTest::filesIn(const std::string& folder) const {
    // A missing folder counts as empty; the directory iterator would throw for it. Subfolders
    // count as one entry each and are not searched.
    if (!std::filesystem::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

std::string fileDigest(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    crypto::Sha256Stream sha;
    Bytes piece(1 << 20);
    while (in) {
        in.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
        // The last read usually comes up short and ends the loop, so gcount() decides how much is
        // hashed: a file of 1.5 MiB gives 1048576 bytes, then 524288.
        sha.update(ByteView(piece).first(static_cast<std::size_t>(in.gcount())));
    }
    return hexEncode(sha.finish());
}

void flipByte(const std::string& path, std::int64_t offset) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    char byte = 0;
    file.seekg(offset);
    file.read(&byte, 1);
    // Flipping the lowest bit always changes the byte, and a second call restores it.
    byte = static_cast<char>(byte ^ 1);
    // Reading moved the position one byte on, so it must be set back before writing.
    file.seekp(offset);
    file.write(&byte, 1);
    // One check at the end suffices, because a failed stream stays failed through the later steps.
    if (!file) throw std::runtime_error("cannot flip a byte of " + path);
}

Bytes box(const std::string& type, ByteView payload) {
    // The size counts its own 8-byte head: a payload of 20 bytes gives 28, written as 00 00 00 1C.
    const auto size = static_cast<std::uint32_t>(8 + payload.size());
    const std::uint8_t header[] = {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                                   static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    return concat({header, asBytes(type), payload});
}

Bytes videoWithLocation() {
    // The place lies at depth 2, inside "moov" and "trak", so the walk must descend to find it and
    // then blanks the outer "udta" as a whole.
    const auto place = box("udta", box("\xA9xyz", toBytes("+52.5200+013.4050/")));
    const auto track = box("trak", concat({box("tkhd", Bytes(20, 1)), place}));
    // The explicit length of 16 is needed because the literal contains zero bytes, at which a
    // plain conversion would stop.
    return concat({box("ftyp", toBytes(std::string_view("isom\0\0\0\x01isomavc1", 16))),
                   box("moov", concat({box("mvhd", Bytes(24, 2)), track})), box("mdat", patterned(3000))});
}

Bytes nestedMovies(int depth, ByteView innermost) {
    auto file = box("ftyp", toBytes(std::string_view("isom\0\0\0\x01isomavc1", 16)));
    for (int level = 0; level < depth; ++level) {
        // Each size covers its own head, all heads inside it and the innermost bytes: depth 3
        // around 10 bytes gives 34, 26 and 18. Knowing the sizes up front lets the heads be
        // written outermost first.
        const auto size = static_cast<std::uint32_t>(8 * static_cast<std::size_t>(depth - level) + innermost.size());
        file.insert(file.end(),
                    {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                     static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size), 'm', 'o', 'o', 'v'});
    }
    file.insert(file.end(), innermost.begin(), innermost.end());
    const auto media = box("mdat", patterned(100));
    file.insert(file.end(), media.begin(), media.end());
    return file;
}

}  // namespace ulvox::test
