// A fixed three-party introduction checked against introduction_independent_check.py,
// which recomputes the commitments, the transcript, both participants' MACs and
// activations and the recognition key from their definitions with
// python3-cryptography, sharing no code with the C++ side.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "test_support/own_process.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/social/introduction_handshake.h"
#include "ulvox_protocol/testing/introduction_parties.h"

namespace ulvox {
namespace {

using test::IntroductionRun;

// Flattens one participant's revealed opening into the JSON object the script reads. The discovery
// keys are held as base64 text, so they are decoded and written again as hex, giving the script
// one encoding for all byte values. The opening must carry a discovery identity, because it is
// dereferenced without a check.
ValueMap openingJson(const IntroductionOpening& opening) {
    const auto& discovery = *opening.discovery().identity;
    return ValueMap{{"peer", opening.profile().id},
                    {"name", opening.profile().name},
                    {"signing", hexEncode(opening.signingKey())},
                    {"recipient", hexEncode(opening.recipientKey())},
                    {"discoverySigning", hexEncode(base64Decode(discovery.get("signing").asText()))},
                    {"discoveryRecipient", hexEncode(base64Decode(discovery.get("recipient").asText()))},
                    {"generation", opening.generation()},
                    {"agreementKey", hexEncode(opening.agreementKey())},
                    {"nonce", hexEncode(opening.nonce())}};
}

// Plays the introduction in C++, hands the script the inputs of the computation, and compares what
// it derives with what the C++ parties sent. The expected values stay out of the input file, so a
// match means both sides computed them.
TEST(IntroductionIndependentCheck, PythonRecomputesAFixedRun) {
    // The check needs python3 with the cryptography package; a machine
    // without them skips it and says why.
    if (std::system("python3 -c 'import cryptography' > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3 with the cryptography package is not installed (scripts/install-deps.sh)";
    }
    // Both authenticate messages are relayed before either activate message. The code below reads
    // the sent messages back from the run by role and phase.
    IntroductionRun run;
    run.throughReveals();
    run.relay(IntroductionRole::first, IntroductionPhase::authenticate);
    run.relay(IntroductionRole::second, IntroductionPhase::authenticate);
    run.relay(IntroductionRole::first, IntroductionPhase::activate);
    run.relay(IntroductionRole::second, IntroductionPhase::activate);
    const auto& first = *run.sent(IntroductionRole::first, IntroductionPhase::reveal).opening();
    const auto& second = *run.sent(IntroductionRole::second, IntroductionPhase::reveal).opening();
    // The seed is dereferenced further down for the key pair and for the script's input, so a null
    // pointer has to end the test here.
    ASSERT_NE(run.first.seed(), nullptr);
    const auto firstAuth = run.sent(IntroductionRole::first, IntroductionPhase::authenticate);
    const auto secondAuth = run.sent(IntroductionRole::second, IntroductionPhase::authenticate);
    const auto confirmation = run.parties.first.exchange.confirm(run.first);
    ASSERT_TRUE(confirmation);
    const auto presenter = run.parties.presenter.identity.id();
    // The first participant's agreement key pair is rebuilt from its seed so that the handshake
    // can be opened once more outside the exchange, which gives access to the transcript.
    const auto keyPair = crypto::X25519KeyPair::fromPrivateKey(run.first.seed()->view());
    // Each opening goes together with the commitment from the same participant's accept message,
    // the own side before the other. Swapping the pairs would no longer fit the role "first"
    // passed at the end.
    const auto transcript = IntroductionHandshake::open(
                                keyPair, first, run.sent(IntroductionRole::first, IntroductionPhase::accept).bytesAt(0),
                                second, run.sent(IntroductionRole::second, IntroductionPhase::accept).bytesAt(0),
                                presenter, IntroductionRole::first, test::kIntroductionUid)
                                .transcript();

    const test::TemporaryFolder folder;
    // Only the first participant's seed is included. The signatures, item 0 of each authenticate
    // message, are given as input, while item 1 is held back and compared below.
    const ValueMap input{{"uid", test::kIntroductionUid},
                         {"presenter", presenter},
                         {"first", openingJson(first)},
                         {"second", openingJson(second)},
                         {"firstSeed", hexEncode(run.first.seed()->view())},
                         {"firstSignature", hexEncode(firstAuth.bytesAt(0))},
                         {"secondSignature", hexEncode(secondAuth.bytesAt(0))}};
    // The stream is a temporary that closes at the end of this statement, so the file is
    // completely written before python opens it.
    std::ofstream(folder.file("run.json")) << toJsonText(Value(input));
    const auto script =
        std::filesystem::path(ULVOX_VECTORS_DIR) / "../../ulvox_protocol/tests/introduction_independent_check.py";
    // The paths are quoted because the command passes through a shell. The ">" stays outside the
    // quotes so that the shell still treats it as a redirection.
    const std::string command = "python3 " + test::shellQuoted(script.string()) + " " +
                                test::shellQuoted(folder.file("run.json")) + " > " +
                                test::shellQuoted(folder.file("out.json"));
    // A failing script may leave an empty or partial out.json, so the test stops here instead of
    // parsing it.
    ASSERT_EQ(std::system(command.c_str()), 0) << command << " (python3-cryptography: scripts/install-deps.sh)";
    std::ifstream file(folder.file("out.json"));
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const Value out = parseJson(text);

    // The lists hold the first participant's value, then the second's, and the script has to
    // answer in that order.
    EXPECT_EQ(out["commitments"],
              Value(ValueList{hexEncode(run.sent(IntroductionRole::first, IntroductionPhase::accept).bytesAt(0)),
                              hexEncode(run.sent(IntroductionRole::second, IntroductionPhase::accept).bytesAt(0))}));
    EXPECT_EQ(out["transcript"], Value(hexEncode(transcript)));
    EXPECT_EQ(out["auth"], Value(ValueList{hexEncode(firstAuth.bytesAt(1)), hexEncode(secondAuth.bytesAt(1))}));
    EXPECT_EQ(out["activation"],
              Value(ValueList{hexEncode(run.sent(IntroductionRole::first, IntroductionPhase::activate).bytesAt(0)),
                              hexEncode(run.sent(IntroductionRole::second, IntroductionPhase::activate).bytesAt(0))}));
    // This compares the key that confirm returned to the first participant, so the check covers
    // the end result as well as the messages.
    EXPECT_EQ(out["recognition"], Value(hexEncode(confirmation->recognition.view())));
}

}  // namespace
}  // namespace ulvox
