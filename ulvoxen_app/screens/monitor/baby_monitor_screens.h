// The baby monitor screen as the conversation menu opens it: the entry is
// asked first (a contact without a verified identity gets the unavailable
// notice and no page), then the screen is pushed on the navigator of the
// mounted screens with the graph's BabyMonitorFeaturePort. Back leaves
// through the screen, which releases its session before the route pops;
// the application's life cycle, a route over the screen and the content's
// visibility reach it.
#pragma once

#include <string>

#include <QCoroFwd>
#include <QString>

namespace ulvox {

class AppServices;

// The menu entry may be offered for the contact now: the graph has the
// port and its entry check holds.
bool babyMonitorEntryOffered(AppServices& services, const std::string& peerId);

// Pushes the screen and completes when it closed; the unavailable notice
// instead when the entry does not hold, and nothing without screens.
QCoro::Task<void> showBabyMonitorScreen(AppServices& services, QString peerName, QString peerId);
// The same, started and owned by the graph's screens.
void showBabyMonitor(AppServices& services, QString peerName, QString peerId);

}  // namespace ulvox
