/*
 * Connects the composer page to the account's moment runtime and reports whether something was
 * published. The port forwards the state's questions and operations to the runtime, and opens the
 * audience picker, whose plan it wraps for the composer. showMomentComposer() ties runtime
 * changes, route changes and the page's signals to the controller, then suspends until the route
 * closes. The result travels in a shared flag set when the controller finishes.
 */
#include "ulvoxen_app/screens/social/moment_composer_binding.h"

#include <memory>
#include <optional>
#include <utility>

#include <QCoroTask>
#include <QPointer>

#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/foreground_gate.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/screens/social/moment_audience_picker_binding.h"
#include "ulvoxen_app/screens/social/moment_composer_controller.h"
#include "ulvoxen_app/social/moments/contact_moment_runtime.h"
#include "ulvoxen_app/social/moments/moment_audience_selection.h"
#include "ulvoxen_app/social/profile/sociable_mode_service.h"
#include "ulvoxen_app/social/profile/sociable_runtime.h"

namespace ulvox {

namespace {

// Gives the composer names and a plain callback in place of the plan's choices and Qt signal.
// plan() lets the port get the original back for publishing.
class ComposerPlan final : public MomentComposerPlan {
public:
    explicit ComposerPlan(std::shared_ptr<MomentAudiencePlan> plan) : m_plan(std::move(plan)) {}
    // The connection's context is the plan, which may outlive this wrapper, so it would not end
    // here by itself.
    ~ComposerPlan() override { QObject::disconnect(m_watch); }
    bool current() override { return m_plan->current(); }
    std::vector<QString> names() override {
        std::vector<QString> out;
        for (const auto& choice : m_plan->choices()) out.push_back(QString::fromStdString(choice->name()));
        return out;
    }
    void watch(std::function<void()> changed) override {
        // Drops the previous watch first, so one change of the plan does not call two callbacks.
        QObject::disconnect(m_watch);
        m_watch = QObject::connect(m_plan.get(), &AppLifecycle::changed, m_plan.get(), std::move(changed));
    }
    void close() override {
        // Cut before closing, so changes the plan signals while it closes do not reach the
        // composer.
        QObject::disconnect(m_watch);
        // The plan's close does not wait: it ends as it is called.
        auto closing = m_plan->onClose();
        (void)closing;
    }
    const std::shared_ptr<MomentAudiencePlan>& plan() const { return m_plan; }

private:
    std::shared_ptr<MomentAudiencePlan> m_plan;
    QMetaObject::Connection m_watch;
};

class RuntimeComposerPort final : public MomentComposerPort {
public:
    RuntimeComposerPort(AppServices& services, AppUi& ui, std::shared_ptr<ContactMomentRuntime> runtime)
        : m_services(&services), m_ui(&ui), m_runtime(std::move(runtime)) {}

