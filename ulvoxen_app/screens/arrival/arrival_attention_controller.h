// ArrivalAttentionController: behind the banner that sits around the whole
// application while a contact's check-in is overdue (its alert moment
// passed) or the user's own trip reached its due moment. It names the first
// overdue sender in the inbox's order, or says "I have arrived" for the own
// trip; nothing shows while the user may not communicate.
//
// Due and alert moments are read on the protocol clock, which counts time
// spent suspended: after a suspend the next 60-second tick shows what fell
// overdue meanwhile. The tick runs only while the user may communicate,
// something is watched (the own trip or a received one is active) and the
// application is in the foreground.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/model/private_target.h"

namespace ulvox {

class AppServices;
class Timer;
class TimerFactory;
enum class AppLifecycleState;

// A check-in entrusted to this device, as the banner reads it.
struct ArrivalAttentionEntry {
    std::string id;
    ArrivalOrigin origin;
    ArrivalWatch watch;
};

// What the banner reads; the composition binds it over the arrival inbox,
// the arrival sender, the login controller and the protocol clock.
class ArrivalAttentionSource {
public:
    virtual ~ArrivalAttentionSource() = default;
    // The received check-ins in the inbox's order.
    virtual std::vector<ArrivalAttentionEntry> arrivals() const = 0;
    virtual std::optional<OutgoingArrival> currentPlan() const = 0;
    virtual bool canCommunicate() const = 0;
    virtual ProtocolTime now() const = 0;
    // Calls `changed` whenever one of the above may have changed, until the
    // answer is dropped.
    virtual std::shared_ptr<void> watch(std::function<void()> changed) = 0;
    // Opens the check-ins page.
    virtual void openCheckIns() = 0;
};

// What the banner shows at one moment.
struct ArrivalAttentionView {
    bool shown = false;
    std::string bannerId;
    QString text;
    // The own trip is active, or else a received check-in is.
    bool watching = false;
};

ArrivalAttentionView arrivalAttention(const AppLocalizations& texts, const std::vector<ArrivalAttentionEntry>& arrivals,
                                      const std::optional<OutgoingArrival>& plan, bool canCommunicate,
                                      ProtocolTime now);

class ArrivalAttentionController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString bannerId READ bannerId NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(QString openLabel READ openLabel NOTIFY changed)
public:
    static constexpr std::chrono::seconds kTick{60};

    explicit ArrivalAttentionController(QObject* parent = nullptr);
    ~ArrivalAttentionController() override;
    void classBegin() override {}
    void componentComplete() override;

    void attach(AppServices& services);
    void attach(std::shared_ptr<ArrivalAttentionSource> source, TimerFactory& timers,
                std::function<AppLocalizations()> texts);

    bool shown() const { return m_view.shown; }
    QString bannerId() const { return QString::fromStdString(m_view.bannerId); }
    QString text() const { return m_view.text; }
    QString openLabel() const { return m_texts ? m_texts().arrivalTitle() : QString(); }
    bool ticking() const;

    // Reads the source again and tells the view when the banner changed.
    void redraw();
    void setLifecycle(AppLifecycleState state);
    void retranslate() { redraw(); }

    Q_INVOKABLE void open();

Q_SIGNALS:
    void changed();

private:
    void followTimer();

    std::shared_ptr<ArrivalAttentionSource> m_source;
    std::function<AppLocalizations()> m_texts;
    TimerFactory* m_timers = nullptr;
    std::unique_ptr<TimerFactory> m_ownTimers;
    std::unique_ptr<Timer> m_timer;
    std::shared_ptr<void> m_watch;
    ArrivalAttentionView m_view;
    bool m_resumed = true;
    bool m_attached = false;
};

}  // namespace ulvox
