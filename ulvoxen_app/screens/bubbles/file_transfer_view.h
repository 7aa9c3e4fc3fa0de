// FileTransferView: what a file bubble watches and asks of the private
// messaging: the live facts of one file (transfer state, integrity failure,
// large-file consent on either side), a signal when any of them changes,
// stopping a transfer (the peer is told) and the user's retry that asks for
// a direct connection. The graph's private message service is read through
// the adapter below; tests register their own view under this role.
#pragma once

#include <memory>
#include <string>

#include <QCoroFwd>
#include <QObject>

#include "ulvoxen_app/screens/bubbles/file_bubble_rules.h"

namespace ulvox {

class AppServices;
class PrivateMessageService;

class FileTransferView : public QObject {
    Q_OBJECT
public:
    ~FileTransferView() override = default;

    virtual FileTransferFacts facts(const std::string& uniqueId) const = 0;
    virtual QCoro::Task<void> cancelFile(std::string uniqueId) = 0;
    // A user-initiated retry of the message.
    virtual QCoro::Task<void> retryMessage(Message message, bool resendExpired) = 0;
    virtual QCoro::Task<bool> isDeferredTextExpired(Message message) = 0;
    virtual QCoro::Task<void> acceptLargeFile(std::string uniqueId) = 0;

Q_SIGNALS:
    // Any transfer state, integrity failure or consent mark changed.
    void changed();
};

// The view registered in the graph, else one over its private message
// service, else none.
std::shared_ptr<FileTransferView> fileTransferViewOf(AppServices& services);

}  // namespace ulvox
