// Exports through a hidden scratch file that is renamed into place.
#include "ulvoxen_app/files/export/export_saver.h"

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/files/attachments/owned_attachment_source.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {
namespace {

// The currency check of one export: once it answered false, or failed, every
// later question answers false too.
class ExportGuard {
public:
    explicit ExportGuard(ExportCurrency current) : m_current(std::move(current)) {}

    bool operator()() {
        if (m_latched) return false;
        if (!m_current) return true;
        try {
            if (m_current()) return true;
        } catch (const std::exception& error) {
            qCWarning(lcFileStorage) << "export currency check failed:" << error.what();
        } catch (...) {
            qCWarning(lcFileStorage) << "export currency check failed";
        }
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
        try {
            posix::removeFile(m_path);
        } catch (const std::exception& error) {
            qCWarning(lcFileStorage) << "an abandoned export file stays:" << error.what();
        }
    }

    void append(ByteView bytes) {
        m_file.writeAt(bytes, m_written);
        m_written += static_cast<std::int64_t>(bytes.size());
    }
    void flushAndClose() {
        m_file.sync();
        m_file.close();
    }
    // Replaces whatever the target held, in one step.
    void publish(const std::string& target) {
        posix::renameFile(m_path, target);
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
    char* resolved = ::realpath(directory.c_str(), nullptr);
    if (resolved == nullptr) throw FileSystemError("Cannot resolve export folder", directory, errno);
    std::string out(resolved);
    ::free(resolved);
    return out;
}

bool exportInside(const std::string& directory, const std::string& root) {
    if (directory == root) return true;
    const auto prefix = root == "/" ? root : root + "/";
    return directory.compare(0, prefix.size(), prefix) == 0;
}

QCoro::Task<bool> saveExportPlatform(Bytes bytes, SaveFileDialog& dialog, std::string suggestedName,
                                     std::string title, ExportCurrency current) {
    ExportGuard guard(std::move(current));
    if (!guard()) co_return false;
    auto choosing = dialog.chooseSavePath(std::move(title), std::move(suggestedName));
    const auto chosen = co_await choosing;
    if (!chosen || !guard()) co_return false;
    // The chosen file is replaced only by a complete copy.
    ExportScratchFile scratch(posix::parentPath(posix::normalizePath(*chosen)));
    for (std::size_t at = 0; at < bytes.size(); at += OwnedAttachmentSource::kChunkBytes) {
        scratch.append(ByteView(bytes).subspan(
            at, std::min<std::size_t>(OwnedAttachmentSource::kChunkBytes, bytes.size() - at)));
    }
    scratch.flushAndClose();
    scratch.publish(posix::normalizePath(*chosen));
    co_return true;
}

QCoro::Task<bool> saveAttachmentExportPlatform(std::shared_ptr<const OwnedAttachmentSource> source,
                                               SaveFileDialog& dialog, ExportCurrency current,
                                               std::string suggestedName, std::string title) {
    ExportGuard guard(std::move(current));
    if (!guard()) co_return false;
    auto choosing = dialog.chooseSavePath(std::move(title), std::move(suggestedName));
    const auto chosen = co_await choosing;
    if (!chosen || !guard()) co_return false;
    const auto normalized = posix::normalizePath(*chosen);
    const auto destination = exportRealDirectory(posix::parentPath(normalized));
    const auto storage = exportRealDirectory(posix::parentPath(posix::normalizePath(source->path())));
    if (exportInside(destination, storage)) throw StateError("Cannot export into managed attachment storage");
    const auto target = posix::joinPath(destination, posix::lastSegment(normalized));
    if (!guard()) co_return false;
    ExportScratchFile scratch(destination);
    if (!guard()) co_return false;
    bool wanted = true;
    OwnedAttachmentSource::ChunkListener write = [&](Bytes chunk) -> QCoro::Task<bool> {
        wanted = guard();
        if (wanted) scratch.append(chunk);
        co_return wanted;
    };
    auto copying = source->openRead(write);
    co_await copying;
    if (!wanted) co_return false;
    scratch.flushAndClose();
    if (!guard()) co_return false;
    scratch.publish(target);
    co_return true;
}

}  // namespace

std::string exportScratchName() { return ".ulvoxen-export-" + hexEncode(crypto::randomBytes(8)) + ".part"; }

QCoro::Task<bool> saveExport(Bytes bytes, SaveFileDialog& dialog, std::string suggestedName, AppServices& services,
                             std::string title, ExportCurrency current) {
    auto operation = [&]() {
        return saveExportPlatform(std::move(bytes), dialog, std::move(suggestedName), std::move(title),
                                  std::move(current));
    };
    auto running = services.runFileOperation(operation);
    const auto saved = co_await running;
    co_return saved.value_or(false);
}

QCoro::Task<bool> saveAttachmentExport(std::shared_ptr<const OwnedAttachmentSource> source, SaveFileDialog& dialog,
                                       ExportCurrency current, std::string suggestedName, AppServices& services,
                                       std::string title) {
    auto operation = [&]() {
        return saveAttachmentExportPlatform(std::move(source), dialog, std::move(current), std::move(suggestedName),
                                            std::move(title));
    };
    auto running = services.runFileOperation(operation);
    const auto saved = co_await running;
    co_return saved.value_or(false);
}

}  // namespace ulvox
