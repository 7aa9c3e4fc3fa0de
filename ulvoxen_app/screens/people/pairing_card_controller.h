// PairingCardController: one pending connection request on a card. It reads
// the request's fields and its busy and failed flags, and hands the card its
// title, explanation, failure and waiting lines and its answer area, all as
// final texts from pairing_card_rules. The answers run through the request's
// own guard; the block confirmation of an anonymous request and the
// mismatch dialog are dialog routes on the root navigator, handed to the
// card's owner (PairingScope::remember) so that it can close them, and
// their outcome is dropped when the card is gone or the owner's check
// answers false.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/people/pairing_card_rules.h"

namespace ulvox {

class AppServices;
class AppUi;
class Navigator;

// What the owner of a card or page gives it: whether the request is still
// the owner's to answer, and where the dialog routes it opens go.
class PairingScope : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the owner of a request's view")
public:
    PairingScope(std::function<bool()> current, std::function<void(std::uint64_t route)> remember,
                 QObject* parent = nullptr);
    Q_INVOKABLE bool current() const { return !m_current || m_current(); }
    Q_INVOKABLE void remember(quint64 route) const {
        if (m_remember) m_remember(route);
    }

private:
    std::function<bool()> m_current;
    std::function<void(std::uint64_t)> m_remember;
};

