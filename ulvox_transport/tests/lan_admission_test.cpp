// Admission of LAN connections: the first-frame reader on its own, then the
// shared limits, the first-frame table, the shared 8-second budget, the
// proof rows and the pairing limit against a hosting transport over
// loopback, with raw WebSocket clients from chosen 127.0.0.N addresses.
#include "ulvox_transport/lan/lan_attachment.h"

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_transport/lan/lan_prefix.h"
#include "ulvox_transport/link/in_memory_frame_link.h"
#include "ulvox_transport/session/sociable_session_setup.h"
#include "ulvox_transport/test_support/lan_transport_test_support.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using test::LanDevice;
using test::LanWebSocketClient;

// --- the first-frame reader ------------------------------------------------

class LanPrefixTest : public test::AsyncTest {
protected:
    // Tests act as the remote device on the first link and wrap the second in a LanPrefix.
    std::pair<std::unique_ptr<InMemoryFrameLink>, std::unique_ptr<InMemoryFrameLink>> links =
        InMemoryFrameLink::createPair();
};

TEST_F(LanPrefixTest, FirstItemsUpToTheLimitPassAndLongerOnesAreRefused) {
    struct Case {
        const char* name;
        FrameLinkItem item;
        bool accepted;
    };
    // Bytes and text share the number 65536, but text is measured in UTF-16 units, not bytes. A
    // four-byte character takes two units: 32768 of them make 65536 units and pass although they
    // fill 131072 bytes, while 32769 make 65538 and are refused.
    const std::vector<Case> cases{
        {"65536 bytes", Bytes(65536, 1), true},
        {"65537 bytes", Bytes(65537, 1), false},
        {"text of 65536 characters", std::string(65536, 'a'), true},
        {"text of 65537 characters", std::string(65537, 'a'), false},
        {"text of 32768 characters of four bytes", [] {
             std::string text;
             for (int i = 0; i < 32768; ++i) text += "\xf0\x9f\x98\x80";
             return text;
         }(), true},
        {"text of 32769 characters of four bytes", [] {
             std::string text;
             for (int i = 0; i < 32769; ++i) text += "\xf0\x9f\x98\x80";
             return text;
         }(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A prefix has one first item, so each case needs a new pair of links.
        auto pair = InMemoryFrameLink::createPair();
        LanPrefix prefix(*pair.second);
        if (const auto* bytes = std::get_if<Bytes>(&c.item)) {
            run(pair.first->write(*bytes));
        } else {
            pair.first->writeText(std::get<std::string>(c.item));
        }
        // The item arrives before anyone asks for it, so the prefix has to keep it, or its
        // refusal, for the later call.
        settle();
        if (c.accepted) {
            EXPECT_EQ(run(test::awaitResult(prefix.firstItem())), c.item);
        } else {
            test::expectTaskError<FormatError>(test::awaitResult(prefix.firstItem()), "Invalid session frame size");
        }
    }
}

TEST_F(LanPrefixTest, ReplaysTheFirstItemThenWhatWaitedInOrder) {
    LanPrefix prefix(*links.second);
    // Frame 0 becomes the first item, and frames 1 to 4 have to wait behind it.
    for (int i = 0; i < 5; ++i) run(links.first->write(Bytes{static_cast<std::uint8_t>(i)}));
    settle();
    // Reading the first item does not consume it: frame 0 appears again at the head of the replay
    // below, so the next reader gets the whole stream.
    EXPECT_EQ(run(test::awaitResult(prefix.firstItem())), FrameLinkItem(Bytes{0}));
    std::vector<FrameLinkItem> replayed;
    QObject::connect(&prefix, &FrameLink::received, [&](const FrameLinkItem& item) { replayed.push_back(item); });
    // A listener alone does not open the flow. Frame 5 joins the waiting ones until replay is
    // called.
    run(links.first->write(Bytes{5}));
    EXPECT_TRUE(replayed.empty());
    prefix.replay();
    // Frame 6 comes after the replay and must follow the held frames, which gives 0 to 6 without a
    // gap or a repeat.
    run(links.first->write(Bytes{6}));
    settle();
    ASSERT_EQ(replayed.size(), 7u);
    for (std::uint8_t i = 0; i < 7; ++i) EXPECT_EQ(replayed[i], FrameLinkItem(Bytes{i}));
    // Writes pass straight to the connection.
    std::vector<FrameLinkItem> written;
    // Holding back applies to incoming items only; frame 9 goes out at once to the other end.
    QObject::connect(links.first.get(), &FrameLink::received, [&](const FrameLinkItem& item) { written.push_back(item); });
    run(prefix.write(Bytes{9}));
    settle();
    EXPECT_EQ(written, std::vector<FrameLinkItem>{FrameLinkItem(Bytes{9})});
}

TEST_F(LanPrefixTest, EndAndCancelFailAPendingFirstItem) {
    {
        LanPrefix prefix(*links.second);
        // The remote end closes before sending anything, so the first item can no longer come and
        // its result fails instead of waiting for ever.
        run(links.first->close());
        settle();
        test::expectTaskError<StateError>(test::awaitResult(prefix.firstItem()), "Connection closed");
    }
    // The fixture's pair is closed by now, so cancelling is tried on a new one.
    auto pair = InMemoryFrameLink::createPair();
    LanPrefix prefix(*pair.second);
    bool ended = false;
    QObject::connect(&prefix, &FrameLink::ended, [&] { ended = true; });
    prefix.cancel();
    // A second cancel must be harmless, and the error of the first item stays the cancellation.
    prefix.cancel();
    test::expectTaskError<StateError>(test::awaitResult(prefix.firstItem()), "Admission cancelled");
    EXPECT_TRUE(ended);
    // A frame that arrives after the cancel must not bring the prefix back to life.
    run(pair.first->write(Bytes{1}));
    settle();
    EXPECT_TRUE(prefix.cancelled());
}

// --- admission against a hosting transport ---------------------------------

class LanAdmissionTest : public test::AsyncTest {
protected:
    // Transports are disposed while the event loop still runs, before their devices are freed and
    // the base fixture is torn down. Either may be null, as a test starts just what it needs.
    void TearDown() override {
        if (host) run(host->transport->dispose());
        if (guest) run(guest->transport->dispose());
        host.reset();
        guest.reset();
        test::AsyncTest::TearDown();
    }

    void startHost(LanTransportOptions options = {}) {
        // Records the handshake time given to each session and replaces any tuneSession the caller
        // had set.
        options.tuneSession = [this](SecureSessionOptions& session) { handshakeTimeouts.push_back(session.handshakeTimeout); };
        host = std::make_unique<LanDevice>(timers, "Host", "127.0.0.2", std::move(options));
        run(host->transport->host());
    }

    // Valid only after startHost, since both the host and its port are dereferenced unchecked.
    std::uint16_t port() const { return *host->transport->port(); }

    // The count is the total in the log, not the number of new refusals. Callers that share a log
    // between cases add to the size they read beforehand.
    bool waitRefusals(std::size_t count) {
        return test::runTask(test::waitUntil(timers, [&] { return refusals.refusals.size() >= count; }));
    }

    test::LanRefusalLog refusals;
    std::unique_ptr<LanDevice> host;
    std::unique_ptr<LanDevice> guest;
    std::vector<std::chrono::milliseconds> handshakeTimeouts;
};

TEST_F(LanAdmissionTest, SharedLimitsCloseWithSessionLimit) {
    LanTransportOptions options;
    // Recognises nobody, so connections wait for a first frame and stay unadmitted as long as they
    // send none.
    options.verifyAdmission = [](const Bytes&, const ValueMap&) -> std::optional<AdmittedContact> { return std::nullopt; };
    startHost(std::move(options));
    EXPECT_EQ(LanTransportOptions{}.maxSessions, 16);

    // One unadmitted connection per address.
    LanWebSocketClient first("127.0.0.2", port(), "127.0.0.11");
    ASSERT_TRUE(first.upgraded);
    // The host must have counted the first connection before the second arrives, or the limit per
    // address would not yet apply.
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return host->transport->pendingFrom("127.0.0.11") == 1; })));
    LanWebSocketClient second("127.0.0.2", port(), "127.0.0.11");
    EXPECT_EQ(second.readClose(), std::make_optional(std::make_pair(4008, std::string("Session limit"))));
    ASSERT_TRUE(waitRefusals(1));
    EXPECT_EQ(refusals.refusals.back(), "Too many connections");

    // Fewer than 6 unadmitted connections in all.
    std::vector<std::unique_ptr<LanWebSocketClient>> pending;
    // Five further addresses, 12 to 16, join the first client and make 6. They differ because one
    // address may hold just one unadmitted connection.
    for (int i = 12; i < 17; ++i) {
        pending.push_back(std::make_unique<LanWebSocketClient>("127.0.0.2", port(), "127.0.0." + std::to_string(i)));
    }
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return host->transport->pendingInbound() == 6; })));
    // Past 6, a connection stays only to show a contact's proof first.
    LanWebSocketClient seventh("127.0.0.2", port(), "127.0.0.20");
    // The seventh connection is not turned away at once; it is refused when its first frame turns
    // out to carry no proof.
    seventh.sendBinary(test::lanCommitFrame(Value(Bytes(32, 0x11)), std::nullopt));
    // The refusal has to be complete before the next four connect. It frees the seventh's place,
    // so 6 and 4 make exactly 10.
    ASSERT_TRUE(waitRefusals(2));
    EXPECT_EQ(refusals.refusals.back(), "Too many connections");
    // 4 of those at most.
    for (int i = 21; i < 25; ++i) {
        pending.push_back(std::make_unique<LanWebSocketClient>("127.0.0.2", port(), "127.0.0." + std::to_string(i)));
    }
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return host->transport->pendingInbound() == 10; })));
    LanWebSocketClient eleventh("127.0.0.2", port(), "127.0.0.25");
    // With all 10 places taken, the connection is closed before it sends a frame, unlike the
    // seventh.
    EXPECT_EQ(eleventh.readClose(), std::make_optional(std::make_pair(4008, std::string("Session limit"))));
    // New arrivals over the limit do not push out a connection that is already waiting.
    EXPECT_TRUE(first.isOpen());
}

