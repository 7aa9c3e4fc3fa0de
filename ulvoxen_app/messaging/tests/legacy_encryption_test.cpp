// The legacy encryption of old nearby peers: agreeing on a key from two JWK
// texts, refusing public keys that are no usable P-256 point, the cipher
// text format and its failures, the message digest; and the key exchange
// over the connection life cycle between two devices whose raw texts reach
// each other through a relaying Nearby fake, on virtual time.
#include "ulvoxen_app/messaging/legacy/encryption_lifecycle_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QProcess>
#include <QStringList>

#include "ulvoxen_app/kernel/testing/log_capture.h"
#include "ulvoxen_app/transport_service/testing/nearby_test_support.h"
#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/errors/error_handler_service.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/messaging/legacy/legacy_transport_entries.h"
#include "ulvoxen_app/messaging/webcrypto/webcrypto_encryption_service.h"
#include "ulvoxen_app/links/nearby/nearby_connections.h"

namespace ulvox {
namespace {

// The members of a JWK text this system writes, in order.
struct Jwk {
    // Both coordinates stay base64url text, as they stand in the JWK, so a test can paste them
    // into another key text without encoding them again.
    std::string x;
    std::string y;
};

// Matches the whole text, so member order, missing blanks and unpadded coordinates are all part of
// the check. A coordinate of 32 bytes is 256 bits, which takes 43 base64url characters without
// padding. A text that does not match records a test failure and gives two empty strings, because
// a failed match leaves no groups to read.
Jwk readJwk(const std::string& text) {
    static const std::regex form(
        R"re(^\{"kty":"EC","crv":"P-256","x":"([A-Za-z0-9_-]{43})","y":"([A-Za-z0-9_-]{43})","ext":true\}$)re");
    std::smatch match;
    EXPECT_TRUE(std::regex_match(text, match, form)) << text;
    if (match.size() != 3) return {};
    return {match[1].str(), match[2].str()};
}

// Writes the members without "ext", unlike the texts readJwk accepts. The coordinates go in
// unchecked, so the refusal cases can pass wrong lengths and characters through it.
std::string jwkText(const std::string& x, const std::string& y, const std::string& curve = "P-256") {
    return R"({"kty":"EC","crv":")" + curve + R"(","x":")" + x + R"(","y":")" + y + R"("})";
}

// The coordinate with its last byte changed by `delta`, in base64url.
std::string alteredCoordinate(const std::string& coordinate, int delta) {
    // One "=" brings the 43 characters to 44, a multiple of four, which decodes to 32 bytes. The
    // text uses the URL alphabet, so it may hold "-" and "_".
    Bytes bytes = base64Decode(coordinate + "=");
    // The sum wraps at 256 and carries nothing into the next byte: 255 with a delta of 1 becomes
    // 0. An odd delta therefore flips the parity of the whole number and an even one keeps it,
    // wrapped or not.
    bytes.back() = static_cast<std::uint8_t>(bytes.back() + delta);
    return base64UrlEncode(bytes);
}

// Two services, each with its own key pair, stand for the two ends of a conversation. SetUp stops
// before any shared key exists, so a test that encrypts has to call agree first.
class WebCryptoTest : public ::testing::Test {
protected:
    void SetUp() override {
        ours.initialize();
        theirs.initialize();
    }
    // Each side combines its own private key with the other's public key, and the exchange yields
    // the same secret on both. The device names are local labels: one side files the key under
    // "them", the other under "us", so the name cannot be part of the key.
    void agree() {
        ours.deriveSharedKey("them", theirs.getPublicKeyJwk());
        theirs.deriveSharedKey("us", ours.getPublicKeyJwk());
    }

