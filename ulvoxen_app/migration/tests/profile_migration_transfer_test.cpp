// A whole transfer between two devices in one process, the frames handed
// from the sending loop to the receiver through their encoding: the export
// of a profile with contacts (one blocked), messages of every status and
// attachments of 0, 1, 16385 and 32768 bytes; the receiver's journal sealed
// against the sender's manifest; the binding and proof; and the ways a
// transfer is refused, cancelled and taken up again.
#include <gtest/gtest.h>

#include <filesystem>

#include <QCoroTask>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/migration/testing/profile_transfer_test_support.h"

namespace ulvox {
namespace {

using test::expectTaskError;
using test::kSourceDevice;
using Type = ProfileMigrationRecordType;

using test::kAlice;
using test::kBlocked;
using test::kBob;

// Each call returns the same 18 bytes, so frames, bindings and the journal key made from it agree
// without sharing a variable. 18 bytes encode to 24 base64url characters with no padding. A test
// that needs a second transfer uses another fill, such as 0x33 or 0x34.
Bytes transferId() { return Bytes(18, 0x5a); }

// Fixture holding both devices. Records read from the source pass through an export, send() and
// the sink into the receiver, which journals and installs them on the target. Tests change
// contacts, the guard flags or the sink's hook before building the export, then look at what the
// receiver, its journal and the hooks hold.
class ProfileMigrationTransferTest : public test::AsyncTest {
protected:
    void SetUp() override {
        source.open();
        target.open();
        // The blocked contact sits between the other two, so an exported list of Alice then Bob
        // shows that filtering takes an entry out of the middle and keeps the order of the rest.
        contacts = {test::contactProfile(kAlice, "Alice"), test::contactProfile(kBlocked, "Mallory"),
                    test::contactProfile(kBob, "Bob")};
        hooks = std::make_shared<test::RecordingHooks>();
        // The receiver is given the fingerprint of its own keys, which a binding must name to be
        // accepted. The guard reads receiverWanted at each call, so it sees the current value of
        // the flag and not the one from set-up.
        receiver = test::makeReceiver(target, ProfileMigrationBinding::fingerprint(receiverIdentity.publicKeys()), hooks,
                                      [this] { return receiverWanted; });
        sink = std::make_unique<test::ReceiverSink>(receiver);
    }

    void TearDown() override {
        // Observers set by tests capture vectors local to the test body, which are gone by now.
        // Closing the receiver can still wipe secrets, so the observer has to be cleared before
        // that close.
        setProfileMigrationWipeObserver({});
        // A test may already have closed and reset the receiver itself, which leaves nothing to
        // close here.
        if (receiver) {
            // A pending attachment's failed installation is the close's failure.
            try {
                run(test::awaitResult(receiver->close()));
            } catch (const std::exception&) {
            }
        }
        // The receiver works on the target's database and store, so it is closed and this pointer
        // dropped before the target shuts.
        receiver.reset();
        target.shut();
        source.shut();
        AsyncTest::TearDown();
    }

    // Builds a text message as the source device would have stored it. The number goes into the
    // text, the unique id and the time: number 3 gives "message 3", "unique-3" and a time of
    // 1700000000003 ms. Distinct numbers therefore give distinct rows in ascending time, which is
    // the order the tests later expect the records in.
    Message message(const std::string& peer, bool sent, MessageStatus status, int number) {
        Message draft;
        draft.sent = sent;
        // For a received message the peer is the sender and the source device the addressee; the
        // display names below swap in the same way.
        draft.fromDeviceId = sent ? kSourceDevice : peer;
        draft.toDeviceId = sent ? peer : kSourceDevice;
        draft.fromDisplayName = sent ? "Source" : "Peer";
        draft.toDisplayName = sent ? "Peer" : "Source";
        draft.message = "message " + std::to_string(number);
        draft.status = status;
        draft.messageType = MessageType::text;
        draft.uniqueId = "unique-" + std::to_string(number);
        draft.dateTime = MessageTime(std::chrono::milliseconds(1700000000000 + number));
        return draft;
    }

    // Turns a sent, delivered text message into a file message. The content goes into the source's
    // store before the message refers to it, so the caller only has to store the message.
    Message fileMessage(const std::string& peer, int number, const std::string& name, const Bytes& content) {
        Message draft = message(peer, true, MessageStatus::delivered, number);
        draft.messageType = MessageType::file;
        // A file message carries no text, so the one set by message() is cleared.
        draft.message.reset();
        draft.fileName = name;
        // The stored name is the same for each file and differs from fileName, so a name that
        // arrives correctly must have come from the message and not from the path.
        draft.filePath = source.storeFile("owner-" + std::to_string(number), "stored.bin", content);
        return draft;
    }

    // Describes what the source offers to export. It holds pointers into the fixture and a guard
    // that reads sourceWanted when called, so it is usable only while the fixture lives. Without
    // files, a file message still goes but keeps only its name; without history, only the profile
    // and the admitted contacts go.
    ProfileMigrationExportSource exportSource(bool files = true, bool history = true) {
        ProfileMigrationExportSource from;
        from.identity = &sourceIdentity;
        from.attachments = source.store.get();
        from.contacts = contacts;
        from.guard = [this] { return sourceWanted; };
        from.deviceId = kSourceDevice;
        from.history = &source.database();
        // This one filter decides for contacts and for messages: the blocked peer's contact record
        // and its messages are both left out of the export.
        from.admitContact = [](const std::string& id) { return id != kBlocked; };
        from.includeFiles = files;
        from.includeHistory = history;
        from.nickname = "Source Person";
        return from;
    }

    // Runs the sending loop into the current sink. The export is passed by reference, so it must
    // outlive the returned task. The loop's guard and the export's guard read the same flag, so
    // clearing sourceWanted stops both.
    QCoro::Task<ProfileMigrationPrepared> send(ProfileMigrationExport& records) {
        return prepareProfileMigration(*sink, [this] { return sourceWanted; }, {}, records, transferId(),
                                       ProfileMigrationBinding::fingerprint(sourceIdentity.publicKeys()));
    }

