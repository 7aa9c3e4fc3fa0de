// Seeds of the targets that drive the transport's feature receivers: each
// a few records of real maps, controls and frames as the feature's own
// writers make them, in the record layout the target's header describes.
#include <cstdint>
#include <string>

#include "fuzz/support/fuzz_seed_builders.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/finding/finding_control.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/media/baby_monitor_signal.h"
#include "ulvox_protocol/media/live_video_signal.h"
#include "ulvox_protocol/media/talkie_live_signal.h"
#include "ulvox_protocol/profile_photo_wire.h"
#include "ulvox_protocol/social/social_profile_control.h"
#include "ulvox_protocol/voice/talkie_ble_signal.h"
#include "ulvox_protocol/voice/talkie_floor_signal.h"

namespace ulvox::fuzz {

namespace {

// An operation byte, then a two-byte length and that many bytes.
void appendRecord(Bytes& out, std::uint8_t operation, std::uint8_t choice, ByteView bytes) {
    out.push_back(static_cast<std::uint8_t>(operation | choice << 3));
    out.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void appendStep(Bytes& out, std::uint8_t operation, std::uint8_t choice) {
    out.push_back(static_cast<std::uint8_t>(operation | choice << 3));
}

// Tokens and photos of their own, alike in every run.
const std::string kSeedToken = base64UrlEncode(Bytes(18, 0x2a));

Bytes seedPhoto() {
    Bytes photo(9000);
    for (std::size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<std::uint8_t>(i * 7 + i / 97);
    return photo;
}

}  // namespace

Seeds socialReceiversSeeds() {
    // The choice's bits 0-1 name the map's type.
    constexpr std::uint8_t profile = 0, profilePublic = 1, profilePhoto = 2, moment = 3;
    SocialProfileProjection projection;
    projection.surface = ProfileSurface::encryptedProfile;
    projection.visible = true;
    projection.about = "Near the river";
    const Value query = SocialProfileControl::query(kSeedToken, ProfileSurface::encryptedProfile).toPayload();
    const Value reply = SocialProfileControl::reply(kSeedToken, projection, std::nullopt).toPayload();
    const Value publicQuery =
        SocialProfileControl::query(kSeedToken, ProfileSurface::encryptedPublicProfile).toPayload();
    const Bytes photo = seedPhoto();
    const auto descriptor = ProfilePhotoDescriptor::fromBytes(photo);
    const Value photoQuery = ProfilePhotoControl::query(kSeedToken).toPayload();
    const Value photoOffer = ProfilePhotoControl::offer(kSeedToken, descriptor).toPayload();
    const Value photoAbsent = ProfilePhotoControl::absent(kSeedToken).toPayload();
    const Value photoBlock =
        ProfilePhotoControl::block(kSeedToken, hexEncode(crypto::sha256(photo)), 0,
                                   Bytes(photo.begin(), photo.begin() + ProfilePhotoDescriptor::kBlockBytes))
            .toPayload();
    const Value momentBody(ValueMap{{"data", Value(Bytes(96, 0x4d))}});

    Seeds seeds;
    {
        Bytes input;
        appendRecord(input, 0, profile, CanonicalCbor::encode(query));
        appendStep(input, 4, 8);
        appendRecord(input, 0, profile, CanonicalCbor::encode(reply));
        appendRecord(input, 0, profilePublic, CanonicalCbor::encode(publicQuery));
        appendStep(input, 4, 20);
        seeds.push_back({"profile_query_and_reply_from_bob", input});
    }
    {
        Bytes input;
        appendRecord(input, 0, profilePhoto, CanonicalCbor::encode(photoQuery));
        appendRecord(input, 0, profilePhoto, CanonicalCbor::encode(photoOffer));
        appendRecord(input, 0, profilePhoto, CanonicalCbor::encode(photoBlock));
        appendRecord(input, 0, profilePhoto, CanonicalCbor::encode(photoAbsent));
        appendStep(input, 4, 8);
        seeds.push_back({"photo_controls_from_bob", input});
    }
    {
        Bytes input;
        appendRecord(input, 0, moment, CanonicalCbor::encode(momentBody));
        appendRecord(input, 2, moment, CanonicalCbor::encode(momentBody));
        appendRecord(input, 2, moment | 16, CanonicalCbor::encode(momentBody));
        // Bob's own signed moments: sent on his port for an hour, a day
        // and past it, and sealed with a byte changed.
        for (const int choice : {0, 12, 26, 1, 3}) {
            appendStep(input, 6, static_cast<std::uint8_t>(choice));
            const std::string text = "By the river at noon";
            input.push_back(static_cast<std::uint8_t>(text.size()));
            input.insert(input.end(), text.begin(), text.end());
            input.push_back(static_cast<std::uint8_t>(choice * 9));
        }
        appendStep(input, 4, 8);
        seeds.push_back({"moments_from_bob", input});
    }
    {
        // Every sender and session of the dispatch, each type.
        Bytes input;
        for (std::uint8_t sender = 0; sender < 4; ++sender) {
            appendRecord(input, 2, static_cast<std::uint8_t>(profile | sender << 2), CanonicalCbor::encode(query));
            appendRecord(input, 2, static_cast<std::uint8_t>(profilePhoto | sender << 2),
                         CanonicalCbor::encode(photoQuery));
            appendRecord(input, 2, static_cast<std::uint8_t>(moment | sender << 2), CanonicalCbor::encode(momentBody));
        }
        appendRecord(input, 2, profile | 16, CanonicalCbor::encode(query));
        seeds.push_back({"every_sender_and_session", input});
    }
    {
        // Public photo controls to the photo receiver, public profile
        // queries to the profile's, from Bob's alias and from a stranger.
        const Bytes publicPhoto = PublicProfilePhotoControl(ProfilePhotoControl::query(kSeedToken)).encode();
        const Bytes publicProfile =
            SocialProfileControl::query(kSeedToken, ProfileSurface::encryptedPublicProfile).encode();
        Bytes input;
        for (std::uint8_t from = 0; from < 2; ++from) {
            appendRecord(input, 3, static_cast<std::uint8_t>(from << 1), publicPhoto);
            appendRecord(input, 3, static_cast<std::uint8_t>(1 | from << 1), publicProfile);
        }
        appendStep(input, 4, 8);
        seeds.push_back({"public_controls", input});
    }
    {
        // Frames sealed as they are, the ordinary one and one cut short;
        // then Alice's switches turn and time moves on.
        const Bytes frame = SocialProfileControl::query(kSeedToken, ProfileSurface::encryptedProfile).encode();
        Bytes input;
        appendRecord(input, 1, 0, frame);
        appendRecord(input, 1, 0, ByteView(frame).first(frame.size() / 2));
        for (std::uint8_t choice = 0; choice < 3; ++choice) {
            appendStep(input, 5, choice);
            appendRecord(input, 0, profile, CanonicalCbor::encode(query));
        }
        appendStep(input, 4, 16 | 2);
        seeds.push_back({"sealed_frames_switches_and_time", input});
    }
    return seeds;
}

Seeds liveMediaReceiversSeeds() {
    // The choice's bits 0-2 name the map's type, bits 3-4 the dispatch's
    // sender.
    constexpr std::uint8_t floor = 0, ble = 1, live = 2, monitor = 3, video = 4;
    const std::string intent(24, 'i');
    const Value claim(TalkieFloorSignal(intent, true).toJson());
    const Value release(TalkieFloorSignal(intent, false).toJson());
    const Value probe(TalkieBleSignal(TalkieBleMethod::probe).toWire());
    const Value listen(TalkieLiveSignal(TalkieLiveMethod::probe).toWire());
    const std::string session = "MonitorMonitorMonitorMon";
    const Value join(BabyMonitorSignal(BabyMonitorMethod::join, 0, session).toJson());
    const Value otherJoin(BabyMonitorSignal(BabyMonitorMethod::join, 0, std::string(24, 'o')).toJson());
    const Value watch(LiveVideoSignal("LiveVideoLiveVideoLive01", LiveVideoMethod::watch, "ViewerViewerViewerViewer").toWire());

    Seeds seeds;
    {
        // Bob's floor on his private session, then the rest of the kinds.
        Bytes input;
        appendRecord(input, 0, floor, CanonicalCbor::encode(claim));
        appendStep(input, 4, 4);
        appendRecord(input, 0, floor, CanonicalCbor::encode(release));
        appendRecord(input, 0, ble, CanonicalCbor::encode(probe));
        appendRecord(input, 0, live, CanonicalCbor::encode(listen));
        appendRecord(input, 0, monitor, CanonicalCbor::encode(join));
        appendRecord(input, 0, monitor, CanonicalCbor::encode(otherJoin));
        appendRecord(input, 0, video, CanonicalCbor::encode(watch));
        appendStep(input, 4, 8);
        seeds.push_back({"sealed_kinds_from_bob", input});
    }
    {
        // Every sender of the dispatch, each kind; then Bob blocked.
        Bytes input;
        for (std::uint8_t sender = 0; sender < 4; ++sender) {
            const auto from = static_cast<std::uint8_t>(sender << 3);
            appendRecord(input, 2, static_cast<std::uint8_t>(floor | from), CanonicalCbor::encode(claim));
            appendRecord(input, 2, static_cast<std::uint8_t>(monitor | from), CanonicalCbor::encode(join));
            appendRecord(input, 2, static_cast<std::uint8_t>(ble | from), CanonicalCbor::encode(probe));
        }
        appendStep(input, 5, 0);
        appendRecord(input, 2, floor, CanonicalCbor::encode(claim));
        appendStep(input, 5, 1);
        seeds.push_back({"every_sender_and_a_block", input});
    }
    {
        // Bob's public claim and release over the router, blocked between;
        // group floors of Bob and a stranger in both groups.
        Bytes input;
        appendStep(input, 3, 1);
        input.insert(input.end(), intent.begin(), intent.end());
        appendStep(input, 4, 4);
        appendStep(input, 5, 0);
        appendStep(input, 3, 0);
        input.insert(input.end(), intent.begin(), intent.end());
        appendStep(input, 5, 1);
        for (std::uint8_t choice = 0; choice < 4; ++choice) appendRecord(input, 6, choice, CanonicalCbor::encode(claim));
        appendStep(input, 4, 16 | 1);
        seeds.push_back({"public_and_group_floors", input});
    }
    {
        // Frames sealed as they are: a floor map whole and cut short.
        const Bytes frame = BinaryCodec::frame(
            BinaryFrameType::applicationFrame,
            BinaryCodec::encodeMap(ValueMap{{"type", std::string("talkieFloor")}, {"payload", claim}}));
        Bytes input;
        appendRecord(input, 1, 0, frame);
        appendRecord(input, 1, 0, ByteView(frame).first(frame.size() / 2));
        appendStep(input, 4, 2);
        seeds.push_back({"sealed_frames", input});
    }
    return seeds;
}

Seeds findingTransportReceiverSeeds() {
    // The finding tests' control of each method: one id, grant and
    // challenge.
    const std::string id = "AAECAwQFBgcICQoLDA0ODxAR";
    const auto control = [&id](FindingMethod method) {
        FindingControlFields fields;
        if (method != FindingMethod::query) fields.grant = "EhMUFRYXGBkaGxwdHh8gISIj";
        if (method == FindingMethod::probe || method == FindingMethod::probeReply ||
            method == FindingMethod::beaconExitChallenge) {
            fields.challenge = id;
        }
        return FindingControl(id, method, 0, fields);
    };
    // Methods whose fields these are not (a status's state, a UWB offer's
    // parameters, ...) are written with none: the reader refuses them.
    const auto json = [&control, &id](FindingMethod method) {
        try {
            return toBytes(toJsonText(Value(control(method).toJson())));
        } catch (const Error&) {
            return toBytes(toJsonText(Value(ValueMap{{"id", id}, {"method", static_cast<std::int64_t>(method)}})));
        }
    };
    Seeds seeds;
    {
        // Every method from the contact over each ingress, as JSON.
        Bytes input;
        for (std::uint8_t via = 0; via < 5; ++via) {
            for (std::int64_t method = 0; method < kFindingMethodCount; ++method) {
                appendRecord(input, 0, static_cast<std::uint8_t>(via << 2), json(static_cast<FindingMethod>(method)));
            }
        }
        seeds.push_back({"every_method_over_every_ingress", input});
    }
    {
        // The stranger and the blocked contact, then the contact answered.
        Bytes input;
        for (std::uint8_t sender = 1; sender < 3; ++sender) {
            appendRecord(input, 0, static_cast<std::uint8_t>(sender | 1 << 2), json(FindingMethod::ring));
            appendRecord(input, 0, sender, json(FindingMethod::search));
        }
        appendRecord(input, 0, 1 << 2, json(FindingMethod::ring));
        appendStep(input, 2, static_cast<std::uint8_t>(FindingMethod::ringAck));
        appendRecord(input, 0, 0, json(FindingMethod::search));
        appendStep(input, 2, static_cast<std::uint8_t>(FindingMethod::searchAck));
        appendStep(input, 2, static_cast<std::uint8_t>(FindingMethod::probeReply));
        seeds.push_back({"strangers_and_answers", input});
    }
    {
        // Each change of the contact's state between two rings, and back.
        Bytes input;
        for (std::uint8_t change = 0; change < 8; ++change) {
            appendStep(input, 3, change);
            appendStep(input, 1, 1 << 2);
            input.push_back(static_cast<std::uint8_t>(FindingMethod::ring));
            appendStep(input, 2, static_cast<std::uint8_t>(FindingMethod::ringAck));
            appendStep(input, 3, change);
        }
        seeds.push_back({"contact_state_changes", input});
    }
    {
        // The receiver goes and comes back; the beacon takes the radio.
        Bytes input;
        appendStep(input, 4, 0);
        appendStep(input, 1, 0);
        input.push_back(static_cast<std::uint8_t>(FindingMethod::permission));
        appendStep(input, 4, 0);
        for (std::uint8_t beacon = 0; beacon < 3; ++beacon) {
            appendStep(input, 5, beacon);
            appendStep(input, 1, 1 << 2);
            input.push_back(static_cast<std::uint8_t>(FindingMethod::beaconExitRequest));
            appendStep(input, 2, static_cast<std::uint8_t>(FindingMethod::beaconExitChallenge));
            appendStep(input, 2, static_cast<std::uint8_t>(FindingMethod::permission));
        }
        seeds.push_back({"receiver_and_beacon", input});
    }
    return seeds;
}

}  // namespace ulvox::fuzz
