/*
 * Keeps at most one entry per peer in a flat list and decides on demand whether its notice may
 * still be shown. Entries that stopped being current stay in the list but are skipped, until
 * raise() replaces them or forget() erases them.
 */
#include "ulvoxen_app/bitchat/private/bitchat_private_notices.h"

#include <algorithm>

namespace ulvox::bitchat {

bool BitchatPrivateNotice::current() {
    if (m_retired) return false;
    // A gate that asks this same notice again lands here: the inner call retires it, so the outer
    // call also ends false, whatever the gate answers.
    if (m_checking) {
        m_retired = true;
        return false;
    }
    m_checking = true;
    bool live = false;
    try {
        live = m_live && m_live();
    } catch (...) {
        live = false;
    }
    m_checking = false;
    if (!live) m_retired = true;
    return !m_retired;
}

void BitchatPrivateNotices::raise(const std::shared_ptr<const void>& peer,
                                  std::shared_ptr<BitchatPrivateNotice> notice) {
    for (auto& [owner, latest] : m_latest) {
        if (owner != peer) continue;
        // Raising the same object again must not retire it.
        if (latest && latest != notice) latest->retire();
        latest = std::move(notice);
        return;
    }
    m_latest.emplace_back(peer, std::move(notice));
}

void BitchatPrivateNotices::forget(const std::shared_ptr<const void>& peer) {
    std::erase_if(m_latest, [&](const auto& entry) { return entry.first == peer; });
}

std::vector<std::shared_ptr<BitchatPrivateNotice>> BitchatPrivateNotices::current() {
    std::vector<std::shared_ptr<BitchatPrivateNotice>> listed;
    // A gate may raise or forget a notice: walk a copy.
    const auto latest = m_latest;
    for (const auto& entry : latest) {
        if (entry.second && entry.second->current()) listed.push_back(entry.second);
    }
    return listed;
}

void BitchatPrivateNotices::withdraw(const std::string& noise) {
    for (const auto& entry : m_latest) {
        if (entry.second && entry.second->content().noise == noise) entry.second->retire();
    }
    if (m_refresh) m_refresh();
}

}  // namespace ulvox::bitchat