    // The retirement and the proof of the move for the prepared frame.
    void finishMove(const ProfileMigrationPrepared& prepared) {
        // The binding ties together the transfer id, the two accounts' fingerprints and the digest
        // of the manifest just sealed. A receiver refuses a binding in which its own fingerprint
        // or the digest differs from what it holds.
        const auto binding = ProfileMigrationBinding::create(
            transferId(), ProfileMigrationBinding::fingerprint(sourceIdentity.publicKeys()),
            ProfileMigrationBinding::fingerprint(receiverIdentity.publicKeys()), prepared.digest(), 4);
        // The retirement has to come first: a proof that arrives before a binding is refused as
        // invalid. Encoding and decoding it here also shows that the binding survives its wire
        // form.
        run(receiver->receive(ProfileMigrationFrame::decode(ProfileMigrationRetirement(binding).encode())));
        // The proof must be signed by the source's identity; a signature of the same binding by
        // another identity does not verify.
        run(receiver->receive(ProfileMigrationProof(ProfileMigrationActivation::sign(binding, sourceIdentity))));
    }

    // Counts over the frames the current sink has kept, so several sends through one sink add up.
    // The tests pass 2 to count file parts.
    std::int64_t countOf(int kind) const {
        return std::count_if(sink->frames.begin(), sink->frames.end(),
                             [kind](const ProfileMigrationFrame& frame) { return frame.kind() == kind; });
    }

    test::TransferDevice source;
    test::TransferDevice target;
    // The two identities differ, so a test can tell the account that signs the proof from the
    // device that receives it, and can sign with the wrong one on purpose.
    MeshIdentity sourceIdentity = MeshIdentity::create();
    MeshIdentity receiverIdentity = MeshIdentity::create();
    // Read when exportSource() is called, so a test that wants other contacts has to change the
    // list before that call.
    std::vector<PeerProfile> contacts;
    // Shared with the receiver; it records the bindings and, on completion, the fingerprint,
    // device and records that were handed over.
    std::shared_ptr<test::RecordingHooks> hooks;
    std::shared_ptr<ProfileMigrationReceiver> receiver;
    // Passes frames to the receiver and keeps them for inspection. Its beforeSend hook runs ahead
    // of a frame and may clear a guard or throw, which is how tests stop a transfer at an exact
    // frame.
    std::unique_ptr<test::ReceiverSink> sink;
    // Once false, the sending loop ends with FeatureAdmissionCancelled at its next guard check.
    bool sourceWanted = true;
    bool receiverWanted = true;
};

// The full path without interruption: store, export, send, seal, bind, prove, then decode the
// delivered records and compare them with what was stored.
TEST_F(ProfileMigrationTransferTest, AProfileMovesWithItsContactsHistoryAndFiles) {
    // The sizes sit around the 16384-byte part. 16385 needs a second part of one byte, 32768 fills
    // exactly two parts with no empty third, and the empty file needs none. The Windows path
    // checks that only the last name component travels.
    const std::vector<std::pair<std::string, Bytes>> files = {{"empty.txt", {}},
                                                               {"C:\\Users\\me\\one.bin", Bytes{7}},
                                                               {"odd.bin", test::patterned(16385)},
                                                               {"even.bin", test::patterned(32768, 3)}};
    const std::vector<MessageStatus> statuses = {MessageStatus::sent,    MessageStatus::delivered, MessageStatus::read,
                                                 MessageStatus::failed,  MessageStatus::pending,   MessageStatus::decrypted,
                                                 MessageStatus::cancelled};
    // One running number spans all the messages: 0 to 6 for the statuses, 7 for Bob, 8 for the
    // blocked peer and 9 to 12 for the files. This fixes the order in which the lists below are
    // compared.
    int number = 0;
    for (const MessageStatus status : statuses) source.storeMessage(message(kAlice, true, status, number++));
    source.storeMessage(message(kBob, false, MessageStatus::decrypted, number++));
    source.storeMessage(message(kBlocked, false, MessageStatus::decrypted, number++));
    for (const auto& [name, content] : files) source.storeMessage(fileMessage(kBob, number++, name, content));

    ProfileMigrationExport records(exportSource());
    const ProfileMigrationPrepared prepared = run(send(records));
    // The profile, two contacts (the blocked one left out), eight texts
    // (the blocked peer's left out) and four files.
    EXPECT_EQ(prepared.entries(), 1 + 2 + 8 + 4);
    EXPECT_TRUE(receiver->sealed());
    // 1 + 16385 + 32768 bytes: one, two and two file parts; none for the empty file.
    EXPECT_EQ(countOf(2), 5);
    // The empty file is installed as well, although no file part was sent for it.
    EXPECT_EQ(receiver->installed().size(), 4u);

    finishMove(prepared);
    EXPECT_TRUE(receiver->finished());
    ASSERT_EQ(hooks->bindings.size(), 1u);
    EXPECT_EQ(hooks->completedFingerprint, ProfileMigrationBinding::fingerprint(sourceIdentity.publicKeys()));
    EXPECT_EQ(hooks->completedDevice, kSourceDevice);
    // Has to equal the number of entries the prepared frame counted, 1 + 2 + 8 + 4, so nothing is
    // lost between the seal and the completion.
    ASSERT_EQ(hooks->completedRecords.size(), 15u);

    std::vector<std::string> contactIds;
    std::vector<std::string> statusNames;
    std::vector<std::pair<std::string, std::string>> installed;
    for (const auto& stored : hooks->completedRecords) {
        if (stored.type == Type::contact) contactIds.push_back(ProfileMigrationContact::decode(stored.bytes).peerId());
        if (stored.type != Type::message) continue;
        // The descriptor gives the attachment's hash and size without a full decode. They are
        // needed first, because decoding a message with a file takes the installed file as an
        // argument.
        const auto descriptor = ProfileMigrationMessage::descriptor(stored.bytes);
        std::optional<ProfileMigrationInstalledFile> file;
        // Only a record with an installed attachment is sure to carry a hash and a size here, so
        // the two are dereferenced inside this branch alone.
        if (stored.installedAttachment) {
            file = ProfileMigrationInstalledFile{*stored.installedAttachment, *descriptor.fileHash, *descriptor.fileSize};
        }
        const Message restored = ProfileMigrationMessage::decode(stored.bytes, kSourceDevice, file);
        statusNames.emplace_back(messageStatusName(restored.status));
        if (file) {
            // Inspects the file in the target's store, so the hash comes from what was installed
            // there and not only from the record.
            const StoredAttachment inspected = run(target.store->inspect(*restored.filePath));
            EXPECT_EQ(inspected.fileHash, *restored.fileHash);
            installed.emplace_back(*restored.fileName, inspected.fileHash);
        }
    }
    EXPECT_EQ(contactIds, (std::vector<std::string>{kAlice, kBob}));
    // Failed and pending messages arrive as cancelled, while the other statuses keep their value.
    // The eighth entry is Bob's received message, directly followed by the four files, which shows
    // that the blocked peer's message left no gap or placeholder.
    EXPECT_EQ(statusNames, (std::vector<std::string>{"sent", "delivered", "read", "cancelled", "cancelled", "decrypted",
                                                     "cancelled", "decrypted", "delivered", "delivered", "delivered",
                                                     "delivered"}));
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& [name, content] : files) {
        // The expected name is the base name, so the second file is listed as "one.bin", and the
        // hash is computed from the original content rather than taken from the source's store.
        expected.emplace_back(ProfileMigrationMessage::baseName(name), test::sha256Hex(content));
    }
    EXPECT_EQ(installed, expected);
}

TEST_F(ProfileMigrationTransferTest, AProfileAloneIsOneRecordAndEveryCopyOfItsSecretIsWiped) {
    std::vector<Bytes> wiped;
    // The observer keeps a copy of the bytes it is shown, because the view is only lent to it. The
    // copies are checked for zeros afterwards, so the observer has to be called once the memory
    // has been wiped.
    setProfileMigrationWipeObserver([&wiped](ByteView bytes) { wiped.emplace_back(bytes.begin(), bytes.end()); });
    // With no contacts and no history the profile is the only record, so the wiped copies counted
    // here stem from that one record.
    contacts.clear();
    ProfileMigrationExport records(exportSource(false, false));
    const auto prepared = run(send(records));
    EXPECT_EQ(prepared.entries(), 1);
    // The receiver still holds its decoded profile until it closes, so the copies are counted only
    // after this.
    run(test::awaitResult(receiver->close()));
    // Without this check the loop below would pass when nothing at all had been wiped.
    ASSERT_FALSE(wiped.empty());
    for (const Bytes& bytes : wiped) {
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) { return byte == 0; }));
    }
    // The account, the encoded tree, the sent record, the decoded record,
    // the journaled text and the receiver's profile at least.
    EXPECT_GE(wiped.size(), 6u);
}

