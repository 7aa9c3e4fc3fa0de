// Helpers for the discovery identity tests: an in-memory identity store that
// implements the three persistence hooks the way the transport service and
// the identity persistence do (a plain write, and compare-and-swap writes
// that match the stored state, write, read back, publish, and put the old
// record back on failure), with switches to fail, hold or delay its writes
// on virtual time; and a hand-set protocol clock.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_transport/discovery/contact_persistence.h"

namespace ulvox {

// Readable values and profiles in test failure messages.
inline void PrintTo(const Value& value, std::ostream* out) { *out << value.debugString(); }
inline void PrintTo(const ValueMap& map, std::ostream* out) { *out << Value(map).debugString(); }
inline void PrintTo(const PeerProfile& profile, std::ostream* out) { *out << Value(profile.toJson()).debugString(); }

}  // namespace ulvox

namespace ulvox::test {

// Waits for a shared result and drops its value.
inline QCoro::Task<void> settled(SharedResult<void> result) { co_await result; }

// Protocol time that moves only when the test sets it, to the microsecond.
struct ManualClock {
    ProtocolTime time = ProtocolTime(std::chrono::seconds(1'700'000'000));
    ProtocolClockFunction function() {
        return [this] { return time; };
    }
};

// A point where the store stops until the test releases it.
class StoreGate {
public:
    void hold() { m_held = SharedResult<void>(); }
    void release() {
        if (m_held) m_held->complete();
        m_held.reset();
    }
    bool isHeld() const { return m_held.has_value(); }
    // Waits while held; returns at once otherwise.
    QCoro::Task<void> pass() {
        if (!m_held) co_return;
        const SharedResult<void> held = *m_held;
        ++m_waiting;
        co_await held;
        --m_waiting;
    }
    int waiting() const { return m_waiting; }

private:
    std::optional<SharedResult<void>> m_held;
    int m_waiting = 0;
};

inline constexpr const char* kStoreWriteFailed = "Key store write failed";
inline constexpr const char* kStorageUnavailable = "Contact identity storage unavailable";
inline constexpr const char* kOriginalStoredUnavailable = "Original stored identity unavailable";
inline constexpr const char* kWriteNotConfirmed = "Contact identity write could not be confirmed";
inline constexpr const char* kOriginalWriteRetired = "Original identity write retired";

class FakeIdentityStore {
public:
    FakeIdentityStore(TimerFactory& timers, std::shared_ptr<MeshIdentity> identity)
        : m_timers(timers), m_identity(std::move(identity)) {}

    // --- what the store holds
    // The exported identity secret, as the secure key store keeps it.
    std::optional<std::string> stored;
    // Every text the store wrote, in order (put-backs included).
    std::vector<std::string> written;

    // The stored "discovery" state; a null value when there is none.
    Value storedDiscovery() const {
        if (!stored) return Value();
        return parseJson(*stored)["metadata"]["discovery"];
    }
    std::size_t writeCount() const { return written.size(); }

    // --- switches
    // The next n writes fail (plain writes, and the new record of a
    // compare-and-swap write; a put-back never fails).
    int failWrites = 0;
    // Plain writes answer after this much virtual time.
    std::chrono::milliseconds delay{0};
    // Held before a plain write stores anything.
    StoreGate plainGate;
    // Held after a compare-and-swap write stored its record, before it
    // confirms it.
    StoreGate confirmGate;
    // The read-back of the next compare-and-swap write gives other text.
    bool corruptReadBack = false;
    // The store refuses compare-and-swap writes outright.
    bool unavailable = false;

    int plainWrites = 0;
    int swapWrites = 0;
    int published = 0;

    // --- the hooks
    SaveIdentity saveIdentity() {
        return [this]() -> QCoro::Task<void> { return plainWrite(m_identity->exportSecret()); };
    }
    SaveContactSnapshot saveContactSnapshot() {
        return [this](DiscoverySnapshot snapshot, ExpectedContactState expected, std::function<bool()> current,
                      std::function<void()> publish, std::optional<PendingContactPair> pending,
                      bool allowTemporary) -> QCoro::Task<void> {
            return swapWrite(std::move(snapshot), std::move(expected), std::move(current), std::move(publish),
                             std::move(pending), allowTemporary);
        };
    }
    SaveRecordedContact saveRecordedContact() {
        return [this](DiscoverySnapshot snapshot, RecordedContactWrite record, std::function<bool()> current,
                      std::function<void()> publish) -> QCoro::Task<void> {
            return swapWrite(std::move(snapshot), std::move(record.expected), std::move(current), std::move(publish),
                             std::move(record.pending), record.allowTemporary);
        };
    }

    // Another writer replaces the stored "discovery" state behind the
    // identity's back.
    void overwriteDiscovery(const ValueMap& discovery) {
        ValueMap metadata = m_identity->metadata();
        metadata.set("discovery", discovery);
        write(m_identity->exportSecretWithMetadata(metadata));
    }

private:
    void write(std::string text) {
        stored = text;
        written.push_back(std::move(text));
    }

    QCoro::Task<void> plainWrite(std::string text) {
        ++plainWrites;
        if (delay.count() > 0) co_await sleep(m_timers, delay);
        co_await plainGate.pass();
        if (failWrites > 0) {
            --failWrites;
            throw StateError(kStoreWriteFailed);
        }
        write(std::move(text));
    }

    // Whether the stored record is the one the write expects.
    bool matches(const std::string& newText, const ExpectedContactState& expected,
                 const std::optional<PendingContactPair>& pending) const {
        if (!stored) return false;
        try {
            const Value old = parseJson(*stored);
            const Value fresh = parseJson(newText);
            if (old["signing"].asText() != fresh["signing"].asText() ||
                old["recipient"].asText() != fresh["recipient"].asText()) {
                return false;
            }
            const Value& discovery = old["metadata"]["discovery"];
            if (pending) {
                const Value& marker = discovery["contactRecordings"][expected.contactId];
                if (marker["transcript"] != Value(pending->transcript) ||
                    marker["fingerprint"] != Value(pending->fingerprint)) {
                    return false;
                }
            }
            const Value& contacts =
                discovery.asMap().contains("contacts") ? discovery["contacts"] : discovery["trusted"];
            const Value* contact = contacts.asMap().find(std::string_view(expected.contactId));
            if (!expected.fingerprint) return contact == nullptr;
            return contact != nullptr && (*contact)["profile"]["id"] == Value(expected.contactId) &&
                   MeshIdentity::publicId((*contact)["profile"]["identity"].asMap()) == *expected.fingerprint;
        } catch (const Error&) {
            return false;
        }
    }

    QCoro::Task<void> swapWrite(DiscoverySnapshot snapshot, ExpectedContactState expected, std::function<bool()> current,
                                std::function<void()> publish, std::optional<PendingContactPair> pending,
                                bool allowTemporary) {
        ++swapWrites;
        if (unavailable || !current()) throw StateError(kStorageUnavailable);
        ValueMap metadata = m_identity->metadata();
        metadata.set("discovery", snapshot.state);
        SecretMembers secrets = m_identity->secretMetadata();
        replaceSecretsUnder(secrets, {"discovery"}, std::move(snapshot.secrets));
        const SecretBytes freshSecret = m_identity->exportSecretBytes(metadata, secrets);
        const std::string fresh(reinterpret_cast<const char*>(freshSecret.data()), freshSecret.size());

        if (!current()) throw StateError(kOriginalWriteRetired);
        if (!matches(fresh, expected, pending)) throw StateError(kOriginalStoredUnavailable);
        const std::string previous = *stored;

        std::exception_ptr failure;
        bool duringWrite = false;
        try {
            if (failWrites > 0) {
                --failWrites;
                duringWrite = true;
                throw StateError(kStoreWriteFailed);
            }
            write(fresh);
            co_await confirmGate.pass();
            if (!current()) throw StateError(kWriteNotConfirmed);
            std::string readBack = *stored;
            if (corruptReadBack) {
                corruptReadBack = false;
                readBack += " ";
            }
            if (readBack != fresh || !current()) throw StateError(kWriteNotConfirmed);
            publish();
            ++published;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) co_return;
        write(previous);
        if (duringWrite && allowTemporary && current()) throw TemporaryContactRecording();
        std::rethrow_exception(failure);
    }

    TimerFactory& m_timers;
    std::shared_ptr<MeshIdentity> m_identity;
};

}  // namespace ulvox::test
