// SocialProfileAction: the single-use admission token of one user gesture.
// The screen gives it a check (typically: still mounted, same generation);
// the operation it admits claims it once at its start and asks `current`
// again while it works. A false answer or an exception of the check retires
// the token for good.
#pragma once

#include <functional>
#include <utility>

namespace ulvox {

class SocialProfileAction {
public:
    explicit SocialProfileAction(std::function<bool()> check) : m_check(std::move(check)) {}
    SocialProfileAction(const SocialProfileAction&) = delete;
    SocialProfileAction& operator=(const SocialProfileAction&) = delete;

    bool current() {
        if (m_retired) return false;
        bool answer = false;
        try {
            answer = m_check && m_check();
        } catch (...) {
            // The check's failure is its answer: the gesture is over.
            answer = false;
        }
        if (!answer) m_retired = true;
        return answer;
    }

    // True exactly once: when not claimed before and current.
    bool claim() {
        if (m_claimed || !current()) return false;
        m_claimed = true;
        return true;
    }

    void retire() { m_retired = true; }
    bool retired() const { return m_retired; }
    bool claimed() const { return m_claimed; }

private:
    std::function<bool()> m_check;
    bool m_retired = false;
    bool m_claimed = false;
};

}  // namespace ulvox
