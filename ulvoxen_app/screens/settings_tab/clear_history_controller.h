// ClearHistoryController: the confirmation that erases the whole message
// history. "Clear" runs one erasure at a time; while it runs neither button
// nor the back action closes the dialog. A complete erasure closes it with
// "Message history cleared", a partial one closes it with the partial
// message, and a failure keeps it open with the generic error so the user
// can try again. A result that arrives once the dialog is gone shows
// nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QCoroFwd>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class AppServices;
class AppUi;

struct ClearHistoryPorts {
    // True when everything was erased.
    std::function<QCoro::Task<bool>()> clear;
    // Whether arrival check-ins are active in the history; none without an
    // arrival runtime.
    std::function<std::optional<bool>()> activeArrivals;
    std::function<void()> close;
    std::function<void(const QString& title, const QString& body)> message;
};

class ClearHistoryController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool clearing READ clearing NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString body READ body NOTIFY changed)
    Q_PROPERTY(QString cancelText READ cancelText NOTIFY changed)
    Q_PROPERTY(QString clearText READ clearText NOTIFY changed)
public:
    explicit ClearHistoryController(QObject* parent = nullptr);
    ~ClearHistoryController() override;

    void classBegin() override {}
    // Binds to the graph's messages controller and to the dialog's route,
    // the navigator's top route now.
    void componentComplete() override;
    void attach(ClearHistoryPorts ports, AppLocalizations texts);

    bool clearing() const { return m_clearing; }
    QString title() const;
    QString body() const;
    QString cancelText() const;
    QString clearText() const;
    // The back action: refused while clearing.
    bool mayLeave() const { return !m_clearing; }
    int erasures() const { return m_erasures; }

    Q_INVOKABLE void cancel();
    Q_INVOKABLE void clear();

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> run();

    ClearHistoryPorts m_ports;
    std::optional<AppLocalizations> m_texts;
    bool m_clearing = false;
    bool m_attached = false;
    int m_erasures = 0;
    std::shared_ptr<const int> m_alive;
    TaskOwner m_tasks;
};

}  // namespace ulvox
