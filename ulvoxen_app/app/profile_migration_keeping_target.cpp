/*
 * Wraps another profile target and saves or clears the receiver's transfer records around its
 * calls. On seal and binding the save is awaited first and the wrapped target called second, so a
 * failed save ends the step before that target hears of it. Completion runs the other way round:
 * the wrapped target finishes, then the records go. Identity and contact installs pass straight
 * through, and the guard is handed on unchecked in each step.
 */
#include "ulvoxen_app/app/profile_migration_keeping_target.h"

#include <utility>

#include <QCoroTask>
#include <QDebug>

namespace ulvox {

QCoro::Task<void> ProfileMigrationKeepingTarget::sealed(const ProfileMigrationOffer& offer, ProfileMigrationGuard guard) {
    {
        auto keeping = m_transfer->keepSealed(*m_endpoint, offer);
        co_await keeping;
    }
    // The offer is used again after the first await, so the caller's object must outlive the whole
    // task.
    auto telling = m_target->sealed(offer, std::move(guard));
    co_await telling;
}

QCoro::Task<void> ProfileMigrationKeepingTarget::receiving(const ProfileMigrationBinding& binding,
                                                           ProfileMigrationGuard guard) {
    {
        auto keeping = m_transfer->keepReceiving(*m_endpoint, binding);
        co_await keeping;
    }
    auto marking = m_target->receiving(binding, std::move(guard));
    co_await marking;
}

QCoro::Task<void> ProfileMigrationKeepingTarget::installIdentity(const MeshIdentity& identity, std::string deviceId,
                                                                 std::string nickname, ProfileMigrationGuard guard) {
    auto installing = m_target->installIdentity(identity, std::move(deviceId), std::move(nickname), std::move(guard));
    co_await installing;
}

QCoro::Task<void> ProfileMigrationKeepingTarget::installContact(const ProfileMigrationContact& contact,
                                                                ProfileMigrationGuard guard) {
    auto installing = m_target->installContact(contact, std::move(guard));
    co_await installing;
}

QCoro::Task<void> ProfileMigrationKeepingTarget::completed(ProfileMigrationGuard guard) {
    {
        // A throw here skips the removal below, so the records stay kept.
        auto completing = m_target->completed(std::move(guard));
        co_await completing;
    }
    // Ordinary now: what is left after a stop here goes at the next start.
    try {
        auto forgetting = m_transfer->forgetReceiving();
        co_await forgetting;
    } catch (const std::exception& error) {
        qWarning() << "Kept profile transfer not removed:" << error.what();
    }
}

}  // namespace ulvox
