/*
 * Runs signed frames of one remote persona through a public ingress and checks three results
 * together: whether the frame was accepted, which rows it left in the history database and what
 * the diagnostics recorded. Flags of the bed, such as admitting, imagesAllowed and radioCurrent,
 * are changed between receives to make a later one fail. Cases that expect a post to be stored
 * send the announcement first, since a message of an unannounced author is refused. A refused file
 * leaves a rejection in the diagnostics, a refused text does not.
 */
#include "ulvoxen_app/bitchat/room/bitchat_public_ingress.h"

#include <gtest/gtest.h>

#include "ingress_test_bed.h"

namespace ulvox::bitchat {
namespace {

using namespace ingress_testing;

Bytes text(const std::string& value) { return Bytes(value.begin(), value.end()); }

// Each helper builds a frame signed by the remote persona. Calling one twice with the same
// arguments stands for the same post arriving again, so a case that needs a distinct frame passes
// another timestamp or body.
class PublicIngressTest : public IngressBed {
protected:
    BitchatFrame announcement(std::int64_t timestamp = kNow) {
        return signedV1(remote, BitchatType::announcement, announcementOf(remote, "Ada"), timestamp);
    }
    BitchatFrame message(const std::string& body = "hello room", std::int64_t timestamp = kNow) {
        return signedV1(remote, BitchatType::message, text(body), timestamp);
    }
    BitchatFrame picture(std::int64_t timestamp = kNow, const std::string& mime = "image/jpeg") {
        return signedFile(remote, rawFilePacket("img_a.jpg", mime, readPicture("photo_300.jpg")), timestamp);
    }
    std::int64_t publicRows() { return count("SELECT COUNT(*) FROM bitchat_public_messages"); }
    std::int64_t mediaRows() { return count("SELECT COUNT(*) FROM bitchat_media"); }
};

TEST_F(PublicIngressTest, OneMessageOverTwoBindingsIsStoredOnce) {
    auto first = binding();
    auto second = binding(true);

    EXPECT_TRUE(receive(*first, announcement()));
    EXPECT_TRUE(receive(*first, message()));
    // Again over the same binding: its own cache knows it.
    EXPECT_FALSE(receive(*first, message()));
    // Over the other binding, whose keys come from the private side: the
    // room's cache knows it.
    EXPECT_FALSE(receive(*second, message()));

    EXPECT_EQ(publicRows(), 1);
    // The nickname comes from the announcement, as the payload of the message is just its text.
    EXPECT_EQ(count("SELECT COUNT(*) FROM bitchat_public_messages WHERE nickname = 'Ada' AND author = '" +
                    hexEncode(remote.snapshot->peerId) + "'"),
              1);
    EXPECT_EQ(first->retainedHintAuthors(), std::vector<std::string>{hexEncode(remote.snapshot->peerId)});
    // A dropped duplicate makes receive return false but does not count as a rejection.
    EXPECT_FALSE(diagnostics->firstRejection().has_value());
}

TEST_F(PublicIngressTest, AnnouncementRenamesAnExistingPeer) {
    auto ingress = binding();
    await(store(hexEncode(local.snapshot->peerId)).savePeer(always(), "Old", remoteFingerprint()));

    EXPECT_TRUE(receive(*ingress, announcement()));

    EXPECT_EQ(count("SELECT COUNT(*) FROM bitchat_peers WHERE nickname = 'Ada' AND noise = '" + remoteFingerprint() +
                    "'"),
              1);
}

TEST_F(PublicIngressTest, MessageOfAnUnknownAuthorIsNotStored) {
    auto ingress = binding();

    EXPECT_FALSE(receive(*ingress, message()));

    EXPECT_EQ(publicRows(), 0);
    // The unknown author is refused before admission is asked for, so the admission hook never
    // sees the frame.
    EXPECT_TRUE(admitted.empty());
}

TEST_F(PublicIngressTest, EachMediaRejectionIsCountedOnce) {
    const Bytes voice = test::readAacClip("mono_16000_16_frames.m4a");
    const Bytes photo = readPicture("photo_300.jpg");
    struct Case {
        const char* name;
        Bytes packet;
        BitchatIngressRejection rejection;
    };
    // The first case is wrong twice, in its length and in its type audio/mpeg, and is reported as
    // mediaLength: the length is judged before the type. IMAGE/JPEG with bad bytes gives
    // imageContainer and not mediaMime, so the type is matched without regard to case.
    const std::vector<Case> cases{
        {"voice one byte short of its declared size",
         rawFilePacket("voice.m4a", "audio/mpeg", voice, static_cast<std::uint32_t>(voice.size() + 1)),
         BitchatIngressRejection::mediaLength},
        {"voice as audio/mpeg", rawFilePacket("voice.m4a", "audio/mpeg", voice), BitchatIngressRejection::mediaMime},
        {"voice that is no MP4", rawFilePacket("voice.m4a", "audio/mp4", text("not an mp4 file at all")),
         BitchatIngressRejection::aacContainer},
        {"IMAGE/JPEG that is no JPEG", rawFilePacket("img.jpg", "IMAGE/JPEG", text("not a jpeg")),
         BitchatIngressRejection::imageContainer},
        {"JPEG declared as PNG", rawFilePacket("img.png", "image/png", photo), BitchatIngressRejection::imageContainer},
    };
    // Runs on across the cases so that no frame repeats an earlier one: the first case uses kNow +
    // 1 and kNow + 2, the second kNow + 3 and kNow + 4.
    std::int64_t timestamp = kNow;
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // The diagnostics keep the first rejection, so each case needs new ones, set before the
        // binding that takes them is made.
        diagnostics = std::make_shared<BitchatIngressDiagnostics>();
        auto ingress = binding();
        ASSERT_TRUE(receive(*ingress, announcement(++timestamp)));

        EXPECT_FALSE(receive(*ingress, signedFile(remote, item.packet, ++timestamp)));

        EXPECT_EQ(diagnostics->firstRejection(), item.rejection);
        EXPECT_EQ(diagnostics->fileCount(), 1u);
        EXPECT_EQ(diagnostics->acceptedCount(), 0u);
        EXPECT_EQ(publicRows(), 0);
        EXPECT_EQ(mediaRows(), 0);
    }
}

TEST_F(PublicIngressTest, ImageAndVoiceAreStoredAndCountedAccepted) {
    auto ingress = binding();
    ASSERT_TRUE(receive(*ingress, announcement()));

    EXPECT_TRUE(receive(*ingress, picture(kNow + 1, "IMAGE/JPEG")));
    const Bytes voice = test::readAacClip("mono_16000_16_frames.m4a");
    EXPECT_TRUE(receive(*ingress, signedFile(remote, rawFilePacket("voice.m4a", "audio/mp4", voice), kNow + 2)));

    // Three frames were accepted, yet the counts stand at two: the announcement is not a file.
    EXPECT_EQ(diagnostics->fileCount(), 2u);
    EXPECT_EQ(diagnostics->acceptedCount(), 2u);
    EXPECT_FALSE(diagnostics->firstRejection().has_value());
    EXPECT_EQ(publicRows(), 2);
    EXPECT_EQ(mediaRows(), 2);
}

TEST_F(PublicIngressTest, FailedPreparationIsCountedAndStoresNothing) {
    const Bytes voice = test::readAacClip("mono_16000_16_frames.m4a");
    struct Case {
        const char* name;
        bool image;
        BitchatIngressRejection rejection;
    };
    // The received files are valid here. The failure lies in what the optimizers hand back: a PNG
    // for the picture, no bytes for the voice note.
    const std::vector<Case> cases{
        {"image whose optimization is no JPEG", true, BitchatIngressRejection::imagePreparation},
        {"voice whose optimization is empty", false, BitchatIngressRejection::audioPreparation},
    };
    std::int64_t timestamp = kNow;
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        diagnostics = std::make_shared<BitchatIngressDiagnostics>();
        preparedPicture = readPicture("picture_300.png");
        preparedVoice = Bytes{};
        auto ingress = binding();
        ASSERT_TRUE(receive(*ingress, announcement(++timestamp)));
        const BitchatFrame frame = item.image ? picture(++timestamp)
                                              : signedFile(remote, rawFilePacket("v.m4a", "audio/aac", voice), ++timestamp);

        EXPECT_FALSE(receive(*ingress, frame));

        EXPECT_EQ(diagnostics->firstRejection(), item.rejection);
        EXPECT_EQ(diagnostics->acceptedCount(), 0u);
        EXPECT_EQ(mediaRows(), 0);
        EXPECT_TRUE(ingress->current());
    }
}

