/*
 * Plays both ends of a photo exchange over a link: receive answers queries and block requests from
 * waveSource, and passes the other controls to the open downloads on the same link. A download
 * goes from request, which sends a query, through feed, which turns an offer into a block request
 * and gathers the blocks, to finish, which settles the waiting result. The token ties replies to
 * the request that asked. The closed flags, checked before work starts, shut down one download or
 * the whole network.
 */
#include "ulvoxen_app/transport_service/testing/fake_profile_photo_network.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace ulvox::test {

// The side is written high byte first, twice, as height and width: 320 gives 0x01, 0x40. Without
// padding the result is 23 bytes: 8 of opening, 13 of frame header and 2 of end marker.
Bytes waveJpeg(std::uint16_t side, std::size_t padding) {
    Bytes bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 'J', 'F'};
    const Bytes frame{0xFF, 0xC0, 0x00, 0x0B, 0x08, static_cast<std::uint8_t>(side >> 8),
                      static_cast<std::uint8_t>(side), static_cast<std::uint8_t>(side >> 8),
                      static_cast<std::uint8_t>(side), 0x01, 0x01, 0x11, 0x00};
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    bytes.insert(bytes.end(), padding, 0x00);
    bytes.push_back(0xFF);
    bytes.push_back(0xD9);
    return bytes;
}

// 14000 bytes of padding make 14023 in all, which splits into blocks of 6144, 6144 and 1735 bytes.
ProfileThumbnail waveThumbnail() { return ProfileThumbnail::make(waveJpeg(64, 14000)); }

// Waits until feed or close settles the result. stillWanted is asked once, before the query goes
// out; later checks use the wanted function given to open.
QCoro::Task<std::optional<ProfileThumbnail>> FakeProfilePhotoNetwork::Download::request(
    std::function<bool()> stillWanted) {
    if (!current() || (stillWanted && !stillWanted())) throw ProfilePhotoCancelled();
    if (m_pending) throw ProfilePhotoBusy();
    token = newToken();
    // Set before the query is sent, since feed drops controls while nothing is pending.
    m_pending = SharedResult<std::optional<ProfileThumbnail>>();
    // A copy to await, because finish empties m_pending before it settles the result.
    auto pending = *m_pending;
    send(ProfilePhotoControl::query(token));
    co_return co_await pending;
}
// A check that throws counts as no longer current, so callers get a plain answer.
bool FakeProfilePhotoNetwork::Download::current() {
    if (closed || m_network.closed) return false;
    try {
        return m_link.admitted() && (!m_wanted || m_wanted());
    } catch (...) {
        return false;
    }
}
void FakeProfilePhotoNetwork::Download::close() {
    if (closed) return;
    // Set before finish, so whoever the cancellation wakes already finds the download closed.
    closed = true;
    finish(std::make_exception_ptr(ProfilePhotoCancelled()));
}

// Controls for another token, or arriving when nothing is pending, are ignored.
void FakeProfilePhotoNetwork::Download::feed(const ReceivedProfilePhotoControl& control) {
    if (!m_pending || control.id != token) return;
    if (control.method == ProfilePhotoMethod::absent) {
        finish({}, std::nullopt);
    } else if (control.method == ProfilePhotoMethod::offer && control.descriptor) {
        m_descriptor = control.descriptor;
        // Sized in full at the offer so that blocks can be copied to their offsets in whatever
        // order they come.
        m_bytes.assign(static_cast<std::size_t>(m_descriptor->size()), 0);
        std::vector<std::int64_t> offsets;
        for (std::int64_t at = 0; at < m_descriptor->size(); at += ProfilePhotoDescriptor::kBlockBytes) {
            offsets.push_back(at);
        }
        send(ProfilePhotoControl::request(
            token, FileChunkInventory::fromOffsets(m_descriptor->digest(), offsets, m_descriptor->size(),
                                                   {ProfilePhotoDescriptor::kBlockBytes, false})));
    } else if (control.method == ProfilePhotoMethod::block && m_descriptor &&
               m_descriptor->matchesBlock(control.blockOffset, control.blockBytes)) {
        // The copy has no range check of its own; it relies on matchesBlock having accepted the
        // offset and bytes.
        std::copy(control.blockBytes.begin(), control.blockBytes.end(),
                  m_bytes.begin() + control.blockOffset);
        m_received += control.blockBytes.size();
        // For the wave thumbnail, 6144 + 6144 + 1735 reaches 14023 and completes the request.
        if (m_received == m_bytes.size()) finish({}, ProfileThumbnail::make(m_bytes, m_descriptor->digest()));
    }
}

