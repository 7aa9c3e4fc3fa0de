// PortableFileSending: the sending half of the file road, over the road's
// shared state (PrivateFiles). It binds the neighbours that sending reaches
// (the transport's file members, the media preparation, the attachment
// store, the stream and transfer control) and owns the companions: the
// routines the whole road shares, the retry schedule, the admission of new
// files and the attempts with their resume passes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/messaging/files/expired_file_resend.h"
#include "ulvoxen_app/messaging/files/file_retry_schedule.h"
#include "ulvoxen_app/messaging/files/portable_file_admission.h"
#include "ulvoxen_app/messaging/files/portable_file_attempt.h"
#include "ulvoxen_app/messaging/files/portable_file_ports.h"
#include "ulvoxen_app/messaging/files/portable_file_routines.h"
#include "ulvoxen_app/messaging/files/private_files.h"

namespace ulvox {

class AttachmentStore;
class PrivateTexts;
struct PrivateTextHooks;
class TimerFactory;
enum class LogLevel : std::uint8_t;

class PortableFileSending {
public:
    // What callbacks that may outlive the sending half hold: the owner while
    // it lives, null after.
    struct Life {
        PortableFileSending* owner = nullptr;
    };

    PortableFileSending(PrivateFiles& files, TimerFactory& timers);
    ~PortableFileSending();
    PortableFileSending(const PortableFileSending&) = delete;
    PortableFileSending& operator=(const PortableFileSending&) = delete;

    // Replaces the collaborators; missing members take their inert
    // defaults. Called before the service starts.
    void bind(PortableFileCollaborators collaborators);
    // Fills the texts' hooks that this half answers (the file-peer
    // permission, a retry's attempt, the resume pass, the resend of an
    // expired deferred file) where none was given.
    void serveTextHooks(PrivateTextHooks& hooks);

    PrivateFiles& files() { return m_files; }
    PrivateFileFrame& service() { return m_files.service(); }
    PrivateTexts& texts();
    const PortableFileCollaborators& collaborators() const { return m_collaborators; }
    const PortableFileTransport& transport() const { return m_collaborators.transport; }
    const PortableFileRoadHooks& road() const { return m_collaborators.road; }
    // StateError "Attachment storage unavailable" without a store.
    AttachmentStore& attachments() const;
    TimerFactory& timers() { return m_timers; }
    std::shared_ptr<Life> life() const { return m_life; }

    ProtocolTime now();
    bool closed();
    bool contactsRestricted();
    void log(LogLevel level, const std::string& text);
    // Runs `work` as the service's tracked work without waiting for it;
    // its failure is logged after `failure`.
    void startOwned(std::string failure, std::function<QCoro::Task<void>()> work);

    PortableFileRoutines& routines() { return m_routines; }
    FileRetrySchedule& schedule() { return m_schedule; }
    PortableFileAdmission& admission() { return m_admission; }
    PortableFileAttempt& attempts() { return m_attempts; }
    ExpiredFileResend& expiredFiles() { return m_expiredFiles; }

private:
    PrivateFiles& m_files;
    TimerFactory& m_timers;
    PortableFileCollaborators m_collaborators;
    std::shared_ptr<Life> m_life = std::make_shared<Life>();
    PortableFileRoutines m_routines{*this};
    FileRetrySchedule m_schedule{*this};
    PortableFileAdmission m_admission{*this};
    PortableFileAttempt m_attempts{*this};
    ExpiredFileResend m_expiredFiles{*this};
};

}  // namespace ulvox
