// Owner keys, space checks and range reads in front of the protected records.
#include "ulvoxen_app/files/attachments/protected_streaming_attachments.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/files/attachments/attachment_directories.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/files/storage_ownership.h"

namespace ulvox {
namespace {

// Turns owner keys and file names into paths and guards the protected records with checks on space
// and range. Calls that take a path go almost straight to m_records, while those that take an
// owner key first fetch the directory and build the path with target() or plainPartial().
// importFile also reserves disk space before any record is written. The directory comes from a
// callback that is asked anew for each operation, so a failure there stops the operation early.
constexpr std::int64_t kMaxRange = 16384;

}  // namespace

// directory is copied into m_directory and moved into m_records, as both need it; the copy has to
// be made first, which depends on the members' order of declaration. An empty freeSpace or reserve
// selects the platform function.
ProtectedStreamingAttachments::ProtectedStreamingAttachments(DirectoryOperation directory, LocalFileVault& vault,
                                                             FreeSpace freeSpace, Reserve reserve)
    : m_directory(directory),
      m_freeSpace(freeSpace ? std::move(freeSpace) : FreeSpace(&availableStorageBytes)),
      m_reserve(reserve ? std::move(reserve) : Reserve(&reserveStorageBytes)),
      m_records(std::move(directory), vault) {}

QCoro::Task<std::string> ProtectedStreamingAttachments::directory() {
    co_return posix::normalizePath(co_await m_directory());
}

std::string ProtectedStreamingAttachments::key(const std::string& ownerKey) {
    // Encoding is checked before the length, which is counted in UTF-16 units: a character outside
    // the basic plane, such as an emoji, counts as 2.
    if (!isValidUtf8(ownerKey)) throw FormatError("Invalid attachment identity");
    const auto units = utf16Length(ownerKey);
    if (units < 1 || units > static_cast<std::size_t>(kMaxKeyUnits)) throw FormatError("Invalid attachment identity");
    // The hash gives 64 hex digits whatever the key's length, so separators or odd characters in
    // an owner key never reach a file name.
    return hexEncode(crypto::sha256(asBytes(ownerKey)));
}

std::string ProtectedStreamingAttachments::target(const std::string& directory, const std::string& ownerKey,
                                                  const std::string& fileName) {
    // Called only for its checks: an empty, overlong or badly encoded owner key throws before a
    // path is built.
    key(ownerKey);
    return posix::joinPath(directory, attachmentFileName(ownerKey, fileName, AttachmentStorageDomain::privateDomain));
}

// The name depends on the owner key alone, so the plain partial can be found without knowing the
// file name. It also means one such file per owner key.
std::string ProtectedStreamingAttachments::plainPartial(const std::string& directory, const std::string& ownerKey) {
    return posix::joinPath(directory, key(ownerKey) + ".incoming.part");
}

QCoro::Task<std::shared_ptr<LocalFileRecords>> ProtectedStreamingAttachments::openReader(std::string path) {
    return m_records.openReader(std::move(path));
}

QCoro::Task<Bytes> ProtectedStreamingAttachments::readOwned(std::string path) {
    return m_records.read(std::move(path));
}

QCoro::Task<void> ProtectedStreamingAttachments::writeOwned(std::string path, Bytes bytes) {
    return m_records.write(std::move(path), std::move(bytes));
}

QCoro::Task<void> ProtectedStreamingAttachments::discardOwned(std::string path, bool keep) {
    return m_records.discard(std::move(path), keep);
}

QCoro::Task<std::int64_t> ProtectedStreamingAttachments::length(std::string path) {
    return m_records.length(std::move(path));
}

QCoro::Task<StoredAttachment> ProtectedStreamingAttachments::inspect(std::string path) {
    return m_records.inspect(std::move(path));
}

QCoro::Task<Bytes> ProtectedStreamingAttachments::readRange(std::string path, std::int64_t start, std::int64_t end) {
    // The order matters: once 0 <= start <= end holds, end - start cannot overflow. A range of
    // exactly 16384 bytes passes, 16385 does not, and an empty one is allowed.
    if (start < 0 || end < start || end - start > kMaxRange) throw FormatError("Invalid attachment read");
    auto reader = co_await openReader(std::move(path));
    Bytes bytes;
    std::exception_ptr failure;
    try {
        bytes = co_await reader->read(start, end);
    } catch (...) {
        // Kept rather than handled here, since the close below must be awaited and co_await is not
        // allowed in a catch block.
        failure = std::current_exception();
    }
    try {
        co_await reader->close();
    } catch (...) {
        // A failed read is the more useful error, so a failing close is reported only if the read
        // succeeded.
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    co_return bytes;
}

QCoro::Task<std::int64_t> ProtectedStreamingAttachments::availableBytes() {
    const auto folder = co_await directory();
    co_return m_freeSpace(folder);
}

QCoro::Task<void> ProtectedStreamingAttachments::prepareSpace(std::int64_t bytes) {
    if (bytes < 0) throw FormatError("Invalid disk reservation");
    // Never less than the record file's physical size: the plain bytes, 40
    // per record and the 88-byte header.
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // Keeps the sum below from overflowing. No amounts are given with this exception, as the
    // required size is never computed.
    if (bytes > kMax / 2) throw AttachmentSpaceException();
    // The division drops the last, partly filled record, which the 256 makes up for. For 40000
    // bytes this gives 40000 + 2 * 40 + 256 = 40336, while three records and the header need 40000
    // + 120 + 88 = 40208.
    const auto required = bytes + bytes / 16384 * 40 + 256;
    const auto folder = co_await directory();
    const auto freeBytes = m_freeSpace(folder);
    // A negative free space figure is reported as 0. Throwing here leaves nothing reserved.
    if (freeBytes < required) throw AttachmentSpaceException(required, std::max<std::int64_t>(freeBytes, 0));
    m_reserve(folder, required);
}

QCoro::Task<StoredAttachment> ProtectedStreamingAttachments::importFile(std::string ownerKey, std::string fileName,
                                                                        std::shared_ptr<PickedFile> picked,
                                                                        bool requireLocationRemoval) {
    // Read once, so that the space reserved and the size given to the import are the same number.
    const auto size = picked->length();
    LocalFileRecords::physicalBytesFor(size);
    co_await prepareSpace(size);
    const auto folder = co_await directory();
    const auto path = target(folder, ownerKey, fileName);
    // fileName may be moved only now, after target() has used it for the path.
    co_return co_await m_records.importFile(path, std::move(fileName), std::move(picked), requireLocationRemoval, size);
}

QCoro::Task<std::shared_ptr<EncryptedPartial>> ProtectedStreamingAttachments::openPartial(
    std::string ownerKey, std::string fileName, FileChunkInventory inventory) {
    const auto folder = co_await directory();
    const auto path = target(folder, ownerKey, fileName);
    // Both locations are handed over: the protected file's path and the plain partial kept under
    // the same owner key.
    const auto plain = plainPartial(folder, ownerKey);
    co_return co_await m_records.openPartial(path, plain, std::move(inventory));
}

QCoro::Task<void> ProtectedStreamingAttachments::discardPartial(std::string ownerKey, std::optional<std::string> name) {
    const auto folder = co_await directory();
    std::optional<std::string> path;
    // Without a name no protected path is passed on, only the plain partial's. The owner key is
    // still checked, by plainPartial below.
    if (name) path = target(folder, ownerKey, *name);
    const auto plain = plainPartial(folder, ownerKey);
    co_await m_records.discardPartial(plain, std::move(path));
}

QCoro::Task<void> ProtectedStreamingAttachments::protectPending(std::string ownerKey, std::string fileName,
                                                                FileChunkInventory inventory) {
    const auto folder = co_await directory();
    const auto path = target(folder, ownerKey, fileName);
    const auto plain = plainPartial(folder, ownerKey);
    // Takes the same pair of paths as openPartial, so both must go on deriving them in the same
    // way.
    co_await m_records.protectPending(path, plain, std::move(inventory));
}

QCoro::Task<void> ProtectedStreamingAttachments::maintainOwned(std::vector<std::string> paths, Current current,
                                                               bool sweep) {
    // The paths are used as given, without an owner key check; current is passed along for the
    // records to consult.
    return m_records.maintain(std::move(paths), std::move(current), sweep);
}

// Leaves out the space functions, so the store made here uses the platform's own.
std::unique_ptr<ProtectedStreamingAttachments> createStore(ProtectedStreamingAttachments::DirectoryOperation directory,
                                                           LocalFileVault& vault) {
    return std::make_unique<ProtectedStreamingAttachments>(std::move(directory), vault);
}

}  // namespace ulvox
