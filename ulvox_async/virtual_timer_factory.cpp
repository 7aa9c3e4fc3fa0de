// Virtual timers: due-order firing and settling the event loop between firings.
#include "ulvox_async/virtual_timer_factory.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>

#include "ulvox_async/async_log.h"

namespace ulvox {

namespace {
// Simulates time with a shared state that holds the current instant and a list of the existing
// timers. Timers enter themselves in that list and, when started, note a due time and a sequence
// number. advance() repeatedly picks the earliest active timer, moves the clock to it, fires it
// and lets the event loop run dry before looking again. The factory, its timers and the clock
// sources share ownership of the state, so none of them depends on the factory staying alive.
class VirtualTimer;
}

namespace detail {
struct VirtualClockState {
    std::chrono::milliseconds now{0};
    // Handed out at every start, so it orders timers that are due at the same instant.
    std::uint64_t nextSequence = 1;
    // Not owning: a timer adds itself on construction and removes itself on destruction, so every
    // pointer here refers to a living timer, whether active or not.
    std::vector<VirtualTimer*> timers;
};
}  // namespace detail

namespace {

class VirtualTimer final : public Timer {
public:
    VirtualTimer(std::shared_ptr<detail::VirtualClockState> state, std::chrono::milliseconds interval,
                 Mode mode)
        : Timer(interval, mode), m_state(std::move(state)) {
        m_state->timers.push_back(this);
    }

    ~VirtualTimer() override { std::erase(m_state->timers, this); }

    void start() override {
        auto step = std::max(interval(), std::chrono::milliseconds(0));
        // A zero-interval periodic timer would fire forever at one instant.
        if (mode() == Mode::periodic) step = std::max(step, std::chrono::milliseconds(1));
        m_due = m_state->now + step;
        // A restart takes a fresh number, which puts the timer behind others already due at the
        // same instant.
        m_sequence = m_state->nextSequence++;
        m_active = true;
    }
    void stop() override { m_active = false; }
    bool isActive() const override { return m_active; }

    std::chrono::milliseconds due() const { return m_due; }
    std::uint64_t sequence() const { return m_sequence; }

    void fire() {
        if (mode() == Mode::periodic) {
            // The next due time builds on the previous one and not on the current time, so a 100
            // ms timer keeps to 100, 200, 300 without drift.
            m_due += std::max(interval(), std::chrono::milliseconds(1));
            m_sequence = m_state->nextSequence++;
        } else {
            m_active = false;
        }
        // Emitted after the state is updated, so a slot that stops or restarts the timer has the
        // last word, and no member is touched afterwards should the slot destroy it.
        Q_EMIT fired();
    }

private:
    std::shared_ptr<detail::VirtualClockState> m_state;
    std::chrono::milliseconds m_due{0};
    std::uint64_t m_sequence = 0;
    bool m_active = false;
};

// Scans the whole list, since it is kept in creation order. Stopped timers are skipped, and the
// answer is null when none is active. With dues of 300, 200 and 200 ms, the 200 ms timer that was
// started first wins.
VirtualTimer* nextDueTimer(const detail::VirtualClockState& state) {
    VirtualTimer* best = nullptr;
    for (auto* timer : state.timers) {
        if (!timer->isActive()) continue;
        if (!best || timer->due() < best->due() ||
            (timer->due() == best->due() && timer->sequence() < best->sequence())) {
            best = timer;
        }
    }
    return best;
}

// Counts every event the application delivers, to tell when the loop is idle.
class EventCounter final : public QObject {
public:
    bool eventFilter(QObject*, QEvent*) override {
        ++count;
        // False lets the event go on to its receiver; the filter only counts.
        return false;
    }
    std::uint64_t count = 0;
};

}  // namespace

VirtualTimerFactory::VirtualTimerFactory() : m_state(std::make_shared<detail::VirtualClockState>()) {}

VirtualTimerFactory::~VirtualTimerFactory() = default;

std::unique_ptr<Timer> VirtualTimerFactory::createTimer(std::chrono::milliseconds interval, Timer::Mode mode) {
    return std::make_unique<VirtualTimer>(m_state, interval, mode);
}

std::chrono::milliseconds VirtualTimerFactory::now() const { return m_state->now; }

ProtocolClock::ElapsedSourceFactory VirtualTimerFactory::elapsedSources() const {
    // The clock keeps the (small) state, so it may outlive the factory; it
    // then stands still.
    auto state = m_state;
    return [state]() -> ProtocolClock::ElapsedSource {
        return [state] { return std::chrono::duration_cast<ProtocolClock::Duration>(state->now); };
    };
}

void VirtualTimerFactory::advance(std::chrono::milliseconds duration) {
    // A local copy keeps the state alive through the loop even if a slot or a resumed coroutine
    // gives up the factory.
    const auto state = m_state;
    const auto target = state->now + std::max(duration, std::chrono::milliseconds(0));
    // Work already queued runs at the old time first, so a sleep it starts is measured from there
    // and can still fall due within this advance.
    settle();
    // The search starts afresh after each firing because slots and coroutines may have started,
    // stopped or destroyed timers. A sleep of 50 ms begun at 100 ms is found at 150 ms, ahead of a
    // timer due at 200 ms.
    while (auto* timer = nextDueTimer(*state)) {
        if (timer->due() > target) break;
        state->now = std::max(state->now, timer->due());
        timer->fire();
        settle();
    }
    state->now = target;
    settle();
}

void VirtualTimerFactory::settle() {
    auto* application = QCoreApplication::instance();
    // Without an application object there is no event loop to run, so the call does nothing.
    if (!application) return;
    // Each round delivers what was posted before it; a round that delivers
    // nothing means the loop is idle. The bound only stops a livelock (a
    // zero-interval real timer, say) from hanging a test.
    constexpr int kMaxRounds = 10000;
    EventCounter counter;
    application->installEventFilter(&counter);
    int round = 0;
    for (; round < kMaxRounds; ++round) {
        // Reset each round, because the test for idleness concerns this round alone. Events posted
        // by handlers may need another round.
        counter.count = 0;
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (counter.count == 0) break;
    }
    application->removeEventFilter(&counter);
    // The two are equal only when no round was idle, as an idle round leaves the loop before the
    // increment.
    if (round == kMaxRounds) qCWarning(lcAsync) << "event loop did not settle";
}

std::size_t VirtualTimerFactory::activeTimerCount() const {
    // Timers that exist but are stopped or have expired stay in the list, so its size would be too
    // high.
    return static_cast<std::size_t>(
        std::count_if(m_state->timers.begin(), m_state->timers.end(), [](auto* timer) { return timer->isActive(); }));
}

std::optional<std::chrono::milliseconds> VirtualTimerFactory::nextDue() const {
    auto* timer = nextDueTimer(*m_state);
    if (!timer) return std::nullopt;
    // Relative to the current time: a timer due at 300 ms gives 50 ms when the clock stands at 250
    // ms.
    return timer->due() - m_state->now;
}

}  // namespace ulvox
