// InitialProfileFlowController: the end of the first run. After the profile
// form (step 3 of 4) it holds the setup step (step 4 of 4) and its two pages:
// the uses page, where the user ticks what they want the application for,
// and the settings page, which gives advice and the recommended settings for
// those uses. Nothing ticked is stored; the visibility row saves at once,
// and the recommended settings of "Connect with people around me" (sociable
// mode on and, for adults, the photo shared with everyone) are applied
// together by "Finish".
//
// Every action first asks whether the flow may still act: it is shown, not
// finished, the user may communicate and the account is the one the flow
// started with (`current`); most also need its route on top and the
// application in the foreground (`foreground`). An apply runs step by step
// and checks again after every wait; leaving the page, going back, changing
// a choice or leaving the foreground renews a token, so a late result of an
// earlier page acts on nothing and shows nothing.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class AppServices;
class AppUi;
class ContactAccessService;
class HapticFeedback;
class LoginController;
class ProfileMigrationPort;
class Navigator;
class SetupAction;
class SociableSetupPort;

enum class SetupUse { closePeople, around, emergency, quiet };

class InitialProfileFlowController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool showSetup READ showSetup WRITE setShowSetup NOTIFY changed)
    Q_PROPERTY(bool transferOffered READ transferOffered NOTIFY changed)
    Q_PROPERTY(bool settingsPage READ settingsPage NOTIFY changed)
    Q_PROPERTY(bool isCurrent READ isCurrent NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString progressText READ progressText NOTIFY changed)
    Q_PROPERTY(QString backText READ backText NOTIFY changed)
    Q_PROPERTY(QVariantList uses READ uses NOTIFY changed)
    Q_PROPERTY(QString mainText READ mainText NOTIFY changed)
    Q_PROPERTY(bool mainEnabled READ mainEnabled NOTIFY changed)
    Q_PROPERTY(QString skipText READ skipText NOTIFY changed)
    Q_PROPERTY(bool skipEnabled READ skipEnabled NOTIFY changed)
    Q_PROPERTY(QString introText READ introText NOTIFY changed)
    Q_PROPERTY(QStringList closeAdvice READ closeAdvice NOTIFY changed)
    Q_PROPERTY(bool choiceShown READ choiceShown NOTIFY changed)
    Q_PROPERTY(QString conflictText READ conflictText NOTIFY changed)
    Q_PROPERTY(QString aroundText READ aroundText NOTIFY changed)
    Q_PROPERTY(QString quietText READ quietText NOTIFY changed)
    Q_PROPERTY(QString visibilityChoice READ visibilityChoiceName NOTIFY changed)
    Q_PROPERTY(bool visibilityShown READ visibilityShown NOTIFY changed)
    Q_PROPERTY(bool contradictionShown READ contradictionShown NOTIFY changed)
    Q_PROPERTY(QString visibilityLabel READ visibilityLabel NOTIFY changed)
    Q_PROPERTY(bool visibilityValue READ visibilityValue NOTIFY changed)
    Q_PROPERTY(bool visibilityEnabled READ visibilityEnabled NOTIFY changed)
    Q_PROPERTY(bool visibilitySaving READ visibilitySaving NOTIFY changed)
    Q_PROPERTY(bool visibilityFailed READ visibilityFailed NOTIFY changed)
    Q_PROPERTY(bool visibilityRetryEnabled READ visibilityRetryEnabled NOTIFY changed)
    Q_PROPERTY(bool sociableShown READ sociableShown NOTIFY changed)
    Q_PROPERTY(QString sociableText READ sociableText NOTIFY changed)
    Q_PROPERTY(QString sociableHint READ sociableHint NOTIFY changed)
    Q_PROPERTY(bool sociableValue READ sociableValue NOTIFY changed)
    Q_PROPERTY(bool sociableEnabled READ sociableEnabled NOTIFY changed)
    Q_PROPERTY(bool photoChoiceShown READ photoChoiceShown NOTIFY changed)
    Q_PROPERTY(QString photoChoiceText READ photoChoiceText NOTIFY changed)
    Q_PROPERTY(QString photoNoticeText READ photoNoticeText NOTIFY changed)
    Q_PROPERTY(bool photoProposal READ photoProposal NOTIFY changed)
    Q_PROPERTY(bool applying READ applying NOTIFY changed)
    Q_PROPERTY(QString savingText READ savingText NOTIFY changed)
    Q_PROPERTY(QString failureText READ failureText NOTIFY changed)
    Q_PROPERTY(bool retryEnabled READ retryEnabled NOTIFY changed)
    Q_PROPERTY(QString retryText READ retryText NOTIFY changed)
    Q_PROPERTY(QString storageText READ storageText NOTIFY changed)
    Q_PROPERTY(bool emergencyShown READ emergencyShown NOTIFY changed)
    Q_PROPERTY(QString sosAdvice READ sosAdvice NOTIFY changed)
