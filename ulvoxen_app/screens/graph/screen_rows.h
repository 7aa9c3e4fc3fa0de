// The rows of the service graph whose objects live in the screens' layer:
// the notification controller (with what the graph hands it), the dates and
// settings controllers, and the messages controller with the voice-note
// recorder it records through. The shell builds ServiceGraphScreens here and
// hands it to the graph builder.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvoxen_app/transport_service/ports/graph_screens_ports.h"
#include "ulvoxen_app/screens/messages/conversation_ports.h"

namespace ulvox {

class BitchatPrivateSource;

class AppUi;
class AudioRecordingService;
class LocalNotifications;
class PlatformAttentionFeedback;
class PlatformNotificationActionBridge;
class TimerFactory;
struct NotificationControllerEnvironment;

// The direct voice notes of the audio recording service, the one owner of
// the microphone, as the messages controller records them.
class AudioVoiceNoteRecorder final : public VoiceNoteRecorder {
public:
    explicit AudioVoiceNoteRecorder(std::weak_ptr<AudioRecordingService> audio) : m_audio(std::move(audio)) {}

    // False while the microphone is leased or without the service.
    QCoro::Task<bool> startRecording() override;
    QCoro::Task<std::optional<std::string>> stopRecording() override;
    void cancelRecording() override;

private:
    std::weak_ptr<AudioRecordingService> m_audio;
};

// The platform side of the notification controller; all must outlive the
// graphs built.
struct ScreenRowsPlatform {
    LocalNotifications* notifications = nullptr;
    PlatformNotificationActionBridge* bridge = nullptr;
    PlatformAttentionFeedback* attention = nullptr;
    TimerFactory* timers = nullptr;
};

// Where a tapped notification leads, over the root navigator of the ui:
// content counts as visible only while the ui shows it and the navigator
// has a current route; the devices action closes every route down to the
// first one (the home) and turns the home to the people around; a target
// screen is pushed as a page, and the devices target closes down to the
// home. A Bitchat private notification opens the private page over
// `bitchatSources` (the page without a runtime when none). Screens not built
// yet open as pages naming themselves.
void joinNotificationNavigation(NotificationControllerEnvironment& environment, std::weak_ptr<AppUi> ui,
                                std::function<std::unique_ptr<BitchatPrivateSource>()> bitchatSources = {});

// What a tapped notification may open, read at the tap: the conversation
// state and the lists the rules below ask.
struct NotificationOpenSources {
    struct Group {
        std::string id;
        bool accepted = false;
        std::vector<std::string> joined;
    };
    std::function<bool(const std::string& deviceId)> hasConversationConsent;
    std::function<bool(const std::string& deviceId)> blacklisted;
    std::function<bool(const std::string& deviceId)> showsProfile;
    // The devices of the people list and those a conversation can be had
    // with; none before the devices controller is registered.
    std::function<std::vector<std::string>()> listedDevices;
    std::function<std::vector<Group>()> groups;
    std::function<std::optional<std::string>()> localDeviceId;
    std::function<bool(const std::string& groupId)> groupVisible;
};

// A chat opens with conversation consent, unblocked and with its profile
// shown; a chat whose device is not listed opens the home instead; a group
// opens when it is accepted, this device is a joined member and its screen
// is not showing already. A source that is absent answers no.
void joinNotificationOpenRules(NotificationControllerEnvironment& environment, NotificationOpenSources sources);

// The four screens' rows; the loading rows stay with the start-up screens.
// ArgumentError without the notifications, the bridge or the timers.
ServiceGraphScreens screenControllerRows(ScreenRowsPlatform platform);

}  // namespace ulvox
