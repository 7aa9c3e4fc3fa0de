/*
 * Joins window visibility, application state and route position into one flag, the surface, which
 * says whether the photo page is in front, and hands it to the controller that does the real work.
 * sync() recomputes that flag on the signals that can move it, and the getters read the controller
 * afresh whenever changed() makes QML ask again. Gestures run as tasks under tokens tied to one
 * uninterrupted stay in front. Paints, scrolls and occlusion changes queue a read, which offers
 * the controller a check of whether the photo can be seen. showBitchatImage() fixes the order:
 * register the controller, push the route, attach, wait for the close, detach, remove the
 * controller.
 */
#include "ulvoxen_app/screens/bitchat/bitchat_image_state.h"

#include <utility>

#include <QCoreApplication>
#include <QCoroTask>
#include <QQuickWindow>
#include <QRectF>
#include <QUrl>

#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/logging/graph_log.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"

namespace ulvox {
namespace {

// The scene rectangle is relative to the window, so the window's own position is added: an item at
// (10, 20) in a window at (100, 50) lands at (110, 70). An item without a window keeps scene
// coordinates.
QRectF onScreen(const QQuickItem& item, const QRectF& local) {
    const QRectF scene = item.mapRectToScene(local);
    return item.window() ? scene.translated(item.window()->mapToGlobal(QPoint(0, 0))) : scene;
}

}  // namespace

// As this answers false, `present` in sync() equals `current`: a page that is no longer the
// current route is reported to the controller as absent.
bool fileReplacementCovers(const Navigator&, std::uint64_t) { return false; }

// The route is unknown until attach(), so a sync() that a signal triggers earlier finds the page
// not current and keeps the surface false. A factory that answers null leaves `ready` false, and
// the other members test for that.
BitchatImageState::BitchatImageState(AppServices& services, std::shared_ptr<AppUi> ui, Navigator& navigator,
                                   QString title, QObject* runtime,
                                   const BitchatImageControllerFactory& createController, QObject* parent)
    : QObject(parent),
      m_services(services),
      m_ui(std::move(ui)),
      m_navigator(&navigator),
      m_title(std::move(title)),
      m_texts(graphTexts(services)) {
    if (m_ui) {
        connect(m_ui.get(), &AppUi::contentVisibleChanged, this, &BitchatImageState::sync);
        // The occlusions moved (a feedback message came or went).
        connect(m_ui.get(), &AppUi::visibilityRevisionChanged, this, &BitchatImageState::scheduleRead);
        connect(&m_ui->lifecycle(), &AppLifecycleBinding::stateChanged, this, &BitchatImageState::sync);
    }
    // A change of Bitchat's state re-syncs the page.
    if (auto* lifecycle = qobject_cast<AppLifecycle*>(runtime)) {
        connect(lifecycle, &AppLifecycle::changed, this, &BitchatImageState::sync);
    }
    // Covering matters for this page's own route only. The new read is queued after sync() because
    // a photo that was hidden may count as displayed once the page is uncovered.
    connect(&navigator, &Navigator::coveredChanged, this, [this](quint64 id, bool) {
        if (m_route && *m_route == id) {
            sync();
            if (m_surface) scheduleRead();
        }
    });
    // Not filtered by id: popping some other route can make this one current.
    connect(&navigator, &Navigator::popped, this, [this](quint64, int) { sync(); });
    m_controller = createController(services);
    if (m_controller) {
        services.registerService<BitchatImageController>(m_controller);
        connect(m_controller.get(), &AppLifecycle::changed, this, &BitchatImageState::controllerChanged);
    }
}

// detach() returns at once on a second call, so it does not matter whether showBitchatImage()
// already ran it.
BitchatImageState::~BitchatImageState() { detach(); }

void BitchatImageState::attach(std::uint64_t route) {
    m_route = route;
    sync();
}

void BitchatImageState::detach() {
    if (m_detached) return;
    m_detached = true;
    // The set is emptied before the tokens are retired, so the loop walks a separate set that
    // nothing reached from retire() can change.
    for (const BitchatImageToken& token : std::exchange(m_gestures, {})) token->retire();
    if (m_ui) {
        disconnect(m_ui.get(), nullptr, this, nullptr);
        disconnect(&m_ui->lifecycle(), nullptr, this, nullptr);
    }
    if (m_navigator) disconnect(m_navigator, nullptr, this, nullptr);
    m_surface = false;
    if (m_controller) {
        // Disconnected before context(false, false), so the changes this causes in the controller
        // no longer reach controllerChanged().
        disconnect(m_controller.get(), nullptr, this, nullptr);
        m_controller->context(false, false);
    }
    Q_EMIT changed();
}

QString BitchatImageState::backLabel() const { return QCoreApplication::translate("QPlatformTheme", "Back"); }

bool BitchatImageState::hasPhoto() const { return m_controller && m_controller->clip() != nullptr; }

QByteArray BitchatImageState::photo() const {
    const bitchat::BitchatImageClip* clip = m_controller ? m_controller->clip() : nullptr;
    if (clip == nullptr) return {};
    // This QByteArray constructor copies the bytes, so QML's picture data stays valid after the
    // controller lets go of its clip.
    return QByteArray(reinterpret_cast<const char*>(clip->bytes().data()), static_cast<qsizetype>(clip->bytes().size()));
}

qreal BitchatImageState::photoRatio() const {
    const bitchat::BitchatImageClip* clip = m_controller ? m_controller->clip() : nullptr;
    if (clip == nullptr || clip->height() <= 0) return 1;
    // Both sides are converted before dividing, as whole numbers would lose the fraction: 800 by
    // 1600 gives 0.5, not 0. A missing photo or a height of zero has already answered 1.
    return static_cast<qreal>(clip->width()) / static_cast<qreal>(clip->height());
}

QString BitchatImageState::publicNotice() const {
    return m_controller && m_controller->sendingForm() && m_controller->isPublic() ? m_texts.bitchatPublicPhotoNotice()
                                                                                   : QString();
}

// The order decides which text wins: an inactive controller shows as unavailable even when it also
// holds a failure.
QString BitchatImageState::statusText() const {
    if (!m_controller) return {};
    if (!m_controller->active()) return m_texts.attachmentUnavailable();
    if (!m_controller->failure()) return {};
    return bitchatImageFailureKind(m_controller->failure()) == BitchatImageFailureKind::tooLarge
               ? m_texts.bitchatPhotoSmaller()
               : m_texts.bitchatPhotoFailure();
}

QString BitchatImageState::savedText() const {
    return m_controller && m_controller->saved() ? m_texts.fileSavedLabel() : QString();
}

bool BitchatImageState::busy() const { return m_controller && (m_controller->revealing() || m_controller->saving()); }

QString BitchatImageState::revealText() const {
    return sendingForm() ? m_texts.socialProfileChoosePhoto() : m_texts.socialProfileShowPhoto();
}

// The kit's icon set has no photo-library icon: its picture icon stands in.
QString BitchatImageState::revealIcon() const {
    return sendingForm() ? QStringLiteral("image") : QStringLiteral("visibility");
}

bool BitchatImageState::revealEnabled() const { return m_controller && m_controller->canReveal(); }
bool BitchatImageState::sendEnabled() const { return m_controller && m_controller->canSend(); }
bool BitchatImageState::saveEnabled() const { return m_controller && m_controller->canSave(); }

// Without a UI the content counts as visible, and an unknown application state counts as resumed,
// so only a known obstacle takes the surface away.
void BitchatImageState::sync() {
    if (m_detached) return;
    const bool current = m_navigator && m_route && m_navigator->isCurrent(*m_route);
    const bool visible = !m_ui || m_ui->hasVisibleContent();
    const std::optional<AppLifecycleState> state = m_ui ? m_ui->lifecycle().state() : std::nullopt;
    const bool resumed = !state || *state == AppLifecycleState::resumed;
    const bool surface = current && visible && resumed;
    if (surface != m_surface) {
        m_surface = surface;
        // Counted on both edges, so a token from an earlier stay never becomes valid again. A
        // gesture made at count 1 fails after hiding (2) and still fails after showing (3),
        // although the surface is true again.
        ++m_visibility;
    }
    const bool present = current || (m_navigator && m_route && fileReplacementCovers(*m_navigator, *m_route));
    if (m_controller) m_controller->context(m_surface, present);
    // Runs after the surface and count were updated, since the tokens' checks read both. This also
    // drops the token that runGesture() keeps for a revealed photo.
    for (auto it = m_gestures.begin(); it != m_gestures.end();) {
        if ((*it)->current()) {
            ++it;
        } else {
            it = m_gestures.erase(it);
        }
    }
    Q_EMIT changed();
}

// Refused while the page is not in front or the controller is still working, so a double press
// starts one piece of work.
void BitchatImageState::gesture(Gesture kind) {
    if (!m_surface || !m_controller || m_controller->working()) return;
    // The token is shared with the controller and may outlive the page; the guarded pointer then
    // makes its check answer false.
    const QPointer<BitchatImageState> self(this);
    const int visibility = m_visibility;
    BitchatImageToken token = std::make_shared<SocialProfileAction>(
        [self, visibility] { return self && self->m_surface && self->m_visibility == visibility; });
    m_gestures.insert(token);
    m_tasks.start([this, kind, token] { return runGesture(kind, token); }, "bitchat image gesture");
}

QCoro::Task<void> BitchatImageState::runGesture(Gesture kind, BitchatImageToken token) {
    // The local copy keeps the controller alive across the wait, as it is asked again afterwards.
    const std::shared_ptr<BitchatImageController> controller = m_controller;
    SharedResult<void> done = kind == Gesture::reveal ? controller->reveal(token)
                              : kind == Gesture::send ? controller->send(token)
                                                      : controller->save(token);
    co_await done.wait(m_tasks.token());
    // A revealed photo stays bound to the gesture that showed it.
    if (kind == Gesture::reveal && !controller->sendingForm() && controller->active() && controller->clip()) co_return;
    token->retire();
    m_gestures.erase(token);
}

void BitchatImageState::setView(QQuickItem* view) { m_view = view; }

void BitchatImageState::photoPainted(const QJSValue& bounds) {
    // The function is kept, not its answer, so each later check gets the rectangle as it is after
    // scrolling.
    m_paintedBounds = bounds;
    scheduleRead();
}

// Requests are merged: ten scroll steps before the event loop turns lead to one read.
void BitchatImageState::scheduleRead() {
    if (m_readScheduled || m_detached) return;
    m_readScheduled = true;
    // After the frame that shows the photo.
    QMetaObject::invokeMethod(this, &BitchatImageState::read, Qt::QueuedConnection);
}

void BitchatImageState::read() {
    // Cleared first, so a request that arrives during this read queues another one.
    m_readScheduled = false;
    if (m_detached || !m_surface || !m_controller) return;
    const QPointer<BitchatImageState> self(this);
    // The controller gets a check to call, not a finished answer, so it can ask again whether the
    // photo is still visible.
    m_controller->displayed([self] { return self && self->readable(); });
}

// Null, undefined, a value that is no rectangle and an empty rectangle all come out as none, which
// readable() takes as not visible.
std::optional<QRectF> BitchatImageState::paintedBounds() {
    if (!m_paintedBounds.isCallable()) return std::nullopt;
    const QVariant answer = m_paintedBounds.call().toVariant();
    if (!answer.isValid() || answer.isNull() || !answer.canConvert<QRectF>()) return std::nullopt;
    const QRectF rect = answer.toRectF();
    if (rect.isEmpty()) return std::nullopt;
    return rect;
}

// The part of the photo inside the page's box has to be uncovered; the rest is ignored. With the
// photo from y 300 to 900 and the box from 0 to 600, the strip from 300 to 600 is tested. Both
// rectangles must be in screen coordinates for the intersection to mean anything.
bool BitchatImageState::readable() {
    if (m_detached || !m_surface || !m_controller || !m_controller->active() || !m_controller->clip()) return false;
    const std::optional<QRectF> painted = paintedBounds();
    if (!painted || !m_view || m_view->width() <= 0 || m_view->height() <= 0) return false;
    const QRectF box = onScreen(*m_view, QRectF(0, 0, m_view->width(), m_view->height()));
    const QRectF shown = painted->intersected(box);
    if (shown.isEmpty()) return false;
    return m_ui && m_ui->isBitchatTextUncovered({shown.left(), shown.top(), shown.right(), shown.bottom()});
}

void BitchatImageState::controllerChanged() {
    Q_EMIT changed();
    if (!m_controller || !m_controller->sent() || m_closing) return;
    // The controller may signal again while sent() stays true; this flag keeps the pop from being
    // queued twice.
    m_closing = true;
    const QPointer<BitchatImageState> self(this);
    // Queued so that the route is not popped from inside the controller's own signal. By the time
    // it runs the user may have left, so the route and sent() are tested again.
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (!self || !self->m_navigator || !self->m_route) return;
            if (self->m_navigator->isCurrent(*self->m_route) && self->m_controller->sent()) {
                self->m_navigator->popRoute(*self->m_route, true);
            }
        },
        Qt::QueuedConnection);
}

