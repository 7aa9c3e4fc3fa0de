// What the messages controller asks of services that are not at hand in
// this tree: the conversation screens' notices, the notifications of
// incoming private messages, and the voice-note recorder. Each is read from
// the registry under its own role; a missing one is simply not called.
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

// FIXME: stands in for the conversation screens' helpers; the conversation
// screen registers its own helpers under this role once it exists.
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

// FIXME: stands in for the platform's image and file pickers and for the
// transport service's secure-transport answer; the conversation screen
// registers the pickers under this role once it exists.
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

// FIXME: stands in for the notification controller's private-message
// notices; the notification controller takes this role once it offers the
// in-app attention signal and the SOS notice sync.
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

// FIXME: stands in for the audio recording service, the one owner of the
// microphone; once it lands, a small adapter over its direct voice-note
// operations registers under this role.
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
