// The addresses at which the user joined contacts, as they are stored and
// read back: only well-formed LAN addresses of plain contact ids are kept,
// one per contact (the latest join), and never more contacts than the bound.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QSettings>
#include <QString>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"
#include "ulvoxen_app/transport_service/core/transport_joined_addresses.h"

namespace ulvox::test {
namespace {

using transport::TransportJoinedAddresses;
using Entry = TransportJoinedAddresses::Entry;

// A plain LAN address in the form that is accepted. The cases below reach most refusals by
// changing either this address or the id in front of it.
const std::string kAddress = "ws://127.0.0.2:45821/ulvox/v1";

// One stored list and what decoding it must give: the surviving entries in order, and how many
// items are reported as dropped.
struct DecodeCase {
    const char* name;
    std::vector<std::string> items;
    std::vector<Entry> entries;
    std::size_t dropped;
};

// A stored item is the contact id, one space and the address. An item replaced by a later join of
// the same contact is not reported as dropped: c1, c2, c1 gives c2 and then c1 with its new
// address, and a dropped count of 0.
TEST(TransportJoinedAddressesTest, ReadsOnlyWellFormedEntriesOfTheStoredList) {
    // 266 characters in all (5 + 250 + 11), with the scheme, port and path of an accepted address,
    // so that its length is what sets it apart.
    const std::string longAddress = "ws://" + std::string(250, 'a') + ":1/ulvox/v1";
    const std::vector<DecodeCase> cases = {
        {"one entry", {"c1 " + kAddress}, {{"c1", kAddress}}, 0},
        {"no space", {"c1" + kAddress}, {}, 1},
        {"empty id", {" " + kAddress}, {}, 1},
        {"not an address", {"c1 ftp://127.0.0.2:1/"}, {}, 1},
        {"not in the dialled form", {"c1 127.0.0.2:45821"}, {}, 1},
        {"an address past its bound", {"c1 " + longAddress}, {}, 1},
        {"an id past its bound", {std::string(129, 'c') + " " + kAddress}, {}, 1},
        {"a control character in the id", {"c\x01 " + kAddress}, {}, 1},
        {"user info", {"c1 ws://u@127.0.0.2:1/ulvox/v1"}, {}, 1},
        {"the latest join of a contact wins",
         {"c1 " + kAddress, "c2 " + kAddress, "c1 ws://127.0.0.3:45821/ulvox/v1"},
         {{"c2", kAddress}, {"c1", "ws://127.0.0.3:45821/ulvox/v1"}},
         0},
    };
    for (const DecodeCase& c : cases) {
        std::vector<std::string> dropped;
        EXPECT_EQ(TransportJoinedAddresses::decode(c.items, &dropped), c.entries) << c.name;
        EXPECT_EQ(dropped.size(), c.dropped) << c.name;
    }
}

// Covers the bound on both ways in, decoding a stored list and remembering a join. The oldest
// contacts give way in each.
TEST(TransportJoinedAddressesTest, KeepsTheNewestContactsUpToTheBound) {
    std::vector<std::string> items;
    // Three items more than fit: c0, c1 and c2 must go, which leaves c3 at the front. Unlike a
    // replaced join, these three are reported as dropped.
    for (std::size_t i = 0; i < TransportJoinedAddresses::kMaxContacts + 3; ++i) {
        items.push_back("c" + std::to_string(i) + " " + kAddress);
    }
    std::vector<std::string> dropped;
    const auto entries = TransportJoinedAddresses::decode(items, &dropped);
    // Stops the test on a wrong size, because front() and back() are undefined on an empty vector.
    ASSERT_EQ(entries.size(), TransportJoinedAddresses::kMaxContacts);
    EXPECT_EQ(entries.front().contactId, "c3");
    EXPECT_EQ(entries.back().contactId, "c" + std::to_string(TransportJoinedAddresses::kMaxContacts + 2));
    EXPECT_EQ(dropped.size(), 3u);

    TransportJoinedAddresses joined;
    for (const auto& entry : entries) joined.remember(entry.contactId, entry.address);
    // The set is already full, so this join pushes out c3 and c4 becomes the oldest.
    joined.remember("newest", kAddress);
    EXPECT_EQ(joined.entries().size(), TransportJoinedAddresses::kMaxContacts);
    EXPECT_EQ(joined.entries().front().contactId, "c4");
    EXPECT_EQ(TransportJoinedAddresses::decode(TransportJoinedAddresses::encode(joined.entries())), joined.entries());
}

// A join that cannot be stored is ignored without an error.
TEST(TransportJoinedAddressesTest, RemembersNothingThatIsNotADialledAddress) {
    TransportJoinedAddresses joined;
    joined.remember("c1", "127.0.0.2:45821");
    // The space separates id and address in a stored item, so an id containing one could not be
    // read back as the same pair.
    joined.remember("c1 c2", kAddress);
    joined.remember("", kAddress);
    EXPECT_TRUE(joined.entries().empty());
}

TEST(TransportJoinedAddressesTest, ALaterStartReadsTheStoredListBackEvenWithOneEntry) {
    // The settings file keeps a list of one as a plain text.
    for (const std::size_t count : {1U, 2U}) {
        SCOPED_TRACE(count);
        // A new folder for each count keeps the list of one out of the run with two.
        test::TemporaryFolder folder;
        const auto file = folder.file("settings.ini");
        TransportJoinedAddresses joined;
        for (std::size_t i = 0; i < count; ++i) joined.remember("c" + std::to_string(i), kAddress);
        {
            // The writer lives only in this block: QSettings writes pending changes to disk when
            // it is destroyed, so the file is complete before it is copied.
            SettingsPreferencesStore writer(std::make_unique<QSettings>(QString::fromStdString(file),
                                                                        QSettings::IniFormat));
            ASSERT_TRUE(test::runTask(writer.setStringList(TransportJoinedAddresses::kPreferenceKey,
                                                           TransportJoinedAddresses::encode(joined.entries()))));
        }
        // QSettings shares one cache per file within a process: a copy is
        // what a later start reads.
        const auto later = folder.file("later.ini");
        std::filesystem::copy_file(file, later);
        SettingsPreferencesStore reader(std::make_unique<QSettings>(QString::fromStdString(later), QSettings::IniFormat));
        std::vector<std::string> warnings;
        TransportJoinedAddresses loaded;
        // Equal entries alone could hide a complaint about the stored form, so the warnings are
        // collected and must stay empty.
        loaded.load(reader, [&](const std::string& text) { warnings.push_back(text); });
        EXPECT_EQ(loaded.entries(), joined.entries());
        EXPECT_TRUE(warnings.empty());
    }
}

}  // namespace
}  // namespace ulvox::test
