#include "shell/local_media_handler.h"

#include <fcntl.h>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"

namespace ulvox {
namespace {

bool isFolder(const std::string& path) {
    const auto status = posix::linkStatus(path);
    return status && posix::isDirectory(*status);
}

std::string cacheTagText() {
    return std::string(LocalMediaHandler::kCacheTagSignature) +
           "\n# This file is a cache directory tag created by Ulvoxen: its monitor recordings stay out of backups."
           "\n# For information about cache directory tags see https://bford.info/cachedir/\n";
}

}  // namespace

void LocalMediaHandler::install(PlatformChannels& channels) {
    channels.setNativeHandler(kChannel, [this](std::string method, Value arguments) {
        return handle(std::move(method), std::move(arguments));
    });
}

QCoro::Task<Value> LocalMediaHandler::handle(std::string method, Value arguments) {
    if (method == "protectRecordings") co_return protectRecordings(arguments);
    throw MissingPluginException(kChannel, method);
}

Value LocalMediaHandler::protectRecordings(const Value& arguments) const {
    const auto* version = arguments["version"].integer();
    const auto* path = arguments["path"].text();
    if (version == nullptr || *version != 1 || path == nullptr || path->empty() || path->front() != '/' ||
        path->find('\0') != std::string::npos) {
        throw PlatformException("invalid-arguments", "protectRecordings needs version 1 and an absolute path");
    }
    // The recordings folder itself, an account's folder in it, or a
    // recording's folder in that.
    std::string folder = posix::normalizePath(*path);
    int levels = 0;
    while (posix::lastSegment(folder) != kRecordingsFolderName) {
        if (++levels > 2 || folder == "/") {
            throw PlatformException("invalid-arguments", "protectRecordings needs a recordings folder");
        }
        folder = posix::parentPath(folder);
    }
    if (!isFolder(folder) || !isFolder(*path)) {
        throw PlatformException("unavailable", "The recordings folder is unavailable");
    }
    const auto tag = posix::joinPath(folder, kCacheTagName);
    const auto status = posix::linkStatus(tag);
    if (status && !posix::isRegularFile(*status)) {
        throw PlatformException("unavailable", "The recordings folder's cache tag is not a file");
    }
    if (!status) {
        try {
            // Written whole under another name first: a tag cut short by a
            // crash would not carry the signature.
            const auto part = tag + ".part";
            posix::removeFile(part);
            auto file = posix::openFile(part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
            file.writeAt(asBytes(cacheTagText()), 0);
            file.sync();
            file.close();
            posix::renameFile(part, tag);
            posix::synchronizeDirectory(folder);
        } catch (const FileSystemError& error) {
            throw PlatformException("unavailable", std::string("The cache tag cannot be written: ") + error.what());
        }
    }
    ValueMap answer;
    answer.append("version", 1);
    answer.append("path", *path);
    answer.append("excluded", true);
    return Value(std::move(answer));
}

}  // namespace ulvox
