/*
 * Drives secure sessions in tests, either two real ones against each other or one real session
 * against a scripted peer. The fixtures join both sides with an in-memory link pair and share one
 * timer factory and clock, and their steps build on each other: build, start, settle, then
 * consent. The scripted peer runs the real handshake code but lets a test choose the hello,
 * signer, version and records it sends. Refusals are read from Qt's log output by a message
 * handler that is installed while a log object lives.
 */
#include "ulvox_transport/test_support/secure_session_test_support.h"

#include <algorithm>
#include <utility>

#include "ulvox_protocol/crypto.h"

namespace ulvox {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// state type.
void PrintTo(SessionState state, std::ostream* out) { *out << sessionStateName(state); }

}  // namespace ulvox

namespace ulvox::test {

// The handlers capture this and have no receiver object that would disconnect them, so the log
// must outlive the session's last signal.
SessionLog::SessionLog(SecureSession& session) {
    QObject::connect(&session, &SecureSession::stateChanged, [this](SessionState state) { states.push_back(state); });
    QObject::connect(&session, &SecureSession::packetReceived, [this](const Bytes& packet) { packets.push_back(packet); });
    QObject::connect(&session, &SecureSession::finished, [this] { ++finished; });
}

// Logs nest like a stack: the newest one receives the messages, and its destructor gives the place
// back to the one before. They must therefore be destroyed in reverse order of creation.
CategoryRefusalLog::CategoryRefusalLog(std::string category, std::vector<std::string> prefixes, bool prefixedOnly)
    : m_category(std::move(category)), m_prefixes(std::move(prefixes)), m_prefixedOnly(prefixedOnly) {
    m_previousSink = std::exchange(sink(), this);
    m_previous = qInstallMessageHandler(&CategoryRefusalLog::handle);
}

CategoryRefusalLog::~CategoryRefusalLog() {
    qInstallMessageHandler(m_previous);
    sink() = m_previousSink;
}

bool CategoryRefusalLog::contains(const std::string& message) const {
    return std::find(refusals.begin(), refusals.end(), message) != refusals.end();
}

// Qt's message handler is a plain function without a user pointer, so the active log is found
// through this static.
CategoryRefusalLog*& CategoryRefusalLog::sink() {
    static CategoryRefusalLog* current = nullptr;
    return current;
}

// Messages are not passed on to the previous handler, so Qt's log output is silent while a log is
// installed, for other categories too.
void CategoryRefusalLog::handle(QtMsgType, const QMessageLogContext& context, const QString& message) {
    auto* log = sink();
    if (!log || !context.category || context.category != log->m_category) return;
    std::string text = message.toStdString();
    bool prefixed = false;
    for (const auto& prefix : log->m_prefixes) {
        // Matches at the start of the text only: "session frame refused: bad hash" is kept as "bad
        // hash".
        if (text.rfind(prefix, 0) != 0) continue;
        text = text.substr(prefix.size());
        prefixed = true;
    }
    // A message without a prefix is kept whole, unless the log was made for prefixed messages
    // only.
    if (prefixed || !log->m_prefixedOnly) log->refusals.push_back(text);
}

RefusalLog::RefusalLog()
    : CategoryRefusalLog("ulvox.session", {"session frame refused: ", "session frame failed: "}, false) {}

// Gives 0 for an item that is not bytes, not binary or shorter than a header, so a test can
// compare the result without checking first.
int frameType(const FrameLinkItem& item) {
    const auto* bytes = std::get_if<Bytes>(&item);
    if (!bytes || !BinaryCodec::isBinary(*bytes) || bytes->size() < BinaryCodec::kHeaderSize) return 0;
    return (*bytes)[3];
}

SessionTest::SessionTest() = default;
SessionTest::~SessionTest() = default;

// Reads the fixture's clock at each call, so a session sees time the test has moved. The fixture
// must outlive the function.
ProtocolClockFunction SessionTest::clockFunction() {
    return [this] { return clock.now(); };
}

std::unique_ptr<SecureSession> SessionTest::makeSession(const TestDevice& device, FrameLink& link, bool initiator,
                                                        SecureSessionOptions options) {
    return std::make_unique<SecureSession>(timers, clockFunction(), link, device.device, initiator,
                                           device.privateProfile, device.discovery, device.publicProfile,
                                           std::move(options));
}

SessionPairTest::SessionPairTest() : links(InMemoryFrameLink::createPair()) {}
SessionPairTest::~SessionPairTest() = default;

void SessionPairTest::build(SecureSessionOptions aliceOptions, SecureSessionOptions bobOptions) {
    a = makeSession(alice, *links.first, true, std::move(aliceOptions));
    b = makeSession(bob, *links.second, false, std::move(bobOptions));
    // Attached before the sessions start, so that the first state change is recorded too.
    aLog = std::make_unique<SessionLog>(*a);
    bLog = std::make_unique<SessionLog>(*b);
}

void SessionPairTest::startBoth() {
    run(a->start());
    run(b->start());
    settle();
}

// Needs build first. A failed ASSERT leaves only this function, so the calling test runs on unless
// it checks for fatal failures.
void SessionPairTest::connectBoth() {
    startBoth();
    ASSERT_TRUE(a->readyCode().has_value());
    ASSERT_TRUE(b->readyCode().has_value());
    run(a->consent());
    run(b->consent());
    settle();
    ASSERT_EQ(a->state(), SessionState::connected);
    ASSERT_EQ(b->state(), SessionState::connected);
}

ScriptedPeer::ScriptedPeer(FrameLink& link, const TestDevice& device, bool initiator)
    : m_link(link), m_device(device), m_initiator(initiator) {
    QObject::connect(&link, &FrameLink::received, [this](const FrameLinkItem& item) { onItem(item); });
}

ScriptedPeer::~ScriptedPeer() = default;

void ScriptedPeer::start() {
    // The reveal is prepared before the commitment is sent, since the hash commits to it. A test
    // can have it signed by another key through revealSigner.
    m_handshake.prepareReveal(revealSigner ? *revealSigner : *m_device.discovery,
                              [this](const Bytes& key) { return hello(key); });
    writeControl(ValueMap{{"type", "commit"}, {"version", commitVersion}, {"hash", m_handshake.localCommitment()}});
}

std::string ScriptedPeer::transcript() const { return m_handshake.transcript().value_or(std::string()); }

// Needs a handshake far enough to have its ciphers. Noise counts a nonce per message, so records
// have to go out in the order they were encrypted.
void ScriptedPeer::sendContent(const ValueMap& content) {
    const Bytes ciphertext = m_handshake.noise()->sendCipher()->encrypt(BinaryCodec::encodeMap(content));
    writeRaw(BinaryCodec::frame(BinaryFrameType::sessionRecord, ciphertext));
}

void ScriptedPeer::sendPolicy(bool requireCodeApproval) {
    sendContent(ValueMap{{"kind", "sessionPolicy"}, {"requireCodeApproval", requireCodeApproval}});
}

void ScriptedPeer::sendApproved(bool verified, bool automatic) {
    sendContent(ValueMap{{"kind", "approved"}, {"automatic", automatic}, {"verified", verified}});
}

// Both keys, the device's and the discovery one, sign the same assertion. The profiles are turned
// into text once, so that the signed text and the sent text are identical. Passing another
// transcript or generation gives a message that is correctly signed for the wrong session.
ValueMap ScriptedPeer::identityMessage(const std::string& forTranscript, std::int64_t generation,
                                       std::optional<PeerProfile> privateProfile) const {
    const std::string profile = toJsonText(Value(privateProfile.value_or(m_device.privateProfile).toJson()));
    const std::string discovery = toJsonText(Value(m_device.publicProfile.toJson()));
    const std::string assertion = SessionProof::identityAssertion(forTranscript, profile, discovery, generation);
    return ValueMap{{"kind", "identity"},
                    {"profile", profile},
                    {"proof", m_device.device->sign(assertion)},
                    {"discovery", discovery},
                    {"generation", generation},
                    {"wireProof", m_device.discovery->sign(assertion)}};
}

void ScriptedPeer::sendIdentity() { sendContent(identityMessage(transcript())); }

// Sends the bytes unchecked, so a test can also write malformed frames.
void ScriptedPeer::writeRaw(Bytes frame) { (void)m_link.write(std::move(frame)); }

void ScriptedPeer::writeControl(const ValueMap& control) {
    writeRaw(BinaryCodec::frame(BinaryFrameType::sessionControl, BinaryCodec::encodeMap(control)));
}

bool ScriptedPeer::receivedKind(const std::string& kind) const {
    for (const auto& content : contents) {
        if (const auto* text = content.get("kind").text(); text && *text == kind) return true;
    }
    return false;
}

ValueMap ScriptedPeer::hello(const Bytes& key) const {
    ValueMap map{{"version", 4},
                 {"initiator", m_initiator},
                 {"verificationOnly", false},
                 {"supportsSessionPolicy", true},
                 {"supportsConsent", true},
                 {"supportsGroups", true},
                 {"supportsGroupMedia", true},
                 {"supportsBinary", true},
                 {"supportsNoiseXX", true},
                 {"wireVersion", 4},
                 {"requestedConversation", false},
                 {"profile", m_device.publicProfile.toJson()},
                 {"key", base64Encode(key)},
                 {"nonce", base64Encode(crypto::randomBytes(32))}};
    // Applied last, so overrides win. A null removes the field and any other value replaces or
    // adds it: "supportsGroups" with null yields a hello without that field. The names must be
    // text.
    for (const auto& [name, value] : helloOverrides) {
        if (value.isNull()) {
            map.erase(*name.text());
        } else {
            map.set(name, value);
        }
    }
    return map;
}

void ScriptedPeer::onItem(const FrameLinkItem& item) {
    const auto* bytes = std::get_if<Bytes>(&item);
    if (!bytes) return;
    const auto parsed = BinaryCodec::parse(*bytes);
    const Bytes payload(parsed.payload.begin(), parsed.payload.end());
    if (parsed.type == 1) {
        const ValueMap control = BinaryCodec::decodeMap(payload);
        if (control.get("type").asText() == "commit") {
            m_handshake.acceptCommitment(control.get("hash"));
            // The own reveal goes out only once the other side has committed, so neither side can
            // choose its hello after seeing the other's.
            const auto reveal = m_handshake.localReveal();
            writeControl(ValueMap{{"type", "reveal"}, {"hello", Bytes(reveal.begin(), reveal.end())}});
        } else {
            const auto reveal = m_handshake.acceptReveal(control.get("hello"));
            // Kept for the handshake frames that follow, where receive asks for the recipient
            // through the callback.
            m_peerRecipient = reveal.hello().get("profile").asMap().get("identity").asMap().get("recipient").asText();
            if (auto first = m_handshake.connect(m_initiator, *m_device.discovery, reveal)) writeRaw(*first);
        }
    } else if (parsed.type == 2) {
        auto step = m_handshake.receive(payload, [this] { return std::optional<std::string>(m_peerRecipient); });
        // A step can both reply and complete. In Noise XX's three messages, the side that began
        // completes on the second and still has to send the third.
        if (step.reply) writeRaw(*step.reply);
        if (step.complete) {
            complete = true;
            code = step.verificationCode;
        }
    } else if (parsed.type == 3) {
        contents.push_back(BinaryCodec::decodeMap(m_handshake.noise()->receiveCipher()->decrypt(payload)));
    }
}

ScriptedSessionTest::ScriptedSessionTest() : links(InMemoryFrameLink::createPair()) {}
ScriptedSessionTest::~ScriptedSessionTest() = default;

void ScriptedSessionTest::build(SecureSessionOptions options) {
    peer = std::make_unique<ScriptedPeer>(*links.second, bob, false);
    session = makeSession(alice, *links.first, true, std::move(options));
    log = std::make_unique<SessionLog>(*session);
}

void ScriptedSessionTest::open() {
    // A test that needs its own options calls build before this; otherwise the defaults are used.
    if (!session) build();
    run(session->start());
    peer->start();
    settle();
    ASSERT_TRUE(peer->complete);
}

void ScriptedSessionTest::ready(bool peerRequiresCodeApproval) {
    open();
    peer->sendPolicy(peerRequiresCodeApproval);
    settle();
    ASSERT_TRUE(session->readyCode().has_value());
    // Each side works out the code for itself, so equal codes show that both ended with the same
    // handshake.
    ASSERT_EQ(session->readyCode(), peer->code);
}

void ScriptedSessionTest::connect() {
    ready();
    run(session->consent());
    peer->sendApproved();
    settle();
    // Sent after the approval has been handled, and signed for the transcript of this handshake.
    peer->sendIdentity();
    settle();
    ASSERT_EQ(session->state(), SessionState::connected);
}

}  // namespace ulvox::test