TEST_F(PublicIngressTest, OneReceiveAtATimeAndCloseWaitsForIt) {
    auto ingress = binding(true);
    const SharedResult<void> gate;
    keyGate = gate;
    // A QCoro task starts at once, so this receive has already run up to the private key lookup
    // and waits there on the gate when the second one is tried.
    QCoro::Task<bool> first = ingress->receive(message(), kNow, [] { return true; });

    try {
        receive(*ingress, message("another", kNow + 1));
        ADD_FAILURE() << "expected a state error";
    } catch (const StateError& error) {
        EXPECT_STREQ(error.what(), BitchatPublicIngress::kStillOwned);
    }
    // Closing does not cut the running receive short: the close stays unfinished until that
    // receive has ended. Once the gate opens, the receive finds the ingress closed and fails with
    // kRetired instead of storing its message.
    const SharedResult<void> closed = ingress->close();
    EXPECT_FALSE(closed.isFinished());
    gate.complete();
    try {
        test::runTask(std::move(first));
        ADD_FAILURE() << "expected a state error";
    } catch (const StateError& error) {
        EXPECT_STREQ(error.what(), BitchatPublicIngress::kRetired);
    }
    test::runTask(test::awaitResult(closed));
    EXPECT_EQ(publicRows(), 0);
}

