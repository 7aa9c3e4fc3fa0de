// Stand-ins for the safety services until they land: the answering of
// notifications and the file-access revocation hook the transport calls.
// They send, store and schedule nothing; holds around an erasure simply run
// the erasure.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/transport_service/ports/file_revocation_ports.h"
#include "ulvoxen_app/transport_service/ports/notification_action_ports.h"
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

// FIXME: stand-ins until the safety services bring the notification action
// executor and the action service: actions are refused, nothing is fetched
// or reported, and erasures simply run. The journey reminders are left to
// the composition root.
NotificationActionBuilders standinNotificationActionBuilders();

}  // namespace ulvox
