// CommunityController: the community page: the principles, the terms of use
// and, in the first run, the one way on ("Accept and continue"), which
// stores the acceptance once at a time. A refused acceptance shows the
// generic error and lets the user try again; on success the root moves on
// by itself. Opened later (not in the first run) it has a back arrow, no
// acceptance, and below the terms what the user hid: the hidden content,
// named from what the device still holds (profiles of the devices, area
// posts, private messages), and the hidden authors, each with its way back.
// Both are rebuilt whenever the hidden or muted lists change. They are short
// lists of a settings page, so they are plain value lists.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QProperty>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class AppServices;
class AppUi;
class AreaAlertSource;
class AreaScreensTransport;
class CommunityPolicyService;
class ContactAccessService;
class DevicesController;
class GroupScreensTransport;
class LoginController;
class MessageRepository;

class CommunityController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool onboarding READ onboarding WRITE setOnboarding NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool showBack READ showBack NOTIFY changed)
    Q_PROPERTY(bool showProgress READ showProgress NOTIFY changed)
    Q_PROPERTY(QString progressText READ progressText NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    // [{icon, text}] in order.
    Q_PROPERTY(QVariantList principles READ principles NOTIFY changed)
    Q_PROPERTY(QString detailsTitle READ detailsTitle NOTIFY changed)
    Q_PROPERTY(QString rules READ rules NOTIFY changed)
    Q_PROPERTY(QString legalText READ legalText NOTIFY changed)
    Q_PROPERTY(QString contactText READ contactText NOTIFY changed)
    Q_PROPERTY(QString contactAddress READ contactAddress CONSTANT)
    Q_PROPERTY(QString acceptNotice READ acceptNotice NOTIFY changed)
    Q_PROPERTY(QString agreeText READ agreeText NOTIFY changed)
    Q_PROPERTY(bool agreeEnabled READ agreeEnabled NOTIFY changed)
    Q_PROPERTY(QString backText READ backText NOTIFY changed)
    // Only while not in the first run and something is hidden.
    Q_PROPERTY(bool showHiddenContent READ showHiddenContent NOTIFY hiddenChanged)
    Q_PROPERTY(QString hiddenTitle READ hiddenTitle NOTIFY changed)
    // [{id, name, text}] in the order collected: profiles, area posts,
    // notices, group messages.
    Q_PROPERTY(QVariantList hiddenEntries READ hiddenEntries NOTIFY hiddenChanged)
    // [{id, name, text}] of the hidden private messages, newest first, once
    // their read completed.
    Q_PROPERTY(QVariantList hiddenMessages READ hiddenMessages NOTIFY hiddenChanged)
    // The private messages could not be read.
    Q_PROPERTY(bool hiddenMessagesFailed READ hiddenMessagesFailed NOTIFY hiddenChanged)
    // [{id, name}] in the stored order, oldest first; not in the first run.
    Q_PROPERTY(QVariantList hiddenAuthors READ hiddenAuthors NOTIFY hiddenChanged)
    Q_PROPERTY(QString showAgainText READ showAgainText NOTIFY changed)
    Q_PROPERTY(QString unmuteText READ unmuteText NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
public:
    // The developer contact address; the terms text names the same one.
    static constexpr const char* kContactAddress = "contact@ulvoxen.example";

    explicit CommunityController(QObject* parent = nullptr);
    ~CommunityController() override;

    void attach(AppServices& services);
    void classBegin() override {}
    void componentComplete() override;

    bool onboarding() const { return m_onboarding; }
    void setOnboarding(bool onboarding);
    bool busy() const { return m_busy; }
    bool showBack() const { return !m_onboarding; }
    bool showProgress() const;
    QString progressText() const;
    QString title() const;
    QVariantList principles() const;
    QString detailsTitle() const;
    QString rules() const;
    QString legalText() const;
    QString contactText() const;
    QString contactAddress() const { return QString::fromLatin1(kContactAddress); }
    QString acceptNotice() const;
    QString agreeText() const;
    bool agreeEnabled() const { return m_onboarding && !m_busy; }
    QString backText() const;
    bool showHiddenContent() const;
    QString hiddenTitle() const;
    QVariantList hiddenEntries() const;
    QVariantList hiddenMessages() const { return m_hiddenMessages; }
    bool hiddenMessagesFailed() const { return m_hiddenMessagesFailed; }
    QVariantList hiddenAuthors() const;
    QString showAgainText() const;
    QString unmuteText() const;
    QString errorText() const;
    // The display name of a hidden author: the first area post by that
    // author, else none.
    std::optional<std::string> authorName(const std::string& authorId) const;

    // Stores the acceptance; nothing while one runs.
    Q_INVOKABLE void agree();
    // The back action: in the first run it cannot leave the page.
    Q_INVOKABLE bool handleBack() const { return !m_onboarding; }
    // Opens the mail application on the developer address; the generic
    // error when nothing opens it.
    Q_INVOKABLE void contact();
    Q_INVOKABLE void openLegal();
    // Shows the content again; the generic error when that fails.
    Q_INVOKABLE void unhide(const QString& contentId);
    // Shows the author again; the generic error when that fails.
    Q_INVOKABLE void unmute(const QString& authorId);

Q_SIGNALS:
    void changed();
    void hiddenChanged();

private:
    void showError();
    void watchHidden();
    // Reads the hidden private messages again when the hidden ids changed.
    void readHiddenMessages();
    void runListChange(SharedResult<void> change, const char* what);

    bool m_attached = false;
    bool m_onboarding = false;
    bool m_busy = false;
    std::shared_ptr<CommunityPolicyService> m_policy;
    std::shared_ptr<ContactAccessService> m_contactAccess;
    std::shared_ptr<LoginController> m_login;
    std::shared_ptr<AppUi> m_ui;
    std::shared_ptr<AreaAlertSource> m_area;
    std::shared_ptr<AreaScreensTransport> m_board;
    // Held weakly: the transport's groups outlive no page.
    std::weak_ptr<GroupScreensTransport> m_groups;
    std::shared_ptr<DevicesController> m_devices;
    std::shared_ptr<MessageRepository> m_messages;
    std::optional<AppLocalizations> m_texts;
    QPropertyNotifier m_restrictedNotifier;
    QPropertyNotifier m_hiddenNotifier;
    QPropertyNotifier m_mutedNotifier;
    // The hidden ids the messages were read for, joined with "|", and the
    // read of the newest of them.
    QString m_messagesKey;
    std::uint64_t m_messagesRead = 0;
    QVariantList m_hiddenMessages;
    bool m_hiddenMessagesFailed = false;
    TaskOwner m_tasks;
};

}  // namespace ulvox
