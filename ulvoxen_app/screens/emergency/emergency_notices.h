// The two notices at the top of the emergency tab that the home notice
// slot also shows, here each in its own place: the SOS notice (the card of
// the SOS last sent while there is one, and a card that leads to the SOS
// sends still pending or failed) and the offer to leave the protected mode.
// Nothing here is dismissed: each stands while its situation lasts.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QMetaObject>
#include <QObject>
#include <QPropertyNotifier>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class AppServices;

struct EmergencyNoticeFacts {
    bool sosFeedback = false;
    std::size_t sosPending = 0;
    bool sosRetryNeeded = false;
    std::size_t sosUnreadable = 0;
    bool needsNormalChoice = false;
};

// The pending card stands while a send is pending or failed, or the SOS
// records cannot be read or saved.
bool sosPendingCardShown(const EmergencyNoticeFacts& facts);

// Where the notices' facts come from and what their buttons do.
class EmergencyNoticeSource {
public:
    virtual ~EmergencyNoticeSource() = default;
    virtual EmergencyNoticeFacts facts() const = 0;
    // Calls `changed` whenever a fact may have changed, while the returned
    // handles live.
    virtual std::vector<QPropertyNotifier> watch(std::function<void()> changed,
                                                 std::vector<QMetaObject::Connection>& connections) = 0;
    virtual void openPending() = 0;
    // Discover people nearby (true) or keep the chosen contacts only.
    virtual SharedResult<void> chooseNormal(bool discover) = 0;
    // The store refused the choice.
    virtual void choiceFailed() = 0;
};

class EmergencyNoticesController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QVariantMap texts READ texts NOTIFY changed)
    Q_PROPERTY(bool sosDelivery READ sosDelivery NOTIFY changed)
    Q_PROPERTY(bool sosPending READ sosPending NOTIFY changed)
    Q_PROPERTY(bool normalOffer READ normalOffer NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
public:
    explicit EmergencyNoticesController(QObject* parent = nullptr);
    ~EmergencyNoticesController() override;

    void classBegin() override {}
    void componentComplete() override;
    void attach(AppServices& services);
    void attach(std::shared_ptr<EmergencyNoticeSource> source, AppLocalizations texts);

    QVariantMap texts() const { return m_textMap; }
    bool sosDelivery() const { return m_facts.sosFeedback; }
    bool sosPending() const { return sosPendingCardShown(m_facts); }
    bool normalOffer() const { return m_facts.needsNormalChoice; }
    bool busy() const { return m_busy; }

    Q_INVOKABLE void openPending();
    // One choice at a time; a press while one is stored, or once the offer
    // went, does nothing.
    Q_INVOKABLE void chooseNormal(bool discover);
    void refresh();

Q_SIGNALS:
    void changed();

private:
    std::shared_ptr<EmergencyNoticeSource> m_source;
    QVariantMap m_textMap;
    EmergencyNoticeFacts m_facts;
    bool m_busy = false;
    bool m_attached = false;
    std::vector<QPropertyNotifier> m_notifiers;
    std::vector<QMetaObject::Connection> m_connections;
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
    TaskOwner m_tasks;
};

}  // namespace ulvox
