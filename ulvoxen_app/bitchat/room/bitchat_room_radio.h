// BitchatRoomRadio: one binding of the public room to one discovery
// generation: the generation's public channel, persona and history store,
// its write path and frame-byte read, and the public ingress that takes the
// generation's received public packets. It serves one receive at a time
// (its claim). Current while the room and the generation are; the first
// false answer retires it, and its ingress with it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/bitchat/room/bitchat_room_types.h"

namespace ulvox::bitchat {

class BitchatRoomJobs;

class BitchatRoomRadio {
public:
    // The running receive's admission and the link it came over.
    struct Claim {
        std::function<bool()> admission;
        std::string source;
    };

    BitchatRoomRadio(std::function<bool()> roomCurrent, BitchatRoomRadioParts parts, std::string author);
    BitchatRoomRadio(const BitchatRoomRadio&) = delete;
    BitchatRoomRadio& operator=(const BitchatRoomRadio&) = delete;

    bool current();
    bool retired() const { return m_retired; }
    void retire();
    // Current, may broadcast now, still current.
    bool canWrite();
    // The persona's peer id: the author id of what this binding sends.
    const std::string& author() const { return m_author; }
    const BitchatRoomRadioParts& parts() const { return m_parts; }
    BitchatHistoryStore& history() const { return *m_parts.history; }

    void setIngress(std::shared_ptr<BitchatPublicIngress> ingress) { m_ingress = std::move(ingress); }
    const std::shared_ptr<BitchatPublicIngress>& ingress() const { return m_ingress; }
    std::optional<Claim>& claim() { return m_claim; }
    const std::shared_ptr<BitchatRoomJobs>& jobs() const { return m_jobs; }
    std::optional<SharedResult<void>>& closing() { return m_closing; }

private:
    std::function<bool()> m_roomCurrent;
    BitchatRoomRadioParts m_parts;
    std::string m_author;
    std::shared_ptr<BitchatPublicIngress> m_ingress;
    std::optional<Claim> m_claim;
    std::shared_ptr<BitchatRoomJobs> m_jobs;
    std::optional<SharedResult<void>> m_closing;
    bool m_retired = false;
    bool m_checking = false;
};

}  // namespace ulvox::bitchat
