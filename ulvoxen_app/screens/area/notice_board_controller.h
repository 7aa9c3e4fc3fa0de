// NoticeBoardController: the notice board section of the around-me page.
// While active it lists the notices the transport shows, without the hidden
// ones, urgent first and then newest, a flagged one collapsed until the
// user shows it again (a change of its flag forgets that choice); it offers
// "New notice" while notices can be read (enabled while they can be
// published) and runs the card actions behind a confirmation: withdrawing
// an own notice, hiding or blocking its author; a report is handed to the
// report dialog. Every guard it hands out stops holding once the board is
// deactivated, even if it becomes active again.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QQmlParserStatus>
#include <QTimer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvox_transport/area/area_notice.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/area/area_list_model.h"

namespace ulvox {

class AppServices;
class AppUi;
class AreaScreensTransport;
class CommunityPolicyService;

class NoticeBoardController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY changed)
    // Rows: {id, author, own, flagged, collapsed, urgent, category, title,
    // text, expires, menu: [{key, label}]}.
    Q_PROPERTY(ulvox::AreaListModel* notices READ notices CONSTANT)
    Q_PROPERTY(bool showNewButton READ showNewButton NOTIFY changed)
    Q_PROPERTY(bool newEnabled READ newEnabled NOTIFY changed)
    Q_PROPERTY(bool showInvisibleHint READ showInvisibleHint NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts NOTIFY changed)
    Q_PROPERTY(bool confirming READ confirming NOTIFY confirmationChanged)
    Q_PROPERTY(QString confirmTitle READ confirmTitle NOTIFY confirmationChanged)
    Q_PROPERTY(QString confirmMessage READ confirmMessage NOTIFY confirmationChanged)
    Q_PROPERTY(QString confirmLabel READ confirmLabel NOTIFY confirmationChanged)
    Q_PROPERTY(bool confirmBusy READ confirmBusy NOTIFY confirmationChanged)
    Q_PROPERTY(bool confirmFailed READ confirmFailed NOTIFY confirmationChanged)
public:
    explicit NoticeBoardController(QObject* parent = nullptr);
    ~NoticeBoardController() override;

    void attach(AppServices& services);
    void classBegin() override {}
    void componentComplete() override;

    bool active() const { return m_active; }
    void setActive(bool active);
    AreaListModel* notices() { return &m_notices; }
    bool showNewButton() const;
    bool newEnabled() const;
    bool showInvisibleHint() const;
    QVariantMap texts() const;
    bool confirming() const { return m_confirm.has_value(); }
    QString confirmTitle() const { return m_confirm ? m_confirm->title : QString(); }
    QString confirmMessage() const { return m_confirm ? m_confirm->message : QString(); }
    QString confirmLabel() const { return m_confirm ? m_confirm->label : QString(); }
    bool confirmBusy() const { return m_confirm && m_confirm->busy; }
    bool confirmFailed() const { return m_confirm && m_confirm->failed; }

    // Holds while the board lives, is active, has not been deactivated
    // since, and the interface shows its content.
    std::function<bool()> capture() const;
    AreaScreensTransport* transport() const { return m_area.get(); }
    std::shared_ptr<AreaScreensTransport> sharedTransport() const { return m_area; }
    const std::optional<AppLocalizations>& localizations() const { return m_texts; }
    void note(const QString& text) const;
    static QString categoryLabel(const AppLocalizations& texts, NoticeCategory category);

    Q_INVOKABLE void refresh();
    static constexpr int kRefreshIntervalMs = 60'000;
    Q_INVOKABLE void showAgain(const QString& noticeId);
    // "withdraw", "mute", "block" ask first; "report" asks for the dialog.
    Q_INVOKABLE void act(const QString& noticeId, const QString& action);
    Q_INVOKABLE void apply();
    Q_INVOKABLE void cancelConfirmation();

Q_SIGNALS:
    void changed();
    void confirmationChanged();
    // The report dialog for {id, text, authorName, authorId, anonymous,
    // kind, notice: true}.
    void reportRequested(const QVariantMap& content);

private:
    struct Confirmation {
        QString title;
        QString message;
        QString label;
        QString done;
        std::function<QCoro::Task<void>(std::function<bool()>)> action;
        std::function<bool()> current;
        bool busy = false;
        bool failed = false;
        std::uint64_t serial = 0;
    };
    std::optional<AreaNotice> noticeOf(const std::string& id) const;
    bool eligible() const;

    std::shared_ptr<AreaScreensTransport> m_area;
    std::shared_ptr<CommunityPolicyService> m_policy;
    std::shared_ptr<AppUi> m_ui;
    std::optional<AppLocalizations> m_texts;
    bool m_attached = false;
    bool m_active = false;
    bool m_shownReadable = false;
    bool m_shownPublishable = false;
    // Replaced at every deactivation.
    std::shared_ptr<int> m_activation = std::make_shared<int>(0);
    AreaListModel m_notices;
    // The flagged value each shown-again notice had when it was opened.
    std::map<std::string, bool> m_revealed;
    std::optional<Confirmation> m_confirm;
    std::uint64_t m_confirmSerial = 0;
    QPropertyNotifier m_hiddenNotifier;
    QPropertyNotifier m_mutedNotifier;
    QPropertyNotifier m_restrictedNotifier;
    QPropertyNotifier m_discoverableNotifier;
    // The area's changes include the router's notice journal.
    std::shared_ptr<void> m_areaWatch;
    bool m_refreshScheduled = false;
    // What only time changes (a notice's expiry) is read again every 60
    // seconds while the board is on screen.
    QTimer m_refresh;
    TaskOwner m_tasks;
};

// The notice editor of the board's "New notice" sheet.
class NoticeEditorController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(ulvox::NoticeBoardController* board READ board WRITE setBoard NOTIFY changed)
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY changed)
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY changed)
    // 0 one day, 1 three days, 2 seven days.
    Q_PROPERTY(int lifetime READ lifetime WRITE setLifetime NOTIFY changed)
    // 0 none, else the category's code.
    Q_PROPERTY(int category READ category WRITE setCategory NOTIFY changed)
    Q_PROPERTY(bool urgent READ urgent WRITE setUrgent NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString messageText READ messageText NOTIFY changed)
    Q_PROPERTY(bool publishEnabled READ publishEnabled NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts NOTIFY changed)
public:
    explicit NoticeEditorController(QObject* parent = nullptr);
    ~NoticeEditorController() override;

    NoticeBoardController* board() const { return m_board; }
    void setBoard(NoticeBoardController* board);
    QString title() const { return m_title; }
    void setTitle(const QString& title);
    QString text() const { return m_text; }
    void setText(const QString& text);
    int lifetime() const { return m_lifetime; }
    void setLifetime(int lifetime);
    int category() const { return m_category; }
    void setCategory(int category);
    bool urgent() const { return m_urgent; }
    void setUrgent(bool urgent);
    bool busy() const { return m_busy; }
    QString messageText() const;
    bool publishEnabled() const;
    QVariantMap texts() const;
    std::optional<AreaNoticeContent> composed() const;

    // The sheet captures the board's guard when it opens.
    Q_INVOKABLE void open();
    Q_INVOKABLE void publish();

Q_SIGNALS:
    void changed();
    // The sheet closes.
    void done();

private:
    QPointer<NoticeBoardController> m_board;
    std::function<bool()> m_current;
    QString m_title;
    QString m_text;
    int m_lifetime = 0;
    int m_category = 0;
    bool m_urgent = false;
    bool m_busy = false;
    QString m_error;
    TaskOwner m_tasks;
};

}  // namespace ulvox
