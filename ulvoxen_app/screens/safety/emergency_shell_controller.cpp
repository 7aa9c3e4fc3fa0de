/*
 * Keeps the SOS banner in step with what the source reports. Listener calls lead either to
 * refreshPrivate, which reads the private list again and then redraws, or straight to redraw,
 * which asks chooseIncomingSos for a pick and signals the view when it differs from the current
 * one. Dismissals redraw at once and are stored in the background. The coroutines hold a QPointer
 * and check it after each wait, because the controller may be destroyed meanwhile.
 */
#include "ulvoxen_app/screens/safety/emergency_shell_controller.h"

#include <QCoroTask>
#include <QPointer>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/app_graph.h"

namespace ulvox {

EmergencyShellController::EmergencyShellController(QObject* parent) : QObject(parent) {}

EmergencyShellController::~EmergencyShellController() {
    // The watch reports to this very object. Left to member destruction it would outlive the
    // members declared after it, such as m_dismissed and m_current, and a late call could reach
    // them.
    m_watch.reset();
    m_expiry.reset();
}

void EmergencyShellController::componentComplete() {
    if (m_attached) return;
    AppServices* services = AppGraph::of(this);
    if (services != nullptr) attach(*services);
}

void EmergencyShellController::attach(AppServices& services) {
    if (!services.contains<EmergencyShellSource>()) return;
    m_ownTimers = std::make_unique<SystemTimerFactory>();
    // The lambda keeps a reference to services, which must therefore outlive every use of the
    // texts.
    attach(services.read<EmergencyShellSource>(), *m_ownTimers, [&services] { return graphTexts(services); });
}

void EmergencyShellController::attach(std::shared_ptr<EmergencyShellSource> source, TimerFactory& timers,
                                      AppLocalizations texts) {
    attach(std::move(source), timers, [texts = std::move(texts)] { return texts; });
}

void EmergencyShellController::attach(std::shared_ptr<EmergencyShellSource> source, TimerFactory& timers,
                                      std::function<AppLocalizations()> texts) {
    // Attaching happens once; a later call or a null source changes nothing. The timers are kept
    // as a plain pointer, so the factory must outlive the controller.
    if (m_attached || !source) return;
    m_attached = true;
    m_source = std::move(source);
    m_timers = &timers;
    m_texts = std::move(texts);
    connect(&AppLifecycleBinding::instance(), &AppLifecycleBinding::stateChanged, this,
            [this](AppLifecycleState state) { setLifecycle(state); });
    m_tasks.start(
        [self = QPointer<EmergencyShellController>(this), source = m_source]() -> QCoro::Task<void> {
            std::vector<std::string> stored;
            try {
                auto reading = source->readDismissed();
                stored = co_await reading;
            } catch (const std::exception& error) {
                // A failed read counts as an empty stored list, so the shell still starts.
                qCWarning(lcAsync, "Dismissed SOS unreadable: %s", error.what());
            }
            if (!self) co_return;
            // Dismissals made before the read keep their place after the stored ones.
            DismissedSos merged;
            merged.load(stored);
            // Order matters because a full set drops its oldest ids first. With [a, b] stored and
            // c dismissed during the read, the result is [a, b, c]; an id found in both keeps its
            // stored place.
            for (const std::string& id : self->m_dismissed.ids()) merged.add(id);
            self->m_dismissed = std::move(merged);
            self->m_dismissedRead = true;
            // Subscribing after the merge means that the changes reported by the watch are judged
            // against the complete dismissed set.
            self->m_watch = source->watch(*self);
            self->refreshPrivate();
        },
        "emergency shell start");
}

QString EmergencyShellController::text() const {
    if (!m_current || !m_texts) return {};
    return m_texts().sosIncoming(QString::fromStdString(isolatedNickname(m_current->name)));
}

bool EmergencyShellController::expiryRunning() const { return m_expiry && m_expiry->isActive(); }

void EmergencyShellController::refreshPrivate() {
    if (!m_source) return;
    if (m_refreshing) {
        m_refreshWanted = true;
        return;
    }
    m_refreshing = true;
    m_tasks.start([self = QPointer<EmergencyShellController>(this)]() -> QCoro::Task<void> {
        EmergencyShellController* shell = self.data();
        if (shell == nullptr) co_return;
        auto looping = shell->refreshLoop();
        co_await looping;
    }, "emergency shell refresh");
}

QCoro::Task<void> EmergencyShellController::refreshLoop() {
    QPointer<EmergencyShellController> self(this);
    const std::shared_ptr<EmergencyShellSource> source = m_source;
    try {
        do {
            // Cleared before the read, not after it, so that a request arriving during the wait
            // survives until the loop condition. Three such requests still cost one extra pass.
            m_refreshWanted = false;
            auto reading = source->incomingSos(source->localDeviceId());
            std::vector<Message> list = co_await reading;
            if (!self) co_return;
            m_private = std::move(list);
            redraw();
        } while (m_refreshWanted);
    } catch (const std::exception& error) {
        // The previous list stays; nothing is shown of the failure.
        qCWarning(lcAsync, "Incoming SOS unreadable: %s", error.what());
    }
    // Reached after success and failure alike; without it one failed read would block all later
    // refreshes.
    if (self) m_refreshing = false;
}

void EmergencyShellController::redraw() {
    if (!m_source) return;
    const IncomingSosChoice choice = chooseIncomingSos(*m_source, m_private, m_dismissed);
    // The public candidate counts even when a private or group SOS holds the banner, so its expiry
    // is followed behind that banner too. In the background no timer is started.
    if (choice.publicCandidate) {
        if (!m_background && !expiryRunning()) watchExpiry();
    } else {
        stopExpiry(true);
    }
    if (choice.announced == m_current) return;
    m_current = choice.announced;
    Q_EMIT changed();
}

void EmergencyShellController::watchExpiry() {
    if (m_timers == nullptr) return;
    // Replacing the timer also drops the old one's connection, and a full period starts anew. A
    // post that expires 10 seconds after a tick is noticed 50 seconds later, unless something else
    // redraws sooner.
    m_expiry = m_timers->createPeriodic(kExpiryPeriod);
    connect(m_expiry.get(), &Timer::fired, this, [this] { redraw(); });
    m_expiry->start();
}

// With forget false the stopped timer object stays as a mark that expiry was being followed, which
// setLifecycle reads on resuming. With forget true the mark goes as well.
void EmergencyShellController::stopExpiry(bool forget) {
    if (!m_expiry) return;
    m_expiry->stop();
    if (forget) m_expiry.reset();
}

void EmergencyShellController::setLifecycle(AppLifecycleState state) {
    if (state == AppLifecycleState::resumed) {
        // Must come before redraw, which starts no timer while m_background is set. That redraw
        // also covers a public SOS that first appeared in the background and so left no timer to
        // restart.
        m_background = false;
        refreshPrivate();
        if (m_expiry) watchExpiry();
        redraw();
    } else if (state == AppLifecycleState::paused || state == AppLifecycleState::hidden) {
        m_background = true;
        stopExpiry(false);
    }
}

void EmergencyShellController::dismiss(const std::string& id) {
    if (id.empty()) return;
    m_dismissed.add(id);
    // id may refer into m_current, as it does from dismissShown, and redraw may replace m_current.
    // It must not be used after this line.
    redraw();
    // Each entry is the whole set, so the last write decides. Dismissing a, then b queues [a] and
    // [a, b]; written in reverse, b would be lost.
    m_writes.push_back(m_dismissed.ids());
    writeNext();
}

void EmergencyShellController::dismissShown() {
    if (m_current) dismiss(m_current->id);
}

void EmergencyShellController::writeNext() {
    // One task drains the queue. Dismissals made while it waits are appended and picked up by its
    // loop, so two writes never overlap.
    if (m_writing || m_writes.empty() || !m_source) return;
    m_writing = true;
    m_tasks.start(
        [self = QPointer<EmergencyShellController>(this), source = m_source]() -> QCoro::Task<void> {
            while (self && !self->m_writes.empty()) {
                std::vector<std::string> ids = std::move(self->m_writes.front());
                self->m_writes.pop_front();
                try {
                    auto writing = source->writeDismissed(std::move(ids));
                    co_await writing;
                } catch (const std::exception& error) {
                    // The dismissal still holds until the application restarts.
                    qCWarning(lcAsync, "Dismissed SOS not stored: %s", error.what());
                }
            }
            if (self) self->m_writing = false;
        },
        "emergency shell dismissals");
}

void EmergencyShellController::view() {
    if (!m_current || !m_source) return;
    // A copy, because opening a screen may cause a redraw that replaces m_current while its target
    // is still in use.
    const IncomingSos shown = *m_current;
    switch (shown.kind) {
        case IncomingSos::Kind::privateSos:
            m_source->openPrivate(shown.target);
            break;
        case IncomingSos::Kind::groupSos:
            m_source->openGroup(shown.target);
            break;
        case IncomingSos::Kind::publicSos:
            m_source->openPublic(shown.target);
            break;
    }
}

}  // namespace ulvox
