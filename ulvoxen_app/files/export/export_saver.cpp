// Exports through a hidden scratch file that is renamed into place.
#include "ulvoxen_app/files/export/export_saver.h"

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/files/attachments/owned_attachment_source.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/storage_worker.h"

namespace ulvox {
namespace {

// The currency check of one export: once it answered false, or failed, every
// later question answers false too.
class ExportGuard {
public:
    explicit ExportGuard(ExportCurrency current) : m_current(std::move(current)) {}

    bool operator()() {
        // Once latched, m_current is not called again, so an export that lost its currency cannot
        // regain it halfway through.
        if (m_latched) return false;
        // An empty function means the caller set no condition, and the export counts as current
        // throughout.
        if (!m_current) return true;
        try {
            if (m_current()) return true;
        } catch (const std::exception& error) {
            qCWarning(lcFileStorage) << "export currency check failed:" << error.what();
        } catch (...) {
            qCWarning(lcFileStorage) << "export currency check failed";
        }
        // Reached by a false answer and by both handlers, so a check that throws stops the export
        // just as a plain refusal does.
        m_latched = true;
        return false;
    }

private:
    ExportCurrency m_current;
    bool m_latched = false;
};

// The hidden file an export is written to; removed unless it was renamed
// into place.
class ExportScratchFile {
public:
    // The members are initialized in declaration order, so m_path is ready when m_file opens it.
    // O_EXCL makes the open fail if the name is already taken. The destructor does not run after
    // such a failure, so the file that held the name is left alone.
    explicit ExportScratchFile(const std::string& directory)
        : m_directory(directory),
          m_path(posix::joinPath(directory, exportScratchName())),
          m_file(posix::openFile(m_path, O_WRONLY | O_CREAT | O_EXCL, 0666)) {}
    ExportScratchFile(const ExportScratchFile&) = delete;
    ExportScratchFile& operator=(const ExportScratchFile&) = delete;
    ~ExportScratchFile() {
        if (m_published) return;
        try {
            if (m_file.isOpen()) m_file.close();
        } catch (const std::exception& error) {
            qCDebug(lcFileStorage) << "closing an abandoned export failed:" << error.what();
        }
        // Its own try, so a failed close does not skip the removal. Neither failure may leave the
        // destructor, where an escaping exception would end the program.
        try {
            posix::removeFile(m_path);
        } catch (const std::exception& error) {
            qCWarning(lcFileStorage) << "an abandoned export file stays:" << error.what();
        }
    }

    void append(ByteView bytes) {
        // m_written is both the offset of this write and the total so far: chunks of 10 and 5
        // bytes go to offsets 0 and 10 and leave it at 15. It moves on only after the write
        // succeeded.
        m_file.writeAt(bytes, m_written);
        m_written += static_cast<std::int64_t>(bytes.size());
    }
    void flushAndClose() {
        // The content is synced before publish() renames the file, so that the target name does
        // not come to stand for data that has not reached the disk.
        m_file.sync();
        m_file.close();
    }
    // Replaces whatever the target held, in one step.
    void publish(const std::string& target) {
        posix::renameFile(m_path, target);
        // Set between the rename and the directory sync: if the sync throws, the export reports a
        // failure, but the destructor no longer looks for a file under the scratch name, and the
        // target keeps the new content.
        m_published = true;
        posix::synchronizeDirectory(m_directory);
    }

private:
    std::string m_directory;
    std::string m_path;
    posix::File m_file;
    std::int64_t m_written = 0;
    bool m_published = false;
};

std::string exportRealDirectory(const std::string& directory) {
    // With a null buffer realpath allocates the result itself, which is why it is copied and freed
    // below. The directory must exist, otherwise this throws.
    char* resolved = ::realpath(directory.c_str(), nullptr);
    if (resolved == nullptr) throw FileSystemError("Cannot resolve export folder", directory, errno);
    std::string out(resolved);
    ::free(resolved);
    return out;
}

bool exportInside(const std::string& directory, const std::string& root) {
    if (directory == root) return true;
    // The added slash keeps siblings apart: "/data/ab" is not inside "/data/a", but "/data/a/b"
    // is. The root "/" already ends in one. The comparison is purely textual, so both paths must
    // be resolved beforehand.
    const auto prefix = root == "/" ? root : root + "/";
    return directory.compare(0, prefix.size(), prefix) == 0;
}

// The file work of one export, run in order on the storage worker through a
// connection of its own, so the event loop never waits on the disk. The
// scratch file lives there; discard() removes it there unless it was renamed
// into place.
class ExportWork {
public:
    explicit ExportWork(AppServices& services)
        : m_connection(services.read<DatabaseService>()->worker().connect("export")) {}
    ExportWork(const ExportWork&) = delete;
    ExportWork& operator=(const ExportWork&) = delete;
    ~ExportWork() { m_connection->beginClose(); }