TEST_F(LanAdmissionTest, SessionReservationsAreLimited) {
    LanTransportOptions options;
    options.maxSessions = 2;
    startHost(std::move(options));
    LanWebSocketClient first("127.0.0.2", port(), "127.0.0.11");
    LanWebSocketClient second("127.0.0.2", port(), "127.0.0.12");
    // These options set no verifyAdmission, so both clients get a session without sending a frame.
    // That fills the session limit rather than the pending one.
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return host->sessions.size() == 2; })));
    LanWebSocketClient third("127.0.0.2", port(), "127.0.0.13");
    EXPECT_EQ(third.readClose(), std::make_optional(std::make_pair(4008, std::string("Session limit"))));
    // The refused third client leaves no reservation behind.
    EXPECT_EQ(host->transport->sessionReservations(), 2);
}

TEST_F(LanAdmissionTest, FirstFrameTable) {
    const Bytes hash(32, 0x11);
    const ValueMap proof{{"from", "a"}, {"to", "b"}, {"proof", Bytes(16, 1)}};
    struct Case {
        const char* name;
        std::function<void(LanWebSocketClient&)> send;
        // The refusal, or none when a session is taken.
        std::optional<std::string> refusal;
    };
    // Here the host checks size, control framing and any proof. Text, other frame types and a
    // commit without proof go on to a session, whereas a commit with a proof that cannot be
    // verified is refused.
    const std::vector<Case> cases{
        {"text frame", [](LanWebSocketClient& c) { c.sendText("{\"type\":\"commit\"}"); }, std::nullopt},
        {"65536 bytes", [](LanWebSocketClient& c) { c.sendBinary(Bytes(65536, 0x20)); }, std::nullopt},
        {"65537 bytes", [](LanWebSocketClient& c) { c.sendBinary(Bytes(65537, 0x20)); }, "Invalid session frame size"},
        {"another frame type",
         [&](LanWebSocketClient& c) { c.sendBinary(BinaryCodec::frame(BinaryFrameType::sessionRecord, Bytes(40, 1))); },
         std::nullopt},
        {"a commit without admission", [&](LanWebSocketClient& c) { c.sendBinary(test::lanCommitFrame(Value(hash), std::nullopt)); },
         std::nullopt},
        {"malformed control",
         [](LanWebSocketClient& c) { c.sendBinary(BinaryCodec::frame(BinaryFrameType::sessionControl, Bytes{0xff, 0xff})); },
         "malformed"},
        {"unverified proof", [&](LanWebSocketClient& c) { c.sendBinary(test::lanCommitFrame(Value(hash), proof)); },
         "Recognition proof unavailable"},
    };
    LanTransportOptions options;
    options.verifyAdmission = [](const Bytes&, const ValueMap&) -> std::optional<AdmittedContact> { return std::nullopt; };
    startHost(std::move(options));
    int from = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One host and one log serve all cases, so results are measured against the counts from
        // before the case.
        const auto sessionsBefore = host->sessions.size();
        const auto refusalsBefore = refusals.refusals.size();
        LanWebSocketClient client("127.0.0.2", port(), "127.0.0." + std::to_string(from++));
        ASSERT_TRUE(client.upgraded);
        c.send(client);
        if (c.refusal) {
            ASSERT_TRUE(waitRefusals(refusalsBefore + 1));
            // "malformed" is a marker in the table, not an expected message: for that row it is
            // enough that a refusal was logged.
            if (*c.refusal != "malformed") {
                EXPECT_EQ(refusals.refusals.back(), *c.refusal);
            }
            // Depending on timing the client reads a close frame or just finds the connection
            // gone; both count as closed.
            EXPECT_TRUE(client.readClose().has_value() || !client.isOpen());
            EXPECT_EQ(host->sessions.size(), sessionsBefore);
        } else {
            ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return host->sessions.size() == sessionsBefore + 1; })));
        }
    }
}

