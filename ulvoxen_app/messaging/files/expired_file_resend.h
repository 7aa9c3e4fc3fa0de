// ExpiredFileResend: the user's resend of a file whose deferred delivery to
// an absent contact expired. The old deferred file is retired and the same
// prepared copy goes again as a new file message; the expired message stays
// as it is. One resend runs per unique id at a time; a second request while
// it runs returns at once.
#pragma once

#include <memory>
#include <set>
#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/model/message.h"

namespace ulvox {

class AttachmentSource;
class FileHistoryOperation;
class PortableFileSending;

class ExpiredFileResend {
public:
    // Files above this size are read in place from the store, never whole.
    static constexpr std::int64_t kWholeReadLimit = 33'554'432;

    explicit ExpiredFileResend(PortableFileSending& sending) : m_sending(sending) {}

    // Completes when the resend ended; every unmet condition ends it
    // silently. Failures of the new file's admission reach the caller.
    QCoro::Task<void> resendExpiredFile(Message message);

private:
    QCoro::Task<void> resend(Message message, FileHistoryOperation& operation);
    // The stored copy, checked against the message's size and digest; none
    // when it changed.
    QCoro::Task<std::shared_ptr<const AttachmentSource>> source(const Message& stored);

    PortableFileSending& m_sending;
    std::shared_ptr<std::set<std::string>> m_resending = std::make_shared<std::set<std::string>>();
};

}  // namespace ulvox
