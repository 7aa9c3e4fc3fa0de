// LanHostTimers: a LAN host's timer factory as the connections it made may
// hold it. A frame gate or an ending connection can outlive its host (an
// upgraded session lives on after it), while the host's factory is only
// promised to outlive the host: they hold a QPointer to this object, which
// the host destroys as it goes, and once it is gone they close at once
// without timers. Internal to lan/.
#pragma once

#include <QObject>

namespace ulvox {

class TimerFactory;

class LanHostTimers final : public QObject {
public:
    explicit LanHostTimers(TimerFactory& timers) : m_timers(timers) {}

    TimerFactory& factory() const { return m_timers; }

private:
    TimerFactory& m_timers;
};

}  // namespace ulvox
