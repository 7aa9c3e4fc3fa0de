// The Linux shell's answers on "fr.korvaldi.ulvoxen/local_media":
//   - "protectRecordings" {"version": 1, "path"}: keeps the monitor
//     recordings out of backups. Linux has no per-file backup flag; backup
//     tools (tar --exclude-caches, borg, restic, duplicity and others) skip
//     a folder that holds a cache directory tag, so the "UlvoxenRecordings"
//     folder at or above the path gets a CACHEDIR.TAG. Nothing is written
//     inside a recording's own folder, whose content the application
//     checks. Answers {"version": 1, "path", "excluded": true}.
//   - the capture and recording indicator, over the desktop's notification
//     service, when the handler is given one: "present" shows a resident
//     notification with the title, the text and a Stop action and answers
//     true once shown; "state", "active" and "capture" answer whether that
//     notification still shows for the binding ({"token", "account"});
//     "recording" adds ("on" true) or removes the recording line and
//     answers whether the notification shows it; "recordingCapabilities"
//     answers 2 (the line says whether video is recorded, from the text the
//     application gives); "release" closes it. Stop, or the user closing
//     the notification, sends "stop" with the binding to the application.
//     One indicator shows at a time: a presentation for another binding
//     replaces it. Without a notification service these methods fail as a
//     missing implementation does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QMetaObject>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

class FreedesktopNotifications;
class PlatformChannels;

class LocalMediaHandler {
public:
    static constexpr const char* kStopAction = "stop";
    static constexpr std::int64_t kRecordingCapabilities = 2;
    // Texts longer than this are cut: the desktop shows a few lines anyway.
    static constexpr std::size_t kMaxTextBytes = 1024;

    LocalMediaHandler() = default;
    // The notifications must outlive the handler.
    explicit LocalMediaHandler(FreedesktopNotifications& notifications);
    ~LocalMediaHandler();
    LocalMediaHandler(const LocalMediaHandler&) = delete;
    LocalMediaHandler& operator=(const LocalMediaHandler&) = delete;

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

    // The binding of the indicator shown now, if any.
    std::optional<std::string> shownToken() const;

private:
    struct Indicator {
        std::string token;
        std::string account;
        std::string title;
        std::string body;
        std::string stop;
        std::string stopping;
        std::optional<std::string> recordingLine;
        std::uint32_t serverId = 0;
        bool stopSent = false;
    };

    Value protectRecordings(const Value& arguments) const;
    QCoro::Task<Value> present(Value arguments);
    QCoro::Task<Value> recording(Value arguments);
    QCoro::Task<Value> release(Value arguments);
    bool showsFor(const Value& arguments) const;
    QCoro::Task<bool> redraw();
    void onAction(std::uint32_t serverId, const QString& action);
    void onClosed(std::uint32_t serverId);
    void sendStop(bool stillShown);

    FreedesktopNotifications* m_notifications = nullptr;
    PlatformChannels* m_channels = nullptr;
    std::optional<Indicator> m_indicator;
    QMetaObject::Connection m_actionConnection;
    QMetaObject::Connection m_closedConnection;
    TaskOwner m_tasks;
};

}  // namespace ulvox
