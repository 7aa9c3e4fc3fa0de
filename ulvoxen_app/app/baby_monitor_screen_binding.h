// The baby monitor screen's port over the application: the conversation
// menu's entry and each session's installation go through the graph's
// BabyMonitorInstaller; the listener's picture is drawn by the desktop's
// WebRTC renderer; the recordings are the graph's store.
#pragma once

#include <memory>

namespace ulvox {

class AppServices;
class BabyMonitorFeaturePort;
class TimerFactory;

std::shared_ptr<BabyMonitorFeaturePort> babyMonitorScreenPort(TimerFactory& timers);

// Registers that port, so that the conversation menu offers the screen.
void registerBabyMonitorScreen(AppServices& services, TimerFactory& timers);

}  // namespace ulvox