TEST_F(LanAdmissionTest, TheFirstFrameAndTheHandshakeShareEightSeconds) {
    LanTransportOptions options;
    options.verifyAdmission = [](const Bytes&, const ValueMap&) -> std::optional<AdmittedContact> { return std::nullopt; };
    startHost(std::move(options));
    LanWebSocketClient late("127.0.0.2", port(), "127.0.0.11");
    // The budget starts with the connection, so the host must have accepted it before virtual time
    // moves.
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return host->transport->pendingInbound() == 1; })));
    advance(7900ms);
    late.sendText("late");
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return host->sessions.size() == 1; })));
    ASSERT_EQ(handshakeTimeouts.size(), 1u);
    // Waiting for the first frame used 7900 of the 8000 ms, so the session gets the remaining 100
    // ms and not a full budget of its own.
    EXPECT_EQ(handshakeTimeouts[0], 100ms);

    LanWebSocketClient silent("127.0.0.2", port(), "127.0.0.12");
    // Asked by address, because the first client can still count towards the total while its
    // handshake is open.
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return host->transport->pendingFrom("127.0.0.12") == 1; })));
    advance(8000ms);
    ASSERT_TRUE(waitRefusals(1));
    EXPECT_EQ(refusals.refusals.back(), "Handshake timed out");
    EXPECT_TRUE(silent.readClose().has_value() || !silent.isOpen());
    // Running out of time must also free the pending place, or silent clients would block their
    // address.
    EXPECT_EQ(host->transport->pendingFrom("127.0.0.12"), 0);
}

