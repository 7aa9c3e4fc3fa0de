/*
 * Writes short recordings as Ogg Opus archives, reads them back and checks the exact bytes, the
 * page layout and the refusals. Most tests start from one worked archive of three pages: head,
 * tags and audio. To reach the reader's deeper checks, a test takes the archive apart with
 * splitPages, changes fields and rebuilds it with joinPages, which gives each page a correct
 * checksum again. Without that step the checksum could hide the check under test. Damage that
 * leaves the checksum stale is tested on the raw bytes instead.
 */
#include "ulvox_protocol/voice/talkie_opus_archive.h"
#include "test_support/expect_error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

using test::expectError;

// One Ogg page taken apart, so that a test can change a field and seal the
// page again with a correct checksum.
struct OggPage {
    std::uint8_t version = 0;
    std::uint8_t flags = 0;
    std::uint64_t granule = 0;
    std::uint32_t serial = 1;
    std::uint32_t sequence = 0;
    // Segment lengths that mark where packets end: a value of 255 means the packet goes on, and a
    // smaller one ends it. A 10-byte packet is {10}, a 255-byte packet {255, 0}.
    std::vector<std::uint8_t> lacing;
    Bytes data;

    // Builds the page from its fields as they stand, without checking that lacing and data agree,
    // so that tests can write invalid pages.
    Bytes seal() const {
        Bytes out{'O', 'g', 'g', 'S', version, flags};
        // The numbers are stored lowest byte first. Granule takes bytes 6 to 13, serial 14 to 17
        // and sequence 18 to 21.
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(granule >> (8 * i)));
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(serial >> (8 * i)));
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(sequence >> (8 * i)));
        // The checksum is computed with its own field, bytes 22 to 25, set to zero, so it is
        // filled in only after the whole page is built.
        out.insert(out.end(), 4, 0);
        // The segment count is a single byte, so a page holds at most 255 lacing values; 256 would
        // be written as 0.
        out.push_back(static_cast<std::uint8_t>(lacing.size()));
        out.insert(out.end(), lacing.begin(), lacing.end());
        out.insert(out.end(), data.begin(), data.end());
        const auto crc = oggChecksum(out);
        for (int i = 0; i < 4; ++i) out[22 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
        return out;
    }
};

// Starts at the highest byte and shifts it up: the bytes 0xB8, 0xBC give 0xBC << 8 | 0xB8, which
// is 48312.
std::uint64_t readLittle(ByteView bytes, std::size_t offset, int size) {
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = value << 8 | bytes[offset + static_cast<std::size_t>(i)];
    return value;
}

// Expects whole pages, as the writer makes them: it checks neither the capture pattern nor the
// checksum nor whether enough bytes remain. The stored checksum is not kept, because seal computes
// a new one.
std::vector<OggPage> splitPages(ByteView archive) {
    std::vector<OggPage> pages;
    std::size_t offset = 0;
    while (offset < archive.size()) {
        const auto rest = archive.subspan(offset);
        OggPage page;
        page.version = rest[4];
        page.flags = rest[5];
        page.granule = readLittle(rest, 6, 8);
        page.serial = static_cast<std::uint32_t>(readLittle(rest, 14, 4));
        page.sequence = static_cast<std::uint32_t>(readLittle(rest, 18, 4));
        // Byte 26 holds the number of lacing values, which start right after the 27-byte fixed
        // header.
        page.lacing.assign(rest.begin() + 27, rest.begin() + 27 + rest[26]);
        std::size_t length = 0;
        // The page has no field for its data length; it is the sum of the lacing values.
        for (const auto value : page.lacing) length += value;
        const auto start = rest.begin() + 27 + rest[26];
        page.data.assign(start, start + static_cast<std::ptrdiff_t>(length));
        pages.push_back(page);
        // For the worked head page this is 27 + 1 + 19 = 47 bytes, where the tags page begins.
        offset += 27 + page.lacing.size() + length;
    }
    return pages;
}

