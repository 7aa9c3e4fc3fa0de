// The browser monitor screen as the settings tab opens it: pushed on the
// navigator of the mounted screens with the graph's BrowserMonitorReserver.
// Back leaves through the screen, which stops the session before the route
// pops; the application's life cycle and a route over the screen reach it.
#pragma once

#include <QCoroFwd>

namespace ulvox {

class AppServices;

// Pushes the screen and completes when it closed. Nothing is pushed
// without screens or without a reserver in the graph.
QCoro::Task<void> showBrowserMonitorScreen(AppServices& services);
// The same, started and owned by the graph's screens.
void showBrowserMonitor(AppServices& services);

}  // namespace ulvox
