/*
 * Tracks running operations under a closable binding, and takes one signed moment from its checks
 * through sealing to the direct send. An operation is registered before it starts and completed
 * when it ends, which is what lets a close wait for whatever was still running. The send checks
 * its port and guard hooks, fixes a deadline, verifies the moment, seals the frame and passes it
 * on, checking again after each wait. The deadline object is shared with the callbacks given to
 * the send hook, so a deadline that moves earlier does so for all of them.
 */
#include "ulvoxen_app/social/contact_moment_send.h"

#include <utility>
#include <vector>

#include "ulvox_protocol/binary_codec.h"

namespace ulvox {

namespace {

// An empty function counts as a failed check, and so does one that throws.
bool momentCheck(const std::function<bool()>& check) {
    try {
        return check && check();
    } catch (...) {
        return false;
    }
}

// Takes its own copies of the results, because leave erases the map entries while this is still
// waiting.
QCoro::Task<void> awaitRunning(std::vector<SharedResult<void>> running) {
    for (const auto& operation : running) co_await operation;
}

}  // namespace

// --- binding -------------------------------------------------------------------

std::shared_ptr<ContactMomentBinding> ContactMomentBinding::create(const PolicyObservation& observe) {
    return std::make_shared<ContactMomentBinding>(observe);
}

// The int is always 0 and only its address matters. Whoever holds an old token keeps that address
// in use, so a later token can't compare equal to it by chance.
ContactMomentBinding::ContactMomentBinding(const PolicyObservation& observe) : m_policyToken(std::make_shared<int>(0)) {
    if (observe) {
        // The observation outlives no binding: close stops it.
        m_stopPolicy = observe([this] { m_policyToken = std::make_shared<int>(0); });
    }
}

ContactMomentBinding::~ContactMomentBinding() {
    // The exchange empties the member before the call, so the observation is stopped once, whether
    // close or the destructor gets here first.
    if (auto stop = std::exchange(m_stopPolicy, nullptr)) stop();
}

std::uint64_t ContactMomentBinding::enter() {
    const std::uint64_t id = m_nextRunning++;
    m_running.emplace(id, SharedResult<void>());
    return id;
}

void ContactMomentBinding::leave(std::uint64_t id) {
    const auto entry = m_running.find(id);
    if (entry == m_running.end()) return;
    // Copied out because the erase destroys the entry. Completing comes last, so a waiter that
    // continues no longer finds the operation in the map.
    const SharedResult<void> done = entry->second;
    m_running.erase(entry);
    done.complete();
}

QCoro::Task<void> ContactMomentBinding::close() {
    auto self = shared_from_this();
    if (!m_closing) {
        // Set before the running operations are collected: run refuses new ones from here on, so
        // the list can't miss any. An operation under this binding must not await close itself, as
        // its own entry completes only after it returns.
        m_closed = true;
        if (auto stop = std::exchange(m_stopPolicy, nullptr)) stop();
        std::vector<SharedResult<void>> running;
        for (const auto& [id, operation] : m_running) running.push_back(operation);
        m_closing = SharedResult<void>::fromTask(awaitRunning(std::move(running)));
    }
    const SharedResult<void> closing = *m_closing;
    co_await closing;
}

// --- lifetime ------------------------------------------------------------------

MomentSendLifetime::MomentSendLifetime(ProtocolClockFunction now, Lifetime lifetime)
    : m_now(std::move(now)), m_lifetime(std::move(lifetime)) {
    std::chrono::microseconds initial{0};
    ProtocolTime at{};
    try {
        at = m_now();
        initial = m_lifetime();
    } catch (...) {
        throw MomentOperationCancelled();
    }
    // Exactly kLongest is accepted. A hook that throws above ends in the same cancellation as a
    // lifetime out of range.
    if (initial <= std::chrono::microseconds(0) || initial > MomentLifetime::kLongest) {
        throw MomentOperationCancelled();
    }
    m_initial = initial;
    m_lastReading = at;
    m_deadline = at + initial;
}

std::chrono::microseconds MomentSendLifetime::remaining() {
    if (m_ended) return std::chrono::microseconds(0);
    try {
        const ProtocolTime at = m_now();
        const std::chrono::microseconds lifetime = m_lifetime();
        // Two equal clock readings are fine; only an earlier one ends the lifetime.
        if (at < m_lastReading || lifetime <= std::chrono::microseconds(0)) {
            m_ended = true;
        } else {
            m_lastReading = at;
            // Started at 0 s with 60 s, the deadline is 60. A lifetime of 30 s read at 10 s moves
            // it to 40 and 30 s remain; 50 s read at 20 s would give 70, so 40 stands and 20 s
            // remain.
            if (at + lifetime < m_deadline) m_deadline = at + lifetime;
            if (m_deadline <= at) m_ended = true;
        }
        if (!m_ended) return m_deadline - at;
    } catch (...) {
        m_ended = true;
    }
    return std::chrono::microseconds(0);
}

// --- sending -------------------------------------------------------------------

Bytes contactMomentFrame(const SignedMoment& moment) {
    const ValueMap map{{"type", "moment"}, {"payload", Value(ValueMap{{"data", Value(moment.bytes())}})}};
    return BinaryCodec::frame(BinaryFrameType::applicationFrame, BinaryCodec::encodeMap(map));
}

QCoro::Task<void> sendContactMoment(ContactMomentSend send, SignedMoment moment) {
    const auto guardStep = [&send] {
        if (!momentCheck(send.portCurrent) || !momentCheck(send.guard)) throw MomentOperationCancelled();
    };
    guardStep();
    // Shared because stillCurrent and remaining both hold it, and each reading may shorten the
    // same deadline.
    auto lifetime = std::make_shared<MomentSendLifetime>(send.now, send.lifetime);
    if (!isMomentPeerId(send.contactId)) throw FormatError("Invalid moment contact");
    const std::function<bool()> stillCurrent = [portCurrent = send.portCurrent, guard = send.guard, lifetime] {
        return momentCheck(portCurrent) && momentCheck(guard) && lifetime->remaining() > std::chrono::microseconds(0);
    };
    (void)moment.read(MomentAudience::contact(send.contactId), send.localProfile, stillCurrent);
    guardStep();
    if (lifetime->remaining() <= std::chrono::microseconds(0)) throw MomentOperationCancelled();
    auto sealing = send.seal(contactMomentFrame(moment));
    const Bytes sealed = co_await std::move(sealing);
    guardStep();
    if (lifetime->remaining() <= std::chrono::microseconds(0)) throw MomentOperationCancelled();
    std::function<std::chrono::microseconds()> remaining = [lifetime] { return lifetime->remaining(); };
    auto sending = send.sendDirect(sealed, lifetime->initial(), std::move(remaining), stillCurrent);
    co_await std::move(sending);
    // A guard that lapsed during the send still cancels here, so a cancellation does not prove
    // that nothing went out. The lifetime is not checked again, since running out after the send
    // is no failure.
    guardStep();
}

}  // namespace ulvox
