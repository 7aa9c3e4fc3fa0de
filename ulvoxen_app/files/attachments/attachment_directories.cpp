// Resolving, creating and naming in the attachment directory.
#include "ulvoxen_app/files/attachments/attachment_directories.h"

#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/platform/application_folders.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"

namespace ulvox {
namespace {

// Counts code points, not bytes, so a name in multi-byte characters may be as long as an ASCII
// one.
constexpr std::size_t kMaxNameCodePoints = 100;

void requireCurrent(const std::function<bool()>& current) {
    if (!current()) throw StateError("Attachment preparation retired");
}

bool isContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The order matters: backslashes become slashes first, so the trailing-slash strip and the
// last-segment cut see one kind. "a\b/c?.txt/" turns into "a/b/c?.txt/", then "c?.txt", then
// "c_.txt"; "///" shrinks to nothing and gives "file".
std::string cleanFileName(const std::string& fileName) {
    std::string name = fileName;
    for (auto& character : name) {
        if (character == '\\') character = '/';
    }
    while (!name.empty() && name.back() == '/') name.pop_back();
    if (const auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);

    std::size_t codePoints = 0;
    std::size_t end = 0;
    for (; end < name.size(); ++end) {
        if (isContinuationByte(name[end])) continue;
        // Stops at the first byte of code point 101, after the continuation bytes of the 100th
        // were skipped, so the cut never splits a UTF-8 sequence.
        if (codePoints == kMaxNameCodePoints) break;
        ++codePoints;
    }
    name.resize(end);

    for (auto& character : name) {
        const auto byte = static_cast<unsigned char>(character);
        // The unsigned byte matters: where char is signed, UTF-8 bytes from 0x80 up would compare
        // as negative and be replaced as control characters.
        if (byte < 0x20 || std::string_view("<>:\"|?*").find(character) != std::string_view::npos) character = '_';
    }
    return name.empty() ? "file" : name;
}

// Runs start() unless a result is cached; a failed result is forgotten, so
// the next call starts again.
template <typename T, typename Start>
SharedResult<T> cachedFlight(std::optional<SharedResult<T>>& cache, std::uint64_t& generation, Start start) {
    if (cache) return *cache;
    // Numbers this run, so that its failure handler can tell whether the cached result is still
    // its own or belongs to a later run.
    const auto mine = ++generation;
    auto result = SharedResult<T>::fromTask(start(mine));
    // The task runs at once up to its first suspension. If it fails there, its handler has reset
    // the cache before this line, and storing the failure now would keep every later call from
    // retrying.
    if (!result.isFailed()) cache = result;
    return result;
}

}  // namespace

QCoro::Task<std::string> applicationDocumentsDirectory() {
    co_return ApplicationFolders::fromEnvironment().documents();
}

QCoro::Task<AttachmentDirectories> resolveAttachmentDirectories(DocumentsProvider documents) {
    // Held in this frame across the await, because a provider that is a coroutine lambda reads its
    // captures from the function object while it runs.
    const auto provider = documents ? std::move(documents) : DocumentsProvider(&applicationDocumentsDirectory);
    const auto folder = co_await provider();
    co_return AttachmentDirectories{posix::normalizePath(posix::joinPath(folder, kAttachmentDirectoryName))};
}

void requireAttachmentDirectory(const std::string& path) {
    // An empty status means nothing is at the path, which goes on to the creation below.
    const auto status = posix::linkStatus(path);
    if (status && !posix::isDirectory(*status)) throw StateError("Attachment directory unavailable");
    posix::createDirectories(path);
}

QCoro::Task<std::string> ownedAttachmentDirectory(DocumentsProvider documents) {
    const auto directories = co_await resolveAttachmentDirectories(std::move(documents));
    requireAttachmentDirectory(directories.directory);
    co_return directories.directory;
}

std::string attachmentFileName(const std::string& ownerKey, const std::string& fileName,
                               AttachmentStorageDomain domain) {
    const std::string prefix = domain == AttachmentStorageDomain::group ? "g_" : "";
    return prefix + hexEncode(crypto::sha256(asBytes(ownerKey))) + "_" + cleanFileName(fileName);
}

// The state is shared with the running tasks, which hold their own pointers, so a run can finish
// after this object is gone.
AttachmentStoragePreparation::AttachmentStoragePreparation(Current current, Resolver resolver)
    : m_state(std::make_shared<State>()) {
    m_state->current = std::move(current);
    m_state->resolver = resolver ? std::move(resolver) : Resolver([] { return resolveAttachmentDirectories(); });
}

QCoro::Task<std::string> AttachmentStoragePreparation::directory() {
    auto result = prepared(m_state);
    co_return co_await result;
}

SharedResult<AttachmentDirectories> AttachmentStoragePreparation::resolve(const std::shared_ptr<State>& state) {
    return cachedFlight(state->directories.result, state->directories.generation,
                        [state](std::uint64_t generation) { return runResolution(state, generation); });
}

// Cached apart from the resolution: when creating the directory fails, only this result is
// forgotten, and the next call reuses the resolved path. After a success the path is answered from
// the cache without asking current or touching the disk again.
SharedResult<std::string> AttachmentStoragePreparation::prepared(const std::shared_ptr<State>& state) {
    return cachedFlight(state->prepared.result, state->prepared.generation,
                        [state](std::uint64_t generation) { return runPreparation(state, generation); });
}

QCoro::Task<AttachmentDirectories> AttachmentStoragePreparation::runResolution(std::shared_ptr<State> state,
                                                                               std::uint64_t generation) {
    try {
        co_return co_await state->resolver();
    } catch (...) {
        if (state->directories.generation == generation) state->directories.result.reset();
        throw;
    }
}

QCoro::Task<std::string> AttachmentStoragePreparation::runPreparation(std::shared_ptr<State> state,
                                                                      std::uint64_t generation) {
    try {
        requireCurrent(state->current);
        auto resolution = resolve(state);
        const auto directories = co_await resolution;
        // The store may have closed while the resolution was awaited; checking again here keeps a
        // retired preparation from creating the directory.
        requireCurrent(state->current);
        requireAttachmentDirectory(directories.directory);
        requireCurrent(state->current);
        co_return directories.directory;
    } catch (...) {
        if (state->prepared.generation == generation) state->prepared.result.reset();
        throw;
    }
}

}  // namespace ulvox