// A transfer that ends early wipes the account's copies as well: refused by
// the receiver at record 0 (its journal holds another record 0 for this
// transfer), or given up by the source once record 0 went.
TEST_F(ProfileMigrationTransferTest, ARefusedOrCancelledTransferWipesEveryCopyOfTheSecretToo) {
    // One way of ending early: refused selects the set-up, and copies is the least number of wiped
    // buffers expected from it.
    struct Case {
        const char* name;
        bool refused;
        std::size_t copies;
    };
    // Refused: the account, the encoded tree, the sent record, the decoded
    // record and the receiver's profile. Cancelled: those and the journaled
    // text.
    const Case cases[] = {{"refused at record 0", true, 5}, {"cancelled after record 0", false, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh receiver over a journal of nothing.
        run(test::awaitResult(receiver->close()));
        // Both cases use the same transfer id and therefore the same journal key. The record left
        // by the first case would otherwise make the receiver refuse the second one at record 0.
        run(ProfileMigrationJournal::remove(target.database(), base64UrlEncode(transferId())));
        receiver = test::makeReceiver(target, ProfileMigrationBinding::fingerprint(receiverIdentity.publicKeys()),
                                      hooks, [this] { return receiverWanted; });
        sink = std::make_unique<test::ReceiverSink>(receiver);
        // The cancelled case turns the flag off, so it is set again for each case before a send.
        sourceWanted = true;
        std::vector<Bytes> wiped;
        setProfileMigrationWipeObserver([&wiped](ByteView bytes) { wiped.emplace_back(bytes.begin(), bytes.end()); });
        if (c.refused) {
            const MeshIdentity other = MeshIdentity::create();
            ProfileMigrationJournal journal(target.database(), base64UrlEncode(transferId()));
            // Writes a valid profile of a different identity as record 0. The receiver then finds
            // another record in its journal than the one it is sent, and refuses it.
            run(journal.append(0, Type::profile,
                               ProfileMigrationProfile::encode(other, [] { return true; }, kSourceDevice, "Source Person"),
                               [] { return true; }));
            // Building the other record may wipe buffers of its own. They are dropped here so that
            // only those of the transfer under test count towards the five.
            wiped.clear();
        } else {
            // Clears the guard when the first part of record 1 is about to go, at which point
            // record 0 has been received and journaled. This relies on the fixture's contacts:
            // with none there would be no record 1, and the transfer would run to its end.
            sink->beforeSend = [this](const ProfileMigrationFrame& frame) {
                if (const auto* part = frame.get<ProfileMigrationRecordPart>(); part && part->index() == 1) {
                    sourceWanted = false;
                }
            };
        }
        ProfileMigrationExport records(exportSource(false, false));
        // The two cases fail with different errors, and this test is about the wiping only, so any
        // exception will do.
        EXPECT_ANY_THROW(run(send(records)));
        run(test::awaitResult(receiver->close()));
        for (const Bytes& bytes : wiped) {
            EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) { return byte == 0; }));
        }
        EXPECT_GE(wiped.size(), c.copies);
    }
}

TEST_F(ProfileMigrationTransferTest, AFileAboveThirtyTwoMebibytesStreamsIntoAPartial) {
    // One byte above the limit for transfers held in memory is the smallest file that has to be
    // streamed.
    const Bytes content = test::patterned(static_cast<std::size_t>(kMaxMemoryTransferBytes + 1), 5);
    source.storeMessage(fileMessage(kAlice, 1, "large.bin", content));
    contacts.clear();
    ProfileMigrationExport records(exportSource());
    run(send(records));
    ASSERT_EQ(receiver->installed().size(), 1u);
    EXPECT_EQ(run(target.store->inspect(receiver->installed().front())).fileHash, test::sha256Hex(content));
    // A partial still open here would mean that the installation did not finish or did not release
    // it.
    EXPECT_EQ(target.store->openPartialCount(), 0u);
}

TEST_F(ProfileMigrationTransferTest, AFileMessageWithoutDocumentsKeepsItsNameOnly) {
    source.storeMessage(fileMessage(kAlice, 1, "a\\b\\report.pdf", test::patterned(100)));
    // A message does not depend on its peer being a contact. With the list empty, the file message
    // is still exported and becomes record 1, directly after the profile.
    contacts.clear();
    ProfileMigrationExport records(exportSource(false, true));
    run(send(records));
    EXPECT_EQ(countOf(2), 0);
    // Reads the record back from the receiver's journal, so the checks apply to what arrived and
    // not to what the source meant to send.
    const auto stored = run(receiver->journal()->record(1, [] { return true; }));
    const auto descriptor = ProfileMigrationMessage::descriptor(stored.bytes);
    EXPECT_EQ(descriptor.fileName, "report.pdf");
    // With no hash in the record the receiver expects no file parts after it, and the transfer can
    // seal without an attachment.
    EXPECT_FALSE(descriptor.fileHash);
    EXPECT_FALSE(stored.installedAttachment);
}

