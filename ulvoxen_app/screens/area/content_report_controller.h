// ContentReportController: the report dialog, for area posts and notices
// and for the messages of the conversations. A report hides the content on
// this device (and, with the box ticked, mutes its author); public content
// is also flagged nearby, anonymously, without waiting for it and whatever
// the flag's outcome. A refused report keeps the dialog open with the
// generic error. A notice report from a board that stopped being current
// does nothing, and if the board stops being current after the report was
// recorded the dialog stays open without a note.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/area/notice_board_controller.h"

namespace ulvox {

class AppServices;
class AppUi;
class AreaScreensTransport;
class CommunityPolicyService;

class ContentReportController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    // {id, text, authorName, authorId, anonymous, kind, notice}.
    Q_PROPERTY(QVariantMap content READ content WRITE setContent NOTIFY changed)
    // The board a notice report comes from.
    Q_PROPERTY(ulvox::NoticeBoardController* board READ board WRITE setBoard NOTIFY changed)
    Q_PROPERTY(bool hideAuthor READ hideAuthor WRITE setHideAuthor NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool showText READ showText NOTIFY changed)
    Q_PROPERTY(QString noticeText READ noticeText NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts NOTIFY changed)
public:
    explicit ContentReportController(QObject* parent = nullptr);
    ~ContentReportController() override;

    void attach(AppServices& services);
    void classBegin() override {}
    void componentComplete() override;

    QVariantMap content() const { return m_content; }
    void setContent(const QVariantMap& content);
    NoticeBoardController* board() const { return m_board; }
    void setBoard(NoticeBoardController* board);
    bool hideAuthor() const { return m_hideAuthor; }
    void setHideAuthor(bool hide);
    bool busy() const { return m_busy; }
    bool showText() const;
    QString noticeText() const;
    QVariantMap texts() const;

    // The Report button.
    Q_INVOKABLE void submit();

Q_SIGNALS:
    void changed();
    // The report was recorded: the dialog closes.
    void done();

private:
    // The note after a report, with "Show again", until it is pressed or
    // dismissed.
    void offerShowAgain(const std::string& id);

    std::shared_ptr<AreaScreensTransport> m_area;
    std::shared_ptr<CommunityPolicyService> m_policy;
    std::shared_ptr<AppUi> m_ui;
    std::optional<AppLocalizations> m_texts;
    bool m_attached = false;
    QVariantMap m_content;
    QPointer<NoticeBoardController> m_board;
    bool m_boardGiven = false;
    bool m_hideAuthor = false;
    bool m_busy = false;
    TaskOwner m_tasks;
};

}  // namespace ulvox
