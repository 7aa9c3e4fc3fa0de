// The dialogs between a user and a file too big for the ordinary path: the
// receiver's consent to a large file (and the "Receive file" action's flow
// around it), the question before an original video is sent, and the
// notices that say why an attachment cannot go. A notice asked for a screen
// that is no longer shown shows nothing and completes at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QCoroFwd>
#include <QString>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/screens/messages/conversation_ports.h"

namespace ulvox {

class AppUi;

inline constexpr const char* kFileReceiveConsentDialogUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Conversation/FileReceiveConsentDialog.qml";

using ScreenShown = std::function<bool()>;

QCoro::Task<void> showAttachmentLimitNotice(AppUi& ui, ScreenShown shown, std::int64_t bytes);
QCoro::Task<void> showAttachmentProblemNotice(AppUi& ui, ScreenShown shown, QString text);
QCoro::Task<void> showImagePreparationNotice(AppUi& ui, ScreenShown shown);
// True only when the user chose to send; a dismissed dialog is a no.
QCoro::Task<bool> confirmOriginalVideo(AppUi& ui);

// What the consent dialog shows of the offered file.
struct FileReceiveConsent {
    QString fileName;
    std::int64_t size = 0;
    // Its media type, looked up from the name, begins "video/".
    bool video = false;
    bool senderVerified = false;
};
// The media type of a file name begins "video/".
bool isVideoFileName(const QString& fileName);
// True only for the filled "Receive file"; dismissing it counts as no.
QCoro::Task<bool> askFileReceiveConsent(AppUi& ui, FileReceiveConsent consent);

// What the "Receive file" action needs of the messaging: acceptance of the
// file (AttachmentSpaceException when storage is short) and whether its
// sender's identity is verified.
struct LargeFileReceivePorts {
    std::function<QCoro::Task<void>(std::string uniqueId)> acceptLargeFile;
    std::function<bool(const std::string& deviceId)> hasVerifiedIdentity;
};
struct LargeFileOffer {
    std::string uniqueId;
    std::string fromDeviceId;
    QString fileName;
    std::int64_t fileSize = 0;
};
// The action's flow: consent, acceptance, and the error dialog when the
// acceptance fails while the action is shown ("Not enough free storage..."
// for a lack of space, with the space needed and free when the check measured
// them; the generic text otherwise). `shown` is asked after
// every wait.
QCoro::Task<void> runLargeFileReceive(AppUi& ui, LargeFileReceivePorts ports, LargeFileOffer offer, ScreenShown shown);

// The conversation's notices as the messages controller reaches them: its
// dialogs over the graph's AppUi, shown while a screen is mounted.
class ConversationNoticeDialogs final : public ConversationNotices {
public:
    explicit ConversationNoticeDialogs(std::shared_ptr<AppUi> ui);
    ~ConversationNoticeDialogs() override;
    void attachmentProblem(const QString& text) override;
    void imagePreparationProblem() override;
    void attachmentLimit(std::int64_t bytes) override;
    QCoro::Task<bool> confirmOriginalVideo() override;

private:
    std::shared_ptr<AppUi> m_ui;
    TaskOwner m_tasks;
};

}  // namespace ulvox
