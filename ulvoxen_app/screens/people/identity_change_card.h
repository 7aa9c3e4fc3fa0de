// ContactIdentityChangeCardController: the card of a contact whose device
// identity changed (a reinstall, a new phone). "Accept again" renews the
// connection; while contacts are restricted to people added in person it
// opens in-person adding instead and never asks the transport. An
// acceptance the card started is cancelled once when the card stops being
// active, is given another notice, its route stops being current or it is
// destroyed, whichever comes first. Beside it: the text of a consent
// request still outstanding, and the contact action helpers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QObject>
#include <QString>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/people/contact_renewal_scene.h"

namespace ulvox {

class AppUi;

struct IdentityChangeCardPorts {
    std::function<bool()> restricted;
    std::function<QCoro::Task<void>()> openInPersonAdding;
    // acceptContactIdentityChange with the card's current check and the
    // onCancelled callback; true when the renewal request went out.
    std::function<QCoro::Task<bool>(std::function<bool()> current,
                                    std::function<void(ContactRenewalScene::Check retry)> onCancelled)>
        accept;
    // Whether the transport still reports the change as being sent.
    std::function<bool()> sending;
    // cancelPendingContactIdentityChange with the acceptance's check.
    std::function<void(std::function<bool()> current)> cancelPending;
    std::function<ContactRenewalScene::Feedback()> captureFeedback;
    std::function<bool()> routeCurrent;
    std::function<void(const QString& text)> message;
};

class ContactIdentityChangeCardController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(bool buttonShown READ buttonShown NOTIFY changed)
    Q_PROPERTY(QString buttonText READ buttonText NOTIFY changed)
    Q_PROPERTY(bool buttonEnabled READ buttonEnabled NOTIFY changed)
    Q_PROPERTY(bool progressShown READ progressShown NOTIFY changed)
public:
    ContactIdentityChangeCardController(IdentityChangeCardPorts ports, AppLocalizations texts, std::string name,
                                        QObject* parent = nullptr);
    // Cancels a running acceptance once.
    ~ContactIdentityChangeCardController() override;

    // What the transport answers for the notice, and whether the host is shown.
    void setState(bool waiting, bool sending, bool active);

    QString text() const;
    bool buttonShown() const { return !(m_waiting && !m_sending); }
    QString buttonText() const;
    bool buttonEnabled() const { return !m_sending && m_active; }
    bool progressShown() const { return m_sending; }
    bool accepting() const { return static_cast<bool>(m_cancelPending); }

    Q_INVOKABLE void accept();
    // The route stopped being current, or the card got another notice.
    void stopAccepting();

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> run();

    IdentityChangeCardPorts m_ports;
    AppLocalizations m_texts;
    std::string m_name;
    bool m_waiting = false;
    bool m_sending = false;
    bool m_active = true;
    std::function<void()> m_cancelPending;
    TaskOwner m_tasks;
};

// The card left where a renewal was cancelled: a retry when the person can
// be reached now, else (or after a retry that sent nothing) the way to the
// area tab to meet the person again.
struct RenewalCancelledPorts {
    // The card still belongs to a live host and its retry is the same.
    std::function<bool()> current;
    // Answers true when a new request was sent; none when the person
    // cannot be reached now.
    std::function<QCoro::Task<bool>()> retry;
    std::function<void()> dismiss;
    std::function<bool()> routeCurrent;
    // Pops every route above the first and shows the area tab; none while
    // the home has not registered it.
    std::function<void()> openPeople;
};

class ContactRenewalCancelledCardController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString text READ text CONSTANT)
    Q_PROPERTY(QString buttonText READ buttonText NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
public:
    ContactRenewalCancelledCardController(RenewalCancelledPorts ports, AppLocalizations texts,
                                          QObject* parent = nullptr);
    ~ContactRenewalCancelledCardController() override;

    QString text() const { return m_texts.contactRenewalCancelled(); }
    QString buttonText() const;
    bool busy() const { return m_busy; }
    Q_INVOKABLE void press();
    // The host's retry as it stands at its latest build: the person comes
    // within reach, or leaves it, while the card stays. A retry already
    // running keeps the one it started with.
    void setRetry(std::function<QCoro::Task<bool>()> retry);

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> run();
    void toTheArea();

    RenewalCancelledPorts m_ports;
    AppLocalizations m_texts;
    bool m_busy = false;
    TaskOwner m_tasks;
};

// "Untrust" or "Reset pairing" with its confirmation text, as the reset
// dialog shows them.
struct ContactResetDialog {
    QString title;
    QString text;
};
ContactResetDialog contactResetDialog(bool untrust, const AppLocalizations& texts);

// What the reset dialog runs: removing a contact's verification, or
// revoking the pairing; both keep the history.
struct ContactResetPorts {
    std::function<QCoro::Task<void>(std::string peerId)> clearVerification;
    std::function<QCoro::Task<void>(std::string peerId)> resetPairing;
};

// Asks "Untrust" or "Reset pairing" and, only when the filled button
// answered and `mounted` still holds, runs the chosen operation through
// performContactAction. Cancel, or the dialog closed any other way, does
// nothing.
QCoro::Task<void> confirmContactReset(AppUi& ui, AppLocalizations texts, ContactResetPorts ports, std::string peerId,
                                      bool untrust, std::function<bool()> mounted);

// Runs a contact operation; any failure while `mounted` holds shows the
// generic error message, and is never passed on.
QCoro::Task<void> performContactAction(AppUi& ui, AppLocalizations texts, std::function<bool()> mounted,
                                       std::function<QCoro::Task<void>()> action);

// The explanation of a history erasure, with the arrival warning after a
// blank line when arrival check-ins are active in it (none: no arrival
// runtime registered).
QString historyErasureExplanation(const QString& explanation, std::optional<bool> activeArrivals,
                                  const AppLocalizations& texts);

}  // namespace ulvox