TEST_F(ProfileMigrationTransferTest, ARecordOverOneSegmentTravelsInTwoParts) {
    Message longText = message(kAlice, true, MessageStatus::sent, 1);
    // The map around the text takes the record just past 16384 bytes.
    longText.message = std::string(16300, 'x');
    source.storeMessage(longText);
    contacts.clear();
    ProfileMigrationExport records(exportSource());
    run(send(records));
    std::vector<std::int64_t> offsets;
    for (const auto& frame : sink->frames) {
        // Keeps the parts of record 1 only; the profile at index 0 has a part at offset 0 too and
        // would spoil the list.
        if (const auto* part = frame.get<ProfileMigrationRecordPart>(); part && part->index() == 1) {
            offsets.push_back(part->offset());
        }
    }
    // The text alone is 84 bytes short of a full part, and the encoding around it takes more than
    // that. The second part therefore starts at 16384 and holds just the small rest.
    EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, 16384}));
}

TEST_F(ProfileMigrationTransferTest, TheGuardTurningFalseStopsBeforeTheNextPart) {
    // 40000 bytes make three parts, of 16384, 16384 and 7232 bytes, so two are still to come when
    // the guard turns false.
    source.storeMessage(fileMessage(kAlice, 1, "big.bin", test::patterned(40000)));
    int fileParts = 0;
    sink->beforeSend = [&](const ProfileMigrationFrame& frame) {
        // The kind of frame is tested first, so record parts and the offer do not move the
        // counter.
        if (frame.get<ProfileMigrationFilePart>() && ++fileParts == 1) sourceWanted = false;
    };
    ProfileMigrationExport records(exportSource());
    expectTaskError<FeatureAdmissionCancelled>(send(records), "FeatureAdmissionCancelled");
    // The count staying at 1 shows that the guard is checked between the parts of one file and not
    // just between records.
    EXPECT_EQ(fileParts, 1);
    // The reader of the cancelled attachment was closed.
    EXPECT_EQ(source.store->openReaderCount(), 0u);
}

TEST_F(ProfileMigrationTransferTest, AnAbandonedTransferLeavesNoFileAndNoJournal) {
    source.storeMessage(fileMessage(kAlice, 1, "one.bin", test::patterned(100)));
    source.storeMessage(fileMessage(kAlice, 2, "two.bin", test::patterned(200, 2)));
    source.storeMessage(message(kAlice, true, MessageStatus::sent, 3));
    int recordParts = 0;
    sink->beforeSend = [&](const ProfileMigrationFrame& frame) {
        // The sixth record part is the text message, after the profile, two contacts and two file
        // messages. Stopping there leaves both files fully installed but the transfer unsealed.
        if (frame.get<ProfileMigrationRecordPart>() && ++recordParts == 6) sourceWanted = false;
    };
    ProfileMigrationExport records(exportSource());
    expectTaskError<FeatureAdmissionCancelled>(send(records), "FeatureAdmissionCancelled");
    // Copied while the receiver is open, since the discard below needs the paths after it has
    // closed.
    const auto installed = receiver->installed();
    ASSERT_EQ(installed.size(), 2u);
    run(test::awaitResult(receiver->close()));
    // The caller names the journal by its key and passes the installed paths; the two checks below
    // show that both are gone afterwards.
    run(discardProfileMigration(target.database(), *target.store, base64UrlEncode(transferId()), installed));
    for (const std::string& path : installed) {
        expectTaskError<StateError>(target.store->read(path), "Local file unavailable");
    }
    EXPECT_TRUE(run(ProfileMigrationJournal::keys(target.database())).empty());
}

// The start-up sweep: a sealed journal stays while the device receives a
// bound transfer; once installed only the journal goes, the moved file stays;
// a journal nobody is receiving goes with its files.
TEST_F(ProfileMigrationTransferTest, TheStartUpSweepKeepsWhatIsLiveAndRemovesWhatIsLeft) {
    // keepSealed is what the sweep is told about a transfer still being received, installed is the
    // mark in the journal, and the last two fields say what must remain.
    struct Case {
        bool keepSealed;
        bool installed;
        bool journalKept;
        bool fileKept;
    };
    // The installed mark outweighs keepSealed: such a journal goes in both cases and its file
    // stays in both. The file is lost only when the journal is neither installed nor still wanted.
    const std::vector<Case> cases = {{true, false, true, true},
                                     {false, false, false, false},
                                     {true, true, false, true},
                                     {false, true, false, true}};
    source.storeMessage(fileMessage(kAlice, 1, "one.bin", test::patterned(100)));
    ProfileMigrationExport records(exportSource());
    run(send(records));
    ASSERT_TRUE(receiver->sealed());
    std::string path = receiver->installed().at(0);
    const std::string key = base64UrlEncode(transferId());
    // Read once, before any sweep. The rebuilt transfers carry the same file, so this content
    // serves as the reference for each case.
    const Bytes content = run(target.store->read(path));
    for (const Case& item : cases) {
        SCOPED_TRACE(testing::Message() << "keepSealed " << item.keepSealed << " installed " << item.installed);
        // The first case leaves the journal in place and the second uses it again. The second and
        // third both remove it, so the cases after them start with a rebuild.
        if (run(ProfileMigrationJournal::keys(target.database())).empty()) {
            // Rebuild the sealed journal and its file from a second receiver.
            auto again = test::makeReceiver(target, ProfileMigrationBinding::fingerprint(receiverIdentity.publicKeys()),
                                            hooks);
            test::ReceiverSink resend(again);
            ProfileMigrationExport more(exportSource());
            run(prepareProfileMigration(resend, [] { return true; }, {}, more, transferId(),
                                        ProfileMigrationBinding::fingerprint(sourceIdentity.publicKeys())));
            ASSERT_TRUE(again->sealed());
            // The rebuilt transfer installs its own file, so the path is taken again instead of
            // assuming that the earlier one still applies.
            path = again->installed().at(0);
            run(test::awaitResult(again->close()));
        }
        ProfileMigrationJournal journal(target.database(), key);
        // The mark is set directly on the journal, which stands in for a completion that got as
        // far as storing the messages.
        if (item.installed) run(journal.markInstalled([] { return true; }));
        const auto removed = run(sweepProfileMigrationJournals(target.database(), *target.store, item.keepSealed));
        // The sweep reports what it removed, so an empty result must go together with the journal
        // still being there.
        EXPECT_EQ(removed.empty(), item.journalKept);
        EXPECT_EQ(run(ProfileMigrationJournal::keys(target.database())).empty(), !item.journalKept);
        if (item.fileKept) {
            EXPECT_EQ(run(target.store->read(path)), content);
        } else {
            expectTaskError<StateError>(target.store->read(path), "Local file unavailable");
        }
    }
}

