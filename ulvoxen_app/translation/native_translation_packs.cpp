/*
 * Installs, checks, shares and removes pack files in one folder. An install streams bytes through
 * the pack's check into a staging folder beside the target, and only a rename gives them the
 * pack's name. m_install marks the running install and makes a second install or a removal fail,
 * while m_closed refuses both for good and makes the running install's next check throw. close()
 * cancels the stream being read and waits for that install to end before it clears what is left.
 */
#include "ulvoxen_app/translation/native_translation_packs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <QCoroTask>

#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/storage/files/byte_stream.h"
#include "ulvoxen_app/translation/translation_errors.h"

namespace ulvox {

namespace {

constexpr std::size_t kShareReadChunk = 65'536;

}  // namespace

std::string translationPackDirectoryIn(const std::string& cacheDirectory) {
    return posix::joinPath(cacheDirectory, "translation-models");
}

NativeTranslationPacks::NativeTranslationPacks(std::string directory) : m_directory(std::move(directory)) {}

std::string NativeTranslationPacks::fileFor(const TranslationPack& pack) const {
    return posix::joinPath(m_directory, pack.fileName());
}

bool NativeTranslationPacks::contains(const TranslationPack& pack) const {
    if (m_closed) return false;
    const auto status = posix::linkStatus(fileFor(pack));
    return status && posix::isRegularFile(*status) && status->st_size == pack.data.bytes();
}

QCoro::Task<void> NativeTranslationPacks::install(TranslationPack pack, ByteStream& stream, Check isCurrent) {
    if (m_closed || m_install) throw TranslationWorkWithdrawn();
    SharedResult<void> done;
    // Set before the first suspension, so a call that arrives while the install waits for bytes
    // already finds it.
    m_install = done;
    std::exception_ptr failure;
    try {
        co_await installSteps(std::move(pack), stream, std::move(isCurrent));
    } catch (...) {
        failure = std::current_exception();
    }
    // Emptied before the result is settled, so whoever wakes on it finds no install running. The
    // same exception then reaches a waiting close() and the caller.
    m_install.reset();
    if (failure) {
        done.fail(failure);
        std::rethrow_exception(failure);
    }
    done.complete();
}

QCoro::Task<void> NativeTranslationPacks::installSteps(TranslationPack pack, ByteStream& stream, Check isCurrent) {
    // Combines closing with the caller's own check; verify gets it too, so either can end the
    // install between the steps below.
    const auto current = [this, &isCurrent] { return !m_closed && isCurrent(); };
    const auto check = [&] {
        if (!current()) throw TranslationWorkWithdrawn();
    };
    check();
    posix::createDirectories(m_directory);
    check();
    // A link to a folder would satisfy the creation above, so the entry itself is looked at and a
    // link is refused before anything is written.
    const auto folder = posix::linkStatus(m_directory);
    if (!folder || !posix::isDirectory(*folder)) throw TranslationDataMismatch();
    // Has to run before m_reader is set: it cancels the reader it finds, which would be this
    // install's own stream.
    discardStaging();
    m_reader = &stream;
    check();
    // Staging lies inside the target folder, so the later rename stays on one file system. mkdtemp
    // fills in the six X's in place.
    std::string pattern = posix::joinPath(m_directory, ".install-XXXXXX");
    if (!::mkdtemp(pattern.data())) throw StateError("Cannot create the translation staging folder");
    m_staging = pattern;
    try {
        check();
        const auto staged = posix::joinPath(*m_staging, pack.fileName());
        m_writer = posix::openFile(staged, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        check();
        std::int64_t written = 0;
        // Chunks of 1,000, 1,000 and 500 bytes go to offsets 0, 1,000 and 2,000. They are written
        // before the whole is verified, hence under the staging name.
        co_await pack.data.verify(stream, current, [this, &written](const Bytes& chunk) -> QCoro::Task<void> {
            m_writer.writeAt(chunk, written);
            written += static_cast<std::int64_t>(chunk.size());
            co_return;
        });
        // A power loss after the rename must find the whole file, and the
        // rename itself must survive it.
        m_writer.sync();
        // A close that throws here stops the install before the rename, whereas discardStaging
        // only logs it.
        m_writer.close();
        // The last point at which a withdrawal counts; once renamed, the pack stays installed.
        check();
        posix::renameFile(staged, fileFor(pack));
        posix::synchronizeDirectory(m_directory);
        discardStaging();
    } catch (...) {
        // Caught here so that the rethrow below passes on the install's own error, not the
        // cleaning's.
        try {
            discardStaging();
        } catch (const std::exception& error) {
            qCWarning(lcFileStorage, "%s%s", "Translation staging not removed: ", error.what());
        }
        throw;
    }
}

void NativeTranslationPacks::discardStaging() {
    // Runs after a successful install too. The pointer is borrowed from install()'s caller and is
    // dropped here, before the stream can go away.
    if (m_reader) m_reader->cancel();
    m_reader = nullptr;
    if (m_writer.isOpen()) {
        try {
            m_writer.close();
        } catch (const std::exception& error) {
            qCWarning(lcFileStorage, "%s%s", "Translation staging file not closed: ", error.what());
        }
    }
    // Earlier installs' leftovers too: every ".install-" folder is staging.
    std::error_code ignored;
    const auto folder = posix::linkStatus(m_directory);
    if (folder && posix::isDirectory(*folder)) {
        for (const auto& name : posix::listDirectory(m_directory)) {
            if (name.rfind(".install-", 0) == 0) {
                std::filesystem::remove_all(posix::joinPath(m_directory, name), ignored);
            }
        }
    }
    m_staging.reset();
}

void NativeTranslationPacks::remove(const TranslationPack& pack) {
    if (m_closed || m_install) throw TranslationWorkWithdrawn();
    const auto path = fileFor(pack);
    const auto status = posix::linkStatus(path);
    if (status && posix::isRegularFile(*status)) {
        posix::removeFile(path);
        posix::synchronizeDirectory(m_directory);
    }
}

QCoro::Task<bool> NativeTranslationPacks::withVerifiedShare(TranslationPack pack, Check isCurrent, Use use) {
    const auto path = fileFor(pack);
    {
        // The block ends the stream before use runs, and a failed check throws past use.
        auto file = posix::openFile(path, O_RDONLY | O_NOFOLLOW);
        if (!posix::isRegularFile(file.status())) throw TranslationDataMismatch();
        FileByteStream stream(std::move(file), kShareReadChunk);
        co_await pack.data.verify(stream, isCurrent);
    }
    const bool result = co_await use(path);
    co_return result;
}

QCoro::Task<void> NativeTranslationPacks::close() {
    if (m_closed) co_return;
    m_closed = true;
    if (m_reader) m_reader->cancel();
    if (m_install) {
        // A copy, because install() empties m_install before it settles the result awaited here.
        const auto running = *m_install;
        try {
            co_await running;
        } catch (const std::exception& error) {
            qCDebug(lcFileStorage, "%s%s", "Translation install ended by closing: ", error.what());
        }
    }
    try {
        discardStaging();
    } catch (const std::exception& error) {
        qCWarning(lcFileStorage, "%s%s", "Translation staging not removed: ", error.what());
    }
}

}  // namespace ulvox
