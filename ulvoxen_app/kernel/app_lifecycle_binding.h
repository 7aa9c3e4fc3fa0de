// The application's life-cycle state as the screens and the lock see it
// (detached, resumed, inactive, hidden, paused) and the one process-wide
// binding that holds it. The Qt layer feeds it from the application and
// window states; tests set it directly.
#pragma once

#include <optional>

#include <QObject>

namespace ulvox {

enum class AppLifecycleState { detached, resumed, inactive, hidden, paused };

const char* appLifecycleStateName(AppLifecycleState state);

class AppLifecycleBinding : public QObject {
    Q_OBJECT
public:
    // The process-wide binding, created on first use on the calling thread.
    static AppLifecycleBinding& instance();

    // Nothing until the first state was reported.
    std::optional<AppLifecycleState> state() const { return m_state; }
    bool isResumed() const { return m_state == AppLifecycleState::resumed; }

    // Emits stateChanged when the state differs from the current one.
    void setState(AppLifecycleState state);
    // Back to "no state known yet", without a signal (tests).
    void reset() { m_state.reset(); }

Q_SIGNALS:
    void stateChanged(ulvox::AppLifecycleState state);

private:
    AppLifecycleBinding() = default;

    std::optional<AppLifecycleState> m_state;
};

}  // namespace ulvox
