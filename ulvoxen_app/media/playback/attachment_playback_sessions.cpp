/*
 * Opens playback sessions and private video copies in two stages: a public method refuses a stale
 * request at once, then hands a private coroutine (bind, talkie or video) to m_pendingOpens, and
 * the result is registered in m_playbacks or m_videoFiles. The currency test is repeated between
 * steps, because the caller may move on or the registry may close while a coroutine is suspended.
 * Callbacks given to the opened objects hold a weak reference to m_alive and test it before they
 * touch the registry. Closing first ends the pending opens and then closes what is registered, so
 * the order of those two steps matters.
 */
#include "ulvoxen_app/media/playback/attachment_playback_sessions.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <regex>
#include <system_error>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/files/attachments/owned_attachment_source.h"
#include "ulvoxen_app/files/attachments/private_file.h"
#include "ulvoxen_app/media/playback/attachment_playback.h"
#include "ulvoxen_app/media/playback/attachment_playback_file.h"
#include "ulvoxen_app/media/playback/playback_request.h"
#include "ulvoxen_app/media/playback/playback_source.h"

namespace ulvox {
namespace {

constexpr const char* kAttachmentRetired = "Attachment playback retired";
constexpr const char* kTalkieRetired = "Talkie playback retired";
constexpr const char* kVideoRetired = "Video playback retired";
constexpr const char* kVideoChanged = "Video playback bytes changed";
constexpr std::size_t kCopyChunk = 65536;

// Upper-case digits are refused because talkie compares the digest as text with the result of
// hexEncode.
bool isHexDigest(const std::string& digest) {
    return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool isPlaybackDirectoryName(const std::string& name) {
    static const std::regex pattern("^playback-[A-Za-z0-9]+$");
    return std::regex_match(name, pattern);
}

// Writing through a volatile pointer keeps the compiler from dropping the zeroing as a dead store.
// The size stays as it was, so a source sharing these bytes still reports the same length.
void wipe(Bytes& bytes) {
    volatile std::uint8_t* data = bytes.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) data[i] = 0;
}

// Makes the folder (and its missing parents) and keeps it to its owner.
void makePrivateFolder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    // Replaces whatever mode the folder had, but only for the last folder of the path; parents
    // made on the way keep theirs.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
}

}  // namespace

std::optional<std::string> existingVideoDirectory(const std::string& base) {
    std::error_code error;
    // symlink_status describes the entry itself rather than its target, which is what lets the
    // link test below see a link at all.
    const auto status = std::filesystem::symlink_status(base, error);
    if (error || !std::filesystem::exists(status)) return std::nullopt;
    if (std::filesystem::is_symlink(status)) throw StateError("Private video storage is unavailable");
    for (const auto& entry : std::filesystem::directory_iterator(base)) {
        if (entry.path().filename() != AttachmentPlaybackSessions::kVideoFolder) continue;
        // is_directory follows a link to its target, so a link to a directory passes that test and
        // needs the second one to be refused.
        if (!entry.is_directory() || entry.is_symlink()) throw StateError("Video playback directory is unavailable");
        return entry.path().string();
    }
    return std::nullopt;
}

AttachmentPlaybackSessions::AttachmentPlaybackSessions(Options options)
    : m_options(std::move(options)), m_pendingOpens(kAttachmentRetired), m_alive(std::make_shared<const int>(0)) {}

// The registry holds the only strong reference, so the reset expires every weak copy in the
// callbacks: from then on currency tests answer false and unregistering does nothing.
AttachmentPlaybackSessions::~AttachmentPlaybackSessions() { m_alive.reset(); }

QCoro::Task<std::shared_ptr<AttachmentPlayback>> AttachmentPlaybackSessions::open(
    std::shared_ptr<const OwnedAttachmentSource> source, std::string contentType, IsCurrent isCurrent) {
    auto opening = openSource(storedPlaybackSource(std::move(source)), std::move(contentType), std::move(isCurrent));
    co_return co_await opening;
}

QCoro::Task<std::shared_ptr<AttachmentPlayback>> AttachmentPlaybackSessions::openSource(
    std::shared_ptr<const PlaybackSource> source, std::string contentType, IsCurrent isCurrent) {
    // An empty isCurrent counts as retired; calling an empty std::function would throw
    // std::bad_function_call instead of the StateError.
    if (isClosed() || !isCurrent || !isCurrent()) throw StateError(kAttachmentRetired);
    // The lambda captures its arguments by value, so the work does not depend on the parameters of
    // this call.
    auto result = m_pendingOpens.run([this, source, contentType, isCurrent]() {
        return bind(source, contentType, isCurrent, {}, kAttachmentRetired);
    });
    co_return co_await result;
}

