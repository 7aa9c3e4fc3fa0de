// Cancellation sources and tokens: callbacks run synchronously, once.
#include "ulvox_async/cancellation.h"

#include <map>
#include <utility>
#include <vector>

namespace ulvox {

namespace detail {
struct CancellationState {
    bool cancelled = false;
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
};
}  // namespace detail

CancellationToken::Registration::Registration(std::weak_ptr<detail::CancellationState> state,
                                              std::uint64_t id)
    : m_state(std::move(state)), m_id(id) {}

CancellationToken::Registration::Registration(Registration&& other) noexcept
    : m_state(std::move(other.m_state)), m_id(std::exchange(other.m_id, 0)) {}

CancellationToken::Registration& CancellationToken::Registration::operator=(
    Registration&& other) noexcept {
    if (this != &other) {
        reset();
        m_state = std::move(other.m_state);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

CancellationToken::Registration::~Registration() { reset(); }

void CancellationToken::Registration::reset() {
    if (m_id == 0) return;
    if (auto state = m_state.lock()) state->callbacks.erase(m_id);
    m_id = 0;
    m_state.reset();
}

CancellationToken::CancellationToken(std::shared_ptr<detail::CancellationState> state)
    : m_state(std::move(state)) {}

bool CancellationToken::isCancelled() const { return m_state && m_state->cancelled; }

void CancellationToken::throwIfCancelled() const {
    if (isCancelled()) throw OperationCancelled();
}

CancellationToken::Registration CancellationToken::onCancel(std::function<void()> callback) const {
    if (!m_state) return {};
    if (m_state->cancelled) {
        callback();
        return {};
    }
    const auto id = m_state->nextId++;
    m_state->callbacks.emplace(id, std::move(callback));
    return Registration(m_state, id);
}

CancellationSource::CancellationSource() : m_state(std::make_shared<detail::CancellationState>()) {}

CancellationToken CancellationSource::token() const { return CancellationToken(m_state); }

bool CancellationSource::isCancelled() const { return m_state->cancelled; }

void CancellationSource::cancel() {
    // A callback may destroy this source; the state lives on until the end.
    const auto state = m_state;
    if (state->cancelled) return;
    state->cancelled = true;
    // Callbacks resume coroutines that may register or unregister others, so
    // take them out first; anything registered from now on runs at once.
    auto callbacks = std::exchange(state->callbacks, {});
    for (auto& [id, callback] : callbacks) callback();
}

}  // namespace ulvox