void BitchatImageState::leave() {
    if (m_navigator && m_route && m_navigator->isCurrent(*m_route)) m_navigator->popRoute(*m_route, false);
}

QCoro::Task<bool> showBitchatImage(AppServices& services, QString title, QObject* runtime,
                                   BitchatImageControllerFactory createController, std::function<bool()> check) {
    // Tested here and again below, because closing the earlier controller suspends this coroutine
    // and the opener may have moved on meanwhile.
    if (!check || !check()) co_return false;
    if (services.contains<BitchatImageController>()) {
        // An earlier page's controller: closed before this page comes.
        auto removing = services.remove<BitchatImageController>();
        co_await removing;
    }
    if (!check() || !services.contains<AppUi>()) co_return false;
    const std::shared_ptr<AppUi> ui = services.read<AppUi>();
    if (ui->root() == nullptr || !ui->root()->isMounted()) co_return false;
    Navigator& navigator = screensRootOf(*ui).navigator();
    auto page = std::make_unique<BitchatImageState>(services, ui, navigator, std::move(title), runtime, createController);
    // Weak, so that it does not prolong the controller's life. It serves to recognise this page's
    // own controller later: one that another page registered in the meantime must not be removed.
    const std::weak_ptr<BitchatImageController> registered = page->controller();
    const QPointer<BitchatImageState> guarded(page.get());
    const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kBitchatImagePageUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(page.get())}});
    if (!pushed) {
        // The constructor has already registered the controller, so a refused push has to undo
        // that before answering.
        page->detach();
        if (const auto mine = registered.lock();
            mine && services.contains<BitchatImageController>() && services.read<BitchatImageController>() == mine) {
            auto removing = services.remove<BitchatImageController>();
            co_await removing;
        }
        co_return false;
    }
    // The route's id exists only after the push; attaching runs the first sync() that can find the
    // page in front.
    page->attach(pushed->id);
    auto closing = navigator.routeClosed(*pushed, page);
    const QVariant result = co_await closing;
    if (guarded) guarded->detach();
    if (const auto mine = registered.lock();
        mine && services.contains<BitchatImageController>() && services.read<BitchatImageController>() == mine) {
        // A failure while closing is logged and not passed on, so a photo that was sent is still
        // answered as sent.
        try {
            auto removing = services.remove<BitchatImageController>();
            co_await removing;
        } catch (const std::exception& failure) {
            logInGraph(services, LogLevel::error, std::string("Closing the Bitchat photo failed: ") + failure.what());
        }
    }
    // True comes only from the pop after sending; leave() pops with false, and a close without a
    // result also counts as not sent.
    co_return result.isValid() && result.toBool();
}

}  // namespace ulvox