// Shared last step of openSource and talkie. It wraps the caller's test with the registry's own
// state, registers the session, and checks once more before handing it out. The retired text lets
// each caller fail with its own message.
QCoro::Task<std::shared_ptr<AttachmentPlayback>> AttachmentPlaybackSessions::bind(
    std::shared_ptr<const PlaybackSource> source, std::string contentType, IsCurrent isCurrent,
    std::function<void()> releaseSource, const char* retired) {
    const std::weak_ptr<const int> alive = m_alive;
    AttachmentPlayback::Options options;
    options.source = std::move(source);
    options.contentType = std::move(contentType);
    // The order of the tests matters: isClosed reads the registry, so it may run only after alive
    // has shown that the registry still exists.
    options.isCurrent = [this, alive, isCurrent] { return !alive.expired() && !isClosed() && isCurrent(); };
    options.unregister = [this, alive](const AttachmentPlayback& playback) {
        if (alive.expired()) return;
        // The callback receives a plain reference, so the entry is found by address and not by a
        // shared pointer key.
        std::erase_if(m_playbacks, [&playback](const auto& known) { return known.get() == &playback; });
    };
    options.releaseSource = std::move(releaseSource);
    options.timers = m_options.timers;
    auto playback = AttachmentPlayback::bind(std::move(options));
    m_playbacks.insert(playback);
    // The session is registered by now, so a request that went stale during binding has to close
    // it, and wait for that, before it throws.
    if (isClosed() || !isCurrent()) {
        auto closing = playback->close();
        co_await closing;
        throw StateError(retired);
    }
    co_return playback;
}

QCoro::Task<std::shared_ptr<AttachmentPlayback>> AttachmentPlaybackSessions::openTalkieArchive(
    std::shared_ptr<const OwnedAttachmentSource> source, IsCurrent isCurrent, std::string digest) {
    if (isClosed() || !isCurrent || !isCurrent()) throw StateError(kTalkieRetired);
    auto result = m_pendingOpens.run([this, source, isCurrent, digest]() { return talkie(source, isCurrent, digest); });
    co_return co_await result;
}

QCoro::Task<std::shared_ptr<AttachmentPlayback>> AttachmentPlaybackSessions::talkie(
    std::shared_ptr<const OwnedAttachmentSource> source, IsCurrent isCurrent, std::string digest) {
    // Once given up, given up for good.
    auto retiredFlag = std::make_shared<bool>(false);
    const std::weak_ptr<const int> alive = m_alive;
    // The flag makes a refusal permanent: if isCurrent answers false once and true later, still
    // keeps answering false. The same test goes to bind, so the served session shares the flag.
    IsCurrent still = [this, alive, isCurrent, retiredFlag] {
        if (alive.expired() || isClosed() || !isCurrent()) *retiredFlag = true;
        return !*retiredFlag;
    };
    if (!still()) throw StateError(kTalkieRetired);
    auto measuring = source->length();
    const std::int64_t size = co_await measuring;
    // The recorded size is checked before any content is read: 0 and 262145 are refused here, 1
    // and 262144 go on.
    if (size < 1 || size > kMaxTalkieArchiveBytes || !isHexDigest(digest)) {
        throw FormatError("Invalid talkie attachment");
    }
    auto reading = source->readAsBytes();
    const Bytes archive = co_await reading;
    if (!still()) throw StateError(kTalkieRetired);
    // The bytes read must match both the size announced earlier and the digest before the decoder
    // sees them.
    if (static_cast<std::int64_t>(archive.size()) != size || hexEncode(crypto::sha256(archive)) != digest) {
        throw FormatError("Talkie attachment digest changed");
    }
    if (!m_options.decodeTalkie) throw StateError("Opus codec unavailable");
    std::shared_ptr<Bytes> wave = m_options.decodeTalkie(archive);
    // No session owns the decoded bytes yet, so a request that went stale during decoding must
    // wipe them here.
    if (!still()) {
        wipe(*wave);
        throw StateError(kTalkieRetired);
    }
    auto served = memoryPlaybackSource("talkie.wav", wave);
    // The release callback and the memory source share one buffer, so wiping through the callback
    // clears the very bytes that were served. Giving the source a copy would leave that copy
    // unwiped.
    auto binding = bind(std::move(served), "audio/wav", still, [wave] { wipe(*wave); }, kTalkieRetired);
    co_return co_await binding;
}

