/*
 * Reads the list of translation packs from a manifest, answers which packs serve a direction or a
 * received file, and verifies pack bytes against their descriptors. fromManifest parses the text
 * and passes each entry through readPack and add, which refuse malformed or repeated ones. Lookups
 * then go through two indexes, by direction and by file name, that hold positions in one list of
 * packs. Verification reads a stream chunk by chunk, counts and hashes it, and asks the caller's
 * check around every wait.
 */
#include "ulvoxen_app/translation/translation_catalogue.h"

#include <QCoroTask>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/translation_request.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/storage/files/byte_stream.h"
#include "ulvoxen_app/translation/translation_errors.h"

namespace ulvox {

namespace {

// The order must match the values of TranslationComponent, because names are looked up by enum
// value and readPack turns a position back into the enum.
constexpr std::string_view kComponentNames[] = {"model", "shortlist", "sourceVocabulary", "targetVocabulary"};

// Both bounds are inclusive. A value that is not an integer and one outside the range give the
// same empty result.
std::optional<std::int64_t> integerIn(const Value& value, std::int64_t lowest, std::int64_t highest) {
    const auto* number = value.integer();
    if (!number || *number < lowest || *number > highest) return std::nullopt;
    return *number;
}

TranslationData readData(const Value& object) {
    const auto bytes = integerIn(object["bytes"], 1, kMaxTranslationBytes);
    const auto* digest = object["sha256"].text();
    // Checked here before the constructor sees the values, so bad manifest data surfaces as
    // FormatError and not as the constructor's ArgumentError.
    if (!bytes || !digest || !TranslationData::isDigest(*digest)) {
        throw FormatError("Invalid translation data descriptor");
    }
    return TranslationData(*bytes, *digest);
}

TranslationPack readPack(const Value& object) {
    const auto* source = object["source"].text();
    const auto* target = object["target"].text();
    const auto version = integerIn(object["version"], 1, kMaxTranslationPackVersion);
    const auto* members = object["members"].list();
    // The limit of four members also keeps the index into kComponentNames in range further down. A
    // pack with three simply lacks the last component.
    if (!source || !target || !TranslationRequest::isLanguageTag(*source) ||
        !TranslationRequest::isLanguageTag(*target) || *source == *target || !version || !members ||
        members->size() < 3 || members->size() > 4) {
        throw FormatError("Invalid translation pack descriptor");
    }
    TranslationPack pack{{*source, *target}, *version, readData(object), {}};
    std::int64_t compressed = 0;
    std::int64_t unpacked = 0;
    for (std::size_t i = 0; i < members->size(); ++i) {
        const auto& member = (*members)[i];
        const auto* name = member.isMap() ? member["component"].text() : nullptr;
        // Members must come in the fixed order: a shortlist in first place is refused even if a
        // model follows.
        if (!name || *name != kComponentNames[i]) throw FormatError("Unexpected translation component");
        // No member may be larger than the whole file, which also bounds the sum below to four
        // times the file size.
        const auto stored = integerIn(member["compressedBytes"], 1, pack.data.bytes());
        if (!stored) throw FormatError("Invalid compressed translation size");
        auto data = readData(member);
        compressed += *stored;
        unpacked += data.bytes();
        pack.members.push_back({static_cast<TranslationComponent>(i), *stored, std::move(data)});
    }
    // The members must fill the file exactly: stored sizes of 40, 30 and 30 need a file of 100
    // bytes, and 99 or 101 is refused. The unpacked sizes are limited only in total.
    if (compressed != pack.data.bytes() || unpacked > kMaxTranslationBytes) {
        throw FormatError("Inconsistent translation pack size");
    }
    return pack;
}

}  // namespace

std::string_view translationComponentName(TranslationComponent component) {
    return kComponentNames[static_cast<std::size_t>(component)];
}

TranslationData::TranslationData(std::int64_t bytes, std::string sha256) : m_bytes(bytes), m_sha256(std::move(sha256)) {
    if (bytes < 1 || bytes > kMaxTranslationBytes) throw ArgumentError("bytes");
    // Tests the member, because the parameter has already been moved from.
    if (!isDigest(m_sha256)) throw ArgumentError("sha256");
}

bool TranslationData::isDigest(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        // Capital letters are refused, since digests are compared as plain text with the lowercase
        // output of hexEncode.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

struct TranslationDataCheck::State {
    crypto::Sha256Stream hash;
};

TranslationDataCheck::TranslationDataCheck(const TranslationData& data)
    : m_data(data), m_remaining(data.bytes()), m_state(std::make_unique<State>()) {}

TranslationDataCheck::~TranslationDataCheck() = default;

void TranslationDataCheck::feed(ByteView chunk) {
    // Counted before hashing, so surplus bytes are refused early: with 100 expected, chunks of 60
    // and 50 leave -10 and throw.
    m_remaining -= static_cast<std::int64_t>(chunk.size());
    if (m_remaining < 0) throw TranslationDataMismatch();
    m_state->hash.update(chunk);
}

void TranslationDataCheck::finish() {
    // Input that ended early fails here, before any digest is computed.
    if (m_remaining != 0) throw TranslationDataMismatch();
    if (hexEncode(m_state->hash.finish()) != m_data.sha256()) throw TranslationDataMismatch();
}

// Throws TranslationWorkWithdrawn when the caller's check answers false and
// TranslationDataMismatch when size or digest is wrong. Chunks reach copy before the digest is
// known, so whatever copy has written counts as verified only once this task finishes without an
// exception.
QCoro::Task<void> TranslationData::verify(ByteStream& stream, Check isCurrent, Copy copy) const {
    const auto current = [&] {
        if (!isCurrent()) throw TranslationWorkWithdrawn();
    };
    // A failed check stops the source at once; a finished one has nothing left to stop.
    struct Cancel {
        ByteStream& stream;
        bool armed = true;
        ~Cancel() {
            if (armed) stream.cancel();
        }
    } cancel{stream};
    // Copied into the coroutine, so the expected size and digest do not depend on this object
    // during the waits.
    const TranslationData data = *this;
    TranslationDataCheck check(data);
    std::int64_t remaining = data.bytes();
    current();
    while (true) {
        auto chunk = co_await stream.next();
        // The caller may have withdrawn while the chunk was on its way, so the check comes before
        // the chunk is used.
        current();
        if (!chunk) break;
        remaining -= static_cast<std::int64_t>(chunk->size());
        if (remaining < 0) throw TranslationDataMismatch();
        check.feed(*chunk);
        if (copy) {
            current();
            co_await copy(*chunk);
        }
    }
    current();
    if (remaining != 0) throw TranslationDataMismatch();
    check.finish();
    current();
    // Disarmed last, so a withdrawal noticed by the final check still cancels the stream.
    cancel.armed = false;
}

std::string TranslationPack::id() const {
    return direction.source + "_" + direction.target + "_" + std::to_string(version);
}

std::string TranslationPack::fileName() const { return id() + ".uvxlang"; }

// Named by content, so a pack whose bytes change is fetched under a different name.
std::string TranslationPack::downloadFileName() const { return data.sha256() + ".uvxlang"; }

std::string TranslationPack::downloadUri(std::string_view host) const {
    return "https://" + std::string(host) + "/languages/" + downloadFileName();
}

// Returns false and changes nothing if the direction is already present, whatever the version.
bool TranslationCatalogue::add(TranslationPack pack) {
    if (m_byDirection.count(pack.direction)) return false;
    const auto index = m_packs.size();
    m_byDirection.emplace(pack.direction, index);
    m_byFileName.emplace(pack.fileName(), index);
    bool known = false;
    for (const auto& target : m_targets) known = known || target == pack.direction.target;
    if (!known) m_targets.push_back(pack.direction.target);
    // Moved in last because the lines above still read the pack. Its position is then the index
    // stored in both maps.
    m_packs.push_back(std::move(pack));
    return true;
}

TranslationCatalogue::TranslationCatalogue(std::vector<TranslationPack> packs) {
    for (auto& pack : packs) {
        // A repeated direction is a caller's mistake here, hence ArgumentError, while the same
        // thing in a manifest is a FormatError. An empty list is accepted here but not in a
        // manifest.
        if (!add(std::move(pack))) throw ArgumentError("packs");
    }
}

TranslationCatalogue TranslationCatalogue::fromManifest(std::string_view text) {
    const auto parsed = parseJson(text);
    const auto* entries = parsed.list();
    if (!entries || entries->empty()) throw FormatError("Invalid translation catalogue");
    TranslationCatalogue catalogue;
    for (const auto& entry : *entries) {
        if (!entry.isMap()) throw FormatError("Invalid translation pack descriptor");
        if (!catalogue.add(readPack(entry))) throw FormatError("Repeated translation direction");
    }
    return catalogue;
}

// The pointer leads into m_packs, so it must not be kept across an add, which can move the
// elements.
const TranslationPack* TranslationCatalogue::find(const TranslationDirection& direction) const {
    const auto found = m_byDirection.find(direction);
    return found == m_byDirection.end() ? nullptr : &m_packs[found->second];
}

// A direct pack wins over the pivot. With fr to en and en to de listed, fr to de gives those two
// in that order; if either leg is missing the result is empty.
std::optional<std::vector<TranslationPack>> TranslationCatalogue::route(const TranslationDirection& direction) const {
    if (direction.source == direction.target) return std::nullopt;
    if (const auto* direct = find(direction)) return std::vector<TranslationPack>{*direct};
    const std::string pivot(kTranslationPivot);
    const auto* first = find({direction.source, pivot});
    const auto* second = find({pivot, direction.target});
    if (first && second) return std::vector<TranslationPack>{*first, *second};
    return std::nullopt;
}

std::optional<TranslationPack> TranslationCatalogue::pack(const TranslationDirection& direction,
                                                          std::int64_t version) const {
    const auto* found = find(direction);
    if (!found || found->version != version) return std::nullopt;
    return *found;
}

std::optional<TranslationPack> TranslationCatalogue::packNamed(std::string_view fileName) const {
    const auto found = m_byFileName.find(fileName);
    if (found == m_byFileName.end()) return std::nullopt;
    return m_packs[found->second];
}

// The name finds the candidate, then size and digest must both match. A file that merely bears a
// pack's name is not accepted.
std::optional<TranslationPack> TranslationCatalogue::forAttachment(std::string_view fileName, std::int64_t bytes,
                                                                   std::string_view sha256) const {
    auto found = packNamed(fileName);
    if (!found || found->data.bytes() != bytes || found->data.sha256() != sha256) return std::nullopt;
    return found;
}

bool TranslationCatalogue::holds(const TranslationPack& candidate) const {
    const auto* own = find(candidate.direction);
    // Compares with the catalogue's own entry, so a pack with a listed direction but another
    // version is not held.
    return own && *own == candidate;
}

}  // namespace ulvox
