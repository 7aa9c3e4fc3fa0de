// A profile photo network for the wave tests: it serves the photo of a link's
// wave source in 6144-byte blocks (an offer, then every asked block), runs
// at most two downloads that query, ask for every block and assemble the
// thumbnail, and records what it was handed. The real network (query
// limits, offer lifetimes, send budgets) belongs to the social profile.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/social/profile_photo_network.h"

namespace ulvox::test {

// A JPEG as far as its headers go, padded to `padding` more bytes.
Bytes waveJpeg(std::uint16_t side, std::size_t padding);

// Three blocks: the last one short.
ProfileThumbnail waveThumbnail();

class FakeProfilePhotoNetwork final : public ProfilePhotoNetwork {
public:
    class Download final : public ProfilePhotoDownload {
    public:
        Download(FakeProfilePhotoNetwork& network, ProfilePhotoLink link, std::function<bool()> wanted)
            : m_network(network), m_link(std::move(link)), m_wanted(std::move(wanted)) {}

        QCoro::Task<std::optional<ProfileThumbnail>> request(std::function<bool()> stillWanted) override;
        bool current() override;
        void close() override;

        // Takes a control the network received on the download's link.
        void feed(const ReceivedProfilePhotoControl& control);

        const ProfilePhotoLink& link() const { return m_link; }
        bool closed = false;
        std::string token;

    private:
        void send(ProfilePhotoControl control);
        void finish(std::exception_ptr error, std::optional<ProfileThumbnail> photo = std::nullopt);

        FakeProfilePhotoNetwork& m_network;
        ProfilePhotoLink m_link;
        std::function<bool()> m_wanted;
        std::optional<SharedResult<std::optional<ProfileThumbnail>>> m_pending;
        std::optional<ProfilePhotoDescriptor> m_descriptor;
        Bytes m_bytes;
        std::size_t m_received = 0;
    };

    std::shared_ptr<ProfilePhotoDownload> open(ProfilePhotoLink link, std::function<bool()> wanted) override;
    void receive(const ProfilePhotoLink& link, const ReceivedProfilePhotoControl& control) override;
    QCoro::Task<void> drainRetired(ProfilePhotoLink link) override;
    QCoro::Task<void> drainQuiescing(ProfilePhotoLink link) override;

    bool closed = false;
    // Downloads said to run for other screens.
    std::size_t elsewhere = 0;
    std::vector<std::shared_ptr<Download>> downloads;
    std::vector<ProfilePhotoMethod> received;
    std::vector<ProfilePhotoMethod> sent;
    int retiredDrains = 0;
    int quiescingDrains = 0;

private:
    void serve(const ProfilePhotoLink& link, ProfilePhotoControl control);
};

}  // namespace ulvox::test
