// Public packets of the reference script (ulvox_protocol/tests/
// bitchat_reference.py --public), written from the packet layout alone and
// signed apart from the C++ code, received through a room's binding: the
// accepted ones are verified and stored, the refused ones are dropped with
// the reason the public channel reports for file transfers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "room_test_bed.h"
#include "test_support/own_process.h"

namespace ulvox::bitchat {
namespace {

using namespace room_testing;

// Runs an outside script to make signed packets, feeds them to Bob's room and compares the return
// values, the diagnostics and the database rows. The constructor loads the script's JSON and sets
// the shared clock to the packets' timestamp; packet() turns one named entry into a frame. Both
// tests send the announcement first, since the bed's own key lookups answer with a null key.
class RoomReferenceTest : public RoomBed {
protected:
    RoomReferenceTest() {
        const std::filesystem::path root = std::filesystem::path(ULVOX_VECTORS_DIR) / "../..";
        const std::string command = "/usr/bin/python3 " +
                                    test::shellQuoted((root / "ulvox_protocol/tests/bitchat_reference.py").string()) +
                                    " --public " +
                                    test::shellQuoted((root / "testdata/bitchat_media/photo_300.jpg").string()) + " " +
                                    test::shellQuoted((root / "testdata/aac/mono_16000_16_frames.m4a").string()) + " " +
                                    test::shellQuoted(m_folder.file("public.json"));
        // A non-zero exit status throws here, so the test fails before an absent or partial JSON
        // file is parsed.
        if (std::system(command.c_str()) != 0) throw std::runtime_error("reference script failed: " + command);
        std::ifstream in(m_folder.file("public.json"));
        vectors = nlohmann::json::parse(in);
        // Both devices hold a pointer to m_nowMs, so this also moves their clocks, though RoomBed
        // built them earlier.
        m_nowMs = vectors["inputs"]["timestamp"].get<std::int64_t>();
    }

    BitchatFrame packet(const char* group, const char* name) {
        // A name missing from the JSON gives a null value, on which the string conversion throws,
        // so a misspelt case can't pass as a refused packet.
        return received(test::hex(vectors[group][name].get<std::string>()));
    }

    nlohmann::json vectors;
};

TEST_F(RoomReferenceTest, AcceptedPacketsAreVerifiedAndStored) {
    bob->start();
    for (const char* name : {"announcement", "message", "jpegFile", "aacFileCompressed", "edgeMessage"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(bob->receive(packet("accepted", name)));
    }
    // A leave stores nothing.
    EXPECT_FALSE(bob->receive(packet("accepted", "leave")));

    EXPECT_FALSE(bob->diagnostics->firstRejection().has_value());
    // Five receives answered true, yet 2 is expected: the number of file packets among them,
    // jpegFile and aacFileCompressed.
    EXPECT_EQ(bob->diagnostics->acceptedCount(), 2u);
    const std::string sender = vectors["inputs"]["sender"].get<std::string>();
    // message, jpegFile, aacFileCompressed and edgeMessage give one row each; the announcement
    // gives none.
    EXPECT_EQ(bob->count("SELECT COUNT(*) FROM bitchat_public_messages WHERE author = '" + sender +
                         "' AND nickname = 'Ada'"),
              4);
    EXPECT_EQ(bob->count("SELECT COUNT(*) FROM bitchat_media WHERE kind = 2"), 1);
    EXPECT_EQ(bob->count("SELECT COUNT(*) FROM bitchat_media WHERE kind = 1"), 1);
    const std::vector<std::string> shown = bodies(*bob);
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown.front(), "hello from the reference");
    EXPECT_EQ(shown.back(), "on the edge");
}

TEST_F(RoomReferenceTest, RefusedPacketsCountTheirReason) {
    bob->start();
    struct Case {
        const char* name;
        BitchatIngressRejection reason;
    };
    const std::vector<Case> cases{
        {"tamperedFile", BitchatIngressRejection::signatureInvalid},
        {"lateFile", BitchatIngressRejection::timestamp},
        {"rsrFile", BitchatIngressRejection::publicRoute},
        {"addressedFile", BitchatIngressRejection::publicRoute},
        {"unsignedFile", BitchatIngressRejection::signatureMissing},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // A fresh binding with its own diagnostics for each packet.
        await(bob->room->closeRadio(bob->radio));
        // Must come before parts(), which copies this pointer into the binding; otherwise the
        // reason would land in the previous case's object.
        bob->diagnostics = std::make_shared<BitchatIngressDiagnostics>();
        bob->radio = bob->room->attachRadio(bob->parts());
        ASSERT_TRUE(bob->receive(packet("accepted", "announcement")));

        EXPECT_FALSE(bob->receive(packet("refused", item.name)));

        EXPECT_EQ(bob->diagnostics->firstRejection(), item.reason);
        // The database stays open across the rebinding, so zero here also covers the earlier cases
        // and their announcements.
        EXPECT_EQ(bob->count("SELECT COUNT(*) FROM bitchat_public_messages"), 0);
        EXPECT_EQ(bob->count("SELECT COUNT(*) FROM bitchat_media"), 0);
    }
}

}  // namespace
}  // namespace ulvox::bitchat
