/*
 * Turns a stored birth date into an access decision and keeps that decision current. The first
 * ready() call starts load(), which reads the record, publishes the result in the reactive cells
 * and starts the timer that drives refresh(). submit() waits for that load and then saves a new
 * date through savePendingBirthDate(); the date reaches the cells only after the store has
 * confirmed it. A failed save leaves the date pending, and retryStorage() picks it up from there.
 * Work that resumes after waiting on the store checks isClosing(), so that onClose() can let it
 * finish without a new decision being published.
 */
#include "ulvoxen_app/contact_book/age/age_gate_service.h"

#include <exception>

#include <QCoroTask>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/contact_book/age/age_record.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"

namespace ulvox {

const char* ageAccessName(AgeAccess access) {
    switch (access) {
        case AgeAccess::checking: return "checking";
        case AgeAccess::required: return "required";
        case AgeAccess::allowed: return "allowed";
        case AgeAccess::blocked: return "blocked";
        case AgeAccess::unavailable: return "unavailable";
    }
    return "required";
}

DeviceAgeRecordStore::DeviceAgeRecordStore(PreferencesStore& preferences, KeychainAgeRecordStore keychain)
    : m_preferences(preferences), m_keychain(keychain) {}

QCoro::Task<std::optional<std::string>> DeviceAgeRecordStore::read() {
    auto stored = m_preferences.getString(kAgeRecordKey);
    co_return stored;
}

QCoro::Task<void> DeviceAgeRecordStore::write(std::string text) {
    auto writing = m_preferences.setString(kAgeRecordKey, std::move(text));
    const bool stored = co_await writing;
    // Throwing puts an unconfirmed write on the same path as a failure of the store itself, so
    // savePendingBirthDate() keeps the date pending.
    if (!stored) throw StateError(kEligibilityNotSaved);
}

namespace {

class SystemLocalTime final : public LocalTimeSource {
public:
    QDateTime zonedNow() const override { return QDateTime::currentDateTime(); }
    QDateTime utcNow() const override { return QDateTime::currentDateTimeUtc(); }
    std::chrono::steady_clock::time_point steadyNow() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

CachedLocalTime::CachedLocalTime(std::shared_ptr<const LocalTimeSource> source)
    : m_source(source ? std::move(source) : std::make_shared<SystemLocalTime>()) {}

QDateTime CachedLocalTime::now() const {
    const auto steady = m_source->steadyNow();
    const std::lock_guard lock(m_mutex);
    // With an offset of 7200 seconds read at steady time 100 s, calls before 160 s just add two
    // hours to UTC: 22:30 UTC gives 00:30 and the next day's date. The steady clock measures the
    // lifetime because setting the wall clock does not move it.
    if (!m_offsetSeconds || steady >= m_readAgainAt) {
        QDateTime zoned = m_source->zonedNow();
        m_offsetSeconds = zoned.offsetFromUtc();
        m_readAgainAt = steady + kOffsetLifetime;
        return zoned;
    }
    return m_source->utcNow().toOffsetFromUtc(*m_offsetSeconds);
}

// The default clock holds its cache by shared pointer because std::function needs a copyable
// target and the mutex makes CachedLocalTime uncopyable.
AgeGateService::AgeGateService(std::shared_ptr<AgeRecordStore> store, TimerFactory& timers, LocalClock clock)
    : m_store(std::move(store)),
      m_timers(timers),
      m_clock(clock ? std::move(clock)
                    : LocalClock([local = std::make_shared<CachedLocalTime>()] { return local->now(); })) {}

AgeGateService::~AgeGateService() = default;

void AgeGateService::onInit() { ready(); }

SharedResult<void> AgeGateService::ready() {
    if (!m_load) m_load = SharedResult<void>::fromTask(load());
    return *m_load;
}

QDate AgeGateService::today() const { return m_clock().date(); }

int AgeGateService::ageOn(QDate born, QDate date) { return age_record::ageOn(born, date); }

std::string AgeGateService::encodeDate(QDate date) { return age_record::encodeDate(date); }

std::optional<QDate> AgeGateService::decodeRecord(const std::string& text, QDate today) {
    return age_record::decodeRecord(text, today);
}

bool AgeGateService::decisionSettled() const {
    return !isClosing() && !m_saving && !m_pendingBirthDate && access.value() == AgeAccess::allowed;
}

// Works from the age cell, so the lock ends with the first refresh() after the 16th birthday
// begins, not at midnight itself.
bool AgeGateService::birthDateLocked() const {
    const auto years = age.value();
    return birthDate.value().has_value() && years && *years >= 13 && *years <= 15;
}

void AgeGateService::applyBirthDate(QDate date) {
    const QDate now = today();
    const int years = ageOn(date, now);
    // Both limits are inclusive: 13 and 120 give allowed, 12 and 121 give blocked. The age is set
    // first, so whatever reacts to access already finds the matching age.
    age = years;
    access = (years >= kMinimumAge && years <= kMaximumAge && date <= now) ? AgeAccess::allowed : AgeAccess::blocked;
}

void AgeGateService::refresh() {
    if (isClosing()) return;
    const auto stored = birthDate.value();
    const AgeAccess current = access.value();
    // A pending date is about to replace the stored one, and checking or unavailable must be ended
    // by the load or save behind it, not by the timer.
    if (!stored || m_pendingBirthDate || current == AgeAccess::checking || current == AgeAccess::unavailable) return;
    applyBirthDate(*stored);
}

void AgeGateService::startRefreshTimer() {
    m_refreshTimer = m_timers.createPeriodic(std::chrono::duration_cast<std::chrono::milliseconds>(kRefreshInterval));
    connect(m_refreshTimer.get(), &Timer::fired, this, &AgeGateService::refresh);
    m_refreshTimer->start();
}

QCoro::Task<void> AgeGateService::load() {
    revision = std::make_shared<const AgeGateRevision>();
    m_refreshTimer.reset();
    access = AgeAccess::checking;
    birthDate = std::nullopt;
    age = std::nullopt;

    std::optional<std::string> stored;
    bool failed = false;
    try {
        auto reading = m_store->read();
        stored = co_await reading;
    } catch (const std::exception& error) {
        qCWarning(lcAppShell) << "Birth date unreadable:" << error.what();
        failed = true;
    }
    if (isClosing()) co_return;

    if (failed) {
        access = AgeAccess::unavailable;
    } else {
        // refresh() does nothing while access is checking, so this has to come before the call
        // below.
        access = AgeAccess::required;
        if (stored) {
            if (const auto date = decodeRecord(*stored, today())) {
                birthDate = *date;
                refresh();
            } else {
                // birthDate stays empty here, so later refresh() calls leave the block in place.
                access = AgeAccess::blocked;
            }
        }
    }
    startRefreshTimer();
}

QCoro::Task<void> AgeGateService::submit(QDate date, bool correction) {
    const SharedResult<void> loading = ready();
    co_await loading;

    const AgeAccess current = access.value();
    // Once a date is stored, only a correction gets through, and not while access is blocked or
    // the age is 13 to 15. No await lies between this check and setting m_saving below, so a
    // second call on the same thread cannot start its own save.
    if (isClosing() || m_saving || current == AgeAccess::checking || current == AgeAccess::blocked ||
        current == AgeAccess::unavailable || (correction && birthDateLocked()) ||
        (birthDate.value().has_value() && !correction)) {
        throw StateError(kEligibilityAlreadyDecided);
    }

    const QDate given(date.year(), date.month(), date.day());
    const QDate now = today();
    // Being too young is no error here: a date that gives age 10 passes, is saved, and
    // applyBirthDate() then blocks the user.
    if (!given.isValid() || given > now || ageOn(given, now) > kMaximumAge) throw ArgumentError(kInvalidBirthDate);

    const AgeAccess remembered = current;
    revision = std::make_shared<const AgeGateRevision>();
    m_saving = true;
    m_pendingBirthDate = given;
    // An adult's correction to another adult age keeps the application open
    // while it is saved.
    if (!(remembered == AgeAccess::allowed && ageOn(given, now) >= 16)) access = AgeAccess::checking;

    std::exception_ptr failure;
    try {
        auto saving = savePendingBirthDate();
        co_await saving;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !isClosing()) access = AgeAccess::unavailable;
    // Cleared before the rethrow, because retryStorage() returns at once while this flag is set.
    m_saving = false;
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> AgeGateService::savePendingBirthDate() {
    const QDate date = *m_pendingBirthDate;
    const std::uint64_t serial = ++m_pendingSaveSerial;
    const SharedResult<void> writing = SharedResult<void>::fromTask(m_store->write(encodeDate(date)));
    m_pendingSave = writing;

    std::exception_ptr failure;
    try {
        co_await writing;
    } catch (...) {
        failure = std::current_exception();
    }
    // A newer save may have put its own result here in the meantime; only the save with the latest
    // serial clears it.
    if (m_pendingSaveSerial == serial) m_pendingSave.reset();
    if (failure) std::rethrow_exception(failure);
    if (isClosing()) co_return;

    m_pendingBirthDate.reset();
    birthDate = date;
    applyBirthDate(date);
}

QCoro::Task<void> AgeGateService::retryStorage() {
    if (isClosing() || access.value() != AgeAccess::unavailable || m_saving) co_return;
    // Leaving unavailable before the first await makes a second call return at the guard above.
    access = AgeAccess::checking;
    if (!m_pendingBirthDate) {
        auto loading = load();
        co_await loading;
        if (!isClosing() && access.value() == AgeAccess::checking) access = AgeAccess::required;
        co_return;
    }
    m_saving = true;
    bool failed = false;
    try {
        auto saving = savePendingBirthDate();
        co_await saving;
    } catch (const std::exception& error) {
        qCWarning(lcAppShell) << "Birth date still not saved:" << error.what();
        failed = true;
    }
    if (failed && !isClosing()) access = AgeAccess::unavailable;
    m_saving = false;
}

QCoro::Task<void> AgeGateService::onClose() {
    if (m_closing) co_return;
    m_closing = true;
    m_refreshTimer.reset();
    if (m_load) {
        const SharedResult<void> loading = *m_load;
        co_await loading;
    }
    if (m_pendingSave) {
        // A copy is awaited because savePendingBirthDate() resets the member when the write ends.
        const SharedResult<void> saving = *m_pendingSave;
        try {
            co_await saving;
        } catch (const std::exception& error) {
            qCDebug(lcAppShell) << "Birth date save ended in failure while closing:" << error.what();
        }
    }
    closeLifecycle();
}

}  // namespace ulvox
