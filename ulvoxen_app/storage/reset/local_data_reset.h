// LocalDataReset: erasing all local data (platform and screen state, local
// files, the history database, secrets and settings) so that a crash, a
// kill or a power loss in the middle never leaves half of it behind.
//
// A request first writes a durable marker file and then replaces the
// application's services. Every start of the application, before anything
// opens local data, calls recoverBeforeStartup(): while the marker (or the
// settings flag "local_data_reset_pending_v1") says a reset is pending, it
// runs the four erase steps in order, removes every setting, and only then
// removes the marker, durably. An interruption anywhere before that leaves
// the marker, and the next start runs the whole recovery again; every step
// must therefore be safe to repeat.
//
// The object also remembers what it last knew about the marker, so that a
// request whose marker write failed still counts as pending when the marker
// may exist.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <QCoroFwd>

#include "ulvox_async/cancellation.h"
#include "ulvox_async/shared_result.h"

namespace ulvox {

class LocalDataResetMarker;
class PreferencesStore;

// The erase steps, run in this order. Each completes when its data is gone
// and raises on failure; an empty step has nothing to erase.
struct LocalDataEraseSteps {
    using Step = std::function<QCoro::Task<void>()>;

    // The discovery service's local state and the platform's own local state.
    Step platformState;
    Step localFiles;
    Step localDatabase;
    // The secure key store entries, then the profile-migration markers.
    Step localSecrets;
};

class LocalDataReset {
public:
    static constexpr const char* kPendingFlag = "local_data_reset_pending_v1";

    // What the reset last knew about its marker.
    enum class MarkerState {
        // No marker; no reset is known to be pending.
        absent,
        // Being written or removed, or seen missing after it was retained;
        // a reset counts as pending.
        needsConfirmation,
        // Written and confirmed.
        retained,
        // A request failed and the marker could not even be read afterwards;
        // a reset counts as pending.
        uncertainRequest,
    };

    // Replaces the application's services; the replacement's storage
    // preparation runs the recovery.
    using ReplaceServices = std::function<QCoro::Task<void>()>;
    using Begin = std::function<QCoro::Task<void>()>;
    // Runs the request's beginning, now or later (behind other work).
    using Serialize = std::function<QCoro::Task<void>(Begin)>;
    // Drops every decoded image the screens hold, those in use included.
    using ClearImageCache = std::function<void()>;

    // The preferences and the marker must outlive the reset.
    LocalDataReset(PreferencesStore& preferences, LocalDataResetMarker& marker, LocalDataEraseSteps steps,
                   ClearImageCache clearImageCache = {});
    LocalDataReset(const LocalDataReset&) = delete;
    LocalDataReset& operator=(const LocalDataReset&) = delete;
    // A recovery or request still running ends with OperationCancelled.
    ~LocalDataReset();

    // The state after reading the marker: present, absent or unknown (none).
    static MarkerState observedState(MarkerState state, std::optional<bool> present);

    // Whether a reset is pending: the marker state says so, or the settings
    // hold the pending flag.
    bool pending() const;

    // Finishes a pending reset. While one runs, every caller gets the same
    // result; after it ended, the next call starts a new run. Errors: those
    // of reading and writing the marker and of the erase steps unchanged;
    // StateError "Local settings could not be erased" when a setting cannot
    // be removed or remains, "Reset completion could not be saved" when the
    // pending flag cannot be removed or anything remains at the end.
    SharedResult<void> recoverBeforeStartup();

    // Requests a reset: writes the marker, then awaits `replace`. While a
    // request runs, every caller gets the same result. With `serialize`,
    // the beginning is handed to it to run when it chooses. When writing the
    // marker fails, the reset goes on if the marker may exist after all, and
    // the marker's error is raised unless a reset completed meanwhile.
    SharedResult<void> request(ReplaceServices replace, Serialize serialize = {});

    MarkerState markerState() const { return m_state; }
    // Resets completed by this object.
    std::int64_t completions() const { return m_completions; }
    bool recovering() const { return m_recovery.isRunning(); }
    bool requesting() const { return m_request.isRunning(); }

private:
    void observeMarker(std::optional<bool> present) { m_state = observedState(m_state, present); }
    std::optional<bool> markerStillPending();
    QCoro::Task<void> recover();
    QCoro::Task<void> eraseSettings(CancellationToken token);
    QCoro::Task<void> startRequest(ReplaceServices replace, Serialize serialize);
    QCoro::Task<void> begin(ReplaceServices replace);
    static QCoro::Task<void> beginUnlessGone(LocalDataReset* self, CancellationToken lifetime, ReplaceServices replace);

    PreferencesStore& m_preferences;
    LocalDataResetMarker& m_marker;
    LocalDataEraseSteps m_steps;
    ClearImageCache m_clearImageCache;
    SingleFlight<void> m_request;
    SingleFlight<void> m_recovery;
    MarkerState m_state = MarkerState::absent;
    std::int64_t m_completions = 0;
    // Cancelled first on destruction: every wait of a running recovery or
    // request carries its token.
    CancellationSource m_lifetime;
};

}  // namespace ulvox
