// Stand-in for the file-access revocation hook the transport calls, until
// the transport service holds its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/transport_service/ports/file_revocation_ports.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"

namespace ulvox {

// FIXME: stand-in until the transport service holds its own replaceable
// file-access revocation hook.
class StandinFileAccessRevocation final : public FileAccessRevocation {
public:
    Hook revocationHook() const override { return m_hook; }
    void setRevocationHook(Hook hook) override { m_hook = std::move(hook); }

private:
    Hook m_hook;
};

}  // namespace ulvox
