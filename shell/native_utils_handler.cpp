// The Linux answers on "com.ulvoxen/native_utils".
#include "shell/native_utils_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/kernel/platform/background_work.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"

namespace ulvox {
namespace {

// The reference points into `value`, so it is good only while the caller's arguments live. Null or
// a value of another kind is refused before a key file is written.
const Bytes& nativeUtilsBytes(const Value& value) {
    const Bytes* bytes = value.bytes();
    if (bytes == nullptr) throw PlatformException("invalid-arguments", "Expected bytes");
    return *bytes;
}

// A missing name, one that is not text and one that fails the check all end as "invalid-slot".
std::string nativeUtilsSlot(const Value& arguments) {
    const std::string* slot = arguments["slot"].text();
    if (slot == nullptr || !NativeKeyFiles::isValidSlot(*slot)) {
        throw PlatformException("invalid-slot", "Invalid deferred prekey slot");
    }
    return *slot;
}

Value nativeUtilsOptionalBytes(std::optional<Bytes> bytes) {
    if (!bytes) return Value();
    return Value(std::move(*bytes));
}

// Owner-only mode on a regular file, through a descriptor that never
// followed a link.
void narrowHistoryFile(const std::string& path) {
    // This look at the path passes over links, folders and missing entries, but the entry can
    // change before it is opened. The type is therefore checked again on the descriptor, and the
    // mode is set through that same descriptor.
    const auto status = posix::linkStatus(path);
    if (!status || !posix::isRegularFile(*status)) return;
    // O_NOFOLLOW makes the open fail on a link put there meanwhile; O_NONBLOCK keeps it from
    // waiting for a writer if the entry has become a pipe.
    const auto file = posix::openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!posix::isRegularFile(file.status())) return;
    file.setMode(0600);
}

bool isHistoryFileName(const std::string& name) {
    static constexpr const char* kHistoryFiles[] = {"ulvoxen.db", "ulvoxen-protected.db"};
    for (const char* base : kHistoryFiles) {
        const std::string prefix(base);
        // A prefix match takes in the files a database keeps beside itself: "ulvoxen.db-wal"
        // begins with "ulvoxen.db" and is narrowed too.
        if (name.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

}  // namespace

// `m_keyFiles` is built from `m_folders.data`, as `folders` has been moved from by then;
// `m_folders` must stay declared before it.
NativeUtilsHandler::NativeUtilsHandler(ApplicationFolders folders)
    : m_folders(std::move(folders)), m_keyFiles(posix::joinPath(m_folders.data, kKeyFolderName)) {}

void NativeUtilsHandler::install(PlatformChannels& channels) {
    channels.setNativeHandler(kNativeUtilsChannel, [this](std::string method, Value arguments) {
        return handle(std::move(method), std::move(arguments));
    });
}

void NativeUtilsHandler::protectHistoryDatabases(const std::string& databaseDirectory) {
    posix::createDirectories(databaseDirectory);
    const auto protectedFolder = posix::joinPath(databaseDirectory, kProtectedHistoryName);
    auto status = posix::linkStatus(protectedFolder);
    if (!status) {
        posix::createDirectories(protectedFolder);
        // Looked up again because `status` is still empty from before the folder was made, and the
        // check below would refuse it.
        status = posix::linkStatus(protectedFolder);
    }
    // The database folder's own files are narrowed before the protected folder is judged, so they
    // get 0600 even when the method returns early below.
    for (const auto& name : posix::listDirectory(databaseDirectory)) {
        if (isHistoryFileName(name)) narrowHistoryFile(posix::joinPath(databaseDirectory, name));
    }
    if (!status || !posix::isDirectory(*status)) {
        qCWarning(lcPlatform) << "the protected history folder is not a folder";
        return;
    }
    if (::chmod(protectedFolder.c_str(), 0700) != 0) {
        throw FileSystemError("Cannot protect directory", protectedFolder, errno);
    }
    for (const auto& name : posix::listDirectory(protectedFolder)) {
        narrowHistoryFile(posix::joinPath(protectedFolder, name));
    }
}

Value NativeUtilsHandler::answer(const std::string& method, const Value& arguments) const {
    if (method == "readHistoryKeyFile") return nativeUtilsOptionalBytes(m_keyFiles.readHistoryKey());
    if (method == "storeHistoryKeyFile") {
        // Here the arguments are the bytes themselves; storing a slot takes a map with "slot" and
        // "bytes".
        m_keyFiles.storeHistoryKey(nativeUtilsBytes(arguments));
        return Value();
    }
    if (method == "readDeferredPrekeyFile") {
        return nativeUtilsOptionalBytes(m_keyFiles.readSlot(nativeUtilsSlot(arguments)));
    }
    if (method == "storeDeferredPrekeyFile") {
        const auto slot = nativeUtilsSlot(arguments);
        m_keyFiles.storeSlot(slot, nativeUtilsBytes(arguments["bytes"]));
        return Value();
    }
    if (method == "removeDeferredPrekeyFile") {
        m_keyFiles.removeSlot(nativeUtilsSlot(arguments));
        return Value();
    }
    if (method == "prepareDeferredPrekeyFiles") {
        // Failure is answered with null, not with false: the application sees either true or null.
        if (!m_keyFiles.prepareSlots()) return Value();
        return Value(true);
    }
    if (method == "eraseDeferredPrekeyFiles") {
        m_keyFiles.eraseSlots();
        return Value();
    }
    if (method == "eraseLocalPrivateKeyDirectories") {
        m_keyFiles.eraseAll();
        return Value();
    }
    if (method == "protectHistoryDatabases") {
        protectHistoryDatabases(m_folders.databaseDirectory());
        return Value();
    }
    if (method == "privateTemporaryDirectory") {
        // Only the application's own runtime folder; the bare runtime folder
        // and the system's temporary folder are shared with other programs.
        if (m_folders.runtime.empty()) return Value();
        posix::createDirectories(m_folders.runtime);
        if (::chmod(m_folders.runtime.c_str(), 0700) != 0) {
            throw FileSystemError("Cannot protect directory", m_folders.runtime, errno);
        }
        return Value(m_folders.runtime);
    }
    throw MissingPluginException(kNativeUtilsChannel, method);
}

QCoro::Task<Value> NativeUtilsHandler::handle(std::string method, Value arguments) {
    if (method == "storeDeferredPrekeyFile" || method == "readDeferredPrekeyFile" ||
        method == "removeDeferredPrekeyFile") {
        // Refused before anything touches a path.
        nativeUtilsSlot(arguments);
    }
    // The work owns its copies of the method name and arguments, but it reaches the key files
    // through `this`, so the handler must live until the work has ended.
    auto work = runInBackgroundFor("native utils", [this, method, arguments = std::move(arguments)] {
        try {
            return answer(method, arguments);
        } catch (const PlatformException&) {
            // Passed on as it is, so that "invalid-arguments" or "invalid-slot" keeps its code
            // instead of becoming "unavailable" below.
            throw;
        } catch (const MissingPluginException&) {
            throw;
        } catch (const Error& error) {
            qCWarning(lcPlatform) << "native utils" << method.c_str() << "failed:" << error.what();
            throw PlatformException("unavailable", error.what());
        }
    });
    Value result = co_await work;
    co_return result;
}

}  // namespace ulvox
