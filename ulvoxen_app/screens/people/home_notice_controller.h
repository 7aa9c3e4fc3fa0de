// HomeNoticeController: the notice slot of the Chats tab over the services.
// It reads the normal-mode choice of the contact access service and the
// battery mode service's power mode and band, follows their changes, and
// shows the one notice HomeNoticeSlot chooses, with its close button and,
// for the normal-mode offer, its two choices (one at a time; a refusal of
// the store says so and leaves the card).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoroFwd>
#include <QObject>
#include <QPropertyNotifier>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/people/home_notice.h"

namespace ulvox {

class AppServices;
class AppUi;
class BatteryModeService;
class ContactAccessService;
class ConnectionScreensTransport;

namespace safety {
class SafetyStatusService;
}
namespace sos {
class SosSenderService;
}

class HomeNoticeController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString kind READ kindName NOTIFY changed)
    Q_PROPERTY(bool dismissible READ dismissible NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString body READ body NOTIFY changed)
    Q_PROPERTY(QString keepText READ keepText NOTIFY changed)
    Q_PROPERTY(QString enableText READ enableText NOTIFY changed)
    Q_PROPERTY(QString closeText READ closeText NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString reviewText READ reviewText NOTIFY changed)
public:
    explicit HomeNoticeController(QObject* parent = nullptr);
    ~HomeNoticeController() override;

    void classBegin() override {}
    void componentComplete() override;
    void attach(AppServices& services);

    const HomeNotice& notice() const { return m_notice; }
    QString kindName() const;
    bool dismissible() const { return m_notice.dismissible; }
    QString title() const;
    QString body() const;
    QString keepText() const;
    QString enableText() const;
    QString closeText() const;
    QString reviewText() const;
    bool busy() const { return m_busy; }

    Q_INVOKABLE void dismiss();
    // The normal-mode offer: discover people nearby (true) or keep the
    // chosen contacts only (false).
    Q_INVOKABLE void chooseNormal(bool discover);
    // The safety notice's dialog; a failure there shows the generic message.
    Q_INVOKABLE void review();
    // The pending SOS dialog.
    Q_INVOKABLE void openPending();
    void refresh();

Q_SIGNALS:
    void changed();

private:
    HomeNoticeInputs readInputs() const;
    QCoro::Task<void> storeChoice(bool discover);
    QCoro::Task<void> reviewSafety();

    std::shared_ptr<ContactAccessService> m_access;
    std::shared_ptr<BatteryModeService> m_battery;
    // Held, so that the notifier on its identity cell never outlives it.
    std::shared_ptr<ConnectionScreensTransport> m_transport;
    std::shared_ptr<AppUi> m_ui;
    std::shared_ptr<safety::SafetyStatusService> m_safety;
    QMetaObject::Connection m_safetyChanges;
    std::shared_ptr<sos::SosSenderService> m_sos;
    QMetaObject::Connection m_sosChanges;
    AppServices* m_services = nullptr;
    std::optional<AppLocalizations> m_texts;
    HomeNoticeSlot m_slot;
    HomeNotice m_notice;
    bool m_busy = false;
    bool m_attached = false;
    std::shared_ptr<const int> m_alive;
    std::vector<QPropertyNotifier> m_notifiers;
    TaskOwner m_tasks;
};

}  // namespace ulvox
