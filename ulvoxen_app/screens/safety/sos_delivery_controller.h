// SosDeliveryController: behind the card of the SOS batch last dispatched.
// It keeps the stored messages of the contact jobs, read again on every
// change of the history (only the newest read is applied, and a receipt
// outranks a read in flight), and shows when the SOS went, who received it,
// how many nearby devices took over its public copy, a partial failure, and
// either the end of the SOS or the button that ends it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/safety/sos_delivery_ports.h"
#include "ulvoxen_app/screens/safety/sos_notices.h"

namespace ulvox {

class AppServices;

class SosDeliveryController : public QObject, public QQmlParserStatus, private SosDeliveryListener {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QStringList lines READ lines NOTIFY changed)
    Q_PROPERTY(bool canEnd READ canEnd NOTIFY changed)
    Q_PROPERTY(QStringList endLines READ endLines NOTIFY changed)
    Q_PROPERTY(QString endLabel READ endLabel NOTIFY changed)
    Q_PROPERTY(QString closeLabel READ closeLabel NOTIFY changed)
public:
    explicit SosDeliveryController(QObject* parent = nullptr);
    ~SosDeliveryController() override;
    void classBegin() override {}
    void componentComplete() override;
    void attach(AppServices& services);
    void attach(std::shared_ptr<SosDeliverySource> source, std::function<AppLocalizations()> texts);

    bool shown() const { return m_feedback.has_value(); }
    QString title() const;
    QStringList lines() const;
    // The batch exists and has not been ended.
    bool canEnd() const;
    // The end's status and, when its public copy went, its relay count.
    QStringList endLines() const;
    QString endLabel() const { return m_texts ? m_texts().sosEndAction() : QString(); }
    QString closeLabel() const { return m_texts ? m_texts().close() : QString(); }
    SosReceiptCounts counts() const;

    Q_INVOKABLE void close();
    Q_INVOKABLE void end();
    void refresh();

Q_SIGNALS:
    void changed();

private:
    void messagesChanged() override { refresh(); }
    void statusUpdated(const Message& message) override;
    void stateChanged() override;

    std::shared_ptr<SosDeliverySource> m_source;
    std::function<AppLocalizations()> m_texts;
    std::unique_ptr<SosDeliveryWatch> m_watch;
    std::optional<SosDispatchFeedback> m_feedback;
    std::vector<Message> m_messages;
    SosRefreshGate m_gate;
    bool m_readFailed = false;
    bool m_attached = false;
    TaskOwner m_tasks;
};

}  // namespace ulvox
