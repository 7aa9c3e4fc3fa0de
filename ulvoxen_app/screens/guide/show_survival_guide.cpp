/*
 * Puts the guide page and its article pages on the navigator, each run by a coroutine that lasts
 * until its route has closed. The guide's controller reaches the application through a host
 * object, which loads the built-in core, opens the search index and starts article screens. The
 * host learns its route only after the push, since the identifier does not exist earlier. Without
 * the application's UI or its root, the entry points return and show nothing.
 */
#include "ulvoxen_app/screens/guide/show_survival_guide.h"

#include <memory>
#include <optional>

#include <QGuiApplication>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>

#include "ulvoxen_app/guide/survival_guide_search_index.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/guide/survival_guide_article_controller.h"
#include "ulvoxen_app/screens/guide/survival_guide_controller.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"

namespace ulvox {

namespace {

// The cast gives null when no window has the focus or the focused one is not a Quick window;
// nothing is changed then.
void removeKeyboardFocus() {
    auto* window = qobject_cast<QQuickWindow*>(QGuiApplication::focusWindow());
    if (window && window->activeFocusItem()) window->activeFocusItem()->setFocus(false);
}

// The index of the built-in guide: a private in-memory FTS5 database.
class BundledGuideIndex final : public SurvivalGuideIndex {
public:
    explicit BundledGuideIndex(std::unique_ptr<SurvivalGuideSearchIndex> index) : m_index(std::move(index)) {}
    SharedResult<Results> search(const QString& query, const QString& language) override {
        return m_index->search(query, language);
    }
    SharedResult<void> close() override { return m_index->close(); }

private:
    std::unique_ptr<SurvivalGuideSearchIndex> m_index;
};

QCoro::Task<void> showArticle(AppServices& services, std::shared_ptr<const SurvivalGuideCatalogue> catalogue,
                              QString articleId, bool medical) {
    if (!services.contains<AppUi>()) co_return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) co_return;
    // Made before the push because the page receives it as a bare pointer. If the push fails, the
    // early return below destroys it.
    auto controller = std::make_unique<SurvivalGuideArticleController>(std::move(catalogue), articleId, medical,
                                                                       graphTexts(services));
    Navigator& navigator = screensRootOf(*ui).navigator();
    // The guarded pointer becomes null when the navigator is destroyed, so a close request is not
    // sent to a dead object.
    const QPointer<Navigator> guarded(&navigator);
    const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kSurvivalGuideArticlePageUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
    if (!pushed) co_return;
    const auto route = pushed->id;
    QObject::connect(controller.get(), &SurvivalGuideArticleController::closeRequested, &navigator,
                     [guarded, route] {
                         if (guarded) guarded->popRoute(route);
                     });
    // The coroutine waits here until the route has closed, which is what ties the length of this
    // task to the life of the screen.
    auto closing = navigator.routeClosed(*pushed, controller);
    co_await closing;
}

// Connects the guide's controller with the navigator and the services. The navigator is held
// weakly and may disappear first; the services are a plain reference and must outlive the host.
class BundledGuideHost final : public SurvivalGuideHost {
public:
    BundledGuideHost(AppServices& services, Navigator& navigator) : m_services(services), m_navigator(&navigator) {}
    void setRoute(Navigator::RouteId route) { m_route = route; }

    SurvivalGuideCore loadCore() override { return SurvivalGuideCore::bundled(); }
    // The index is opened within this call, so the result returned is already finished. An
    // exception becomes a failed result, which lets the caller treat all failures in one way when
    // it awaits.
    SharedResult<std::shared_ptr<SurvivalGuideIndex>> openIndex(const SurvivalGuideCatalogue& catalogue) override {
        try {
            return SharedResult<std::shared_ptr<SurvivalGuideIndex>>::completed(
                std::static_pointer_cast<SurvivalGuideIndex>(
                    std::make_shared<BundledGuideIndex>(SurvivalGuideSearchIndex::open(catalogue))));
        } catch (...) {
            return SharedResult<std::shared_ptr<SurvivalGuideIndex>>::failed(std::current_exception());
        }
    }
    // False until the route is set, after the navigator is gone, and while another route is
    // current. A second tap that arrives once an article is on top is refused through this.
    bool guideIsTop() const override { return m_navigator && m_route && m_navigator->isCurrent(*m_route); }
    void openArticle(std::shared_ptr<const SurvivalGuideCatalogue> catalogue, const QString& articleId,
                     bool medical) override {
        if (!m_navigator) return;
        removeKeyboardFocus();
        // The closure holds the services pointer and copies of the rest, but not the host, so an
        // article does not depend on the guide screen that opened it.
        m_navigator->startScreen(
            [services = &m_services, catalogue = std::move(catalogue), articleId, medical] {
                // The catalogue and the identifier are copied into the coroutine's parameters, so
                // they do not depend on the closure after the first suspension.
                return showArticle(*services, catalogue, articleId, medical);
            },
            "guide article");
    }

private:
    AppServices& m_services;
    QPointer<Navigator> m_navigator;
    std::optional<Navigator::RouteId> m_route;
};

}  // namespace

QCoro::Task<void> showSurvivalGuideScreen(AppServices& services) {
    if (!services.contains<AppUi>()) co_return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) co_return;
    Navigator& navigator = screensRootOf(*ui).navigator();
    const QPointer<Navigator> guarded(&navigator);
    // Shared between the controller, which calls it, and this coroutine, which still has to give
    // it the route.
    auto host = std::make_shared<BundledGuideHost>(services, navigator);
    auto controller = std::make_unique<SurvivalGuideController>(host, graphTexts(services));
    const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kSurvivalGuidePageUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
    if (!pushed) co_return;
    // Until this runs the host reports that the guide is not on top, and the controller opens no
    // article.
    host->setRoute(pushed->id);
    const auto route = pushed->id;
    QObject::connect(controller.get(), &SurvivalGuideController::closeRequested, &navigator, [guarded, route] {
        if (guarded) guarded->popRoute(route);
    });
    auto closing = navigator.routeClosed(*pushed, controller);
    co_await closing;
}

void showSurvivalGuide(AppServices& services) {
    // The coroutine repeats these checks for callers who start it directly. Here they come before
    // the focus is removed, so a call that cannot show the guide leaves the focus alone.
    if (!services.contains<AppUi>()) return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) return;
    removeKeyboardFocus();
    screensRootOf(*ui).navigator().startScreen([graph = &services] { return showSurvivalGuideScreen(*graph); },
                                               "survival guide");
}

}  // namespace ulvox