    // Being current is not enough: the graph must still hold this very runtime. If another one
    // takes its place, a page opened on the old one loses its account and with it every gesture.
    bool account() override {
        return m_runtime->current() && m_services->contains<ContactMomentRuntime>() &&
               m_services->read<ContactMomentRuntime>() == m_runtime;
    }
    bool foreground() override { return appHasForegroundFocus({}, true); }
    bool band() override { return m_runtime->sociable() && m_runtime->sociable()->band().has_value(); }
    bool runtimeBusy() override { return m_runtime->busy(); }
    std::optional<MomentPendingKind> pending() override { return m_runtime->pending(); }
    const void* pendingItem() override { return m_runtime->pendingItem(); }
    QCoro::Task<void> ready() override {
        // The coroutine frame keeps its own reference, so the runtime outlives the wait even if
        // the port is destroyed. publish() and reconcile() do the same.
        const auto runtime = m_runtime;
        co_await runtime->ready();
    }
    QCoro::Task<std::shared_ptr<MomentComposerPlan>> chooseAudience() override {
        // The UI may be gone by the time the user asks for the picker; that reads as leaving it
        // without a plan.
        const QPointer<AppUi> ui = m_ui;
        if (!ui) co_return std::shared_ptr<MomentComposerPlan>();
        auto plan = co_await showMomentAudiencePicker(*m_services, *ui);
        if (!plan) co_return std::shared_ptr<MomentComposerPlan>();
        co_return std::make_shared<ComposerPlan>(std::move(plan));
    }
    QCoro::Task<bool> publish(std::shared_ptr<SocialProfileAction> action, std::shared_ptr<MomentComposerPlan> plan,
                              MomentDraftText text) override {
        const auto runtime = m_runtime;
        // Only plans wrapped by this port can be published. For null or another implementation the
        // cast gives null and the answer is false, without reaching the runtime.
        const auto held = std::dynamic_pointer_cast<ComposerPlan>(plan);
        if (!held) co_return false;
        co_return co_await runtime->publish(std::move(action), held->plan(), std::move(text));
    }
    QCoro::Task<bool> reconcile(std::shared_ptr<SocialProfileAction> action) override {
        const auto runtime = m_runtime;
        co_return co_await runtime->reconcilePublication(std::move(action));
    }
    void selectionFeedback() override {
        // No haptic engine on the desktop.
    }

private:
    // A plain pointer, unlike the guarded UI: the services must outlive the port.
    AppServices* m_services;
    QPointer<AppUi> m_ui;
    std::shared_ptr<ContactMomentRuntime> m_runtime;
};

}  // namespace

QCoro::Task<bool> showMomentComposer(AppServices& services, AppUi& ui) {
    if (!ui.root() || !services.contains<ContactMomentRuntime>()) co_return false;
    const auto runtime = services.read<ContactMomentRuntime>();
    auto port = std::make_shared<RuntimeComposerPort>(services, ui, runtime);
    Navigator& navigator = screensRootOf(ui).navigator();
    const QPointer<Navigator> guarded(&navigator);
    // Empty until the push succeeds, so a close request before that pops nothing.
    auto route = std::make_shared<std::optional<Navigator::RouteId>>();
    auto published = std::make_shared<bool>(false);
    const auto close = [guarded, route] {
        if (guarded && *route) guarded->popRoute(**route);
    };
    auto controller = std::make_unique<MomentComposerController>(port, graphTexts(services));
    // One handler serves the runtime, its sociable runtime and the mode. The state keeps no copy
    // of their values; the notification just makes the page ask again.
    const auto changed = [raw = controller.get()] { raw->state().dependenciesChanged(); };
    QObject::connect(runtime.get(), &AppLifecycle::changed, controller.get(), changed);
    if (const auto& sociable = runtime->sociable()) {
        QObject::connect(sociable.get(), &AppLifecycle::changed, controller.get(), changed);
        if (const auto& mode = sociable->mode())
            QObject::connect(mode.get(), &AppLifecycle::changed, controller.get(), changed);
    }
    const auto pushed =
        navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kMomentComposePageUrl)),
                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
    if (!pushed) co_return false;
    *route = pushed->id;
    QObject::connect(&navigator, &Navigator::coveredChanged, controller.get(),
                     [raw = controller.get(), guarded, id = pushed->id](quint64 id2, bool) {
                         // Changes of other routes are ignored. Losing the front here is what
                         // retires the composer's running actions.
                         if (id2 == id && guarded) raw->setRouteCurrent(guarded->isCurrent(id));
                     });
    QObject::connect(controller.get(), &MomentComposerController::closeRequested, &navigator, close);
    QObject::connect(controller.get(), &MomentComposerController::finished, &navigator, [published, close] {
        *published = true;
        close();
    });
    auto closing = navigator.routeClosed(*pushed, controller);
    co_await closing;
    // Still false when the page was left without finishing, which includes a publication that
    // completed while the page was not in front.
    co_return *published;
}

}  // namespace ulvox
