/*
 * Opens the dialogs about attachments and turns their answers into results. The notices share one
 * helper, which asks `shown` before opening anything. The large-file flow chains consent,
 * acceptance and, after a failure, a notice, and asks `shown` again between these steps. The class
 * at the end adapts the coroutines to the controller's calls: notices are started as owned tasks,
 * while the video question is awaited by its caller.
 */
#include "ulvoxen_app/screens/conversation/attachment_notices.h"

#include <exception>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QMimeDatabase>
#include <QVariantMap>

#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/kit/alert_dialog.h"
#include "ulvoxen_app/utils/attachment_labels.h"

namespace ulvox {
namespace {

// English stands in when the interface has no locale set.
AppLocalizations uiTexts(const AppUi& ui) {
    return lookupAppLocalizations(ui.locale().value_or(LocaleCode::parse(u"en")));
}

// An empty `shown` counts as not shown. Title and text are taken by value so that the coroutine
// frame owns them, whatever happens to the caller's strings.
QCoro::Task<void> showNotice(AppUi& ui, ScreenShown shown, QString title, QString text) {
    if (!shown || !shown()) co_return;
    const auto texts = uiTexts(ui);
    std::vector<AlertAction> actions{{QStringLiteral("close"), texts.close()}};
    auto showing = showAlertDialogBox(ui, std::move(title), std::move(text), std::move(actions));
    co_await showing;
}

}  // namespace

QCoro::Task<void> showAttachmentLimitNotice(AppUi& ui, ScreenShown shown, std::int64_t bytes) {
    const auto texts = uiTexts(ui);
    auto showing = showNotice(ui, std::move(shown), texts.fileNeedsFastLinkTitle(), attachmentFastLinkLabel(bytes, texts));
    co_await showing;
}

QCoro::Task<void> showAttachmentProblemNotice(AppUi& ui, ScreenShown shown, QString text) {
    const auto texts = uiTexts(ui);
    auto showing = showNotice(ui, std::move(shown), texts.error(), std::move(text));
    co_await showing;
}

QCoro::Task<void> showImagePreparationNotice(AppUi& ui, ScreenShown shown) {
    const auto texts = uiTexts(ui);
    auto showing = showNotice(ui, std::move(shown), texts.error(), texts.imagePreparationFailed());
    co_await showing;
}

QCoro::Task<bool> confirmOriginalVideo(AppUi& ui) {
    const auto texts = uiTexts(ui);
    std::vector<AlertAction> actions{{QStringLiteral("cancel"), texts.cancel()},
                                     {QStringLiteral("send"), texts.sendMessageAction(), QStringLiteral("filled")}};
    auto asking = showAlertDialogBox(ui, texts.sendMessageAction(), texts.videoOriginalNotice(), std::move(actions));
    const std::optional<QString> answer = co_await asking;
    // An empty optional is unequal to any string, so a missing answer gives false, just as
    // "cancel" does.
    co_return answer == QStringLiteral("send");
}

bool isVideoFileName(const QString& fileName) {
    static const QMimeDatabase database;
    // MatchExtension judges by the name alone and reads no content, so the file need not exist on
    // this device: "clip.mp4" gives video/mp4 and true.
    return database.mimeTypeForFile(fileName, QMimeDatabase::MatchExtension).name().startsWith(QStringLiteral("video/"));
}

QCoro::Task<bool> askFileReceiveConsent(AppUi& ui, FileReceiveConsent consent) {
    const auto texts = uiTexts(ui);
    // The sender warning and the video note are passed as empty strings when they do not apply.
    const QVariantMap properties{
        {QStringLiteral("title"), texts.largeFileReceiveAction()},
        {QStringLiteral("fileName"), consent.fileName},
        {QStringLiteral("unverifiedText"), consent.senderVerified ? QString() : texts.contactNeedsInPerson()},
        {QStringLiteral("consentText"), texts.largeFileConsent(attachmentSizeLabel(consent.size, texts))},
        {QStringLiteral("videoText"), consent.video ? texts.videoOriginalNotice() : QString()},
        {QStringLiteral("cancelText"), texts.cancel()},
        {QStringLiteral("acceptText"), texts.largeFileReceiveAction()},
    };
    // Without a root there is nothing to push the dialog on, so the answer is no before the
    // navigator is looked up.
    if (!ui.root()) co_return false;
    Navigator& navigator = screensRootOf(ui).navigator();
    const auto pushed = navigator.push(RouteKind::dialog, QUrl(QString::fromLatin1(kFileReceiveConsentDialogUrl)),
                                       properties);
    if (!pushed) co_return false;
    // Ends at once when the navigator goes from under the dialog.
    auto closing = navigator.routeClosed(*pushed);
    const QVariant answer = co_await closing;
    // An invalid QVariant converts to an empty string, so closing without a value also counts as
    // no.
    co_return answer.toString() == QStringLiteral("yes");
}

QCoro::Task<void> runLargeFileReceive(AppUi& ui, LargeFileReceivePorts ports, LargeFileOffer offer,
                                      ScreenShown shown) {
    // When no identity port is set, the sender counts as unverified and the dialog gets the
    // warning text.
    FileReceiveConsent consent{offer.fileName, offer.fileSize, isVideoFileName(offer.fileName),
                               ports.hasVerifiedIdentity && ports.hasVerifiedIdentity(offer.fromDeviceId)};
    auto asking = askFileReceiveConsent(ui, std::move(consent));
    const bool yes = co_await asking;
    // Unlike in showNotice, `shown` must hold a callable here. A yes that arrives after the screen
    // has gone accepts nothing.
    if (!yes || !shown()) co_return;
    // co_await is not allowed inside a catch handler, so the handlers record the text here and the
    // dialog is awaited after them.
    std::optional<QString> failure;
    const auto texts = uiTexts(ui);
    try {
        auto accepting = ports.acceptLargeFile(offer.uniqueId);
        co_await accepting;
    } catch (const AttachmentSpaceException& shortage) {
        failure = shortage.measured()
                      ? attachmentSpaceLabel(shortage.neededBytes(), shortage.freeBytes(), texts)
                      : texts.largeFileSpaceError();
    } catch (const std::exception& error) {
        qWarning("Large file acceptance failed: %s", error.what());
        failure = texts.error_generic();
    }
    if (!failure || !shown()) co_return;
    auto showing = showNotice(ui, shown, texts.error(), *failure);
    co_await showing;
}

ConversationNoticeDialogs::ConversationNoticeDialogs(std::shared_ptr<AppUi> ui) : m_ui(std::move(ui)) {}

ConversationNoticeDialogs::~ConversationNoticeDialogs() = default;

void ConversationNoticeDialogs::attachmentProblem(const QString& text) {
    // The task captures this shared pointer instead of `this`. The `shown` callback carries a copy
    // into the coroutine, which keeps the AppUi behind the plain reference alive while the dialog
    // is open.
    const auto ui = m_ui;
    m_tasks.start([ui, text]() { return showAttachmentProblemNotice(*ui, [ui] { return ui->hasContext(); }, text); },
                  "attachment problem notice");
}

void ConversationNoticeDialogs::imagePreparationProblem() {
    const auto ui = m_ui;
    m_tasks.start([ui]() { return showImagePreparationNotice(*ui, [ui] { return ui->hasContext(); }); },
                  "image preparation notice");
}

void ConversationNoticeDialogs::attachmentLimit(std::int64_t bytes) {
    const auto ui = m_ui;
    m_tasks.start([ui, bytes]() { return showAttachmentLimitNotice(*ui, [ui] { return ui->hasContext(); }, bytes); },
                  "attachment limit notice");
}

QCoro::Task<bool> ConversationNoticeDialogs::confirmOriginalVideo() {
    if (!m_ui->hasContext()) co_return false;
    // The qualified name is needed: inside the class, the unqualified one finds this member and
    // not the free function.
    auto asking = ulvox::confirmOriginalVideo(*m_ui);
    const bool yes = co_await asking;
    co_return yes;
}

}  // namespace ulvox
