// Transmission priorities of frames and envelopes, scopes, and the admission
// and drain logic of the transmission scheduler.
#include "ulvox_transport/mesh/transmission_scheduler.h"

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_async/timeouts.h"

namespace ulvox {

namespace {

constexpr const char* kInsufficientReservations = "Insufficient transmission reservations";
constexpr const char* kInvalidSize = "Invalid transmission size";
constexpr const char* kInsufficientForeignReservations = "Insufficient foreign transmission reservations";
constexpr const char* kPurposeRetired = "Transmission purpose retired";
constexpr const char* kLinkClosed = "Transmission link closed";

constexpr std::array<std::string_view, 5> kPriorityNames{"emergency", "control", "message", "publicPost", "media"};

}  // namespace

int transmissionPriorityRank(TransmissionPriority priority) { return static_cast<int>(priority); }

std::string_view transmissionPriorityName(TransmissionPriority priority) {
    return kPriorityNames[static_cast<std::size_t>(priority)];
}

std::optional<TransmissionPriority> transmissionPriorityFromName(std::string_view name) {
    for (std::size_t rank = 0; rank < kPriorityNames.size(); ++rank) {
        if (kPriorityNames[rank] == name) return static_cast<TransmissionPriority>(rank);
    }
    return std::nullopt;
}

namespace {

bool isIntegerOne(const Value& value) { return value.integer() && *value.integer() == 1; }
bool isText(const Value& value, std::string_view text) { return value.text() && *value.text() == text; }

}  // namespace

TransmissionPriority framePriority(const ValueMap& frame, const ValueMap* decodedBody) {
    ValueMap parsed;
    if (!decodedBody) {
        if (const auto* text = frame.get("body").text()) {
            auto value = parseJson(*text);
            if (auto* map = value.map()) parsed = std::move(*map);
        }
        decodedBody = &parsed;
    }
    const auto& body = *decodedBody;
    const auto* kind = body.get("kind").text();
    if (!kind) return TransmissionPriority::publicPost;
    if (*kind == "public") {
        if (body.get("alert").isTrue()) return TransmissionPriority::emergency;
        if (isIntegerOne(body.get("express"))) return TransmissionPriority::control;
        return TransmissionPriority::publicPost;
    }
    static constexpr std::array<std::string_view, 6> kControlKinds{
        "presence", "leave", "receipt", "custodyReceipt", "transientData", "talkieFloor"};
    if (std::find(kControlKinds.begin(), kControlKinds.end(), *kind) != kControlKinds.end()) {
        return TransmissionPriority::control;
    }
    if (*kind == "areaVoiceData") {
        return body.get("bulk").isTrue() ? TransmissionPriority::media : TransmissionPriority::control;
    }
    if (*kind == "data") {
        if (body.get("bulk").isTrue()) return TransmissionPriority::media;
        if (const auto* name = frame.get("_localPriority").text()) {
            if (auto priority = transmissionPriorityFromName(*name)) return *priority;
        }
        return TransmissionPriority::message;
    }
    return TransmissionPriority::publicPost;
}

TransmissionPriority applicationTransmissionPriority(const ValueMap& envelope) {
    const auto& type = envelope.get("type");
    if (isText(type, "ack") || isText(type, "ping") || isText(type, "pong")) return TransmissionPriority::control;
    if (isText(type, "file")) return TransmissionPriority::media;
    const auto* payload = envelope.get("payload").map();
    if (!payload) return TransmissionPriority::message;
    if (isText(payload->get("messageType"), "file")) return TransmissionPriority::media;
    if (payload->get("sos").isTrue()) return TransmissionPriority::emergency;
    if (payload->get("sosUpdate").isMap()) return TransmissionPriority::emergency;
    if (payload->get("safety").isTrue()) return TransmissionPriority::control;
    if (isIntegerOne(payload->get("express")) || payload->get("arrival").isMap()) return TransmissionPriority::control;
    return TransmissionPriority::message;
}

void TransmissionScope::retire() {
    if (m_retired) return;
    m_retired = true;
    auto listeners = std::exchange(m_listeners, {});
    for (auto& [id, listener] : listeners) listener();
}

TransmissionScope::ListenerId TransmissionScope::addListener(std::function<void()> listener) {
    if (m_retired) {
        listener();
        return 0;
    }
    const auto id = m_nextId++;
    m_listeners.emplace(id, std::move(listener));
    return id;
}

void TransmissionScope::removeListener(ListenerId id) { m_listeners.erase(id); }

namespace detail {

struct Transmission {
    TransmissionPriority priority;
    TransmissionDomain domain;
    std::int64_t size;
    TransmissionScheduler::Step step;
    std::shared_ptr<TransmissionScope> scope;
    TransmissionScope::ListenerId listener = 0;
    bool running = false;
    SharedResult<void> completion;
    std::uint64_t order = 0;
};

struct TransmissionRequest {
    TransmissionPriority priority;
    TransmissionDomain domain;
    std::int64_t size;
    TransmissionScheduler::Step step;
    std::shared_ptr<TransmissionScope> scope;
    std::function<void()> onAdmitted;
};

// A caller waiting for room, in its rank's queue in arrival order.
struct TransmissionWaiter {
    TransmissionRequest request;
    SharedResult<void> completion;
    TransmissionScope::ListenerId listener = 0;
};

// Own ranks 0 to 4 and Bitchat ranks 1 to 5.
inline constexpr std::size_t kTransmissionRanks = 6;

struct TransmissionSchedulerState {
    std::int64_t budget = 0;
    std::int64_t reservation = 0;
    TransmissionScheduler::BeforeStep beforeStep;
    std::vector<std::shared_ptr<Transmission>> inFlight;
    // Keyed by arrival, so that a retired scope can take its waiter out.
    std::array<std::map<std::uint64_t, TransmissionWaiter>, kTransmissionRanks> waiters;
    std::size_t waiting = 0;
    // Waiting callers per priority, whatever their domain.
    std::array<std::size_t, 5> waitingByPriority{};
    std::uint64_t nextWaiter = 0;
    bool admittingWaiters = false;
    bool closed = false;
    bool draining = false;
    std::int64_t bytesInFlight = 0;
    std::uint64_t nextOrder = 0;
};

}  // namespace detail

namespace {

using State = detail::TransmissionSchedulerState;
using StatePtr = std::shared_ptr<State>;
using TransmissionPtr = std::shared_ptr<detail::Transmission>;
using Request = detail::TransmissionRequest;

int rankOf(TransmissionPriority priority, TransmissionDomain domain) {
    return transmissionPriorityRank(priority) + (domain == TransmissionDomain::bitchat ? 1 : 0);
}

void checkSizeAndRank(const State& state, std::int64_t size, int rank, TransmissionDomain domain) {
    if (size <= 0 || size > state.reservation) throw ArgumentError(kInvalidSize);
    if (domain == TransmissionDomain::bitchat &&
        (rank >= static_cast<int>(TransmissionScheduler::kSlots) || state.budget - rank * state.reservation < size)) {
        throw ArgumentError(kInsufficientForeignReservations);
    }
}

bool hasSlotFor(const State& state, int rank) {
    return state.inFlight.size() < TransmissionScheduler::kSlots - static_cast<std::size_t>(rank);
}

bool admits(const State& state, int rank, std::int64_t size) {
    return hasSlotFor(state, rank) && size + state.bytesInFlight <= state.budget - rank * state.reservation;
}

void admitWaiters(const StatePtr& state);

void finish(const StatePtr& state, const TransmissionPtr& transmission, std::exception_ptr error) {
    if (transmission->scope && transmission->listener != 0) {
        transmission->scope->removeListener(std::exchange(transmission->listener, 0));
    }
    if (error) {
        transmission->completion.fail(std::move(error));
    } else {
        transmission->completion.complete();
    }
    const auto found = std::find(state->inFlight.begin(), state->inFlight.end(), transmission);
    if (found != state->inFlight.end()) {
        state->inFlight.erase(found);
        state->bytesInFlight -= transmission->size;
    }
    admitWaiters(state);
}

void cancel(const StatePtr& state, const TransmissionPtr& transmission) {
    auto error = std::make_exception_ptr(StateError(kPurposeRetired));
    if (transmission->running) {
        // Keeps its slot until the step returns; the drain loop finishes it then.
        if (transmission->scope && transmission->listener != 0) {
            transmission->scope->removeListener(std::exchange(transmission->listener, 0));
        }
        transmission->completion.fail(std::move(error));
    } else {
        finish(state, transmission, std::move(error));
    }
}

void closeState(State& state, std::exception_ptr error) {
    if (state.closed) return;
    state.closed = true;
    const auto failure = error ? std::move(error) : std::make_exception_ptr(StateError(kLinkClosed));
    for (const auto& transmission : std::exchange(state.inFlight, {})) {
        if (transmission->scope && transmission->listener != 0) {
            transmission->scope->removeListener(std::exchange(transmission->listener, 0));
        }
        transmission->completion.fail(failure);
    }
    state.bytesInFlight = 0;
    const auto closed = std::make_exception_ptr(StateError(kLinkClosed));
    for (auto& queue : state.waiters) {
        for (auto& [id, waiter] : std::exchange(queue, {})) {
            if (waiter.request.scope && waiter.listener != 0) waiter.request.scope->removeListener(waiter.listener);
            waiter.completion.fail(closed);
        }
    }
    state.waiting = 0;
    state.waitingByPriority = {};
}

TransmissionPtr mostUrgent(const State& state) {
    const auto key = [](const TransmissionPtr& transmission) {
        return std::make_tuple(transmissionPriorityRank(transmission->priority),
                               static_cast<int>(transmission->domain), transmission->order);
    };
    return *std::min_element(state.inFlight.begin(), state.inFlight.end(),
                             [&key](const auto& a, const auto& b) { return key(a) < key(b); });
}

// Whether anything of another priority than `served` waits for its turn or
// for room: only then may another pick matter, and only then does the drain
// give the event loop a turn between steps.
bool anotherClassWaits(const State& state, TransmissionPriority served) {
    const auto other = [served](const TransmissionPtr& transmission) { return transmission->priority != served; };
    if (std::any_of(state.inFlight.begin(), state.inFlight.end(), other)) return true;
    return state.waiting > state.waitingByPriority[static_cast<std::size_t>(served)];
}

QCoro::Task<void> drain(StatePtr state) {
    state->draining = true;
    while (!state->closed && !state->inFlight.empty()) {
        if (state->beforeStep) {
            try {
                co_await state->beforeStep();
            } catch (...) {
                closeState(*state, std::current_exception());
                break;
            }
            if (state->closed || state->inFlight.empty()) break;
        }
        const auto transmission = mostUrgent(*state);
        transmission->running = true;
        try {
            const bool complete = co_await transmission->step();
            if (complete || (transmission->scope && transmission->scope->isRetired())) {
                finish(state, transmission, nullptr);
            }
        } catch (...) {
            finish(state, transmission, std::current_exception());
        }
        transmission->running = false;
        // Writers of another class may be about to be scheduled from the
        // event loop: let them in before the next pick.
        if (!state->closed && !state->inFlight.empty() && anotherClassWaits(*state, transmission->priority)) {
            co_await yieldToEventLoop();
        }
    }
    state->draining = false;
}

void startDrain(const StatePtr& state) {
    if (!state->draining && !state->closed && !state->inFlight.empty()) drain(state);
}

// Takes the request in flight; false when its onAdmitted failed it.
bool enter(const StatePtr& state, Request request, const SharedResult<void>& completion) {
    auto transmission = std::make_shared<detail::Transmission>(detail::Transmission{
        request.priority, request.domain, request.size, std::move(request.step), request.scope, 0, false,
        completion, state->nextOrder++});
    state->inFlight.push_back(transmission);
    state->bytesInFlight += transmission->size;
    if (transmission->scope) {
        std::weak_ptr<State> weakState = state;
        std::weak_ptr<detail::Transmission> weakTransmission = transmission;
        transmission->listener = transmission->scope->addListener([weakState, weakTransmission] {
            auto lockedState = weakState.lock();
            auto lockedTransmission = weakTransmission.lock();
            if (lockedState && lockedTransmission) cancel(lockedState, lockedTransmission);
        });
    }
    if (request.onAdmitted) {
        try {
            request.onAdmitted();
        } catch (...) {
            finish(state, transmission, std::current_exception());
            return false;
        }
    }
    return true;
}

void admit(const StatePtr& state, Request request, const SharedResult<void>& completion) {
    if (enter(state, std::move(request), completion)) startDrain(state);
}

// Admits waiting callers, most urgent rank first and in arrival order within
// a rank, for as long as there is room: exactly as many as fit, none woken
// only to wait again. A caller that needs more bytes than are free lets a
// later, smaller one of its rank pass, as it always did.
void admitWaiters(const StatePtr& state) {
    // A failing onAdmitted finishes its transmission from inside this loop,
    // which rescans after every admission anyway.
    if (state->waiting == 0 || state->admittingWaiters) return;
    state->admittingWaiters = true;
    bool admitted = true;
    while (admitted && !state->closed && state->waiting > 0) {
        admitted = false;
        for (std::size_t rank = 0; rank < state->waiters.size() && !admitted; ++rank) {
            const int rankNumber = static_cast<int>(rank);
            // No slot for this rank means none for any less urgent one.
            if (!hasSlotFor(*state, rankNumber)) break;
            auto& queue = state->waiters[rank];
            const auto fits = std::find_if(queue.begin(), queue.end(), [&state, rankNumber](const auto& entry) {
                return admits(*state, rankNumber, entry.second.request.size);
            });
            if (fits == queue.end()) continue;
            detail::TransmissionWaiter waiter = std::move(fits->second);
            queue.erase(fits);
            --state->waiting;
            --state->waitingByPriority[static_cast<std::size_t>(waiter.request.priority)];
            if (waiter.request.scope && waiter.listener != 0) waiter.request.scope->removeListener(waiter.listener);
            // Entering runs the caller's onAdmitted, which may change the
            // queues: the scan starts over after it.
            (void)enter(state, std::move(waiter.request), waiter.completion);
            admitted = true;
        }
    }
    state->admittingWaiters = false;
    startDrain(state);
}

void wait(const StatePtr& state, Request request, int rank, const SharedResult<void>& completion) {
    const auto id = state->nextWaiter++;
    const auto slot = static_cast<std::size_t>(rank);
    auto& waiter = state->waiters[slot].emplace(id, detail::TransmissionWaiter{std::move(request), completion, 0})
                       .first->second;
    ++state->waiting;
    ++state->waitingByPriority[static_cast<std::size_t>(waiter.request.priority)];
    if (waiter.request.scope) {
        std::weak_ptr<State> weakState = state;
        waiter.listener = waiter.request.scope->addListener([weakState, slot, id] {
            const auto locked = weakState.lock();
            if (!locked) return;
            const auto found = locked->waiters[slot].find(id);
            if (found == locked->waiters[slot].end()) return;
            const SharedResult<void> retired = found->second.completion;
            --locked->waitingByPriority[static_cast<std::size_t>(found->second.request.priority)];
            locked->waiters[slot].erase(found);
            --locked->waiting;
            retired.fail(std::make_exception_ptr(StateError(kPurposeRetired)));
        });
    }
}

QCoro::Task<bool> writeOnce(TransmissionScheduler::Write write) {
    co_await write();
    co_return true;
}

TransmissionScheduler::Step stepOf(TransmissionScheduler::Write write) {
    return [write = std::move(write)] { return writeOnce(write); };
}

}  // namespace

TransmissionScheduler::TransmissionScheduler(std::int64_t budget, std::int64_t reservation, BeforeStep beforeStep)
    : m_state(std::make_shared<detail::TransmissionSchedulerState>()) {
    if (reservation <= 0 || budget < 0 || reservation > budget / 5) throw ArgumentError(kInsufficientReservations);
    m_state->budget = budget;
    m_state->reservation = reservation;
    m_state->beforeStep = std::move(beforeStep);
}

TransmissionScheduler::~TransmissionScheduler() { closeState(*m_state, nullptr); }

SharedResult<void> TransmissionScheduler::schedule(std::int64_t size, TransmissionPriority priority, Step step,
                                                   TransmissionDomain domain,
                                                   std::shared_ptr<TransmissionScope> scope,
                                                   std::function<void()> onAdmitted) {
    const int rank = rankOf(priority, domain);
    try {
        checkSizeAndRank(*m_state, size, rank, domain);
    } catch (...) {
        return SharedResult<void>::failed(std::current_exception());
    }
    SharedResult<void> completion;
    Request request{priority, domain, size, std::move(step), std::move(scope), std::move(onAdmitted)};
    if (m_state->closed) {
        completion.fail(std::make_exception_ptr(StateError(kLinkClosed)));
    } else if (request.scope && request.scope->isRetired()) {
        completion.fail(std::make_exception_ptr(StateError(kPurposeRetired)));
    } else if (admits(*m_state, rank, size)) {
        admit(m_state, std::move(request), completion);
    } else {
        wait(m_state, std::move(request), rank, completion);
    }
    return completion;
}

SharedResult<void> TransmissionScheduler::send(std::int64_t size, TransmissionPriority priority, Write write,
                                               TransmissionDomain domain,
                                               std::shared_ptr<TransmissionScope> scope) {
    return schedule(size, priority, stepOf(std::move(write)), domain, std::move(scope));
}

std::optional<SharedResult<void>> TransmissionScheduler::trySend(std::int64_t size, TransmissionPriority priority,
                                                                 std::shared_ptr<TransmissionScope> scope,
                                                                 Write write) {
    const auto domain = TransmissionDomain::bitchat;
    const int rank = rankOf(priority, domain);
    checkSizeAndRank(*m_state, size, rank, domain);
    if (m_state->closed) throw StateError(kLinkClosed);
    if (scope && scope->isRetired()) throw StateError(kPurposeRetired);
    if (!admits(*m_state, rank, size)) return std::nullopt;
    SharedResult<void> completion;
    admit(m_state, Request{priority, domain, size, stepOf(std::move(write)), std::move(scope), {}}, completion);
    return completion;
}

bool TransmissionScheduler::hasHigherPriority(TransmissionPriority priority) const {
    return std::any_of(m_state->inFlight.begin(), m_state->inFlight.end(), [priority](const auto& transmission) {
        return transmissionPriorityRank(transmission->priority) < transmissionPriorityRank(priority);
    });
}

void TransmissionScheduler::close(std::exception_ptr error) { closeState(*m_state, std::move(error)); }

bool TransmissionScheduler::isClosed() const { return m_state->closed; }

std::size_t TransmissionScheduler::inFlightCount() const { return m_state->inFlight.size(); }

std::int64_t TransmissionScheduler::bytesInFlight() const { return m_state->bytesInFlight; }

bool TransmissionScheduler::isIdle() const {
    return !m_state->closed && !m_state->draining && m_state->inFlight.empty() && m_state->waiting == 0;
}

}  // namespace ulvox