public:
    explicit InitialProfileFlowController(QObject* parent = nullptr);
    ~InitialProfileFlowController() override;

    // Reads the login controller, its age gate and the contact access, the
    // sociable port when one is registered, AppUi's navigator and the texts.
    // The route on top now is the flow's route. Haptics and the life cycle
    // default to the process's own.
    void attach(AppServices& services, HapticFeedback* haptics = nullptr, AppLifecycleBinding* lifecycle = nullptr);
    void classBegin() override {}
    void componentComplete() override;

    bool showSetup() const { return m_showSetup; }
    void setShowSetup(bool show);
    bool settingsPage() const { return m_settingsPage; }
    bool finished() const { return m_finished; }

    // The conditions every action checks first.
    bool isCurrent() const;
    bool foreground() const;

    // The offered uses, in their order; a ticked one no longer offered
    // counts as not ticked.
    std::vector<SetupUse> offered() const;
    bool ticked(SetupUse use) const;
    std::optional<SetupUse> visibilityChoice() const;
    bool aroundAvailable() const;
    bool proposedMode() const;
    bool photoProposal() const { return m_photoProposal; }
    bool applying() const { return m_applying; }
    bool failed() const { return m_failed; }
    bool photoFailed() const { return m_photoFailed; }
    int runningActions() const { return static_cast<int>(m_actions.size()); }

    QString title() const;
    QString progressText() const;
    QString backText() const;
    QVariantList uses() const;
    QString mainText() const;
    bool mainEnabled() const { return foreground() && !m_applying; }
    QString skipText() const;
    bool skipEnabled() const { return isCurrent(); }
    QString introText() const;
    QStringList closeAdvice() const;
    bool choiceShown() const;
    QString conflictText() const;
    QString aroundText() const;
    QString quietText() const;
    QString visibilityChoiceName() const;
    bool visibilityShown() const { return visibilityChoice().has_value(); }
    bool contradictionShown() const;
    QString visibilityLabel() const;
    bool visibilityValue() const;
    bool visibilityEnabled() const;
    bool visibilitySaving() const { return m_rowSaving; }
    bool visibilityFailed() const { return m_rowFailed; }
    bool visibilityRetryEnabled() const { return rowCurrent() && !m_rowSaving && m_rowLastValue.has_value(); }
    bool sociableShown() const;
    QString sociableText() const;
    QString sociableHint() const;
    bool sociableValue() const;
    bool sociableEnabled() const;
    bool photoChoiceShown() const;
    QString photoChoiceText() const;
    QString photoNoticeText() const;
    QString savingText() const;
    QString failureText() const;
    bool retryEnabled() const { return foreground() && !m_applying; }
    QString retryText() const;
    QString storageText() const;
    bool emergencyShown() const { return ticked(SetupUse::emergency); }
    QString sosAdvice() const;

    // The uses page's rows ("closePeople", "around", "emergency", "quiet").
    Q_INVOKABLE void toggle(const QString& use);
    // The radio group of the settings page ("around" or "quiet").
    Q_INVOKABLE void chooseVisibility(const QString& use);
    // "Continue" on the uses page, "Finish" on the settings page.
    Q_INVOKABLE void proceed();
    Q_INVOKABLE void skip() { finish(); }
    // The app bar's back button and the system back.
    Q_INVOKABLE void back();
    Q_INVOKABLE void saveVisibility(bool value);
    Q_INVOKABLE void retryVisibility();
    Q_INVOKABLE void changeModeProposal(bool value);
    Q_INVOKABLE void changePhotoProposal(bool value);
    // The sociable mode row: for "around" a flip only changes the proposal;
    // for "quiet" it saves the service's own choice at once.
    Q_INVOKABLE void changeSociable(bool value);
    Q_INVOKABLE void retryApply() { applyChoices(true); }

    // The profile form offers "From my old phone" only where a profile can
    // be moved to this device.
    bool transferOffered() const;
    // Opens the transfer page's receiving form over the flow while the
    // profile is not complete yet and the flow is in front.
    Q_INVOKABLE void openTransfer();

