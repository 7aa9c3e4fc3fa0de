// What the outbox hands its route, opened by an independent Noise
// implementation: bitchat_outbox_reference.py replays the handshake of the
// bed's channel pair from its fixed static and ephemeral keys with
// python3-dissononce and opens every dispatched packet at its nonce. The
// records must be exactly the private messages (ids and numbered parts) and
// v2 private files (name, MIME type, content) the outbox admitted, at the
// nonces the channel counted. The script and its package are part of the
// test setup (scripts/install-deps.sh): when they are missing this test
// fails rather than skips.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/own_process.h"
#include "test_support/temporary_folder.h"
#include "test_support/vectors.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/bitchat/private/tests/outbox_test_bed.h"

namespace ulvox::bitchat::outbox_testing {
namespace {

// The Debian interpreter, which sees the Debian package.
constexpr const char* kReferencePython = "/usr/bin/python3";

std::string outboxReferenceScript() {
    return (std::filesystem::path(ULVOX_VECTORS_DIR) /
            "../../ulvoxen_app/bitchat/private/tests/bitchat_outbox_reference.py")
        .lexically_normal()
        .string();
}

class BitchatOutboxReferenceTest : public OutboxBed {};

TEST_F(BitchatOutboxReferenceTest, TheDispatchedPacketsOpenAsTheAdmittedRecords) {
    auto outbox = boundOutbox();
    announce(BitchatPeerState::kAcceptsFiles | BitchatPeerState::kRetriesFiles);
    const auto planned = plan(std::string(300, 'x') + " " + std::string(20, 'y'));
    ASSERT_EQ(planned.parts().size(), 2u);
    await(outbox->send(planned, gesture()));
    const auto image = history_testing::preparedImage(history_testing::readPicture("photo_300.jpg"),
                                                      createBitchatImageFileName());
    const std::string imageName = image->fileName();
    const Bytes imageBytes(image->bytes().begin(), image->bytes().end());
    await(outbox->sendImage(image, gesture()));
    const auto voice = history_testing::preparedVoice(test::readAacClip("mono_16000_16_frames.m4a"),
                                                      createBitchatVoiceFileName());
    const std::string voiceName = voice->fileName();
    const Bytes voiceBytes(voice->bytes().begin(), voice->bytes().end());
    await(outbox->sendVoice(voice, gesture()));
    const auto ids = outgoingIds();
    ASSERT_EQ(ids.size(), 4u);

    nlohmann::json input;
    input["initiatorStatic"] = hexEncode(Bytes(32, 0x11));
    input["initiatorEphemeral"] = hexEncode(Bytes(32, 0x33));
    input["responderStatic"] = hexEncode(Bytes(32, 0x22));
    input["responderEphemeral"] = hexEncode(Bytes(32, 0x44));
    input["packets"] = nlohmann::json::array();
    for (const auto& packet : written) {
        if (packet.dispatched) input["packets"].push_back(hexEncode(packet.ciphertext));
    }
    ASSERT_EQ(input["packets"].size(), 4u);
    test::TemporaryFolder folder;
    const std::string in = folder.file("in.json");
    const std::string out = folder.file("out.json");
    std::ofstream(in) << input.dump();
    const std::string command = std::string(kReferencePython) + " " + test::shellQuoted(outboxReferenceScript()) +
                                " " + test::shellQuoted(in) + " " + test::shellQuoted(out);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream result(out);
    const auto records = nlohmann::json::parse(result);

    // The channel's first nonce went to this device's own peer state.
    const nlohmann::json expected = nlohmann::json::array({
        {{"type", "message"}, {"id", ids[0]}, {"body", planned.parts()[0].text}, {"nonce", 1}},
        {{"type", "message"}, {"id", ids[1]}, {"body", planned.parts()[1].text}, {"nonce", 2}},
        {{"type", "file"}, {"name", imageName}, {"mime", "image/jpeg"}, {"content", hexEncode(imageBytes)},
         {"nonce", 3}},
        {{"type", "file"}, {"name", voiceName}, {"mime", "audio/mp4"}, {"content", hexEncode(voiceBytes)},
         {"nonce", 4}},
    });
    EXPECT_EQ(records, expected);
    EXPECT_TRUE(planned.parts()[0].text.ends_with("(1/2)")) << planned.parts()[0].text;
}

}  // namespace
}  // namespace ulvox::bitchat::outbox_testing
