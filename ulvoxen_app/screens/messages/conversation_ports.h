// What the messages controller asks of the libraries beside and above it:
// the conversation screens' notices and pickers, the notifications of
// incoming private messages, and the voice-note recorder. The screens' rows
// of the service graph register each under its own role, so that the
// messages library depends on none of them; a missing one is simply not
// called.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QString>
#include <QVariant>

#include "ulvox_async/shared_result.h"

class QQmlEngine;
class QQuickWindow;

namespace ulvox {

struct Device;
struct Message;

// Opens the one-to-one conversation screen for a device; the screens'
// rows register the conversation screen's library under this role, so the
// lists below it open conversations without depending on it.
class ConversationScreens {
public:
    virtual ~ConversationScreens() = default;
    // The pushed route's result; nothing when no screen could be pushed.
    virtual std::optional<SharedResult<QVariant>> openConversation(const Device& device) = 0;
};

// The conversation screens' notices and the video question, shown as the
// conversation library's dialogs over the graph's user interface
// (ConversationNoticeDialogs).
class ConversationNotices {
public:
    virtual ~ConversationNotices() = default;
    // The attachment problem notice with one of its catalogue texts.
    virtual void attachmentProblem(const QString& text) = 0;
    virtual void imagePreparationProblem() = 0;
    // The notice that a file of `bytes` needs a fast file route.
    virtual void attachmentLimit(std::int64_t bytes) = 0;
    // Asks whether to send a video as it is; true only for a yes.
    virtual QCoro::Task<bool> confirmOriginalVideo() = 0;
};

// A file the user picked: its path and the name to send it under.
struct PickedConversationFile {
    std::string path;
    std::string name;
};

enum class ConversationImageSource { camera, gallery };

// The image and file pickers of the window that opens them and the
// transport's answer whether a contact is reached securely
// (QuickConversationPickers of the conversation screen); the Bitchat rooms
// and the private rooms pick their pictures through it too.
class ConversationPickers {
public:
    virtual ~ConversationPickers() = default;
    // None when the user cancelled.
    virtual QCoro::Task<std::optional<PickedConversationFile>> pickImage(ConversationImageSource source) = 0;
    // Empty when the user cancelled.
    virtual QCoro::Task<std::vector<PickedConversationFile>> pickFiles() = 0;
    // Whether the transport reaches the contact over a secure transport.
    virtual bool usesSecureTransport(const std::string& deviceId) const = 0;
    // The engine and window of the screen that opens the next picker; the
    // pickers that need no window ignore it.
    virtual void setWindow(QQmlEngine*, QQuickWindow*) {}
};

// The notification controller's notices of incoming private messages, its
// in-app attention signal and its sync of a private SOS's notice; registered
// only while a notification controller is.
class PrivateMessageNotifier {
public:
    virtual ~PrivateMessageNotifier() = default;
    // The in-app attention signal for a message that is on screen.
    virtual void foregroundMessage(const std::string& uniqueId, bool sos) = 0;
    virtual QCoro::Task<void> syncPrivateSos(Message message) = 0;
    virtual void showFileTransferNotification(const std::string& senderName, const std::string& fileName) = 0;
    virtual void showChatReceivedNotification(const std::string& senderName, const std::string& text,
                                              const std::string& appUser, const std::string& deviceId,
                                              std::optional<std::int64_t> express, const std::string& uniqueId,
                                              bool sos) = 0;
};

// The direct voice notes of the audio recording service, the one owner of
// the microphone (AudioVoiceNoteRecorder of the screens' rows).
class VoiceNoteRecorder {
public:
    virtual ~VoiceNoteRecorder() = default;
    // False when the recording could not start (no permission, busy).
    virtual QCoro::Task<bool> startRecording() = 0;
    // The recorded file's path; none when nothing was recorded.
    virtual QCoro::Task<std::optional<std::string>> stopRecording() = 0;
    // Stops and discards a recording; never waited for.
    virtual void cancelRecording() = 0;
};

}  // namespace ulvox
