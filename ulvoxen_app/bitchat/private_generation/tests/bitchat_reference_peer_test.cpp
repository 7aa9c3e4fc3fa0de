// A device in range of a foreign peripheral serving the Bitchat service,
// whose bytes a reference script handles (bitchat_reference_peer.py): the
// reference packet layouts and an independent Noise implementation hold a
// private conversation with the device, answering its handshake and
// starting their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ulvoxen_app/bitchat/private_generation/tests/private_pair_bed.h"

namespace ulvox::bitchat::runtime_testing {
namespace {

// The foreign peer's script (bitchat_reference_peer.py, with
// python3-dissononce and python3-cryptography, part of the test setup: when
// they are missing the test fails rather than skips) in a child process,
// one JSON request and answer a line over pipes, every answer awaited for
// at most ten seconds.
class ReferencePeerScript {
public:
    ReferencePeerScript() {
        const std::string script = (std::filesystem::path(ULVOX_VECTORS_DIR) /
                                    "../../ulvoxen_app/bitchat/private_generation/tests/bitchat_reference_peer.py")
                                       .lexically_normal()
                                       .string();
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        if (::pipe2(fromChild, O_CLOEXEC) != 0) {
            ::close(toChild[0]);
            ::close(toChild[1]);
            throw std::runtime_error("pipe");
        }
        // A script that ended fails the test at its next request rather
        // than killing the test process with SIGPIPE.
        ::signal(SIGPIPE, SIG_IGN);
        m_pid = ::fork();
        if (m_pid < 0) throw std::runtime_error("fork");
        if (m_pid == 0) {
            ::dup2(toChild[0], STDIN_FILENO);
            ::dup2(fromChild[1], STDOUT_FILENO);
            ::execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        m_in = fromChild[0];
        m_out = toChild[1];
    }
    ReferencePeerScript(const ReferencePeerScript&) = delete;
    ReferencePeerScript& operator=(const ReferencePeerScript&) = delete;
    ~ReferencePeerScript() {
        if (m_out >= 0) ::close(m_out);
        if (m_in >= 0) ::close(m_in);
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }

    // The script's answer; a failed or silent script fails the test.
    nlohmann::json ask(const nlohmann::json& request) {
        const std::string line = request.dump() + "\n";
        for (std::size_t done = 0; done < line.size();) {
            const auto n = ::write(m_out, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("the reference peer stopped reading");
            done += static_cast<std::size_t>(n);
        }
        std::string answer;
        for (;;) {
            pollfd wanted{m_in, POLLIN, 0};
            const int ready = ::poll(&wanted, 1, 10'000);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) throw std::runtime_error("the reference peer did not answer");
            char byte = 0;
            const auto n = ::read(m_in, &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("the reference peer ended: " + request.dump());
            if (byte == '\n') return nlohmann::json::parse(answer);
            answer.push_back(byte);
        }
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
};

// A alone, in range of a foreign peripheral F that serves the Bitchat
// service at an ATT MTU of 517; what A writes to F goes to the reference
// script, and what the script answers F notifies to A.
class BitchatReferencePeerTest : public BitchatPrivatePairTest {
protected:
    void SetUp() override {
        build(a, "A", "Ada", false, std::string(64, 'a'));
        nlohmann::json start{{"op", "start"},
                             {"noisePrivate", hexEncode(Bytes(32, 0x5a))},
                             {"signingSeed", hexEncode(Bytes(32, 0x6b))},
                             {"nickname", "Ref"},
                             {"capabilities", 0x300}};
        const auto started = script.ask(start);
        peer = started["peer"].get<std::string>();
        radio = air.createRadio("F", MemoryBleRadioOptions{{true, true}});
        air.setMtu("A", "F", 517);
        radio->setWriteRequestHandler([this](const BleWriteRequest& request) {
            if (request.value) writes.push_back(*request.value);
            return ble_gatt::kAttSuccess;
        });
        BleServiceInfo service;
        service.uuid = ble_gatt::kBitchatService;
        service.characteristics.push_back(BleCharacteristicInfo{ble_gatt::kBitchatCharacteristic, true, true, true});
        run(radio->addService(service));
        run(radio->startAdvertising({ble_gatt::kBitchatService}));
        ASSERT_TRUE(runUntil(
            [&] {
                const auto network = a.generation();
                if (!network) return false;
                return network->usable(network->link(BitchatDiscoveryGeneration::linkKey(BleRole::central, "F")));
            },
            30s));
        answer(script.ask({{"op", "announce"}, {"timestamp", now()}}));
        ASSERT_TRUE(runUntil([&] { return a.heard() == 1; }, 10s));
        ASSERT_TRUE(errors.empty()) << errors.front();
    }
    ~BitchatReferencePeerTest() override {
        // A goes before F's radio does.
        if (a.runtime && !a.runtime->isClosed()) {
            const SharedResult<void> closing = a.runtime->close();
            settleFor(3s);
        }
    }

    std::int64_t now() const {
        return kWallClock + std::chrono::duration_cast<std::chrono::milliseconds>(timers.now()).count();
    }
    // F notifies A of each packet the script answered with, and keeps its
    // events.
    void answer(const nlohmann::json& answered) {
        for (const auto& packet : packets(answered)) deliver(packet);
    }
    // The packets the script answered with, its events kept.
    std::vector<Bytes> packets(const nlohmann::json& answered) {
        if (answered.contains("events")) {
            for (const auto& event : answered["events"]) events.push_back(event);
        }
        std::vector<Bytes> found;
        for (const auto& packet : answered["packets"]) {
            const auto bytes = hexDecode(packet.get<std::string>());
            EXPECT_TRUE(bytes);
            if (bytes) found.push_back(*bytes);
        }
        return found;
    }
    void deliver(const Bytes& packet) {
        run(radio->notify(ble_gatt::kBitchatCharacteristic, packet, "A"));
        settleStorage();
    }
    // What the script answers to the next thing A writes to F, held back.
    nlohmann::json nextAnswer() {
        EXPECT_TRUE(runUntil([&] { return handed < writes.size(); }, 10s));
        if (handed >= writes.size()) return nlohmann::json{{"packets", nlohmann::json::array()}};
        const Bytes bytes = writes[handed++];
        return script.ask({{"op", "receive"}, {"packet", hexEncode(bytes)}, {"timestamp", now()}});
    }
    // Hands the script what A wrote to F since the last pass.
    void pump() {
        while (handed < writes.size()) {
            const Bytes bytes = writes[handed++];
            answer(script.ask({{"op", "receive"}, {"packet", hexEncode(bytes)}, {"timestamp", now()}}));
        }
    }
    std::size_t early() const { return a.privates()->shared()->early.size(); }
    nlohmann::json garbage(std::size_t size) {
        return script.ask({{"op", "garbage"}, {"size", size}, {"timestamp", now()}});
    }
    bool pumpUntil(const std::function<bool()>& holds, std::chrono::milliseconds timeout = 10s) {
        for (auto passed = 0ms; passed < timeout; passed += 100ms) {
            pump();
            if (holds()) return true;
            advanceSettled(100ms);
        }
        pump();
        return holds();
    }
    // The script's events of that kind, in order.
    std::vector<nlohmann::json> seen(const std::string& kind) const {
        std::vector<nlohmann::json> found;
        for (const auto& event : events) {
            if (event["kind"] == kind) found.push_back(event);
        }
        return found;
    }
    std::shared_ptr<BitchatPrivateConversation> conversation() const {
        const auto side = a.privates();
        return side ? side->conversation(peer) : nullptr;
    }
    std::vector<SqlRow> rows() {
        const auto held = conversation();
        return held ? thread(a, held->fingerprint()) : std::vector<SqlRow>{};
    }
    static std::int64_t stateOf(const SqlRow& row) { return row.get("state").optionalInteger().value_or(-1); }

    ReferencePeerScript script;
    std::string peer;
    std::unique_ptr<MemoryBleRadio> radio;
    std::vector<Bytes> writes;
    std::size_t handed = 0;
    std::vector<nlohmann::json> events;
};

TEST_F(BitchatReferencePeerTest, AReferencePeerAnswersOurHandshakeThenStartsItsOwnAndTalksBothWays) {
    using State = BitchatStoredState;
    // Our handshake: the script answers as responder; each side then sends
    // its peer state once.
    const BitchatPrivateServices services(a.runtime);
    run(services.startPrivate(peer, gesture()));
    // Connecting while the handshake waits for the script's answer.
    EXPECT_TRUE(services.privateConnecting(peer));
    EXPECT_FALSE(conversation());
    ASSERT_TRUE(pumpUntil([&] { return conversation() && seen("peerState").size() == 1; }));
    EXPECT_FALSE(services.privateConnecting(peer));
    ASSERT_EQ(seen("established").size(), 1u);
    EXPECT_FALSE(seen("established")[0]["initiator"].get<bool>());
    EXPECT_EQ(seen("peerState")[0]["capabilities"].get<std::uint64_t>(),
              BitchatPeerState::kAcceptsFiles | BitchatPeerState::kRetriesFiles);
    ASSERT_TRUE(pumpUntil([&] { return conversation()->channel()->peerState().has_value(); }));
    EXPECT_EQ(conversation()->channel()->peerState()->capabilities(), 0x300u);
    run(test::awaitResult(conversation()->decide(true, accept())));

    // Our text, its delivered and then its read receipt.
    const auto outbox = a.privates()->outbox(conversation());
    ASSERT_NE(outbox, nullptr);
    run(test::awaitResult(outbox->send(BitchatTextPlan::privateMessage("hello Ref"), gesture())));
    ASSERT_TRUE(pumpUntil([&] { return seen("message").size() == 1; }));
    EXPECT_EQ(seen("message")[0]["body"], "hello Ref");
    const std::string ours = seen("message")[0]["id"].get<std::string>();
    ASSERT_TRUE(pumpUntil(
        [&] { return rows().size() == 1 && stateOf(rows()[0]) == static_cast<std::int64_t>(State::delivered); }));
    EXPECT_EQ(rows()[0].get("message_id").optionalText(), ours);
    answer(script.ask({{"op", "read"}, {"id", ours}, {"timestamp", now()}}));
    ASSERT_TRUE(pumpUntil([&] { return stateOf(rows()[0]) == static_cast<std::int64_t>(State::read); }));

    // Its text, our delivered and then our read receipt.
    answer(script.ask({{"op", "send"}, {"id", "ref-0001"}, {"body", "hello Ada"}, {"timestamp", now()}}));
    ASSERT_TRUE(pumpUntil([&] { return seen("delivered").size() == 1; }));
    EXPECT_EQ(seen("delivered")[0]["id"], "ref-0001");
    ASSERT_EQ(rows().size(), 2u);
    EXPECT_EQ(rows()[1].get("body").optionalText(), "hello Ada");
    EXPECT_EQ(rows()[1].get("outgoing").optionalInteger(), 0);
    EXPECT_TRUE(run(test::awaitResult(conversation()->read("ref-0001", [] { return true; }))));
    ASSERT_TRUE(pumpUntil([&] { return seen("read").size() == 1; }));
    EXPECT_EQ(seen("read")[0]["id"], "ref-0001");

    // Its own handshake: we answer as responder, peer states go again, and
    // the conversation carries on over the new session.
    // Past the tie-break window after A completed as initiator: a lower A
    // would otherwise ignore the script's first message and start afresh.
    pumpUntil([] { return false; }, 2s);
    const auto before = conversation();
    answer(script.ask({{"op", "initiate"}, {"timestamp", now()}}));
    ASSERT_TRUE(pumpUntil([&] { return seen("established").size() == 2 && seen("peerState").size() == 2; }));
    EXPECT_TRUE(seen("established")[1]["initiator"].get<bool>()) << nlohmann::json(events).dump();
    ASSERT_TRUE(pumpUntil([&] { return conversation() && conversation() != before; }));
    answer(script.ask({{"op", "send"}, {"id", "ref-0002"}, {"body", "still here"}, {"timestamp", now()}}));
    ASSERT_TRUE(pumpUntil([&] { return seen("delivered").size() == 2; }));
    EXPECT_EQ(seen("delivered")[1]["id"], "ref-0002");
    ASSERT_EQ(rows().size(), 3u);
    EXPECT_EQ(rows()[2].get("body").optionalText(), "still here");
    // Every event the script saw is one the conversation explains.
    for (const auto& event : events) EXPECT_NE(event["kind"], "private") << event.dump();
    EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST_F(BitchatReferencePeerTest, ACiphertextFromAPeerWithoutASessionStartsAHandshakeAndIsDropped) {
    pump();
    answer(garbage(48));
    // A answers with a handshake of its own, which the script completes.
    ASSERT_TRUE(pumpUntil([&] { return seen("established").size() == 1 && conversation(); }));
    EXPECT_FALSE(seen("established")[0]["initiator"].get<bool>());
    EXPECT_EQ(early(), 0u);
    EXPECT_TRUE(rows().empty());
}

// The script starts the handshake and lets A's answer be answered out of
// order: a packet that opens under no session and its own peer state both
// overtake its last handshake message.
TEST_F(BitchatReferencePeerTest, CiphertextsAheadOfTheLastHandshakeMessageAreHeldAndReplayedOnceWithoutASecondHold) {
    pump();
    answer(script.ask({{"op", "initiate"}, {"timestamp", now()}}));
    // The script's last handshake message, then its peer state.
    const auto closing = packets(nextAnswer());
    ASSERT_EQ(closing.size(), 2u);
    ASSERT_EQ(seen("established").size(), 1u);
    EXPECT_TRUE(seen("established")[0]["initiator"].get<bool>());
    answer(garbage(48));
    deliver(closing[1]);
    EXPECT_EQ(early(), 2u);
    EXPECT_FALSE(conversation());
    deliver(closing[0]);
    ASSERT_TRUE(pumpUntil([&] { return conversation() && conversation()->channel()->peerState().has_value(); }));
    EXPECT_EQ(conversation()->channel()->peerState()->capabilities(), 0x300u);
    // The packet that did not open on replay is dropped, not held again.
    EXPECT_EQ(early(), 0u);
    ASSERT_TRUE(pumpUntil([&] { return seen("peerState").size() == 1; }));
    // A new one that does not open under the session is dropped at once.
    answer(garbage(48));
    EXPECT_EQ(early(), 0u);
    answer(script.ask({{"op", "send"}, {"id", "ref-0001"}, {"body", "after all that"}, {"timestamp", now()}}));
    ASSERT_TRUE(pumpUntil([&] { return rows().size() == 1; }));
    EXPECT_EQ(rows()[0].get("body").optionalText(), "after all that");
}

// The same peer id comes back with another Noise key: no channel is bound
// for a key whose hash is not the id, so the conversation and the outbox
// of the old key stay as they are and are not handed to the new key, and
// what the new key sends is not stored.
TEST_F(BitchatReferencePeerTest, APeerIdBackWithAnotherNoiseKeyTakesNothingOfTheOldKey) {
    run(BitchatPrivateServices(a.runtime).startPrivate(peer, gesture()));
    ASSERT_TRUE(pumpUntil([&] { return conversation() && seen("peerState").size() == 1; }));
    const auto first = conversation();
    const std::string fingerprint = first->fingerprint();
    run(test::awaitResult(first->decide(true, accept())));
    const auto outbox = a.privates()->outbox(first);
    ASSERT_NE(outbox, nullptr);

    pumpUntil([] { return false; }, 2s);
    script.ask({{"op", "rekey"}, {"noisePrivate", hexEncode(Bytes(32, 0x7c))}});
    answer(script.ask({{"op", "initiate"}, {"timestamp", now()}}));
    // The script completes its side; A answers no peer state for it.
    ASSERT_TRUE(pumpUntil([&] { return seen("established").size() == 2; }));
    answer(script.ask({{"op", "send"}, {"id", "ref-0001"}, {"body", "it is me, really"}, {"timestamp", now()}}));
    pumpUntil([] { return false; }, 2s);
    EXPECT_EQ(seen("peerState").size(), 1u);
    EXPECT_TRUE(rows().empty());
    // The conversation of the old key stays, current, with its outbox.
    EXPECT_EQ(conversation(), first);
    EXPECT_TRUE(first->current());
    EXPECT_EQ(first->fingerprint(), fingerprint);
    EXPECT_FALSE(outbox->closed());
    EXPECT_EQ(a.privates()->outbox(first), outbox);
}

}  // namespace
}  // namespace ulvox::bitchat::runtime_testing
