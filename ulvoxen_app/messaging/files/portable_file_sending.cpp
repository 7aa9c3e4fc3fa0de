/*
 * Holds the sending half together: the companions are built on this object and reach the service,
 * the clock, the log and the bound collaborators through it. The text hooks come the other way,
 * through a shared Life record whose owner pointer is cleared on destruction, so a hook called
 * later does nothing or answers false. startOwned hands background work to the service, which
 * tracks it.
 */
#include "ulvoxen_app/messaging/files/portable_file_sending.h"

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/messaging/files/private_file_frame.h"
#include "ulvoxen_app/messaging/private_text_ports.h"
#include "ulvoxen_app/messaging/private_texts.h"

namespace ulvox {

// The companions are constructed from *this before this body runs, so their constructors cannot
// count on life->owner or on filled collaborators.
PortableFileSending::PortableFileSending(PrivateFiles& files, TimerFactory& timers) : m_files(files), m_timers(timers) {
    m_life->owner = this;
    m_collaborators.fillDefaults();
}

// The owner is cleared first, so the hooks are already inert while the schedule stops; the
// companions are destroyed only after this body.
PortableFileSending::~PortableFileSending() {
    m_life->owner = nullptr;
    m_schedule.stop();
}

// Nothing is merged with an earlier set: a member missing from the new one gets its default, not
// its previous value.
void PortableFileSending::bind(PortableFileCollaborators collaborators) {
    m_collaborators = std::move(collaborators);
    m_collaborators.fillDefaults();
}

void PortableFileSending::serveTextHooks(PrivateTextHooks& hooks) {
    if (!hooks.filePeerPermitted) {
        hooks.filePeerPermitted = [life = m_life](const std::string& peer) {
            return life->owner != nullptr && life->owner->routines().filePeerAllowed(peer);
        };
    }
    if (!hooks.attemptPortableFile) {
        hooks.attemptPortableFile = [life = m_life](Message message, bool userInitiated) -> QCoro::Task<void> {
            // The owner is tested once, before the first suspension; nothing after the await
            // touches it.
            if (!life->owner) co_return;
            PortableFileAttempt::Options options;
            options.userInitiated = userInitiated;
            auto attempting = life->owner->attempts().attemptPortableFile(std::move(message), std::move(options));
            co_await std::move(attempting);
        };
    }
    if (!hooks.resendExpiredFile) {
        hooks.resendExpiredFile = [life = m_life](Message message) -> QCoro::Task<void> {
            if (!life->owner) co_return;
            auto resending = life->owner->expiredFiles().resendExpiredFile(std::move(message));
            co_await std::move(resending);
        };
    }
    if (!hooks.resumeFileTransfers) {
        hooks.resumeFileTransfers = [life = m_life](std::optional<std::string> peer) -> QCoro::Task<void> {
            if (!life->owner) co_return;
            auto resuming = life->owner->attempts().resumeFileTransfers(std::move(peer));
            co_await std::move(resuming);
        };
    }
}

PrivateTexts& PortableFileSending::texts() { return service().texts(); }

AttachmentStore& PortableFileSending::attachments() const {
    if (!m_collaborators.attachments) throw StateError("Attachment storage unavailable");
    return *m_collaborators.attachments;
}

ProtocolTime PortableFileSending::now() { return texts().collaborators().protocolNow(); }

bool PortableFileSending::closed() { return service().isClosed(); }

bool PortableFileSending::contactsRestricted() { return texts().collaborators().contactsRestricted(); }

void PortableFileSending::log(LogLevel level, const std::string& text) { texts().log(level, text); }

// failure is copied into the task because the refusal below needs it too. A std::exception from
// work ends in the log at warning level, and a refusal to take the work is logged at debug level.
void PortableFileSending::startOwned(std::string failure, std::function<QCoro::Task<void>()> work) {
    auto guarded = [this, failure, work = std::move(work)]() -> QCoro::Task<void> {
        try {
            auto running = work();
            co_await std::move(running);
        } catch (const std::exception& error) {
            log(LogLevel::warning, failure + error.what());
        }
    };
    const auto started = service().ownIncoming(std::move(guarded));
    if (started.isFailed()) log(LogLevel::debug, failure + MessageWorkTracker::kClosed);
}

}  // namespace ulvox