    WebCryptoEncryptionService ours;
    WebCryptoEncryptionService theirs;
};

TEST_F(WebCryptoTest, TwoDevicesAgreeOnOneKeyAndReadEachOthersTexts) {
    // Called for its expectations alone; the returned coordinates are not needed here.
    readJwk(ours.getPublicKeyJwk());
    EXPECT_FALSE(ours.hasSharedKey("them"));
    agree();
    EXPECT_TRUE(ours.hasSharedKey("them"));
    // The sizes count bytes, not characters. The greeting with the emoji is 12 bytes long: four
    // ASCII characters, two letters of two bytes and an emoji of four. The last text, at 70000
    // bytes, is longer than a 16-bit length could express.
    for (const std::string& text : std::vector<std::string>{"", "hello", "grüße 👋", std::string(70000, 'x')}) {
        const std::string sealed = ours.encryptMessage(text, "them");
        // A sealed text is a nonce of 12 bytes, the cipher text at the length of the plain text,
        // and a tag of 16 bytes. For "hello" that makes 12 + 5 + 16 = 33.
        EXPECT_EQ(base64Decode(sealed).size(), 12 + text.size() + 16);
        EXPECT_EQ(theirs.decryptMessage(sealed, "us"), text);
        EXPECT_EQ(ours.decryptMessage(theirs.encryptMessage(text, "us"), "them"), text);
    }
    // A fresh nonce every time.
    EXPECT_NE(ours.encryptMessage("same", "them"), ours.encryptMessage("same", "them"));

    // Removal touches this service only; the other side still holds its copy. Encrypting
    // afterwards has to fail rather than fall back to plain text or an old key.
    ours.removeSharedKey("them");
    EXPECT_FALSE(ours.hasSharedKey("them"));
    test::expectError<WebCryptoEncryptionException>([&] { ours.encryptMessage("x", "them"); },
                                                    "No shared key found for device: them");
}

TEST_F(WebCryptoTest, PublicKeysThatAreNoUsableP256PointAreRefused) {
    const Jwk own = readJwk(ours.getPublicKeyJwk());
    const Jwk peer = readJwk(theirs.getPublicKeyJwk());
    // One byte less and one byte more than the 32 a coordinate needs. Both are valid base64, so it
    // is the length that gets them refused.
    const std::string shortCoordinate = base64UrlEncode(Bytes(31, 1));
    const std::string longCoordinate = base64UrlEncode(Bytes(33, 1));
    struct Case {
        std::string name;
        std::string text;
        std::string cause;
    };
    // An x on the curve has two matching y values, y and p - y, and since p is odd they differ in
    // parity. Changing y by 2 keeps its parity, so the result can be neither value; changing it by
    // 1 tries the other parity. Our own key is a proper point and has a cause of its own. The
    // numeric curve comes with coordinates that are unusable too, yet the cause names the key
    // type, so type and curve are judged before the point.
    const std::vector<Case> cases = {
        {"not JSON", "{", "Unsupported public key"},
        {"a JSON list", "[]", "Unsupported public key"},
        {"another key type", R"({"kty":"RSA","crv":"P-256","x":")" + peer.x + R"(","y":")" + peer.y + R"("})",
         "Unsupported public key"},
        {"another curve", jwkText(peer.x, peer.y, "P-384"), "Unsupported public key"},
        {"a curve that is no text", R"({"kty":"EC","crv":256,"x":"A","y":"A"})", "Unsupported public key"},
        {"a coordinate missing", R"({"kty":"EC","crv":"P-256","x":")" + peer.x + R"("})", "Invalid point"},
        {"a coordinate that is no text", R"({"kty":"EC","crv":"P-256","x":1,"y":")" + peer.y + R"("})",
         "Invalid point"},
        {"31 bytes", jwkText(shortCoordinate, peer.y), "Invalid point"},
        {"33 bytes", jwkText(peer.x, longCoordinate), "Invalid point"},
        {"not base64", jwkText("!!!!", peer.y), "Invalid base64"},
        {"y of the wrong parity", jwkText(peer.x, alteredCoordinate(peer.y, 1)), "Public key is not on P-256"},
        {"y off the curve", jwkText(peer.x, alteredCoordinate(peer.y, 2)), "Public key is not on P-256"},
        {"our own key", jwkText(own.x, own.y), "Invalid peer public key"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        test::expectError<WebCryptoEncryptionException>([&] { ours.deriveSharedKey("them", each.text); },
                                                        "Invalid key exchange: " + each.cause);
        // The cases share one service, so a key left behind by a refused text would show here and
        // in the cases after it.
        EXPECT_FALSE(ours.hasSharedKey("them"));
    }
    // Padding may be present or missing; the "ulvox_mesh" marker is not read.
    ours.deriveSharedKey(
        "them", R"({"kty":"EC","crv":"P-256","x":")" + peer.x + R"(=","y":")" + peer.y + R"(=","ulvox_mesh":4})");
    EXPECT_TRUE(ours.hasSharedKey("them"));
}

TEST_F(WebCryptoTest, KeysNeedTheKeyPairFirst) {
    // Built without initialize, so it has no key pair. Reading the public key and deriving a
    // shared key fail with the same text, although the second call is given a valid peer key.
    WebCryptoEncryptionService fresh;
    EXPECT_FALSE(fresh.isInitialized());
    test::expectError<WebCryptoEncryptionException>([&] { fresh.getPublicKeyJwk(); },
                                                    "Encryption service not initialized");
    test::expectError<WebCryptoEncryptionException>([&] { fresh.deriveSharedKey("them", ours.getPublicKeyJwk()); },
                                                    "Encryption service not initialized");
    // A second initialize keeps the existing key pair. A new pair would make the public key that
    // peers already received useless, and the keys derived from it would no longer match.
    const std::string before = ours.getPublicKeyJwk();
    ours.initialize();
    EXPECT_EQ(ours.getPublicKeyJwk(), before);
}

// Damage of quite different kinds ends in one and the same error text, so a caller cannot tell
// from it which check failed. Only a missing key is reported differently.
TEST_F(WebCryptoTest, CipherTextsThatDoNotAuthenticateAreRefusedAlike) {
    agree();
    // An empty text gives the shortest valid sealed text: 12 bytes of nonce, none of cipher text
    // and 16 of tag. The case with 27 bytes is this one without its last tag byte.
    const Bytes sealedEmpty = base64Decode(ours.encryptMessage("", "them"));
    ASSERT_EQ(sealedEmpty.size(), 28u);
    // The control for the cases below: decoded and encoded again but otherwise unchanged, the
    // shortest text opens. An empty result is a message, not a failure.
    EXPECT_EQ(theirs.decryptMessage(base64Encode(sealedEmpty), "us"), "");

    Bytes tampered = base64Decode(ours.encryptMessage("hello", "them"));
    // Bytes 0 to 11 are the nonce and bytes 12 to 16 the five encrypted bytes of "hello", so index
    // 14 lies in the cipher text. One flipped bit there is enough for the tag to stop matching.
    tampered[14] ^= 1;
    // Invalid UTF-8 that authenticates.
    const std::string badText = ours.encryptMessage(std::string("\xff\xfe", 2), "them");
    struct Case {
        std::string name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"27 bytes", base64Encode(Bytes(sealedEmpty.begin(), sealedEmpty.end() - 1))},
        {"altered", base64Encode(tampered)},
        {"not base64", "not base64 at all"},
        {"empty", ""},
        {"not UTF-8", badText},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        test::expectError<WebCryptoEncryptionException>([&] { theirs.decryptMessage(each.text, "us"); },
                                                        "Message authentication failed");
    }
    // The sealed text is the valid one from above, so the missing key for this name is the sole
    // reason to fail.
    test::expectError<WebCryptoEncryptionException>([&] { theirs.decryptMessage(base64Encode(sealedEmpty), "else"); },
                                                    "No shared key found for device: else");
    EXPECT_EQ(WebCryptoEncryptionException("x").text(), "WebCryptoEncryptionException: x");
}

TEST_F(WebCryptoTest, MessageDigestIsTheHexSha256OfTheText) {
    // FIPS 180-2, appendix B.1, and the digest of the empty text.
    EXPECT_EQ(ours.generateMessageHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(ours.generateMessageHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Debian's python3 with python3-cryptography plays an old peer from its own
// key (a fixed scalar): it reads our JWK, answers with its key exchange
// message, seals a text for us and opens the cipher text we give it.
// scripts/install-deps.sh installs it.
constexpr const char* kLegacyPeerPython = "/usr/bin/python3";
constexpr const char* kLegacyPeerScript = R"(
import base64, json, os, sys
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
ours = json.loads(sys.argv[1])
number = lambda text: int.from_bytes(base64.urlsafe_b64decode(text + '=' * (-len(text) % 4)), 'big')
coordinate = lambda value: base64.urlsafe_b64encode(value.to_bytes(32, 'big')).rstrip(b'=').decode()
peer = ec.EllipticCurvePublicNumbers(number(ours['x']), number(ours['y']), ec.SECP256R1()).public_key()
key = ec.derive_private_key(0x5eed1e55c0ffee, ec.SECP256R1())
aes = AESGCM(key.exchange(ec.ECDH(), peer))
own = key.public_key().public_numbers()
print('KEY_EXCHANGE:' + json.dumps({'kty': 'EC', 'crv': 'P-256', 'x': coordinate(own.x), 'y': coordinate(own.y),
                                    'ext': True, 'ulvox_mesh': 4}, separators=(',', ':')))
nonce = os.urandom(12)
print(base64.b64encode(nonce + aes.encrypt(nonce, 'from the old peer \u00e4'.encode(), None)).decode())
if len(sys.argv) > 2:
    sealed = base64.b64decode(sys.argv[2])
    print(aes.decrypt(sealed[:12], sealed[12:], None).decode())
)";

// Returns the printed lines without the empty piece after the last line break. A peer that cannot
// start, takes longer than 60 seconds or exits with an error is recorded as a failure but does not
// stop the test, so callers have to check the number of lines before they index.
std::vector<std::string> runLegacyPeer(const QStringList& arguments) {
    QProcess peer;
    peer.start(QString::fromUtf8(kLegacyPeerPython),
               QStringList{QStringLiteral("-c"), QString::fromUtf8(kLegacyPeerScript)} + arguments);
    EXPECT_TRUE(peer.waitForFinished(60'000));
    EXPECT_EQ(peer.exitCode(), 0) << "python3-cryptography missing or failing (run scripts/install-deps.sh): "
                                  << peer.readAllStandardError().toStdString();
    std::vector<std::string> lines;
    for (const auto& line :
         QString::fromUtf8(peer.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        lines.push_back(line.toStdString());
    }
    return lines;
}

// Two separate processes play the same peer. Its key is fixed, so the key derived after the first
// run still opens texts in the second, and the first printed line is the same both times. The
// second line is not compared, because each run draws a new nonce.
TEST_F(WebCryptoTest, AnIndependentOldPeerAgreesAndReadsBothWays) {
    const QString ownKey = QString::fromStdString(ours.getPublicKeyJwk());
    const auto first = runLegacyPeer({ownKey});
    ASSERT_EQ(first.size(), 2u);
    ASSERT_TRUE(first[0].starts_with("KEY_EXCHANGE:"));
    // "KEY_EXCHANGE:" is 13 characters long, so the rest of the line is the JWK text.
    ours.deriveSharedKey("old", first[0].substr(13));
    EXPECT_EQ(ours.decryptMessage(first[1], "old"), "from the old peer \u00e4");

    const auto second = runLegacyPeer({ownKey, QString::fromStdString(ours.encryptMessage("from us \u00fc", "old"))});
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[0], first[0]);
    EXPECT_EQ(second[2], "from us \u00fc");
}

// Which devices have a mesh identity, a secure route or a nearby endpoint.
class ScriptedLegacyTransport final : public LegacyTransportEntries {
public:
    // Each answer is a plain lookup in the sets below. They start empty, so an unconfigured device
    // has no identity, no secure route and no endpoint.
    bool hasKnownIdentity(const std::string& id) const override { return known.contains(id); }
    bool usesSecureTransport(const std::string& id) const override { return secure.contains(id); }
    bool isSecureReady(const std::string& id) const override { return secureReady.contains(id); }
    bool canQueueSealed(const std::string& id) const override { return sealed.contains(id); }
    std::optional<std::string> nearbyEndpoint(const std::string& id) const override {
        // The endpoint is the device id behind a fixed prefix, "nearby:B" for "B". That is what
        // the recorded sends begin with, and it keeps a mix-up of device id and endpoint visible.
        if (!endpoints.contains(id)) return std::nullopt;
        return "nearby:" + id;
    }

    std::set<std::string> known, secure, secureReady, sealed, endpoints;
};

class LegacyDevice;

// Sends each bytes payload to the device behind the endpoint, from the event
// loop, as a raw text of the sender; a silent peer keeps what it is sent.
class RelayingNearby final : public NearbyConnections {
public:
    QCoro::Task<bool> requestConnection(std::string, std::string, NearbyConnectionHandlers) override {
        co_return false;
    }
    QCoro::Task<bool> acceptConnection(std::string, NearbyPayloadHandlers) override { co_return false; }
    QCoro::Task<bool> rejectConnection(std::string) override { co_return false; }
    QCoro::Task<void> disconnectFromEndpoint(std::string) override { co_return; }
    QCoro::Task<bool> sendBytesPayload(std::string endpointId, Bytes bytes) override;
    void setEventHandlers(NearbyEventHandlers) override {}

    // Given to the receiver as the sender of each text; the constructor of LegacyDevice sets it.
    std::string ownId;
    // Not owned. Null is the silent peer, and setting it is what joins two devices.
    LegacyDevice* peer = nullptr;
    // One entry for each payload, "<endpoint> <text>", kept whether or not a peer receives it.
    std::vector<std::string> sent;
    TaskOwner deliveries;
};

class LegacyDevice {
public:
    // The error handler hooks the process's error reporting, so only one
    // device at a time has one.
    LegacyDevice(VirtualTimerFactory& timers, std::string id, bool reportsErrors) : ownId(std::move(id)) {
        services.registerService<LoggingService>(logs.service());
        if (reportsErrors) errors = services.registerService(std::make_shared<ErrorHandlerService>(services));
        connections = services.registerService(
            std::make_shared<ConnectionService>(services, std::make_shared<test::NoConnectionRows>()));
        services.registerService<LegacyTransportEntries>(transport);
        encryption = services.registerService(std::make_shared<WebCryptoEncryptionService>());
        nearby->ownId = ownId;
        services.registerService<NearbyConnections>(nearby);
        lifecycle = services.registerService(std::make_shared<EncryptionLifecycleService>(services, timers));
    }
    // Waits until the services have shut down while the members are still alive, since the
    // services refer to them.
    ~LegacyDevice() { test::runTask(test::awaitResult(services.reset())); }

    // Gives message and context joined by a blank. A device built without an error handler gives
    // an empty list, which therefore says nothing about whether it had errors.
    std::vector<std::string> reportedErrors() const {
        std::vector<std::string> texts;
        if (!errors) return texts;
        for (const auto& error : errors->errors()) {
            texts.push_back(error.message() + " " + contextText(*error.context()));
        }
        return texts;
    }

    std::string ownId;
    test::LogCapture logs;
    AppServices services;
    std::shared_ptr<ErrorHandlerService> errors;
    std::shared_ptr<ConnectionService> connections;
    std::shared_ptr<ScriptedLegacyTransport> transport = std::make_shared<ScriptedLegacyTransport>();
    std::shared_ptr<WebCryptoEncryptionService> encryption;
    std::shared_ptr<RelayingNearby> nearby = std::make_shared<RelayingNearby>();
    std::shared_ptr<EncryptionLifecycleService> lifecycle;
    // What the lifecycle service answered for each text delivered here, in the order the
    // deliveries finished.
    std::vector<bool> consumed;
};

// Reports success even without a peer, so to the sender a silent device looks exactly like one
// that has not answered yet. Every payload goes to the one peer, whatever the endpoint says.
QCoro::Task<bool> RelayingNearby::sendBytesPayload(std::string endpointId, Bytes bytes) {
    std::string text(bytes.begin(), bytes.end());
    sent.push_back(endpointId + " " + text);
    if (peer) {
        // Sender id and text are captured as copies, because the send has returned by the time the
        // delivery runs.
        deliveries.start([target = peer, from = ownId, text]() -> QCoro::Task<void> {
            // Lets the send finish before the other side handles the text. Without it the answer
            // could arrive while the sender is still inside its own send.
            co_await yieldToEventLoop();
            const bool consumed = co_await target->lifecycle->handleRawMessage(from, text);
            target->consumed.push_back(consumed);
        });
    }
    co_return true;
}

// Both devices run on one set of virtual timers and know an endpoint for each other, but nothing
// is delivered until link is called. Tests that leave it out see what A sends and no answers.
class LegacyLifecycleTest : public test::AsyncTest {
protected:
    void SetUp() override {
        a.transport->endpoints = {"B"};
        b.transport->endpoints = {"A"};
    }
    void link() {
        a.nearby->peer = &b;
        b.nearby->peer = &a;
    }
    // A's text under A's key opens on B: both hold the same key.
    void expectSameKey() {
        ASSERT_TRUE(a.encryption->hasSharedKey("B"));
        ASSERT_TRUE(b.encryption->hasSharedKey("A"));
        EXPECT_EQ(b.encryption->decryptMessage(a.encryption->encryptMessage("hi", "B"), "A"), "hi");
    }

    // Only A has an error handler, so expectations about reported errors are made on A.
    LegacyDevice a{timers, "A", true};
    LegacyDevice b{timers, "B", false};
};

TEST_F(LegacyLifecycleTest, ALegacyPeerBecomingReadyRunsTheExchangeToOneKey) {
    link();
    // Registered on A alone. That is enough to start the exchange; B learns of it from the
    // arriving text.
    run(a.connections->registerConnection("E-B", "B", "b"));
    settle();
    // Stops the test here when nothing was sent, since front needs an entry.
    ASSERT_FALSE(a.nearby->sent.empty());
    static const std::regex message(
        R"re(^nearby:B KEY_EXCHANGE:\{"kty":"EC","crv":"P-256","x":"[A-Za-z0-9_-]{43}","y":"[A-Za-z0-9_-]{43}","ext":true,"ulvox_mesh":4\}$)re");
    EXPECT_TRUE(std::regex_match(a.nearby->sent.front(), message)) << a.nearby->sent.front();
    expectSameKey();
    // B had no key and answers; A had none either and answers once; B then
    // holds a key and stays silent.
    EXPECT_EQ(a.nearby->sent.size(), 2u);
    EXPECT_EQ(b.nearby->sent.size(), 1u);
    EXPECT_EQ(b.consumed, (std::vector<bool>{true, true}));
    // Only a registered connection becomes ready for heartbeats.
    EXPECT_TRUE(a.connections->isReady("B"));
    EXPECT_FALSE(b.connections->isReady("A"));
    EXPECT_TRUE(a.logs.contains({LogLevel::info, "EncryptionLifecycleService notified of connection with B"}));
    EXPECT_TRUE(a.logs.contains({LogLevel::info, "Key exchange message sent successfully to device: B"}));
    EXPECT_TRUE(b.logs.contains({LogLevel::info, "Key exchange completed with device: A"}));
    EXPECT_TRUE(a.reportedErrors().empty());

    // A lost connection forgets the key only once no nearby endpoint is left.
    run(a.connections->unregisterConnection("B"));
    settle();
    EXPECT_TRUE(a.encryption->hasSharedKey("B"));
    // The first exchange's key is still held. With the endpoint gone, registering again only gives
    // the next unregister a connection to lose, and this second loss is the one that drops the
    // key.
    a.transport->endpoints.clear();
    run(a.connections->registerConnection("E-B", "B", "b"));
    run(a.connections->unregisterConnection("B"));
    settle();
    EXPECT_FALSE(a.encryption->hasSharedKey("B"));
    EXPECT_TRUE(a.logs.contains({LogLevel::info, "EncryptionLifecycleService notified of lost connection with B"}));
}

TEST_F(LegacyLifecycleTest, DevicesOnSecureRoutesOrWithAnIdentityGetNoExchange) {
    a.transport->secure = {"B"};
    run(a.connections->registerConnection("lan:B", "B", "b"));
    settle();
    EXPECT_TRUE(a.nearby->sent.empty());

    // The secure route stays set, so B now has both. This time the exchange is asked for directly
    // instead of through a connection, and still nothing is sent.
    a.transport->known = {"B"};
    run(a.lifecycle->initiateKeyExchange("B"));
    EXPECT_TRUE(a.nearby->sent.empty());
    // Their raw texts are consumed unread, key exchanges included.
    b.encryption->initialize();
    EXPECT_TRUE(run(a.lifecycle->handleRawMessage("B", "KEY_EXCHANGE:" + b.encryption->getPublicKeyJwk())));
    EXPECT_TRUE(run(a.lifecycle->handleRawMessage("B", "anything")));
    EXPECT_FALSE(a.encryption->hasSharedKey("B"));
}

// A text without the prefix returns false and belongs to the caller. With the prefix it counts as
// consumed even if it is unusable: nothing behind the prefix gives a log warning, while a JWK that
// key derivation refuses goes to the error handler.
TEST_F(LegacyLifecycleTest, RawTextsOtherThanKeyExchangesAreLeftToTheCaller) {
    EXPECT_FALSE(run(a.lifecycle->handleRawMessage("B", "c2VhbGVk")));
    EXPECT_TRUE(run(a.lifecycle->handleRawMessage("B", "KEY_EXCHANGE:")));
    EXPECT_TRUE(a.logs.contains({LogLevel::warning, "Received malformed key exchange message from B"}));
    EXPECT_TRUE(a.nearby->sent.empty());
    EXPECT_TRUE(a.reportedErrors().empty());

    EXPECT_TRUE(run(a.lifecycle->handleRawMessage("B", R"(KEY_EXCHANGE:{"kty":"EC","crv":"P-384"})")));
    EXPECT_EQ(a.reportedErrors(),
              std::vector<std::string>{"Encryption Error: Failed to handle key exchange: "
                                       "WebCryptoEncryptionException: Invalid key exchange: Unsupported public key "
                                       "{fromDeviceId: B}"});
    EXPECT_FALSE(a.encryption->hasSharedKey("B"));
}

// The first exchange finds A without a key and is answered once; the second finds one and is not,
// so the count stays at 1. No link is set, so A's answer never reaches B, which is why B derives
// its key by hand. The shared key then matches only if B's key has replaced the other one on A.
TEST_F(LegacyLifecycleTest, AnExchangeReceivedWithAKeyReplacesItWithoutAnswer) {
    b.encryption->initialize();
    WebCryptoEncryptionService other;
    other.initialize();
    EXPECT_TRUE(run(a.lifecycle->handleRawMessage("B", "KEY_EXCHANGE:" + other.getPublicKeyJwk())));
    EXPECT_EQ(a.nearby->sent.size(), 1u);
    EXPECT_TRUE(run(a.lifecycle->handleRawMessage("B", "KEY_EXCHANGE:" + b.encryption->getPublicKeyJwk())));
    EXPECT_EQ(a.nearby->sent.size(), 1u);
    b.encryption->deriveSharedKey("A", a.encryption->getPublicKeyJwk());
    expectSameKey();
}

TEST_F(LegacyLifecycleTest, AFailedSendIsReportedNotRaised) {
    struct Case {
        std::string name;
        std::string device;
        bool nearby;
        std::string log;
        std::string report;
    };
    // The order matters: the second case removes Nearby for good, and the first needs it. "X" is
    // missing from A's endpoints, while "B" has one and gets as far as the absent service.
    const std::vector<Case> cases = {
        {"no endpoint", "X", true, "No endpoint ID found for device: X",
         "Encryption Error: No endpoint ID found for device: X {deviceId: X}"},
        {"no Nearby", "B", false, "Failed to initiate key exchange with device: B, error: Nearby requires Android",
         "Encryption Error: Failed to initiate key exchange: Nearby requires Android {deviceId: B}"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        if (!each.nearby) run(a.services.remove<NearbyConnections>());
        run(a.lifecycle->initiateKeyExchange(each.device));
        EXPECT_TRUE(a.logs.contains({LogLevel::error, each.log}));
        ASSERT_FALSE(a.reportedErrors().empty());
        EXPECT_EQ(a.reportedErrors().back(), each.report);
    }
    // One report for each case, so no failure is reported twice.
    EXPECT_EQ(a.reportedErrors().size(), cases.size());
    EXPECT_TRUE(a.nearby->sent.empty());
}

TEST_F(LegacyLifecycleTest, EncryptionIsReadyOnASecureRouteOrOnceTheKeyArrives) {
    struct Case {
        std::string name;
        bool ready;
        bool sealed;
    };
    // On a secure route it is enough that the route is ready or that sealed messages can be queued
    // for it. With neither, the answer is false.
    for (const auto& each :
         std::vector<Case>{{"neither", false, false}, {"ready", true, false}, {"sealed", false, true}}) {
        SCOPED_TRACE(each.name);
        a.transport->secure = {"S"};
        a.transport->secureReady = each.ready ? std::set<std::string>{"S"} : std::set<std::string>{};
        a.transport->sealed = each.sealed ? std::set<std::string>{"S"} : std::set<std::string>{};
        EXPECT_EQ(run(a.lifecycle->ensureEncryptionReady("S")), each.ready || each.sealed);
    }
    // A known identity without a secure route is not ready, and it does not fall back to the old
    // exchange.
    a.transport->known = {"K"};
    EXPECT_FALSE(run(a.lifecycle->ensureEncryptionReady("K")));
    EXPECT_TRUE(a.nearby->sent.empty());

    link();
    EXPECT_TRUE(run(a.lifecycle->ensureEncryptionReady("B")));
    expectSameKey();
    EXPECT_TRUE(a.logs.contains({LogLevel::info, "No shared key for B, initiating key exchange"}));
    EXPECT_TRUE(a.logs.contains({LogLevel::info, "Key exchange successful for device: B"}));
    // Once the key is there, asking again answers at once and sends nothing more.
    const auto sends = a.nearby->sent.size();
    EXPECT_TRUE(run(a.lifecycle->ensureEncryptionReady("B")));
    EXPECT_EQ(a.nearby->sent.size(), sends);
}

TEST_F(LegacyLifecycleTest, ASilentPeerMakesEncryptionUnreadyAfterFiveSeconds) {
    // Starts the call without waiting for it, so the test can move the clock while it is pending.
    // No link is set, and the one text sent stays unanswered.
    auto waiting = SharedResult<bool>::fromTask(a.lifecycle->ensureEncryptionReady("B"));
    settle();
    EXPECT_EQ(a.nearby->sent.size(), 1u);
    // At 4999 ms the call is still waiting; one more millisecond reaches the limit of 5000. The
    // settle after each step lets the tasks woken by a timer run before the test looks.
    advance(std::chrono::milliseconds(4999));
    settle();
    EXPECT_FALSE(waiting.isFinished());
    advance(std::chrono::milliseconds(1));
    settle();
    ASSERT_TRUE(waiting.isFinished());
    // The timeout ends in false and a warning, not in an exception.
    EXPECT_FALSE(run(test::awaitResult(waiting)));
    EXPECT_TRUE(a.logs.contains({LogLevel::warning, "Key exchange timeout for device: B"}));
}

}  // namespace
}  // namespace ulvox
