// The currency check that the gathering invitation and both pairings share:
// once retired, always retired; a check that calls back into its own object
// answers false instead of recursing; a failed check or an exception inside
// it retires the object (the exception passes on).
#pragma once

#include <utility>

namespace ulvox {

class GatheringCurrency {
public:
    bool retired() const { return m_retired; }
    void retire() { m_retired = true; }

    // `checks` answers whether the object may go on.
    template <typename Checks>
    bool check(Checks&& checks) {
        if (m_retired || m_checking) return false;
        m_checking = true;
        try {
            if (!std::forward<Checks>(checks)()) m_retired = true;
        } catch (...) {
            m_retired = true;
            m_checking = false;
            throw;
        }
        m_checking = false;
        return !m_retired;
    }

private:
    bool m_retired = false;
    bool m_checking = false;
};

}  // namespace ulvox
