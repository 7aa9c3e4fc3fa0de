/*
 * Walks the box tree of an MP4 clip from the top level down to the sample table and refuses it at
 * the first departure from one narrow layout. AacReader does the walk: boxes splits a byte range
 * into AacBox ranges, oneAacBox picks the required one, and the bounded readers fetch fields from
 * it. The stream's rate has to be known first, because AacRateBudget::forRate turns the limits
 * into the sample and frame bounds that the table loops rely on. Those loops then tie sizes, times
 * and chunk offsets to one sample count. AacContainerInspection::inspect runs all this on its own
 * copy and keeps that copy with the result.
 */
#include "ulvox_protocol/media/aac_container_inspection.h"

#include <algorithm>
#include <array>
#include <set>

#include "ulvox_protocol/errors.h"

namespace ulvox {

namespace {

constexpr const char* kUnsupportedClip = "Unsupported local AAC clip";
constexpr int kMaxAacBoxHeaders = 4096;
constexpr std::int64_t kSamplesPerAacFrame = 1024;
constexpr std::int64_t kAacMicrosPerSecond = 1'000'000;

// Rounds up, for a numerator of 0 or more and a positive denominator: 5295136 / 1024 is 5171 with
// 32 left over, so it gives 5172.
std::int64_t aacCeilDivide(std::int64_t numerator, std::int64_t denominator) {
    return (numerator + denominator - 1) / denominator;
}

// One inspection in progress over the copied clip.
class AacReader {
public:
    // The reader keeps the limits by reference and the clip as a view, so both must outlive it.
    AacReader(ByteView bytes, const AacInspectionLimits& limits) : m_bytes(bytes), m_limits(limits) {}

    AacContainerInspection::Result inspect();

private:
    // Big-endian read bounded by `end`, which callers set to the end of the enclosing box, so a
    // field cannot run on into the next box. Testing at <= end first keeps end - at from wrapping.
    std::uint32_t u32(std::size_t at, std::size_t end) const {
        requireAac(at <= end && end <= m_bytes.size() && end - at >= 4);
        return static_cast<std::uint32_t>(m_bytes[at]) << 24 | static_cast<std::uint32_t>(m_bytes[at + 1]) << 16 |
               static_cast<std::uint32_t>(m_bytes[at + 2]) << 8 | static_cast<std::uint32_t>(m_bytes[at + 3]);
    }
    std::uint16_t u16(std::size_t at, std::size_t end) const {
        requireAac(at <= end && end <= m_bytes.size() && end - at >= 2);
        return static_cast<std::uint16_t>(m_bytes[at] << 8 | m_bytes[at + 1]);
    }
    std::uint8_t u8(std::size_t at, std::size_t end) const {
        requireAac(at < end && end <= m_bytes.size());
        return m_bytes[at];
    }
    // A 64-bit field whose high word must be 0.
    std::uint32_t u64(std::size_t at, std::size_t end) const {
        requireAac(u32(at, end) == 0);
        return u32(at + 4, end);
    }
    // Compares the whole first word, so a box with version 0 but nonzero flags is refused too.
    void version0(const AacBox& box) const { requireAac(u32(box.start, box.end) == 0); }

    std::vector<AacBox> boxes(std::size_t start, std::size_t end);
    std::vector<AacBox> children(const AacBox& box) { return boxes(box.start, box.end); }
    // (duration, timescale) of a movie or media header.
    std::pair<std::uint32_t, std::uint32_t> header(const AacBox& box) const;
    // The payload of the descriptor with the tag at `at`, as [start, end).
    std::pair<std::size_t, std::size_t> descriptor(std::size_t at, std::size_t end, std::uint8_t tag) const;
    std::int64_t ascRate(const AacBox& esds) const;