QCoro::Task<std::shared_ptr<AttachmentPlaybackFile>> AttachmentPlaybackSessions::openVideoFile(
    std::shared_ptr<const OwnedAttachmentSource> source, IsCurrent isCurrent, std::optional<std::string> digest) {
    if (isClosed() || !isCurrent || !isCurrent()) throw StateError(kVideoRetired);
    auto result = m_pendingOpens.run([this, source, isCurrent, digest]() { return video(source, isCurrent, digest); });
    co_return co_await result;
}

// Makes the copy in a fresh directory, reads it back, and hands it out only when both passes
// agree. Failures after the registration are collected in one place, so the copy is closed before
// the error goes on.
QCoro::Task<std::shared_ptr<AttachmentPlaybackFile>> AttachmentPlaybackSessions::video(
    std::shared_ptr<const OwnedAttachmentSource> source, IsCurrent isCurrent, std::optional<std::string> digest) {
    const std::weak_ptr<const int> alive = m_alive;
    // Throws rather than returning a flag, so that a stale request leaves any step, the chunk
    // listener included, by the same failure path.
    auto required = [this, alive, isCurrent] {
        if (alive.expired() || isClosed() || !isCurrent()) throw StateError(kVideoRetired);
    };
    required();
    const std::string base = m_options.videoBase;
    auto folder = existingVideoDirectory(base);
    if (!folder) {
        // Two calls are needed because each one narrows only the last folder of its path.
        makePrivateFolder(base);
        makePrivateFolder(std::filesystem::path(base) / kVideoFolder);
        folder = (std::filesystem::path(base) / kVideoFolder).string();
    }
    required();
    std::string pattern = *folder + "/playback-XXXXXX";
    // mkdtemp replaces the six X characters in place, so from here on pattern holds the real
    // directory name. The call creates the directory with mode 0700.
    if (!mkdtemp(pattern.data())) throw StateError("Video playback directory is unavailable");
    const std::string file = pattern + "/video" + playbackExtension(source->name());
    auto copy = std::make_shared<AttachmentPlaybackFile>(pattern, file, [this, alive](const AttachmentPlaybackFile& gone) {
        if (alive.expired()) return;
        std::erase_if(m_videoFiles, [&gone](const auto& known) { return known.get() == &gone; });
    });
    // Registered before the first byte is written, so closing the copy can unregister it even when
    // the copying fails halfway.
    m_videoFiles.insert(copy);
    // A catch handler cannot contain co_await, so the error is kept here and the copy is closed
    // after the handler has ended.
    std::exception_ptr failure;
    try {
        required();
        auto measuring = source->length();
        const std::int64_t length = co_await measuring;
        required();
        auto creating = createPrivateFile(file);
        co_await creating;
        std::int64_t copied = 0;
        crypto::Sha256Stream written;
        {
            // The file already exists, so opening it with trunc keeps the mode it was created
            // with; a file created by the stream would take the process default.
            auto out = std::make_shared<std::ofstream>(file, std::ios::binary | std::ios::trunc);
            if (!*out) throw StateError("Video playback directory is unavailable");
            // The listener refers to locals of this coroutine, so the read has to be awaited
            // before they go out of scope.
            OwnedAttachmentSource::ChunkListener listener = [&required, out, &copied, &written](Bytes chunk)
                -> QCoro::Task<bool> {
                required();
                out->write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
                if (!*out) throw StateError("Video playback directory is unavailable");
                copied += static_cast<std::int64_t>(chunk.size());
                written.update(chunk);
                co_return true;
            };
            auto copying = source->openRead(std::move(listener));
            co_await copying;
            // Moves buffered bytes out of the stream before the file is read back, even if a copy
            // of the listener still keeps the stream open.
            out->flush();
        }
        required();
        crypto::Sha256Stream reread;
        std::int64_t onDisk = 0;
        {
            std::ifstream in(file, std::ios::binary);
            std::vector<char> buffer(kCopyChunk);
            while (in) {
                required();
                in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                const auto got = in.gcount();
                // A file of exactly 65536 bytes fills the first read without reaching the end, so
                // a second read returns 0 and stops here. With 70000 bytes the second read returns
                // 4464 and sets the end state, which ends the loop.
                if (got <= 0) break;
                onDisk += got;
                reread.update(ByteView(reinterpret_cast<const std::uint8_t*>(buffer.data()), static_cast<std::size_t>(got)));
            }
        }
        const std::string first = hexEncode(written.finish());
        const std::string second = hexEncode(reread.finish());
        std::error_code sizing;
        const auto sizeOnDisk = static_cast<std::int64_t>(std::filesystem::file_size(file, sizing));
        // The announced length must equal the bytes received, the file size and the bytes read
        // back, and both hashes must agree. If 100 bytes were announced and 98 arrived, the copy
        // is refused even though its hashes match.
        if (copied != length || sizing || sizeOnDisk != length || onDisk != length || first != second) {
            throw FormatError(kVideoChanged);
        }
        // Without a digest the copy is only known to equal what the source delivered; with one, it
        // must also be the content the caller expects.
        if (digest && *digest != first) throw FormatError(kVideoChanged);
        required();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            auto closing = copy->close();
            co_await closing;
        } catch (const std::exception& error) {
            // A failed close is only logged, so the caller gets the error that spoiled the copy
            // and not the one from cleaning up.
            qWarning("A failed video copy did not close: %s", error.what());
        }
        std::rethrow_exception(failure);
    }
    co_return copy;
}

