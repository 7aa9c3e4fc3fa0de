// XDG base directories of the application.
#include "ulvoxen_app/kernel/platform/application_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"

namespace ulvox {
namespace {

std::optional<std::string> processVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> absoluteVariable(const ApplicationFolders::Environment& environment, const char* name) {
    auto value = environment(name);
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return value;
}

std::string homeFolder(const ApplicationFolders::Environment& environment) {
    if (auto home = absoluteVariable(environment, "HOME")) return *home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    throw StateError("Home folder unavailable");
}

}  // namespace

std::string ApplicationFolders::databaseDirectory() const { return posix::joinPath(data, "databases"); }

ApplicationFolders ApplicationFolders::fromEnvironment(const Environment& given) {
    const Environment environment = given ? given : Environment(&processVariable);
    auto base = [&](const char* variable, const char* fallback) {
        if (auto value = absoluteVariable(environment, variable)) return *value;
        return posix::joinPath(homeFolder(environment), fallback);
    };
    ApplicationFolders folders;
    folders.data = posix::normalizePath(posix::joinPath(base("XDG_DATA_HOME", ".local/share"), kFolderName));
    folders.cache = posix::normalizePath(posix::joinPath(base("XDG_CACHE_HOME", ".cache"), kFolderName));
    if (auto runtime = absoluteVariable(environment, "XDG_RUNTIME_DIR")) {
        folders.runtime = posix::normalizePath(posix::joinPath(*runtime, kFolderName));
    }
    return folders;
}

}  // namespace ulvox