// A completion that fails, or whose transfer is withdrawn, before the
// profile turned ordinary keeps the sealed journal for the proof sent again,
// and never reports the transfer finished.
TEST_F(ProfileMigrationTransferTest, ACompletionThatStopsKeepsTheJournal) {
    // A completion target that notes the name of each step and stops at a chosen one, either by
    // throwing or by withdrawing the transfer through the receiver's guard.
    struct StoppingTarget final : ProfileMigrationProfileTarget {
        std::string stopAt;
        // When null the chosen step throws; when set the step succeeds but clears the flag, so the
        // stop has to come from a guard check made afterwards.
        bool* wanted = nullptr;
        std::vector<std::string> steps;
        // QCoro tasks start running at once and this body awaits nothing, so it finishes inside
        // the call while the temporary passed as name is alive. An await added before the last use
        // of name would break that.
        QCoro::Task<void> step(const std::string& name) {
            steps.push_back(name);
            if (name == stopAt) {
                if (wanted != nullptr) {
                    *wanted = false;
                } else {
                    // Thrown inside the coroutine, so the exception is kept in the task and raised
                    // where the task is awaited.
                    throw StateError("Key store unavailable");
                }
            }
            co_return;
        }
        QCoro::Task<void> receiving(const ProfileMigrationBinding&, ProfileMigrationGuard) override {
            return step("receiving");
        }
        QCoro::Task<void> installIdentity(const MeshIdentity&, std::string, std::string, ProfileMigrationGuard) override {
            return step("identity");
        }
        QCoro::Task<void> installContact(const ProfileMigrationContact&, ProfileMigrationGuard) override {
            return step("contact");
        }
        // The last step of a completion, noted as "ordinary"; the test cases refer to it by that
        // label.
        QCoro::Task<void> completed(ProfileMigrationGuard) override { return step("ordinary"); }
    };
    struct Case {
        std::string stopAt;
        bool withdraw;
        std::string error;
    };
    // The stops lie early, midway and at the very end of the completion. The middle one withdraws
    // the transfer, so both ways of stopping are covered.
    const std::vector<Case> cases = {{"identity", false, "Key store unavailable"},
                                     {"contact", true, "FeatureAdmissionCancelled"},
                                     {"ordinary", false, "Key store unavailable"}};
    source.storeMessage(message(kAlice, true, MessageStatus::sent, 1));
    const std::string key = base64UrlEncode(transferId());
    for (const Case& item : cases) {
        SCOPED_TRACE(item.stopAt);
        bool wanted = true;
        auto stopping = std::make_shared<StoppingTarget>();
        stopping->stopAt = item.stopAt;
        // Setting the pointer is what selects withdrawal over throwing for this case.
        if (item.withdraw) stopping->wanted = &wanted;
        auto completion = std::make_shared<ProfileMigrationCompletion>(target.database(), stopping);
        auto completing = test::makeReceiver(
            target, ProfileMigrationBinding::fingerprint(receiverIdentity.publicKeys()), completion,
            [&wanted] { return wanted; });
        test::ReceiverSink frames(completing);
        ProfileMigrationExport records(exportSource());
        // The sending side has a guard that stays true, so a withdrawal can only take effect on
        // the receiving side.
        const ProfileMigrationPrepared prepared =
            run(prepareProfileMigration(frames, [] { return true; }, {}, records, transferId(),
                                        ProfileMigrationBinding::fingerprint(sourceIdentity.publicKeys())));
        const auto binding = ProfileMigrationBinding::create(
            transferId(), ProfileMigrationBinding::fingerprint(sourceIdentity.publicKeys()),
            ProfileMigrationBinding::fingerprint(receiverIdentity.publicKeys()), prepared.digest(), 4);
        run(completing->receive(ProfileMigrationRetirement(binding)));
        const ProfileMigrationProof proof(ProfileMigrationActivation::sign(binding, sourceIdentity));
        // A withdrawal surfaces as another exception type than a failed step, so the expected type
        // is chosen by the error text.
        if (item.error == "FeatureAdmissionCancelled") {
            expectTaskError<FeatureAdmissionCancelled>(completing->receive(proof), item.error);
        } else {
            expectTaskError<StateError>(completing->receive(proof), item.error);
        }
        EXPECT_FALSE(completing->finished());
        // The step that stopped is the last one noted, so no later kind of step ran after it.
        EXPECT_EQ(stopping->steps.back(), item.stopAt);
        EXPECT_EQ(run(ProfileMigrationJournal::keys(target.database())), std::vector<std::string>{key});
        // Only a completion that stored the messages marked the journal installed.
        EXPECT_EQ(run(ProfileMigrationJournal::state(target.database(), key)).installed, item.stopAt == "ordinary");
        // The close may report the failure that was already checked above, so its exception is
        // dropped.
        try {
            run(test::awaitResult(completing->close()));
        } catch (const std::exception&) {
        }
        // Each case uses the same transfer id, so the journal is removed to let the next one start
        // from an empty one.
        run(ProfileMigrationJournal::remove(target.database(), key));
    }
}

TEST_F(ProfileMigrationTransferTest, HeaderRulesRefuseTheTransfer) {
    // Each case spoils one header field and leaves the other valid: a nickname of two letters, one
    // with two spaces in a row, an empty device id and a device id of 129 characters.
    const std::vector<std::pair<std::string, std::string>> cases = {{"Ab", kSourceDevice},
                                                                     {"Two  spaces", kSourceDevice},
                                                                     {"Good Name", ""},
                                                                     {"Good Name", std::string(129, 'd')}};
    for (const auto& [nickname, device] : cases) {
        SCOPED_TRACE(nickname + "/" + device);
        auto from = exportSource(false, false);
        from.nickname = nickname;
        from.deviceId = device;
        ProfileMigrationExport records(std::move(from));
        // Asks the export for its first record directly, which shows that a bad header is found by
        // the source before any frame is sent.
        expectTaskError<FormatError>(records.next(), ProfileMigrationProfile::kInvalidHeader);
    }
}

TEST_F(ProfileMigrationTransferTest, AContactWithoutKeysEndsTheExport) {
    // This contact is admitted by the filter but has no keys. It is not skipped: the whole export
    // fails, so a profile cannot move with a contact silently missing.
    contacts.push_back(PeerProfile{.id = "device-keyless", .name = "Keyless"});
    ProfileMigrationExport records(exportSource(false, false));
    expectTaskError<FormatError>(send(records), ProfileMigrationContact::kInvalid);
}

