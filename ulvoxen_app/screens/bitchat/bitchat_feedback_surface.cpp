/*
 * Keeps the rectangle of the snack bar around an item registered with an AppUi, as a callback that
 * works the rectangle out when asked. Completion and later changes of parent or scene look up the
 * AppUi and the enclosing bar again, and a visibility change of that bar adds the callback once
 * more. One owner token stands for the entry throughout, and the AppUi registered with is
 * remembered by a weak reference.
 */
#include "ulvoxen_app/screens/bitchat/bitchat_feedback_surface.h"

#include <QQuickWindow>

#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"

namespace ulvox {
namespace {

// A QML type's class is named after its file ("SnackBar_QMLTYPE_12").
bool namedSnackBar(const QMetaObject* meta) {
    // The superclasses count too: a type built on the snack bar, whose own class name differs,
    // matches at a later step.
    for (; meta != nullptr; meta = meta->superClass()) {
        const QByteArray name(meta->className());
        if (name == "SnackBar" || name.startsWith("SnackBar_QMLTYPE")) return true;
    }
    return false;
}

std::shared_ptr<AppUi> graphUi(const QObject* item) {
    AppServices* services = AppGraph::of(item);
    if (services == nullptr || !services->contains<AppUi>()) return nullptr;
    return services->read<AppUi>();
}

}  // namespace

bool isSnackBar(const QQuickItem* item) { return item != nullptr && namedSnackBar(item->metaObject()); }

BitchatFeedbackSurface::BitchatFeedbackSurface(QQuickItem* parent) : QQuickItem(parent) {}

BitchatFeedbackSurface::~BitchatFeedbackSurface() {
    if (const std::shared_ptr<AppUi> ui = m_registered.lock()) ui->removeBitchatOcclusion(m_owner);
}

void BitchatFeedbackSurface::setUi(std::shared_ptr<AppUi> ui) {
    m_ui = std::move(ui);
    // Before completion the AppUi is only stored; componentComplete() then registers with it.
    if (isComponentComplete()) registerOcclusion();
}

void BitchatFeedbackSurface::componentComplete() {
    QQuickItem::componentComplete();
    registerOcclusion();
    watchSnackBar();
}

void BitchatFeedbackSurface::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    if (!isComponentComplete()) return;
    if (change == ItemParentHasChanged || change == ItemSceneChange) {
        registerOcclusion();
        watchSnackBar();
        // registerOcclusion() does nothing while the AppUi stays the same, yet a new parent can
        // mean another bar, so the change is announced separately.
        announce();
    }
}

void BitchatFeedbackSurface::registerOcclusion() {
    std::shared_ptr<AppUi> wanted = m_ui ? m_ui : graphUi(this);
    const std::shared_ptr<AppUi> former = m_registered.lock();
    if (wanted == former) return;
    if (former) former->removeBitchatOcclusion(m_owner);
    m_registered = wanted;
    if (!wanted) return;
    // The guarded pointer lets the callback answer nothing once the surface is gone.
    const QPointer<BitchatFeedbackSurface> self(this);
    wanted->addBitchatOcclusion(m_owner, [self]() -> std::optional<ScreenRect> {
        if (!self) return std::nullopt;
        return self->bounds();
    });
}

void BitchatFeedbackSurface::announce() {
    const std::shared_ptr<AppUi> ui = m_registered.lock();
    if (!ui) return;
    // Adding under the same owner keeps one entry and raises the counter.
    const QPointer<BitchatFeedbackSurface> self(this);
    ui->addBitchatOcclusion(m_owner, [self]() -> std::optional<ScreenRect> {
        if (!self) return std::nullopt;
        return self->bounds();
    });
}

QQuickItem* BitchatFeedbackSurface::snackBar() const {
    for (QQuickItem* up = parentItem(); up != nullptr; up = up->parentItem()) {
        if (isSnackBar(up)) return up;
    }
    return nullptr;
}

void BitchatFeedbackSurface::watchSnackBar() {
    QQuickItem* bar = snackBar();
    if (bar == m_watched) return;
    // Only the bar that encloses the surface now may announce, so the former one is let go first.
    if (m_watched) disconnect(m_watched, nullptr, this, nullptr);
    m_watched = bar;
    if (!bar) return;
    // A message shown or dismissed moves what it hides.
    connect(bar, &QQuickItem::visibleChanged, this, &BitchatFeedbackSurface::announce);
}

std::optional<ScreenRect> BitchatFeedbackSurface::bounds() const {
    QQuickWindow* shown = window();
    if (shown == nullptr) return std::nullopt;
    // A message on a page that another route covers covers nothing.
    if (const std::shared_ptr<AppUi> ui = m_registered.lock(); ui && ui->root() != nullptr) {
        if (auto* root = dynamic_cast<ScreensRoot*>(ui->root())) {
            const Navigator& navigator = root->navigator();
            // The nearest ancestor that is a route's view decides; with none, the route sets no
            // limit and the bar's own state is tested next.
            for (const QQuickItem* up = this; up != nullptr; up = up->parentItem()) {
                if (const auto route = navigator.routeOfView(up)) {
                    if (!navigator.isCurrent(*route)) return std::nullopt;
                    break;
                }
            }
        }
    }
    QQuickItem* bar = snackBar();
    if (bar == nullptr || !bar->isVisible() || bar->window() != shown) return std::nullopt;
    if (bar->width() <= 0 || bar->height() <= 0) return std::nullopt;
    // For an unrotated, unscaled bar of 300 by 48 at (20, 600) in a window at (100, 50), the
    // result is left 120, top 650, right 420, bottom 698.
    const QRectF scene = bar->mapRectToScene(QRectF(0, 0, bar->width(), bar->height()));
    const QRectF global = scene.translated(shown->mapToGlobal(QPoint(0, 0)));
    return ScreenRect{global.left(), global.top(), global.right(), global.bottom()};
}

}  // namespace ulvox
