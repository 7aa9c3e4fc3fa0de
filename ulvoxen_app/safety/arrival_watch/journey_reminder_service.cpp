/*
 * Keeps at most one tracked reminder in step with the sender's current plan. Plan, work and policy
 * changes all lead to refresh(), whose shared pass compares the wanted key and revision with m_key
 * and m_revision and then schedules, replaces or cancels. The sender calls cancel() before it
 * erases history, so that hook is set in onInit and taken back in onClose.
 */
#include "ulvoxen_app/safety/arrival_watch/journey_reminder_service.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/safety/arrival/arrival_sender_service.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_runtime.h"
#include "ulvoxen_app/safety/arrival_watch/platform_arrival_alarm.h"

namespace ulvox::arrival {

JourneyReminderService::JourneyReminderService(Inputs inputs) : m_inputs(std::move(inputs)) {}

JourneyReminderService::~JourneyReminderService() = default;

std::string JourneyReminderService::key(const std::string& owner, const std::string& checkInId) {
    const std::string text = "ulvox/journey-reminder/v1:" + owner + ":" + checkInId;
    return hexEncode(crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

SharedResult<void> JourneyReminderService::refresh() {
    if (m_closed) return SharedResult<void>::completed();
    // Makes a pass that is already running go round again, as it may have read the plan before
    // this change.
    m_again = true;
    return m_refresh.run([this] { return pass(); });
}

void JourneyReminderService::startRefresh() {
    if (m_closed) return;
    m_tasks.start(
        [this]() -> QCoro::Task<void> {
            auto running = refresh();
            try {
                co_await running;
            } catch (const std::exception& error) {
                if (m_inputs.failure) m_inputs.failure(error);
            }
        },
        "journey reminder refresh");
}

QCoro::Task<void> JourneyReminderService::pass() {
    while (m_again && !m_closed) {
        m_again = false;
        const auto plan = m_inputs.sender->outgoing();
        const auto owner = m_inputs.owner ? m_inputs.owner() : std::nullopt;
        // One target without an issue is enough: with three targets of which two have issues, the
        // reminder stays.
        const bool reachable =
            plan && std::any_of(plan->targets().begin(), plan->targets().end(), [&](const PrivateTarget& target) {
                return !m_inputs.sender->targetIssue(target);
            });
        if (owner && plan && plan->watch().update().state() == ArrivalState::active && reachable &&
            m_inputs.mayCommunicate && m_inputs.mayCommunicate()) {
            const auto& update = plan->watch().update();
            const auto journey = key(*owner, update.id());
            // Runs on every pass for an active trip, even when key and revision are unchanged and
            // nothing is scheduled anew.
            co_await m_inputs.alarm->reconcileJourneys(*owner, journey);
            // An extension from revision 1 to 2 keeps the key but differs in revision, so the old
            // alarm and its notice are withdrawn before the new one is set.
            if (m_key != journey || m_revision != update.revision()) {
                co_await cancelScheduled();
                // The key is stored before the alarm is scheduled and the revision after it. If
                // schedule() throws, the key is there for a later cancel, and the unset revision
                // makes the next pass try again.
                m_key = journey;
                co_await m_inputs.alarm->schedule(journey, update.revision(),
                                                  plan->watch().remaining(m_inputs.now()));
                m_revision = update.revision();
            }
        } else {
            co_await cancelScheduled();
            // Needs an owner to name whose journeys are meant. Without one, just the reminder
            // tracked in m_key is removed.
            if (owner) co_await m_inputs.alarm->reconcileJourneys(*owner, std::nullopt);
        }
    }
}

QCoro::Task<void> JourneyReminderService::cancelScheduled() {
    if (!m_key) co_return;
    // The key is cleared after both calls have succeeded. If either throws, it stays, and the next
    // attempt repeats the cancel and the purge.
    const auto journey = *m_key;
    co_await m_inputs.alarm->cancel(journey);
    if (m_inputs.notices) co_await m_inputs.notices->purge(journey);
    m_key.reset();
    m_revision.reset();
}

QCoro::Task<void> JourneyReminderService::cancel() {
    // A pass still under way could schedule the reminder again after its removal, so it is waited
    // for first. Its failure does not stop the removal.
    if (auto running = m_refresh.current()) {
        try {
            co_await *running;
        } catch (const std::exception&) {
            // Reported by the refresh itself.
        }
    }
    co_await cancelScheduled();
}

void JourneyReminderService::onInit() {
    if (m_initialized) return;
    m_initialized = true;
    // Set before the first refresh, so a reminder exists only once the sender can have it
    // cancelled.
    m_inputs.sender->setBeforeHistoryErasure([this] { return cancel(); });
    m_planNotifier = m_inputs.sender->currentPlan().addNotifier([this] { startRefresh(); });
    m_failedNotifier = m_inputs.sender->workFailed().addNotifier([this] { startRefresh(); });
    if (m_inputs.changes) m_watch = m_inputs.changes->watch([this] { startRefresh(); });
    startRefresh();
}

QCoro::Task<void> JourneyReminderService::onClose() {
    m_watch.reset();
    m_planNotifier = {};
    m_failedNotifier = {};
    // The hook captures this service, so the sender must not keep it. A service that was never
    // initialized set no hook and leaves the sender's alone.
    if (m_initialized) m_inputs.sender->setBeforeHistoryErasure({});
    m_closed = true;
    if (auto running = m_refresh.current()) {
        try {
            co_await *running;
        } catch (const std::exception&) {
        }
    }
    co_await m_tasks.close();
    // The alarm is closed after the pass and the owned tasks have ended, since they still call it.
    // The tracked reminder is not cancelled here.
    co_await m_inputs.alarm->close();
    co_await AppLifecycle::onClose();
}

}  // namespace ulvox::arrival