Bytes joinPages(const std::vector<OggPage>& pages) {
    Bytes out;
    for (const auto& page : pages) {
        const auto sealed = page.seal();
        out.insert(out.end(), sealed.begin(), sealed.end());
    }
    return out;
}

// Packets of the given lengths, each filled with its own index.
std::vector<Bytes> packetsOf(std::vector<std::size_t> lengths) {
    std::vector<Bytes> packets;
    // The fill byte is the index modulo 256, so packet 256 is filled with 0 again.
    for (std::size_t i = 0; i < lengths.size(); ++i) packets.emplace_back(lengths[i], static_cast<std::uint8_t>(i));
    return packets;
}

std::vector<Bytes> uniformPackets(std::size_t count, std::size_t length) {
    return packetsOf(std::vector<std::size_t>(count, length));
}

// 16000 samples after a lookahead of 312 end at 48312, inside packet 51.
const std::vector<Bytes> kWorkedPackets = uniformPackets(51, 10);
// The lookahead counts at 48 kHz and the samples at 16 kHz, so one sample is three granule steps:
// 312 + 3 * 16000 = 48312. A packet covers 960 steps, or 320 samples. Fifty packets end at 48000,
// too early, and 51 end at 48960, which makes 51 the only packet count that fits.
constexpr int kWorkedLookahead = 312;
constexpr std::int64_t kWorkedSamples = 16000;

Bytes workedArchive() { return archiveTalkieOpus(kWorkedPackets, kWorkedLookahead, kWorkedSamples); }

TEST(OggChecksum, MatchesThePublishedCheckValue) {
    // The CRC catalogue's CRC-32/CKSUM (same generator, initial value 0, no
    // reflection) checks "123456789" as 0x765E7680 after its final XOR with
    // 0xFFFFFFFF; the Ogg checksum has no final XOR.
    EXPECT_EQ(oggChecksum(asBytes("123456789")), 0x765E7680U ^ 0xFFFFFFFFU);
    // With no bytes, the initial value 0 comes back unchanged, as there is no final XOR.
    EXPECT_EQ(oggChecksum({}), 0U);
}

TEST(TalkieOpusArchive, WritesTheWorkedExampleAsThreePages) {
    const auto archive = workedArchive();
    const auto pages = splitPages(archive);
    // The pages are indexed below, so the test has to stop here if the count is wrong.
    ASSERT_EQ(pages.size(), 3U);
    EXPECT_EQ(pages[0].flags, 2);
    EXPECT_EQ(pages[0].granule, 0U);
    // After the magic come version 1, one channel, the pre-skip 312 as 0x38 0x01, the input rate
    // 16000 as 0x80 0x3E 0 0, a gain of 0 in two bytes and mapping family 0: 19 bytes in all.
    const Bytes head{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1, 312 & 0xFF, 312 >> 8, 0x80, 0x3E, 0, 0, 0, 0, 0};
    EXPECT_EQ(pages[0].data, head);
    EXPECT_EQ(pages[1].flags, 0);
    // The length 23 is given because the text contains null bytes, at which a plain literal would
    // end. It is 8 bytes of magic, 4 of vendor length, 7 of vendor and 4 for a comment count of 0.
    EXPECT_EQ(toString(pages[1].data), std::string("OpusTags\x07\0\0\0Ulvoxen\0\0\0\0", 23));
    EXPECT_EQ(pages[2].flags, 4);
    // The end granule is the true end of the recording, not the 48960 where the last packet ends;
    // the difference tells the reader how much to trim.
    EXPECT_EQ(pages[2].granule, 48312U);
    EXPECT_EQ(pages[2].lacing, std::vector<std::uint8_t>(51, 10));
    for (std::uint32_t i = 0; i < pages.size(); ++i) {
        EXPECT_EQ(pages[i].sequence, i);
        EXPECT_EQ(pages[i].serial, 1U);
    }

    // The packets come back as views that own no bytes, so the archive stays in a local variable
    // while they are used.
    const auto contents = readTalkieOpusArchive(archive, 169024);
    EXPECT_EQ(contents.lookahead48k, kWorkedLookahead);
    EXPECT_EQ(contents.samples, kWorkedSamples);
    ASSERT_EQ(contents.packets.size(), kWorkedPackets.size());
    for (std::size_t i = 0; i < kWorkedPackets.size(); ++i) {
        EXPECT_TRUE(std::equal(contents.packets[i].begin(), contents.packets[i].end(), kWorkedPackets[i].begin(),
                               kWorkedPackets[i].end()));
    }
    // The same clip always gives the same bytes, also when written again from
    // what the reader returned.
    EXPECT_EQ(workedArchive(), archive);
    EXPECT_EQ(archiveTalkieOpus(std::span<const ByteView>(contents.packets), contents.lookahead48k, contents.samples),
              archive);
}