TEST_F(LanAdmissionTest, ProofRows) {
    const Bytes hash(32, 0x11);
    const ValueMap proof{{"from", "alias"}, {"to", "b"}, {"proof", Bytes(16, 1)}};
    struct Case {
        const char* name;
        bool sociable;
        bool canConnect;
        int verify;  // 1 verified, 0 none, -1 fails
        bool presentProof;
        std::optional<std::string> refusal;
    };
    // A host that accepts sociable sessions goes on with one when the proof is missing, wrong or
    // cannot be checked. Any other host refuses a bad proof even if it admits strangers, and if
    // connecting is restricted it needs a verified proof.
    const std::vector<Case> cases{
        {"verified", false, true, 1, true, std::nullopt},
        {"wrong proof", false, true, 0, true, "Recognition proof unavailable"},
        {"wrong proof, sociable", true, true, 0, true, std::nullopt},
        {"failing check", false, true, -1, true, "proof check failed"},
        {"failing check, sociable", true, true, -1, true, std::nullopt},
        {"no proof, contacts restricted", false, false, 0, false, "Contact permission required"},
        {"verified, contacts restricted", false, false, 1, true, std::nullopt},
        {"no proof, sociable, contacts restricted", true, false, 0, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LanTransportOptions options;
        const int verify = c.verify;
        options.verifyAdmission = [verify](const Bytes&, const ValueMap& admission) -> std::optional<AdmittedContact> {
            // A check that throws must not escape the host: without sociable sessions its message
            // becomes the refusal, otherwise the connection carries on.
            if (verify < 0) throw FormatError("proof check failed");
            if (verify == 0) return std::nullopt;
            return AdmittedContact{*admission.get("from").text(), "contact"};
        };
        // Providing this factory is what makes the host sociable; the sessions report it through
        // supportsSociable below.
        if (c.sociable) {
            options.createSociableSession = [this]() {
                return std::make_unique<SociableSessionSetup>(
                    [](const PeerProfile&) { return std::optional<WaveAgeBand>(); }, [](const PeerProfile&) { return true; },
                    timers, [](SecureSession&) {}, [] {});
            };
        }
        // The options are fixed when the host is created, so each row needs a new one, and the old
        // one must give up its address first. Two rows also present the same verified proof, which
        // a single host would refuse as a replay.
        if (host) run(host->transport->dispose());
        host.reset();
        startHost(std::move(options));
        host->canConnect = c.canConnect;
        // The log outlives the hosts, so it still holds the refusals of earlier rows.
        const auto refusalsBefore = refusals.refusals.size();
        LanWebSocketClient client("127.0.0.2", port(), "127.0.0.11");
        client.sendBinary(test::lanCommitFrame(Value(hash), c.presentProof ? std::optional<ValueMap>(proof) : std::nullopt));
        if (c.refusal) {
            ASSERT_TRUE(waitRefusals(refusalsBefore + 1));
            EXPECT_EQ(refusals.refusals.back(), *c.refusal);
            EXPECT_TRUE(host->sessions.empty());
        } else {
            ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return host->sessions.size() == 1; })));
            EXPECT_EQ(host->sessions[0]->supportsSociable(), c.sociable);
        }
    }
}

