// Bitchat private sessions against an independent Noise implementation:
// bitchat_noise_reference.py speaks Noise_XX_25519_ChaChaPoly_SHA256 with
// python3-dissononce, sharing no code with the C++ side. The committed
// transcript must be written and opened byte for byte by the session and its
// ciphers, the script must still write exactly that transcript, and a live
// session in each role runs against the script in a child process. The
// script and its package are part of the test setup (scripts/install-deps.sh):
// when they are missing these tests fail rather than skip.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "test_support/own_process.h"
#include "test_support/temporary_folder.h"
#include "test_support/vectors.h"
#include "ulvox_protocol/bitchat/bitchat_noise_session.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::bitchat {
namespace {

using crypto::X25519KeyPair;
using test::hex;

// The Debian interpreter, which sees the Debian package.
constexpr const char* kPython = "/usr/bin/python3";

// The path is built from the vectors folder, two levels up and then down into the tests.
// lexically_normal folds the ".." parts as text without touching the disk: "/src/a/vectors" gives
// "/src/ulvox_protocol/tests/bitchat_noise_reference.py". Moving the vectors folder to another
// depth breaks this.
std::string referenceScript() {
    return (std::filesystem::path(ULVOX_VECTORS_DIR) / "../../ulvox_protocol/tests/bitchat_noise_reference.py")
        .lexically_normal()
        .string();
}

std::string committedTranscriptPath() { return std::string(ULVOX_VECTORS_DIR) + "/bitchat-noise/transcript.json"; }

// Binary mode keeps the bytes as they are on disk, which the byte-for-byte comparison needs. A
// file that can't be opened reads as an empty string, not as an error.
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::shared_ptr<const X25519KeyPair> keyPairFrom(const std::string& privateHex) {
    return std::make_shared<const X25519KeyPair>(X25519KeyPair::fromPrivateKey(hex(privateHex)));
}

// Fixed ephemeral keys make the handshake deterministic, so each message a session writes can be
// compared with the recorded one. Reads are fed the recorded bytes rather than the other session's
// output, so a difference on one side doesn't spread to the other.
TEST(BitchatNoiseReference, SessionWritesAndOpensTheTranscript) {
    const auto transcript = test::readVectors("bitchat-noise/transcript.json");
    ASSERT_EQ(transcript["prologue"], "");
    const auto& i = transcript["initiator"];
    const auto& r = transcript["responder"];
    const auto initiatorStatic = keyPairFrom(i["staticPrivate"]);
    const auto responderStatic = keyPairFrom(r["staticPrivate"]);
    // The public half is derived from the private one, so this checks the X25519 derivation before
    // the handshake depends on it.
    EXPECT_EQ(initiatorStatic->publicKey, hex(i["staticPublic"]));
    EXPECT_EQ(responderStatic->publicKey, hex(r["staticPublic"]));
    BitchatNoiseSession initiator([] { return true; }, keyPairFrom(i["ephemeralPrivate"]), true, initiatorStatic);
    BitchatNoiseSession responder([] { return true; }, keyPairFrom(r["ephemeralPrivate"]), false, responderStatic);

    const std::vector<Bytes> messages = {hex(transcript["handshake"][0]), hex(transcript["handshake"][1]),
                                         hex(transcript["handshake"][2])};
    // Message 1 is a bare 32-byte ephemeral key. Message 2 adds the encrypted static key and the
    // tag of an empty payload: 32 + (32 + 16) + 16 = 96. Message 3 has no ephemeral: 48 + 16 = 64.
    ASSERT_EQ(messages[0].size(), 32u);
    ASSERT_EQ(messages[1].size(), 96u);
    ASSERT_EQ(messages[2].size(), 64u);
    // Reads and writes must alternate in this order, as each step mixes its message into the state
    // that the next one encrypts under. An empty result from readMessage means the message carried
    // no payload.
    EXPECT_EQ(initiator.writeMessage(), messages[0]);
    EXPECT_TRUE(responder.readMessage(messages[0]).empty());
    EXPECT_EQ(responder.writeMessage(), messages[1]);
    EXPECT_TRUE(initiator.readMessage(messages[1]).empty());
    EXPECT_EQ(initiator.writeMessage(), messages[2]);
    EXPECT_TRUE(responder.readMessage(messages[2]).empty());
    // Asserted, not expected: the transport part below dereferences the ciphers, which are there
    // only for a completed session.
    ASSERT_TRUE(initiator.complete());
    ASSERT_TRUE(responder.complete());
    EXPECT_EQ(initiator.remoteStatic(), responderStatic->publicKey);
    EXPECT_EQ(responder.remoteStatic(), initiatorStatic->publicKey);

    // Each side writes its transport messages byte for byte; the other side
    // opens them newest first, out of order inside the window.
    std::vector<std::pair<BitchatNoiseCipher*, const nlohmann::json*>> toOpen;
    // Collects sender and kind pairs, so the count below proves that the transcript still covers
    // eight different cases, not eight copies of one.
    std::set<std::string> kinds;
    for (const auto& entry : transcript["transport"]) {
        const bool fromInitiator = entry["from"] == "initiator";
        BitchatNoiseSession& sender = fromInitiator ? initiator : responder;
        BitchatNoiseSession& receiver = fromInitiator ? responder : initiator;
        SCOPED_TRACE(entry["kind"].get<std::string>());
        const Bytes framed = hex(entry["framed"]);
        // Encryption has to follow the transcript order, because each call moves the sender's
        // nonce on and the nonce is part of what is compared.
        EXPECT_EQ(sender.sendCipher()->encrypt(hex(entry["plaintext"])), framed);
        // The 20 extra bytes are the 4 in front of the ciphertext and the 16-byte ChaChaPoly tag,
        // so a 5-byte plaintext gives a 25-byte frame.
        EXPECT_EQ(framed.size(), hex(entry["plaintext"]).size() + 20);
        // The stored pointers refer to the receiver's cipher and to an entry inside the
        // transcript, so both sessions and the transcript must stay alive until the last loop
        // ends.
        toOpen.emplace_back(receiver.receiveCipher(), &entry);
        kinds.insert(entry["from"].get<std::string>() + ":" + entry["kind"].get<std::string>());
    }
    EXPECT_EQ(kinds.size(), 8u);
    std::reverse(toOpen.begin(), toOpen.end());
    for (const auto& [cipher, entry] : toOpen) {
        EXPECT_EQ(cipher->decrypt(hex((*entry)["framed"])), hex((*entry)["plaintext"]));
    }
    // And none of them opens twice.
    for (const auto& [cipher, entry] : toOpen) {
        EXPECT_THROW((void)cipher->decrypt(hex((*entry)["framed"])), FormatError);
    }
}

// Writes to a temporary folder, never over the committed file. The whole files are compared, so a
// change in JSON layout fails the test just as a changed key or ciphertext does.
TEST(BitchatNoiseReference, ScriptStillWritesTheCommittedTranscript) {
    const test::TemporaryFolder folder;
    const std::string out = folder.file("transcript.json");
    const std::string command =
        std::string(kPython) + " " + test::shellQuoted(referenceScript()) + " write " + test::shellQuoted(out);
    ASSERT_EQ(std::system(command.c_str()), 0) << command << " (python3-dissononce: scripts/install-deps.sh)";
    EXPECT_EQ(readFile(out), readFile(committedTranscriptPath()));
}

// The script in a child process, its standard input and output as pipes.
class ReferencePeer {
public:
    // The path string is built before the fork, leaving the child nothing but dup2, exec and
    // _exit. The pipes are close-on-exec, but the copies made by dup2 are not: the script keeps
    // just its standard streams, and sees end of input once the parent closes its end. A failed
    // exec ends the child with status 127.
    explicit ReferencePeer(const std::string& role) {
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const std::string script = referenceScript();
        m_pid = ::fork();
        if (m_pid < 0) throw std::runtime_error("fork");
        if (m_pid == 0) {
            ::dup2(toChild[0], STDIN_FILENO);
            ::dup2(fromChild[1], STDOUT_FILENO);
            ::execl(kPython, kPython, script.c_str(), "live", role.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        m_in = fromChild[0];
        m_out = toChild[1];
    }
    ReferencePeer(const ReferencePeer&) = delete;
    ReferencePeer& operator=(const ReferencePeer&) = delete;
    // Reached with a live child when an assertion leaves the test early. The kill comes before the
    // wait so that a script stuck in a read can't block the test, and the wait leaves no zombie.
    ~ReferencePeer() {
        closePipes();
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }

    // A pipe has no message borders, so each message goes out behind a 4-byte big-endian length:
    // 96 bytes are announced as 00 00 00 60. False means the child no longer reads.
    bool send(ByteView message) {
        Bytes frame(4);
        for (std::size_t i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(message.size() >> (8 * (3 - i)));
        frame.insert(frame.end(), message.begin(), message.end());
        return writeAll(frame);
    }

    // Nothing is returned when the stream ends inside the length or the body, or when the length
    // is above 1 MiB. The limit is checked before the body is allocated, so stray output read as a
    // length can't ask for gigabytes.
    std::optional<Bytes> receive() {
        Bytes head(4);
        if (!readAll(head)) return std::nullopt;
        std::size_t length = 0;
        for (const auto byte : head) length = (length << 8) | byte;
        if (length > 1 << 20) return std::nullopt;
        Bytes body(length);
        if (!readAll(body)) return std::nullopt;
        return body;
    }

    // The child's exit status once it has ended on its own.
    int finish() {
        // Closing the pipes first gives a script that still waits for input its end of file, so
        // the wait below can end.
        closePipes();
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        // Marks the child as reaped, so the destructor neither signals nor waits for a process id
        // that may belong to another process by then.
        m_pid = -1;
        // A death by signal is reported the way a shell does: SIGKILL, 9, becomes 137, which can't
        // be mistaken for success.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    // One write may take just part of the bytes, so the loop goes on from what is done. An
    // interrupted call is repeated; other errors give up.
    bool writeAll(ByteView bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto n = ::write(m_out, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Fills the buffer to the size the caller gave it. A read of 0 bytes is the end of the stream
    // and counts as failure, even after part of the data has arrived.
    bool readAll(Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto n = ::read(m_in, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Setting both descriptors to -1 makes a second call harmless, which matters because finish()
    // and then the destructor both come here.
    void closePipes() {
        if (m_in >= 0) ::close(m_in);
        if (m_out >= 0) ::close(m_out);
        m_in = m_out = -1;
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
};

TEST(BitchatNoiseReference, LiveSessionAgainstDissononceInEachRole) {
    // A child that dies early must fail the test, not kill it.
    ::signal(SIGPIPE, SIG_IGN);
    // Both roles are needed, as each one writes and reads different handshake messages. The peer
    // is made anew per round, with fresh random keys on the C++ side.
    for (const bool cppInitiates : {true, false}) {
        SCOPED_TRACE(cppInitiates ? "C++ initiates" : "C++ responds");
        const std::string scriptRole = cppInitiates ? "responder" : "initiator";
        ReferencePeer peer(scriptRole);
        const auto ownStatic = std::make_shared<const X25519KeyPair>(X25519KeyPair::generate());
        const auto ownEphemeral = std::make_shared<const X25519KeyPair>(X25519KeyPair::generate());
        BitchatNoiseSession session([] { return true; }, ownEphemeral, cppInitiates, ownStatic);
        // The session itself says whose turn it is: as initiator it writes, reads, writes; as
        // responder it reads, writes, reads.
        for (int index = 0; index < 3; ++index) {
            if (session.expectsWrite()) {
                ASSERT_TRUE(peer.send(session.writeMessage())) << "the reference script ended (python3-dissononce)";
            } else {
                const auto message = peer.receive();
                ASSERT_TRUE(message) << "the reference script ended (python3-dissononce: scripts/install-deps.sh)";
                EXPECT_TRUE(session.readMessage(*message).empty());
            }
        }
        ASSERT_TRUE(session.complete());
        ASSERT_TRUE(session.remoteStatic());

        // 50 messages out, written in nonce order and sent shuffled inside
        // the window: the odd nonces first, then the even ones backwards.
        std::vector<Bytes> sealed;
        for (int i = 0; i < 50; ++i)
            sealed.push_back(session.sendCipher()->encrypt(toBytes("cpp " + std::to_string(i))));
        // The order sent is 1, 3, ... 49, then 48, 46, ... 0. Nonce 0 therefore arrives after 49
        // has been seen, the furthest step back in this test.
        std::vector<int> order;
        for (int i = 1; i < 50; i += 2) order.push_back(i);
        for (int i = 48; i >= 0; i -= 2) order.push_back(i);
        for (const int i : order) ASSERT_TRUE(peer.send(sealed[static_cast<std::size_t>(i)]));

        // 50 messages in, in the script's shuffled order, then its last one.
        std::set<std::string> received;
        for (int i = 0; i < 50; ++i) {
            const auto message = peer.receive();
            ASSERT_TRUE(message) << "the reference script ended after " << i << " messages";
            received.insert(toString(session.receiveCipher()->decrypt(*message)));
        }
        // Comparing sets ignores the order of arrival, yet a repeated or lost message still shows:
        // 50 reads with one duplicate would leave 49 entries.
        std::set<std::string> expected;
        for (int i = 0; i < 50; ++i) expected.insert("py " + std::to_string(i) + " from " + scriptRole);
        EXPECT_EQ(received, expected);
        const auto last = peer.receive();
        ASSERT_TRUE(last);
        // The closing message carries the script's own count, so it also confirms the C++ to
        // script direction.
        EXPECT_EQ(toString(session.receiveCipher()->decrypt(*last)), "done 50");
        EXPECT_EQ(peer.finish(), 0);
    }
}

}  // namespace
}  // namespace ulvox::bitchat
