/*
 * Brings the parts held by the runtime core into line with what the mode, the room and the radio
 * allow at the moment. Everything runs in one coroutine that owns a strong reference to the core,
 * so the core outlives each wait. The parts are fields of the core that other code can replace
 * during a co_await, which is why currentness is asked again after the waits and a field is reset
 * only if it still holds the part that was closed. A room feeds the persona scope, and both feed
 * the run, so a part that cannot be made also holds back those after it.
 */
#include "ulvoxen_app/bitchat/runtime/bitchat_change_loop.h"

#include <exception>

#include <QCoroTask>

#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_run.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_persona_scope.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_runtime_core.h"
#include "ulvoxen_app/links/ble/ble_mesh_transport.h"

namespace ulvox::bitchat {

namespace {

bool radioReady(BleMeshTransport* bluetooth) {
    return bluetooth != nullptr && bluetooth->isStarted() && !bluetooth->isDisposed() && bluetooth->radioReady();
}

}  // namespace

QCoro::Task<void> BitchatChangeLoop::run(std::shared_ptr<BitchatRuntimeCore> core) {
    do {
        // Cleared before any work, so that a change marked during one of the waits below is still
        // set when the loop condition reads it. Clearing it at the end of the pass would lose that
        // change.
        core->m_dirty = false;
        if (const auto run = core->m_run; run && !run->current()) {
            const SharedResult<void> closing = run->close();
            co_await closing;
            if (core->m_run == run) core->m_run.reset();
        }
        if (!core->current()) co_return;
        if (const auto scope = core->m_scope; scope && !scope->current()) {
            const SharedResult<void> closing = scope->close();
            co_await closing;
            if (core->m_scope == scope) core->m_scope.reset();
        }
        if (!core->current()) co_return;
        if (const auto room = core->m_room; room && !room->current()) {
            // The scope lets go of its private data for this room while the room is still open;
            // closing the room comes after.
            if (const auto scope = core->m_scope) co_await scope->closePrivateData(room);
            const SharedResult<void> closing = room->close();
            co_await closing;
            // What the closed room hands back is kept on the core, and openRoom gives it to the
            // next room.
            core->m_roomRecovery = room->recovery();
            if (core->m_room == room) core->m_room.reset();
        }
        if (!core->current()) co_return;
        // openRoom can return without a room, for instance when there is no factory or the read
        // gate closed meanwhile, so the steps below must cope with a null room.
        if (!core->m_room && core->m_mode->current() && core->m_mode->enabled()) co_await openRoom(core);
        if (!core->current()) co_return;
        const auto room = core->m_room;
        const bool roomCurrent = room && room->current();
        if (!core->m_scope && core->current() && core->m_mode->canRead() && roomCurrent) {
            core->m_scope = BitchatPersonaScope::create(*core);
        }
        if (const auto scope = core->m_scope) {
            // A scope that stopped being current while it maintained (the
            // mode's reading rights changed meanwhile) fails its pending
            // history work as retired: that is its end, not the runtime's
            // failure. The next turn closes it and makes the next scope.
            std::exception_ptr failure;
            try {
                co_await scope->maintain();
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                if (scope->current()) std::rethrow_exception(failure);
                core->m_dirty = true;
            }
        }
        if (!core->current()) co_return;
        BleMeshTransport* bluetooth = core->m_transport->bluetooth();
        // Room and scope are tested again here, because maintaining the scope may have waited long
        // enough for either to end.
        if (!core->m_run && core->current() && core->m_mode->canRead() && room && room->current() && core->m_scope &&
            core->m_scope->current() && radioReady(bluetooth)) {
            core->m_run = BitchatDiscoveryRun::create(*core, *bluetooth, core->m_scope);
        }
        if (const auto run = core->m_run) co_await run->maintain();
        if (!core->current()) co_return;
        core->notify();
    } while (core->m_dirty && core->current());
}

// Sets m_room only after the room reports ready, so the rest of the loop does not meet a
// half-opened one. A room that fails or goes stale while it opens is closed here.
QCoro::Task<void> BitchatChangeLoop::openRoom(std::shared_ptr<BitchatRuntimeCore> core) {
    if (!core->m_options.roomFactory) co_return;
    const BitchatGate read = core->m_mode->captureRead();
    const std::weak_ptr<BitchatRuntimeCore> weak = core;
    BitchatRoomOptions options;
    options.account = core->m_mode->account();
    options.notify = [weak] {
        if (const auto self = weak.lock()) self->notify();
    };
    options.current = [weak, read] {
        const auto self = weak.lock();
        return self && self->current() && read();
    };
    options.database = &core->database();
    options.images = core->m_mode->captureImages();
    options.publicMessages = core->publicMessages();
    options.nickname = [weak] {
        const auto self = weak.lock();
        return self ? self->m_mode->nickname() : std::string();
    };
    options.recovery = core->m_roomRecovery;
    const std::shared_ptr<BitchatRoom> room = core->m_options.roomFactory(std::move(options));
    std::exception_ptr failure;
    try {
        const SharedResult<void> ready = room->ready();
        co_await ready;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Read before close(), so that the answer describes the room at its failure and not after
        // its closing. A room that had already ended fails quietly.
        const bool stillCurrent = room->current();
        const SharedResult<void> closing = room->close();
        co_await closing;
        if (stillCurrent) std::rethrow_exception(failure);
        co_return;
    }
    if (!room->current()) {
        const SharedResult<void> closing = room->close();
        co_await closing;
        co_return;
    }
    core->m_room = room;
    // Dropped only now: an attempt that failed above leaves the recovery in place for the next
    // one.
    core->m_roomRecovery.reset();
}

}  // namespace ulvox::bitchat
