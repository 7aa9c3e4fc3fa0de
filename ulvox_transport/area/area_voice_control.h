// AreaVoiceControl: the four one-hop controls that move a public voice clip
// between neighbours: the downloader's query, the holder's offer, the
// downloader's request (one to eight blocks) and the holder's block. Each
// names its exchange by a 24-character nonce and the post by its id, both
// inventory ids; offers and requests carry a block bitmap, blocks their
// offset and bytes. Every control, made here or decoded, passes the same
// validity rules, and decode refuses anything but the exact wire form.
//
// On the wire a control is a packed map in an application frame (type 6)
// whose "kind" is "areaVoice" followed by the action's name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_transport/area/area_voice_descriptor.h"

namespace ulvox {

class AreaVoiceControl {
public:
    static constexpr std::int64_t kVersion = 1;
    static constexpr std::int64_t kMaximumRequested = 8;
    static constexpr std::size_t kPackedIdsLength = 48;
    static constexpr std::size_t kMaximumDataLength = 8192;
    static constexpr std::size_t kMaximumBitmapLength = 8;
    static constexpr const char* kKindPrefix = "areaVoice";

    static constexpr const char* kInvalidInventory = "Invalid public voice inventory";
    static constexpr const char* kWindowExceeded = "Public voice request window exceeded";
    static constexpr const char* kInvalidBlock = "Invalid public voice block";
    static constexpr const char* kInvalidReferences = "Invalid public voice references";
    static constexpr const char* kInvalidData = "Invalid public voice data";
    static constexpr const char* kNoncanonicalData = "Noncanonical public voice data";
    static constexpr const char* kInvalidBitmap = "Invalid public voice bitmap";
    static constexpr const char* kNoncanonicalBitmap = "Noncanonical public voice bitmap";

    // FormatError "Invalid inventory ID" or one of the messages above when
    // the control breaks a rule; `data` is copied.
    AreaVoiceControl(AreaVoiceAction action, std::string nonce, std::string postId,
                     std::optional<FileChunkInventory> inventory = std::nullopt,
                     std::optional<std::int64_t> offset = std::nullopt, std::optional<Bytes> data = std::nullopt,
                     std::function<bool()> current = {});

    static AreaVoiceControl offer(std::string nonce, std::string postId, FileChunkInventory inventory);
    static AreaVoiceControl request(std::string nonce, std::string postId, FileChunkInventory inventory);

    // The same control, current only while its own check (if any) and
    // `check` both hold.
    AreaVoiceControl boundTo(std::function<bool()> check) const;

    Bytes encode() const;
    // None for a frame that is no area voice control (another frame type,
    // another kind, another version); FormatError for a malformed one.
    static std::optional<AreaVoiceControl> decode(ByteView frame);

    AreaVoiceAction action() const { return m_action; }
    const std::string& nonce() const { return m_nonce; }
    const std::string& postId() const { return m_postId; }
    const std::optional<FileChunkInventory>& inventory() const { return m_inventory; }
    const std::optional<std::int64_t>& offset() const { return m_offset; }
    const std::optional<Bytes>& data() const { return m_data; }
    const std::function<bool()>& current() const { return m_current; }
    // False once the control's own check answers false.
    bool isCurrent() const { return !m_current || m_current(); }

    // Action, ids, inventory, offset and data; the check is no part of it.
    bool sameContent(const AreaVoiceControl& other) const;

    static std::string kindOf(AreaVoiceAction action);

private:
    AreaVoiceAction m_action;
    std::string m_nonce;
    std::string m_postId;
    std::optional<FileChunkInventory> m_inventory;
    std::optional<std::int64_t> m_offset;
    std::optional<Bytes> m_data;
    std::function<bool()> m_current;
};

// One peer over one link, as the mesh router hands it to the area voice
// service: controls go to that peer over that link alone.
struct AreaVoiceLink {
    std::string peer;
    // Stands for the link's present attachment: two links are the same route
    // only when they hold the very same object; a re-attached link gets a
    // new one.
    std::shared_ptr<const void> route;
    // A direct high-bandwidth link or a fast voice route; other links send
    // blocks within a byte budget.
    bool highBandwidth = false;
    std::function<bool()> current;
    // Completes when the control is handed to the link.
    std::function<QCoro::Task<void>(AreaVoiceControl)> send;

    bool sameRoute(const AreaVoiceLink& other) const { return route != nullptr && route == other.route; }
};

}  // namespace ulvox
