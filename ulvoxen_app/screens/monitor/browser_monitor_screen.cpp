/*
 * Drives the page that lets a browser take part in a monitor session: it reserves a runtime, shows
 * its codes and status, and stops and releases it on leaving. What the page reads is computed on
 * demand from the runtime's stage and codes plus a few flags, and the runtime's change signal is
 * relayed as the screen's own. User actions mostly run as coroutines owned by m_tasks. Since the
 * screen may be disposed or left during any wait, the steps test m_disposed or the foreground
 * again before they go on. Disposal sets its flag first and then closes the tasks.
 */
#include "ulvoxen_app/screens/monitor/browser_monitor_screen.h"

#include <exception>
#include <utility>

#include <QCoreApplication>
#include <QCoroTask>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QPointer>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/monitor/baby_monitor_alarm.h"

namespace {
Q_LOGGING_CATEGORY(lcBrowserMonitorPage, "ulvox.monitor.browser_page")
}  // namespace

namespace ulvox {
namespace {

// The screen's own tests, for the runtime it reserved: false once the
// screen is gone.
class ScreenChecks final : public BrowserMonitorPageChecks {
public:
    // The runtime shares ownership of this object and may keep it longer than the screen lives,
    // hence the QPointer: once the screen is destroyed both tests answer false instead of touching
    // it.
    explicit ScreenChecks(BrowserMonitorScreen& screen) : m_screen(&screen) {}
    bool foreground() override { return m_screen && m_screen->foreground(); }
    bool routeCurrent() override { return m_screen && m_screen->routeCurrent(); }

private:
    QPointer<BrowserMonitorScreen> m_screen;
};

}  // namespace

BrowserMonitorScreen::BrowserMonitorScreen(AppServices& services, BrowserMonitorReserver& reserver,
                                           BrowserMonitorScreenHost& host, AppLocalizations texts, QObject* parent)
    : QObject(parent),
      m_services(services),
      m_reserver(reserver),
      m_host(host),
      m_texts(std::move(texts)),
      m_checks(std::make_shared<ScreenChecks>(*this)) {}

BrowserMonitorScreen::~BrowserMonitorScreen() { QObject::disconnect(m_listening); }

QVariantMap BrowserMonitorScreen::texts() const {
    const AppLocalizations& t = m_texts;
    return {
        {QStringLiteral("title"), t.babyMonitorBrowserTitle()},
        {QStringLiteral("hint"), t.babyMonitorBrowserHint()},
        {QStringLiteral("warning"), t.babyMonitorWarning()},
        {QStringLiteral("video"), t.babyMonitorVideo()},
        {QStringLiteral("stopped"), t.babyMonitorStopped()},
        {QStringLiteral("create"), t.babyMonitorBrowserCreate()},
        {QStringLiteral("entry"), t.babyMonitorBrowserEntry()},
        {QStringLiteral("compare"), t.babyMonitorBrowserCompare()},
        {QStringLiteral("wait"), t.babyMonitorBrowserWait()},
        {QStringLiteral("start"), t.babyMonitorStart()},
        {QStringLiteral("stop"), t.talkieLiveStop()},
        {QStringLiteral("back"), QCoreApplication::translate("QPlatformTheme", "Back")},
    };
}

// A closed runtime counts as idle although m_runtime still holds it, which lets showsStopped and
// errorText report how the last session ended.
bool BrowserMonitorScreen::idle() const { return !m_runtime || m_runtime->stage() == BrowserMonitorStage::closed; }

// The order decides. A closed session is idle even if it still has a code, and an invitation code
// wins over the comparison: with the stage at comparison and both codes set, the page shows
// "invitation". A comparison stage without its code falls through to "status".
QString BrowserMonitorScreen::view() const {
    if (idle()) return QStringLiteral("idle");
    if (m_runtime->invitationCode()) return QStringLiteral("invitation");
    if (m_runtime->stage() == BrowserMonitorStage::comparison && m_runtime->comparisonCode())
        return QStringLiteral("comparison");
    return QStringLiteral("status");
}

void BrowserMonitorScreen::setVideoChoice(bool video) {
    // Locked while creating, because createSteps reads m_video only after it may have waited for
    // the old session's removal. A later change does not touch a session already reserved; it
    // applies to the next one.
    if (m_creating || video == m_video) return;
    m_video = video;
    Q_EMIT changed();
}

// Holds only for an end without trouble. A failed step or an error in the runtime hides the
// stopped text, and errorText speaks instead.
bool BrowserMonitorScreen::showsStopped() const {
    return m_runtime && m_runtime->stage() == BrowserMonitorStage::closed && !m_failed && !m_runtime->error();
}

QString BrowserMonitorScreen::invitationCode() const {
    if (!m_runtime) return {};
    return QString::fromStdString(m_runtime->invitationCode().value_or(""));
}

QString BrowserMonitorScreen::comparisonCode() const {
    if (!m_runtime) return {};
    return QString::fromStdString(m_runtime->comparisonCode().value_or(""));
}

bool BrowserMonitorScreen::canStart() const { return m_runtime && m_runtime->canStart(); }

QString BrowserMonitorScreen::statusText() const {
    if (!m_runtime) return m_texts.babyMonitorBrowserWaiting();
    switch (m_runtime->stage()) {
    case BrowserMonitorStage::active:
        return m_runtime->video() ? m_texts.babyMonitorCameraActive() : m_texts.babyMonitorMicrophone();
    case BrowserMonitorStage::stopping:
        return m_texts.babyMonitorStopping();
    default:
        return m_texts.babyMonitorBrowserWaiting();
    }
}

QString BrowserMonitorScreen::errorText() const {
    // The runtime's error takes precedence over m_failed, which only yields the general text.
    // Rethrowing is how the stored exception is sorted by its type; a type not listed below gets
    // the general text too.
    const std::exception_ptr error = m_runtime ? m_runtime->error() : nullptr;
    if (!error) return m_failed ? m_texts.babyMonitorBrowserLocalError() : QString();
    try {
        std::rethrow_exception(error);
    } catch (const BabyMonitorCameraRequired&) {
        return m_texts.babyMonitorCameraPermission();
    } catch (const BabyMonitorVideoUnavailable&) {
        return m_texts.babyMonitorVideoLocal();
    } catch (const BabyMonitorNotificationRequired&) {
        return m_texts.babyMonitorNotifications();
    } catch (const BabyMonitorMicrophoneRequired&) {
        return m_texts.babyMonitorBrowserMicrophone();
    } catch (...) {
        return m_texts.babyMonitorBrowserLocalError();
    }
}

// Turns false as soon as leaving begins, before the route has gone. A createSteps still waiting
// for a removal therefore reserves nothing new afterwards.
bool BrowserMonitorScreen::routeCurrent() const { return !m_disposed && !m_leaving && m_host.routeCurrent(); }

bool BrowserMonitorScreen::foreground() const { return routeCurrent() && m_resumed && m_host.hasForegroundFocus(); }

BabyMonitorIndicatorCopy BrowserMonitorScreen::indicatorCopy() const {
    BabyMonitorIndicatorCopy copy;
    copy.title = m_texts.babyMonitorTitle().toStdString();
    copy.microphone = m_texts.babyMonitorMicrophone().toStdString();
    copy.listening = m_texts.babyMonitorListening().toStdString();
    copy.stop = m_texts.talkieLiveStop().toStdString();
    copy.stopping = m_texts.babyMonitorStopping().toStdString();
    copy.camera = m_texts.babyMonitorCameraActive().toStdString();
    copy.rtl = QGuiApplication::layoutDirection() == Qt::RightToLeft;
    return copy;
}

// Compares identity, not just presence: the registry may hold a different runtime, and removing
// that one would end a session this screen does not own.
bool BrowserMonitorScreen::registered() const {
    return m_runtime && m_services.contains<BrowserMonitorRuntime>() &&
           m_services.read<BrowserMonitorRuntime>() == m_runtime;
}

void BrowserMonitorScreen::listen(std::shared_ptr<BrowserMonitorRuntime> runtime) {
    // Drops the connection to the previous runtime first, so that one runtime at a time drives the
    // page.
    forget();
    m_runtime = std::move(runtime);
    m_listening = QObject::connect(m_runtime.get(), &AppLifecycle::changed, this, [this] { Q_EMIT changed(); });
}

// Lets go of the screen's reference only. It neither stops the session nor takes it out of the
// registry.
void BrowserMonitorScreen::forget() {
    QObject::disconnect(m_listening);
    m_runtime.reset();
}

void BrowserMonitorScreen::create() {
    if (m_disposed) return;
    m_tasks.start([this] { return createSteps(); }, "browser monitor screen create");
}

QCoro::Task<void> BrowserMonitorScreen::createSteps() {
    // A second press during creation is ignored, as is one made while the page is covered or
    // without focus.
    if (m_creating || !foreground()) co_return;
    const BabyMonitorIndicatorCopy copy = indicatorCopy();
    m_creating = true;
    m_failed = false;
    Q_EMIT changed();
    try {
        // Four cases: no runtime, reserve; registered and not closed, keep it and do nothing;
        // registered but closed, remove it and then reserve; no longer registered, forget it and
        // reserve.
        bool reserve = true;
        if (m_runtime) {
            if (registered()) {
                if (m_runtime->stage() != BrowserMonitorStage::closed) {
                    reserve = false;
                } else {
                    // The old session goes from the registry before a new one may come.
                    QObject::disconnect(m_listening);
                    co_await m_services.remove<BrowserMonitorRuntime>();
                    forget();
                }
            } else {
                forget();
            }
        }
        // Tested again because the removal above may have waited. If the user left the foreground
        // meanwhile, nothing is reserved and no failure is shown; the button simply becomes usable
        // again.
        if (reserve && !m_disposed && foreground()) {
            // Connected before open is awaited, so that changes during the opening already reach
            // the page.
            listen(m_reserver.reserve(m_services, m_video, copy, m_checks));
            Q_EMIT changed();
            co_await m_runtime->open();
        }
    } catch (...) {
        qCWarning(lcBrowserMonitorPage) << "no browser monitor code:" << describeException(std::current_exception()).c_str();
        if (!m_disposed) m_failed = true;
    }
    if (m_disposed) co_return;
    m_creating = false;
    Q_EMIT changed();
}

void BrowserMonitorScreen::start() {
    if (!m_runtime || !m_runtime->canStart()) return;
    // The start is called here, within the user's action, and the task below only awaits it. The
    // signal that follows can thus show the new stage at once.
    auto starting = m_runtime->startCompared();
    Q_EMIT changed();
    // Its failure is the runtime's error, which the screen shows.
    m_tasks.start(
        [starting]() mutable -> QCoro::Task<void> {
            try {
                co_await starting;
            } catch (...) {
            }
        },
        "browser monitor screen start");
}

void BrowserMonitorScreen::stop() {
    if (m_disposed) return;
    m_tasks.start([this] { return stopSteps(); }, "browser monitor screen stop");
}

QCoro::Task<void> BrowserMonitorScreen::stopSteps() {
    if (!m_runtime) co_return;
    // The local reference keeps the runtime alive through the wait, even if m_runtime is replaced
    // or forgotten meanwhile.
    const auto runtime = m_runtime;
    try {
        co_await runtime->stop();
    } catch (...) {
        qCWarning(lcBrowserMonitorPage) << "the browser monitor did not stop:"
                                        << describeException(std::current_exception()).c_str();
        if (!m_disposed) m_failed = true;
    }
    if (!m_disposed) Q_EMIT changed();
}

void BrowserMonitorScreen::leave() {
    if (m_disposed || m_leaving) return;
    m_tasks.start([this] { return leaveSteps(); }, "browser monitor screen leave");
}

QCoro::Task<void> BrowserMonitorScreen::leaveSteps() {
    if (m_leaving || m_disposed) co_return;
    // Blocks a second leave and, through routeCurrent, makes the foreground test fail for the rest
    // of the way out.
    m_leaving = true;
    Q_EMIT changed();
    try {
        if (m_runtime) {
            const auto runtime = m_runtime;
            if (registered()) {
                // An error from earlier in the session must not hold the user here. With one
                // already set, only a stage other than closed counts as failure; without one, an
                // error that appears during the removal does as well.
                const bool failedBefore = runtime->error() != nullptr;
                // Its removal closes it, and closing stops it first.
                co_await m_services.remove<BrowserMonitorRuntime>();
                // The close keeps a failed stop as the runtime's error and
                // ends anyway: the screen stays and shows it, and the next
                // back leaves.
                if (runtime->stage() != BrowserMonitorStage::closed || (!failedBefore && runtime->error()))
                    throw StateError("Browser monitor stop failed");
            } else {
                // The registry no longer holds this runtime, so only the runtime itself is stopped
                // and the registry stays untouched.
                co_await runtime->stop();
            }
        }
    } catch (...) {
        qCWarning(lcBrowserMonitorPage) << "leaving the browser monitor failed:"
                                        << describeException(std::current_exception()).c_str();
        if (m_disposed) co_return;
        // Taking the flag back makes the route current again and lets the next back try once more.
        m_leaving = false;
        m_failed = true;
        Q_EMIT changed();
        co_return;
    }
    if (m_disposed) co_return;
    // Reached only after the release succeeded, or at once when there was no runtime.
    m_mayPop = true;
    Q_EMIT changed();
    m_host.popRoute();
}

void BrowserMonitorScreen::lifecycleChanged(AppLifecycleState state) {
    m_resumed = state == AppLifecycleState::resumed;
    Q_EMIT changed();
    if (!m_runtime || m_runtime->stage() == BrowserMonitorStage::closed) return;
    if (!m_runtime->current()) return;
    // Only a start in progress is withdrawn, and only for states beyond inactive. A brief loss of
    // focus (inactive) leaves it running, though foreground() is already false by then; a session
    // at the active stage continues when the application goes to the background.
    if (m_runtime->stage() == BrowserMonitorStage::starting && state != AppLifecycleState::inactive &&
        state != AppLifecycleState::resumed) {
        m_runtime->withdraw();
    }
}

void BrowserMonitorScreen::routeChanged() {
    // Unlike a life cycle change, a route that is no longer current withdraws at whatever stage
    // the runtime is in.
    if (m_runtime && !routeCurrent()) m_runtime->withdraw();
}

QCoro::Task<void> BrowserMonitorScreen::dispose() {
    if (m_disposed) co_return;
    // Set before the tasks are closed, so steps that resume during the close see it and end
    // without signalling the page. A second call returns at once and does not wait for the first.
    m_disposed = true;
    QObject::disconnect(m_listening);
    if (m_runtime && m_runtime->stage() != BrowserMonitorStage::closed) m_runtime->withdraw();
    co_await m_tasks.close();
}

}  // namespace ulvox