    ByteView m_bytes;
    const AacInspectionLimits& m_limits;
    // Counts headers over every boxes() call of this reader, nested levels included, so the limit
    // holds for the whole clip and not per level.
    int m_boxCount = 0;
};

// Splits [start, end) into consecutive boxes that must fill it exactly; 1 to 7 stray bytes at the
// end are refused. An empty range gives an empty list.
std::vector<AacBox> AacReader::boxes(std::size_t start, std::size_t end) {
    std::vector<AacBox> found;
    std::size_t cursor = start;
    while (cursor < end) {
        requireAac(++m_boxCount <= kMaxAacBoxHeaders);
        requireAac(end - cursor >= 8);
        std::uint64_t size = u32(cursor, end);
        std::string type(reinterpret_cast<const char*>(m_bytes.data() + cursor + 4), 4);
        std::size_t headerLength = 8;
        // Size 1 means that the real size follows the type as a 64-bit field, which makes the
        // header 16 bytes; size 0 means that the box reaches to the end of the enclosing range.
        if (size == 1) {
            size = u64(cursor + 8, end);
            headerLength = 16;
        } else if (size == 0) {
            size = end - cursor;
        }
        // The lower bound makes the cursor advance by at least 8 bytes per round, so the loop
        // ends; the upper bound keeps a child inside its parent.
        requireAac(size >= headerLength && size <= end - cursor);
        found.push_back(AacBox{std::move(type), cursor + headerLength, cursor + static_cast<std::size_t>(size)});
        cursor += static_cast<std::size_t>(size);
    }
    return found;
}

std::pair<std::uint32_t, std::uint32_t> AacReader::header(const AacBox& box) const {
    requireAac(box.length() >= 4);
    const auto version = u8(box.start, box.end);
    requireAac(version == 0 || version == 1);
    // Version 1 stores the two timestamps before these fields in 8 bytes each instead of 4, which
    // moves the timescale from 12 to 20. Its 64-bit duration must still fit 32 bits.
    const std::uint32_t timescale = u32(box.start + (version == 0 ? 12 : 20), box.end);
    const std::uint32_t duration = version == 0 ? u32(box.start + 16, box.end) : u64(box.start + 24, box.end);
    requireAac(timescale >= 1 && duration >= 1);
    return {duration, timescale};
}

std::pair<std::size_t, std::size_t> AacReader::descriptor(std::size_t at, std::size_t end, std::uint8_t tag) const {
    requireAac(u8(at, end) == tag);
    std::size_t cursor = at + 1;
    std::size_t size = 0;
    // The size comes in 7-bit groups, highest first, with the top bit marking that another byte
    // follows: 0x81 0x00 gives 1 << 7 | 0 = 128. A fourth byte that still has the top bit set
    // leads to a refusal.
    for (int i = 0;; ++i) {
        requireAac(i < 4);
        const auto byte = u8(cursor++, end);
        size = size << 7 | static_cast<std::size_t>(byte & 0x7F);
        if ((byte & 0x80) == 0) break;
    }
    requireAac(size <= end - cursor);
    return {cursor, cursor + size};
}

// Descends through three nested descriptors, each bounded by the one around it, to the two bytes
// that configure the decoder. The caller has already checked the version word that is skipped
// here.
std::int64_t AacReader::ascRate(const AacBox& esds) const {
    const auto [es, esEnd] = descriptor(esds.start + 4, esds.end, 3);
    requireAac(esEnd - es >= 3);
    // The top three bits announce optional fields. With them clear, the next descriptor starts
    // right at es + 3.
    requireAac(u8(es + 2, esEnd) < 32);
    const auto [config, configEnd] = descriptor(es + 3, esEnd, 4);
    requireAac(configEnd - config >= 13);
    requireAac(u8(config, configEnd) == 0x40);
    requireAac((u8(config + 1, configEnd) >> 2) == 5);
    const auto [specific, specificEnd] = descriptor(config + 13, configEnd, 5);
    requireAac(specificEnd - specific >= 2);
    // Packed as 5 bits object type, 4 bits frequency index, 4 bits channels and 3 bits that must
    // be 0. 0x1208 gives 2, 4, 1 and 0, which is mono at 44100. The index check below must stay
    // ahead of the table lookup.
    const std::uint16_t start = u16(specific, specificEnd);
    const int objectType = start >> 11;
    const int frequencyIndex = (start >> 7) & 0xF;
    const int channels = (start >> 3) & 0xF;
    requireAac(objectType == 2 && frequencyIndex < 13 && channels == 1 && (start & 0x7) == 0);
    static constexpr std::array<std::int64_t, 13> kRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                            22050, 16000, 12000, 11025, 8000,  7350};
    const std::int64_t rate = kRates[static_cast<std::size_t>(frequencyIndex)];
    requireAac(rate == 16000 || rate == 44100);
    return rate;
}

AacContainerInspection::Result AacReader::inspect() {
    const std::size_t clipLength = m_bytes.size();
    // 1. Top level.
    const auto top = boxes(0, clipLength);
    requireAac(!top.empty() && top.front().type == "ftyp");
    static const std::set<std::string> kTopTypes = {"ftyp", "moov", "mdat", "free", "skip", "wide"};
    for (const auto& box : top) requireAac(kTopTypes.contains(box.type));
    requireAac(oneAacBox(top, "ftyp").length() >= 8);
    // Copied, while most later boxes are references into the named vectors; those vectors must
    // stay alive as long as the references are used.
    const AacBox mdat = oneAacBox(top, "mdat");
    const AacBox moov = oneAacBox(top, "moov");
    // 2. Neither fragments nor reference movies.
    const auto movie = children(moov);
    // Other unknown types inside the movie box are passed over, unlike at the top level and in the
    // sample table, where a type outside the list refuses the clip.
    for (const auto& box : movie) requireAac(box.type != "mvex" && box.type != "rmra");
    // 3. The movie header: the first time record.
    const auto [movieDuration, movieTimescale] = header(oneAacBox(movie, "mvhd"));
    // 4. One track, and at most one edit list in it.
    const auto track = children(oneAacBox(movie, "trak"));
    std::optional<std::uint64_t> editTotal;
    if (std::count_if(track.begin(), track.end(), [](const AacBox& box) { return box.type == "edts"; }) > 0) {
        const auto edits = children(oneAacBox(track, "edts"));
        requireAac(edits.size() == 1);
        const AacBox& elst = oneAacBox(edits, "elst");
        requireAac(elst.length() >= 4);
        const auto version = u8(elst.start, elst.end);
        requireAac(version == 0 || version == 1);
        const std::uint64_t count = u32(elst.start + 4, elst.end);
        const std::uint64_t entrySize = version == 0 ? 12 : 20;
        // Reading the count has already proved a length of at least 8, so the subtraction cannot
        // wrap. The division bounds the count before it is multiplied.
        requireAac(count >= 1 && count <= (elst.length() - 8) / entrySize && elst.length() == 8 + count * entrySize);
        std::uint64_t total = 0;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::size_t entry = elst.start + 8 + static_cast<std::size_t>(i * entrySize);
            total += version == 0 ? u32(entry, elst.end) : u64(entry, elst.end);
            // The last 4 bytes of an entry are its playback rate in 16.16 fixed point; only normal
            // speed, 1.0, is accepted.
            requireAac(u32(entry + static_cast<std::size_t>(entrySize) - 4, elst.end) == 0x00010000);
        }
        requireAac(total >= 1);
        // Counted in movie timescale units, so it is held against the budget later with
        // movieTimescale and not with the media's.
        editTotal = total;
    }
    // 5. A sound track.
    const auto media = children(oneAacBox(track, "mdia"));
    const AacBox& handler = oneAacBox(media, "hdlr");
    // The comparison below reads m_bytes directly, without the bounded readers, and depends on
    // this length.
    requireAac(handler.length() >= 12);
    requireAac(std::equal(m_bytes.begin() + static_cast<std::ptrdiff_t>(handler.start + 8),
                          m_bytes.begin() + static_cast<std::ptrdiff_t>(handler.start + 12), "soun"));
    // 6. The media header.
    const auto [mediaDuration, mediaTimescale] = header(oneAacBox(media, "mdhd"));
    // 7. The media lives in this file.
    const auto information = children(oneAacBox(media, "minf"));
    const auto dataInformation = children(oneAacBox(information, "dinf"));
    const AacBox& dref = oneAacBox(dataInformation, "dref");
    version0(dref);
    requireAac(u32(dref.start + 4, dref.end) == 1);
    const auto references = boxes(dref.start + 8, dref.end);
    requireAac(references.size() == 1);
    const AacBox& url = oneAacBox(references, "url ");
    // Flag 1 says that the samples are in this same file, and a length of 4 leaves no room for a
    // location.
    requireAac(url.length() == 4 && u32(url.start, url.end) == 1);
    // 8. Only the sample table boxes this reader knows or may skip.
    const auto table = children(oneAacBox(information, "stbl"));
    static const std::set<std::string> kTableTypes = {"stsd", "stts", "stsc", "stsz", "stco", "co64",
                                                      "ctts", "stss", "sdtp", "sgpd", "sbgp", "free"};
    for (const auto& box : table) requireAac(kTableTypes.contains(box.type));
    // 9. One AAC sample description.
    const AacBox& stsd = oneAacBox(table, "stsd");
    version0(stsd);
    requireAac(u32(stsd.start + 4, stsd.end) == 1);
    const auto descriptions = boxes(stsd.start + 8, stsd.end);
    requireAac(descriptions.size() == 1);
    const AacBox& mp4a = oneAacBox(descriptions, "mp4a");
    requireAac(mp4a.length() >= 28);
    // The sample description must point at data reference 1, the single entry accepted above.
    requireAac(u16(mp4a.start + 6, mp4a.end) == 1 && u16(mp4a.start + 8, mp4a.end) == 0);
    const auto audio = boxes(mp4a.start + 28, mp4a.end);
    for (const auto& box : audio) requireAac(box.type == "esds" || box.type == "btrt" || box.type == "free");
    const AacBox& esds = oneAacBox(audio, "esds");
    version0(esds);
    // 10 and 11. The rate of the stream and of the media.
    const std::int64_t rate = ascRate(esds);
    // With one tick per audio sample, the time deltas below can be compared with sampleLimit
    // directly.
    requireAac(mediaTimescale == static_cast<std::uint32_t>(rate));
    // 12. Both time records within the budget.
    const AacRateBudget budget = AacRateBudget::forRate(m_limits, rate);
    requireAac(budget.permits(movieDuration, movieTimescale));
    if (editTotal) requireAac(budget.permits(*editTotal, movieTimescale));
    // 13. Sample sizes.
    const AacBox& stsz = oneAacBox(table, "stsz");
    version0(stsz);
    const std::uint32_t defaultSize = u32(stsz.start + 4, stsz.end);
    const std::int64_t sampleCount = u32(stsz.start + 8, stsz.end);
    // Bounds the count before it sizes an allocation or enters a product. Since a sample has at
    // least one byte, there cannot be more samples than clip bytes.
    requireAac(sampleCount >= 1 && sampleCount <= budget.frameLimit &&
               sampleCount <= static_cast<std::int64_t>(clipLength));
    const auto countSize = static_cast<std::size_t>(sampleCount);
    // A nonzero default size applies to every sample and no table follows; otherwise there are 4
    // bytes per sample.
    requireAac(stsz.length() == (defaultSize != 0 ? 12 : 12 + 4 * countSize));
    std::vector<std::uint32_t> sizes;
    sizes.reserve(countSize);
    std::uint64_t sizeTotal = 0;
    for (std::size_t i = 0; i < countSize; ++i) {
        const std::uint32_t size = defaultSize != 0 ? defaultSize : u32(stsz.start + 12 + 4 * i, stsz.end);
        sizeTotal += size;
        requireAac(size >= 1 && sizeTotal <= clipLength);
        sizes.push_back(size);
    }
    requireAac(!sizes.empty());
    // 14. Every AAC-LC frame holds 1024 samples.
    const std::int64_t frameMicros = aacCeilDivide(sampleCount * kSamplesPerAacFrame * kAacMicrosPerSecond, rate);
    // 15. Decoding times.
    const AacBox& stts = oneAacBox(table, "stts");
    version0(stts);
    const std::uint64_t timeEntries = u32(stts.start + 4, stts.end);
    requireAac(timeEntries >= 1 && timeEntries <= (stts.length() - 8) / 8 && stts.length() == 8 + 8 * timeEntries);
    std::int64_t timedSamples = 0;
    std::int64_t totalTime = 0;
    for (std::size_t i = 0; i < timeEntries; ++i) {
        const std::int64_t count = u32(stts.start + 8 + 8 * i, stts.end);
        const std::int64_t delta = u32(stts.start + 12 + 8 * i, stts.end);
        requireAac(count >= 1);
        timedSamples += count;
        requireAac(timedSamples <= sampleCount);
        requireAac(delta >= 1 && delta <= budget.sampleLimit);
        // Same as totalTime + count * delta <= sampleLimit, but without a product that could
        // overflow. With a limit of 169024, nothing used yet and a delta of 1024, the quotient is
        // 165, so a count of 165 passes and 166 does not.
        requireAac((budget.sampleLimit - totalTime) / delta >= count);
        totalTime += count * delta;
    }
    // The media header's duration is not passed to permits(); it is bounded here, through
    // totalTime.
    requireAac(timedSamples == sampleCount && totalTime >= static_cast<std::int64_t>(mediaDuration));
    // 16. The longer of the two durations.
    const std::int64_t duration = std::max(frameMicros, aacCeilDivide(totalTime * kAacMicrosPerSecond, rate));
    // 17. Chunk offsets.
    const auto offsetBoxes = std::count_if(table.begin(), table.end(),
                                           [](const AacBox& box) { return box.type == "stco" || box.type == "co64"; });
    // One offset table of either kind; a clip with both stco and co64 is refused.
    requireAac(offsetBoxes == 1);
    const bool wide = std::any_of(table.begin(), table.end(), [](const AacBox& box) { return box.type == "co64"; });
    const AacBox& offsets = oneAacBox(table, wide ? "co64" : "stco");
    version0(offsets);
    const std::uint64_t chunkCount = u32(offsets.start + 4, offsets.end);
    const std::uint64_t offsetSize = wide ? 8 : 4;
    requireAac(chunkCount >= 1 && chunkCount <= static_cast<std::uint64_t>(sampleCount) &&
               offsets.length() == 8 + chunkCount * offsetSize);
    // 18. Sample-to-chunk.
    const AacBox& stsc = oneAacBox(table, "stsc");
    version0(stsc);
    const std::uint64_t runCount = u32(stsc.start + 4, stsc.end);
    requireAac(runCount >= 1 && runCount <= chunkCount && stsc.length() == 8 + 12 * runCount);
    struct ChunkRun {
        std::uint32_t firstChunk;
        std::uint32_t samplesPerChunk;
    };
    std::vector<ChunkRun> runs;
    runs.reserve(static_cast<std::size_t>(runCount));
    for (std::size_t i = 0; i < runCount; ++i) {
        const std::size_t entry = stsc.start + 8 + 12 * i;
        const ChunkRun run{u32(entry, stsc.end), u32(entry + 4, stsc.end)};
        requireAac(run.firstChunk >= 1 && run.firstChunk <= chunkCount);
        // First chunks start at 1 and strictly increase, which the chunk loop needs to find its
        // run. The i == 0 case also keeps back() off an empty vector.
        requireAac(i == 0 ? run.firstChunk == 1 : run.firstChunk > runs.back().firstChunk);
        requireAac(run.samplesPerChunk >= 1 && run.samplesPerChunk <= static_cast<std::uint64_t>(sampleCount));
        requireAac(u32(entry + 8, stsc.end) == 1);
        runs.push_back(run);
    }
    // 19. Every sample placed once, in order, inside the media data.
    std::size_t nextSample = 0;
    std::uint64_t previousEnd = mdat.start;
    std::size_t run = 0;
    // Chunks count from 1, and a run holds until the next run's first chunk. Runs (1, 3 samples)
    // and (4, 2 samples) over 5 chunks place 3 + 3 + 3 + 2 + 2 = 13 samples.
    for (std::uint64_t chunk = 1; chunk <= chunkCount; ++chunk) {
        while (run + 1 < runs.size() && runs[run + 1].firstChunk <= chunk) ++run;
        const std::size_t samples = runs[run].samplesPerChunk;
        requireAac(samples <= sizes.size() - nextSample);
        std::uint64_t chunkBytes = 0;
        for (std::size_t i = 0; i < samples; ++i) chunkBytes += sizes[nextSample + i];
        nextSample += samples;
        const std::size_t at = offsets.start + 8 + static_cast<std::size_t>((chunk - 1) * offsetSize);
        const std::uint64_t offset = wide ? u64(at, offsets.end) : u32(at, offsets.end);
        // Offsets count from the start of the file, like the box ranges. Gaps between chunks are
        // allowed, overlap and going back are not: after a chunk of 150 bytes at 100, the next may
        // start at 250 or later.
        requireAac(offset >= previousEnd && offset >= mdat.start && offset <= mdat.end && chunkBytes <= mdat.end - offset);
        previousEnd = offset + chunkBytes;
    }
    requireAac(nextSample == sizes.size());
    return {rate, sampleCount, std::chrono::microseconds(duration)};
}

}  // namespace