// A contact's first frame as it went over the wire once, and the host's
// check that admits exactly that proof for that commitment.
struct RecordedAdmission {
    Bytes hash = Bytes(32, 0x11);
    ValueMap proof{{"from", std::string(64, 'a')}, {"to", std::string(64, 'b')}, {"proof", Bytes(16, 7)}};
    // Must stay declared after the hash and the proof: members are initialised in order of
    // declaration, and the frame is built from both.
    Bytes frame = test::lanCommitFrame(Value(hash), proof);

    std::function<std::optional<AdmittedContact>(const Bytes&, const ValueMap&)> check() const {
        // Captures a copy of the whole record, so the check stays usable after the record itself
        // is gone.
        return [*this](const Bytes& commitment, const ValueMap& admission) -> std::optional<AdmittedContact> {
            // Both parts have to match: the same proof presented with another commitment admits
            // nobody.
            if (commitment != hash || admission.get("proof") != proof.get("proof")) return std::nullopt;
            return AdmittedContact{std::string(64, 'a'), "contact"};
        };
    }
};

TEST_F(LanAdmissionTest, ARecordedProofAdmitsOnceAndItsReplayIsRefused) {
    const RecordedAdmission recorded;
    LanTransportOptions options;
    options.verifyAdmission = recorded.check();
    startHost(std::move(options));
    EXPECT_EQ(LanTransportOptions{}.admissionMemory, std::chrono::hours(24));

    LanWebSocketClient contact("127.0.0.2", port(), "127.0.0.11");
    contact.sendBinary(recorded.frame);
    // The first use must be admitted before any copy is sent; otherwise a copy could win and the
    // contact would be the one refused.
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return host->sessions.size() == 1; })));

    // Six copies from elsewhere while the first is still in its handshake:
    // none is admitted, none holds a slot.
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const auto refusalsBefore = refusals.refusals.size();
        LanWebSocketClient replay("127.0.0.2", port(), "127.0.0." + std::to_string(20 + i));
        ASSERT_TRUE(replay.upgraded);
        replay.sendBinary(recorded.frame);
        ASSERT_TRUE(waitRefusals(refusalsBefore + 1));
        // The reason matters here. If the copies kept their places, the first session and five of
        // them would make 6, and the sixth copy would be refused for the number of connections
        // instead.
        EXPECT_EQ(refusals.refusals.back(), LanTransport::kAdmissionReplayed);
        EXPECT_TRUE(replay.readClose().has_value() || !replay.isOpen());
    }
    EXPECT_EQ(host->sessions.size(), 1u);
    // The one left is the contact's own connection, which counts as pending until its handshake is
    // done.
    EXPECT_EQ(host->transport->pendingInbound(), 1);

    // Still refused at the end of the memory's day, no longer after it.
    advance(std::chrono::hours(24) - 1ms);
    test::runTask(test::spin(20ms));
    const auto refusalsBefore = refusals.refusals.size();
    LanWebSocketClient late("127.0.0.2", port(), "127.0.0.30");
    late.sendBinary(recorded.frame);
    ASSERT_TRUE(waitRefusals(refusalsBefore + 1));
    EXPECT_EQ(refusals.refusals.back(), LanTransport::kAdmissionReplayed);
    // This completes 24 hours since the first admission. The replay refused a millisecond earlier
    // did not renew the memory, so the same frame is admitted again.
    advance(1ms);
    LanWebSocketClient later("127.0.0.2", port(), "127.0.0.31");
    later.sendBinary(recorded.frame);
    EXPECT_TRUE(test::runTask(test::waitUntil(timers, [&] { return host->sessions.size() == 2; })));
}

