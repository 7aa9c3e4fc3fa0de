// Haptic and sound feedback while seeking: the device's one feedback output
// follows the Bluetooth band of the chosen seeker session, so the user can
// search without watching the screen. The controller keeps the user's
// choice (a selection), opens the native output once the contact
// acknowledged the search, and updates it when the band changes and, while
// the band stays, again once 10 seconds have passed, each time the search
// client announces a change. A native output that cannot be closed blocks
// every new output until `retryCleanup`.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/finding/finding_signal_filter.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/finding/finding_permission_queries.h"
#include "ulvoxen_app/finding/finding_work_records.h"
#include "ulvoxen_app/finding/native/finding_native_host.h"
#include "ulvoxen_app/finding/search/finding_search_client.h"

namespace ulvox::finding {

inline constexpr const char* kNoFeedbackSelected = "No feedback selected";
inline constexpr const char* kFindingFeedbackRemainsOwned = "Finding feedback remains owned";
inline constexpr const char* kFindingFeedbackCleanupRequired = "Finding feedback cleanup required";

// The native feedback output of one work record.
class FindingFeedbackNative {
public:
    virtual ~FindingFeedbackNative() = default;
    // Hands the work record's current state to the native side.
    virtual SharedResult<void> update() = 0;
    virtual void retire() = 0;
    // Whether the resource reports itself closed afterwards.
    virtual QCoro::Task<bool> close() = 0;
};

class FindingFeedbackPorts {
public:
    virtual ~FindingFeedbackPorts() = default;
    // The runtime is open, the profile current and the host can give feedback.
    virtual bool canFeedback() = 0;
    virtual QCoro::Task<void> refreshHost() = 0;
    // `ended` runs when the native host ends the output.
    virtual std::shared_ptr<FindingFeedbackNative> reserveFeedback(std::shared_ptr<FindingFeedbackWork> work,
                                                                   std::function<void()> ended) = 0;
};

class FindingFeedbackSelection {
public:
    FindingFeedbackSelection(std::shared_ptr<FindingSeekerSession> session, bool sound, bool haptic)
        : m_session(std::move(session)), m_sound(sound), m_haptic(haptic) {}

    const std::shared_ptr<FindingSeekerSession>& session() const { return m_session; }
    bool sound() const { return m_sound; }
    bool haptic() const { return m_haptic; }
    bool retired() const { return m_retired; }
    void retire() { m_retired = true; }
    bool current() { return !m_retired && m_session && m_session->current(); }

private:
    std::shared_ptr<FindingSeekerSession> m_session;
    bool m_sound;
    bool m_haptic;
    bool m_retired = false;
};

class FindingFeedbackController : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds kRepeat{10};

    FindingFeedbackController(FindingFeedbackPorts& ports, FindingSearchClient& client, ProtocolClockFunction clock,
                              FindingErrorReporter& reporter);
    ~FindingFeedbackController() override;
    FindingFeedbackController(const FindingFeedbackController&) = delete;
    FindingFeedbackController& operator=(const FindingFeedbackController&) = delete;

    // FeatureAdmissionCancelled unless the session is current; ArgumentError
    // kNoFeedbackSelected with neither; UnsupportedError
    // kFindingFeedbackUnavailable.
    std::shared_ptr<FindingFeedbackSelection> start(std::shared_ptr<FindingSeekerSession> session, bool haptic,
                                                    bool sound);
    SharedResult<void> stop(const std::shared_ptr<FindingFeedbackSelection>& selection);
    SharedResult<void> retryCleanup();
    SharedResult<void> retrySelectionCleanup(const std::shared_ptr<FindingFeedbackSelection>& selection);

    bool blocked() const { return m_blocked; }
    const std::shared_ptr<FindingFeedbackSelection>& selection() const { return m_selection; }
    bool hasOutput() const { return m_output != nullptr; }
    std::size_t updates() const { return m_updates; }

Q_SIGNALS:
    void changed();

private:
    struct Output {
        std::shared_ptr<FindingFeedbackSelection> selection;
        std::shared_ptr<FindingFeedbackWork> work;
        std::shared_ptr<FindingFeedbackNative> native;
        std::optional<ProtocolTime> lastUpdateAt;
        std::optional<FindingSignalBand> lastBand;
    };

    void observe();
    SharedResult<void> pump();
    QCoro::Task<void> rounds();
    QCoro::Task<void> closeActive();
    void retireActive();
    void nativeEnded(const std::shared_ptr<Output>& output);
    void report(std::exception_ptr error) noexcept;

    FindingFeedbackPorts& m_ports;
    FindingSearchClient& m_client;
    ProtocolClockFunction m_clock;
    FindingErrorReporter& m_reporter;
    std::shared_ptr<FindingFeedbackSelection> m_selection;
    std::shared_ptr<Output> m_output;
    SingleFlight<void> m_pumping;
    bool m_dirty = false;
    bool m_blocked = false;
    std::exception_ptr m_cleanupFailure;
    std::size_t m_updates = 0;
    QMetaObject::Connection m_source;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace ulvox::finding
