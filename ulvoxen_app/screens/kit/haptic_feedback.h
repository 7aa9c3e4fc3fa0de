// The selection tick a choice gives under the finger. This build runs on
// desktops, which have no haptic engine: the feedback does nothing but count
// what was asked of it, so that a test can see a choice asked for it. Asking
// never fails, so no caller needs to guard it.
#pragma once

namespace ulvox {

class HapticFeedback {
public:
    // The process's one feedback.
    static HapticFeedback& shared();

    void selectionClick() noexcept { ++m_selections; }
    int selections() const noexcept { return m_selections; }
    void resetCount() noexcept { m_selections = 0; }

private:
    int m_selections = 0;
};

}  // namespace ulvox
