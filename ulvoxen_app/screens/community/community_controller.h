// CommunityController: the community page: the principles, the terms of use
// and, in the first run, the one way on ("Accept and continue"), which
// stores the acceptance once at a time. A refused acceptance shows the
// generic error and lets the user try again; on success the root moves on
// by itself. Opened later (not in the first run) it has a back arrow and no
// acceptance.
#pragma once

#include <memory>
#include <optional>

#include <QObject>
#include <QProperty>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class AppServices;
class AppUi;
class CommunityPolicyService;
class ContactAccessService;
class LoginController;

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

    // Stores the acceptance; nothing while one runs.
    Q_INVOKABLE void agree();
    // The back action: in the first run it cannot leave the page.
    Q_INVOKABLE bool handleBack() const { return !m_onboarding; }
    // Opens the mail application on the developer address; the generic
    // error when nothing opens it.
    Q_INVOKABLE void contact();
    Q_INVOKABLE void openLegal();

Q_SIGNALS:
    void changed();

private:
    void showError();

    bool m_attached = false;
    bool m_onboarding = false;
    bool m_busy = false;
    std::shared_ptr<CommunityPolicyService> m_policy;
    std::shared_ptr<ContactAccessService> m_contactAccess;
    std::shared_ptr<LoginController> m_login;
    std::shared_ptr<AppUi> m_ui;
    std::optional<AppLocalizations> m_texts;
    QPropertyNotifier m_restrictedNotifier;
    TaskOwner m_tasks;
};

}  // namespace ulvox
