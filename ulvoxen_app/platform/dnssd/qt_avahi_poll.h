// QtAvahiPoll: Avahi's event-loop abstraction (AvahiPoll) over the Qt event
// loop, with QSocketNotifier for its file descriptors and QTimer for its
// timeouts, so the Avahi client runs on the application's one thread
// without a thread or a loop of its own. Publishing and browsing share it.
#pragma once

#include <memory>

struct AvahiPoll;

namespace ulvox {

class QtAvahiPoll {
public:
    QtAvahiPoll();
    QtAvahiPoll(const QtAvahiPoll&) = delete;
    QtAvahiPoll& operator=(const QtAvahiPoll&) = delete;
    // Every watch and timeout must have been freed first (by freeing the
    // Avahi client that made them).
    ~QtAvahiPoll();

    const AvahiPoll* api() const;

private:
    std::unique_ptr<AvahiPoll> m_api;
};

}  // namespace ulvox
