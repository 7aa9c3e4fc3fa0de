// ContactPolicyAttentionController: behind the cover that the application
// content gets while the stored contact access policy cannot be read or
// saved. It follows ContactAccessService's storage failure and retries the
// load once at a time; a successful load clears the failure and the cover
// goes.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QCoroFwd>
#include <QObject>
#include <QPropertyNotifier>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class AppServices;

class ContactPolicyAttentionController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool covered READ covered NOTIFY changed)
    Q_PROPERTY(bool retrying READ retrying NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString body READ body NOTIFY changed)
    Q_PROPERTY(QString retryLabel READ retryLabel NOTIFY changed)
public:
    explicit ContactPolicyAttentionController(QObject* parent = nullptr);
    ~ContactPolicyAttentionController() override;
    void classBegin() override {}
    void componentComplete() override;
    void attach(AppServices& services);
    // Tests: the failure state, the retry and the texts.
    void attach(std::function<bool()> failed, std::function<QCoro::Task<void>()> retry, AppLocalizations texts);
    // The failure state changed.
    void refresh() { Q_EMIT changed(); }

    bool covered() const { return m_failed && m_failed(); }
    bool retrying() const { return m_retrying; }
    QString title() const { return m_texts ? m_texts->storageUnavailableTitle() : QString(); }
    QString body() const { return m_texts ? m_texts->storageUnavailableBody() : QString(); }
    QString retryLabel() const { return m_texts ? m_texts->retryAction() : QString(); }

    Q_INVOKABLE void retry();

Q_SIGNALS:
    void changed();

private:
    std::function<bool()> m_failed;
    std::function<QCoro::Task<void>()> m_retry;
    std::optional<AppLocalizations> m_texts;
    std::optional<QPropertyNotifier> m_notifier;
    bool m_attached = false;
    bool m_retrying = false;
    TaskOwner m_tasks;
};

}  // namespace ulvox
