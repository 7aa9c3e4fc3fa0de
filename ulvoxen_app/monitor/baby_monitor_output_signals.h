// BabyMonitorOutputSignals: the signals of the two outputs that play sound
// on the monitor at the listener's wish, return voice (purpose 64) and
// calming sound (purpose 128). They travel over the output port (a direct
// LAN session) in their own sequence space with their own replay window;
// a set lives for one reserved output port and starts again at 0 with the
// next one. A signal that changes an output must also rise above the last
// accepted change of its purpose, so a late acknowledgement never
// overturns a newer one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "ulvox_protocol/media/baby_monitor_link.h"
#include "ulvox_protocol/media/baby_monitor_signal.h"
#include "ulvoxen_app/monitor/baby_monitor_control.h"

namespace ulvox {

class BabyMonitorOutputSignals {
public:
    // The window's ArgumentError "Invalid monitor replay scope".
    BabyMonitorOutputSignals(std::int64_t capabilities, std::function<bool()> isCurrent, std::string peer,
                             std::function<std::optional<std::int64_t>()> remoteCapabilities, BabyMonitorRole role,
                             std::string session);

    bool supports(int purpose);
    // The next outgoing signal, or none when refused; a signal that breaks
    // a rule raises its format error.
    std::optional<BabyMonitorSignal> next(BabyMonitorMethod method, const std::string& activity,
                                          std::optional<std::string> mid = {},
                                          std::optional<BabyMonitorState> state = {},
                                          std::optional<std::string> text = {});
    bool receive(const std::string& peer, const BabyMonitorSignal& signal);
    void retire();

    bool retired() const { return m_retired; }
    std::int64_t nextSequence() const { return m_nextSequence; }

private:
    bool current();
    static bool allowedSender(BabyMonitorMethod method, BabyMonitorRole role);

    std::int64_t m_capabilities;
    std::function<bool()> m_isCurrent;
    std::string m_peer;
    std::function<std::optional<std::int64_t>()> m_remoteCapabilities;
    BabyMonitorRole m_role;
    std::string m_session;
    std::int64_t m_nextSequence = 0;
    bool m_retired = false;
    std::map<int, std::int64_t> m_lastOutputSequence;
    BabyMonitorSignalWindow m_window;
};

}  // namespace ulvox
