// The bed of the ingress tests: an encrypted history (the history tests'
// bed), personas that sign the received frames (the public channel's bed),
// one room cache shared by the bindings the test makes, and the room's
// admission and image permission, both steered by the test.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ulvox_protocol/encoding.h"
#include "ulvox_transport/bitchat/tests/public_channel_bed.h"
#include "ulvoxen_app/bitchat/history/tests/history_test_bed.h"
#include "ulvoxen_app/bitchat/room/bitchat_public_ingress.h"

namespace ulvox::bitchat::ingress_testing {

using namespace history_testing;
using namespace public_test;

// A file packet as a sender may write it, with a declared size of its own.
// It opens with an entry of a type readers skip, holding 250 distinct bytes,
// so that the packet counts as incompressible and is sent uncompressed.
inline Bytes rawFilePacket(const std::string& name, const std::string& mime, ByteView content,
                           std::uint32_t declaredSize) {
    Bytes out;
    auto field = [&out](std::uint8_t type, ByteView value, std::size_t width) {
        out.push_back(type);
        for (std::size_t i = width; i > 0; --i) out.push_back(static_cast<std::uint8_t>(value.size() >> (8 * (i - 1))));
        out.insert(out.end(), value.begin(), value.end());
    };
    const Bytes nameBytes(name.begin(), name.end());
    const Bytes mimeBytes(mime.begin(), mime.end());
    const Bytes size{static_cast<std::uint8_t>(declaredSize >> 24), static_cast<std::uint8_t>(declaredSize >> 16),
                     static_cast<std::uint8_t>(declaredSize >> 8), static_cast<std::uint8_t>(declaredSize)};
    Bytes skipped(250);
    for (std::size_t i = 0; i < skipped.size(); ++i) skipped[i] = static_cast<std::uint8_t>(i);
    field(0x7F, skipped, 2);
    field(1, nameBytes, 2);
    field(2, size, 2);
    field(3, mimeBytes, 2);
    field(4, content, 4);
    return out;
}

inline Bytes rawFilePacket(const std::string& name, const std::string& mime, ByteView content) {
    return rawFilePacket(name, mime, content, static_cast<std::uint32_t>(content.size()));
}

class IngressBed : public HistoryBed {
protected:
    IngressBed() {
        roomCache = BitchatPublicCache::create([this] { return ProtocolTime(std::chrono::milliseconds(m_nowMs)); },
                                               [] { return true; });
    }
    ~IngressBed() override {
        for (auto& ingress : ingresses) test::runTask(test::awaitResult(ingress->close()));
    }

    // One binding of the room for the local persona. `privateKeys` says
    // whether the private side knows the remote persona's keys.
    std::shared_ptr<BitchatPublicIngress> binding(bool privateKeys = false) {
        auto& history = store(hexEncode(local.snapshot->peerId));
        const TestPersona& remoteSender = remote;
        BitchatPublicIngress::PrivateKeys keys =
            [this, privateKeys, remoteSender](Bytes peerId) -> QCoro::Task<std::shared_ptr<BitchatPublicKeyRead>> {
            if (keyGate) {
                const SharedResult<void> gate = *keyGate;
                co_await gate;
            }
            if (privateKeys && peerId == remoteSender.snapshot->peerId) co_return keysOf(remoteSender);
            co_return std::make_shared<BitchatPublicKeyRead>(nullptr, [] { return true; });
        };
        auto ingress = BitchatPublicIngress::create(
            kAccount,
            [this](const BitchatPublicEvent&,
                   const std::string& fingerprint) -> QCoro::Task<std::optional<BitchatPublicIngress::Admission>> {
                admitted.push_back(fingerprint);
                if (!admitting) co_return std::nullopt;
                co_return BitchatPublicIngress::Admission([this] { return admissionHolds; });
            },
            [this] { return radioCurrent; }, diagnostics, std::move(keys), history,
            returning(preparedPicture), [this] { return imagesAllowed; }, local.snapshot, roomCache, local.persona,
            returning(preparedVoice));
        ingresses.push_back(ingress);
        return ingress;
    }

    bool receive(BitchatPublicIngress& ingress, const BitchatFrame& frame) {
        return test::runTask(ingress.receive(frame, kNow, [] { return true; }));
    }

    std::string remoteFingerprint() const { return hexEncode(crypto::sha256(remote.snapshot->noiseKey)); }

    TestPersona local = makePersona(0x10);
    TestPersona remote = makePersona(0x20);
    std::shared_ptr<BitchatIngressDiagnostics> diagnostics = std::make_shared<BitchatIngressDiagnostics>();
    std::shared_ptr<BitchatPublicCache> roomCache;
    bool radioCurrent = true;
    bool imagesAllowed = true;
    bool admitting = true;
    bool admissionHolds = true;
    std::vector<std::string> admitted;
    // What the media optimization hands back for received images and voice.
    Bytes preparedPicture = readPicture("photo_300.jpg");
    Bytes preparedVoice = test::readAacClip("mono_16000_16_frames.m4a");
    // Holds the private key lookup open while set.
    std::optional<SharedResult<void>> keyGate;
    std::vector<std::shared_ptr<BitchatPublicIngress>> ingresses;
};

}  // namespace ulvox::bitchat::ingress_testing