const AacInspectionLimits& AacInspectionLimits::localClip() {
    // Static, so the returned reference stays valid for a reader that holds it.
    static const AacInspectionLimits limits{262'144, std::chrono::microseconds(10'564'000), {}};
    return limits;
}

const AacInspectionLimits& AacInspectionLimits::bitchatVoiceNote() {
    static const AacInspectionLimits limits{1'048'576, std::nullopt,
                                            [](std::int64_t rate) { return rate * 120 + 3136; }};
    return limits;
}

// A duration limit rounds both counts down: 10564000 microseconds at 44100 Hz give 465872 samples
// and 454 frames. A sample budget rounds the frames up, so that a last, partly used frame still
// counts: 5295136 samples give 5172 frames.
AacRateBudget AacRateBudget::forRate(const AacInspectionLimits& limits, std::int64_t rate) {
    if (limits.maximumDuration) {
        const std::int64_t micros = limits.maximumDuration->count();
        return AacRateBudget{rate * micros / kAacMicrosPerSecond, rate * micros / (kSamplesPerAacFrame * kAacMicrosPerSecond),
                             micros, kAacMicrosPerSecond};
    }
    // Limits with neither a duration nor a budget function end up at 0 and are refused below.
    const std::int64_t samples = limits.sampleBudget ? limits.sampleBudget(rate) : 0;
    if (samples < 1) throw FormatError("Invalid AAC sample budget");
    return AacRateBudget{samples, aacCeilDivide(samples, kSamplesPerAacFrame), samples, rate};
}

// Compares the two fractions by cross-multiplying, so nothing is rounded and the exact limit
// passes: 10564 at timescale 1000 fits an allowance of 10564000 / 1000000, 10565 does not.
bool AacRateBudget::permits(std::uint64_t duration, std::uint64_t timescale) const {
    __extension__ typedef unsigned __int128 Wide;
    return static_cast<Wide>(duration) * static_cast<std::uint64_t>(allowanceScale) <=
           static_cast<Wide>(timescale) * static_cast<std::uint64_t>(allowance);
}

// Refuses a missing type as well as a duplicate, so no caller has to choose between two boxes. The
// result points into `boxes`, so a temporary vector must not be passed if the reference is kept.
const AacBox& oneAacBox(const std::vector<AacBox>& boxes, std::string_view type) {
    const AacBox* found = nullptr;
    for (const auto& box : boxes) {
        if (box.type != type) continue;
        requireAac(found == nullptr);
        found = &box;
    }
    requireAac(found != nullptr);
    return *found;
}

// The condition is evaluated before the call, so a check that guards a read must be an earlier
// statement or stand to the left of an &&.
void requireAac(bool condition) {
    if (!condition) throw FormatError(kUnsupportedClip);
}

AacContainerInspection AacContainerInspection::inspect(ByteView bytes, const AacInspectionLimits& limits) {
    if (bytes.empty() || bytes.size() > static_cast<std::uint64_t>(limits.maximumBytes)) {
        throw FormatError("AAC clip exceeds its original purpose budget");
    }
    // Copied after the size check, so an oversized clip is never duplicated, and before the
    // inspection, so the verdict and content() concern the same bytes. The result holds just
    // numbers, which lets the copy be moved out afterwards.
    Bytes copy(bytes.begin(), bytes.end());
    const auto result = AacReader(copy, limits).inspect();
    return AacContainerInspection(result.rate, result.frames, result.duration, std::move(copy));
}

LocalAacClip LocalAacClip::inspect(ByteView bytes) {
    return LocalAacClip(AacContainerInspection::inspect(bytes, AacInspectionLimits::localClip()));
}

}  // namespace ulvox