TEST_F(LanAdmissionTest, StrangersFillingThePendingSlotsLeaveRoomForContacts) {
    const RecordedAdmission recorded;
    LanTransportOptions options;
    options.verifyAdmission = recorded.check();
    startHost(std::move(options));
    std::vector<std::unique_ptr<LanWebSocketClient>> silent;
    // Fills each ordinary pending place with a client that sends nothing, every one from an
    // address of its own.
    for (int i = 0; i < LanTransport::kMaxPendingInbound; ++i) {
        silent.push_back(std::make_unique<LanWebSocketClient>("127.0.0.2", port(), "127.0.0." + std::to_string(40 + i)));
    }
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return host->transport->pendingInbound() == 6; })));

    // Past the pending limit only a contact's proof keeps a connection.
    LanWebSocketClient stranger("127.0.0.2", port(), "127.0.0.50");
    ASSERT_TRUE(stranger.upgraded);
    // A commitment without a proof is what a stranger can send, and past the limit it does not
    // earn a place.
    stranger.sendBinary(test::lanCommitFrame(Value(Bytes(32, 0x22)), std::nullopt));
    ASSERT_TRUE(waitRefusals(1));
    EXPECT_EQ(refusals.refusals.back(), "Too many connections");
    EXPECT_TRUE(stranger.readClose().has_value() || !stranger.isOpen());

    LanWebSocketClient contact("127.0.0.2", port(), "127.0.0.51");
    contact.sendBinary(recorded.frame);
    // The contact arrives over the same full limit and is let in by its proof alone.
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return host->sessions.size() == 1; })));
    EXPECT_TRUE(contact.isOpen());
    // Room for the contact comes from the extra places, not from closing a waiting connection.
    for (const auto& each : silent) EXPECT_TRUE(each->isOpen());
}

TEST_F(LanAdmissionTest, AFifthUntrustedPairingIsRefusedWhileAContactPasses) {
    std::string trustedAlias;
    LanTransportOptions options;
    // The alias is captured by reference because the contact's id is known only once its device
    // exists. Until then it is empty and the guests count as untrusted.
    options.isTrusted = [&trustedAlias](const PeerProfile& profile) { return profile.id == trustedAlias; };
    startHost(std::move(options));

    std::vector<std::unique_ptr<LanDevice>> guests;
    // These pointers do not own the sessions and turn null when one is deleted, so they are tested
    // before use.
    std::vector<QPointer<SecureSession>> outgoing;
    const auto connectGuest = [&](const std::string& name) {
        guests.push_back(std::make_unique<LanDevice>(timers, name, "127.0.0.3"));
        outgoing.push_back(run(guests.back()->transport->connect(host->hostAndPort())));
        return outgoing.back();
    };
    for (int i = 0; i < 4; ++i) {
        auto session = connectGuest("Guest " + std::to_string(i));
        ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return host->transport->pairingSessions() == i + 1; })));
        EXPECT_EQ(host->transport->pendingInbound(), 0);
    }
    auto fifth = connectGuest("Fifth");
    // The guest's own connect returns a session first and the refusal follows, seen either as a
    // closed session or as one already deleted.
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return !fifth || fifth->state() == SessionState::closed; })));
    EXPECT_EQ(host->transport->pairingSessions(), 4);

    guests.push_back(std::make_unique<LanDevice>(timers, "Contact", "127.0.0.3"));
    // Has to be set before connecting, as the host compares the profile's id with it to tell a
    // contact from a stranger.
    trustedAlias = guests.back()->device.discovery->id();
    auto contact = run(guests.back()->transport->connect(host->hostAndPort()));
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return contact && contact->readyCode().has_value(); })));
    EXPECT_NE(contact->state(), SessionState::closed);
    // The trusted contact gets through although four pairings are open, and it is not counted as a
    // fifth.
    EXPECT_EQ(host->transport->pairingSessions(), 4);
    // TearDown knows only the fixture's host and guest, so the devices made here are disposed
    // before they go out of scope.
    for (auto& each : guests) run(each->transport->dispose());
}

}  // namespace
}  // namespace ulvox
