// SociableModeTileState: the card with which the user switches sociable mode
// (saying hello to nearby people before chatting) on or off. It reads the
// sociable mode service of the registered sociable runtime and asks it to
// change, each change under a SetupAction the tile owns; it shows the stored
// choice's state (saving, failed, not possible yet) and a retry.
//
// An owner may take the choice over: `value` is shown instead of the
// service's, and with `ownChange` / `ownRetry` a flip or "Retry" goes to the
// owner (changeRequested / retryRequested) instead of the service. The first
// run does so, storing the choice itself when it ends.
//
// The tile acts only while it is current: attached, `active`, the owner's
// `holds` check true, its route on top, the runtime it started with still
// the registered and current one, the application resumed and in focus.
// Leaving any of these retires its running changes: the service then
// refuses to commit them, and a late outcome changes nothing here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QQmlParserStatus>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class AppServices;
class ContactAccessService;
class HapticFeedback;
class Navigator;
class SetupAction;
class SociableSetupPort;

class SociableModeTileState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    // Inputs.
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY changed)
    Q_PROPERTY(bool holds READ holds WRITE setHolds NOTIFY changed)
    Q_PROPERTY(QVariant value READ value WRITE setValue NOTIFY changed)
    Q_PROPERTY(bool ownChange READ ownChange WRITE setOwnChange NOTIFY changed)
    Q_PROPERTY(bool ownRetry READ ownRetry WRITE setOwnRetry NOTIFY changed)
    // What the card shows.
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(bool switchValue READ switchValue NOTIFY changed)
    Q_PROPERTY(bool switchEnabled READ switchEnabled NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(bool unavailable READ unavailable NOTIFY changed)
    Q_PROPERTY(bool retryShown READ retryShown NOTIFY changed)
    Q_PROPERTY(bool retryEnabled READ retryEnabled NOTIFY changed)
    Q_PROPERTY(QString titleText READ titleText NOTIFY changed)
    Q_PROPERTY(QString hintText READ hintText NOTIFY changed)
    Q_PROPERTY(QString recipientText READ recipientText NOTIFY changed)
    Q_PROPERTY(QString savingText READ savingText NOTIFY changed)
    Q_PROPERTY(QString failureText READ failureText NOTIFY changed)
    Q_PROPERTY(QString unavailableText READ unavailableText NOTIFY changed)
    Q_PROPERTY(QString retryText READ retryText NOTIFY changed)
    Q_PROPERTY(QString learnMoreText READ learnMoreText NOTIFY changed)
    Q_PROPERTY(QString photoHintText READ photoHintText NOTIFY changed)
public:
    explicit SociableModeTileState(QObject* parent = nullptr);
    ~SociableModeTileState() override;

    // Takes the registered sociable port (none: the tile shows nothing),
    // the contact access, AppUi's navigator (the route on top now is the
    // tile's) and the texts, and starts reading the stored choice. Haptics
    // and the life cycle default to the process's own.
    void attach(AppServices& services, HapticFeedback* haptics = nullptr, AppLifecycleBinding* lifecycle = nullptr);
    void classBegin() override {}
    void componentComplete() override;

    bool active() const { return m_active; }
    void setActive(bool active);
    bool holds() const { return m_holds; }
    void setHolds(bool holds);
    QVariant value() const { return m_value ? QVariant(*m_value) : QVariant(); }
    void setValue(const QVariant& value);
    bool ownChange() const { return m_ownChange; }
    void setOwnChange(bool own);
    bool ownRetry() const { return m_ownRetry; }
    void setOwnRetry(bool own);

    bool isCurrent() const;
    bool eligible() const;
    bool loading() const { return m_loading; }
    int liveActions() const { return static_cast<int>(m_actions.size()); }
    std::uint64_t generation() const { return m_generation; }

    bool shown() const;
    bool switchValue() const;
    bool switchEnabled() const;
    bool busy() const;
    bool saving() const;
    bool failed() const;
    bool unavailable() const;
    bool retryShown() const { return failed() && !busy(); }
    bool retryEnabled() const { return isCurrent(); }
    QString titleText() const;
    QString hintText() const;
    QString recipientText() const;
    QString savingText() const;
    QString failureText() const;
    QString unavailableText() const;
    QString retryText() const;
    QString learnMoreText() const;
    QString photoHintText() const;

    Q_INVOKABLE void change(bool value);
    Q_INVOKABLE void retry();

Q_SIGNALS:
    void changed();
    // With `ownChange`: the user flipped the switch to this value.
    void changeRequested(bool value);
    // With `ownRetry`: the user pressed "Retry".
    void retryRequested();

private:
    bool serviceBusy() const;
    bool ready() const;
    bool shownEnabled() const;
    bool routeOnTop() const;
    void load(bool again);
    void retire();
    void dependencyChanged();
    void lifecycleChanged(AppLifecycleState state);

    bool m_attached = false;
    bool m_active = true;
    bool m_holds = true;
    std::optional<bool> m_value;
    bool m_ownChange = false;
    bool m_ownRetry = false;

    std::shared_ptr<SociableSetupPort> m_runtime;
    std::shared_ptr<ContactAccessService> m_contactAccess;
    QPointer<Navigator> m_navigator;
    std::optional<std::uint64_t> m_route;
    bool m_routeCurrent = false;
    HapticFeedback* m_haptics = nullptr;
    QPointer<AppLifecycleBinding> m_lifecycle;
    std::optional<AppLifecycleState> m_lifecycleState;
    std::optional<AppLocalizations> m_texts;
    QPropertyNotifier m_restrictedNotifier;

    std::vector<std::shared_ptr<SetupAction>> m_actions;
    bool m_loading = true;
    std::optional<std::uint64_t> m_failure;
    std::uint64_t m_generation = 0;
    TaskOwner m_tasks;
};

}  // namespace ulvox
