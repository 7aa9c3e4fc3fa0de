/*
 * Shows the voice clip of one area post on a pushed page and closes the preview when the route
 * goes. The page controller sits between QML and a PublicVoicePreviewController: sync passes the
 * wanted and route state down, and the preview's change signal is relayed up to getters that read
 * it live. showPublicVoicePreview drives the order: push, store the route id, attach, wait for the
 * close, dispose. The preview is also held in the service registry, which lets a later opening
 * find and remove it, so dispose first checks that the registered one is still its own.
 */
#include "ulvoxen_app/screens/area/public_voice_preview_page.h"

#include <exception>
#include <optional>
#include <utility>

#include <QCoreApplication>
#include <QCoroTask>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QQmlEngine>
#include <QQuickItem>
#include <QUrl>
#include <QWindow>

#include "ulvox_async/async_log.h"
#include "ulvox_async/cancellation.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/files/export/export_saver.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/quick_save_file_dialog.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/talkie/public_voice_preview_controller.h"

namespace ulvox {
namespace {
Q_LOGGING_CATEGORY(lcVoicePreview, "ulvox.area.voice_preview")

constexpr const char* kPreviewPageUrl = "qrc:/qt-project.org/imports/Ulvoxen/Area/PublicVoicePreviewPage.qml";

// Null for an unregistered service; saveThroughDialog relies on that to fall back to a dialog of
// its own.
template <typename T>
std::shared_ptr<T> previewService(AppServices& services) {
    return services.contains<T>() ? services.read<T>() : nullptr;
}

}  // namespace

PublicVoicePreviewPageController::PublicVoicePreviewPageController(AppServices& services, AreaPost post,
                                                                   PublicVoicePreviewInputs inputs,
                                                                   AppLocalizations texts, QObject* parent)
    : QObject(parent),
      m_services(services),
      m_post(std::move(post)),
      m_inputs(std::move(inputs)),
      m_texts(std::move(texts)) {
    // No binding, or one without a state so far, counts as resumed, so the page need not wait for
    // a first event. A binding with a state decides by isResumed.
    m_resumed = !m_inputs.lifecycle || !m_inputs.lifecycle->state() || m_inputs.lifecycle->isResumed();
    if (m_inputs.lifecycle) {
        // The handle is kept so dispose can cut the connection while this object still exists.
        m_lifecycleChanges =
            connect(m_inputs.lifecycle, &AppLifecycleBinding::stateChanged, this, [this](AppLifecycleState state) {
                m_resumed = state == AppLifecycleState::resumed;
                sync();
            });
    }
}

// Cutting a connection that dispose already cut does nothing. The preview is not taken out of the
// registry here: that has to be awaited, so it belongs to dispose.
PublicVoicePreviewPageController::~PublicVoicePreviewPageController() {
    disconnect(m_previewChanges);
    disconnect(m_lifecycleChanges);
}

// Computed afresh on each call, so a change of window focus needs no stored flag, just another
// sync. After disposal it is false whatever the focus.
bool PublicVoicePreviewPageController::wanted() const {
    return !m_disposed && m_resumed && appHasForegroundFocus(m_inputs.focus, m_resumed);
}

// May be called repeatedly: the preview is made once, while later calls refresh the route state
// and sync again. After dispose it does nothing.
void PublicVoicePreviewPageController::attach() {
    if (m_disposed) return;
    // Without a routeCurrent function the route counts as current.
    m_routeCurrent = !m_inputs.routeCurrent || m_inputs.routeCurrent();
    if (!m_preview) {
        const auto area = m_services.read<PublicVoiceArea>();
        // A save function given in the inputs wins; the dialog is used only when there is none.
        PublicVoiceSave save = m_inputs.save;
        if (!save) {
            save = [this](LocalAacClip clip, std::string fileName, std::function<bool()> current) {
                return saveThroughDialog(std::move(clip), std::move(fileName), std::move(current));
            };
        }
        // Stored in the member before it is registered, so if registering throws, dispose still
        // finds the preview and withdraws its context.
        m_preview = makePublicVoicePreviewController(area, m_post, std::move(save));
        m_services.registerService<PublicVoicePreviewController>(m_preview);
        m_previewChanges = connect(m_preview.get(), &AppLifecycle::changed, this, [this] { Q_EMIT changed(); });
    }
    sync();
}

// Carries no value: the route is asked again here, and sync reads the focus through wanted.
void PublicVoicePreviewPageController::contextChanged() {
    if (m_disposed) return;
    m_routeCurrent = !m_inputs.routeCurrent || m_inputs.routeCurrent();
    sync();
}

// changed is sent even when there is no preview yet, so bindings are re-read after each change of
// context.
void PublicVoicePreviewPageController::sync() {
    if (m_preview && !m_disposed) m_preview->context(wanted(), m_routeCurrent);
    Q_EMIT changed();
}

QCoro::Task<void> PublicVoicePreviewPageController::dispose() {
    if (m_disposed) co_return;
    // Set before anything can suspend, so a second call returns at once and wanted turns false.
    // That second call does not wait for the removal begun by the first.
    m_disposed = true;
    // Both connections go before the context is withdrawn, so the preview's reaction to that is no
    // longer relayed to a closing page.
    disconnect(m_lifecycleChanges);
    disconnect(m_previewChanges);
    if (!m_preview) co_return;
    const auto preview = m_preview;
    // Done even when the registry already holds another preview and the removal below is skipped.
    preview->context(false, false);
    // A later preview replaced this one: that one is not this screen's.
    if (!m_services.contains<PublicVoicePreviewController>() ||
        m_services.read<PublicVoicePreviewController>().get() != preview.get()) {
        // Example: page A is open and B is opened. B's opening removes A's preview and registers
        // its own, so A's dispose finds a different pointer and stops here.
        co_return;
    }
    // A failed removal is logged and swallowed, so the caller always gets to hand the controller
    // over afterwards.
    try {
        co_await m_services.remove<PublicVoicePreviewController>();
    } catch (...) {
        qCCritical(lcVoicePreview) << "the voice preview did not close:"
                                   << describeException(std::current_exception()).c_str();
    }
}

// Held weakly: the pointer turns null when the item is destroyed, which the save checks for.
void PublicVoicePreviewPageController::setView(QQuickItem* view) { m_view = view; }

// Parameters are taken by value because the coroutine can outlive the caller's arguments while the
// dialog is open.
QCoro::Task<bool> PublicVoicePreviewPageController::saveThroughDialog(LocalAacClip clip, std::string fileName,
                                                                      std::function<bool()> current) {
    // An outdated request ends with false before any dialog appears. The same test goes on to
    // saveExport.
    if (!current()) co_return false;
    std::shared_ptr<SaveFileDialog> dialog = previewService<SaveFileDialog>(m_services);
    if (!dialog) {
        QQuickItem* view = m_view.data();
        // The fallback dialog needs both a window and a QML engine, so a destroyed view, one
        // outside a window or one without an engine ends in the exception.
        if (view == nullptr || view->window() == nullptr || qmlEngine(view) == nullptr) {
            throw StateError("File export unavailable");
        }
        dialog = std::make_shared<QuickSaveFileDialog>(*qmlEngine(view), *view->window());
    }
    // The clip's bytes are copied into a buffer of their own, which can then be moved into the
    // export.
    Bytes bytes(clip.bytes().begin(), clip.bytes().end());
    auto saving = saveExport(std::move(bytes), *dialog, std::move(fileName), m_services,
                             m_texts.saveFile().toStdString(), current);
    // Awaited here rather than returned as a task, which keeps the dialog alive in this frame
    // while the export uses it by reference.
    co_return co_await std::move(saving);
}

// The result is dropped on purpose: progress and failure reach the page through changed and the
// getters below.
void PublicVoicePreviewPageController::start() {
    if (m_preview && !m_disposed) (void)m_preview->start();
}

void PublicVoicePreviewPageController::cancel() {
    if (m_preview && !m_disposed) (void)m_preview->cancel();
}

// The Back label comes from Qt's own translation context, not the app's texts; with no translation
// installed it reads "Back".
QVariantMap PublicVoicePreviewPageController::texts() const {
    return {
        {QStringLiteral("hint"), m_texts.talkiePublicHint()},
        {QStringLiteral("privacy"), m_texts.talkiePublicPrivacy()},
        {QStringLiteral("waiting"), m_texts.messageWaitingFileLabel()},
        {QStringLiteral("saved"), m_texts.fileSavedLabel()},
        {QStringLiteral("error"), m_texts.error_generic()},
        {QStringLiteral("cancel"), m_texts.cancel()},
        {QStringLiteral("back"), QCoreApplication::translate("QPlatformTheme", "Back")},
    };
}

// Before attach there is no preview, and the state getters from here on answer false.
bool PublicVoicePreviewPageController::waiting() const { return m_preview && m_preview->preparing(); }
bool PublicVoicePreviewPageController::saved() const { return m_preview && m_preview->saved(); }
bool PublicVoicePreviewPageController::failed() const { return m_preview && m_preview->error() != nullptr; }
bool PublicVoicePreviewPageController::playerAvailable() const { return m_preview && m_preview->playerAvailable(); }
// Label and icon hang on the same test and so stay paired: with a player, play and play_arrow;
// without one, or before attach, save and file_download.
QString PublicVoicePreviewPageController::mainLabel() const {
    return playerAvailable() ? m_texts.playMediaAction() : m_texts.saveFile();
}
QString PublicVoicePreviewPageController::mainIcon() const {
    return playerAvailable() ? QStringLiteral("play_arrow") : QStringLiteral("file_download");
}
// m_disposed is tested as well because m_preview stays set after dispose.
bool PublicVoicePreviewPageController::canStart() const { return m_preview && !m_disposed && m_preview->canStart(); }
bool PublicVoicePreviewPageController::running() const { return m_preview && m_preview->running(); }
// running is true only with a preview, which makes the dereference valid. Running without saving
// gives true; once saving has begun it gives false.
bool PublicVoicePreviewPageController::cancelEnabled() const { return running() && !m_preview->saving(); }

QCoro::Task<void> showPublicVoicePreview(AppServices& services, AreaPost post) {
    std::shared_ptr<AppUi> ui;
    try {
        const auto area = previewService<PublicVoiceArea>(services);
        // Refusals come before the removal, so a post that may not be used leaves an open preview
        // in place.
        if (!area || !area->installed() || !area->mayUseAreaVoice(post)) co_return;
        // One preview at a time: one open elsewhere closes first.
        if (services.contains<PublicVoicePreviewController>()) {
            co_await services.remove<PublicVoicePreviewController>();
        }
        if (!services.contains<AppUi>()) co_return;
        ui = services.read<AppUi>();
        if (!ui->root()) co_return;
        const AppLocalizations texts = graphTexts(services);
        Navigator& navigator = screensRootOf(*ui).navigator();
        const QPointer<Navigator> guarded(&navigator);
        const auto route = std::make_shared<std::optional<Navigator::RouteId>>();
        // focus and save keep their defaults here, so saving goes through saveThroughDialog.
        PublicVoicePreviewInputs inputs;
        inputs.lifecycle = &ui->lifecycle();
        inputs.routeCurrent = [guarded, route] { return guarded && *route && guarded->isCurrent(**route); };
        // The post is moved away here; the permission check above was its last use in this
        // function.
        auto controller =
            std::make_unique<PublicVoicePreviewPageController>(services, std::move(post), std::move(inputs), texts);
        const auto pushed =
            navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kPreviewPageUrl)),
                           {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
        if (!pushed) co_return;
        *route = pushed->id;
        // Covered by another route it stops fetching; back on top it goes on.
        QObject::connect(&navigator, &Navigator::coveredChanged, controller.get(),
                         [raw = controller.get(), id = pushed->id](quint64 changed, bool) {
                             // The signal's flag is ignored, since contextChanged asks the
                             // navigator itself whether the route is current.
                             if (changed == id) raw->contextChanged();
                         });
        // A change of the window's focus is a change of context too.
        if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
            QObject::connect(application, &QGuiApplication::focusWindowChanged, controller.get(),
                             [raw = controller.get()](QWindow*) { raw->contextChanged(); });
        }
        // A preview that cannot be made takes its page away again.
        std::exception_ptr failed;
        // Runs after the route id is stored, because attach reads routeCurrent, which is false
        // while the id is missing.
        try {
            controller->attach();
        } catch (...) {
            failed = std::current_exception();
        }
        // The page goes first, then the preview is closed, and the rethrow comes last so that the
        // outer handler reports a screen already cleared away.
        if (failed) {
            navigator.removeRoute(pushed->id);
            co_await controller->dispose();
            Navigator::leaveToView(*pushed, controller);
            std::rethrow_exception(failed);
        }
        try {
            auto closing = navigator.routeClosed(*pushed);
            co_await closing;
        } catch (const OperationCancelled&) {
            controller.release()->deleteLater();
            throw;
        }
        co_await controller->dispose();
        Navigator::leaveToView(*pushed, controller);
    } catch (const OperationCancelled&) {
        // Cancellation passes on without a log entry or message, as it is not a failure to open.
        throw;
    } catch (...) {
        qCCritical(lcVoicePreview) << "the voice preview did not open:"
                                   << describeException(std::current_exception()).c_str();
        if (ui && ui->root()) ui->message(std::string(), graphTexts(services).error_generic().toStdString());
    }
}

// The callable keeps its own post and passes a copy to the coroutine, so nothing refers to the
// caller's argument after this returns.
void openPublicVoicePreview(AppServices& services, AreaPost post) {
    if (!services.contains<AppUi>()) return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) return;
    screensRootOf(*ui).navigator().startScreen(
        [graph = &services, post = std::move(post)] { return showPublicVoicePreview(*graph, post); },
        "public voice preview");
}

}  // namespace ulvox
