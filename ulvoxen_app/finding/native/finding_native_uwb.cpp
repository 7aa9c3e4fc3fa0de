/*
 * Runs one ranging lease and dates the distance samples that arrive for it. Control passes through
 * prepare(), start() and repeated renew(); the latter two await the one stored preparation.
 * Preparation and each renewal take a new number from lease(), and their replies calibrate the
 * clock that observe() uses to turn a sample's native time into an age. An error inside any of
 * these three runs retires the whole lease, which also retires the clock and the work and wipes
 * the local parameters.
 */
#include "ulvoxen_app/finding/native/finding_native_uwb.h"

#include <cmath>
#include <exception>
#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/finding/finding_work_records.h"
#include "ulvoxen_app/finding/native/finding_native_host.h"

namespace ulvox::finding {

namespace {

std::int64_t uwbMilliseconds(std::chrono::microseconds duration) {
    // The cast cuts toward zero, so the native side is never told of more time than is left.
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

const char* roleName(FindingUwbRole role) { return role == FindingUwbRole::seeker ? "seeker" : "target"; }

}  // namespace

// --- native clock ----------------------------------------------------------

FindingUwbNativeClock::FindingUwbNativeClock(std::function<std::int64_t()> now) : m_now(std::move(now)) {}

// Reads the stopwatch and enforces that it never falls. A throwing source is treated like a
// negative reading: both retire the clock, while an equal reading is accepted.
std::optional<std::int64_t> FindingUwbNativeClock::now() {
    if (m_retired) return std::nullopt;
    std::int64_t value = -1;
    try {
        value = m_now();
    } catch (...) {
        value = -1;
    }
    if (value < 0 || (m_lastNow && value < *m_lastNow)) {
        retire();
        return std::nullopt;
    }
    m_lastNow = value;
    return value;
}

// Carries a native time forward by the stopwatch time that has passed. The added 1 covers the
// fraction lost by whole-microsecond readings: native 5,001,000 at 200, asked at 700, gives
// 5,001,501.
std::optional<std::int64_t> FindingUwbNativeClock::upper(std::int64_t native, std::int64_t earlier,
                                                         std::int64_t now) {
    if (earlier < 0 || earlier > now || native < 0 || native >= kMaximum) return std::nullopt;
    const std::int64_t passed = now - earlier;
    // Written as a subtraction so that the sum below cannot overflow; the test above for native
    // below kMaximum keeps the right side from going negative.
    if (passed > kMaximum - native - 1) return std::nullopt;
    return native + passed + 1;
}

bool FindingUwbNativeClock::observe(std::int64_t clockAtRequestMs, std::int64_t localBefore) {
    const std::optional<std::int64_t> current = now();
    if (!current) return false;
    // The upper limit keeps the multiplication by 1000 below within 64 bits. An equal native time
    // is accepted, an earlier one retires the clock.
    if (clockAtRequestMs < 0 || clockAtRequestMs > kMaximum / 1000 - 1 ||
        (m_clockAtRequestMs && clockAtRequestMs < *m_clockAtRequestMs)) {
        retire();
        return false;
    }
    // The native time is in whole milliseconds, so the next millisecond is taken as its ceiling:
    // 5000 becomes 5,001,000 microseconds. Pairing it with the stopwatch before the request counts
    // the sending delay as elapsed time, which can only raise the bound.
    const std::int64_t candidate = (clockAtRequestMs + 1) * 1000;
    const std::optional<std::int64_t> bound = upper(candidate, localBefore, *current);
    std::optional<std::int64_t> oldBound;
    // The old anchor is carried to the same instant as the new candidate, since only then can the
    // two bounds be compared.
    if (m_anchor) oldBound = upper(*m_anchor, *m_anchorLocal, *current);
    if (!bound || (m_anchor && !oldBound)) {
        retire();
        return false;
    }
    m_clockAtRequestMs = clockAtRequestMs;
    // The lower bound wins. If the old anchor gives 5,001,501 and the new one 5,001,200, the new
    // one replaces it; on a tie the old one stays.
    if (!(m_anchor && *bound >= *oldBound)) {
        m_anchor = candidate;
        m_anchorLocal = localBefore;
    }
    return true;
}

std::optional<std::chrono::microseconds> FindingUwbNativeClock::ageOf(std::int64_t sampleNanos) {
    const std::optional<std::int64_t> current = now();
    if (!current || m_retired || !m_anchor) return std::nullopt;
    if (sampleNanos < 0 || (m_lastSample && sampleNanos < *m_lastSample)) {
        retire();
        return std::nullopt;
    }
    const std::optional<std::int64_t> bound = upper(*m_anchor, *m_anchorLocal, *current);
    // A sample later than the highest possible native time contradicts the calibration. The
    // comparison uses 128 bits because the bound in nanoseconds can exceed 64.
    if (!bound || static_cast<__int128>(sampleNanos) > static_cast<__int128>(*bound) * 1000) {
        retire();
        return std::nullopt;
    }
    // The division rounds the sample down and so the age up: bound 5,001,501 and sample
    // 5,000,900,999 ns give 601 microseconds.
    const std::chrono::microseconds age{*bound - sampleNanos / 1000};
    // A sample that reaches the window retires the clock; it is not merely skipped.
    if (age >= kSampleWindow) {
        retire();
        return std::nullopt;
    }
    // A repeated sample gives no age but leaves the clock running. This test follows the window
    // test, so a sample repeated until it is too old still retires the clock.
    if (m_lastSample && sampleNanos == *m_lastSample) return std::nullopt;
    m_lastSample = sampleNanos;
    return age;
}

// The last stopwatch and native times may stay, because now() refuses to answer once the flag is
// set.
void FindingUwbNativeClock::retire() {
    m_retired = true;
    m_anchor.reset();
    m_anchorLocal.reset();
    m_lastSample.reset();
}

// --- the lease -------------------------------------------------------------

NativeFindingUwb::NativeFindingUwb(std::weak_ptr<FindingNativeHost> host, std::shared_ptr<FindingUwbWork> work,
                                   ReadingClock clock, std::optional<FindingFiraOffer> offer,
                                   std::optional<std::string> preciseBody)
    : NativeFindingLease(host, Methods{"fenceUwb", "Finding UWB retirement unconfirmed", "closeUwb",
                                       "Finding UWB release unconfirmed"}),
      m_work(std::move(work)),
      m_readingClock(std::move(clock)),
      m_offer(std::move(offer)),
      m_preciseBody(std::move(preciseBody)),
      m_clock([host] {
          // The closure holds only a weak reference, so the clock does not keep the host alive.
          // The error for a missing host is caught in the clock's now(), which then retires.
          auto held = host.lock();
          if (!held) throw StateError(kFindingNativeHostClosed);
          return held->elapsedNow();
      }) {
    auto held = host.lock();
    m_binding = held ? held->binding() : ValueMap{};
    const FindingUwbWork::Owner& owner = m_work->owner();
    m_binding.set("token", m_work->token());
    m_binding.set("id", owner.id);
    m_binding.set("key", owner.key);
    m_binding.set("grant", owner.grant);
    m_binding.set("revision", owner.revision);
    m_binding.set("optionRevision", owner.optionRevision);
    m_binding.set("role", roleName(owner.role));
    // The field is left out entirely when the owner has no peer token.
    if (owner.peerToken) m_binding.set("parentToken", *owner.peerToken);
}

ValueMap NativeFindingUwb::binding() const { return m_binding; }

bool NativeFindingUwb::bind() {
    // shared_from_this() needs an owning shared pointer, so this cannot run in the constructor.
    // The weak reference keeps the callback from holding the lease alive through the work.
    std::weak_ptr<NativeFindingLease> weak = shared_from_this();
    return m_work->bindNative(handle(), [weak] {
        if (auto lease = weak.lock()) lease->retire();
    });
}

bool NativeFindingUwb::current() {
    if (retired() || closed()) return false;
    auto held = hostIfAlive();
    // A change of the host's UWB revision after construction makes the lease stale. Unlike the
    // permission's current(), this test never retires anything.
    return held && held->canUwb() && held->uwbRevision() == m_work->owner().optionRevision && m_work->current();
}

ValueMap NativeFindingUwb::lease() {
    // Work that is no longer current counts as having no time left, which fails the 2 ms minimum
    // below.
    const std::chrono::microseconds remaining = m_work->current() ? m_work->remaining() : std::chrono::microseconds{0};
    if (!current() || remaining < std::chrono::milliseconds(2) || m_sequence == 4294967295LL) {
        throw StateError(kFindingUwbLeaseUnavailable);
    }
    // The deadline is computed before the number is raised, so an error there uses up no sequence
    // number.
    const std::int64_t deadline = host()->deadline(remaining);
    // The count starts at -1, so preparation carries 0 and the first renewal 1.
    ++m_sequence;
    ValueMap arguments = m_binding;
    arguments.set("sequence", m_sequence);
    arguments.set("remainingMs", uwbMilliseconds(remaining));
    arguments.set("deadlineMs", deadline);
    return arguments;
}

Value NativeFindingUwb::confirmed(const Value& reply, const char* key, std::int64_t sequence, bool crossing) const {
    const std::int64_t* echoed = reply["sequence"].integer();
    // A start call takes no number of its own, so a renewal may raise the sequence while it is
    // under way. If start noted 0 and a renewal made it 1, replies with 0 or 1 pass and 2 fails;
    // without crossing only the exact number passes.
    const bool matches = echoed != nullptr &&
                         (*echoed == sequence || (crossing && *echoed >= sequence && *echoed <= m_sequence));
    if (!FindingNativeHost::echo(reply, m_binding, key) || !matches) throw StateError(kFindingUwbResponseUnconfirmed);
    return reply;
}

void NativeFindingUwb::calibrate(const Value& reply, std::int64_t before) {
    const std::int64_t* clockAtRequest = reply["clockAtRequestMs"].integer();
    // A refusal by the clock becomes an exception here, and the catch block of the calling run
    // then retires the lease.
    if (clockAtRequest == nullptr || !m_clock.observe(*clockAtRequest, before)) {
        throw StateError(kFindingUwbClockUnavailable);
    }
}

SharedResult<NativeFindingUwb::LocalParameters> NativeFindingUwb::prepare() {
    if (m_preparation) return *m_preparation;
    // This failure is not stored, whereas a preparation once begun is returned above even after
    // retirement.
    if (!current()) return SharedResult<LocalParameters>::failed(StateError(kFindingUwbPreparationRetired));
    m_preparation = SharedResult<LocalParameters>::fromTask(prepareRun());
    return *m_preparation;
}

QCoro::Task<NativeFindingUwb::LocalParameters> NativeFindingUwb::prepareRun() {
    auto self = shared_from_this();
    try {
        ValueMap arguments = lease();
        const std::int64_t sequence = m_sequence;
        // The stopwatch must be read before the call goes out; a later reading would leave out
        // elapsed time and could make samples look too young.
        const std::int64_t before = host()->elapsedNow();
        markNativeHeld();
        const bool target = m_work->owner().role == FindingUwbRole::target;
        // A target lease must have been constructed with both an offer and a precise body, as both
        // are read here.
        if (target) {
            arguments.set("peerAddress", m_offer->peerAddress());
            const ByteView key = m_offer->sessionKey().view();
            arguments.set("sessionKey", Bytes(key.begin(), key.end()));
            arguments.set("channel", m_offer->channel());
            arguments.set("preamble", m_offer->preamble());
            arguments.set("preciseBody", *m_preciseBody);
        }
        auto invocation = call("prepareUwb", std::move(arguments));
        const Value reply = confirmed(co_await invocation, "prepared", sequence, false);
        // This has to precede the target branch below: retirement during the wait resets m_offer,
        // which that branch reads again.
        if (!current()) throw StateError(kFindingUwbPreparationRetired);
        calibrate(reply, before);
        const Bytes* localAddress = reply["localAddress"].bytes();
        if (localAddress == nullptr) throw StateError(kFindingUwbAddressUnavailable);
        const std::int64_t* channel = reply["channel"].integer();
        const std::int64_t* preamble = reply["preamble"].integer();
        if (target) {
            // The target may not settle on other values than the offer named, since the seeker
            // works with those.
            if (channel == nullptr || preamble == nullptr || *channel != m_offer->channel() ||
                *preamble != m_offer->preamble()) {
                throw StateError(kFindingUwbParametersChanged);
            }
            const Bytes encoded = FindingFiraAnswer(*localAddress).encode();
            m_local = std::make_shared<SecretBytes>(encoded);
        } else {
            const Bytes* sessionKey = reply["sessionKey"].bytes();
            if (channel == nullptr || preamble == nullptr || sessionKey == nullptr) {
                throw StateError(kFindingUwbParametersUnavailable);
            }
            Bytes encoded = FindingFiraOffer(*channel, *localAddress, *preamble, *sessionKey).encode();
            m_local = std::make_shared<SecretBytes>(encoded);
            // The encoded offer contains the session key, so this plain buffer is overwritten as
            // soon as the secret copy exists.
            wipeMemory(encoded);
        }
        m_prepared = true;
        // The caller shares the same buffer, so the wipe at retirement also clears the bytes
        // behind the returned pointer.
        co_return LocalParameters(m_local);
    } catch (...) {
        // The first error is kept before retiring, and an error from retire() is dropped, so that
        // the caller learns the real cause.
        const auto failure = std::current_exception();
        try {
            retire();
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
}

SharedResult<void> NativeFindingUwb::start(std::optional<Bytes> answer) {
    if (!current()) return SharedResult<void>::failed(StateError(kFindingUwbStartRetired));
    const bool seeker = m_work->owner().role == FindingUwbRole::seeker;
    // A seeker must bring an answer and a target must not. This refusal and the decoding failures
    // below leave the lease usable for another attempt.
    if (seeker != answer.has_value()) return SharedResult<void>::failed(ArgumentError(kInvalidFindingUwbAnswer));
    std::optional<Bytes> peerAddress;
    if (seeker) {
        std::optional<FindingFiraAnswer> decoded;
        try {
            decoded = FindingFiraAnswer::decode(*answer);
        } catch (...) {
            return SharedResult<void>::failed(std::current_exception());
        }
        if (!decoded) return SharedResult<void>::failed(StateError(kUnsupportedFindingUwbAnswer));
        peerAddress = decoded->peerAddress();
    }
    if (!m_start) {
        // The address is stored before the task is created because startRun() reads it from the
        // member.
        m_peerAddress = peerAddress;
        m_start = SharedResult<void>::fromTask(startRun());
        return *m_start;
    }
    // A repeated call with the same address joins the first start; two calls on a target match
    // because neither has an address. Another address is refused, since the running start is tied
    // to the first.
    if (m_peerAddress == peerAddress) return *m_start;
    return SharedResult<void>::failed(StateError(kFindingUwbAnswerChanged));
}

QCoro::Task<void> NativeFindingUwb::startRun() {
    auto self = shared_from_this();
    try {
        const SharedResult<LocalParameters> preparation = prepare();
        co_await preparation;
        // Preparation alone does not permit ranging; the work must also allow it, and it is asked
        // again after the reply because that may change during the wait.
        if (!current() || !m_work->canRange()) throw StateError(kFindingUwbRangingUnproven);
        // The number is only noted, not raised, and the arguments carry neither sequence nor
        // deadline.
        const std::int64_t noted = m_sequence;
        ValueMap arguments = m_binding;
        if (m_peerAddress) arguments.set("peerAddress", *m_peerAddress);
        auto invocation = call("startUwb", std::move(arguments));
        confirmed(co_await invocation, "started", noted, true);
        if (!current() || !m_work->canRange()) throw StateError(kFindingUwbStartRetired);
        m_started = true;
    } catch (...) {
        const auto failure = std::current_exception();
        try {
            retire();
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
}

SharedResult<void> NativeFindingUwb::renew() {
    auto self = std::static_pointer_cast<NativeFindingUwb>(shared_from_this());
    return m_renewal.run([self]() -> QCoro::Task<void> { return self->renewRun(); });
}

QCoro::Task<void> NativeFindingUwb::renewRun() {
    auto self = shared_from_this();
    try {
        const SharedResult<LocalParameters> preparation = prepare();
        co_await preparation;
        // Leave to range is required only once a start has been requested, so a lease that is
        // merely prepared can still be renewed.
        if (!m_prepared || !current() || (m_start && !m_work->canRange())) throw StateError(kFindingUwbRenewalRetired);
        ValueMap arguments = lease();
        const std::int64_t sequence = m_sequence;
        const std::int64_t before = host()->elapsedNow();
        auto invocation = call("renewUwb", std::move(arguments));
        const Value reply = confirmed(co_await invocation, "renewed", sequence, false);
        if (!current()) throw StateError(kFindingUwbRenewalRetired);
        calibrate(reply, before);
    } catch (...) {
        const auto failure = std::current_exception();
        try {
            retire();
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
}

void NativeFindingUwb::observe(const Value& arguments) {
    if (!current() || !m_started || !m_work->canRange()) return;
    const std::int64_t* sequence = arguments["sequence"].integer();
    const std::int64_t* version = arguments["version"].integer();
    // lease() raises the number before a renewal is sent, so samples still carrying the previous
    // number are dropped from then on, without harm to the lease.
    if (version == nullptr || *version != 1 || sequence == nullptr || *sequence != m_sequence) return;
    const std::int64_t* sample = arguments["sampleNanos"].integer();
    const Value& distanceValue = arguments["distanceMeters"];
    std::optional<double> distance;
    if (const double* real = distanceValue.real()) distance = *real;
    // A whole distance may arrive as an integer, so 2 is taken as 2.0.
    if (const std::int64_t* whole = distanceValue.integer()) distance = static_cast<double>(*whole);
    // A call with the right version and sequence but unusable values retires the lease, while the
    // mismatches above are only ignored.
    if (sample == nullptr || !distance || !std::isfinite(*distance) || *distance < 0) {
        retire();
        return;
    }
    try {
        const std::optional<std::chrono::microseconds> age = m_clock.ageOf(*sample);
        if (!age) {
            // No age has two meanings: a repeated sample is skipped, but a retired clock can never
            // date another sample, so the lease ends with it.
            if (m_clock.retired()) retire();
            return;
        }
        // The sample is dated back by its age: a reading clock at 10,000,000 and an age of 601
        // give 9,999,399 microseconds.
        m_reading = FindingUwbReading{*distance, m_readingClock() - *age};
        if (!current() || !m_work->canRange()) {
            retire();
            return;
        }
        emitChange();
    } catch (...) {
        retire();
    }
}

std::optional<FindingUwbReading> NativeFindingUwb::reading() {
    if (!current() || !m_started) return std::nullopt;
    // Reading has a side effect: once the work no longer allows ranging, the lease retires and the
    // last distance is withheld.
    if (!m_work->canRange()) {
        retire();
        return std::nullopt;
    }
    return m_reading;
}

void NativeFindingUwb::emitChange() {
    if (m_changesClosed) return;
    ++m_changes;
    // The loop runs over a copy, so a listener may register another one without disturbing it. An
    // exception from one listener does not keep the rest from being called.
    for (const auto& listener : std::vector<std::function<void()>>(m_listeners)) {
        try {
            listener();
        } catch (...) {
        }
    }
}

void NativeFindingUwb::retireOwn() {
    m_clock.retire();
    m_reading.reset();
    // The bytes are overwritten in place because callers of prepare() may still hold the same
    // buffer.
    if (m_local) wipeMemory(std::span<std::uint8_t>(m_local->data(), m_local->size()));
    m_offer.reset();
    m_work->retire();
}

QCoro::Task<void> NativeFindingUwb::awaitOwn() {
    // Waits for preparation first, as start and renewal both depend on it. Its error is ignored
    // here because it belongs to the callers of prepare().
    if (m_preparation) {
        try {
            co_await *m_preparation;
        } catch (...) {
        }
    }
    if (m_start) co_await settled(*m_start);
    if (auto running = m_renewal.current()) co_await settled(*running);
}

void NativeFindingUwb::releaseOwn() {
    // The peer address outlives retirement and is overwritten only at release.
    if (m_peerAddress) wipeMemory(*m_peerAddress);
    m_work->release(handle());
}

void NativeFindingUwb::vacate(FindingNativeHost& host) { host.vacate(this); }

QCoro::Task<void> NativeFindingUwb::afterVacate() {
    // From here on emitChange() neither counts nor notifies, and clearing the list frees whatever
    // the listeners had captured.
    m_changesClosed = true;
    m_listeners.clear();
    co_return;
}

}  // namespace ulvox::finding
