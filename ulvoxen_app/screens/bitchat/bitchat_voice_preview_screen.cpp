/*
 * Turns the state of the route, the app's lifecycle and its visible content into two facts for the
 * controller: whether the page is on the surface and whether it is still held. Signals from each
 * source lead to sync, which passes these on and notifies QML, and the texts are then derived
 * afresh from the controller. A press becomes a token tied to the present stay on the surface and
 * runs as a task that starts or cancels. showBitchatVoicePreview ties the parts together: it
 * builds the screen, pushes the route, attaches it, waits for the close and takes the controller
 * out of the graph again.
 */
#include "ulvoxen_app/screens/bitchat/bitchat_voice_preview_screen.h"

#include <string>
#include <utility>

#include <QCoreApplication>
#include <QCoroTask>
#include <QUrl>

#include "ulvoxen_app/bitchat/media/bitchat_voice_duration.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/logging/graph_log.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/screens/bitchat/bitchat_image_state.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"

namespace ulvox {

BitchatVoicePreviewScreen::BitchatVoicePreviewScreen(AppServices& services, std::shared_ptr<AppUi> ui,
                                                     Navigator& navigator, QString title, QObject* runtime,
                                                     const BitchatVoicePreviewFactory& createController,
                                                     QObject* parent)
    : QObject(parent),
      m_services(services),
      m_ui(std::move(ui)),
      m_navigator(&navigator),
      m_title(std::move(title)),
      m_texts(graphTexts(services)) {
    if (m_ui) {
        connect(&m_ui->lifecycle(), &AppLifecycleBinding::stateChanged, this, &BitchatVoicePreviewScreen::sync);
        connect(m_ui.get(), &AppUi::contentVisibleChanged, this, &BitchatVoicePreviewScreen::sync);
    }
    if (auto* lifecycle = qobject_cast<AppLifecycle*>(runtime)) {
        connect(lifecycle, &AppLifecycle::changed, this, &BitchatVoicePreviewScreen::sync);
    }
    // The signal tells of any route, so others are passed over. Before attach there is no route
    // and nothing matches.
    connect(&navigator, &Navigator::coveredChanged, this, [this](quint64 id, bool) {
        if (m_route && *m_route == id) sync();
    });
    // The factory may give no controller. The page then opens with ready false, and the other
    // members check for null.
    m_controller = createController(services);
    if (m_controller) {
        services.registerService<BitchatVoicePreviewController>(m_controller);
        connect(m_controller.get(), &AppLifecycle::changed, this, &BitchatVoicePreviewScreen::changed);
    }
}

BitchatVoicePreviewScreen::~BitchatVoicePreviewScreen() { detach(); }

// The route's id exists only after the push, so until this call the page counts as neither on the
// surface nor held.
void BitchatVoicePreviewScreen::attach(std::uint64_t route) {
    m_route = route;
    sync();
}

void BitchatVoicePreviewScreen::detach() {
    // Runs from showBitchatVoicePreview and again from the destructor, and the second call must do
    // nothing.
    if (m_detached) return;
    m_detached = true;
    if (m_ui) {
        disconnect(&m_ui->lifecycle(), nullptr, this, nullptr);
        disconnect(m_ui.get(), nullptr, this, nullptr);
    }
    if (m_navigator) disconnect(m_navigator, nullptr, this, nullptr);
    // The set is emptied before the tokens are retired, so the loop does not walk m_tokens while
    // something else changes it.
    for (const PreviewToken& token : std::exchange(m_tokens, {})) token->retire();
    m_surface = false;
    if (m_controller) {
        // Disconnected first, so that the controller's updates during the call below do not come
        // back into a page that is leaving.
        disconnect(m_controller.get(), nullptr, this, nullptr);
        // Leaving stops playback and a save.
        m_controller->context(false, false);
    }
    Q_EMIT changed();
}

// Looks the word up in the QPlatformTheme context of the installed translations, not in the app's
// own texts. Without a translation it stays "Back".
QString BitchatVoicePreviewScreen::backLabel() const { return QCoreApplication::translate("QPlatformTheme", "Back"); }

void BitchatVoicePreviewScreen::sync() {
    if (m_detached) return;
    const bool current = m_navigator && m_route && m_navigator->isCurrent(*m_route);
    const bool visible = !m_ui || m_ui->hasVisibleContent();
    const std::optional<AppLifecycleState> state = m_ui ? m_ui->lifecycle().state() : std::nullopt;
    // A lifecycle without a known state does not keep the page off the surface. A known one must
    // be resumed.
    const bool surface = current && visible && (!state || *state == AppLifecycleState::resumed);
    if (surface != m_surface) {
        m_surface = surface;
        // Counts both arrivals and departures. A token taken at 3 stays stale when the page is
        // covered (4) and shown again (5), although m_surface is true once more.
        ++m_surfaceGeneration;
        if (!surface) {
            for (const PreviewToken& token : std::exchange(m_tokens, {})) token->retire();
        }
    }
    // Held outlasts the surface while a file replacement covers the route, which lets the
    // controller go on with a save. With anything else on top both are false.
    const bool held = current || (m_navigator && m_route && fileReplacementCovers(*m_navigator, *m_route));
    if (m_controller) m_controller->context(surface, held);
    Q_EMIT changed();
}

QString BitchatVoicePreviewScreen::durationText() const {
    // There is no duration before a start has loaded the note, and the text is then empty.
    if (!m_controller || !m_controller->duration()) return {};
    const std::optional<LocaleCode> locale = m_ui ? m_ui->locale() : std::nullopt;
    const std::string tag = locale ? locale->toString().toStdString() : std::string("en");
    return bitchat::formatBitchatVoiceDuration(*m_controller->duration(), tag);
}

QString BitchatVoicePreviewScreen::exportHint() const {
    return m_controller && !m_controller->embedded() ? m_texts.bitchatVoiceExportHint() : QString();
}

QString BitchatVoicePreviewScreen::savedText() const {
    return m_controller && m_controller->saved() ? m_texts.fileSavedLabel() : QString();
}

QString BitchatVoicePreviewScreen::errorText() const {
    if (!m_controller) return {};
    // Being inactive comes before a kept error: while the note cannot be used, the page says so
    // and does not show an older failure.
    if (!m_controller->active()) return m_texts.talkieUnavailable();
    return m_controller->error() ? m_texts.error_generic() : QString();
}

QString BitchatVoicePreviewScreen::playbackText() const {
    // Stopping shows the stop label as well, so the button does not flicker back to play between a
    // start and its end.
    if (m_controller && (m_controller->starting() || m_controller->stopping())) return m_texts.talkieLiveStop();
    return m_controller && !m_controller->embedded() ? m_texts.saveFile() : m_texts.playMediaAction();
}

// The kit's icon set has no save icon: its download icon stands in.
QString BitchatVoicePreviewScreen::playbackIcon() const {
    if (m_controller && (m_controller->starting() || m_controller->stopping())) return QStringLiteral("stop");
    return m_controller && !m_controller->embedded() ? QStringLiteral("file_download") : QStringLiteral("play_arrow");
}

bool BitchatVoicePreviewScreen::playbackEnabled() const {
    if (!m_controller) return false;
    // Asked before starting(), because a save runs inside a start and both are true then. The
    // other order would offer a stop during a save.
    if (m_controller->saving()) return false;
    if (m_controller->starting() || m_controller->stopping()) return true;
    return m_controller->canStart();
}

void BitchatVoicePreviewScreen::playback() {
    // Repeats the button's conditions, since a press can arrive after the state changed but before
    // QML took the change.
    if (!m_surface || !m_controller || m_controller->saving()) return;
    const bool running = m_controller->starting() || m_controller->stopping();
    if (!running && !m_controller->canStart()) return;
    const QPointer<BitchatVoicePreviewScreen> self(this);
    const int generation = m_surfaceGeneration;
    // The token becomes stale when the page leaves the surface, even if the task runs only later.
    // The QPointer covers a page that has gone.
    PreviewToken token = std::make_shared<SocialProfileAction>(
        [self, generation] { return self && self->m_surface && self->m_surfaceGeneration == generation; });
    m_tokens.insert(token);
    m_tasks.start([this, running, token] { return runGesture(!running, token); }, "bitchat voice preview gesture");
}

QCoro::Task<void> BitchatVoicePreviewScreen::runGesture(bool start, PreviewToken token) {
    // Keeps the controller alive across the waits, even if the graph drops it meanwhile.
    const std::shared_ptr<BitchatVoicePreviewController> controller = m_controller;
    try {
        if (start) {
            // A start hands the token on unclaimed, because runStart claims it. A cancel has no
            // such step and claims it below.
            co_await controller->start(token).wait(m_tasks.token());
        } else if (token->claim()) {
            co_await controller->cancel().wait(m_tasks.token());
        }
    } catch (const OperationCancelled&) {
        // Leaves at once, past the log and past m_tokens below.
        throw;
    } catch (const std::exception& failure) {
        logInGraph(m_services, LogLevel::error, std::string("Voice preview action failed: ") + failure.what());
    }
    token->retire();
    m_tokens.erase(token);
}

void BitchatVoicePreviewScreen::leave() {
    // Pops the route only while it is on top, so a late press cannot act on a page that lies under
    // another.
    if (m_navigator && m_route && m_navigator->isCurrent(*m_route)) m_navigator->popRoute(*m_route, false);
}

// Opens the page and stays suspended until its route closed, then undoes what opening registered.
QCoro::Task<void> showBitchatVoicePreview(AppServices& services, QString title, QObject* runtime,
                                          BitchatVoicePreviewFactory createController, std::function<bool()> check) {
    if (!check || !check()) co_return;
    // The graph holds one controller of this type, and the screen's constructor registers a new
    // one, so an earlier one is removed and closed first.
    if (services.contains<BitchatVoicePreviewController>()) {
        auto removing = services.remove<BitchatVoicePreviewController>();
        co_await removing;
    }
    // Asked again because the removal above may have suspended for a while.
    if (!check() || !services.contains<AppUi>()) co_return;
    const std::shared_ptr<AppUi> ui = services.read<AppUi>();
    if (ui->root() == nullptr || !ui->root()->isMounted()) co_return;
    Navigator& navigator = screensRootOf(*ui).navigator();
    auto screen = std::make_unique<BitchatVoicePreviewScreen>(services, ui, navigator, std::move(title), runtime,
                                                              createController);
    // Weak, so that this wait does not keep the controller alive. It serves below to tell this
    // preview's controller from a later one.
    const std::weak_ptr<BitchatVoicePreviewController> registered = screen->controller();
    // The screen is handed to the navigator below and may be destroyed with the route, hence the
    // guarded pointer.
    const QPointer<BitchatVoicePreviewScreen> guarded(screen.get());
    const auto pushed =
        navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kBitchatVoicePreviewPageUrl)),
                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(screen.get())}});
    if (pushed) {
        screen->attach(pushed->id);
        auto closing = navigator.routeClosed(*pushed, screen);
        co_await closing;
    }
    // Reached after a refused push too, since the constructor has already registered and connected
    // the controller.
    if (guarded) guarded->detach();
    // Another preview may have replaced the registration while this one was open. Removing without
    // the comparison would close the newer preview.
    if (const auto mine = registered.lock(); mine && services.contains<BitchatVoicePreviewController>() &&
                                             services.read<BitchatVoicePreviewController>() == mine) {
        try {
            auto removing = services.remove<BitchatVoicePreviewController>();
            co_await removing;
        } catch (const std::exception& failure) {
            // Logged and not thrown: the page has already closed, and the caller just waits for
            // that.
            logInGraph(services, LogLevel::error, std::string("Closing the voice preview failed: ") + failure.what());
        }
    }
}

}  // namespace ulvox
