// Drives one secure session (Alice, the initiator) against a scripted peer
// that speaks the session protocol frame by frame, on virtual time. The peer
// answers the commitment, the reveal and the Noise messages on its own; then
// its records (sealed under the session's own keys, so they reach the state
// machine decrypted) and the local user's gestures are taken off the input.
// Each step is one byte whose low four bits choose it and whose bit 4 is its
// flag, then what it needs:
//   0  the peer's session policy, requiring code approval when flagged
//   1  the peer's approval: a byte, bit 0 automatic, bit 1 verified
//   2  the peer's identity, signed over the handshake's transcript (over
//      another one when flagged), with a generation byte
//   3  the peer declines
//   4  a ping, or a pong when flagged
//   5  application data: a length byte (one byte past the limit when flagged)
//   6  a record of any bytes: a length byte, then them
//   7  a record of any map: a kind chosen by a byte, then a value byte
//   8  a frame outside the records, as the link hands it on: length, bytes
//   9  the local user consents, approving the code when flagged
//   10 the local user declines
//   11 the session sends application data: a length byte
//   12 a byte times one second of virtual time passes
//   13 the session switches to datagrams
//   14 the peer's contact recording confirmation, or a wave when flagged
//   15 the owner closes the session
// Promises: only the protocol's own errors end the session's work; packets
// reach the owner only while the session is connected; it connects only
// after both consents and the peer's identity; and once it is gone every
// piece of work started on it has ended and it reported its end once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QObject>

#include "fuzz/support/fuzz_application.h"
#include "fuzz/support/fuzz_support.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/noise_xx.h"
#include "ulvox_protocol/session_handshake.h"
#include "ulvox_transport/link/in_memory_frame_link.h"
#include "ulvox_transport/session/secure_session.h"

namespace {

namespace secure_session_sequence_fuzz {

using ulvox::Bytes;
using ulvox::ValueMap;
using ulvox::fuzz::FuzzInput;
using ulvox::fuzz::require;

// A device of the exchange: its identity and its announced alias.
struct Device {
    Device(const char* name, std::uint8_t seed)
        : device(std::make_shared<const ulvox::MeshIdentity>(
              ulvox::MeshIdentity::fromPrivateSeeds(Bytes(32, seed), Bytes(32, seed + 1)))),
          discovery(std::make_shared<const ulvox::MeshIdentity>(
              ulvox::MeshIdentity::fromPrivateSeeds(Bytes(32, seed + 2), Bytes(32, seed + 3)))) {
        privateProfile.id = device->id();
        privateProfile.name = name;
        privateProfile.identity = device->publicKeys();
        publicProfile.id = discovery->id();
        publicProfile.name = name;
        publicProfile.identity = discovery->publicKeys();
    }

    std::shared_ptr<const ulvox::MeshIdentity> device;
    std::shared_ptr<const ulvox::MeshIdentity> discovery;
    ulvox::PeerProfile privateProfile;
    ulvox::PeerProfile publicProfile;
};

const Device& alice() {
    static const Device device("Alice", 0x11);
    return device;
}

const Device& bob() {
    static const Device device("Bob", 0x21);
    return device;
}

// The peer: answers the establishment frames as a session would, then
// seals what the steps give it.
class ScriptedPeer {
public:
    explicit ScriptedPeer(ulvox::FrameLink& link) : m_link(link) {
        QObject::connect(&link, &ulvox::FrameLink::received,
                         [this](const ulvox::FrameLinkItem& item) { onItem(item); });
    }

    void start() {
        m_handshake.prepareReveal(*bob().discovery, [](const Bytes& key) { return hello(key); });
        writeControl(ValueMap{{"type", "commit"}, {"version", 4}, {"hash", m_handshake.localCommitment()}});
    }

    bool complete() const { return m_complete; }

    void sendRecord(const Bytes& plaintext) {
        if (!m_complete) return;
        const Bytes sealed = m_handshake.noise()->sendCipher()->encrypt(plaintext);
        writeRaw(ulvox::BinaryCodec::frame(ulvox::BinaryFrameType::sessionRecord, sealed));
    }

    void sendContent(const ValueMap& content) { sendRecord(ulvox::BinaryCodec::encodeMap(content)); }

