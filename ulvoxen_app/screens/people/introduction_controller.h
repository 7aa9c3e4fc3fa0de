// Contact introductions as the user sees them: the sheet in which the user
// picks whom to introduce to a contact (IntroductionSheetController behind
// IntroductionSheet.qml, opened by showContactIntroduction), the request
// made from an incoming introduction for the pairing card, and the text of
// a contact confirmation still outstanding. The introduction protocol
// itself is the transport service's.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"

namespace ulvox {

class AppUi;

inline constexpr const char* kIntroductionSheetUrl = "qrc:/qt-project.org/imports/Ulvoxen/People/IntroductionSheet.qml";

// A note counts as valid when its trimmed text is empty or is a valid
// introduction note (no control or directional marks inside, at most 8164
// UTF-8 bytes).
bool introductionNoteValid(const QString& note);

// The choices sorted by name, compared after lowering case, in character
// code order.
std::vector<PeerProfile> sortedIntroductionChoices(std::vector<PeerProfile> choices);

// What the sheet asks of the transport service; `current` says whether the
// sheet still belongs to a live caller.
struct IntroductionSheetPorts {
    std::function<std::vector<PeerProfile>()> choices;
    std::function<QCoro::Task<void>(std::string subject, std::string chosen, std::function<bool()> current,
                                    std::optional<std::string> note)>
        introduce;
    std::function<bool()> current;
};

class IntroductionSheetController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by showContactIntroduction")
    Q_PROPERTY(QVariantList choices READ choices NOTIFY changed)
    Q_PROPERTY(QString selected READ selected NOTIFY changed)
    Q_PROPERTY(bool selectionShown READ selectionShown NOTIFY changed)
    Q_PROPERTY(bool empty READ empty NOTIFY changed)
    Q_PROPERTY(QString confirmText READ confirmText NOTIFY changed)
    Q_PROPERTY(QString note READ note WRITE setNote NOTIFY changed)
    Q_PROPERTY(QString noteError READ noteError NOTIFY changed)
    Q_PROPERTY(bool unavailable READ unavailable NOTIFY changed)
    Q_PROPERTY(bool sending READ sending NOTIFY changed)
    Q_PROPERTY(bool canSend READ canSend NOTIFY changed)
    Q_PROPERTY(QString sendLabel READ sendLabel NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
public:
    IntroductionSheetController(IntroductionSheetPorts ports, AppLocalizations texts, std::string subjectId,
                                std::string subjectName, QObject* parent = nullptr);
    ~IntroductionSheetController() override;

    QVariantList choices() const;
    QString selected() const;
    bool selectionShown() const { return !selected().isEmpty(); }
    bool empty() const;
    QString confirmText() const;
    QString note() const { return m_note; }
    void setNote(const QString& note);
    QString noteError() const;
    bool unavailable() const { return m_unavailable; }
    bool sending() const { return m_sending; }
    bool canSend() const;
    QString sendLabel() const;
    QVariantMap texts() const;

    Q_INVOKABLE void select(const QString& id);
    Q_INVOKABLE void send();
    // The transport's choices changed: the sheet reads them again.
    Q_INVOKABLE void refresh() { Q_EMIT changed(); }
    // Whether the sheet's route is the current one (set by the sheet).
    void setRouteCurrent(std::function<bool()> routeCurrent) { m_routeCurrent = std::move(routeCurrent); }

Q_SIGNALS:
    void changed();
    // Sent: the sheet closes with true.
    void sent();

private:
    std::optional<PeerProfile> selection() const;
    bool stillCurrent() const;

    IntroductionSheetPorts m_ports;
    AppLocalizations m_texts;
    std::string m_subjectId;
    std::string m_subjectName;
    std::optional<std::string> m_selected;
    QString m_note;
    bool m_sending = false;
    bool m_unavailable = false;
    std::function<bool()> m_routeCurrent;
    TaskOwner m_tasks;
};

// Opens the sheet unless there is no one to introduce; once it closes with
// true and the caller is still there, "Introduction sent".
QCoro::Task<void> showContactIntroduction(AppUi& ui, AppLocalizations texts, IntroductionSheetPorts ports,
                                          std::string subjectName, std::string subjectId);

// The request an incoming introduction shows: no code, the introduced
// person's name, accepting and refusing through `answer`; `accepted` runs
// once an acceptance was sent (the host says "Waiting for the other
// person…" while it is still shown).
std::shared_ptr<PeerConnectionRequest> introductionRequestFor(
    const std::string& name, std::function<QCoro::Task<void>(bool accept)> answer,
    std::function<void()> accepted = {});

// "Waiting for {name} to confirm".
QString contactConfirmationText(const std::string& name, const AppLocalizations& texts);

}  // namespace ulvox