Q_SIGNALS:
    void changed();
    // Back from the uses page: the owner shows the profile form again.
    void backRequested();
    // The first run is over: the owner shows the home.
    void flowFinished();

private:
    struct ApplyRun;

    bool offers(SetupUse use) const;
    bool restricted() const;
    bool discoverable() const;
    bool proposalPolicyCurrent() const;
    bool visibilityEditable() const;
    bool onTop() const;
    bool rowCurrent() const;
    void renewScreen();
    void renewProposal();
    void seedProposal();
    void showSettings();
    void finish();
    void retireActions();
    void applyChoices(bool retry);
    QCoro::Task<void> runApply(std::shared_ptr<ApplyRun> run);
    void haptic();
    void lifecycleChanged(AppLifecycleState state);

    bool m_attached = false;
    bool m_showSetup = false;
    std::shared_ptr<LoginController> m_login;
    QString m_account;
    std::shared_ptr<AgeGateService> m_ageGate;
    std::shared_ptr<ContactAccessService> m_contactAccess;
    std::shared_ptr<SociableSetupPort> m_sociable;
    std::shared_ptr<AppUi> m_ui;
    std::weak_ptr<ProfileMigrationPort> m_migration;
    QPointer<Navigator> m_navigator;
    std::optional<std::uint64_t> m_route;
    HapticFeedback* m_haptics = nullptr;
    QPointer<AppLifecycleBinding> m_lifecycle;
    std::optional<AppLifecycleState> m_lifecycleState;
    std::optional<AppLocalizations> m_texts;
    QPropertyNotifier m_communicationNotifier;
    QPropertyNotifier m_restrictedNotifier;
    QPropertyNotifier m_discoverableNotifier;
    QPropertyNotifier m_userNotifier;
    QPropertyNotifier m_revisionNotifier;

    std::set<SetupUse> m_ticked;
    bool m_settingsPage = false;
    bool m_finished = false;
    std::shared_ptr<int> m_screenToken = std::make_shared<int>(0);
    std::shared_ptr<int> m_proposalToken = std::make_shared<int>(0);
    std::shared_ptr<int> m_runToken = std::make_shared<int>(0);
    std::vector<std::shared_ptr<SetupAction>> m_actions;

    std::optional<SetupUse> m_choice;
    std::optional<AgeGateRevisionToken> m_revision;
    bool m_modeProposal = false;
    bool m_photoProposal = false;
    bool m_applying = false;
    bool m_failed = false;
    bool m_photoFailed = false;
    std::shared_ptr<int> m_activeRun;

    bool m_rowSaving = false;
    bool m_rowFailed = false;
    std::optional<bool> m_rowLastValue;
    std::shared_ptr<int> m_rowToken = std::make_shared<int>(0);
    TaskOwner m_tasks;
};

}  // namespace ulvox