    void sendIdentity(bool otherTranscript, std::int64_t generation) {
        if (!m_complete) return;
        const std::string transcript =
            otherTranscript ? std::string(64, 'a') : m_handshake.transcript().value_or(std::string());
        const std::string profile = ulvox::toJsonText(ulvox::Value(bob().privateProfile.toJson()));
        const std::string discovery = ulvox::toJsonText(ulvox::Value(bob().publicProfile.toJson()));
        const std::string assertion =
            ulvox::SessionProof::identityAssertion(transcript, profile, discovery, generation);
        sendContent(ValueMap{{"kind", "identity"},
                             {"profile", profile},
                             {"proof", bob().device->sign(assertion)},
                             {"discovery", discovery},
                             {"generation", generation},
                             {"wireProof", bob().discovery->sign(assertion)}});
        if (!otherTranscript) m_identitySent = true;
    }

    bool identitySent() const { return m_identitySent; }

    void writeRaw(Bytes frame) { (void)m_link.write(std::move(frame)); }

private:
    static ValueMap hello(const Bytes& key) {
        return ValueMap{{"version", 4},
                        {"initiator", false},
                        {"verificationOnly", false},
                        {"supportsSessionPolicy", true},
                        {"supportsConsent", true},
                        {"supportsGroups", true},
                        {"supportsGroupMedia", true},
                        {"supportsBinary", true},
                        {"supportsNoiseXX", true},
                        {"wireVersion", 4},
                        {"requestedConversation", false},
                        {"profile", bob().publicProfile.toJson()},
                        {"key", ulvox::base64Encode(key)},
                        {"nonce", ulvox::base64Encode(Bytes(32, 0x5e))}};
    }

    void writeControl(const ValueMap& control) {
        writeRaw(ulvox::BinaryCodec::frame(ulvox::BinaryFrameType::sessionControl,
                                           ulvox::BinaryCodec::encodeMap(control)));
    }

    // What the session sends is its own: a frame the peer cannot follow
    // ends the peer's part, never the run.
    void onItem(const ulvox::FrameLinkItem& item) {
        const auto* bytes = std::get_if<Bytes>(&item);
        if (bytes == nullptr || m_failed) return;
        try {
            const auto parsed = ulvox::BinaryCodec::parse(*bytes);
            const Bytes payload(parsed.payload.begin(), parsed.payload.end());
            if (parsed.type == 1) {
                const ValueMap control = ulvox::BinaryCodec::decodeMap(payload);
                if (control.get("type").asText() == "commit") {
                    m_handshake.acceptCommitment(control.get("hash"));
                    const auto reveal = m_handshake.localReveal();
                    writeControl(ValueMap{{"type", "reveal"}, {"hello", Bytes(reveal.begin(), reveal.end())}});
                } else {
                    const auto reveal = m_handshake.acceptReveal(control.get("hello"));
                    m_peerRecipient =
                        reveal.hello().get("profile").asMap().get("identity").asMap().get("recipient").asText();
                    if (auto first = m_handshake.connect(false, *bob().discovery, reveal)) writeRaw(*first);
                }
            } else if (parsed.type == 2) {
                auto step =
                    m_handshake.receive(payload, [this] { return std::optional<std::string>(m_peerRecipient); });
                if (step.reply) writeRaw(*step.reply);
                if (step.complete) m_complete = true;
            } else if (parsed.type == 3 && m_complete) {
                (void)m_handshake.noise()->receiveCipher()->decrypt(payload);
            }
        } catch (const ulvox::Error&) {
            m_failed = true;
        }
    }

    ulvox::FrameLink& m_link;
    ulvox::SessionHandshake m_handshake;
    std::string m_peerRecipient;
    bool m_complete = false;
    bool m_failed = false;
    bool m_identitySent = false;
};

// Only the protocol's own errors may end the work.
void requireOwnError(const ulvox::SharedResult<void>& result) {
    if (!result.isFailed()) return;
    try {
        std::rethrow_exception(result.error());
    } catch (const ulvox::Error&) {
    } catch (...) {
        require(false);
    }
}

// Kinds a record of any map may name, known and unknown.
const char* const kKinds[] = {"data",     "gatheringData", "wave",     "wavePhoto", "sessionPolicy",
                              "approved", "declined",      "identity", "contactRecorded", "ping",
                              "pong",     "teleport"};

ulvox::Value anyValue(std::uint8_t choice) {
    switch (choice % 6) {
        case 0: return ulvox::Value();
        case 1: return ulvox::Value(choice > 128);
        case 2: return ulvox::Value(static_cast<std::int64_t>(choice) - 64);
        case 3: return ulvox::Value(std::string(choice % 40, 'x'));
        case 4: return ulvox::Value(Bytes(choice, 0x42));
        default: return ulvox::Value(ulvox::Value::List{ulvox::Value(1), ulvox::Value("g"), ulvox::Value(Bytes{1})});
    }
}

}  // namespace secure_session_sequence_fuzz

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace secure_session_sequence_fuzz;
    if (size > 4096) return 0;
    ulvox::fuzz::quietApplication();
    FuzzInput input(data, size);
    ulvox::VirtualTimerFactory timers;
    const ulvox::ProtocolClock clock = ulvox::makeProtocolClock(timers);
    auto links = ulvox::InMemoryFrameLink::createPair();
    ScriptedPeer peer(*links.second);
    auto session = std::make_unique<ulvox::SecureSession>(
        timers, [&clock] { return clock.now(); }, *links.first, alice().device, true, alice().privateProfile,
        alice().discovery, alice().publicProfile);

