/*
 * Puts one QML element tree at a time into the application's window and swaps it for the next.
 * Each show or mount method builds a complete Screen first, with its engine, controllers and root
 * item, and only then passes it to replace(), so an exception while building leaves the earlier
 * screen in place. replace() detaches the old tree at once and hands it to a RetiredScreen, which
 * deletes it from the event loop; clear() deletes everything without that delay. The texts chosen
 * in the constructor serve every screen.
 */
#include "shell/window/shell_window.h"

#include <mutex>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QLocale>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/lifecycle_watcher.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/app/root_decision.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/screens/kit/app_theme_controller.h"
#include "ulvoxen_app/screens/lock/lock_surface_controller.h"
#include "ulvoxen_app/screens/lock/quick_lock_window.h"
#include "ulvoxen_app/screens/home/app_root.h"
#include "ulvoxen_app/screens/home/root_direction.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/kit/window_images.h"
#include "ulvoxen_app/screens/home/application_state.h"
#include "ulvoxen_app/screens/startup/startup_screens_controller.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/l10n/locale_resolution.h"
#include "ulvoxen_app/l10n/toolkit_translations.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/device_state/appearance/appearance_service.h"
#include "ulvoxen_app/lock/application_lock.h"
#include "ulvoxen_app/lock/application_lock_window.h"

namespace ulvox {

namespace {

const QUrl kStartupPageUrl(QStringLiteral("qrc:/qt-project.org/imports/Ulvoxen/Startup/StartupPage.qml"));
const QUrl kFailureScreenUrl(
    QStringLiteral("qrc:/qt-project.org/imports/Ulvoxen/Startup/InitializationErrorScreen.qml"));
const QUrl kRootPageUrl(QStringLiteral("qrc:/qt-project.org/imports/Ulvoxen/Home/RootPage.qml"));

}  // namespace

// One element tree with everything it needs; torn down item first, then its
// engine, then its controllers (newest first).
struct ShellWindow::Screen {
    Shown kind = Shown::nothing;
    // Set only for the mounted application. Members are released after the destructor's body, so
    // this share of the graph outlasts the item, the engine and the controllers.
    std::shared_ptr<AppServices> graph;
    std::unique_ptr<QQmlEngine> engine;
    // Ordered oldest to newest. The destructor pops them one by one because a vector does not
    // promise the order in which it destroys its elements, and later objects may point to earlier
    // ones.
    std::vector<std::unique_ptr<QObject>> objects;
    std::unique_ptr<QQuickItem> item;
    // This and root are plain views into objects: valid as long as the Screen, null for the other
    // kinds of screen.
    InitializationErrorController* failure = nullptr;
    RootController* root = nullptr;

    // The engine's singletons (theme, graph) are among the objects, so the
    // engine goes before them.
    ~Screen() {
        item.reset();
        engine.reset();
        while (!objects.empty()) objects.pop_back();
    }

