// Keeping recordings out of device backups: the owner of the recording
// files asks for it on the account directory and on every new recording
// directory. AppleRecordingBackupPolicy asks the native shell over
// "fr.korvaldi.ulvoxen/local_media" ("protectRecordings") and accepts only
// an answer that repeats the path and says it is excluded.
#pragma once

#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/kernel/platform/platform_channels.h"

namespace ulvox {

class RecordingDirectoryProtection {
public:
    virtual ~RecordingDirectoryProtection() = default;
    virtual QCoro::Task<void> protect(std::string path) = 0;
};

class AppleRecordingBackupPolicy final : public RecordingDirectoryProtection {
public:
    static constexpr const char* kChannel = "fr.korvaldi.ulvoxen/local_media";
    static constexpr const char* kMethod = "protectRecordings";

    explicit AppleRecordingBackupPolicy(PlatformChannels& channels) : m_channel(channels, kChannel) {}

    // StateError "Recording backup exclusion unavailable" for any other
    // answer; a failure of the call itself passes unchanged.
    QCoro::Task<void> protect(std::string path) override;

private:
    MethodChannel m_channel;
};

}  // namespace ulvox