TEST_F(ProfileMigrationTransferTest, AnInterruptedTransferIsTakenUpAgainFromRecordZero) {
    for (int number = 0; number < 5; ++number) source.storeMessage(message(kAlice, true, MessageStatus::sent, number));
    int recordParts = 0;
    sink->beforeSend = [&](const ProfileMigrationFrame& frame) {
        // The parts that get through are the profile, Alice, Bob and the first message. The fifth
        // throws before it reaches the receiver, so the journal holds four records.
        if (frame.get<ProfileMigrationRecordPart>() && ++recordParts == 5) throw StateError("link lost");
    };
    {
        ProfileMigrationExport records(exportSource());
        expectTaskError<StateError>(send(records), "link lost");
    }
    EXPECT_EQ(run(receiver->journal()->written([] { return true; })), 4);
    // Closing an unsealed receiver keeps its journal, and the next receiver builds on that.
    run(test::awaitResult(receiver->close()));

    // A new receiver on the same journal; every record is sent again.
    receiver = test::makeReceiver(target, ProfileMigrationBinding::fingerprint(receiverIdentity.publicKeys()), hooks);
    // The old sink belongs to the closed receiver and carries the hook that throws, so it is
    // replaced as well.
    sink = std::make_unique<test::ReceiverSink>(receiver);
    ProfileMigrationExport again(exportSource());
    // The transfer id is the same as before, so these records meet the four already in the
    // journal. They fit because the source is unchanged; a receiver whose journal holds a
    // different record 0 refuses the transfer.
    const auto prepared = run(send(again));
    EXPECT_EQ(prepared.entries(), 1 + 2 + 5);
    finishMove(prepared);
    EXPECT_TRUE(receiver->finished());
}

// One transfer is sealed and bound, then the receiver goes away. Each case then resumes a new
// receiver from the journal left behind, with or without a kept binding, and sends it a next
// frame.
TEST_F(ProfileMigrationTransferTest, ASealedOrBoundTransferIsTakenUpAgainFromItsJournal) {
    for (int number = 0; number < 3; ++number) source.storeMessage(message(kAlice, true, MessageStatus::read, number));
    ProfileMigrationExport records(exportSource());
    const ProfileMigrationPrepared prepared = run(send(records));
    const Bytes sourceFingerprint = ProfileMigrationBinding::fingerprint(sourceIdentity.publicKeys());
    const Bytes ownFingerprint = ProfileMigrationBinding::fingerprint(receiverIdentity.publicKeys());
    const auto binding =
        ProfileMigrationBinding::create(transferId(), sourceFingerprint, ownFingerprint, prepared.digest(), 4);
    run(receiver->receive(ProfileMigrationRetirement(binding)));
    ASSERT_TRUE(receiver->bound());
    // The device stops here, before the proof came.
    run(test::awaitResult(receiver->close()));
    // Leaves the pointer null, so TearDown does not close this receiver a second time.
    receiver.reset();

    // The frame sent after resuming: the binding with its proof, a new offer, or a binding that
    // differs from the kept one.
    enum class Then { proof, offer, otherBinding };
    // kept supplies the transfer id and fingerprint of the resumed offer in each case, but it is
    // passed as a binding only when bound is true. An empty error means that the step must
    // succeed.
    struct Case {
        std::string name;
        ProfileMigrationBinding kept;
        // Stopped after the binding (kept) or after the seal (none kept).
        bool bound;
        Then then;
        std::string error;
    };
    // The cases share one journal, so their order matters. The refused ones come first and must
    // leave it usable, two completions then read it in full, and the offer that starts over comes
    // last.
    const std::vector<Case> cases = {
        {"another receiver",
         ProfileMigrationBinding::create(transferId(), sourceFingerprint, Bytes(32, 9), prepared.digest(), 4), true,
         Then::proof, ProfileMigrationReceiver::kWrongBinding},
        {"another digest",
         ProfileMigrationBinding::create(transferId(), sourceFingerprint, ownFingerprint, Bytes(32, 1), 4), true,
         Then::proof, ProfileMigrationReceiver::kWrongBinding},
        {"another transfer",
         ProfileMigrationBinding::create(Bytes(18, 0x33), sourceFingerprint, ownFingerprint, prepared.digest(), 4),
         true, Then::proof, ProfileMigrationReceiver::kIncomplete},
        {"a new offer after the binding", binding, true, Then::offer, ProfileMigrationReceiver::kAlreadyOffered},
        {"another binding sent", binding, true, Then::otherBinding, ProfileMigrationReceiver::kWrongBinding},
        {"the same binding and its proof", binding, true, Then::proof, ""},
        {"sealed only: the binding and its proof", binding, false, Then::proof, ""},
        {"sealed only: a new offer starts over", binding, false, Then::offer, ""},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        auto resumedHooks = std::make_shared<test::RecordingHooks>();
        auto resumed = test::makeReceiver(target, ownFingerprint, resumedHooks);
        const auto offer = ProfileMigrationOffer::create(item.kept.transferId(), item.kept.accountFingerprint());
        std::optional<ProfileMigrationBinding> kept;
        if (item.bound) kept = item.kept;
        // A kept binding must name this receiver, the digest of the journaled manifest and the
        // journaled transfer. If one of them differs, resume itself fails and no frame is sent.
        // For another transfer the error is kIncomplete, because no sealed journal lies under that
        // id.
        const bool refusedAtResume = item.kept.receiverFingerprint() != ownFingerprint ||
                                     item.kept.manifestDigest() != prepared.digest() ||
                                     item.kept.transferId() != transferId();
        if (refusedAtResume) {
            expectTaskError<StateError>(resumed->resume(offer, kept), item.error);
            run(test::awaitResult(resumed->close()));
            continue;
        }
        run(resumed->resume(offer, kept));
        // Resuming restores the seal from the journal but not the binding, even when one was kept.
        // The source has to send its retirement again before a proof is accepted.
        EXPECT_TRUE(resumed->sealed());
        EXPECT_FALSE(resumed->bound());
        if (item.then == Then::offer && !item.error.empty()) {
            expectTaskError<StateError>(
                resumed->receive(ProfileMigrationOffer::create(transferId(), sourceFingerprint)), item.error);
        } else if (item.then == Then::offer) {
            // Taken as a transfer of its own, from record 0.
            run(resumed->receive(ProfileMigrationOffer::create(Bytes(18, 0x34), sourceFingerprint)));
            EXPECT_FALSE(resumed->sealed());
            // The new offer has its own transfer id and an empty journal, so the records of the
            // sealed transfer are not counted for it.
            EXPECT_EQ(resumed->nextIndex(), 0);
        } else if (item.then == Then::otherBinding) {
            // Differs from the kept binding in the last argument alone, 5 instead of 4, and that
            // is enough to make it another binding.
            const auto other = ProfileMigrationBinding::create(transferId(), sourceFingerprint, ownFingerprint,
                                                               prepared.digest(), 5);
            expectTaskError<StateError>(resumed->receive(ProfileMigrationRetirement(other)), item.error);
        } else {
            run(resumed->receive(ProfileMigrationRetirement(binding)));
            // No record was sent to this receiver; what the hooks are given on completion was read
            // back from the journal.
            run(resumed->receive(ProfileMigrationProof(ProfileMigrationActivation::sign(binding, sourceIdentity))));
            EXPECT_TRUE(resumed->finished());
            EXPECT_EQ(resumedHooks->completedFingerprint, sourceFingerprint);
            EXPECT_EQ(resumedHooks->completedDevice, kSourceDevice);
            // The profile, Alice and Bob, three messages: all from the journal.
            EXPECT_EQ(resumedHooks->completedRecords.size(), 6u);
        }
        run(test::awaitResult(resumed->close()));
    }
}