TEST_F(PublicIngressTest, HistoryFailureFailsTheReceiveAndCountsOnlyFiles) {
    auto ingress = binding();
    ASSERT_TRUE(receive(*ingress, announcement()));
    *m_owner = false;

    // A failing store is thrown to the caller, whereas a refusal returns false. The text leaves
    // the diagnostics empty; the picture below is recorded as a history rejection as well as
    // thrown.
    EXPECT_THROW(receive(*ingress, message()), BitchatHistoryRetired);
    EXPECT_FALSE(diagnostics->firstRejection().has_value());
    EXPECT_THROW(receive(*ingress, picture(kNow + 1)), BitchatHistoryRetired);
    EXPECT_EQ(diagnostics->firstRejection(), BitchatIngressRejection::history);
    EXPECT_EQ(diagnostics->acceptedCount(), 0u);
}

TEST_F(PublicIngressTest, BlockedAuthorStoresNothing) {
    auto ingress = binding();
    ASSERT_TRUE(receive(*ingress, announcement()));
    // Set after the binding was made and the author announced, so the block has to take effect on
    // an ingress already in use.
    await(store(hexEncode(local.snapshot->peerId)).setModeration(true, always(), false, remoteFingerprint()));

    EXPECT_FALSE(receive(*ingress, message()));
    EXPECT_FALSE(diagnostics->firstRejection().has_value());

    EXPECT_FALSE(receive(*ingress, picture(kNow + 1)));
    EXPECT_EQ(diagnostics->firstRejection(), BitchatIngressRejection::policyOrQuota);
    EXPECT_EQ(diagnostics->acceptedCount(), 0u);
    EXPECT_EQ(publicRows(), 0);
    EXPECT_EQ(mediaRows(), 0);
}

TEST_F(PublicIngressTest, RefusedAdmissionCountsOnlyFiles) {
    auto ingress = binding();
    ASSERT_TRUE(receive(*ingress, announcement()));
    admitting = false;

    EXPECT_FALSE(receive(*ingress, message()));
    EXPECT_FALSE(diagnostics->firstRejection().has_value());
    EXPECT_FALSE(receive(*ingress, picture(kNow + 1)));
    EXPECT_EQ(diagnostics->firstRejection(), BitchatIngressRejection::policyOrQuota);
    // One entry each for the announcement, the message and the picture: every one of them asks for
    // admission once, and a refused request is listed too.
    EXPECT_EQ(admitted, (std::vector<std::string>{remoteFingerprint(), remoteFingerprint(), remoteFingerprint()}));
    EXPECT_EQ(publicRows(), 0);
}

TEST_F(PublicIngressTest, ImagesAreRefusedForGoodOnceTheTokenLapsed) {
    auto ingress = binding();
    ASSERT_TRUE(receive(*ingress, announcement()));
    imagesAllowed = false;

    EXPECT_FALSE(receive(*ingress, picture(kNow + 1)));
    EXPECT_EQ(diagnostics->firstRejection(), BitchatIngressRejection::imagePurpose);

    // The permission is back, but the ingress has latched its loss. The new timestamp makes this a
    // new frame, so it cannot be refused as a duplicate.
    imagesAllowed = true;
    EXPECT_FALSE(receive(*ingress, picture(kNow + 2)));
    EXPECT_EQ(mediaRows(), 0);
    EXPECT_EQ(diagnostics->acceptedCount(), 0u);
    // Text still flows.
    EXPECT_TRUE(receive(*ingress, message()));
    EXPECT_TRUE(ingress->current());
}

TEST_F(PublicIngressTest, LapsedRadioRetiresTheIngress) {
    auto ingress = binding();
    radioCurrent = false;

    EXPECT_FALSE(ingress->current());
    try {
        receive(*ingress, message());
        ADD_FAILURE() << "expected a state error";
    } catch (const StateError& error) {
        // Entering a retired ingress fails with the same message as a second receive at a time;
        // kRetired is what a receive gets when the ingress is closed under it.
        EXPECT_STREQ(error.what(), BitchatPublicIngress::kStillOwned);
    }
    radioCurrent = true;
    EXPECT_FALSE(ingress->current());
}

TEST_F(PublicIngressTest, ConstructionNeedsTheBindingsOwnJournal) {
    auto& other = store(kOtherPersona);
    try {
        // The store belongs to another persona than the snapshot and the persona passed with it.
        // The mismatch is thrown by create, so the admission lambda is never reached.
        BitchatPublicIngress::create(
            kAccount,
            [](const BitchatPublicEvent&,
               const std::string&) -> QCoro::Task<std::optional<BitchatPublicIngress::Admission>> {
                co_return std::nullopt;
            },
            [] { return true; },
            diagnostics, {}, other, returning({}), [] { return true; }, local.snapshot, roomCache, local.persona,
            returning({}));
        ADD_FAILURE() << "expected an argument error";
    } catch (const ArgumentError& error) {
        EXPECT_STREQ(error.what(), BitchatPublicIngress::kOriginalJournal);
    }
}

}  // namespace
}  // namespace ulvox::bitchat
