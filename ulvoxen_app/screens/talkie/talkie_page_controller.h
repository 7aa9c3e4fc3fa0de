// TalkiePageController: the one screen of every talkie room (public, group,
// private). It creates the room's controller once through the room's create
// function, registers it under the room's type while the screen is shown,
// tells it whether the screen is in front of the user (mounted, resumed,
// current route, foreground focus), shows the room's state with a one-second
// refresh of its countdowns, carries the presses of the push-to-talk
// controls to the capture or to the selected live mode, and removes the
// controller (which closes it) when the screen goes away.
//
// A generation raised by every action, every loss of context and dispose
// drops the late result of an older start.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QCoroFwd>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/foreground_gate.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/talkie/talkie_controls_controller.h"
#include "ulvoxen_app/talkie/talkie_controller.h"

namespace ulvox {

class AppLifecycleBinding;
class Timer;
class TimerFactory;

// How a room kind sits in the registry: registered under its own type, and
// removed only while the registry still holds this very controller.
struct TalkieRoomRegistration {
    std::function<void(AppServices& services, const std::shared_ptr<TalkieController>& room)> add;
    std::function<QCoro::Task<void>(AppServices& services, std::shared_ptr<TalkieController> room)> remove;
};

template <typename Room>
TalkieRoomRegistration talkieRoomRegistration() {
    TalkieRoomRegistration made;
    made.add = [](AppServices& services, const std::shared_ptr<TalkieController>& room) {
        services.registerService<Room>(std::static_pointer_cast<Room>(room));
    };
    made.remove = [](AppServices& services, std::shared_ptr<TalkieController> room) -> QCoro::Task<void> {
        if (!services.contains<Room>() || services.read<Room>().get() != room.get()) co_return;
        co_await services.remove<Room>();
    };
    return made;
}

struct TalkiePageInputs {
    // The room's name at the top.
    QString heading;
    bool publicRoom = false;
    // Makes the room's controller; `wanted` is the screen's foreground rule.
    std::function<std::shared_ptr<TalkieController>(AppServices& services, std::function<bool()> wanted)> create;
    TalkieRoomRegistration registration;
    // Under the heading (the public room's notice).
    QString notice;
    // Replaces the default unavailable text.
    QString unavailableText;
    // Read at every rebuild when given, before unavailableText: the public
    // room's depends on whether the profile is discoverable.
    std::function<QString()> unavailable;
    AppLifecycleBinding* lifecycle = nullptr;
    std::function<bool()> routeCurrent;
    NativeFocusReader focus;
    TimerFactory* timers = nullptr;
    // A tap or selection feedback; nothing on systems without one.
    std::function<void()> tapFeedback;
};

class TalkiePageController : public QObject, private TalkieControlsActions {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made in C++ by a talkie room's entry")
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(bool publicRoom READ publicRoom CONSTANT)
    Q_PROPERTY(QString publicSummary READ publicSummary CONSTANT)
    Q_PROPERTY(QString publicHint READ publicHint CONSTANT)
    Q_PROPERTY(QString heading READ heading CONSTANT)
    Q_PROPERTY(QString notice READ notice CONSTANT)
    Q_PROPERTY(QString countdown READ countdown NOTIFY changed)
    Q_PROPERTY(QString floorText READ floorText NOTIFY changed)
    Q_PROPERTY(QString floorCountdown READ floorCountdown NOTIFY changed)
    Q_PROPERTY(QString speakerText READ speakerText NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString confirmation READ confirmation NOTIFY changed)
    Q_PROPERTY(QString availability READ availability NOTIFY changed)
    Q_PROPERTY(bool listeningShown READ listeningShown NOTIFY changed)
    Q_PROPERTY(bool listening READ listening NOTIFY changed)
    Q_PROPERTY(QString listeningHint READ listeningHint NOTIFY changed)
    Q_PROPERTY(bool liveListenShown READ liveListenShown NOTIFY changed)
    Q_PROPERTY(bool liveListening READ liveListening NOTIFY changed)
    Q_PROPERTY(bool liveListenEnabled READ liveListenEnabled NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
    Q_PROPERTY(ulvox::TalkieControlsController* controls READ controls CONSTANT)
public:
    static constexpr std::chrono::milliseconds kRefresh{1000};

    TalkiePageController(AppServices& services, TalkiePageInputs inputs, AppLocalizations texts,
                         QObject* parent = nullptr);
    ~TalkiePageController() override;

    // The page's first dependency change: creates and registers the room,
    // then passes the context. Later calls pass the context only.
    void attach();
    // The route, the life cycle or the window focus changed.
    Q_INVOKABLE void contextChanged();
    // The page goes: the room loses its context and is removed. Never fails.
    QCoro::Task<void> dispose();

    Q_INVOKABLE void setListening(bool on);
    Q_INVOKABLE void setLiveListening(bool on);
    Q_INVOKABLE void retry();

    bool wanted() const;
    TalkieController* room() const { return m_room.get(); }
    TalkieControlsController* controls() const { return m_controls.get(); }
    QString message() const { return m_message; }

    QString title() const;
    bool publicRoom() const { return m_inputs.publicRoom; }
    QString publicSummary() const { return m_texts.communityPublicSummary(); }
    QString publicHint() const { return m_texts.areaPublicHint(); }
    QString heading() const { return m_inputs.heading; }
    QString notice() const { return m_inputs.notice; }
    QString countdown() const;
    QString floorText() const;
    QString floorCountdown() const;
    QString speakerText() const;
    QString errorText() const;
    QString confirmation() const;
    QString availability() const;
    bool listeningShown() const;
    bool listening() const;
    QString listeningHint() const;
    bool liveListenShown() const;
    bool liveListening() const;
    bool liveListenEnabled() const;
    QVariantMap texts() const;

Q_SIGNALS:
    void changed();

private:
    // The controls' side.
    void start(bool locked) override;
    void cancel() override;
    void release() override;
    void send() override;
    void lock() override;
    void blocked() override;

    bool capturing() const;
    bool liveSending() const;
    void syncContext();
    void rebuild();
    void liveFeedback();
    void tapFeedback();
    QCoro::Task<void> startNow(bool locked, bool useLive, std::uint64_t generation);
    QCoro::Task<void> captureAction(std::function<SharedResult<void>()> action);
    QCoro::Task<void> retryNow();
    QString isolated(const QString& name) const;
    QString secondsText(std::chrono::microseconds remaining) const;

    AppServices& m_services;
    TalkiePageInputs m_inputs;
    AppLocalizations m_texts;
    std::unique_ptr<TalkieControlsController> m_controls;
    std::shared_ptr<TalkieController> m_room;
    std::unique_ptr<Timer> m_refresh;
    QMetaObject::Connection m_roomChanges;
    QMetaObject::Connection m_lifecycleChanges;
    bool m_resumed = true;
    bool m_current = false;
    bool m_disposed = false;
    bool m_liveHeard = false;
    bool m_useLive = false;
    std::uint64_t m_generation = 0;
    QString m_message;
    // Last: destroyed first.
    TaskOwner m_tasks;
};

}  // namespace ulvox