    bool localConsent = false;
    bool peerApproved = false;
    int finished = 0;
    QObject::connect(session.get(), &ulvox::SecureSession::packetReceived, [&session](const Bytes&) {
        require(session->state() == ulvox::SessionState::connected);
    });
    QObject::connect(session.get(), &ulvox::SecureSession::stateChanged,
                     [&localConsent, &peerApproved, &peer](ulvox::SessionState state) {
                         if (state == ulvox::SessionState::connected) {
                             require(localConsent && peerApproved && peer.identitySent());
                         }
                     });
    QObject::connect(session.get(), &ulvox::SecureSession::finished, [&finished] { ++finished; });

    std::vector<ulvox::SharedResult<void>> work;
    const auto start = [&work](QCoro::Task<void> task) {
        work.push_back(ulvox::SharedResult<void>::fromTask(std::move(task)));
        ulvox::VirtualTimerFactory::settle();
    };
    // The peer commits before the session's commitment reaches it.
    work.push_back(ulvox::SharedResult<void>::fromTask(session->start()));
    peer.start();
    ulvox::VirtualTimerFactory::settle();

    for (int step = 0; step < 48 && !input.rest().empty(); ++step) {
        const std::uint8_t operation = input.byte();
        const bool flag = (operation & 0x10) != 0;
        switch (operation & 0x0f) {
            case 0: peer.sendContent(ValueMap{{"kind", "sessionPolicy"}, {"requireCodeApproval", flag}}); break;
            case 1: {
                const auto bits = input.byte();
                peer.sendContent(ValueMap{
                    {"kind", "approved"}, {"automatic", (bits & 1) != 0}, {"verified", (bits & 2) != 0}});
                if (peer.complete()) peerApproved = true;
                break;
            }
            case 2: peer.sendIdentity(flag, input.byte()); break;
            case 3: peer.sendContent(ValueMap{{"kind", "declined"}}); break;
            case 4: peer.sendContent(ValueMap{{"kind", flag ? "pong" : "ping"}}); break;
            case 5: {
                const std::size_t length = flag ? ulvox::SecureSession::kMaxPacketSize + 1 : input.byte();
                peer.sendContent(ValueMap{{"kind", "data"}, {"data", Bytes(length, 0x44)}});
                break;
            }
            case 6: peer.sendRecord(input.bytes(input.byte())); break;
            case 7: {
                const char* kind = kKinds[input.byte() % std::size(kKinds)];
                const auto choice = input.byte();
                const char* key = (choice & 1) != 0 ? "data" : "payload";
                peer.sendContent(ValueMap{{"kind", kind}, {key, anyValue(choice)}});
                // An approval with other keys beside its kind is still the
                // peer's approval.
                if (std::string_view(kind) == "approved" && peer.complete()) peerApproved = true;
                break;
            }
            case 8: peer.writeRaw(input.bytes(input.byte())); break;
            case 9:
                localConsent = true;
                start(flag ? session->approve() : session->consent());
                break;
            case 10: start(session->decline()); break;
            case 11: start(session->send(input.bytes(input.byte()))); break;
            case 12: timers.advance(std::chrono::seconds(input.byte())); break;
            case 13: ulvox::fuzz::refuseOnlyWithOwnErrors([&session] { session->useDatagrams(); }); break;
            case 14:
                peer.sendContent(flag ? ValueMap{{"kind", "wave"}, {"band", anyValue(input.byte())}}
                                      : ValueMap{{"kind", "contactRecorded"}});
                break;
            case 15: work.push_back(session->close()); break;
            default: break;
        }
        ulvox::VirtualTimerFactory::settle();
    }

    // Every wait on the peer ends at the latest with its time-out; closing ends the rest.
    timers.advance(std::chrono::minutes(3));
    work.push_back(session->close());
    ulvox::VirtualTimerFactory::settle();
    session.reset();
    ulvox::VirtualTimerFactory::settle();
    for (const auto& result : work) {
        require(result.isFinished());
        requireOwnError(result);
    }
    require(finished == 1);
    return 0;
}