class PairingCardController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QObject* request READ requestObject WRITE setRequestObject NOTIFY changed)
    Q_PROPERTY(QObject* scope READ scope WRITE setScope NOTIFY changed)
    Q_PROPERTY(bool showCode MEMBER m_showCode NOTIFY changed)
    Q_PROPERTY(bool showActions MEMBER m_showActions NOTIFY changed)
    Q_PROPERTY(bool showHeader MEMBER m_showHeader NOTIFY changed)
    Q_PROPERTY(QString explanation MEMBER m_explanation NOTIFY changed)
    Q_PROPERTY(QString introducer MEMBER m_introducer NOTIFY changed)
    Q_PROPERTY(QString introductionNote MEMBER m_introductionNote NOTIFY changed)
    Q_PROPERTY(bool conversation READ conversation NOTIFY changed)
    Q_PROPERTY(bool avatarShown READ avatarShown NOTIFY changed)
    Q_PROPERTY(QString avatarId READ avatarId NOTIFY changed)
    Q_PROPERTY(QString name READ name NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(int titleLines READ titleLines NOTIFY changed)
    Q_PROPERTY(bool codeShown READ codeShown NOTIFY changed)
    Q_PROPERTY(QString code READ code NOTIFY changed)
    Q_PROPERTY(QString codeText READ codeText NOTIFY changed)
    Q_PROPERTY(bool explanationShown READ explanationShown NOTIFY changed)
    Q_PROPERTY(QString explanationText READ explanationText NOTIFY changed)
    Q_PROPERTY(QString introducedText READ introducedText NOTIFY changed)
    Q_PROPERTY(QString noteText READ noteText NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
    Q_PROPERTY(bool failed READ failed NOTIFY stateChanged)
    Q_PROPERTY(QString failureText READ failureText NOTIFY changed)
    Q_PROPERTY(QString waitingText READ waitingText NOTIFY changed)
    Q_PROPERTY(bool conversationActions READ conversationActions NOTIFY stateChanged)
    Q_PROPERTY(bool waiting READ waiting NOTIFY stateChanged)
    Q_PROPERTY(bool chat READ chat NOTIFY stateChanged)
    Q_PROPERTY(QString chatLabel READ chatLabel NOTIFY changed)
    Q_PROPERTY(QVariantList rowButtons READ rowButtons NOTIFY stateChanged)
    Q_PROPERTY(bool blockShown READ blockShown NOTIFY changed)
    Q_PROPERTY(QString blockLabel READ blockLabel NOTIFY changed)
    Q_PROPERTY(QString rejectLabel READ rejectLabel NOTIFY changed)
    Q_PROPERTY(QString acceptLabel READ acceptLabel NOTIFY changed)
    Q_PROPERTY(bool whyShown READ whyShown NOTIFY changed)
    Q_PROPERTY(QString whyTitle READ whyTitle NOTIFY changed)
    Q_PROPERTY(QString explanationKey READ explanationKey NOTIFY changed)
    Q_PROPERTY(QString closeLabel READ closeLabel NOTIFY changed)
public:
    explicit PairingCardController(QObject* parent = nullptr);
    ~PairingCardController() override;

    void classBegin() override {}
    void componentComplete() override;
    void attach(AppServices& services);

    QObject* requestObject() const { return m_request.get(); }
    void setRequestObject(QObject* request);
    void setRequest(std::shared_ptr<PeerConnectionRequest> request);
    QObject* scope() const { return m_scope; }
    void setScope(QObject* scope);
    void setShowCode(bool on) { m_showCode = on; Q_EMIT changed(); }
    void setShowActions(bool on) { m_showActions = on; Q_EMIT changed(); }
    void setShowHeader(bool on) { m_showHeader = on; Q_EMIT changed(); }
    void setIntroducer(const QString& name, const QString& note);

    bool conversation() const;
    bool avatarShown() const { return m_showHeader && conversation(); }
    QString avatarId() const;
    QString name() const;
    QString title() const;
    int titleLines() const { return conversation() && m_introducer.isEmpty() ? 3 : 0; }
    bool codeShown() const;
    QString code() const;
    // The code as the verification page writes it: three digits, a space
    // and three, so that both places show one form.
    QString codeText() const;
    bool explanationShown() const { return !conversation(); }
    QString explanationText() const;
    QString introducedText() const;
    QString noteText() const;
    bool busy() const;
    bool failed() const;
    QString failureText() const;
    QString waitingText() const;
    bool conversationActions() const { return area().conversationActions; }
    bool waiting() const { return area().waiting; }
    bool chat() const { return area().chat; }
    QString chatLabel() const;
    QVariantList rowButtons() const;
    bool blockShown() const { return labels().block; }
    QString blockLabel() const { return labels().blockLabel; }
    QString rejectLabel() const { return labels().rejectLabel; }
    QString acceptLabel() const { return labels().acceptLabel; }
    bool whyShown() const { return conversation() && m_introducer.isEmpty(); }
    QString whyTitle() const;
    QString explanationKey() const;
    QString closeLabel() const { return m_texts ? m_texts->close() : QString(); }

    // Whether the conversation actions stack at the width the parent allows
    // (a negative width: unbounded) and the text scale.
    Q_INVOKABLE bool actionsStacked(double maxWidth, double textScale) const;
    // Runs an answer: "accept", "reject", "block", "mismatch" or "confirm".
    Q_INVOKABLE void run(const QString& action);
    // The mismatch flow with another owner's scope (the verification page).
    void mismatch();

Q_SIGNALS:
    void changed();
    void stateChanged();

private:
    PairingAnswerArea area() const;
    ConversationActionLabels labels() const;
    bool stillCurrent() const;
    QCoro::Task<void> blockFlow(std::shared_ptr<PeerConnectionRequest> request);
    QCoro::Task<void> mismatchFlow(std::shared_ptr<PeerConnectionRequest> request);
    QCoro::Task<std::optional<QString>> ownedDialog(QString title, QString text, QVariantList actions);

    std::shared_ptr<PeerConnectionRequest> m_request;
    QPointer<QObject> m_scope;
    std::optional<AppLocalizations> m_texts;
    std::shared_ptr<AppUi> m_ui;
    bool m_attached = false;
    bool m_showCode = true;
    bool m_showActions = true;
    bool m_showHeader = true;
    QString m_explanation;
    QString m_introducer;
    QString m_introductionNote;
    QMetaObject::Connection m_busyConnection;
    QMetaObject::Connection m_failedConnection;
    TaskOwner m_tasks;
};

}  // namespace ulvox