    // Takes ownership and returns a plain pointer that stays valid until the Screen is destroyed,
    // even when the vector grows, because only the owning pointers move.
    template <typename T>
    T* keep(std::unique_ptr<T> object) {
        T* raw = object.get();
        objects.push_back(std::move(object));
        return raw;
    }
};

namespace {

// Deletes a replaced element tree on the next turn of the event loop.
class RetiredScreen : public QObject {
public:
    RetiredScreen(std::unique_ptr<ShellWindow::Screen> screen, QQuickWindow& window, QObject* parent)
        : QObject(parent), m_screen(std::move(screen)), m_window(window) {}
    ~RetiredScreen() override {
        // The tree has to go first: images count as unused only once its items no longer hold
        // them.
        m_screen.reset();
        releaseUnusedImages(m_window, ImageRelease::nextFrame);
    }
    RetiredScreen(const RetiredScreen&) = delete;
    RetiredScreen& operator=(const RetiredScreen&) = delete;

private:
    std::unique_ptr<ShellWindow::Screen> m_screen;
    QQuickWindow& m_window;
};

}  // namespace

ShellWindow::ShellWindow(QQuickWindow& window, std::shared_ptr<QuickApplicationLockWindow> lockWindow, QObject* parent)
    : QObject(parent),
      m_window(window),
      m_lockWindow(std::move(lockWindow)),
      m_texts(std::make_unique<AppLocalizations>(systemLocalizations())),
      m_toolkitTexts(std::make_unique<ToolkitTranslations>()) {
    // The layout direction and Qt's own texts follow the locale name of the catalogue that was
    // loaded, so the three agree. It is settled once here, and mountApplication passes the same
    // name on to the services.
    applyCatalogueLayoutDirection(m_texts->localeName());
    m_toolkitTexts->install(LocaleCode::parse(m_texts->localeName()));
}

// Runs while the members still exist. Left to the QObject base, retired trees would be deleted
// after m_texts, which their controllers were given.
ShellWindow::~ShellWindow() { clear(); }

QQuickItem* ShellWindow::item() const { return m_screen != nullptr ? m_screen->item.get() : nullptr; }

void ShellWindow::clear() {
    // The trees replaced before and not yet deleted go now as well, so that
    // their images are among those freed before the window goes.
    const auto retired = findChildren<RetiredScreen*>(Qt::FindDirectChildrenOnly);
    // Deleting an object also drops its pending deleteLater, so none is deleted twice.
    for (RetiredScreen* screen : retired) delete screen;
    // Noted before the reset below, after which a shown screen could no longer be told from none.
    const bool anything = m_screen != nullptr || !retired.isEmpty();
    m_screen.reset();
    if (anything) releaseUnusedImages(m_window, ImageRelease::now);
}

ShellWindow::Shown ShellWindow::shown() const { return m_screen != nullptr ? m_screen->kind : Shown::nothing; }

InitializationErrorController* ShellWindow::failureController() const {
    return m_screen != nullptr ? m_screen->failure : nullptr;
}

RootController* ShellWindow::rootController() const { return m_screen != nullptr ? m_screen->root : nullptr; }

// Null for the start-up and failure screens as well, since neither sets a graph.
std::shared_ptr<AppServices> ShellWindow::graph() const { return m_screen != nullptr ? m_screen->graph : nullptr; }

// A null screen leaves the window empty. The log line and the signal follow in every case, even
// when nothing was shown before.
void ShellWindow::replace(std::unique_ptr<Screen> screen, const QString& description) {
    if (m_screen != nullptr) {
        if (m_screen->item != nullptr) {
            // The old tree lives on until the event loop deletes it; hidden and without a parent
            // item, it no longer appears beside its successor.
            m_screen->item->setVisible(false);
            m_screen->item->setParentItem(nullptr);
        }
        (new RetiredScreen(std::move(m_screen), m_window, this))->deleteLater();
    }
    m_screen = std::move(screen);
    if (m_screen != nullptr && m_screen->item != nullptr) {
        QQuickItem* item = m_screen->item.get();
        item->setParentItem(m_window.contentItem());
        // Sets the size once, as the two connections below report only later changes. The item is
        // their context object, so they end when it is deleted.
        item->setSize(m_window.contentItem()->size());
        connect(m_window.contentItem(), &QQuickItem::widthChanged, item,
                [item, content = m_window.contentItem()] { item->setWidth(content->width()); });
        connect(m_window.contentItem(), &QQuickItem::heightChanged, item,
                [item, content = m_window.contentItem()] { item->setHeight(content->height()); });
    }
    qCInfo(lcAppShell).noquote() << "Showing" << description;
    Q_EMIT shownChanged(description);
}

namespace {

// Builds the tree synchronously and gives the caller ownership. The properties are set as part of
// creation, so the page's bindings find its controller from the start.
std::unique_ptr<QQuickItem> createItem(QQmlEngine& engine, const QUrl& url, const QVariantMap& properties) {
    QQmlComponent component(&engine, url);
    std::unique_ptr<QObject> created(component.createWithInitialProperties(properties));
    auto* item = qobject_cast<QQuickItem*>(created.get());
    // Catches two failures: a component that did not load gives a null object, and a root that is
    // no QQuickItem fails the cast. In the second case the object is still owned by created and is
    // deleted by the throw.
    if (item == nullptr) {
        throw StateError("Screen could not be created: " + component.errorString().toStdString());
    }
    // Released only after the cast succeeded, so that exactly one pointer owns the object at any
    // time.
    created.release();
    return std::unique_ptr<QQuickItem>(item);
}

}  // namespace

void ShellWindow::showStartup(ThemeMode themeMode, bool highContrast) {
    auto screen = std::make_unique<Screen>();
    screen->kind = Shown::startup;
    screen->engine = std::make_unique<QQmlEngine>();
    // No service exists yet: the kit's theme comes from the inputs the shell
    // read at start-up.
    installAppTheme(*screen->engine, *screen->keep(std::make_unique<AppThemeController>(themeMode, highContrast)));
    // Kept after the theme controller and therefore destroyed before it, once the item and the
    // engine are gone.
    auto* controller = screen->keep(std::make_unique<StartupScreenController>(*m_texts, themeMode, highContrast));
    screen->item = createItem(*screen->engine, kStartupPageUrl,
                              {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller)}});
    replace(std::move(screen), QStringLiteral("the start-up screen"));
}

