/*
 * Turns what a battery facility reports into a BatteryReading and lets several callers share one
 * read of it. The plugin source answers with an empty reading when it is disposed, the read fails
 * or the charge state is unknown. The shared source wraps another source, passes its signals on
 * and joins concurrent reads. Both check m_disposed before and again after the wait, since
 * dispose() can run while a read is suspended.
 */
#include "ulvoxen_app/device_state/battery/battery_source.h"

#include <cmath>
#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvox_async/timeouts.h"

namespace ulvox {

BatterySource::~BatterySource() = default;
BatteryFacility::~BatteryFacility() = default;

PluginBatterySource::PluginBatterySource(std::shared_ptr<BatteryFacility> facility, TimerFactory& timers)
    : m_facility(std::move(facility)), m_timers(timers) {
    connect(m_facility.get(), &BatteryFacility::stateChanged, this, [this] {
        if (!m_disposed) Q_EMIT changes();
    });
}

PluginBatterySource::~PluginBatterySource() = default;

QCoro::Task<BatteryReading> PluginBatterySource::read() {
    if (m_disposed) co_return BatteryReading{};
    BatteryFacilityState state;
    try {
        auto bounded = withTimeout(m_timers, kReadLimit, m_facility->readState(), "Battery read timed out",
                                   m_tasks.token());
        state = co_await bounded;
    } catch (const std::exception& error) {
        qCDebug(lcPlatform) << "Battery unreadable:" << error.what();
        co_return BatteryReading{};
    }
    if (m_disposed || state.state == BatteryChargeState::unknown) co_return BatteryReading{};
    BatteryReading reading;
    // A level that is not finite or lies outside 0 to 100 leaves percent empty but still lets
    // charging be set: 79.6 becomes 80, while 100.4 is dropped rather than rounded to 100.
    if (std::isfinite(state.level) && state.level >= 0 && state.level <= 100) {
        reading.percent = static_cast<int>(std::lround(state.level));
    }
    // connectedNotCharging gives false here, as discharging does.
    reading.charging = state.state == BatteryChargeState::charging || state.state == BatteryChargeState::full;
    co_return reading;
}

QCoro::Task<void> PluginBatterySource::dispose() {
    m_disposed = true;
    co_return;
}

SharedBatterySource::SharedBatterySource(std::shared_ptr<BatterySource> source) : m_source(std::move(source)) {
    connect(m_source.get(), &BatterySource::changes, this, &BatterySource::changes);
    connect(m_source.get(), &BatterySource::changesFailed, this, &BatterySource::changesFailed);
}

SharedBatterySource::~SharedBatterySource() = default;

QCoro::Task<BatteryReading> SharedBatterySource::read() {
    if (m_disposed) co_return BatteryReading{};
    auto shared = m_read.run([this] { return readOnce(); });
    auto wait = shared.wait(m_tasks.token());
    const auto reading = co_await wait;
    if (m_disposed) co_return BatteryReading{};
    co_return reading;
}

QCoro::Task<BatteryReading> SharedBatterySource::readOnce() {
    // The local copy keeps the source alive in the coroutine frame while its read is suspended.
    const auto source = m_source;
    co_return co_await source->read();
}

QCoro::Task<void> SharedBatterySource::dispose() {
    if (!m_disposal) {
        m_disposed = true;
        // Disconnecting first keeps signals emitted during the source's own disposal from being
        // forwarded.
        disconnect(m_source.get(), nullptr, this, nullptr);
        m_disposal = SharedResult<void>::fromTask(m_source->dispose());
    }
    const auto disposal = *m_disposal;
    co_await disposal;
}

}  // namespace ulvox
