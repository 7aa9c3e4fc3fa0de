// The attachment store's owned operations, tracking and closing.
#include "ulvoxen_app/files/attachments/platform_attachment_store.h"

#include <utility>
#include <vector>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/files/attachments/tracked_attachments.h"
#include "ulvoxen_app/storage/files/storage_ownership.h"

namespace ulvox {
namespace {

// Puts lifetime control around the protected attachment records: public operations run through
// own(), so that closing can wait for them, and hand the file work to m_streaming. Many first
// await ownedDirectory(), which prepares the folder and refuses once the store is closed. Readers
// and partial files are wrapped by track(), which lists them in the shared m_state until their
// close callback removes them. onClose sets the closed flag, lets the running operations end and
// only then closes what is still listed.
bool isEmbeddedAddress(const std::string& path) {
    // rfind with position 0 can only match at the start, so "attachment:7" matches and
    // "x/attachment:7" does not.
    return path.rfind("group-attachment:", 0) == 0 || path.rfind("attachment:", 0) == 0;
}

// The function is taken by value, so it and the reader or partial it captures stay alive in the
// coroutine frame until the close has ended. A logged failure does not keep the other closes from
// being awaited.
QCoro::Task<void> closeQuietly(std::function<QCoro::Task<void>()> close) {
    try {
        co_await close();
    } catch (const std::exception& error) {
        qCWarning(lcFileStorage) << "closing an attachment file failed:" << error.what();
    }
}

}  // namespace

// The lock file lies beside the directory, not in it: for the folder attachments under /docs the
// name is .attachments.lock under /docs.
std::string attachmentOwnershipPath(const std::string& directory) {
    const auto normal = posix::normalizePath(directory);
    return posix::joinPath(posix::parentPath(normal),
                           std::string(".").append(posix::lastSegment(normal)).append(".lock"));
}

// Without a directory the default owned attachment directory is looked up first. The lock path
// must come from the same folder that the store uses, or two holders would lock different files.
QCoro::Task<std::shared_ptr<StorageOwnership>> acquireAttachmentOwnership(std::optional<std::string> directory) {
    std::string folder;
    if (directory) {
        folder = *directory;
    } else {
        folder = co_await ownedAttachmentDirectory();
    }
    co_return std::shared_ptr<StorageOwnership>(acquireStorageOwnership(attachmentOwnershipPath(folder)));
}

// Both helpers call back into this object. m_preparation gets its own share of m_state, which
// therefore has to be declared before it. m_streaming asks for its directory through
// ownedDirectory(), so its operations meet the closed check even where the caller makes none. That
// callback holds a plain this, which is one reason the store must outlive its operations.
PlatformAttachmentStore::PlatformAttachmentStore(LocalFileVault& vault, AttachmentStoreOptions options)
    : m_preparation([state = m_state] { return !state->closed; },
                    [documents = options.documents] { return resolveAttachmentDirectories(documents); }),
      m_streaming(std::make_unique<ProtectedStreamingAttachments>(
          [this] { return ownedDirectory(); }, vault, std::move(options.freeSpace), std::move(options.reserve))) {}

PlatformAttachmentStore::~PlatformAttachmentStore() = default;

QCoro::Task<std::string> PlatformAttachmentStore::ownedDirectory() {
    return own([this]() -> QCoro::Task<std::string> {
        const auto directory = co_await m_preparation.directory();
        // Checked again after the wait, because closing may have begun meanwhile. An operation
        // that started earlier and is waiting here then ends with this error instead of getting a
        // path.
        if (m_state->closed) throw StateError(kClosed);
        co_return directory;
    });
}

QCoro::Task<OwnedAttachmentTarget> PlatformAttachmentStore::prepare(std::string ownerKey, std::string fileName,
                                                                    AttachmentStorageDomain domain) {
    return own([this, ownerKey, fileName, domain]() -> QCoro::Task<OwnedAttachmentTarget> {
        const auto directory = co_await ownedDirectory();
        OwnedAttachmentTarget target;
        target.path = posix::joinPath(directory, attachmentFileName(ownerKey, fileName, domain));
        // Nothing is written until write is called. It captures this, so a target must not be used
        // after the store is destroyed; used after closing, it fails in writeOwned.
        target.write = [this, path = target.path](Bytes bytes) { return writeOwned(path, std::move(bytes)); };
        co_return target;
    });
}

QCoro::Task<void> PlatformAttachmentStore::writeOwned(std::string path, Bytes bytes) {
    // Owned operations run once: their captures may be moved on.
    return own([this, path, bytes = std::move(bytes)]() mutable -> QCoro::Task<void> {
        // The returned path is not needed. The call is awaited so that the folder is ready and a
        // closed store throws before any file is touched.
        co_await ownedDirectory();
        co_await m_streaming->writeOwned(path, std::move(bytes));
    });
}

// Joins prepare and the target's write in one owned operation, always in the private domain. Each
// step is an owned operation too, so closing during the first one can still make the second fail.
QCoro::Task<std::string> PlatformAttachmentStore::store(std::string ownerKey, std::string fileName, Bytes bytes) {
    return own([this, ownerKey, fileName, bytes = std::move(bytes)]() mutable -> QCoro::Task<std::string> {
        const auto target = co_await prepare(ownerKey, fileName, AttachmentStorageDomain::privateDomain);
        co_await target.write(std::move(bytes));
        co_return std::string(target.path);
    });
}

QCoro::Task<Bytes> PlatformAttachmentStore::read(std::string path) {
    return own([this, path]() -> QCoro::Task<Bytes> {
        co_await ownedDirectory();
        co_return co_await m_streaming->readOwned(path);
    });
}

QCoro::Task<Bytes> PlatformAttachmentStore::readRange(std::string path, std::int64_t start, std::int64_t end) {
    return own([this, path, start, end]() -> QCoro::Task<Bytes> {
        // Refused before the directory is prepared, since such an address names no file that
        // m_streaming could open.
        if (isEmbeddedAddress(path)) throw StateError("Embedded attachment URI unavailable on this platform");
        co_await ownedDirectory();
        co_return co_await m_streaming->readRange(path, start, end);
    });
}

QCoro::Task<std::shared_ptr<AttachmentReader>> PlatformAttachmentStore::openReader(std::string path) {
    return own([this, path]() -> QCoro::Task<std::shared_ptr<AttachmentReader>> {
        co_await ownedDirectory();
        auto record = co_await m_streaming->openReader(path);
        // The caller gets the tracked wrapper, not the bare record; otherwise closing the store
        // could not find and close it.
        co_return track(std::move(record));
    });
}

QCoro::Task<std::int64_t> PlatformAttachmentStore::length(std::string path) {
    return own([this, path]() -> QCoro::Task<std::int64_t> {
        co_await ownedDirectory();
        co_return co_await m_streaming->length(path);
    });
}

QCoro::Task<StoredAttachment> PlatformAttachmentStore::inspect(std::string path) {
    return own([this, path]() -> QCoro::Task<StoredAttachment> {
        co_await ownedDirectory();
        co_return co_await m_streaming->inspect(path);
    });
}

// The same path as discardPrepared with keep set to false.
QCoro::Task<void> PlatformAttachmentStore::remove(std::string path) { return discardPrepared(std::move(path), false); }

QCoro::Task<void> PlatformAttachmentStore::discardPrepared(std::string path, bool keep) {
    return own([this, path, keep]() -> QCoro::Task<void> {
        co_await ownedDirectory();
        co_await m_streaming->discardOwned(path, keep);
    });
}

QCoro::Task<StoredAttachment> PlatformAttachmentStore::importFile(std::string ownerKey, std::string fileName,
                                                                  std::shared_ptr<PickedFile> picked,
                                                                  bool requireLocationRemoval) {
    return own([this, ownerKey, fileName, picked, requireLocationRemoval]() -> QCoro::Task<StoredAttachment> {
        // ownedDirectory() is not awaited here because m_streaming fetches the directory itself,
        // through the callback given in the constructor. The partial file operations, prepareSpace
        // and protectPending rely on the same route.
        co_return co_await m_streaming->importFile(ownerKey, fileName, picked, requireLocationRemoval);
    });
}

QCoro::Task<std::shared_ptr<PartialAttachment>> PlatformAttachmentStore::openPartial(std::string ownerKey,
                                                                                     std::string fileName,
                                                                                     FileChunkInventory inventory) {
    return own([this, ownerKey, fileName, inventory]() -> QCoro::Task<std::shared_ptr<PartialAttachment>> {
        auto partial = co_await m_streaming->openPartial(ownerKey, fileName, inventory);
        co_return track(std::move(partial));
    });
}

QCoro::Task<void> PlatformAttachmentStore::discardPartial(std::string ownerKey, std::optional<std::string> name) {
    return own([this, ownerKey, name]() -> QCoro::Task<void> { co_await m_streaming->discardPartial(ownerKey, name); });
}

QCoro::Task<std::shared_ptr<StorageOwnership>> PlatformAttachmentStore::acquireOwnership() {
    return own([this]() -> QCoro::Task<std::shared_ptr<StorageOwnership>> {
        const auto directory = co_await ownedDirectory();
        // The prepared directory is passed on, so the lock belongs to the folder this store really
        // uses and not to the default one.
        co_return co_await acquireAttachmentOwnership(directory);
    });
}

QCoro::Task<void> PlatformAttachmentStore::prepareSpace(std::int64_t bytes) {
    return own([this, bytes]() -> QCoro::Task<void> { co_await m_streaming->prepareSpace(bytes); });
}

QCoro::Task<void> PlatformAttachmentStore::maintainProtectedAttachments(std::vector<std::string> paths,
                                                                        std::function<bool()> current, bool sweep) {
    return own([this, paths, current, sweep]() -> QCoro::Task<void> {
        co_await ownedDirectory();
        // Turns false as soon as the store is closed, and then no longer calls current, whose
        // owner may already be shutting down. It shares m_state instead of using this.
        std::function<bool()> stillCurrent = [state = m_state, current] { return !state->closed && current(); };
        co_await m_streaming->maintainOwned(paths, stillCurrent, sweep);
    });
}

QCoro::Task<void> PlatformAttachmentStore::protectPending(std::string ownerKey, std::string fileName,
                                                          FileChunkInventory inventory) {
    return own([this, ownerKey, fileName, inventory]() -> QCoro::Task<void> {
        co_await m_streaming->protectPending(ownerKey, fileName, inventory);
    });
}

std::shared_ptr<AttachmentReader> PlatformAttachmentStore::track(std::shared_ptr<LocalFileRecords> record) {
    // The callback learns its wrapper's address once the wrapper exists.
    auto key = std::make_shared<const void*>(nullptr);
    // The callback holds m_state weakly. A strong pointer would form a ring, from the state to the
    // reader to the callback and back, and neither would be freed. If the state is already gone,
    // the callback does nothing.
    auto tracked = std::make_shared<TrackedReader>(std::move(record), [weak = std::weak_ptr<State>(m_state), key] {
        if (auto state = weak.lock()) state->readers.erase(*key);
    });
    *key = tracked.get();
    // The map holds a strong reference, so a reader whose holder drops it without closing stays
    // open and counted until the store closes.
    m_state->readers.emplace(*key, tracked);
    return tracked;
}

std::shared_ptr<PartialAttachment> PlatformAttachmentStore::track(std::shared_ptr<EncryptedPartial> partial) {
    auto key = std::make_shared<const void*>(nullptr);
    std::function<void()> onClosed = [weak = std::weak_ptr<State>(m_state), key] {
        if (auto state = weak.lock()) state->partials.erase(*key);
    };
    std::shared_ptr<PartialAttachment> tracked;
    // The wrapper must offer the same interface as the partial inside it. Callers can then test
    // the result for FileSegmentDigest by a cast, and get it only when the inner object can
    // compute digests.
    if (std::shared_ptr<PartialAttachment> inner = partial; dynamic_cast<FileSegmentDigest*>(inner.get()) != nullptr) {
        auto ownedDigest = [this](std::shared_ptr<PartialAttachment> of, std::int64_t size) {
            // A digest runs as an owned operation, so closing waits for it before the partial is
            // closed. Capturing the pointer by value keeps the partial alive meanwhile.
            return own([of, size]() -> QCoro::Task<std::string> {
                co_return co_await dynamic_cast<FileSegmentDigest&>(*of).digest(size);
            });
        };
        tracked = std::make_shared<TrackedDigestPartial>(std::move(inner), std::move(onClosed), std::move(ownedDigest));
    } else {
        tracked = std::make_shared<TrackedPartial>(std::move(inner), std::move(onClosed));
    }
    *key = tracked.get();
    m_state->partials.emplace(*key, tracked);
    return tracked;
}

QCoro::Task<void> PlatformAttachmentStore::onClose() {
    closeLifecycle();
    // Set before the owned operations are closed, so that those still waiting for the directory
    // see it when they resume.
    m_state->closed = true;
    // Only the first call starts the closing; later calls await the same shared result.
    if (!m_closing) {
        auto owned = m_owned.close();
        m_closing = SharedResult<void>::fromTask(closeOpen(m_state, std::move(owned)));
    }
    auto closing = *m_closing;
    co_await closing;
}

QCoro::Task<void> PlatformAttachmentStore::closeOpen(std::shared_ptr<State> state, QCoro::Task<void> owned) {
    // This wait must come first: an operation in flight may still add a reader or partial to the
    // maps, and a copy taken earlier would miss it.
    co_await std::move(owned);
    // All at once, then wait for all; the close callbacks empty the maps.
    const auto readers = state->readers;
    // Copies are walked because a close callback erases its entry from the original map, which
    // would invalidate the loop's iterator. They also keep the objects alive until their closes
    // are done.
    const auto partials = state->partials;
    std::vector<QCoro::Task<void>> closes;
    for (const auto& [key, reader] : readers) {
        std::function<QCoro::Task<void>()> close = [reader = reader] { return reader->close(); };
        // A QCoro task starts running when it is created, so the closes overlap instead of
        // queueing behind one another.
        closes.push_back(closeQuietly(std::move(close)));
    }
    for (const auto& [key, partial] : partials) {
        std::function<QCoro::Task<void>()> close = [partial = partial] { return partial->close(); };
        closes.push_back(closeQuietly(std::move(close)));
    }
    // Waiting one by one costs no more than the slowest close, as they are all under way already.
    for (auto& close : closes) co_await std::move(close);
    // Drops entries that no callback has removed, and with them the map's references.
    state->readers.clear();
    state->partials.clear();
}

}  // namespace ulvox
