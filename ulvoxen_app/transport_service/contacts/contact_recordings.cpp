/*
 * Drives the recording of one peer through the session's stage, confirm and then bind or replace
 * steps, and retires the session's recording afterwards. A single predicate, built first from
 * captured values and the hooks, is handed to each step before retirement, so a block, decline or
 * raised generation can be noticed midway. The state and hooks are shared by reference with the
 * rest of the transport, so the predicate's answer can change between two awaits. The introduction
 * status is a separate, read-only query over the same hooks.
 */
#include "ulvoxen_app/transport_service/contacts/contact_recordings.h"

#include <exception>
#include <utility>

#include "ulvoxen_app/contact_book/book/contact_book_ports.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"

namespace ulvox::transport {

QCoro::Task<void> ContactRecordings::admitContactRecording(RecordingSession& session,
                                                           ContactRecordingRequest request) {
    const std::string contactId = session.contactId();
    const void* key = session.key();
    // The checks only read values captured now: the discovery identity may
    // keep them after the session is gone.
    const std::function<bool()> presentation = request.presentation;
    std::function<bool()> visible = [this, presentation, contactId] {
        return presentation && presentation() && !m_hooks.blocked(contactId);
    };
    // A renewal compares with its change's generations as they stand: the
    // contact book raises them together with the contact's as it replaces
    // the contact, and the recording must outlive that step.
    const auto change = request.identityChange;
    const std::uint64_t contactGeneration = request.contactGeneration;
    const std::uint64_t verificationGeneration = request.verificationGeneration;
    const bool inPerson = request.inPerson;
    // Besides the captured values this holds the object itself, so the recordings must outlive any
    // copy a step keeps.
    std::function<bool()> current = [this, visible, key, contactId, change, contactGeneration, verificationGeneration,
                                     admission = request.admission, inPerson] {
        if (!visible() || m_hooks.declined(key)) return false;
        // Example: a request made at contact generation 4 turns stale once the contact stands at
        // 5. With an identity change both sides move from 4 to 5 together, so they still match.
        if (m_state.contactGeneration(contactId) != (change ? change->contactGeneration : contactGeneration) ||
            m_state.verificationGeneration(contactId) !=
                (change ? change->verificationGeneration : verificationGeneration)) {
            return false;
        }
        if (admission && !admission()) return false;
        // While contacts are restricted, an in-person recording passes without being a permitted
        // contact; any other needs the permission.
        return !m_hooks.contactsRestricted() || inPerson || m_hooks.contactPermitted(contactId);
    };

    const auto pending = m_hooks.pairingRequest(request.requestKey);
    if (pending && pending->deviceId && pending->outgoing && !pending->wave && current()) {
        const std::string deviceId = *pending->deviceId;
        // The confirmation gets the visibility check rather than the full one, so a raised
        // generation does not hide it; blocking the contact or its device does.
        m_hooks.showContactConfirmation(contactId, deviceId, session.connectionId(), pending->name,
                                        [this, visible, deviceId] { return visible() && !m_hooks.blocked(deviceId); });
    }

    // A handler cannot contain co_await, so the error is held until the retirement has been
    // awaited.
    std::exception_ptr failure;
    try {
        auto recording = record(session, request, current);
        co_await recording;
    } catch (...) {
        failure = std::current_exception();
    }
    auto retiring = session.retire();
    co_await retiring;
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> ContactRecordings::record(RecordingSession& session, const ContactRecordingRequest& request,
                                            std::function<bool()> current) {
    // The first argument lets a new contact be staged as temporary; for an identity change it is
    // false.
    auto staging = session.stage(!request.identityChange, current);
    co_await staging;
    auto confirming = session.confirm(current);
    co_await confirming;
    if (!request.identityChange) {
        auto binding = session.bind(request.inPerson, request.consentGestureAt, current);
        co_await binding;
        co_return;
    }
    const bool verified = request.inPerson && session.inPersonCodeApproved();
    auto replacing = session.replace(request.identityChange, verified, request.consentGestureAt, current);
    co_await replacing;
}

std::optional<IntroductionStatus> ContactRecordings::presentationFor(const std::string& contactId) const {
    (void)m_hooks.introductionRevision();
    if (!m_hooks.introductionsCurrent() || !m_hooks.hasConversationConsent(contactId)) return std::nullopt;
    return m_hooks.introductionPresentation(contactId);
}

}  // namespace ulvox::transport
