// Stand-ins for the media services of subsystems that have not landed yet:
// the local-media indicators of the monitor runtimes.
#pragma once

#include <memory>

#include <QCoroFwd>

#include "ulvoxen_app/kernel/app_lifecycle.h"

namespace ulvox {

class AppServices;

// FIXME: stand-in until the monitor runtimes bring the local-media
// indicators over the channel "fr.korvaldi.ulvoxen/local_media"; it installs
// no handler.
class LocalMediaIndicators {
public:
    static constexpr const char* kChannel = "fr.korvaldi.ulvoxen/local_media";

    // Installs the channel handler once.
    void initialize() { m_initialized = true; }
    void dispose() { m_disposed = true; }

    bool initialized() const { return m_initialized; }
    bool disposed() const { return m_disposed; }

private:
    bool m_initialized = false;
    bool m_disposed = false;
};

}  // namespace ulvox