TEST_F(ProfileMigrationTransferTest, TheReceiverRefusesFramesOutOfPlace) {
    // With the profile as the only record the transfer seals after record 0, and the next free
    // position would be 1.
    contacts.clear();
    ProfileMigrationExport records(exportSource(false, false));
    const auto prepared = run(send(records));
    const auto binding = ProfileMigrationBinding::create(
        transferId(), ProfileMigrationBinding::fingerprint(sourceIdentity.publicKeys()),
        ProfileMigrationBinding::fingerprint(receiverIdentity.publicKeys()), prepared.digest(), 1);
    // The same binding except that the source's fingerprint stands in the receiver's place.
    const auto foreign = ProfileMigrationBinding::create(
        transferId(), ProfileMigrationBinding::fingerprint(sourceIdentity.publicKeys()),
        ProfileMigrationBinding::fingerprint(sourceIdentity.publicKeys()), prepared.digest(), 1);

    // The frame is a function, so it is built only when its case runs.
    struct Case {
        const char* name;
        std::function<ProfileMigrationFrame()> frame;
        std::string message;
    };
    // The cases run one after another against the same sealed receiver. Each expects its own
    // error, so a refusal must not change the state that the next case meets.
    const std::vector<Case> cases = {
        {"a second offer", [] { return ProfileMigrationOffer::create(transferId(), Bytes(32, 1)); },
         ProfileMigrationReceiver::kAlreadyOffered},
        {"another transfer", [] { return ProfileMigrationPrepared::create(Bytes(18, 1), 1, Bytes(32, 0)); },
         ProfileMigrationReceiver::kWrongTransfer},
        {"a record after the seal",
         [] { return ProfileMigrationRecordPart::create(transferId(), 1, Type::contact, 3, 0, Bytes{1, 2, 3}); },
         ProfileMigrationReceiver::kWrongPosition},
        {"a stray file part", [] { return ProfileMigrationFilePart::create(transferId(), 1, 0, Bytes{1}); },
         ProfileMigrationReceiver::kUnexpectedFileSegment},
        {"a proof before the binding",
         [&] { return ProfileMigrationProof(ProfileMigrationActivation::sign(binding, sourceIdentity)); },
         ProfileMigrationReceiver::kInvalidProof},
        {"a binding for another device", [&] { return ProfileMigrationRetirement(foreign); },
         ProfileMigrationReceiver::kWrongBinding},
    };
    for (const Case& refused : cases) {
        SCOPED_TRACE(refused.name);
        expectTaskError<StateError>(receiver->receive(refused.frame()), refused.message);
    }
    // A proof signed by another account does not verify.
    run(receiver->receive(ProfileMigrationRetirement(binding)));
    expectTaskError<StateError>(
        receiver->receive(ProfileMigrationProof(ProfileMigrationActivation::sign(binding, receiverIdentity))),
        ProfileMigrationReceiver::kInvalidProof);
}

// Frames are built by hand here and given to the receiver directly, because the export would not
// produce them in these wrong orders and sizes.
TEST_F(ProfileMigrationTransferTest, ReceiverEdgesOfRecordsAndAttachments) {
    const auto id = transferId();
    const Bytes profile = ProfileMigrationProfile::encode(sourceIdentity, [] { return true; }, kSourceDevice, "Source");
    const auto offer = [&] {
        run(receiver->receive(ProfileMigrationOffer::create(id, ProfileMigrationBinding::fingerprint(
                                                                    sourceIdentity.publicKeys()))));
    };
    offer();
    // Record 1 before record 0.
    expectTaskError<StateError>(
        receiver->receive(ProfileMigrationRecordPart::create(id, 1, Type::contact, 4, 0, Bytes{1, 2, 3, 4})),
        ProfileMigrationReceiver::kWrongPosition);
    // A message before the profile record.
    run(receiver->receive(
        ProfileMigrationRecordPart::create(id, 0, Type::profile, static_cast<std::int64_t>(profile.size()), 0, profile)));
    // The position is right this time, since record 0 is in and 1 comes next, but the record is
    // typed as a profile again. It is refused for its header: the profile type belongs to record
    // 0.
    expectTaskError<StateError>(
        receiver->receive(ProfileMigrationRecordPart::create(id, 1, Type::profile, static_cast<std::int64_t>(profile.size()),
                                                             0, profile)),
        ProfileMigrationReceiver::kWrongHeader);
    // A message whose 16385-byte attachment opens with a short part.
    Message draft = message(kAlice, true, MessageStatus::sent, 1);
    draft.messageType = MessageType::file;
    draft.message.reset();
    draft.fileName = "a.bin";
    // No file exists under this path. The record is encoded from the attachment facts passed
    // below, and the content serves only for its hash and for the part sent later.
    draft.filePath = "/stored/a.bin";
    const Bytes content = test::patterned(16385);
    const Bytes record = ProfileMigrationMessage::encode(
        draft, kSourceDevice, StoredAttachment{"/stored/a.bin", test::sha256Hex(content), 16385, std::nullopt});
    // The refused record did not use up position 1, so this message takes it. Its hash and size
    // make the receiver wait for 16385 bytes of file.
    run(receiver->receive(
        ProfileMigrationRecordPart::create(id, 1, Type::message, static_cast<std::int64_t>(record.size()), 0, record)));
    // The prepared frame while the attachment is pending.
    expectTaskError<StateError>(receiver->receive(ProfileMigrationPrepared::create(id, 2, Bytes(32, 0))),
                                ProfileMigrationReceiver::kIncomplete);
    // More than one full part is outstanding, so the first one has to be 16384 bytes long. One of
    // 16000 bytes leaves a gap before the next offset and is refused.
    expectTaskError<FormatError>(
        receiver->receive(ProfileMigrationFilePart::create(id, 1, 0, Bytes(content.begin(), content.begin() + 16000))),
        ProfileMigrationReceiver::kWrongExtent);
}

