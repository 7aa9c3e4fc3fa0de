/*
 * Runs one fetch as a chain of calls: query() opens an attempt, offer() settles the descriptor and
 * returns the first request, block() fills the buffer, nextRequest() asks for another window once
 * the current one is used up, and finish() returns the bytes. Two offset sets steer it:
 * m_outstanding holds what was asked for, m_received what is held. Each of these steps goes
 * through active() first, which may close the pull and wipe that state.
 */
#include "ulvox_protocol/social/profile_photo_pull.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/file_transfer.h"

namespace ulvox {

ProfilePhotoPull::ProfilePhotoPull(std::function<bool()> valid, ProtocolClockFunction now)
    : m_valid(std::move(valid)), m_now(std::move(now)) {}

bool ProfilePhotoPull::active() {
    if (m_closed) return false;
    bool holds = false;
    ProtocolTime now{};
    try {
        now = m_now();
        holds = !m_valid || m_valid();
    } catch (...) {
        holds = false;
    }
    // The window is half-open: an attempt started at 0 s still holds just before 90 s and fails at
    // 90 s. Without an id, as after suspendAttempt(), no deadline applies.
    if (holds && m_id && m_startedAt && (now < *m_startedAt || now >= *m_expiresAt)) holds = false;
    if (!holds) close();
    return holds;
}

ProfilePhotoControl ProfilePhotoPull::query(const std::string& id) {
    if (!active()) throw StateError("Profile photo pull retired");
    // Built before any member changes, so an exception here leaves the earlier attempt as it was.
    auto control = ProfilePhotoControl::query(id);
    const ProtocolTime now = m_now();
    m_id = id;
    m_startedAt = now;
    m_expiresAt = now + kDeadline;
    m_outstanding.clear();
    return control;
}

bool ProfilePhotoPull::matches(const ReceivedProfilePhotoControl& control) {
    return active() && m_id && control.id == *m_id;
}

std::optional<ProfilePhotoControl> ProfilePhotoPull::offer(const ReceivedProfilePhotoControl& control) {
    // An offer that arrives while blocks are outstanding is ignored, so it cannot reset the buffer
    // in the middle of a window.
    if (!matches(control) || control.method != ProfilePhotoMethod::offer || !control.descriptor ||
        !m_outstanding.empty()) {
        return std::nullopt;
    }
    const ProfilePhotoDescriptor& offered = *control.descriptor;
    if (m_descriptor && m_descriptor->digest() == offered.digest()) {
        if (*m_descriptor != offered) throw FormatError("Conflicting profile photo descriptor");
    } else {
        // Another photo, or the first: start over.
        m_descriptor = offered;
        // Sized for the whole photo at once, because block() writes at absolute offsets in any
        // order.
        m_buffer.assign(static_cast<std::size_t>(offered.size()), 0);
        m_receivedBytes = 0;
        m_received.clear();
    }
    return nextRequest();
}

std::optional<ProfilePhotoControl> ProfilePhotoPull::nextRequest() {
    if (!active() || !m_descriptor || !m_id || !m_outstanding.empty()) return std::nullopt;
    std::vector<std::int64_t> offsets;
    // The scan restarts at 0 each time and skips held blocks, so a resumed photo asks just for its
    // gaps.
    for (std::int64_t at = 0;
         at < m_descriptor->size() && offsets.size() < static_cast<std::size_t>(ProfilePhotoControl::kMaxWindowBlocks);
         at += ProfilePhotoDescriptor::kBlockBytes) {
        if (!m_received.contains(at)) offsets.push_back(at);
    }
    if (offsets.empty()) return std::nullopt;
    auto control = ProfilePhotoControl::request(
        *m_id, FileChunkInventory::fromOffsets(m_descriptor->digest(), offsets, m_descriptor->size(),
                                               {.blockBytes = ProfilePhotoDescriptor::kBlockBytes}));
    m_outstanding.insert(offsets.begin(), offsets.end());
    return control;
}

bool ProfilePhotoPull::block(const ReceivedProfilePhotoControl& control) {
    // A taken offset leaves m_outstanding, so a duplicate block returns false and is not counted
    // twice.
    if (!matches(control) || control.method != ProfilePhotoMethod::block || !m_descriptor ||
        control.blockDigest != m_descriptor->digest() || !m_outstanding.contains(control.blockOffset)) {
        return false;
    }
    if (!m_descriptor->matchesBlock(control.blockOffset, control.blockBytes)) {
        throw FormatError("Profile photo block integrity failed");
    }
    std::copy(control.blockBytes.begin(), control.blockBytes.end(),
              m_buffer.begin() + static_cast<std::ptrdiff_t>(control.blockOffset));
    m_receivedBytes += static_cast<std::int64_t>(control.blockBytes.size());
    m_outstanding.erase(control.blockOffset);
    m_received.insert(control.blockOffset);
    return true;
}

// active() must come first: it may close the pull and drop the descriptor read after it.
bool ProfilePhotoPull::complete() { return active() && m_descriptor && m_receivedBytes == m_descriptor->size(); }

Bytes ProfilePhotoPull::finish() {
    if (!complete()) throw FormatError("Profile photo incomplete");
    if (hexEncode(crypto::sha256(m_buffer)) != m_descriptor->digest()) {
        throw FormatError("Incomplete or corrupted file");
    }
    return m_buffer;
}

// Descriptor, buffer and received offsets stay, which lets the next query() continue the same
// photo.
void ProfilePhotoPull::suspendAttempt() {
    m_id.reset();
    m_outstanding.clear();
}

void ProfilePhotoPull::close() {
    m_closed = true;
    m_id.reset();
    m_descriptor.reset();
    m_buffer.clear();
    m_receivedBytes = 0;
    m_received.clear();
    m_outstanding.clear();
}

}  // namespace ulvox