QCoro::Task<void> AttachmentPlaybackSessions::onClose() {
    closeLifecycle();
    // A call made while another close is running returns at once. closeAll clears the flag after
    // its closes have ended, so a later call can try again with what is still registered.
    if (m_closing) co_return;
    m_closing = true;
    auto steps = closeAll();
    co_await steps;
}

QCoro::Task<void> AttachmentPlaybackSessions::closeAll() {
    // An open still in progress can add to either set, so the pending work is ended before the
    // sets are copied.
    auto pending = m_pendingOpens.close();
    co_await pending;
    // Held until every close has ended.
    const std::vector<std::shared_ptr<AttachmentPlayback>> playbacks(m_playbacks.begin(), m_playbacks.end());
    const std::vector<std::shared_ptr<AttachmentPlaybackFile>> copies(m_videoFiles.begin(), m_videoFiles.end());
    std::vector<SharedResult<void>> closes;
    for (const auto& playback : playbacks) closes.push_back(SharedResult<void>::fromTask(playback->close()));
    for (const auto& copy : copies) closes.push_back(SharedResult<void>::fromTask(copy->close()));
    std::exception_ptr first;
    for (auto& closing : closes) {
        try {
            co_await closing;
        } catch (...) {
            // Only the first error is kept and the loop goes on, so one failed close does not keep
            // the others from being awaited.
            if (!first) first = std::current_exception();
        }
    }
    m_closing = false;
    if (first) std::rethrow_exception(first);
}

QCoro::Task<void> AttachmentPlaybackSessions::clearInterruptedVideoPlayback() {
    auto clearing = clearInterruptedVideoFilesIn(m_options.videoBase);
    co_await clearing;
}

// Must run before any video copy is opened in this base: it removes by name alone and does not
// consult m_videoFiles. A directory "playback-a1B2c3" is removed, while "playback-a.1" and "notes"
// stay.
QCoro::Task<void> AttachmentPlaybackSessions::clearInterruptedVideoFilesIn(std::string base) {
    const auto folder = existingVideoDirectory(base);
    if (!folder) co_return;
    for (const auto& entry : std::filesystem::directory_iterator(*folder)) {
        if (!entry.is_directory() || entry.is_symlink()) continue;
        if (!isPlaybackDirectoryName(entry.path().filename().string())) continue;
        std::error_code error;
        // The error is dropped so that one stubborn directory does not stop the sweep; the second
        // pass below reports what is left.
        std::filesystem::remove_all(entry.path(), error);
    }
    for (const auto& entry : std::filesystem::directory_iterator(*folder)) {
        if (entry.is_directory() && isPlaybackDirectoryName(entry.path().filename().string())) {
            throw StateError("Interrupted video copy remains");
        }
    }
}

}  // namespace ulvox