void ShellWindow::showFailure(StartupFailure failure) {
    // Both flags are read before failure is moved into the controller below, because the
    // description needs them afterwards, as in "retry: yes, restart without history: no".
    const bool retry = static_cast<bool>(failure.retry);
    const bool restart = static_cast<bool>(failure.restartWithoutHistory);
    auto screen = std::make_unique<Screen>();
    screen->kind = Shown::failure;
    screen->engine = std::make_unique<QQmlEngine>();
    // The theme values too must be read before the move in the next statement.
    installAppTheme(*screen->engine,
                    *screen->keep(std::make_unique<AppThemeController>(failure.themeMode, failure.highContrast)));
    screen->failure = screen->keep(std::make_unique<InitializationErrorController>(*m_texts, std::move(failure)));
    screen->item = createItem(*screen->engine, kFailureScreenUrl,
                              {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(screen->failure)}});
    replace(std::move(screen), QStringLiteral("the start-up failure screen (retry: %1, restart without history: %2)")
                                   .arg(retry ? QStringLiteral("yes") : QStringLiteral("no"),
                                        restart ? QStringLiteral("yes") : QStringLiteral("no")));
}

// The order of the keep() calls is the reverse of destruction: the root controller goes first,
// then the lock surface, with the application state and the lifecycle watcher last.
void ShellWindow::mountApplication(const std::shared_ptr<AppServices>& graph) {
    auto screen = std::make_unique<Screen>();
    screen->kind = Shown::application;
    screen->graph = graph;
    screen->engine = std::make_unique<QQmlEngine>();
    auto ui = graph->read<AppUi>();
    // What the services below the screens show (the Bluetooth explanation,
    // error texts) speaks the window's language.
    ui->setLocale(LocaleCode::parse(m_texts->localeName()));
    auto& binding = AppLifecycleBinding::instance();
    screen->keep(std::make_unique<LifecycleWatcher>(*graph, binding));
    auto* state = screen->keep(std::make_unique<ApplicationState>(*graph, binding));
    // A graph without an appearance service is accepted; the theme controller then gets null in
    // its place.
    auto* theme = screen->keep(std::make_unique<AppThemeController>(
        graph->contains<AppearanceService>() ? graph->read<AppearanceService>().get() : nullptr, ui.get()));
    installAppTheme(*screen->engine, *theme);
    AppGraph::install(*screen->engine, *screen->keep(std::make_unique<AppGraph>(graph)));
    // Stays null when the graph has no application lock, and the root page receives that null as
    // its property.
    QObject* lockSurface = nullptr;
    if (graph->contains<ApplicationLock>()) {
        LockSurfaceController::Dependencies dependencies;
        dependencies.lock = graph->read<ApplicationLock>();
        if (graph->contains<ApplicationLockWindow>()) dependencies.window = graph->read<ApplicationLockWindow>();
        // Without a lock window the task finishes at once, so whoever waits for a frame is not
        // held up forever.
        dependencies.nextFrame = [window = m_lockWindow]() -> QCoro::Task<void> {
            if (window != nullptr) {
                auto next = window->nextFrame();
                co_await next;
            }
        };
        // Captures a plain pointer. This holds because the state was kept before the surface, so
        // the surface and this callback are destroyed first.
        dependencies.painted = [state] { state->restorePaintedContent(); };
        dependencies.lifecycle = &binding;
        dependencies.ui = ui.get();
        // Read at mounting: a prompt set later through setPasswordPrompt reaches only the next
        // mounted application.
        dependencies.prompt = m_passwordPrompt;
        dependencies.unlockLabel = m_texts->appLockUnlock();
        dependencies.retryText = m_texts->appLockRetry();
        auto* surface = screen->keep(std::make_unique<LockSurfaceController>(std::move(dependencies)));
        // The content hidden under the beacon surface comes back, once it
        // went, only after the surface painted a frame in the lock's state.
        connect(state, &ApplicationState::contentRestoreRequested, surface, &LockSurfaceController::repaint);
        lockSurface = surface;
    }
    screen->root = screen->keep(std::make_unique<RootController>(*graph));
    // The navigator and the messenger come from the graph's AppUi, not from the Screen; the new
    // tree only displays them.
    ScreensRoot& screensRoot = screensRootOf(*ui);
    screen->item = createItem(*screen->engine, appRootUrl(),
                              {{QStringLiteral("navigator"), QVariant::fromValue<QObject*>(&screensRoot.navigator())},
                               {QStringLiteral("messenger"), QVariant::fromValue<QObject*>(&screensRoot.messenger())},
                               {QStringLiteral("lockSurface"), QVariant::fromValue<QObject*>(lockSurface)},
                               {QStringLiteral("applicationState"), QVariant::fromValue<QObject*>(state)}});
    // Taken out now because the move in the next statement leaves screen null.
    RootController* root = screen->root;
    replace(std::move(screen), QStringLiteral("the application"));
    // The root is the first page: back never pops it.
    screensRoot.navigator().push(RouteKind::page, kRootPageUrl,
                                 {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(root)}});
    // The last name reported, shared because the closure must update it from one call to the next.
    // A change signal that leaves the page name the same is ignored: names A, A, B after a start
    // on A give one report, for B.
    auto lastPage = std::make_shared<QString>(root->pageName());
    connect(root, &RootController::changed, this, [this, root, lastPage] {
        if (root->pageName() == *lastPage) return;
        *lastPage = root->pageName();
        qCInfo(lcAppShell).noquote() << "Root shows" << *lastPage;
        Q_EMIT rootPageChanged(*lastPage);
    });
    // The first page is reported by hand, since the closure above already counts it as known and
    // would stay silent.
    qCInfo(lcAppShell).noquote() << "Root shows" << *lastPage;
    Q_EMIT rootPageChanged(*lastPage);
}

// Empties the window and, where possible, waits until a frame without the old tree has been drawn.
QCoro::Task<void> ShellWindow::unmount() {
    replace(nullptr, QStringLiteral("nothing"));
    // A window that is not exposed renders no frames, so waiting could last indefinitely. On that
    // path the call ends without returning to the event loop, and the retired tree may still hold
    // its share of the graph.
    if (m_lockWindow != nullptr && m_window.isExposed()) {
        auto next = m_lockWindow->nextFrame();
        co_await next;
    }
}

}  // namespace ulvox
