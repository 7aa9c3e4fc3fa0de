// The file-access revocation hook: called with a contact's device identifier
// when that contact's file access is revoked (pairing reset, contact replaced
// from a pairing). The service graph sets it to the message service's
// revocation of the contact's incoming files and routes the transport's file
// side through it; the notification actions wrap it.
#pragma once

#include <functional>
#include <string>

#include <QCoroFwd>

namespace ulvox {

class FileAccessRevocation {
public:
    using Hook = std::function<QCoro::Task<void>(std::string contactId)>;

    virtual ~FileAccessRevocation() = default;
    // The hook the transport calls now; empty when none is set.
    virtual Hook revocationHook() const = 0;
    virtual void setRevocationHook(Hook hook) = 0;
};

}  // namespace ulvox
