/*
 * Refreshes the inbox, drains the ingress and resumes the sender in one shared cycle, and runs
 * history erasures while no cycle runs. Change callbacks raise m_again and share the running
 * cycle, which goes round once more instead of overlapping. An erasure sets m_erasing, waits for
 * that cycle, holds ingress and sender, and passes the caller's deletion one transaction made from
 * both sides' plans. The flags are plain members, so calls belong on one thread.
 */
#include "ulvoxen_app/safety/arrival_watch/arrival_runtime.h"

#include <exception>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QtGlobal>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/safety/arrival/arrival_sender_service.h"
#include "ulvoxen_app/safety/arrival_history_transaction.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_inbox_service.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_ingress_service.h"
#include "ulvoxen_app/storage/history/message_erasure.h"

namespace ulvox::arrival {

namespace {

// Whether a sender target takes part in the peer's history: with no peer,
// every target; with one, that contact's target.
bool targetMatches(const PrivateTarget& target, const std::optional<std::string>& peerId) {
    // A group target does not match a named peer, even one who belongs to that group: asked about
    // peer "A", a trip shared with a group containing "A" gives false.
    return !peerId || (!target.isGroup() && target.id() == *peerId);
}

}  // namespace

ArrivalRuntime::ArrivalRuntime(Inputs inputs) : m_inputs(std::move(inputs)) {}

ArrivalRuntime::~ArrivalRuntime() = default;

void ArrivalRuntime::warn(const std::string& text) const {
    if (m_inputs.warn) {
        m_inputs.warn(text);
    } else {
        qWarning("%s", text.c_str());
    }
}

SharedResult<void> ArrivalRuntime::refresh() {
    // During an erasure this answers as completed without doing work. The request is not lost,
    // because eraseHistory starts a refresh of its own when it ends.
    if (m_closed || m_erasing) return SharedResult<void>::completed();
    // Raised before run(), so a cycle that is already past the step a change affects makes another
    // pass. Sharing the running cycle alone could miss that change.
    m_again = true;
    return m_cycle.run([this] { return cycle(); });
}

void ArrivalRuntime::startRefresh() {
    if (m_closed) return;
    m_tasks.start(
        [this]() -> QCoro::Task<void> {
            auto pass = refresh();
            try {
                co_await pass;
            } catch (const std::exception& error) {
                warn(std::string("Arrival refresh failed: ") + error.what());
            }
        },
        "arrival refresh");
}

QCoro::Task<void> ArrivalRuntime::cycle() {
    while (m_again && !m_closed && !m_erasing) {
        // Cleared before the steps run. A refresh() that arrives while a step is suspended sets it
        // again and keeps the loop going; clearing it afterwards would swallow that request.
        m_again = false;
        std::int64_t failed = 0;
        std::vector<std::function<SharedResult<void>()>> steps{
            [this] { return m_inputs.inbox->refresh(); },
            [this] { return m_inputs.ingress->drain(); },
            [this] { return m_inputs.sender->resume(); },
        };
        // The steps run in order, and one that throws does not stop the next. If the inbox throws
        // and the other two succeed, m_failedSteps becomes 1; a later pass without failures sets
        // it back to 0.
        for (const auto& step : steps) {
            bool stepFailed = false;
            try {
                auto running = step();
                co_await running;
            } catch (const std::exception& error) {
                warn(std::string("Arrival step failed: ") + error.what());
                stepFailed = true;
            }
            if (stepFailed) ++failed;
        }
        m_failedSteps = failed;
    }
}

QCoro::Task<void> ArrivalRuntime::eraseHistory(ErasureBody body, std::optional<std::string> messageId,
                                               std::optional<std::string> peerId) {
    // A second erasure is refused with an error, not queued behind the first.
    if (m_closed || m_erasing) throw StateError(kErasureUnavailable);
    m_erasing = true;
    std::exception_ptr error;
    try {
        // m_erasing is already set, so the running cycle finishes its current pass and does not
        // begin another, whatever m_again says.
        if (auto running = m_cycle.current()) {
            try {
                co_await *running;
            } catch (const std::exception&) {
                // The cycle counted its own failures.
            }
        }
        co_await erase(std::move(body), std::move(messageId), std::move(peerId));
    } catch (...) {
        // The error is kept, not passed on at once, so that success and failure both clear
        // m_erasing and start the catch-up refresh. Leaving the flag set would block later cycles
        // and erasures.
        error = std::current_exception();
    }
    m_erasing = false;
    startRefresh();
    if (error) std::rethrow_exception(error);
}

QCoro::Task<void> ArrivalRuntime::erase(ErasureBody body, std::optional<std::string> messageId,
                                        std::optional<std::string> peerId) {
    // The pauses nest, ingress outside sender, and stay held until the deletion has ended. The
    // lambdas may capture by reference because this coroutine's frame waits for them.
    co_await m_inputs.ingress->pauseWhile([&]() -> QCoro::Task<void> {
        co_await m_inputs.sender->pauseWhile([&]() -> QCoro::Task<void> {
            auto sender = co_await m_inputs.sender->prepareHistoryErasure(messageId, peerId);
            auto inbox = co_await m_inputs.inbox->prepareHistoryErasure(messageId, peerId);
            auto transaction =
                std::make_shared<ArrivalHistoryTransaction>(std::vector<ArrivalErasurePlan>{sender.plan, inbox.plan});
            // Both plans are in the transaction before either side's optional prepare step runs,
            // and both steps finish before the deletion body starts.
            if (sender.prepare) co_await sender.prepare();
            if (inbox.prepare) co_await inbox.prepare();
            co_await withArrivalErasure(transaction, body);
            transaction->requireCommitted();
        });
    });
}

bool ArrivalRuntime::hasActiveHistory(const std::optional<std::string>& peerId) const {
    for (const auto& arrival : m_inputs.inbox->arrivals().value()) {
        if (arrival.watch.update().state() != ArrivalState::active) continue;
        // With a peer given, a check-in that came through a group does not count, even when that
        // peer wrote it.
        if (!peerId || (!arrival.origin.groupId && arrival.origin.author == *peerId)) return true;
    }
    const auto plan = m_inputs.sender->outgoing();
    if (plan && plan->watch().update().state() == ArrivalState::active) {
        for (const auto& target : plan->targets()) {
            if (targetMatches(target, peerId)) return true;
        }
    }
    // Deliveries are looked at apart from the plan: one that is neither delivered nor abandoned
    // still counts after the trip itself is no longer active.
    for (const auto& delivery : m_inputs.sender->deliveries().value()) {
        const auto state = delivery.state();
        if (state == ArrivalDeliveryState::delivered || state == ArrivalDeliveryState::abandoned) continue;
        if (targetMatches(delivery.target(), peerId)) return true;
    }
    return false;
}

void ArrivalRuntime::onInit() {
    if (m_initialized) return;
    m_initialized = true;
    if (m_inputs.changes) m_watch = m_inputs.changes->watch([this] { startRefresh(); });
    startRefresh();
}

QCoro::Task<void> ArrivalRuntime::onClose() {
    // The watch goes first so that no change callback starts new work. m_closed then ends the
    // cycle after its current pass, and the owned tasks are closed once that cycle is done.
    m_watch.reset();
    m_closed = true;
    if (auto running = m_cycle.current()) {
        try {
            co_await *running;
        } catch (const std::exception&) {
        }
    }
    co_await m_tasks.close();
    co_await AppLifecycle::onClose();
}

}  // namespace ulvox::arrival