// Records the method before the control is moved away. The sending is not awaited, so request goes
// on to wait for the reply.
void FakeProfilePhotoNetwork::Download::send(ProfilePhotoControl control) {
    m_network.sent.push_back(control.method());
    auto sending = SharedResult<void>::fromTask(m_link.send(std::move(control), [this] { return current(); }));
    (void)sending;
}

void FakeProfilePhotoNetwork::Download::finish(std::exception_ptr error, std::optional<ProfileThumbnail> photo) {
    if (!m_pending) return;
    // Emptied first, so a call made while the result settles finds nothing pending.
    auto pending = std::exchange(m_pending, std::nullopt);
    if (error) {
        pending->fail(error);
    } else {
        pending->complete(std::move(photo));
    }
}

std::shared_ptr<ProfilePhotoDownload> FakeProfilePhotoNetwork::open(ProfilePhotoLink link,
                                                                    std::function<bool()> wanted) {
    if (closed || !link.admitted() || (wanted && !wanted())) throw ProfilePhotoCancelled();
    // Closed downloads leave the list here, before counting, so they do not use up a place. One
    // open download with elsewhere at 1 already makes 2, and the next is refused as busy.
    std::erase_if(downloads, [](const auto& download) { return download->closed; });
    if (downloads.size() + elsewhere >= 2) throw ProfilePhotoBusy();
    auto download = std::make_shared<Download>(*this, std::move(link), std::move(wanted));
    downloads.push_back(download);
    return download;
}

// Controls on a link that is not admitted are neither recorded nor answered.
void FakeProfilePhotoNetwork::receive(const ProfilePhotoLink& link,
                                      const ReceivedProfilePhotoControl& control) {
    if (closed || !link.admitted()) return;
    received.push_back(control.method);
    if (control.method == ProfilePhotoMethod::query) {
        const auto source = waveSource ? waveSource(link) : std::nullopt;
        serve(link, source ? ProfilePhotoControl::offer(control.id, ProfilePhotoDescriptor::fromBytes(
                                                                        source->thumbnail.bytes()))
                           : ProfilePhotoControl::absent(control.id));
    } else if (control.method == ProfilePhotoMethod::request && control.wanted) {
        // The source is looked up anew for the request, so a photo withdrawn after its offer
        // yields no blocks.
        const auto source = waveSource ? waveSource(link) : std::nullopt;
        if (!source) return;
        const Bytes& bytes = source->thumbnail.bytes();
        for (const std::int64_t at : control.wanted->heldOffsets()) {
            // Cuts the last block at the photo's end: offset 12288 of 14023 bytes ends at 14023,
            // not 18432.
            const auto end = std::min<std::int64_t>(at + ProfilePhotoDescriptor::kBlockBytes,
                                                    static_cast<std::int64_t>(bytes.size()));
            serve(link, ProfilePhotoControl::block(control.id, source->thumbnail.hash(), at,
                                                   Bytes(bytes.begin() + at, bytes.begin() + end)));
        }
    } else {
        for (const auto& download : downloads) {
            if (!download->closed && download->link().same(link)) download->feed(control);
        }
    }
}

// Counts the call even when it then fails; a link whose scope still reports itself current may not
// be drained.
QCoro::Task<void> FakeProfilePhotoNetwork::drainRetired(ProfilePhotoLink link) {
    ++retiredDrains;
    if (link.current && link.current()) throw StateError("Photo scope is still active");
    co_return;
}
// A link without an admission fails here too, just as one whose admission is still open.
QCoro::Task<void> FakeProfilePhotoNetwork::drainQuiescing(ProfilePhotoLink link) {
    ++quiescingDrains;
    if (!link.admission || link.admission->open()) throw StateError("Photo admission is still open");
    co_return;
}

void FakeProfilePhotoNetwork::serve(const ProfilePhotoLink& link, ProfilePhotoControl control) {
    sent.push_back(control.method());
    // The link is captured by copy, as the check may run after the caller's reference has gone.
    auto sending = SharedResult<void>::fromTask(link.send(std::move(control), [link] { return link.admitted(); }));
    (void)sending;
}

}  // namespace ulvox::test