    template <typename Job>
    auto run(Job job) {
        return m_connection->runFileWork(std::move(job));
    }
    QCoro::Task<void> create(std::string directory) {
        // Each job captures its own copy of the m_scratch pointer, so the holder outlives this
        // object if a job is still using it. The scratch file is opened inside the job, on the
        // worker.
        auto creating = run([scratch = m_scratch, directory = std::move(directory)] { scratch->emplace(directory); });
        co_await creating;
    }
    QCoro::Task<void> append(Bytes chunk) {
        // Needs a create() that succeeded, because the job dereferences the optional without
        // testing it; the same goes for flushAndClose() and publish().
        auto appending = run([scratch = m_scratch, chunk = std::move(chunk)] { (*scratch)->append(chunk); });
        co_await appending;
    }
    QCoro::Task<void> flushAndClose() {
        auto flushing = run([scratch = m_scratch] { (*scratch)->flushAndClose(); });
        co_await flushing;
    }
    QCoro::Task<void> publish(std::string target) {
        auto publishing = run([scratch = m_scratch, target = std::move(target)] { (*scratch)->publish(target); });
        co_await publishing;
    }
    // Never fails: a scratch file it cannot remove is logged where it is
    // destroyed.
    QCoro::Task<void> discard() {
        try {
            // Resetting runs the scratch file's destructor on the worker. It does nothing when
            // create() failed and the holder is empty, and removes nothing after a publish. If the
            // job cannot run, the file goes when the last copy of the pointer does.
            auto discarding = run([scratch = m_scratch] { scratch->reset(); });
            co_await discarding;
        } catch (const std::exception& error) {
            qCWarning(lcFileStorage) << "an export's scratch file is released late:" << error.what();
        }
    }

private:
    std::shared_ptr<StorageConnection> m_connection;
    // Touched by the worker's jobs alone, one at a time.
    std::shared_ptr<std::optional<ExportScratchFile>> m_scratch =
        std::make_shared<std::optional<ExportScratchFile>>();
};

QCoro::Task<bool> saveExportPlatform(Bytes bytes, SaveFileDialog& dialog, std::string suggestedName,
                                     std::string title, ExportCurrency current, AppServices& services) {
    ExportGuard guard(std::move(current));
    // Asked before the dialog so an outdated export does not bother the user, and again after it
    // because the choice may take any length of time.
    if (!guard()) co_return false;
    auto choosing = dialog.chooseSavePath(std::move(title), std::move(suggestedName));
    const auto chosen = co_await choosing;
    if (!chosen || !guard()) co_return false;
    // Built only after a path was chosen, so a cancelled dialog opens no connection.
    ExportWork work(services);
    // The chosen file is replaced only by a complete copy.
    auto writing = work.run([bytes = std::move(bytes), target = posix::normalizePath(*chosen)] {
        // The scratch file is local to this single job, so an exception from any later step
        // destroys it and removes the partial copy. It sits in the target's own folder, which
        // keeps the rename within one directory.
        ExportScratchFile scratch(posix::parentPath(target));
        // The last piece is cut to what remains: two and a half chunks of data give two full
        // appends and a half one. Empty data skips the loop and still publishes an empty file.
        for (std::size_t at = 0; at < bytes.size(); at += OwnedAttachmentSource::kChunkBytes) {
            scratch.append(ByteView(bytes).subspan(
                at, std::min<std::size_t>(OwnedAttachmentSource::kChunkBytes, bytes.size() - at)));
        }
        scratch.flushAndClose();
        scratch.publish(target);
    });
    co_await writing;
    co_return true;
}

QCoro::Task<bool> copyAttachmentExport(ExportWork& work, ExportGuard& guard,
                                       std::shared_ptr<const OwnedAttachmentSource> source, std::string destination,
                                       std::string target) {
    auto creating = work.create(std::move(destination));
    co_await creating;
    if (!guard()) co_return false;
    bool wanted = true;
    // The listener refers to locals of this coroutine, so they must live until the read has been
    // awaited. The guard is asked before each chunk is written, and its answer is also what the
    // source gets back.
    OwnedAttachmentSource::ChunkListener write = [&](Bytes chunk) -> QCoro::Task<bool> {
        wanted = guard();
        if (wanted) {
            auto appending = work.append(std::move(chunk));
            co_await appending;
        }
        co_return wanted;
    };
    auto copying = source->openRead(write);
    co_await copying;
    // The read yields no verdict of its own here, so wanted carries the refusal out of the
    // listener. It stays true if the listener was never called.
    if (!wanted) co_return false;
    auto flushing = work.flushAndClose();
    co_await flushing;
    // The last question, put after the slow sync and directly before the rename, since a published
    // file is not taken back.
    if (!guard()) co_return false;
    auto publishing = work.publish(std::move(target));
    co_await publishing;
    co_return true;
}

QCoro::Task<bool> saveAttachmentExportPlatform(std::shared_ptr<const OwnedAttachmentSource> source,
                                               SaveFileDialog& dialog, ExportCurrency current,
                                               std::string suggestedName, std::string title, AppServices& services) {
    ExportGuard guard(std::move(current));
    if (!guard()) co_return false;
    auto choosing = dialog.chooseSavePath(std::move(title), std::move(suggestedName));
    const auto chosen = co_await choosing;
    if (!chosen || !guard()) co_return false;
    ExportWork work(services);
    const auto normalized = posix::normalizePath(*chosen);
    // Both folders are resolved first, so a symbolic link cannot disguise a destination in or
    // below the folder that holds the stored attachment. This runs on the worker because it reads
    // the disk.
    auto resolving = work.run([normalized, stored = source->path()] {
        const auto destination = exportRealDirectory(posix::parentPath(normalized));
        const auto storage = exportRealDirectory(posix::parentPath(posix::normalizePath(stored)));
        if (exportInside(destination, storage)) throw StateError("Cannot export into managed attachment storage");
        return destination;
    });
    const auto destination = co_await resolving;
    // Rebuilt from the resolved folder, so the file goes to the very folder that was checked.
    const auto target = posix::joinPath(destination, posix::lastSegment(normalized));
    if (!guard()) co_return false;
    // C++ does not allow co_await inside a handler, so the failure is kept until the scratch file
    // has been discarded, and only then rethrown.
    std::exception_ptr failure;
    bool saved = false;
    try {
        auto copying = copyAttachmentExport(work, guard, std::move(source), destination, target);
        saved = co_await copying;
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs after success, refusal and failure alike, so the scratch file is normally gone before
    // the caller gets its answer.
    auto discarding = work.discard();
    co_await discarding;
    if (failure) std::rethrow_exception(failure);
    co_return saved;
}

}  // namespace

// Eight random bytes become 16 hex digits, so exports into the same folder get different names.
// The leading dot hides the file.
std::string exportScratchName() { return ".ulvoxen-export-" + hexEncode(crypto::randomBytes(8)) + ".part"; }

QCoro::Task<bool> saveExport(Bytes bytes, SaveFileDialog& dialog, std::string suggestedName, AppServices& services,
                             std::string title, ExportCurrency current) {
    // The lambda moves the arguments out, so it can serve one run only. It captures them by
    // reference, which holds because they live in this coroutine's frame until the await below is
    // over.
    auto operation = [&]() {
        return saveExportPlatform(std::move(bytes), dialog, std::move(suggestedName), std::move(title),
                                  std::move(current), services);
    };
    auto running = services.runFileOperation(operation);
    const auto saved = co_await running;
    // An operation that ends without a value counts as not saved.
    co_return saved.value_or(false);
}

QCoro::Task<bool> saveAttachmentExport(std::shared_ptr<const OwnedAttachmentSource> source, SaveFileDialog& dialog,
                                       ExportCurrency current, std::string suggestedName, AppServices& services,
                                       std::string title) {
    // As in saveExport, good for a single run within this coroutine's lifetime; dialog and
    // services belong to the caller and must outlast the export.
    auto operation = [&]() {
        return saveAttachmentExportPlatform(std::move(source), dialog, std::move(current), std::move(suggestedName),
                                            std::move(title), services);
    };
    auto running = services.runFileOperation(operation);
    const auto saved = co_await running;
    co_return saved.value_or(false);
}

}  // namespace ulvox
