/*
 * Finds the smallest packet maximum among the usable links of a generation and shares one running
 * measurement between callers. read() takes the single slot, enters a job in the generation and
 * starts measure(), whose outcome runRead() passes on after clearing both. measure() works on the
 * links, room and binding it captured at its start and checks them again after every wait, so a
 * change on the way ends in an error instead of a stale number.
 */
#include "ulvoxen_app/bitchat/runtime/bitchat_voice_frame_budget.h"

#include <algorithm>
#include <exception>
#include <limits>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/links/ble/bitchat_ble_backend.h"
#include "ulvoxen_app/links/ble/ble_bitchat_link.h"

namespace ulvox::bitchat {

namespace {

QCoro::Task<void> runRead(std::shared_ptr<BitchatDiscoveryGeneration> generation, std::uint64_t job,
                          SharedResult<int> result, QCoro::Task<int> measuring,
                          std::function<void()> forget, std::function<void(std::uint64_t)> finish) {
    try {
        const int smallest = co_await std::move(measuring);
        // The slot and the job are cleared before the result completes, in both outcomes: a caller
        // that resumes on the result and reads again has to find the slot free, not the read that
        // just ended.
        forget();
        finish(job);
        result.complete(smallest);
    } catch (...) {
        forget();
        finish(job);
        result.fail(std::current_exception());
    }
}

}  // namespace

SharedResult<int> BitchatVoiceFrameBudget::read(std::shared_ptr<BitchatDiscoveryGeneration> generation,
                                           BitchatRouteToken token) {
    BitchatVoiceFrameBudget& budget = *generation->m_voiceBudget;
    if (budget.m_inFlight) {
        // The same token and binding join the running read and get its result. Any other request
        // fails at once; it is not queued.
        if (budget.m_inFlight->token == token && budget.m_inFlight->binding == generation->m_binding) {
            return budget.m_inFlight->result;
        }
        return SharedResult<int>::failed(StateError(kStillOwned));
    }
    SharedResult<int> result;
    // Filled before the task starts, because a QCoro task runs at once up to its first suspension.
    // A measurement that ends without suspending would otherwise clear an empty slot, and the slot
    // filled afterwards would stay taken.
    budget.m_inFlight = InFlight{generation->m_binding, token, result};
    const std::uint64_t job = generation->m_nextJob++;
    generation->m_jobs.emplace(job, SharedResult<void>());
    const std::weak_ptr<BitchatDiscoveryGeneration> weak = generation;
    auto forget = [weak, result] {
        const auto self = weak.lock();
        if (!self) return;
        auto& inFlight = self->m_voiceBudget->m_inFlight;
        // Clears only the slot of this very read, never that of a later one.
        if (inFlight && inFlight->result.sameAs(result)) inFlight.reset();
    };
    auto finish = [weak](std::uint64_t id) {
        const auto self = weak.lock();
        if (!self) return;
        const auto found = self->m_jobs.find(id);
        if (found == self->m_jobs.end()) return;
        const SharedResult<void> done = found->second;
        self->m_jobs.erase(found);
        done.complete();
    };
    SharedResult<void>::fromTask(runRead(generation, job, result,
                                         measure(generation, generation->m_room, generation->m_binding, token),
                                         std::move(forget), std::move(finish)));
    return result;
}

QCoro::Task<int> BitchatVoiceFrameBudget::measure(std::shared_ptr<BitchatDiscoveryGeneration> generation,
                                             std::shared_ptr<BitchatRoom> room,
                                             std::shared_ptr<BitchatRoomRadio> binding, BitchatRouteToken token) {
    const std::vector<std::shared_ptr<BleBitchatLink>> links = generation->usableLinks();
    const auto live = [&] {
        // The test for an empty list is needed because all_of answers true for one. It also means
        // the loop below runs at least once, so the starting value of `smallest` is never
        // returned.
        if (!generation->visible() || token != generation->m_routeToken || room != generation->m_room ||
            binding != generation->m_binding || !generation->ownsBinding() || links.empty()) {
            return false;
        }
        return std::all_of(links.begin(), links.end(),
                           [&generation](const auto& link) { return generation->usable(link); });
    };
    if (!live()) throw StateError(kUnavailable);
    int smallest = std::numeric_limits<int>::max();
    for (const auto& link : links) {
        const int maximum = co_await generation->m_backend.maximumBitchatPacketLength(link->device(), link->role());
        // Checked before the number is judged, so a link lost during the wait reports kRetired and
        // not a bad ATT value.
        if (!live()) throw StateError(kRetired);
        if (maximum < 1) throw StateError(kAttUnavailable);
        // With maxima of 512, 182 and 244 the value goes 512, 182, 182, and 182 is returned.
        smallest = std::min(smallest, maximum);
    }
    co_return smallest;
}

}  // namespace ulvox::bitchat
