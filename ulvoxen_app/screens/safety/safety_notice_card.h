// The safety notice card of the emergency tab: shown while the safety
// status holds a notice, with the expiry sentence or the unreachable one,
// and a button that opens the notice dialog.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class AppServices;

namespace safety {
class SafetyStatusService;
}

class SafetyNoticeCardController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made in C++ over the safety status")
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
public:
    // `review` runs the notice dialog; its failure shows the generic message.
    SafetyNoticeCardController(std::shared_ptr<safety::SafetyStatusService> service, AppLocalizations texts,
                               std::function<QCoro::Task<bool>()> review, std::function<void()> failed,
                               QObject* parent = nullptr);
    ~SafetyNoticeCardController() override;

    bool shown() const;
    QString text() const;
    QVariantMap texts() const;

    Q_INVOKABLE void review();

Q_SIGNALS:
    void changed();

private:
    std::weak_ptr<safety::SafetyStatusService> m_service;
    AppLocalizations m_texts;
    std::function<QCoro::Task<bool>()> m_review;
    std::function<void()> m_failed;
    QMetaObject::Connection m_connection;
    TaskOwner m_tasks;
};

}  // namespace ulvox
