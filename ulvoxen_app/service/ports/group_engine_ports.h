// What the application core asks of the private group engine. The engine
// itself lives with the transport; these are the calls the core makes.
#pragma once

#include <QCoroFwd>

namespace ulvox {

class PrivateGroupEngine {
public:
    virtual ~PrivateGroupEngine() = default;

    // Clears all group history (posts, receipts, reactions, announcement
    // proposals) in one change of the engine.
    virtual QCoro::Task<void> clearHistory() = 0;
};

}  // namespace ulvox
