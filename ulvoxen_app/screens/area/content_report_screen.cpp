/*
 * Lets the conversations open the report dialog without knowing its QML: the reporter packs the
 * content into the property map the dialog reads and waits until the dialog has been shown. It
 * holds the interface weakly, so a reporter may outlive it.
 */
#include "ulvoxen_app/screens/area/content_report_screen.h"

#include <QCoroTask>
#include <QUrl>

#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/kernel/app_ui.h"

namespace ulvox {

QVariantMap reportedContentMap(const ReportedContent& content, const std::string& kind, const std::string& authorId,
                               bool anonymous) {
    // The alias is the content's own author id, while authorId is the one a mute applies to. No
    // "notice" key is set, so the dialog treats this as a notice only if it is also given a board.
    return {{QStringLiteral("id"), QString::fromStdString(content.id)},
            {QStringLiteral("text"), QString::fromStdString(content.text)},
            {QStringLiteral("authorName"), QString::fromStdString(content.author.name)},
            {QStringLiteral("authorAlias"), QString::fromStdString(content.author.id)},
            {QStringLiteral("authorId"), QString::fromStdString(authorId)},
            {QStringLiteral("anonymous"), anonymous},
            {QStringLiteral("kind"), QString::fromStdString(kind)}};
}

namespace {

class DialogContentReporter final : public ContentReporter {
public:
    explicit DialogContentReporter(std::weak_ptr<AppUi> ui) : m_ui(std::move(ui)) {}

    QCoro::Task<void> showContentReport(ReportedContent content, std::string context,
                                        std::string authorDeviceId) override {
        const std::shared_ptr<AppUi> ui = m_ui.lock();
        // With the interface gone the request ends quietly, without an error to the caller.
        // Otherwise the local pointer holds the interface until the dialog's coroutine completes.
        if (!ui) co_return;
        auto showing = ui->showDialog(QUrl(QString::fromLatin1(kContentReportDialogUrl)),
                                      {{QStringLiteral("content"), reportedContentMap(content, context, authorDeviceId)}});
        co_await std::move(showing);
    }

private:
    std::weak_ptr<AppUi> m_ui;
};

}  // namespace

std::shared_ptr<ContentReporter> makeContentReporter(std::weak_ptr<AppUi> ui) {
    return std::make_shared<DialogContentReporter>(std::move(ui));
}

}  // namespace ulvox
