// Metadata removal from videos, audio clips and GIFs: the box walk on small
// hand-made files, both forms of the ISO cleaning side by side, a 3GP file
// that GStreamer tags with a place, and GIFs that gifsicle writes.
#include "ulvoxen_app/files/metadata/media_metadata.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <cstring>
#include <optional>

#include "ulvoxen_app/files/testing/attachment_test_support.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {
namespace {

using test::box;
using test::expectTaskError;

// With a four-character brand the payload is 12 bytes: the major brand, a minor version of zero,
// and the same brand again as the one compatible brand. With the 8-byte box header that makes 20
// bytes.
Bytes ftyp(const std::string& brand) { return box("ftyp", toBytes(brand + std::string(4, '\0') + brand)); }

// The ftyp box takes 20 bytes for a four-character brand, so the resize adds four zero bytes. The
// result stands for the first bytes of a file, as isVideoAttachment gets them.
Bytes head(const std::string& brand) {
    auto bytes = ftyp(brand);
    bytes.resize(24);
    return bytes;
}

// A box as the file holds it, or as the cleaning leaves it: the type turned
// into "free" and the payload into zeros, the length kept.
Bytes metadataBox(const std::string& type, ByteView payload, bool blanked) {
    return blanked ? box("free", Bytes(payload.size(), 0)) : box(type, payload);
}

// A box in the 64-bit form: the 32-bit size field holds 1, and the real size follows the type as
// eight bytes. That size counts the 16-byte header too, so the 18-byte place text gives 34, and
// the last size byte is 0x22.
Bytes large(const std::string& type, ByteView payload) {
    const auto size = static_cast<std::uint64_t>(16 + payload.size());
    Bytes out{0, 0, 0, 1};
    out.insert(out.end(), type.begin(), type.end());
    // ISO sizes are big-endian, so the top byte goes out first: shift 56, then 48, down to 0.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(size >> shift));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Searches raw bytes, not boxes or blocks, so a hit in any header or payload counts. The text has
// to be one that the rest of the fixture cannot contain, or an EXPECT_FALSE on it would fail for
// the wrong reason.
bool containsText(ByteView file, const std::string& text) {
    const auto needle = toBytes(text);
    return std::search(file.begin(), file.end(), needle.begin(), needle.end()) != file.end();
}

TEST(IsVideoAttachment, ByNameContentAndBrand) {
    struct Case {
        std::string name;
        Bytes head;
        bool video;
    };
    // A known extension settles the answer in any letter case: clip.mp4 is a video with no head at
    // all, and song.m4a is none although its brand is isom. Without a telling extension the brand
    // decides, as for picture.bin with avif. An unlisted brand such as zzzz still counts as video,
    // while a head without a proper ftyp box does not: "short" lacks the size field.
    for (const auto& c : std::vector<Case>{{"clip.mp4", {}, true},
                                           {"clip.MOV", {}, true},
                                           {"song.m4a", head("isom"), false},
                                           {"song.M4B", head("mp42"), false},
                                           {"voice.OPUS", head("isom"), false},
                                           {"take.flac", head("isom"), false},
                                           {"recording", head("isom"), true},
                                           {"recording", head("M4A "), false},
                                           {"recording", head("F4B "), false},
                                           {"picture", head("heic"), false},
                                           {"picture.bin", head("avif"), false},
                                           {"picture", head("msf1"), false},
                                           {"notes.txt", toBytes("plain text here"), false},
                                           {"short", toBytes("ftypisom"), false},
                                           {"odd", head("zzzz"), true}}) {
        EXPECT_EQ(isVideoAttachment(c.name, c.head), c.video) << c.name;
    }
}

// One file before and after, and what both cleaning forms answer for it.
struct IsoCase {
    const char* name;
    Bytes before;
    Bytes after;
    // The answer expected from the cleaning: whether the file was taken as a video and walked, not
    // whether a byte changed. A video without metadata also answers true.
    bool cleaned;
};

// Each box fixture built twice: as written, and as the cleaning must leave it.
std::vector<IsoCase> isoCases() {
    const auto place = toBytes("+52.5200+013.4050/");
    // The media data starts with bytes that look like a meta box. They must survive in each case,
    // which shows that the walk steps over mdat as a whole and does not search it for box types.
    const auto media = box("mdat", concat({box("meta", place), test::patterned(300)}));
    // Calls the shape with false for the file as written and with true for the file as cleaned.
    // Only what the shape makes depend on its flag may differ between the two, so whatever ignores
    // the flag is thereby expected to stay byte for byte.
    auto build = [&](auto&& shape) { return std::pair{shape(false), shape(true)}; };
    std::vector<IsoCase> cases;
    auto add = [&](const char* name, std::pair<Bytes, Bytes> files, bool cleaned = true) {
        cases.push_back({name, std::move(files.first), std::move(files.second), cleaned});
    };
    add("udta in moov", build([&](bool b) {
            // The nested box goes with its parent: the 26 payload bytes of udta, an 8-byte header
            // and 18 bytes of text, all become zeros. In the literal the hex escape ends at "x",
            // which is no hex digit, so the type has four characters.
            const auto udta = metadataBox("udta", box("\xA9xyz", place), b);
            return concat({ftyp("isom"), box("moov", concat({box("mvhd", Bytes(24, 2)), udta})), media});
        }));
    // The same meta box stands in three places. It is blanked in stbl, which the walk reaches
    // through moov, trak, mdia and minf, and it stays in edts, which is not entered, and in mdat.
    add("meta in stbl, not in mdat or edts", build([&](bool b) {
            const auto stbl = box("stbl", concat({box("stsd", Bytes(12, 3)), metadataBox("meta", place, b)}));
            const auto edts = box("edts", box("meta", place));
            const auto trak = box("trak", concat({edts, box("mdia", box("minf", stbl))}));
            return concat({ftyp("mp42"), box("moov", trak), media});
        }));
    add("every metadata type along the path", build([&](bool b) {
            Bytes boxes;
            // Box types are four characters long, hence the space that ends "gps ". The list is
            // placed at six levels below: the top level, moov, trak, mdia, minf and stbl.
            for (const char* type : {"udta", "meta", "meco", "\xA9xyz", "loci", "gps ", "uuid"}) {
                boxes = concat({boxes, metadataBox(type, place, b)});
            }
            const auto minf = box("minf", concat({boxes, box("stbl", boxes)}));
            const auto trak = box("trak", concat({boxes, box("mdia", concat({boxes, minf}))}));
            return concat({ftyp("3gp4"), boxes, box("moov", concat({boxes, trak})), media});
        }));
    add("containers off the path are not entered", build([&](bool b) {
            // Built without the flag, so it is the same before and after. A container counts only
            // under its proper parent; the one box to be blanked here is the udta directly inside
            // moov.
            const auto hidden = box("udta", place);
            // trak at the top level, moov in moov, stbl straight in trak.
            return concat({ftyp("qt  "), box("trak", hidden),
                           box("moov", concat({box("moov", hidden), box("trak", box("stbl", hidden)),
                                               metadataBox("udta", place, b)})),
                           media});
        }));
    add("size 0 runs to the end of the file", build([&](bool b) {
            // A size of 0 means that the box runs to the end of what encloses it, here the file,
            // so it has to be the last box. It still counts as the mdat that a video needs, and
            // the udta inside it stays.
            Bytes open{0, 0, 0, 0, 'm', 'd', 'a', 't'};
            open = concat({open, box("udta", place), test::patterned(50)});
            return concat({ftyp("isom"), box("moov", metadataBox("udta", place, b)), open});
        }));
    add("size 0 inside a container runs to the container's end", build([&](bool b) {
            // The cleaned box keeps its size field of 0 and changes only its type and payload. Its
            // end is the end of moov: if it were taken to run to the end of the file, the media
            // after moov would be zeroed too.
            Bytes open = b ? Bytes{0, 0, 0, 0, 'f', 'r', 'e', 'e'} : Bytes{0, 0, 0, 0, 'u', 'd', 't', 'a'};
            open = concat({open, b ? Bytes(place.size(), 0) : place});
            const auto moov = box("moov", concat({box("mvhd", Bytes(8, 1)), open}));
            return concat({ftyp("isom"), moov, media});
        }));
    add("64-bit sizes", build([&](bool b) {
            // The zeros must begin after the 16-byte header. Blanking from byte 8, as for a short
            // box, would wipe the 64-bit size and leave a box that no longer leads to the next
            // one. The moov around it is in the long form as well, so its children start at byte
            // 16.
            const auto udta =
                b ? large("free", Bytes(place.size(), 0)) : large("udta", place);
            return concat({ftyp("avc1"), large("moov", udta), large("mdat", test::patterned(40))});
        }));
    add("metadata larger than one write", build([&](bool b) {
            // The callbacks allow 16384 bytes a write, so the 40,000 payload bytes need at least
            // three: 16384, 16384 and 7232. A piece left out or put at the wrong offset shows up
            // as pattern bytes that are still there.
            return concat({ftyp("iso6"), box("moov", metadataBox("uuid", test::patterned(40'000), b)), media});
        }));
    // The M4A brand marks an audio file, which the video cleaning leaves alone: it answers false
    // and even the udta box stays. Both files are therefore written out alike instead of coming
    // from build.
    add("voice note in video mode", std::pair{concat({ftyp("M4A "), box("moov", box("udta", place)), media}),
                                              concat({ftyp("M4A "), box("moov", box("udta", place)), media})},
        false);
    // Not being a video is an answer, not an error: these return false where a damaged video
    // throws. The third has both moov and mdat, so its heic brand alone keeps it out.
    for (const auto& other : {toBytes("tiny"), toBytes("not an iso base media file"),
                              concat({head("heic"), box("moov", {}), box("mdat", {})})}) {
        add("not a video", std::pair{other, other}, false);
    }
    return cases;
}

class IsoMetadataTest : public test::AsyncTest {
protected:
    // The callback form over a copy; every write stays within the file and
    // within one 16384-byte piece.
    std::pair<bool, Bytes> throughCallbacks(Bytes file) {
        // Only the end is clamped, so a read that reaches past the file returns fewer bytes: 12
        // bytes asked at offset 0 of the 4-byte "tiny" give 4. The lambda is a coroutine and
        // reaches its captures through the closure, so this local has to outlive the task, which
        // run finishes before the method returns.
        VideoRead read = [&file](std::int64_t offset, std::int64_t length) -> QCoro::Task<Bytes> {
            const auto end = std::min<std::int64_t>(offset + length, static_cast<std::int64_t>(file.size()));
            co_return Bytes(file.begin() + offset, file.begin() + end);
        };
        // Writes go straight into the copy that later reads see, so the cleaning works on its own
        // output as it would on a real file. The size check holds it to pieces of 16384 bytes, and
        // the second check keeps it from making the file longer.
        VideoWrite write = [&file](std::int64_t offset, Bytes bytes) -> QCoro::Task<void> {
            EXPECT_LE(bytes.size(), 16384u);
            EXPECT_LE(offset + static_cast<std::int64_t>(bytes.size()), static_cast<std::int64_t>(file.size()));
            std::memcpy(file.data() + offset, bytes.data(), bytes.size());
            co_return;
        };
        const auto answer = run(removeVideoLocation(read, static_cast<std::int64_t>(file.size()), write));
        return {answer, file};
    }

    // The blocking form a worker runs, under the same checks.
    static std::pair<bool, Bytes> throughBlockingCallbacks(Bytes file) {
        // Plain functions instead of coroutines, so nothing here needs the fixture's run and the
        // method can be static. Reads are clamped at the end of the file just as in the coroutine
        // form.
        const VideoReadNow read = [&file](std::int64_t offset, std::int64_t length) {
            const auto end = std::min<std::int64_t>(offset + length, static_cast<std::int64_t>(file.size()));
            return Bytes(file.begin() + offset, file.begin() + end);
        };
        const VideoWriteNow write = [&file](std::int64_t offset, ByteView bytes) {
            EXPECT_LE(bytes.size(), 16384u);
            EXPECT_LE(offset + static_cast<std::int64_t>(bytes.size()), static_cast<std::int64_t>(file.size()));
            std::memcpy(file.data() + offset, bytes.data(), bytes.size());
        };
        const auto answer = removeVideoLocationNow(read, static_cast<std::int64_t>(file.size()), write);
        return {answer, file};
    }

    // Works on a copy and compares it with the original after the throw. That holds the in-memory
    // cleaning to finding the defect before it changes a byte; a throw halfway through the
    // blanking would fail here.
    void expectRefused(const Bytes& file, bool audio) {
        auto bytes = file;
        test::expectError<VideoPreparationException>(
            [&] { audio ? removeAudioMetadataFromBytes(bytes) : removeVideoLocationFromBytes(bytes); },
            "VideoPreparationException");
        EXPECT_EQ(bytes, file);
    }
};

TEST_F(IsoMetadataTest, BoxFixturesInMemoryAndThroughCallbacks) {
    for (const auto& c : isoCases()) {
        SCOPED_TRACE(c.name);
        // Each form starts again from the file as written: this copy is for the in-memory form,
        // and the two callback helpers take theirs by value. All three must agree on both the
        // answer and the bytes.
        auto bytes = c.before;
        EXPECT_EQ(removeVideoLocationFromBytes(bytes), c.cleaned);
        EXPECT_EQ(bytes, c.after);
        const auto [answer, written] = throughCallbacks(c.before);
        EXPECT_EQ(answer, c.cleaned);
        EXPECT_EQ(written, c.after);
        const auto [blockingAnswer, blockingWritten] = throughBlockingCallbacks(c.before);
        EXPECT_EQ(blockingAnswer, c.cleaned);
        EXPECT_EQ(blockingWritten, c.after);
    }
}

TEST_F(IsoMetadataTest, AudioModeTakesAudioBrandsAndBlanksPadding) {
    const auto place = toBytes("artist=someone;location=48.85,2.29");
    auto voice = [&](bool b) {
        // Padding boxes can hold leftovers of earlier content, so audio mode zeroes them as well;
        // "skip" and "wide" also become "free", while "free" loses only its payload. The group is
        // used twice, at the top level and inside stbl, and the sample table and the audio frames
        // around it have to stay.
        const auto padding = concat({metadataBox("free", toBytes("old index"), b), metadataBox("skip", place, b),
                                     metadataBox("wide", Bytes(4, 7), b)});
        const auto stbl = box("stbl", concat({box("stsd", toBytes("sample table")), padding}));
        const auto trak = box("trak", box("mdia", box("minf", stbl)));
        return concat({ftyp("M4A "), padding, box("moov", concat({trak, metadataBox("udta", place, b)})),
                       box("mdat", toBytes("opus audio frames"))});
    };
    auto bytes = voice(false);
    // The order matters: video mode must refuse the M4A brand and leave the bytes alone, because
    // the audio cleaning below goes on with the same buffer.
    EXPECT_FALSE(removeVideoLocationFromBytes(bytes));
    EXPECT_EQ(bytes, voice(false));
    EXPECT_TRUE(removeAudioMetadataFromBytes(bytes));
    EXPECT_EQ(bytes, voice(true));

    // A video cleaned in audio mode loses its padding too; in video mode the padding stays.
    auto video = concat({ftyp("isom"), box("free", toBytes("pad")), box("moov", {}), box("mdat", {})});
    // A copy, because the audio run below needs the file with its padding still filled. Video mode
    // answers true here although there is nothing to blank.
    auto inVideoMode = video;
    EXPECT_TRUE(removeVideoLocationFromBytes(inVideoMode));
    EXPECT_EQ(inVideoMode, video);
    EXPECT_TRUE(removeAudioMetadataFromBytes(video));
    EXPECT_FALSE(containsText(video, "pad"));
}

TEST_F(IsoMetadataTest, BrokenOrIncompleteFilesAreRefusedUntouched) {
    const auto place = box("udta", toBytes("+52.5200+013.4050/"));
    // The place sits early in the file and would be blanked by a cleaning that writes as it walks.
    // In several cases the defect comes only after it, so an unchanged file shows that the whole
    // walk ends before the first write.
    const auto moov = box("moov", place);
    const auto mdat = box("mdat", Bytes(10, 0));
    // Both size forms are tested against their own header. A size of 4 is below the 8-byte header,
    // and a 64-bit size of 8 is below the 16-byte one. An end too far out is tested twice: a box
    // of 40 bytes with 8 left in the file, and a udta of 40 inside a moov that holds 10.
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"no mdat", concat({ftyp("isom"), moov})},
        {"no moov", concat({ftyp("isom"), place, mdat})},
        {"mdat only inside moov", concat({ftyp("isom"), box("moov", concat({place, mdat}))})},
        {"fewer than 8 bytes left", concat({ftyp("isom"), moov, mdat, Bytes{0, 0, 0}})},
        {"size below its header", concat({ftyp("isom"), moov, mdat, Bytes{0, 0, 0, 4, 'f', 'r', 'e', 'e'}})},
        {"past the end of the file", concat({ftyp("isom"), moov, Bytes{0, 0, 0, 40, 'm', 'd', 'a', 't'}})},
        {"past the end of its container",
         concat({ftyp("isom"), box("moov", Bytes{0, 0, 0, 40, 'u', 'd', 't', 'a', 0, 0}), mdat})},
        {"64-bit size cut short", concat({ftyp("isom"), moov, mdat, Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0}})},
        {"64-bit size below its header",
         concat({ftyp("isom"), moov, mdat, Bytes{0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 0, 0, 0, 8}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectRefused(c.file, false);
        expectRefused(c.file, true);
        const auto size = static_cast<std::int64_t>(c.file.size());
        // The read does not clamp, so it relies on the cleaning asking for nothing past the given
        // size, even with three bytes left. Both callbacks are temporaries that live to the end of
        // this statement, so the task has to finish inside expectTaskError.
        expectTaskError<VideoPreparationException>(
            removeVideoLocation(
                [&c](std::int64_t offset, std::int64_t length) -> QCoro::Task<Bytes> {
                    co_return Bytes(c.file.begin() + offset, c.file.begin() + offset + length);
                },
                size, [](std::int64_t, Bytes) -> QCoro::Task<void> { co_return; }),
            "VideoPreparationException");
    }
}

// A video of nothing but empty 8-byte boxes would cost one head read per
// 8 bytes: the walk takes at most kMaxBoxes boxes, then refuses the file,
// untouched, having read no more heads than that.
TEST_F(IsoMetadataTest, AVideoOfTooManyBoxesIsRefusedAfterTheBound) {
    // Takes a count of three or more, since ftyp, moov and mdat are always there. The file is 20 +
    // 8 * (boxes - 1) bytes long: 36 for three boxes, and 8 more for each further one.
    const auto video = [](std::int64_t boxes) {
        // ftyp, moov and mdat, then empty boxes up to `boxes` in all.
        Bytes file = concat({ftyp("isom"), box("moov", {}), box("mdat", {})});
        const Bytes empty = box("free", {});
        for (std::int64_t i = 3; i < boxes; ++i) file.insert(file.end(), empty.begin(), empty.end());
        return file;
    };
    // The bound itself is still allowed; only one box more is refused. The two files differ by a
    // single empty box, so the count alone makes the difference.
    auto atTheBound = video(IsoBoxWalk::kMaxBoxes);
    EXPECT_TRUE(removeVideoLocationFromBytes(atTheBound));

    const auto crafted = video(IsoBoxWalk::kMaxBoxes + 1);
    expectRefused(crafted, false);
    expectRefused(crafted, true);
    std::int64_t reads = 0;
    VideoRead counted = [&crafted, &reads](std::int64_t offset, std::int64_t length) -> QCoro::Task<Bytes> {
        ++reads;
        co_return Bytes(crafted.begin() + offset, crafted.begin() + offset + length);
    };
    std::int64_t writes = 0;
    VideoWrite write = [&writes](std::int64_t, Bytes) -> QCoro::Task<void> {
        ++writes;
        co_return;
    };
    expectTaskError<VideoPreparationException>(
        removeVideoLocation(counted, static_cast<std::int64_t>(crafted.size()), write), "VideoPreparationException");
    EXPECT_EQ(reads, 1 + IsoBoxWalk::kMaxBoxes + 1) << "the first 12 bytes, then one head per box up to the refusal";
    EXPECT_EQ(writes, 0);
    // Only the reads start again from zero. The write count runs on through the blocking form, so
    // the last check on it covers both forms.
    reads = 0;
    const VideoReadNow countedNow = [&crafted, &reads](std::int64_t offset, std::int64_t length) {
        ++reads;
        return Bytes(crafted.begin() + offset, crafted.begin() + offset + length);
    };
    const VideoWriteNow writeNow = [&writes](std::int64_t, ByteView) { ++writes; };
    test::expectError<VideoPreparationException>(
        [&] { removeVideoLocationNow(countedNow, static_cast<std::int64_t>(crafted.size()), writeNow); },
        "VideoPreparationException");
    EXPECT_EQ(reads, 1 + IsoBoxWalk::kMaxBoxes + 1);
    EXPECT_EQ(writes, 0);

    // Drives the walk by hand, as the cleaning forms do around it: next names the range to read,
    // and accept takes exactly those bytes before next is asked again. The walk does no reading
    // itself.
    IsoBoxWalk walk(static_cast<std::int64_t>(crafted.size()), IsoCleaning::video);
    for (std::int64_t i = 0; i < IsoBoxWalk::kMaxBoxes; ++i) {
        const auto range = walk.next();
        // Fatal, because the range is dereferenced right below and an early end of the walk would
        // leave it empty.
        ASSERT_TRUE(range);
        walk.accept(ByteView(crafted).subspan(static_cast<std::size_t>(range->offset),
                                              static_cast<std::size_t>(range->length)));
    }
    // The walk still asks for the head of the box beyond the bound and refuses it only in accept.
    // That is why the counts above have one read more than kMaxBoxes, besides the read of the
    // first 12 bytes.
    const auto range = walk.next();
    ASSERT_TRUE(range);
    // The last box has just 8 bytes, so that is all there is to pass on. The walk throws its own
    // IsoBoxWalkError with the reason; callers of the cleaning see a VideoPreparationException
    // instead.
    test::expectError<IsoBoxWalkError>(
        [&] { walk.accept(ByteView(crafted).subspan(static_cast<std::size_t>(range->offset), 8)); },
        "Too many ISO boxes");
    EXPECT_FALSE(walk.next()) << "a failed walk stays failed";
}

TEST_F(IsoMetadataTest, AReadCutShortIsRefused) {
    const auto file = concat({ftyp("isom"), box("moov", {}), box("mdat", {})});
    // Cuts every read to at most 6 bytes, the very first one included. Too little is left to
    // recognise a video, so the answer is false and nothing is thrown.
    VideoRead shortReads = [&file](std::int64_t offset, std::int64_t length) -> QCoro::Task<Bytes> {
        co_return Bytes(file.begin() + offset, file.begin() + offset + std::min<std::int64_t>(length, 6));
    };
    VideoWrite none = [](std::int64_t, Bytes) -> QCoro::Task<void> { co_return; };
    EXPECT_FALSE(run(removeVideoLocation(shortReads, static_cast<std::int64_t>(file.size()), none)));
    // Lets the first read through, so the file is taken as a video, and then returns 7 bytes for
    // every box head. That is one short of the 8-byte header, and from here on a short read is an
    // error.
    VideoRead headShort = [&file](std::int64_t offset, std::int64_t length) -> QCoro::Task<Bytes> {
        co_return Bytes(file.begin() + offset, file.begin() + offset + (offset == 0 ? length : 7));
    };
    expectTaskError<VideoPreparationException>(
        removeVideoLocation(headShort, static_cast<std::int64_t>(file.size()), none), "VideoPreparationException");
}

// The external tools the tests below run; scripts/install-deps.sh installs them.
QString requireTool(const char* name) {
    const auto path = QStandardPaths::findExecutable(QString::fromUtf8(name));
    // The failure is recorded but does not end the test, so callers get an empty path and have to
    // check for it.
    if (path.isEmpty()) ADD_FAILURE() << name << " is missing: run scripts/install-deps.sh";
    return path;
}

QString runTool(const char* name, const QStringList& arguments) {
    const auto program = requireTool(name);
    if (program.isEmpty()) return {};
    QProcess process;
    // Error output is merged into the normal output, so the failure message below shows what the
    // tool complained about.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // False after two minutes without an end, and also when the program could not start. The exit
    // status and code are looked at only after a true answer, since they mean nothing before the
    // process has ended.
    const bool finished = process.waitForFinished(120'000);
    const auto output = QString::fromUtf8(process.readAll());
    EXPECT_TRUE(finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        << name << " failed: " << output.toStdString();
    return output;
}

TEST_F(IsoMetadataTest, GStreamerThreeGppLosesItsPlaceAndStillPlays) {
    test::TemporaryFolder folder;
    const auto path = folder.file("clip.3gp");
    // 3gppmux takes no JPEG video from the good plugins, so the clip carries
    // MP3 audio; the muxer writes the place as a "loci" box.
    runTool("gst-launch-1.0",
            {QStringLiteral("-q"), QStringLiteral("audiotestsrc"), QStringLiteral("num-buffers=5"),
             QStringLiteral("!"), QStringLiteral("lamemp3enc"), QStringLiteral("!"), QStringLiteral("taginject"),
             QStringLiteral("tags=geo-location-latitude=52.52,geo-location-longitude=13.405"), QStringLiteral("!"),
             QStringLiteral("3gppmux"), QStringLiteral("!"), QStringLiteral("filesink"),
             QStringLiteral("location=") + QString::fromStdString(path)});
    // runTool only records its failures, so the test has to stop here itself; otherwise it would
    // go on to read a clip that was not made.
    ASSERT_FALSE(HasFailure());
    const auto uri = QStringLiteral("file://") + QString::fromStdString(path);
    auto bytes = test::readWholeFile(path);
    ASSERT_TRUE(containsText(bytes, "loci"));
    // The place has to be visible to the tool before the cleaning. Without this check, its absence
    // afterwards would prove nothing.
    ASSERT_TRUE(runTool("gst-discoverer-1.0", {QStringLiteral("-v"), uri}).contains(QStringLiteral("geo location")));

    const auto original = bytes;
    ASSERT_TRUE(removeVideoLocationFromBytes(bytes));
    // The length must not change: the sample tables in moov hold absolute file offsets into mdat,
    // and a box cut out before the media would shift every one of them.
    EXPECT_EQ(bytes.size(), original.size());
    EXPECT_FALSE(containsText(bytes, "loci"));
    // Written back to the same path, so the URI built above now names the cleaned clip.
    test::writeWholeFile(path, bytes);
    const auto described = runTool("gst-discoverer-1.0", {QStringLiteral("-v"), uri});
    EXPECT_TRUE(described.contains(QStringLiteral("Duration:"))) << described.toStdString();
    EXPECT_TRUE(described.contains(QStringLiteral("audio/mpeg"))) << described.toStdString();
    EXPECT_FALSE(described.contains(QStringLiteral("geo location"))) << described.toStdString();
}

// --- GIF ------------------------------------------------------------------

Bytes gifScreen(std::uint16_t width = 1, std::uint16_t height = 1, std::uint8_t flags = 0x80) {
    // A header of 13 bytes: the 6-byte signature, width and height with the low byte first, the
    // flags and two zeros. The default flags add a 6-byte colour table, which makes 19.
    Bytes out = toBytes("GIF89a");
    out.insert(out.end(), {static_cast<std::uint8_t>(width), static_cast<std::uint8_t>(width >> 8),
                           static_cast<std::uint8_t>(height), static_cast<std::uint8_t>(height >> 8), flags, 0, 0});
    // Always writes two colours, whatever the low three flag bits announce. Flags of 0x87 promise
    // 256 colours, or 768 bytes, and so give a table that is cut short, as one of the defects
    // below needs.
    if (flags & 0x80) out.insert(out.end(), {0xFF, 0xFF, 0xFF, 0, 0, 0});
    return out;
}

Bytes gifImage(std::uint16_t width = 1, std::uint16_t height = 1, std::uint8_t codeSize = 2) {
    // An image of 15 bytes: the separator, a zero position, the size with the low byte first,
    // flags without a local colour table, the LZW code size, one sub-block of two data bytes and
    // the zero that ends the sub-blocks. The data stays the same for any width and height.
    return Bytes{0x2C, 0, 0, 0, 0, static_cast<std::uint8_t>(width), static_cast<std::uint8_t>(width >> 8),
                 static_cast<std::uint8_t>(height), static_cast<std::uint8_t>(height >> 8), 0, codeSize,
                 2, 0x44, 0x01, 0};
}

// A graphic control of 8 bytes. The tests give each one a different delay so that the output shows
// which control was kept.
Bytes gifControl(std::uint8_t delay) { return Bytes{0x21, 0xF9, 4, 0, delay, 0, 0, 0}; }

// The length byte is fixed at 11, so the identifier must have exactly 11 characters. The data has
// to bring its own sub-block lengths and the closing zero, which lets the defect cases pass in
// malformed ones.
Bytes gifApplication(const std::string& identifier, ByteView data) {
    Bytes out{0x21, 0xFF, 11};
    out = concat({out, toBytes(identifier), data});
    return out;
}

// One sub-block of three bytes: the marker 1 and a 16-bit count, where 0 means looping forever.
Bytes gifLoop() { return gifApplication("NETSCAPE2.0", Bytes{3, 1, 0, 0, 0}); }
// The text goes into one sub-block, so it must have 1 to 255 bytes. An empty text would write a
// length of 0, which already ends the comment, and leave a stray zero behind it.
Bytes gifComment(const std::string& text) {
    return concat({Bytes{0x21, 0xFE, static_cast<std::uint8_t>(text.size())}, toBytes(text), Bytes{0}});
}
Bytes gifText() { return concat({Bytes{0x21, 0x01, 12}, Bytes(12, 0), Bytes{2, 'h', 'i', 0}}); }
const Bytes kGifTrailer{0x3B};

TEST(GifMetadataTest, EveryDefectIsRefusedWithItsMessage) {
    const auto image = gifImage();
    auto cutImage = concat({gifScreen(), image});
    // Takes away the closing zero and the second data byte, so the sub-block still claims two
    // bytes but has one.
    cutImage.resize(cutImage.size() - 2);
    // Each file has one defect that should be met first, and the expected message names it. The
    // values lie close to what is allowed: 8192 by 6145 is one row more than the largest screen
    // accepted below, and code sizes 1 and 9 lie just outside 2 to 8. The loop blocks fail on a
    // length of 4, a marker of 2 and a second sub-block.
    const struct {
        const char* message;
        Bytes gif;
    } cases[] = {
        {"Invalid GIF length", Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}},
        {"Invalid GIF length", concat({gifScreen(), Bytes(kGifMaxBytes, 0)})},
        {"Invalid GIF signature", concat({toBytes("GIF90a"), ByteView(gifScreen()).subspan(6), image, kGifTrailer})},
        {"Invalid GIF dimensions", concat({gifScreen(0, 1), image, kGifTrailer})},
        {"Invalid GIF dimensions", concat({gifScreen(8192, 6145), image, kGifTrailer})},
        {"Invalid GIF dimensions", concat({gifScreen(), gifImage(1, 0), kGifTrailer})},
        {"Truncated GIF block", concat({gifScreen(1, 1, 0x87), Bytes(20, 0)})},
        {"Truncated GIF block", cutImage},
        {"Truncated GIF block", concat({gifScreen(), image, Bytes{0x21, 0xFE, 5, 'a'}})},
        {"Missing GIF trailer", concat({gifScreen(), image})},
        {"GIF has no image", concat({gifScreen(), gifComment("x"), kGifTrailer})},
        {"Invalid GIF block", concat({gifScreen(), Bytes{0x00}, image, kGifTrailer})},
        {"Invalid GIF graphic control", concat({gifScreen(), Bytes{0x21, 0xF9, 5, 0, 0, 0, 0, 0}, kGifTrailer})},
        {"Invalid GIF graphic control", concat({gifScreen(), Bytes{0x21, 0xF9, 4, 0, 0, 0, 0, 1}, kGifTrailer})},
        {"Invalid GIF text", concat({gifScreen(), Bytes{0x21, 0x01, 11}, Bytes(11, 0), Bytes{0}, kGifTrailer})},
        {"Unknown GIF extension", concat({gifScreen(), Bytes{0x21, 0x02, 0}, image, kGifTrailer})},
        {"Invalid GIF application", concat({gifScreen(), Bytes{0x21, 0xFF, 10}, Bytes(10, 'a'), kGifTrailer})},
        {"Invalid GIF loop control",
         concat({gifScreen(), gifApplication("NETSCAPE2.0", Bytes{4, 1, 0, 0, 0, 0}), image, kGifTrailer})},
        {"Invalid GIF loop control",
         concat({gifScreen(), gifApplication("ANIMEXTS1.0", Bytes{3, 2, 0, 0, 0}), image, kGifTrailer})},
        {"Invalid GIF loop control",
         concat({gifScreen(), gifApplication("NETSCAPE2.0", Bytes{3, 1, 0, 0, 1, 7, 0}), image, kGifTrailer})},
        {"Invalid GIF LZW code size", concat({gifScreen(), gifImage(1, 1, 1), kGifTrailer})},
        {"Invalid GIF LZW code size", concat({gifScreen(), gifImage(1, 1, 9), kGifTrailer})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        test::expectError<FormatError>([&] { removeGifMetadata(c.gif); }, c.message);
    }
}

TEST(GifMetadataTest, KeepsImagesWithTheirLastControlAndTheLoop) {
    const auto image = gifImage();
    // A control is held back until the block it belongs to is known. A second control replaces the
    // first, an image takes the one held, and dropped plain text takes its control with it, so the
    // next image in that case is written without one. A control still held at the trailer is
    // dropped, as is anything after the trailer.
    const struct {
        const char* name;
        Bytes gif;
        Bytes cleaned;
    } cases[] = {
        {"smallest", concat({toBytes("GIF87a"), Bytes{1, 0, 1, 0, 0, 0, 0}, image, kGifTrailer}),
         concat({toBytes("GIF87a"), Bytes{1, 0, 1, 0, 0, 0, 0}, image, kGifTrailer})},
        {"largest screen", concat({gifScreen(8192, 6144), image, kGifTrailer}),
         concat({gifScreen(8192, 6144), image, kGifTrailer})},
        {"comment, XMP and loop",
         concat({gifScreen(), gifLoop(), gifComment("shot at home"),
                 gifApplication("XMP DataXMP", Bytes{3, 'g', 'p', 's', 0}), gifControl(10), image, kGifTrailer}),
         concat({gifScreen(), gifLoop(), gifControl(10), image, kGifTrailer})},
        {"two controls before one image", concat({gifScreen(), gifControl(1), gifControl(2), image, kGifTrailer}),
         concat({gifScreen(), gifControl(2), image, kGifTrailer})},
        {"a control goes with its plain text",
         concat({gifScreen(), gifControl(1), gifText(), image, gifControl(3), image, kGifTrailer}),
         concat({gifScreen(), image, gifControl(3), image, kGifTrailer})},
        {"a control after the last image", concat({gifScreen(), image, gifControl(4), kGifTrailer}),
         concat({gifScreen(), image, kGifTrailer})},
        {"bytes after the trailer", concat({gifScreen(), image, kGifTrailer, toBytes("tail")}),
         concat({gifScreen(), image, kGifTrailer})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(removeGifMetadata(c.gif), c.cleaned);
    }
}

// The extension labels of a GIF, in order, with the identifiers of its
// application blocks: enough to see what a cleaning kept.
std::vector<std::string> gifExtensions(ByteView gif) {
    std::vector<std::string> found;
    // The first block follows the 13-byte header and the global colour table, if flag bit 0x80 is
    // set. Flags of 0x80 give 3 * 2 = 6 table bytes and a start at 19. Nothing here checks bounds,
    // so the GIF must be complete up to its trailer.
    std::size_t at = 13 + ((gif[10] & 0x80) ? 3u * (1u << ((gif[10] & 7) + 1)) : 0u);
    auto skipSubBlocks = [&] {
        while (gif[at] != 0) at += gif[at] + 1u;
        ++at;
    };
    while (gif[at] != 0x3B) {
        if (gif[at] == 0x2C) {
            const auto flags = gif[at + 9];
            // Skips the 10-byte image descriptor, the local colour table if there is one, and the
            // byte with the LZW code size. That leaves the position on the first sub-block length,
            // where skipSubBlocks has to start.
            at += 10 + ((flags & 0x80) ? 3u * (1u << ((flags & 7) + 1)) : 0u) + 1;
            skipSubBlocks();
            continue;
        }
        const auto label = gif[at + 1];
        if (label == 0xFF) {
            // The identifier starts after the introducer, the label and the length byte, and the
            // 14 bytes skipped next are those three plus its 11 characters.
            found.emplace_back(reinterpret_cast<const char*>(gif.data()) + at + 3, 11);
            at += 14;
        } else {
            found.push_back(label == 0xF9 ? "control" : label == 0xFE ? "comment" : "other");
            // The fixed part of these extensions has a length byte of its own and can be skipped
            // like a sub-block. For a control that is the 4, its four bytes and then the closing
            // zero.
            at += 2;
        }
        skipSubBlocks();
    }
    return found;
}

TEST(GifMetadataTest, GifsicleOutputKeepsOnlyTheLoopBlock) {
    test::TemporaryFolder folder;
    const auto frame = folder.file("frame.gif");
    test::writeWholeFile(frame, concat({gifScreen(), gifImage(), kGifTrailer}));
    const auto made = folder.file("made.gif");
    // The one frame is passed twice, which makes an animation of two images, and the delay gives
    // each of them a graphic control. The comment and the XMP block carry the text that has to be
    // gone later.
    runTool("gifsicle", {QStringLiteral("--no-warnings"), QStringLiteral("--loopcount=forever"),
                         QStringLiteral("--comment"), QStringLiteral("shot at home"), QStringLiteral("--app-extension"),
                         QStringLiteral("XMP DataXMP"), QStringLiteral("<x:xmpmeta>52.52,13.40</x:xmpmeta>"),
                         QStringLiteral("-d"), QStringLiteral("20"), QString::fromStdString(frame),
                         QString::fromStdString(frame), QStringLiteral("-o"), QString::fromStdString(made)});
    ASSERT_FALSE(HasFailure());
    const auto gif = test::readWholeFile(made);
    const auto before = gifExtensions(gif);
    // Checks that the tool did write both blocks, so that the checks on the cleaned file have
    // something to prove.
    ASSERT_NE(std::find(before.begin(), before.end(), "comment"), before.end());
    ASSERT_NE(std::find(before.begin(), before.end(), "XMP DataXMP"), before.end());

    const auto cleaned = removeGifMetadata(gif);
    // One loop block for the file and one control for each of the two images, in file order. The
    // outer parentheses keep the macro from splitting its arguments at the commas in the braces.
    EXPECT_EQ(gifExtensions(cleaned), (std::vector<std::string>{"NETSCAPE2.0", "control", "control"}));
    EXPECT_FALSE(containsText(cleaned, "shot at home"));
    EXPECT_FALSE(containsText(cleaned, "52.52"));
    const auto cleanedPath = folder.file("cleaned.gif");
    test::writeWholeFile(cleanedPath, cleaned);
    // A second opinion from the tool itself: the cleaned file must still parse, with both images
    // and the endless loop in place.
    const auto info = runTool("gifsicle", {QStringLiteral("--info"), QString::fromStdString(cleanedPath)});
    EXPECT_TRUE(info.contains(QStringLiteral("2 images"))) << info.toStdString();
    EXPECT_TRUE(info.contains(QStringLiteral("loop forever"))) << info.toStdString();
}

}  // namespace
}  // namespace ulvox
