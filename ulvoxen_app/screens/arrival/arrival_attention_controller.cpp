/*
 * Reduces the received check-ins, the user's own trip and the clock to one banner. Source changes,
 * timer ticks and lifecycle changes lead to redraw, which computes a fresh view with
 * arrivalAttention, stores it, and lets followTimer start or stop the timer from what was stored.
 * Listeners hear of it only when the visible part differs. attach takes effect once, and until
 * then redraw and open do nothing.
 */
#include "ulvoxen_app/screens/arrival/arrival_attention_controller.h"

#include <utility>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/app_graph.h"

namespace ulvox {

ArrivalAttentionView arrivalAttention(const AppLocalizations& texts, const std::vector<ArrivalAttentionEntry>& arrivals,
                                      const std::optional<OutgoingArrival>& plan, bool canCommunicate,
                                      ProtocolTime now) {
    ArrivalAttentionView view;
    const ArrivalAttentionEntry* overdue = nullptr;
    bool receivedActive = false;
    for (const auto& entry : arrivals) {
        if (entry.watch.update().state() == ArrivalState::active) receivedActive = true;
        if (overdue == nullptr && entry.watch.needsAlert(now)) overdue = &entry;
    }
    const bool ownDue = plan && plan->watch().needsConfirmation(now);
    // True when the own trip or a received check-in is active. It is set before the early return
    // because the timer must run towards a due moment while nothing is shown yet.
    view.watching = plan && plan->watch().update().state() == ArrivalState::active ? true : receivedActive;
    if (!canCommunicate || (!ownDue && overdue == nullptr)) return view;
    view.shown = true;
    // An overdue contact outranks the own trip: when both are due, the banner names the contact.
    if (overdue != nullptr) {
        view.bannerId = "arrival-" + overdue->watch.update().id();
        view.text = texts.arrivalOverdue(QString::fromStdString(isolatedNickname(overdue->origin.authorName)));
    } else {
        view.bannerId = "arrival-confirm";
        view.text = texts.arrivalConfirmAction();
    }
    return view;
}

ArrivalAttentionController::ArrivalAttentionController(QObject* parent) : QObject(parent) {}

// The watch goes first, so no source change can reach redraw and start a new timer after the old
// one is dropped.
ArrivalAttentionController::~ArrivalAttentionController() {
    m_watch.reset();
    m_timer.reset();
}

void ArrivalAttentionController::componentComplete() {
    if (m_attached) return;
    AppServices* services = AppGraph::of(this);
    if (services != nullptr) attach(*services);
}

void ArrivalAttentionController::attach(AppServices& services) {
    // Without the arrival feature the content shows alone.
    if (!services.contains<ArrivalAttentionSource>()) return;
    // Kept as a member because m_timers is a plain pointer. The text getter refers to services,
    // which must therefore outlive its use.
    m_ownTimers = std::make_unique<SystemTimerFactory>();
    attach(services.read<ArrivalAttentionSource>(), *m_ownTimers, [&services] { return graphTexts(services); });
}

void ArrivalAttentionController::attach(std::shared_ptr<ArrivalAttentionSource> source, TimerFactory& timers,
                                        std::function<AppLocalizations()> texts) {
    if (m_attached || !source) return;
    m_attached = true;
    m_source = std::move(source);
    m_timers = &timers;
    m_texts = std::move(texts);
    const auto& lifecycle = AppLifecycleBinding::instance();
    // With no state reported yet, m_resumed stays true and the timer may start.
    if (const auto state = lifecycle.state()) m_resumed = *state == AppLifecycleState::resumed;
    connect(&AppLifecycleBinding::instance(), &AppLifecycleBinding::stateChanged, this,
            [this](AppLifecycleState state) { setLifecycle(state); });
    m_watch = m_source->watch([this] { redraw(); });
    redraw();
}

bool ArrivalAttentionController::ticking() const { return m_timer && m_timer->isActive(); }

void ArrivalAttentionController::redraw() {
    if (!m_source || !m_texts) return;
    auto view = arrivalAttention(m_texts(), m_source->arrivals(), m_source->currentPlan(), m_source->canCommunicate(),
                                 m_source->now());
    // A change of watching alone is not announced, as it only steers the timer.
    const bool differs = view.shown != m_view.shown || view.bannerId != m_view.bannerId || view.text != m_view.text;
    m_view = std::move(view);
    followTimer();
    if (differs) Q_EMIT changed();
}

void ArrivalAttentionController::followTimer() {
    const bool wanted = m_source && m_source->canCommunicate() && m_view.watching && m_resumed;
    if (!wanted) {
        m_timer.reset();
        return;
    }
    // A running timer is kept, so frequent source changes do not push the next tick back.
    if (m_timer || m_timers == nullptr) return;
    m_timer = m_timers->createPeriodic(kTick);
    connect(m_timer.get(), &Timer::fired, this, [this] { redraw(); });
    m_timer->start();
}

void ArrivalAttentionController::setLifecycle(AppLifecycleState state) {
    m_resumed = state == AppLifecycleState::resumed;
    if (!m_resumed) m_timer.reset();
    // On resume this reads the clock at once instead of waiting up to 60 seconds for a tick.
    redraw();
}

void ArrivalAttentionController::open() {
    if (m_source) m_source->openCheckIns();
}

}  // namespace ulvox
