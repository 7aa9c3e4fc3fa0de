// One ultra-wideband ranging run with one contact's device, leased from the
// native finding host, and the native clock that dates its readings.
//
// The seeker asks its native side for FiRa parameters and sends them as an
// offer; the target hands the received offer to its native side and
// returns the answer; both then start ranging and the native side reports
// distances until the lease is fenced and closed. The local parameters and
// the session key are secrets: held in secure memory and overwritten with
// zeros at retirement, never logged.
//
// The native clock keeps the tightest upper bound of the native side's
// clock that any observation gave, against the host's stopwatch, so that a
// sample's age is never underestimated; a clock seen going backwards
// retires for good.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/finding/finding_fira_parameters.h"
#include "ulvoxen_app/finding/native/finding_native_lease.h"

namespace ulvox::finding {

class FindingUwbWork;

inline constexpr const char* kFindingUwbLeaseUnavailable = "Finding UWB lease unavailable";
inline constexpr const char* kFindingUwbResponseUnconfirmed = "Finding UWB response unconfirmed";
inline constexpr const char* kFindingUwbPreparationRetired = "Finding UWB preparation retired";
inline constexpr const char* kFindingUwbClockUnavailable = "Finding UWB clock unavailable";
inline constexpr const char* kFindingUwbAddressUnavailable = "Finding UWB address unavailable";
inline constexpr const char* kFindingUwbParametersChanged = "Finding UWB parameters changed";
inline constexpr const char* kFindingUwbParametersUnavailable = "Finding UWB parameters unavailable";
inline constexpr const char* kFindingUwbStartRetired = "Finding UWB start retired";
inline constexpr const char* kInvalidFindingUwbAnswer = "Invalid finding UWB answer";
inline constexpr const char* kUnsupportedFindingUwbAnswer = "Unsupported finding UWB answer";
inline constexpr const char* kFindingUwbAnswerChanged = "Finding UWB answer changed";
inline constexpr const char* kFindingUwbRangingUnproven = "Finding UWB ranging unproven";
inline constexpr const char* kFindingUwbRenewalRetired = "Finding UWB renewal retired";

class FindingUwbNativeClock {
public:
    static constexpr std::int64_t kMaximum = 9223372036854775807LL;
    static constexpr std::chrono::microseconds kSampleWindow = std::chrono::seconds(20);

    // `now` reads the host's stopwatch in microseconds.
    explicit FindingUwbNativeClock(std::function<std::int64_t()> now);

    // The native clock in milliseconds when the request arrived, and the
    // stopwatch just before the request was sent; whether it was accepted.
    bool observe(std::int64_t clockAtRequestMs, std::int64_t localBefore);
    // An upper bound of a native sample's age, or none.
    std::optional<std::chrono::microseconds> ageOf(std::int64_t sampleNanos);
    void retire();
    bool retired() const { return m_retired; }
    std::optional<std::int64_t> anchor() const { return m_anchor; }
    std::optional<std::int64_t> anchorLocal() const { return m_anchorLocal; }

private:
    std::optional<std::int64_t> now();
    static std::optional<std::int64_t> upper(std::int64_t native, std::int64_t earlier, std::int64_t now);

    std::function<std::int64_t()> m_now;
    std::optional<std::int64_t> m_anchor;
    std::optional<std::int64_t> m_anchorLocal;
    std::optional<std::int64_t> m_lastNow;
    std::optional<std::int64_t> m_clockAtRequestMs;
    std::optional<std::int64_t> m_lastSample;
    bool m_retired = false;
};

// The ranging as last read: a distance at a time of the reading clock.
struct FindingUwbReading {
    double distanceMeters = 0;
    std::chrono::microseconds at{0};
    bool operator==(const FindingUwbReading&) const = default;
};

class NativeFindingUwb final : public NativeFindingLease {
public:
    using ReadingClock = std::function<std::chrono::microseconds()>;
    using LocalParameters = std::shared_ptr<const SecretBytes>;

    NativeFindingUwb(std::weak_ptr<FindingNativeHost> host, std::shared_ptr<FindingUwbWork> work, ReadingClock clock,
                     std::optional<FindingFiraOffer> offer, std::optional<std::string> preciseBody);

    bool current();
    SharedResult<LocalParameters> prepare();
    // The contact's encoded FiRa answer on the seeker, none on the target.
    SharedResult<void> start(std::optional<Bytes> answer);
    SharedResult<void> renew();
    std::optional<FindingUwbReading> reading();
    // A "uwbReading" call that matched this lease's binding.
    void observe(const Value& arguments);

    ValueMap binding() const override;
    const std::shared_ptr<FindingUwbWork>& work() const { return m_work; }
    const FindingUwbNativeClock& clock() const { return m_clock; }
    bool prepared() const { return m_prepared; }
    bool started() const { return m_started; }
    std::int64_t sequence() const { return m_sequence; }
    // Emissions at the first retirement and at each accepted reading.
    std::size_t changes() const { return m_changes; }
    void onChange(std::function<void()> listener) { m_listeners.push_back(std::move(listener)); }
    bool changesClosed() const { return m_changesClosed; }
    bool bind();

private:
    ValueMap lease();
    Value confirmed(const Value& reply, const char* key, std::int64_t sequence, bool crossing) const;
    void calibrate(const Value& reply, std::int64_t before);
    QCoro::Task<LocalParameters> prepareRun();
    QCoro::Task<void> startRun();
    QCoro::Task<void> renewRun();
    void emitChange();
    void retireOwn() override;
    bool fenceAfterOwnFailure() const override { return true; }
    void firstRetirement() override { emitChange(); }
    QCoro::Task<void> awaitOwn() override;
    void releaseOwn() override;
    void vacate(FindingNativeHost& host) override;
    QCoro::Task<void> afterVacate() override;

    std::shared_ptr<FindingUwbWork> m_work;
    ReadingClock m_readingClock;
    std::optional<FindingFiraOffer> m_offer;
    std::optional<std::string> m_preciseBody;
    FindingUwbNativeClock m_clock;
    std::optional<FindingUwbReading> m_reading;
    std::vector<std::function<void()>> m_listeners;
    std::size_t m_changes = 0;
    bool m_changesClosed = false;
    ValueMap m_binding;
    std::optional<SharedResult<LocalParameters>> m_preparation;
    std::optional<SharedResult<void>> m_start;
    SingleFlight<void> m_renewal;
    std::shared_ptr<SecretBytes> m_local;
    std::optional<Bytes> m_peerAddress;
    bool m_prepared = false;
    bool m_started = false;
    std::int64_t m_sequence = -1;
};

}  // namespace ulvox::finding
