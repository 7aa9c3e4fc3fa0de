/*
 * Opens the area's public voice room as a page and stays with it until its route closes.
 * openPublicTalkie hands showPublicTalkie to the navigator, and that coroutine checks the
 * preconditions, pushes the page with two controllers, attaches the room, waits for the close and
 * then disposes. The notice controller turns two observable service values into QML properties and
 * runs the acknowledgement as a task of its own. Both controllers must exist before the push,
 * which carries raw pointers to them, and the route id must be stored before attach, because the
 * route check reads it.
 */
#include "ulvoxen_app/screens/area/public_talkie_page.h"

#include <exception>
#include <optional>
#include <utility>

#include <QCoreApplication>
#include <QCoroTask>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QUrl>
#include <QWindow>

#include "ulvox_async/async_log.h"
#include "ulvox_async/cancellation.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/haptic_feedback.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/screens/talkie/talkie_page_controller.h"
#include "ulvoxen_app/screens/talkie/talkie_room_entries.h"
#include "ulvoxen_app/talkie/public_talkie_room.h"

namespace ulvox {
namespace {
Q_LOGGING_CATEGORY(lcPublicTalkie, "ulvox.area.talkie")

constexpr const char* kPublicTalkiePageUrl = "qrc:/qt-project.org/imports/Ulvoxen/Area/PublicTalkiePage.qml";

// One factory serves the whole process, made on the first call. The page inputs keep a bare
// pointer to it, so it has to outlive each page.
TimerFactory& screenTimers() {
    static SystemTimerFactory timers;
    return timers;
}

// Turns an unregistered service into null, so callers test a pointer before use.
template <typename T>
std::shared_ptr<T> talkieService(AppServices& services) {
    return services.contains<T>() ? services.read<T>() : nullptr;
}

}  // namespace

// Either service may be absent: its getter then stays false and no notifier is made for it.
PublicVoiceNoticeController::PublicVoiceNoticeController(AppServices& services, AppLocalizations texts, QObject* parent)
    : QObject(parent),
      m_policy(talkieService<CommunityPolicyService>(services)),
      m_login(talkieService<LoginController>(services)),
      m_texts(std::move(texts)) {
    // The lambda captures this, which holds because the notifier is a member: destroying it ends
    // the subscription.
    if (m_policy) m_acknowledgedNotifier = m_policy->publicNoticeAcknowledged.addNotifier([this] { Q_EMIT changed(); });
    if (m_login) m_discoverableNotifier = m_login->discoverable.addNotifier([this] { Q_EMIT changed(); });
}

PublicVoiceNoticeController::~PublicVoiceNoticeController() = default;

// Without a policy service this reads as not acknowledged. With a discoverable profile acceptShown
// is then true, and pressing the button ends in errorText through the throw in acceptNow.
bool PublicVoiceNoticeController::acknowledged() const {
    return m_policy && m_policy->publicNoticeAcknowledged.value();
}

bool PublicVoiceNoticeController::discoverable() const { return m_login && m_login->discoverable.value(); }

QVariantMap PublicVoiceNoticeController::texts() const {
    return {
        {QStringLiteral("summary"), m_texts.communityPublicSummary()},
        {QStringLiteral("hintTitle"), m_texts.areaPublicHint()},
        {QStringLiteral("hint"), m_texts.talkiePublicHint()},
        {QStringLiteral("privacy"), m_texts.talkiePublicPrivacy()},
        {QStringLiteral("agree"), m_texts.communityAgree()},
    };
}

// A second press during a running acknowledgement is dropped. acceptNow repeats the check because
// it is public and can be called without passing here.
void PublicVoiceNoticeController::accept() {
    if (m_busy) return;
    m_tasks.start([this] { return acceptNow(); }, "public notice acknowledgement");
}

QCoro::Task<void> PublicVoiceNoticeController::acceptNow() {
    if (m_busy) co_return;
    m_busy = true;
    m_error.clear();
    Q_EMIT changed();
    try {
        // Thrown inside the try so that a missing service takes the same path as a failed call:
        // logged, then shown as the generic error.
        if (!m_policy) throw StateError("Public notice could not be saved");
        // Bound to the token of m_tasks, so cancelling this object's tasks also ends the wait.
        auto acknowledging = withCancellation(m_tasks.token(), m_policy->acknowledgePublicNotice());
        co_await std::move(acknowledging);
    } catch (const OperationCancelled&) {
        // The notice left the screen.
        throw;
    } catch (...) {
        qCWarning(lcPublicTalkie) << "the public notice was not acknowledged:"
                                  << describeException(std::current_exception()).c_str();
        m_error = m_texts.error_generic();
    }
    // Reached after success and after an ordinary failure, but not after cancellation, which
    // rethrows above without touching members or sending a signal.
    m_busy = false;
    Q_EMIT changed();
}

QCoro::Task<void> showPublicTalkie(AppServices& services) {
    // Declared outside the try so the last handler can still show a message. It stays null when
    // the failure comes before the lookup.
    std::shared_ptr<AppUi> ui;
    try {
        const auto area = talkieService<PublicVoiceArea>(services);
        // Tested before the removal below, so a refused opening leaves a room that is already
        // running alone.
        if (!area || !area->installed() || !area->areaVoicePermitted()) co_return;
        // A public room open elsewhere closes first: at most one exists.
        if (services.contains<PublicTalkieController>()) co_await services.remove<PublicTalkieController>();
        // Looked up after the removal, which can suspend, so the interface and its root are those
        // of this moment.
        if (!services.contains<AppUi>()) co_return;
        ui = services.read<AppUi>();
        if (!ui->root()) co_return;
        const AppLocalizations texts = graphTexts(services);
        if (talkieBusy(services)) {
            ui->message(std::string(), texts.talkieBusy().toStdString());
            co_return;
        }
        Navigator& navigator = screensRootOf(*ui).navigator();
        const QPointer<Navigator> guarded(&navigator);
        // The route id exists only once push returns, yet routeCurrent is built before it. Both
        // share this box: while it is empty the check answers false, and afterwards it asks the
        // navigator about the stored id.
        const auto route = std::make_shared<std::optional<Navigator::RouteId>>();
        auto notice = std::make_unique<PublicVoiceNoticeController>(services, texts);
        const QPointer<PublicVoiceNoticeController> shownNotice(notice.get());

        TalkiePageInputs inputs;
        inputs.heading = texts.talkieTitle();
        inputs.publicRoom = true;
        inputs.create = [area, label = texts.voiceMessageLabel().toStdString()](AppServices&,
                                                                                std::function<bool()> wanted) {
            return std::shared_ptr<TalkieController>(makePublicTalkieController(area, std::move(wanted), label));
        };
        inputs.registration = talkieRoomRegistration<PublicTalkieController>();
        // Chosen at each call: a living notice that reports discoverable false gives the
        // areaInvisible text; discoverable true, or a notice already destroyed, gives the summary.
        inputs.unavailable = [shownNotice, summary = texts.communityPublicSummary(),
                              invisible = texts.areaInvisible()] {
            return shownNotice && !shownNotice->discoverable() ? invisible : summary;
        };
        inputs.lifecycle = &ui->lifecycle();
        inputs.routeCurrent = [guarded, route] { return guarded && *route && guarded->isCurrent(**route); };
        inputs.timers = &screenTimers();
        // Desktops have no haptic engine; the kit's feedback only counts.
        inputs.tapFeedback = [] { HapticFeedback::shared().selectionClick(); };
        auto controller = std::make_unique<TalkiePageController>(services, std::move(inputs), texts);
        // Discoverability decides the unavailable text, so a change in the notice has to make the
        // talkie page look again.
        QObject::connect(notice.get(), &PublicVoiceNoticeController::changed, controller.get(),
                         &TalkiePageController::contextChanged);
        const auto pushed =
            navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kPublicTalkiePageUrl)),
                           {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())},
                            {QStringLiteral("notice"), QVariant::fromValue<QObject*>(notice.get())}});
        // Nothing is attached yet, so letting the two unique pointers delete the controllers is
        // all the cleanup needed.
        if (!pushed) co_return;
        *route = pushed->id;
        // The signal names the route it concerns, so others are filtered out by id. The controller
        // is the context object, which ends the connection with it and keeps raw valid.
        QObject::connect(&navigator, &Navigator::coveredChanged, controller.get(),
                         [raw = controller.get(), id = pushed->id](quint64 changed, bool) {
                             if (changed == id) raw->contextChanged();
                         });
        // A change of the window's focus is a change of context too.
        if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
            QObject::connect(application, &QGuiApplication::focusWindowChanged, controller.get(),
                             [raw = controller.get()](QWindow*) { raw->contextChanged(); });
        }
        // A room that cannot be made takes its page away again.
        std::exception_ptr failed;
        // C++ forbids co_await inside a catch handler, so the exception is kept and the awaited
        // cleanup runs after the block.
        try {
            controller->attach();
        } catch (...) {
            failed = std::current_exception();
        }
        if (failed) {
            navigator.removeRoute(pushed->id);
            co_await controller->dispose();
            Navigator::leaveToView(*pushed, controller);
            Navigator::leaveToView(*pushed, notice);
            std::rethrow_exception(failed);
        }
        try {
            auto closing = navigator.routeClosed(*pushed);
            co_await closing;
        } catch (const OperationCancelled&) {
            // The navigator went: the registry's reset closes the room.
            controller.release()->deleteLater();
            // release keeps the unique pointers from deleting during unwinding; deleteLater leaves
            // that to the event loop.
            notice.release()->deleteLater();
            throw;
        }
        // Awaited while the controller is still owned here, since the coroutine works on that
        // object.
        co_await controller->dispose();
        Navigator::leaveToView(*pushed, controller);
        Navigator::leaveToView(*pushed, notice);
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        qCCritical(lcPublicTalkie) << "the public walkie-talkie did not open:"
                                   << describeException(std::current_exception()).c_str();
        // The root is tested again because it may have gone while this coroutine was suspended.
        if (ui && ui->root()) ui->message(std::string(), graphTexts(services).error_generic().toStdString());
    }
}

// The task keeps a pointer to the services, so they must outlive the screen it starts.
void openPublicTalkie(AppServices& services) {
    if (!services.contains<AppUi>()) return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) return;
    screensRootOf(*ui).navigator().startScreen([graph = &services] { return showPublicTalkie(*graph); },
                                               "public walkie-talkie");
}

}  // namespace ulvox
