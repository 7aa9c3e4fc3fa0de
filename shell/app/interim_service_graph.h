// The service graph this executable builds until the full graph is joined
// in: the services the root screen decides on (loading, the opened history,
// the age gate, the community rules, contact access and the login
// controller), built in the full graph's order.
// FIXME: replaced by the application's full service graph once it lands;
// the shell then passes that builder to the bootstrap instead.
#pragma once

#include <functional>

#include <QCoroFwd>

#include "ulvoxen_app/app/bootstrap.h"

namespace ulvox {

class TimerFactory;

// A builder for Bootstrap::Environment::initializeServices over the timers,
// which must outlive every graph.
Bootstrap::InitializeServices interimServiceGraph(TimerFactory& timers);

}  // namespace ulvox