TEST_F(ProfileMigrationTransferTest, APreparedFrameMustCountAndSealTheSameRecords) {
    // Keeps Alice alone, so the transfer has exactly two records: the profile and one contact.
    contacts.resize(1);
    Bytes digest;
    // Takes the true digest from the sender's own prepared frame, so the cases below change one
    // thing at a time.
    sink->beforeSend = [&](const ProfileMigrationFrame& frame) {
        if (const auto* prepared = frame.get<ProfileMigrationPrepared>()) digest = prepared->digest();
    };
    ProfileMigrationExport records(exportSource(false, false));
    run(send(records));
    // A fresh receiver on a fresh transfer sees the same records and a
    // prepared frame that counts one less, then one with another digest.
    for (const auto& [count, otherDigest, message] :
         std::vector<std::tuple<std::int64_t, bool, std::string>>{{1, false, ProfileMigrationReceiver::kIncomplete},
                                                                  {2, true, ProfileMigrationReceiver::kWrongManifest}}) {
        SCOPED_TRACE(message);
        auto fresh = test::makeReceiver(target, Bytes(32, 9), hooks);
        // The count also fills the id, giving each case a transfer and a journal of its own.
        const Bytes id(18, static_cast<std::uint8_t>(count));
        // The frames go straight to the fresh receiver and not through the sink, so the list does
        // not grow while it is being walked.
        for (const auto& frame : sink->frames) {
            // The sender's prepared frame is left out, because the test sends its own altered one
            // in its place.
            if (frame.get<ProfileMigrationPrepared>()) break;
            if (const auto* part = frame.get<ProfileMigrationRecordPart>()) {
                // The kept parts carry the first transfer's id and would be refused here, so each
                // is rebuilt with the new id and otherwise unchanged.
                run(fresh->receive(ProfileMigrationRecordPart::create(id, part->index(), part->type(), part->total(),
                                                                      part->offset(), part->bytes())));
            } else {
                run(fresh->receive(ProfileMigrationOffer::create(id, Bytes(32, 7))));
            }
        }
        Bytes claimed = digest;
        // A single flipped bit with the right count of 2, so only the comparison of the digests
        // can refuse this frame.
        if (otherDigest) claimed[0] ^= 1;
        expectTaskError<StateError>(fresh->receive(ProfileMigrationPrepared::create(id, count, claimed)), message);
        run(test::awaitResult(fresh->close()));
        run(ProfileMigrationJournal::remove(target.database(), base64UrlEncode(id)));
    }
}

TEST_F(ProfileMigrationTransferTest, ASelfContactFailsTheRetirement) {
    // The contact has the id of the source device, which after the move would be the receiver's
    // own.
    contacts = {test::contactProfile(kSourceDevice, "Myself")};
    ProfileMigrationExport records(exportSource(false, false));
    // The record is well formed, so the transfer still runs through and seals; the conflict is
    // found when the retirement arrives.
    const auto prepared = run(send(records));
    const auto binding = ProfileMigrationBinding::create(
        transferId(), ProfileMigrationBinding::fingerprint(sourceIdentity.publicKeys()),
        ProfileMigrationBinding::fingerprint(receiverIdentity.publicKeys()), prepared.digest(), 1);
    expectTaskError<FormatError>(receiver->receive(ProfileMigrationRetirement(binding)),
                                 ProfileMigrationProfile::kSelfContact);
}

TEST(ProfileMigrationFreeBytesTest, AsksTheFileSystemOfThePath) {
    EXPECT_GT(profileMigrationFreeBytes(std::filesystem::temp_directory_path().string()), 0);
    // A path that does not exist raises an error instead of reporting 0 bytes, which a caller
    // could take for a full disk.
    test::expectError<StateError>([] { profileMigrationFreeBytes("/no/such/folder/anywhere"); }, "Free space unavailable");
}

TEST_F(ProfileMigrationTransferTest, ARecordOrFileThatWouldFillTheDiskIsRefused) {
    auto spaceHooks = std::make_shared<test::RecordingHooks>();
    // The options are filled in by hand because this test needs to control the free space and the
    // margin that the receiver reads.
    ProfileMigrationReceiver::Options options;
    DatabaseService* database = &target.database();
    // The key is taken by value, so it lives in the coroutine's frame and can be moved into the
    // journal.
    options.openJournal = [database](std::string key) -> QCoro::Task<std::shared_ptr<ProfileMigrationJournal>> {
        co_return std::make_shared<ProfileMigrationJournal>(*database, std::move(key));
    };
    options.installer = std::make_shared<ProfileMigrationStoreInstaller>(*target.store);
    options.guard = [] { return true; };
    // Starts at 1 GiB, so the profile and contacts pass the space check and the refusal can only
    // come once the value is lowered.
    std::int64_t free = std::int64_t{1} << 30;
    options.freeBytes = [&free] { return free; };
    options.freeMargin = 1 << 20;
    receiver = std::make_shared<ProfileMigrationReceiver>(std::move(options));
    sink = std::make_unique<test::ReceiverSink>(receiver);
    source.storeMessage(fileMessage(kAlice, 1, "big.bin", test::patterned(40000)));
    sink->beforeSend = [&](const ProfileMigrationFrame& frame) {
        if (const auto* part = frame.get<ProfileMigrationRecordPart>(); part && part->type() == Type::message) {
            // The margin of 1048576 plus the file's 40000 bytes makes 1088576, and this leaves
            // 1088575: one byte too few. The value drops just before the message record is sent,
            // so the receiver must ask for the free space anew and not rely on an earlier answer.
            free = (1 << 20) + 39999;
        }
    };
    ProfileMigrationExport records(exportSource());
    expectTaskError<StateError>(send(records), ProfileMigrationReceiver::kNoSpace);
    // The refusal comes before the attachment is installed, so no file is left to remove.
    EXPECT_TRUE(receiver->installed().empty());
}

}  // namespace
}  // namespace ulvox
