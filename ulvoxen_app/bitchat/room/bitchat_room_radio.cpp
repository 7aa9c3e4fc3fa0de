/*
 * Answers whether a binding may still be used by asking the room's and the generation's predicates
 * afresh each time, and keeps the first refusal for good.
 */
#include "ulvoxen_app/bitchat/room/bitchat_room_radio.h"

#include <utility>

#include "ulvoxen_app/bitchat/room/bitchat_room_checks.h"
#include "ulvoxen_app/bitchat/room/bitchat_room_jobs.h"

namespace ulvox::bitchat {

BitchatRoomRadio::BitchatRoomRadio(std::function<bool()> roomCurrent, BitchatRoomRadioParts parts,
                                   std::string author)
    : m_roomCurrent(std::move(roomCurrent)),
      m_parts(std::move(parts)),
      m_author(std::move(author)),
      m_jobs(BitchatRoomJobs::create()) {}

bool BitchatRoomRadio::current() {
    if (m_retired) return false;
    // A predicate that calls back into current() lands here: the nested call retires the binding,
    // and the outer call then fails on m_retired.
    if (m_checking) {
        retire();
        return false;
    }
    m_checking = true;
    const bool ok = roomCheckHolds(m_roomCurrent) && roomCheckHolds(m_parts.generationCurrent) && !m_retired &&
                    roomCheckHolds(m_roomCurrent);
    m_checking = false;
    if (!ok) retire();
    return ok && !m_retired;
}

void BitchatRoomRadio::retire() {
    if (m_retired) return;
    m_retired = true;
    if (m_ingress) m_ingress->retire();
}

// Asking `writable` runs host code that may retire the binding, hence the second current().
bool BitchatRoomRadio::canWrite() { return current() && roomCheckHolds(m_parts.writable) && current(); }

}  // namespace ulvox::bitchat