TEST(TalkieOpusArchive, LacesLongPacketsAndSplitsFullPages) {
    struct Case {
        std::string name;
        std::vector<Bytes> packets;
        // How many packets end on each audio page; the two header pages are not counted.
        std::vector<std::size_t> packetsPerPage;
        std::vector<std::uint64_t> granules;
        // Lacing of the first audio page, or empty where the row does not check it.
        std::vector<std::uint8_t> firstLacing;
    };
    // A page takes 255 lacing values and a packet is never split across pages. Packets of 1276
    // bytes need six values each, so 42 of them use 252; the three places left cannot hold
    // another, and packet 43 opens a new page.
    const std::vector<Case> cases{
        {"255 bytes take 255 and 0", packetsOf({255, 3}), {2}, {1920}, {255, 0, 3}},
        {"1276 bytes take five 255 and 1", packetsOf({1276}), {1}, {960}, {255, 255, 255, 255, 255, 1}},
        {"the 256th packet opens a page", uniformPackets(256, 20), {255, 1}, {255 * 960, 256 * 960}, {}},
        {"529 packets fill 255, 255 and 19",
         uniformPackets(529, 23),
         {255, 255, 19},
         {255 * 960, 510 * 960, 529 * 960},
         {}},
        {"six-value packets fill 42 to a page", uniformPackets(43, 1276), {42, 1}, {42 * 960, 43 * 960}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With no lookahead and 320 samples per packet, the recording ends exactly where the last
        // packet does, so the last granule is also a multiple of 960.
        const auto samples = static_cast<std::int64_t>(c.packets.size()) * 320;
        const auto archive = archiveTalkieOpus(c.packets, 0, samples);
        const auto pages = splitPages(archive);
        ASSERT_EQ(pages.size(), 2 + c.packetsPerPage.size());
        for (std::size_t i = 0; i < c.packetsPerPage.size(); ++i) {
            const auto& page = pages[2 + i];
            std::size_t ended = 0;
            // A value other than 255 ends a packet, including the 0 after a packet of exactly 255
            // bytes: {255, 0, 3} counts as two.
            for (const auto value : page.lacing) ended += value != 255 ? 1 : 0;
            EXPECT_EQ(ended, c.packetsPerPage[i]);
            EXPECT_EQ(page.granule, c.granules[i]);
            // Only the last audio page carries the end flag 4.
            EXPECT_EQ(page.flags, i + 1 == c.packetsPerPage.size() ? 4 : 0);
        }
        if (!c.firstLacing.empty()) {
            EXPECT_EQ(pages[2].lacing, c.firstLacing);
        }
        // The limit equals the length of the clip, so each row also reads at the highest duration
        // allowed.
        const auto contents = readTalkieOpusArchive(archive, samples);
        EXPECT_EQ(contents.packets.size(), c.packets.size());
        EXPECT_EQ(contents.samples, samples);
    }
}

TEST(TalkieOpusArchive, RefusesArgumentsOutsideItsProfile) {
    struct Case {
        std::string name;
        std::vector<Bytes> packets;
        int lookahead;
        std::int64_t samples;
        std::string message;
    };
    // The end must fall inside the last packet. One packet reaches 960, but a lookahead of 3 with
    // 320 samples ends at 963. Two packets reach 1920, but 320 samples without lookahead end at
    // 960, which leaves the second packet unused.
    const std::string noEnd = "Packets do not end in the original PCM range";
    // The out-of-range lookaheads -3 and 65538 are multiples of 3, so only the range can refuse
    // them. In the row with INT64_MAX / 2, three times the samples does not fit into 64 signed
    // bits, yet the answer must still be the ordinary refusal.
    const std::vector<Case> cases{
        {"no packets", {}, 0, 320, "Recorded PCM and Opus packets are required"},
        {"no samples", uniformPackets(1, 5), 0, 0, "Recorded PCM and Opus packets are required"},
        {"negative lookahead", uniformPackets(1, 5), -3, 100,
         "Invalid value (lookahead48k): not in range 0..65535: -3"},
        {"lookahead too large", uniformPackets(70, 5), 65538, 100,
         "Invalid value (lookahead48k): not in range 0..65535: 65538"},
        {"lookahead not a multiple of 3", uniformPackets(1, 5), 4, 100, "Invalid argument (lookahead48k): 4"},
        {"end in the packet after", uniformPackets(1, 5), 3, 320, noEnd},
        {"end before the last packet", uniformPackets(2, 5), 0, 320, noEnd},
        {"samples past any packet", uniformPackets(1, 5), 0, INT64_MAX / 2, noEnd},
        {"empty packet", packetsOf({5, 0}), 0, 640, "Invalid value (packet.length): not in range 1..1276: 0"},
        {"packet too long", packetsOf({1277}), 0, 320, "Invalid value (packet.length): not in range 1..1276: 1277"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectError<ArgumentError>([&] { (void)archiveTalkieOpus(c.packets, c.lookahead, c.samples); }, c.message);
    }
    // A limit of 0 is the caller's mistake, so it gives ArgumentError although the archive itself
    // is valid.
    expectError<ArgumentError>([] { (void)readTalkieOpusArchive(workedArchive(), 0); },
                               "Invalid argument (maximumSamples): 0");
}

TEST(TalkieOpusArchive, AcceptsExactlyTheCallersMaximum) {
    EXPECT_EQ(readTalkieOpusArchive(workedArchive(), kWorkedSamples).samples, kWorkedSamples);
    // The largest possible limit has to work as well, although its conversion to 48 kHz steps
    // would not fit into 64 signed bits.
    EXPECT_EQ(readTalkieOpusArchive(workedArchive(), INT64_MAX).samples, kWorkedSamples);
    // One sample below: the last packet still starts before the limit.
    expectError<FormatError>([] { (void)readTalkieOpusArchive(workedArchive(), kWorkedSamples - 1); },
                             "Invalid talkie recording duration");
    // Far below: the packets alone pass the limit.
    expectError<FormatError>([] { (void)readTalkieOpusArchive(workedArchive(), 15000); },
                             "Talkie recording exceeds its limit");
}

TEST(TalkieOpusArchive, RefusesArchivesOutsideItsProfile) {
    struct Case {
        std::string name;
        // Changes the pages in place, and may add or remove some.
        std::function<void(std::vector<OggPage>&)> change;
        std::string message;
    };
    // Each message names the check that has to answer, so the order of checks in the reader
    // matters where a change breaks more than one rule. Some values worked out: a pre-skip of 313
    // is no multiple of 3, a granule of 48313 leaves 48001 steps after the pre-skip, which is no
    // whole number of samples, and 48961 is one past the 51 packets.
    const std::vector<Case> cases{
        {"another serial number", [](auto& p) { p[1].serial = 2; }, "Invalid talkie Ogg page"},
        {"another stream version", [](auto& p) { p[0].version = 1; }, "Invalid talkie Ogg page"},
        {"a gap in the sequence", [](auto& p) { p[2].sequence = 3; }, "Invalid talkie Ogg page"},
        {"a granule above 32 bits", [](auto& p) { p[2].granule |= 1ULL << 32; }, "Talkie granule exceeds its limit"},
        {"a head page without its flag", [](auto& p) { p[0].flags = 0; }, "Invalid talkie Ogg segments"},
        {"a tags page that ends the stream", [](auto& p) { p[1].flags = 4; }, "Invalid talkie Ogg segments"},
        {"an audio page that continues", [](auto& p) { p[2].flags = 1; }, "Invalid talkie Ogg segments"},
        {"a page without segments",
         [](auto& p) {
             // Lacing and data are emptied together, so the page stays consistent and only the
             // missing segments are wrong.
             p[2].lacing.clear();
             p[2].data.clear();
         },
         "Invalid talkie Ogg segments"},
        {"an empty packet", [](auto& p) { p[2].lacing.push_back(0); }, "Empty talkie Opus packet"},
        {"an extra header packet",
         [](auto& p) {
             // Adds a second packet of three bytes to the tags page, with lacing and data in
             // agreement.
             p[1].lacing.push_back(3);
             p[1].data.insert(p[1].data.end(), 3, 7);
         },
         "Invalid talkie Opus tags"},
        {"a head in two segments",
         [](auto& p) {
             p[0].lacing.push_back(19);
             p[0].data.insert(p[0].data.end(), p[0].data.begin(), p[0].data.end());
         },
         "Incomplete or corrupt talkie Ogg page"},
        {"a head of version 2", [](auto& p) { p[0].data[8] = 2; }, "Invalid talkie Opus header"},
        {"a stereo head", [](auto& p) { p[0].data[9] = 2; }, "Invalid talkie Opus header"},
        {"a head at 48 kHz", [](auto& p) { p[0].data[13] = 0xBB; }, "Unsupported talkie Opus format"},
        {"a pre-skip of 313", [](auto& p) { p[0].data[10] = 313 & 0xFF; }, "Unsupported talkie Opus format"},
        {"a gain", [](auto& p) { p[0].data[16] = 1; }, "Unsupported talkie Opus format"},
        {"another vendor", [](auto& p) { p[1].data[12] = 'u'; }, "Invalid talkie Opus tags"},
        {"a comment", [](auto& p) { p[1].data[19] = 1; }, "Unexpected talkie Opus tags"},
        {"an audio granule that is not the packet count",
         [](auto& p) {
             // The old last page becomes a middle page and a new end page follows with a 52nd
             // packet. A middle page must stand at its packet count times 960, here 48960, so the
             // 48000 set below is wrong while the end page's 49920 is right.
             p[2].flags = 0;
             OggPage end = p[2];
             end.sequence = 3;
             end.flags = 4;
             end.granule = 48960 + 960;
             end.lacing = {5};
             end.data = Bytes(5, 1);
             p[2].granule = 48000;
             p.push_back(end);
         },
         "Wrong talkie Ogg position"},
        {"an end granule equal to the pre-skip",
         [](auto& p) {
             // Keeps one packet, so that a granule of 312 lies inside it but leaves no samples
             // after the pre-skip.
             p[2].lacing = {10};
             p[2].data.resize(10);
             p[2].granule = 312;
         },
         "Invalid talkie recording duration"},
        {"an end granule one packet short", [](auto& p) { p[2].granule = 48000; }, "Invalid talkie recording duration"},
        {"an end granule past the packets", [](auto& p) { p[2].granule = 48961; }, "Invalid talkie recording duration"},
        {"an end that is no whole sample", [](auto& p) { p[2].granule = 48313; }, "Invalid talkie recording duration"},
        {"a page after the end",
         [](auto& p) {
             OggPage extra = p[1];
             // Continues the numbering, so the page is refused for coming after the end and not
             // for a gap in the sequence.
             extra.sequence = 3;
             p.push_back(extra);
         },
         "Invalid talkie recording duration"},
        {"no end flag",
         [](auto& p) {
             p[2].flags = 0;
             // The correct position for a page that is not the last, which leaves the missing end
             // flag as the only fault.
             p[2].granule = 51 * 960;
         },
         "Unfinished talkie recording"},
        {"only the header pages", [](auto& p) { p.pop_back(); }, "Unfinished talkie recording"},
        {"nothing", [](auto& p) { p.clear(); }, "Unfinished talkie recording"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Split anew for each row, so no change carries over into the next.
        auto pages = splitPages(workedArchive());
        c.change(pages);
        const auto archive = joinPages(pages);
        expectError<FormatError>([&] { (void)readTalkieOpusArchive(archive, 169024); }, c.message);
    }
}

TEST(TalkieOpusArchive, RefusesPacketsContinuedOntoTheNextPage) {
    auto pages = splitPages(workedArchive());
    // The first audio packet grows to 255 bytes and its lacing value says it
    // goes on, as a page that splits a packet would write it.
    OggPage split = pages[2];
    split.flags = 0;
    split.granule = 0;
    // Without a value below 255 no packet ends on this page.
    split.lacing = {255};
    split.data = Bytes(255, 9);
    OggPage rest = pages[2];
    // The second page takes the next number, so the sequence check has nothing to refuse.
    rest.sequence = 3;
    pages[2] = split;
    pages.push_back(rest);
    expectError<FormatError>([&] { (void)readTalkieOpusArchive(joinPages(pages), 169024); },
                             "Incomplete or corrupt talkie Ogg page");
}

TEST(TalkieOpusArchive, RefusesTruncatedAndOversizedPackets) {
    const auto archive = workedArchive();
    // Cut inside the data of the last page: its lacing promises more bytes.
    const Bytes cut(archive.begin(), archive.end() - 1);
    // The shortened page could not match its checksum either; the message shows that the size is
    // checked first.
    expectError<FormatError>([&] { (void)readTalkieOpusArchive(cut, 169024); }, "Invalid talkie Opus packet size");
    // Cut inside the header of the last page.
    const auto pages = splitPages(archive);
    const auto headers = pages[0].seal().size() + pages[1].seal().size();
    // The first two pages take 47 and 51 bytes, so the cut leaves 20 of the 27 header bytes of the
    // third.
    const Bytes headerCut(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(headers + 20));
    expectError<FormatError>([&] { (void)readTalkieOpusArchive(headerCut, 169024); }, "Invalid talkie Ogg page");
    // Six lacing values of 255 then 1: a 1531-byte packet.
    auto big = pages;
    // The sum is 6 * 255 + 1 = 1531, above the 1276 bytes allowed for a packet.
    big[2].lacing = {255, 255, 255, 255, 255, 255, 1};
    big[2].data = Bytes(6 * 255 + 1, 3);
    expectError<FormatError>([&] { (void)readTalkieOpusArchive(joinPages(big), 169024); },
                             "Invalid talkie Opus packet size");
}

// Goes through the archive bit by bit, including the checksum fields themselves. The pages are not
// sealed again, so a changed bit has to be caught by the checksum or by an earlier check.
TEST(TalkieOpusArchive, EveryFlippedBitIsCaught) {
    const auto archive = workedArchive();
    for (std::size_t offset = 0; offset < archive.size(); ++offset) {
        for (int bit = 0; bit < 8; ++bit) {
            // A new copy each time, so exactly one bit differs from the valid archive.
            Bytes changed = archive;
            changed[offset] ^= static_cast<std::uint8_t>(1 << bit);
            bool refused = false;
            // Only FormatError counts as a refusal; another exception leaves the loop and fails
            // the test.
            try {
                (void)readTalkieOpusArchive(changed, 169024);
            } catch (const FormatError&) {
                refused = true;
            }
            EXPECT_TRUE(refused) << "byte " << offset << " bit " << bit;
        }
    }
}

}  // namespace
}  // namespace ulvox
