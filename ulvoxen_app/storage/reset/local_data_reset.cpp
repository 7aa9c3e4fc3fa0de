// The local data reset's request, its recovery and the marker state.
#include "ulvoxen_app/storage/reset/local_data_reset.h"

#include <array>
#include <exception>
#include <string>
#include <utility>

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/storage/files/local_file_marker.h"
#include "ulvoxen_app/storage/reset/local_data_reset_marker.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"

namespace ulvox {
namespace {

constexpr const char* kSettingsNotErased = "Local settings could not be erased";
constexpr const char* kCompletionNotSaved = "Reset completion could not be saved";

}  // namespace

LocalDataReset::LocalDataReset(PreferencesStore& preferences, LocalDataResetMarker& marker, LocalDataEraseSteps steps,
                               ClearImageCache clearImageCache)
    : m_preferences(preferences),
      m_marker(marker),
      m_steps(std::move(steps)),
      m_clearImageCache(std::move(clearImageCache)) {}

LocalDataReset::~LocalDataReset() { m_lifetime.cancel(); }

LocalDataReset::MarkerState LocalDataReset::observedState(MarkerState state, std::optional<bool> present) {
    switch (state) {
        case MarkerState::retained: return present == true ? MarkerState::retained : MarkerState::needsConfirmation;
        case MarkerState::needsConfirmation: return MarkerState::needsConfirmation;
        case MarkerState::absent:
        case MarkerState::uncertainRequest:
            if (!present) return MarkerState::uncertainRequest;
            return *present ? MarkerState::needsConfirmation : MarkerState::absent;
    }
    return MarkerState::needsConfirmation;
}

bool LocalDataReset::pending() const {
    return m_state != MarkerState::absent || m_preferences.containsKey(kPendingFlag);
}

SharedResult<void> LocalDataReset::recoverBeforeStartup() {
    return m_recovery.run([this] { return recover(); });
}

QCoro::Task<void> LocalDataReset::recover() {
    const auto lifetime = m_lifetime.token();
    observeMarker(m_marker.readPending());
    co_await withCancellation(lifetime, m_preferences.reload());
    if (!pending()) co_return;

    qCInfo(lcFileStorage) << "finishing a pending local data reset";
    if (m_state != MarkerState::retained) {
        m_state = MarkerState::needsConfirmation;
        m_marker.retainPending();
        m_state = MarkerState::retained;
    }
    if (m_clearImageCache) m_clearImageCache();
    const std::array<const LocalDataEraseSteps::Step*, 4> steps = {&m_steps.platformState, &m_steps.localFiles,
                                                                   &m_steps.localDatabase, &m_steps.localSecrets};
    for (const auto* step : steps) {
        if (*step) co_await withCancellation(lifetime, (*step)());
    }
    co_await eraseSettings(lifetime);

    m_state = MarkerState::needsConfirmation;
    m_marker.clearPending();
    m_state = MarkerState::absent;
    ++m_completions;
    qCInfo(lcFileStorage) << "local data reset completed";
}

QCoro::Task<void> LocalDataReset::eraseSettings(CancellationToken token) {
    // The flag goes last: until every other setting is gone, a start that
    // finds the flag without a marker must still know a reset is pending.
    for (const auto& key : m_preferences.keys()) {
        if (key == kPendingFlag) continue;
        // Named: GCC 12 loses the awaiting coroutine when a task made in a
        // condition is awaited there (a crash, or it never resumes).
        auto removing = withCancellation(token, m_preferences.remove(key));
        if (!co_await removing) throw StateError(kSettingsNotErased);
    }
    co_await withCancellation(token, m_preferences.reload());
    for (const auto& key : m_preferences.keys()) {
        if (key != kPendingFlag) throw StateError(kSettingsNotErased);
    }
    if (m_preferences.containsKey(kPendingFlag)) {
        auto removing = withCancellation(token, m_preferences.remove(kPendingFlag));
        if (!co_await removing) {
            throw StateError(kCompletionNotSaved);
        }
    }
    co_await withCancellation(token, m_preferences.reload());
    if (!m_preferences.keys().empty()) throw StateError(kCompletionNotSaved);
}

SharedResult<void> LocalDataReset::request(ReplaceServices replace, Serialize serialize) {
    return m_request.run([this, replace = std::move(replace), serialize = std::move(serialize)] {
        return startRequest(replace, serialize);
    });
}

QCoro::Task<void> LocalDataReset::startRequest(ReplaceServices replace, Serialize serialize) {
    if (!serialize) {
        co_await begin(std::move(replace));
        co_return;
    }
    const auto lifetime = m_lifetime.token();
    // Serialize may run the beginning after this object is gone.
    Begin beginLater = [this, lifetime, replace] { return beginUnlessGone(this, lifetime, replace); };
    co_await withCancellation(lifetime, serialize(std::move(beginLater)));
}

QCoro::Task<void> LocalDataReset::beginUnlessGone(LocalDataReset* self, CancellationToken lifetime,
                                                  ReplaceServices replace) {
    lifetime.throwIfCancelled();
    co_await self->begin(std::move(replace));
}

QCoro::Task<void> LocalDataReset::begin(ReplaceServices replace) {
    const auto lifetime = m_lifetime.token();
    std::exception_ptr markerError;
    try {
        m_marker.retainPending();
    } catch (...) {
        markerError = std::current_exception();
    }
    if (!markerError) {
        m_state = MarkerState::retained;
        co_await withCancellation(lifetime, replace());
        co_return;
    }
    // The marker may exist all the same (written, but its folder not
    // synchronised); then the reset must go on.
    observeMarker(markerStillPending());
    if (m_state == MarkerState::absent) std::rethrow_exception(markerError);
    qCWarning(lcFileStorage) << "the reset marker could not be confirmed; resetting all the same";
    const auto completedBefore = m_completions;
    co_await withCancellation(lifetime, replace());
    if (m_completions == completedBefore) std::rethrow_exception(markerError);
}

std::optional<bool> LocalDataReset::markerStillPending() {
    try {
        return m_marker.readPending();
    } catch (const std::exception& error) {
        qCWarning(lcFileStorage) << "reading the reset marker failed:" << error.what();
        return std::nullopt;
    }
}

}  // namespace ulvox
