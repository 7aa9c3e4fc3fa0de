// The pending SOS dialog: one row per SOS send still pending or failed
// (the target's name, Failed or Pending, and a button that abandons it),
// the storage sentence while the SOS records cannot be read or saved, and
// Retry, which hands the stored work to delivery again.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QObject>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/safety/sos/pending_sos.h"

namespace ulvox {

class AppLocalizations;
class AppServices;

struct SosPendingPorts {
    std::function<std::vector<PendingSos>()> pending;
    std::function<bool()> retryNeeded;
    std::function<std::size_t()> unreadable;
    std::function<bool()> dispatching;
    std::function<QCoro::Task<void>(std::string id)> abandon;
    std::function<QCoro::Task<void>()> resume;
    // A failed abandon or retry, while the dialog is shown.
    std::function<void()> failed;
};

class SosPendingController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made in C++ over the SOS sender")
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(bool storageTrouble READ storageTrouble NOTIFY changed)
    Q_PROPERTY(bool retryEnabled READ retryEnabled NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
public:
    SosPendingController(SosPendingPorts ports, const AppLocalizations& texts, QObject* parent = nullptr);

    // {id, title, state} in the pending order.
    QVariantList rows() const;
    bool storageTrouble() const;
    bool retryEnabled() const;
    QVariantMap texts() const { return m_texts; }

    Q_INVOKABLE void abandon(const QString& id);
    Q_INVOKABLE void retry();
    Q_INVOKABLE void refresh() { Q_EMIT changed(); }

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> run(std::function<QCoro::Task<void>()> step);

    SosPendingPorts m_ports;
    QVariantMap m_texts;
    QString m_failedText;
    QString m_pendingText;
    TaskOwner m_tasks;
};

// Opens the pending dialog over the SOS sender of the graph and completes
// when it closes; nothing happens without one.
QCoro::Task<void> showSosPending(AppServices& services);

inline constexpr const char* kSosPendingDialogUrl = "qrc:/qt-project.org/imports/Ulvoxen/Safety/SosPendingDialog.qml";

}  // namespace ulvox
