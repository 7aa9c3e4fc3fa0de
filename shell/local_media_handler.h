// The Linux shell's answers on "fr.korvaldi.ulvoxen/local_media":
//   - "protectRecordings" {"version": 1, "path"}: keeps the monitor
//     recordings out of backups. Linux has no per-file backup flag; backup
//     tools (tar --exclude-caches, borg, restic, duplicity and others) skip
//     a folder that holds a cache directory tag, so the "UlvoxenRecordings"
//     folder at or above the path gets a CACHEDIR.TAG. Nothing is written
//     inside a recording's own folder, whose content the application
//     checks. Answers {"version": 1, "path", "excluded": true}.
// The capture and recording indicators have no Linux answer yet: their
// methods fail as a missing implementation does.
#pragma once

#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/value.h"

namespace ulvox {

class PlatformChannels;

class LocalMediaHandler {
public:
    static constexpr const char* kChannel = "fr.korvaldi.ulvoxen/local_media";
    static constexpr const char* kRecordingsFolderName = "UlvoxenRecordings";
    static constexpr const char* kCacheTagName = "CACHEDIR.TAG";
    static constexpr const char* kCacheTagSignature = "Signature: 8a477f597d28d172789f06886806bc55";

    void install(PlatformChannels& channels);

    // One call. PlatformException "invalid-arguments" for arguments of the
    // wrong kind or a path outside a recordings folder, "unavailable" when
    // the folder is missing, is not a folder, or the tag cannot be written;
    // MissingPluginException for every other method.
    QCoro::Task<Value> handle(std::string method, Value arguments);

private:
    Value protectRecordings(const Value& arguments) const;
};

}  // namespace ulvox
