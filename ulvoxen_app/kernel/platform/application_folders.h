// The folders the application owns on Linux, after the XDG base directory
// rules: data in $XDG_DATA_HOME (default ~/.local/share), cache in
// $XDG_CACHE_HOME (default ~/.cache) and runtime files in $XDG_RUNTIME_DIR,
// each joined with the application's own folder name. A relative value of
// one of these variables is ignored, as the rules require.
//
// What other platforms call the application support and documents folders
// are both the application's own data folder here: the user's Documents
// folder is shared with other programs, and the application only keeps, and
// a reset only ever empties, folders that it owns.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace ulvox {

struct ApplicationFolders {
    static constexpr const char* kFolderName = "ulvoxen";

    using Environment = std::function<std::optional<std::string>(const char* name)>;

    // From the process environment (or the one given, for tests). The home
    // folder comes from $HOME, else from the user database.
    static ApplicationFolders fromEnvironment(const Environment& environment = {});

    std::string data;
    std::string cache;
    // Empty when the session has no runtime folder.
    std::string runtime;

    const std::string& applicationSupport() const { return data; }
    const std::string& documents() const { return data; }
    // The folder of the history databases, "databases" in the data folder.
    std::string databaseDirectory() const;
};

}  // namespace ulvox
