/*
 * Implements the content that serves nothing: both loads answer none, while preparing still
 * enforces one invitation per content and refuses once retired or closed.
 */
#include "ulvoxen_app/app_invitations/app_sharing_content.h"

#include <QCoroTask>
#include <QUrl>

#include "ulvox_protocol/errors.h"

namespace ulvox {

AppSharingContent::~AppSharingContent() = default;

QCoro::Task<std::optional<LanContent>> NoAppSharingContent::load(QUrl) { co_return std::nullopt; }

QCoro::Task<std::optional<LanStreamContent>> NoAppSharingContent::loadStream(QUrl) { co_return std::nullopt; }

QCoro::Task<void> NoAppSharingContent::prepare(std::shared_ptr<AppInvitation> invitation, std::function<bool()>) {
    // An expired invitation locks to null and so differs from a live one: content once prepared is
    // not passed on.
    if (m_hasPrepared && m_prepared.lock() != invitation) throw StateError(kApplicationSharingAlreadyOwned);
    if (m_retired || m_closed) throw StateError(kApplicationSharingAlreadyOwned);
    m_prepared = invitation;
    m_hasPrepared = true;
    co_return;
}

QCoro::Task<void> NoAppSharingContent::close() {
    m_retired = true;
    m_closed = true;
    co_return;
}

}  // namespace ulvox
