/*
 * Feeds battery, foreground, link and relay state into apply(), which publishes band and mode and
 * passes a changed schedule to the sink. onInit() attaches the observers and starts the first
 * generation; resubscribe() then connects the source, keeps the periodic timer running and
 * triggers a read. Results pass validFor() before they count, so work from an earlier generation
 * ends without effect. onClose() ends all of it once.
 */
#include "ulvoxen_app/device_state/battery/battery_mode_service.h"

#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvoxen_app/kernel/reactive_cells.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvox_async/async_errors.h"
#include "ulvox_async/timer_factory.h"

namespace ulvox {

BatteryModeService::BatteryModeService(Inputs inputs, TimerFactory& timers, AppLifecycleBinding& lifecycle)
    : m_inputs(std::move(inputs)),
      m_timers(timers),
      m_lifecycle(lifecycle),
      m_foreground(m_inputs.foreground) {}

BatteryModeService::~BatteryModeService() { unsubscribe(); }

bool BatteryModeService::allowed() const { return m_inputs.communicationAllowed.value(); }

// Asked after each wait and in each source callback: false once the service is closed,
// communication is forbidden or a newer generation has begun.
bool BatteryModeService::validFor(std::uint64_t generation) const {
    return !m_closed && allowed() && m_generation == generation;
}

void BatteryModeService::onInit() {
    AppLifecycle::onInit();
    m_lifecycleObserver = connect(&m_lifecycle, &AppLifecycleBinding::stateChanged, this,
                                  &BatteryModeService::didChangeAppLifecycleState);
    m_observers.push_back(observe(m_inputs.communicationAllowed, [this](bool) { eligibilityChanged(); }));
    m_observers.push_back(observe(m_inputs.linkCount, [this](int) { apply(); }));
    m_observers.push_back(observe(m_inputs.relayState, [this](RelayModeState) { apply(); }));
    eligibilityChanged();
}

void BatteryModeService::apply() {
    if (m_closed) return;
    const bool communicating = allowed();
    // Without permission to communicate these defaults stand: no reading, foreground, no links.
    // The schedule then reveals nothing of the real state and does not change with it.
    PowerScheduleInputs inputs;
    bool foreground = true;
    bool hasLinks = false;
    if (communicating) {
        inputs.batteryPercent = m_reading.percent;
        inputs.charging = m_reading.charging;
        foreground = m_foreground;
        hasLinks = m_inputs.linkCount.value() > 0;
    }
    inputs.poweredRelay = communicating && m_inputs.relayState.value() == RelayModeState::active;
    // Resolved twice: this result includes the powered relay and feeds the screens, the second
    // leaves it out and goes to the transport.
    const auto shown = PowerSchedule::resolve(foreground, hasLinks, inputs);
    m_band = shown.band();
    m_mode = shown.mode();

    // The transport applies a powered relay through its own relay setting,
    // so its schedule follows the battery alone.
    inputs.poweredRelay = false;
    const auto schedule = PowerSchedule::resolve(foreground, hasLinks, inputs);
    // An equal scan and announce interval means nothing new for the transport, so the sink is not
    // called; band and mode were already updated above.
    if (m_handedOver && m_handedOver->sameScanAs(schedule) &&
        m_handedOver->announceInterval() == schedule.announceInterval()) {
        return;
    }
    m_handedOver = schedule;
    if (m_inputs.scheduleSink) m_inputs.scheduleSink(schedule);
}

void BatteryModeService::dropReading() {
    m_reading = {};
    apply();
}

void BatteryModeService::eligibilityChanged() {
    if (m_closed) return;
    const auto generation = ++m_generation;
    // A repeat requested under the old generation is dropped; resubscribe() asks for a fresh read
    // itself.
    m_oneMore = false;
    dropReading();
    if (!allowed()) m_refreshTimer.reset();
    // If permission goes off and on quickly, giving generations 2 and 3, the job for 2 only
    // disconnects and the job for 3 connects.
    m_subscriptionWork.run([this, generation]() -> QCoro::Task<void> {
        try {
            co_await resubscribe(generation);
        } catch (const std::exception& error) {
            qCDebug(lcPlatform) << "Battery subscription failed:" << error.what();
            if (validFor(generation)) dropReading();
        }
    });
}

void BatteryModeService::unsubscribe() {
    for (const auto& connection : std::exchange(m_subscription, {})) disconnect(connection);
}

QCoro::Task<void> BatteryModeService::resubscribe(std::uint64_t generation) {
    unsubscribe();
    if (!validFor(generation)) co_return;
    auto* source = m_inputs.source.get();
    m_subscription.push_back(connect(source, &BatterySource::changes, this, [this, generation] {
        if (validFor(generation)) refresh();
    }));
    m_subscription.push_back(connect(source, &BatterySource::changesFailed, this, [this, generation] {
        if (validFor(generation)) dropReading();
    }));
    // The timer survives a generation change while communication stays allowed, so its callback
    // checks the current permission instead of a generation.
    if (!m_refreshTimer) {
        m_refreshTimer = m_timers.createPeriodic(kRefreshInterval);
        connect(m_refreshTimer.get(), &Timer::fired, this, [this] {
            if (!m_closed && allowed()) refresh();
        });
        m_refreshTimer->start();
    }
    refresh();
    co_return;
}

SharedResult<void> BatteryModeService::refresh() {
    if (m_closed || !allowed()) return SharedResult<void>::completed();
    if (m_inFlight) {
        // Any number of calls during a read lead to one repeat. These callers get the running
        // read's result, not the repeat's.
        m_oneMore = true;
        return m_inFlight->result;
    }
    const auto generation = m_generation;
    const auto id = ++m_refreshIds;
    auto result = m_tasks.run([this, generation, id]() -> QCoro::Task<void> {
        co_await readFor(generation);
        refreshEnded(id);
    });
    // The read may finish inside run(), with refreshEnded() already called. Storing it then would
    // leave a finished read in m_inFlight, and later calls would join it instead of reading.
    if (!result.isFinished()) m_inFlight = Refresh{id, result};
    return result;
}

QCoro::Task<void> BatteryModeService::readFor(std::uint64_t generation) {
    if (!validFor(generation)) co_return;
    try {
        // The local shared pointer keeps the source alive while the read is awaited.
        const auto source = m_inputs.source;
        auto reading = SharedResult<BatteryReading>::fromTask(source->read());
        auto wait = reading.wait(m_tasks.token());
        const auto value = co_await wait;
        if (validFor(generation)) {
            m_reading = value;
            apply();
        }
    } catch (const OperationCancelled&) {
        // Cancellation is passed on and not treated as a failed read, so it neither logs nor drops
        // the reading.
        throw;
    } catch (const std::exception& error) {
        qCDebug(lcPlatform) << "Battery read failed:" << error.what();
        if (validFor(generation)) dropReading();
    }
}

void BatteryModeService::refreshEnded(std::uint64_t id) {
    // Only the read with this id clears the slot. It must be empty before the repeat below, or
    // refresh() would just join the old read.
    if (m_inFlight && m_inFlight->id == id) m_inFlight.reset();
    if (m_oneMore && !m_closed && allowed()) {
        m_oneMore = false;
        refresh();
    }
}

void BatteryModeService::didChangeAppLifecycleState(AppLifecycleState state) {
    if (m_closed) return;
    m_foreground = state == AppLifecycleState::resumed;
    apply();
    // Coming back to the foreground reads at once instead of waiting up to 60 seconds for the
    // timer.
    if (m_foreground) refresh();
}

QCoro::Task<void> BatteryModeService::onClose() {
    // Closing runs once; later calls wait for the same result.
    if (!m_closing) m_closing = SharedResult<void>::fromTask(closeNow());
    const auto closing = *m_closing;
    co_await closing;
}

QCoro::Task<void> BatteryModeService::closeNow() {
    // The flag and the new generation come first, so reads and subscription jobs still under way
    // change nothing.
    m_closed = true;
    ++m_generation;
    m_refreshTimer.reset();
    for (const auto& stop : std::exchange(m_observers, {})) stop();
    disconnect(m_lifecycleObserver);
    // Queued on the same chain, this disconnect runs after any resubscribe() already waiting
    // there, so no connection is left behind.
    auto last = m_subscriptionWork.run([this]() -> QCoro::Task<void> {
        unsubscribe();
        co_return;
    });
    co_await last;
    closeLifecycle();
    co_await m_tasks.close();
}

}  // namespace ulvox
