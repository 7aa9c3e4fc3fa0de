/*
 * Opens the picker as a page and hands back its result in a single coroutine. A selection built
 * from the graph's services is wrapped in an offer that the controller and the coroutine share.
 * Confirming or leaving the page just pops the route; the coroutine, suspended until the route has
 * closed, then reads the plan from the offer. The route must be pushed before its id can be used
 * to follow or pop it.
 */
#include "ulvoxen_app/screens/social/moment_audience_picker_binding.h"

#include <optional>
#include <utility>

#include <QCoroTask>
#include <QPointer>

#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/foreground_gate.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/screens/social/moment_audience_picker_controller.h"
#include "ulvoxen_app/social/moments/contact_moment_ports.h"
#include "ulvoxen_app/social/moments/moment_audience_selection.h"
#include "ulvoxen_app/social/profile/sociable_runtime.h"

namespace ulvox {

namespace {

// Adapts the selection to the interface the page state works against, and keeps the confirmed plan
// so that it can still be read once the page has gone.
class SelectionOffer final : public MomentAudienceOffer {
public:
    explicit SelectionOffer(std::shared_ptr<MomentAudienceSelection> selection) : m_selection(std::move(selection)) {}
    bool current() override { return m_selection->current(); }
    std::vector<std::shared_ptr<MomentAudienceChoice>> candidates() override { return m_selection->candidates(); }
    bool selected(const MomentAudience& audience) override { return m_selection->selected(audience); }
    void toggle(const std::shared_ptr<MomentAudienceChoice>& choice) override { m_selection->toggle(choice); }
    bool confirm() override {
        // One offer yields at most one plan: a second confirm returns false without asking the
        // selection. A null plan leaves m_plan empty, so a later confirm may try again.
        if (m_plan) return false;
        m_plan = m_selection->confirm();
        return m_plan != nullptr;
    }
    void close() override {
        // The selection's close does not wait: it ends as it is called.
        auto closing = m_selection->onClose();
        (void)closing;
    }
    bool foreground() override { return appHasForegroundFocus({}, true); }
    void selectionFeedback() override {
        // No haptic engine on the desktop.
    }
    const std::shared_ptr<MomentAudiencePlan>& plan() const { return m_plan; }
    MomentAudienceSelection* selection() const { return m_selection.get(); }

private:
    std::shared_ptr<MomentAudienceSelection> m_selection;
    std::shared_ptr<MomentAudiencePlan> m_plan;
};

}  // namespace

QCoro::Task<std::shared_ptr<MomentAudiencePlan>> showMomentAudiencePicker(AppServices& services, AppUi& ui) {
    if (!ui.root() || !services.contains<SociableRuntime>() || !services.contains<MomentContactDirectory>()) {
        co_return std::shared_ptr<MomentAudiencePlan>();
    }
    std::shared_ptr<MomentAudienceSelection> selection;
    try {
        selection = std::make_shared<MomentAudienceSelection>(services.read<SociableRuntime>(),
                                                              services.read<MomentContactDirectory>());
    } catch (const std::exception&) {
        co_return std::shared_ptr<MomentAudiencePlan>();
    }
    auto offer = std::make_shared<SelectionOffer>(selection);
    Navigator& navigator = screensRootOf(ui).navigator();
    const QPointer<Navigator> guarded(&navigator);
    // The id exists only after the push, yet the close handler is built before it. Both share this
    // optional, and while it is empty closing does nothing.
    auto route = std::make_shared<std::optional<Navigator::RouteId>>();
    const auto close = [guarded, route] {
        if (guarded && *route) guarded->popRoute(**route);
    };
    auto controller = std::make_unique<MomentAudiencePickerController>(offer, graphTexts(services));
    // The controller is the context object, so the connection ends with it and the raw pointer is
    // not used after its destruction.
    QObject::connect(selection.get(), &AppLifecycle::changed, controller.get(),
                     [raw = controller.get()] { raw->state().selectionChanged(); });
    const auto pushed =
        navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kMomentAudiencePickerPageUrl)),
                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
    if (!pushed) co_return std::shared_ptr<MomentAudiencePlan>();
    *route = pushed->id;
    QObject::connect(&navigator, &Navigator::coveredChanged, controller.get(),
                     [raw = controller.get(), guarded, id = pushed->id](quint64 changed, bool) {
                         // The signal carries the id of the route that changed, so other routes
                         // are filtered out. The navigator is then asked for the route's present
                         // standing instead of relying on the flag.
                         if (changed == id && guarded) raw->setRouteCurrent(guarded->isCurrent(id));
                     });
    QObject::connect(controller.get(), &MomentAudiencePickerController::closeRequested, &navigator, close);
    QObject::connect(controller.get(), &MomentAudiencePickerController::confirmed, &navigator, close);
    auto closing = navigator.routeClosed(*pushed, controller);
    co_await closing;
    // Reached whether the page was confirmed or left. plan() is null unless a confirm succeeded.
    offer->close();
    co_return offer->plan();
}

}  // namespace ulvox
