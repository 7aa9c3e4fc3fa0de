// AgeGateService: the user's date of birth, kept on this device only, and the
// decision drawn from it whether the communication features are open. The
// decision (`access`), the stored date, the age in whole years and a
// revision token are reactive cells; the decision is recomputed every minute
// and whenever the application comes back to the foreground, so a user who
// turns 13 while it runs is let in without a restart.
//
// The record is one preference, "private_birth_date_v1", as year-month-day
// text. A stored text that is not exactly in that form, lies in the future or
// is more than 120 years back blocks the user and stays as it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QDate>
#include <QDateTime>
#include <QProperty>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/contact_book/age/age_record.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"

namespace ulvox {

class PreferencesStore;
class Timer;
class TimerFactory;

enum class AgeAccess { checking, required, allowed, blocked, unavailable };

const char* ageAccessName(AgeAccess access);

inline constexpr const char* kAgeRecordKey = "private_birth_date_v1";
inline constexpr const char* kEligibilityAlreadyDecided = "Eligibility already decided";
inline constexpr const char* kEligibilityNotSaved = "Eligibility could not be saved";
inline constexpr const char* kInvalidBirthDate = "Invalid date";

// Where the birth date text is kept.
class AgeRecordStore {
public:
    virtual ~AgeRecordStore() = default;
    // The stored text, or nothing.
    virtual QCoro::Task<std::optional<std::string>> read() = 0;
    // Completes once the text is stored; fails otherwise.
    virtual QCoro::Task<void> write(std::string text) = 0;
};

// The secure key store's place for the record. Nothing is kept there on this
// platform; the type exists so that the device store is built the same way
// everywhere.
class KeychainAgeRecordStore {};

// The record in the key-value preferences. A write the preferences do not
// confirm fails with StateError "Eligibility could not be saved"; failures of
// the preferences themselves pass through.
class DeviceAgeRecordStore final : public AgeRecordStore {
public:
    DeviceAgeRecordStore(PreferencesStore& preferences, KeychainAgeRecordStore keychain = {});

    QCoro::Task<std::optional<std::string>> read() override;
    QCoro::Task<void> write(std::string text) override;

private:
    PreferencesStore& m_preferences;
    KeychainAgeRecordStore m_keychain;
};

// Compared by identity: a consumer keeps the token it saw and later checks
// that the decision was not reloaded or resubmitted meanwhile.
struct AgeGateRevision {};
using AgeGateRevisionToken = std::shared_ptr<const AgeGateRevision>;

// Where the local time comes from: the zone's own reading, the UTC time and
// a steady clock for how long a zone reading is trusted.
class LocalTimeSource {
public:
    virtual ~LocalTimeSource() = default;
    // The local time as the time zone gives it now.
    virtual QDateTime zonedNow() const = 0;
    virtual QDateTime utcNow() const = 0;
    virtual std::chrono::steady_clock::time_point steadyNow() const = 0;
};

// The local time for checks that ask for today's date many times a frame.
// Every reading of the local time makes the C library look at the time zone
// file again (a stat of /etc/localtime each time), so the zone's offset from
// UTC is read at most once a minute and applied to the UTC time: a change of
// zone or of daylight saving time shows within that minute. Safe to call from
// any thread.
class CachedLocalTime {
public:
    static constexpr std::chrono::seconds kOffsetLifetime{60};

    // The system's clocks when no source is given.
    explicit CachedLocalTime(std::shared_ptr<const LocalTimeSource> source = {});

    QDateTime now() const;

private:
    std::shared_ptr<const LocalTimeSource> m_source;
    mutable std::mutex m_mutex;
    mutable std::optional<int> m_offsetSeconds;
    mutable std::chrono::steady_clock::time_point m_readAgainAt{};
};

class AgeGateService : public AppLifecycle {
    Q_OBJECT
public:
    // The local wall clock.
    using LocalClock = std::function<QDateTime()>;

    static constexpr std::chrono::seconds kRefreshInterval{60};
    static constexpr int kMinimumAge = 13;
    static constexpr int kMaximumAge = age_record::kMaximumAge;

    // The timer factory must outlive the service; the clock defaults to the
    // system's local time.
    AgeGateService(std::shared_ptr<AgeRecordStore> store, TimerFactory& timers, LocalClock clock = {});
    ~AgeGateService() override;

    // Starts the load (once).
    void onInit() override;
    // The one load; started on first use. Never fails.
    SharedResult<void> ready();
    // Recomputes the decision from the stored date.
    void refresh();
    // Stores a birth date (its year, month and day) and decides on it.
    // StateError "Eligibility already decided" when no submission is taken
    // now, ArgumentError "Invalid date" for a date in the future or more
    // than 120 years back, and the store's failure when saving fails.
    QCoro::Task<void> submit(QDate date, bool correction = false);
    // After `unavailable`: loads again, or saves the date still pending.
    // Never fails.
    QCoro::Task<void> retryStorage();
    // Sets the closed state, stops the timer, waits for the load and the
    // pending save, then closes the base.
    QCoro::Task<void> onClose() override;

    bool decisionSettled() const;
    bool allowed() const { return access.value() == AgeAccess::allowed; }
    // A stored date that makes the user 13, 14 or 15: no correction then.
    bool birthDateLocked() const;
    QDate today() const;
    int ageToday(QDate born) const { return ageOn(born, today()); }

    // Whole years from the birth date to the date; a birthday on 29 February
    // is reached on 1 March in other years.
    static int ageOn(QDate born, QDate date);
    // Year (at least 4 digits), month and day (2 digits each), joined by "-".
    static std::string encodeDate(QDate date);
    // The date of a stored text when it is a valid record on `today`: exactly
    // in the encoded form, not after today and at most 120 years back.
    static std::optional<QDate> decodeRecord(const std::string& text, QDate today);

    QProperty<AgeAccess> access{AgeAccess::required};
    QProperty<std::optional<QDate>> birthDate;
    QProperty<std::optional<int>> age;
    QProperty<AgeGateRevisionToken> revision;

private:
    QCoro::Task<void> load();
    QCoro::Task<void> savePendingBirthDate();
    void applyBirthDate(QDate date);
    void startRefreshTimer();
    bool isClosing() const { return m_closing || isClosed(); }

    std::shared_ptr<AgeRecordStore> m_store;
    TimerFactory& m_timers;
    LocalClock m_clock;
    std::optional<SharedResult<void>> m_load;
    std::unique_ptr<Timer> m_refreshTimer;
    bool m_saving = false;
    bool m_closing = false;
    std::optional<SharedResult<void>> m_pendingSave;
    std::uint64_t m_pendingSaveSerial = 0;
    std::optional<QDate> m_pendingBirthDate;
};

}  // namespace ulvox
