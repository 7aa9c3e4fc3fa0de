// BitchatChoiceState: the state behind the two forms of the Bitchat mode
// choice, the information card above the conversation list and the mode tile
// in the settings list (BitchatChoice.qml). Both read the mode service of the
// registered BitchatModeRuntime, turn the mode on or off, acknowledge what
// the mode means and change the Bitchat nickname; the form only decides which
// parts show.
//
// The choice acts only while it is current: attached, `active`, its route on
// top, the runtime it started with still current and eligible, the
// application resumed. Leaving any of these retires its running operations:
// the service still stores a choice that turns the mode off or acknowledges
// the information, drops one that turns it on or renames, and a late outcome
// neither changes this screen nor gives feedback.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QCoroFwd>
#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class AppServices;
class HapticFeedback;
class LoginController;
class Navigator;
class SocialProfileAction;

namespace bitchat {
class BitchatModeRuntime;
class BitchatModeService;
}  // namespace bitchat

inline constexpr std::size_t kBitchatNameMaxBytes = 25;

class BitchatChoiceState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    // Inputs.
    Q_PROPERTY(bool information READ information WRITE setInformation NOTIFY changed)
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY changed)
    Q_PROPERTY(QString nameText READ nameText WRITE setNameText NOTIFY changed)
    // What the form shows.
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(bool interactive READ interactive NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(bool known READ known NOTIFY changed)
    Q_PROPERTY(bool switchValue READ switchValue NOTIFY changed)
    Q_PROPERTY(QString switchSubtitle READ switchSubtitle NOTIFY changed)
    Q_PROPERTY(bool editing READ editing NOTIFY changed)
    Q_PROPERTY(QString nameSubtitle READ nameSubtitle NOTIFY changed)
    Q_PROPERTY(bool nameValid READ nameValid NOTIFY changed)
    Q_PROPERTY(QString nameError READ nameError NOTIFY changed)
    Q_PROPERTY(bool noticesShown READ noticesShown NOTIFY changed)
    Q_PROPERTY(QString visibilityText READ visibilityText NOTIFY changed)
    Q_PROPERTY(bool savingShown READ savingShown NOTIFY changed)
    Q_PROPERTY(QString failureText READ failureText NOTIFY changed)
    Q_PROPERTY(bool retryShown READ retryShown NOTIFY changed)
    Q_PROPERTY(bool retryEnabled READ retryEnabled NOTIFY changed)
    Q_PROPERTY(bool answersShown READ answersShown NOTIFY changed)
    Q_PROPERTY(bool learnVisibilityShown READ learnVisibilityShown NOTIFY changed)
    Q_PROPERTY(QVariantMap t READ texts NOTIFY changed)
public:
    explicit BitchatChoiceState(QObject* parent = nullptr);
    ~BitchatChoiceState() override;

    // Takes the registered mode runtime (none: the form shows nothing), the
    // login controller, AppUi's navigator (the route on top now is the
    // form's) and the texts, and starts reading the stored choice. Haptics
    // and the life cycle default to the process's own.
    void attach(AppServices& services, HapticFeedback* haptics = nullptr, AppLifecycleBinding* lifecycle = nullptr);
    void classBegin() override {}
    void componentComplete() override;

    bool information() const { return m_information; }
    void setInformation(bool information);
    bool active() const { return m_active; }
    void setActive(bool active);
    QString nameText() const { return m_nameText; }
    void setNameText(const QString& text);

    bool current() const;
    bool loading() const { return m_loading; }
    int liveActions() const { return static_cast<int>(m_actions.size()); }
    std::uint64_t generation() const { return m_generation; }

    bool shown() const;
    bool interactive() const;
    bool busy() const;
    bool failed() const;
    bool known() const;
    bool offUnsettled() const;
    bool readFailure() const { return failed() && !known(); }
    bool switchValue() const;
    QString switchSubtitle() const;
    bool editing() const { return m_editing; }
    QString nameSubtitle() const;
    bool nameValid() const;
    QString nameError() const;
    bool noticesShown() const { return m_information && !offUnsettled() && !readFailure(); }
    QString visibilityText() const;
    bool savingShown() const;
    QString failureText() const;
    bool retryShown() const { return failed() && !busy(); }
    bool retryEnabled() const { return current(); }
    bool answersShown() const { return m_information && !offUnsettled() && !readFailure() && !failed(); }
    bool learnVisibilityShown() const;
    QVariantMap texts() const;

    // The switch of the settings tile.
    Q_INVOKABLE void toggle(bool enabled);
    // "Okay" and "Turn off" of the information card.
    Q_INVOKABLE void acknowledge();
    Q_INVOKABLE void turnOff();
    Q_INVOKABLE void editName();
    Q_INVOKABLE void applyName();
    Q_INVOKABLE void cancelName();
    Q_INVOKABLE void retry();

Q_SIGNALS:
    void changed();

private:
    bitchat::BitchatModeService* service() const;
    bool serviceReading() const;
    bool serviceSaving() const;
    bool pendingOpen() const;
    bool inForceEnabled() const;
    bool runtimeShown() const;
    bool routeOnTop() const;
    std::string cleanedName() const;
    bool mayStart() const;
    std::shared_ptr<SocialProfileAction> startAction();
    void endAction(const std::shared_ptr<SocialProfileAction>& action);
    void failAt(std::uint64_t generation);
    QCoro::Task<void> load(bool again);
    QCoro::Task<void> save(std::optional<bool> enabled);
    QCoro::Task<void> saveName(std::optional<std::string> retryValue);
    QCoro::Task<void> leaveEditing();
    void retire();
    void dependencyChanged();
    void lifecycleChanged(AppLifecycleState state);

    bool m_attached = false;
    bool m_information = false;
    bool m_active = true;
    QString m_nameText;

    std::shared_ptr<bitchat::BitchatModeRuntime> m_runtime;
    std::shared_ptr<LoginController> m_login;
    QPointer<Navigator> m_navigator;
    std::optional<std::uint64_t> m_route;
    bool m_routeCurrent = false;
    HapticFeedback* m_haptics = nullptr;
    QPointer<AppLifecycleBinding> m_lifecycle;
    std::optional<AppLifecycleState> m_lifecycleState;
    std::optional<AppLocalizations> m_texts;
    QPropertyNotifier m_discoverableNotifier;

    std::set<std::shared_ptr<SocialProfileAction>> m_actions;
    bool m_loading = true;
    bool m_editing = false;
    // The service's access generation when an operation of this choice
    // failed.
    std::optional<std::uint64_t> m_failureMark;
    std::uint64_t m_generation = 0;
    // Last: destroyed first.
    TaskOwner m_tasks;
};

}  // namespace ulvox
