/*
 * Answers each question from state shared by the copies, asking the condition only while unlatched
 * and latching shut on anything but a plain true.
 */
#include "ulvox_async/latched_gate.h"

#include <exception>

#include "ulvox_async/async_log.h"

namespace ulvox {

LatchedGate::LatchedGate() : m_state(std::make_shared<State>()) { m_state->latched = true; }

LatchedGate::LatchedGate(std::function<bool()> condition, std::string name) : m_state(std::make_shared<State>()) {
    m_state->condition = std::move(condition);
    m_state->name = std::move(name);
    // An empty function latches the gate at once, so the call operator never reaches an empty
    // condition.
    m_state->latched = !m_state->condition;
}

bool LatchedGate::isOpen() const { return !m_state->latched; }

void LatchedGate::close() const {
    m_state->latched = true;
    m_state->condition = nullptr;
}

bool LatchedGate::operator()() const {
    State& state = *m_state;
    if (state.latched) return false;
    if (state.asking) {
        qCWarning(lcAsync) << "gate" << state.name.c_str() << "closed: asked from inside its own condition";
        close();
        return false;
    }
    // Marks the condition as running, so a question it puts to any copy is refused instead of
    // recursing.
    state.asking = true;
    bool open = false;
    try {
        open = state.condition();
    } catch (...) {
        qCWarning(lcAsync) << "gate" << state.name.c_str()
                           << "closed by its condition's failure:" << describeException(std::current_exception()).c_str();
        open = false;
    }
    state.asking = false;
    // The condition may have closed the gate itself, or asked it again.
    if (!open || state.latched) {
        // A condition that asked its own gate lands here even if it returned true, so the outer
        // caller gets false too.
        close();
        return false;
    }
    return true;
}

}  // namespace ulvox
