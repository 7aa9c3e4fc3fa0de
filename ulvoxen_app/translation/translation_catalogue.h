// The language packs this build knows, read once from the manifest asset:
// their directions, versions, sizes and digests, the routes between two
// languages (direct, or through English), the names packs travel under, and
// the size-and-digest descriptor every byte of a pack is checked against.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

class ByteStream;

// The pivot of two-pack routes.
inline constexpr std::string_view kTranslationPivot = "en";
// The whole of a pack, and of its members unpacked, is at most 64 MiB.
inline constexpr std::int64_t kMaxTranslationBytes = 67'108'864;
inline constexpr std::int64_t kMaxTranslationPackVersion = 9'999'999'999;
// The pack server's host when the build names none: a reserved example name.
inline constexpr std::string_view kDefaultTranslationPackHost = "packs.example.org";

// In the order of the engine's component numbers.
enum class TranslationComponent { model = 0, shortlist = 1, sourceVocabulary = 2, targetVocabulary = 3 };
std::string_view translationComponentName(TranslationComponent component);

struct TranslationDirection {
    std::string source;
    std::string target;
    bool operator==(const TranslationDirection&) const = default;
    auto operator<=>(const TranslationDirection&) const = default;
};

// The running check of bytes against a descriptor, for callers that read
// synchronously (the engine's worker). feed refuses the first byte beyond the
// declared length before the caller uses it.
class TranslationDataCheck;

// The exact length and lower-case SHA-256 of a byte sequence.
class TranslationData {
public:
    // An empty descriptor that no bytes match (a placeholder for screens
    // that fill it later).
    TranslationData() = default;
    // ArgumentError unless bytes is 1 to 64 MiB and sha256 64 lower-case hex digits.
    TranslationData(std::int64_t bytes, std::string sha256);
    static bool isDigest(std::string_view text);

    std::int64_t bytes() const { return m_bytes; }
    const std::string& sha256() const { return m_sha256; }

    using Check = std::function<bool()>;
    using Copy = std::function<QCoro::Task<void>(const Bytes& chunk)>;
    // Completes when the stream is exactly these bytes. TranslationWorkWithdrawn
    // once isCurrent says no, TranslationDataMismatch at the first byte too many
    // (before it is copied), a short end or another digest. The stream is
    // cancelled when the check fails.
    QCoro::Task<void> verify(ByteStream& stream, Check isCurrent, Copy copy = {}) const;

    bool operator==(const TranslationData&) const = default;

private:
    std::int64_t m_bytes = 0;
    std::string m_sha256;
};

class TranslationDataCheck {
public:
    explicit TranslationDataCheck(const TranslationData& data);
    ~TranslationDataCheck();
    TranslationDataCheck(const TranslationDataCheck&) = delete;
    TranslationDataCheck& operator=(const TranslationDataCheck&) = delete;

    // TranslationDataMismatch when the chunk goes beyond the declared length.
    void feed(ByteView chunk);
    // TranslationDataMismatch unless the length and digest are exact.
    void finish();

private:
    struct State;
    const TranslationData& m_data;
    std::int64_t m_remaining;
    std::unique_ptr<State> m_state;
};

struct TranslationMember {
    TranslationComponent component = TranslationComponent::model;
    std::int64_t compressedBytes = 0;
    TranslationData data;
    bool operator==(const TranslationMember&) const = default;
};

struct TranslationPack {
    TranslationDirection direction;
    std::int64_t version = 0;
    TranslationData data;
    // model, shortlist, sourceVocabulary and, when present, targetVocabulary.
    std::vector<TranslationMember> members;

    // source_target_version, such as fr_en_3.
    std::string id() const;
    // The name a pack is installed and exchanged under: the id and ".uvxlang".
    std::string fileName() const;
    // The digest and ".uvxlang".
    std::string downloadFileName() const;
    // https://host/languages/ and the download file name.
    std::string downloadUri(std::string_view host = kDefaultTranslationPackHost) const;

    bool operator==(const TranslationPack&) const = default;
};

class TranslationCatalogue {
public:
    TranslationCatalogue() = default;
    // ArgumentError "packs" when two packs share a direction.
    explicit TranslationCatalogue(std::vector<TranslationPack> packs);
    // FormatError with the manifest's messages; one bad pack refuses it whole.
    static TranslationCatalogue fromManifest(std::string_view text);

    // In manifest order.
    const std::vector<TranslationPack>& packs() const { return m_packs; }
    // Target tags in manifest order, each once.
    const std::vector<std::string>& targetLanguages() const { return m_targets; }

    // The direct pack, else source to "en" and "en" to target; nothing for
    // the same language or when neither exists.
    std::optional<std::vector<TranslationPack>> route(const TranslationDirection& direction) const;
    // The pack of that direction when its version is exactly this one.
    std::optional<TranslationPack> pack(const TranslationDirection& direction, std::int64_t version) const;
    std::optional<TranslationPack> packNamed(std::string_view fileName) const;
    // The pack of that file name with exactly this length and digest.
    std::optional<TranslationPack> forAttachment(std::string_view fileName, std::int64_t bytes,
                                                 std::string_view sha256) const;
    // The very pack the catalogue holds for the pack's direction and version.
    bool holds(const TranslationPack& pack) const;

private:
    bool add(TranslationPack pack);
    const TranslationPack* find(const TranslationDirection& direction) const;

    std::vector<TranslationPack> m_packs;
    std::map<TranslationDirection, std::size_t> m_byDirection;
    std::map<std::string, std::size_t, std::less<>> m_byFileName;
    std::vector<std::string> m_targets;
};

}  // namespace ulvox
