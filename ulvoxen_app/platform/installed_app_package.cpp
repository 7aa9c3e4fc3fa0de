/*
 * Runs one sharing of the package: prepare() opens it on the native side and validates the
 * announcement, read() hands out Reader streams that fetch it in chunks, and close() ends the run.
 * Native calls go through request(), which adds the token and keeps each call in m_pending until
 * it is answered, so that close() can wait for it. Between steps current() asks the owner again
 * and sets m_retired for good once the answer is not true. prepare(), nativeClose() and close()
 * each keep a SharedResult, so repeated calls share one run of the work.
 */
#include "ulvoxen_app/platform/installed_app_package.h"

#include <algorithm>
#include <exception>
#include <regex>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/unicode_text.h"

namespace ulvox {

namespace {

// Lower-case hex only, 64 digits for 32 bytes; upper case is refused. The pattern is static so
// that it is compiled once.
const std::regex& digestPattern() {
    static const std::regex pattern("^[0-9a-f]{64}$");
    return pattern;
}

bool isDigestText(const Value& value) {
    const auto* text = value.text();
    return text != nullptr && std::regex_match(*text, digestPattern());
}

}  // namespace

// ---- PreparedAppPackage ----

PreparedAppPackage::PreparedAppPackage(std::string name, std::int64_t code, Bytes digest, Bytes certificate,
                                       std::int64_t size)
    : versionName(std::move(name)),
      versionCode(code),
      sha256(std::move(digest)),
      certificateSha256(std::move(certificate)),
      length(size) {
    // The checks read the members, since the constructor's parameters have been moved from by now.
    if (trimWhiteSpace(versionName).empty() || !isValidUtf8(versionName) || versionCode < 0 || length < 1)
        throw FormatError(kInvalidPreparedApplicationPackage);
    if (sha256.size() != 32 || certificateSha256.size() != 32) throw FormatError(kInvalidApplicationSha256);
}

std::string PreparedAppPackage::sha256Hex() const { return hexEncode(sha256); }
std::string PreparedAppPackage::certificateSha256Hex() const { return hexEncode(certificateSha256); }

// ---- one download ----

class InstalledAppPackage::Reader final : public LanByteStream {
public:
    Reader(std::shared_ptr<InstalledAppPackage> owner, std::int64_t length, std::string expected)
        : m_owner(std::move(owner)), m_length(length), m_expected(std::move(expected)) {}

    // m_offset moves only once a chunk has been accepted, so the caller has to await each chunk
    // before asking for the next. A package of 40000 bytes comes as 16384, 16384 and 7232 bytes,
    // and the fourth call answers none.
    QCoro::Task<std::optional<Bytes>> next() override {
        if (m_cancelled || m_offset >= m_length) co_return std::nullopt;
        try {
            if (m_offset == 0) m_owner->check();
            if (!m_owner->current()) throw StateError(kInstalledApplicationWithdrawn);
            const std::int64_t size = std::min(kAppPackageChunkBytes, m_length - m_offset);
            auto reading = m_owner->request("appPackageRead", ValueMap{{"offset", m_offset}, {"length", size}});
            const Value answer = co_await reading;
            // A cancel during the wait ends the stream quietly: the answer is dropped and the
            // owner is not retired.
            if (m_cancelled) co_return std::nullopt;
            if (!m_owner->current()) throw StateError(kInstalledApplicationWithdrawn);
            const Bytes* chunk = answer.bytes();
            // A short or long chunk is refused, because the next offset and the running digest
            // both count on exactly `size` bytes.
            if (chunk == nullptr || static_cast<std::int64_t>(chunk->size()) != size)
                throw FormatError(kInstalledApplicationReadChanged);
            m_digest.update(*chunk);
            m_offset += size;
            // Earlier chunks are already with the caller by now, so the thrown error is what tells
            // it that the download as a whole is bad.
            if (m_offset == m_length && hexEncode(m_digest.finish()) != m_expected)
                throw FormatError(kInstalledApplicationDigestChanged);
            co_return *chunk;
        } catch (...) {
            // Retiring the shared owner stops the other downloads of this run as well.
            m_owner->retire();
            throw;
        }
    }

    // Only sets the flag; a native call already under way still runs to its answer and stays in
    // the owner's m_pending until then.
    QCoro::Task<void> cancel() override {
        m_cancelled = true;
        co_return;
    }

private:
    std::shared_ptr<InstalledAppPackage> m_owner;
    std::int64_t m_length;
    std::string m_expected;
    std::int64_t m_offset = 0;
    crypto::Sha256Stream m_digest;
    bool m_cancelled = false;
};

// ---- the reader ----

InstalledAppPackage::InstalledAppPackage(MethodChannel channel, bool supported, std::function<bool()> ownerCurrent)
    : m_channel(std::move(channel)),
      m_supported(supported),
      m_owner(std::move(ownerCurrent)),
      m_token(base64UrlEncode(crypto::randomBytes(18), true)) {}

// The owner's check may itself lead back here. m_checking answers such a nested call with false
// instead of recursing. A check that throws counts as false.
bool InstalledAppPackage::current() {
    if (m_retired || m_checking) return false;
    m_checking = true;
    bool holds = false;
    try {
        holds = !m_owner || m_owner();
    } catch (...) {
        holds = false;
    }
    if (!holds) retire();
    m_checking = false;
    // Not `holds`: the owner's check may have called retire() itself and still returned true.
    return !m_retired;
}

void InstalledAppPackage::check() {
    if (!current()) throw StateError(kInstalledApplicationWithdrawn);
}

// Does not ask current(), so that "appPackageClose" can still be sent after retirement. `self`
// keeps the object alive across the wait, as m_pending is touched afterwards on success and on
// failure.
QCoro::Task<Value> InstalledAppPackage::request(std::string method, ValueMap arguments) {
    ValueMap call{{"token", m_token}};
    for (const auto& [key, value] : arguments) call.append(key, value);
    auto pending = std::make_shared<SharedResult<Value>>(
        SharedResult<Value>::fromTask(m_channel.invokeMethod(std::move(method), Value(std::move(call)))));
    m_pending.insert(pending);
    auto self = shared_from_this();
    try {
        Value answer = co_await *pending;
        self->m_pending.erase(pending);
        co_return answer;
    } catch (...) {
        self->m_pending.erase(pending);
        throw;
    }
}

QCoro::Task<std::optional<PreparedAppPackage>> InstalledAppPackage::prepare() {
    if (!m_prepare) {
        m_prepare = SharedResult<std::optional<PreparedAppPackage>>::fromTask(runPrepare());
    }
    // The local copy shares the outcome, so the wait does not lean on the member.
    const auto result = *m_prepare;
    co_return co_await result;
}

QCoro::Task<std::optional<PreparedAppPackage>> InstalledAppPackage::runPrepare() {
    auto self = shared_from_this();
    check();
    if (!m_supported) co_return std::nullopt;
    // Set before the call goes out, so that close() releases the native side even when opening
    // fails.
    m_opened = true;
    auto opening = request("appPackageOpen", {});
    const Value answer = co_await opening;
    check();
    if (answer.isNull()) {
        // No package to offer: the native side is released at once. nativeClose() is shared, so a
        // later close() does not send a second "appPackageClose".
        auto closing = nativeClose();
        co_await closing;
        check();
        co_return std::nullopt;
    }
    const ValueMap* map = answer.map();
    static const std::set<std::string> kKeys = {"versionName", "versionCode", "length", "sha256",
                                                "certificateSha256"};
    std::set<std::string> keys;
    if (map != nullptr)
        for (const auto& [key, value] : *map)
            if (key.isText()) keys.insert(key.asText());
    // Both tests are needed. Four known keys and one integer key pass the size test but leave four
    // entries in `keys`; five known keys and an integer key fill `keys` correctly but fail on the
    // size.
    if (map == nullptr || map->size() != kKeys.size() || keys != kKeys) throw FormatError(kInvalidInstalledApplicationMetadata);
    const Value& name = map->get("versionName");
    const Value& code = map->get("versionCode");
    const Value& length = map->get("length");
    if (!name.isText() || trimWhiteSpace(name.asText()).empty() || !code.isInteger() || code.asInteger() < 0 ||
        !length.isInteger() || length.asInteger() < 1 || !isDigestText(map->get("sha256")) ||
        !isDigestText(map->get("certificateSha256")))
        throw FormatError(kInvalidInstalledApplicationMetadata);
    check();
    // hexDecode can be dereferenced because isDigestText has accepted both texts. If the
    // constructor throws, m_package stays empty and read() gives nothing.
    m_package.emplace(name.asText(), code.asInteger(), *hexDecode(map->get("sha256").asText()),
                      *hexDecode(map->get("certificateSha256").asText()), length.asInteger());
    // A copy: the coroutine's return would move the kept package out.
    const std::optional<PreparedAppPackage> prepared = m_package;
    co_return prepared;
}

// Null until prepare() has produced a package. Each Reader has its own offset and digest and
// shares ownership of this object, so it may outlive the caller's pointer.
std::unique_ptr<LanByteStream> InstalledAppPackage::read() {
    if (!m_package || !current()) return nullptr;
    return std::make_unique<Reader>(shared_from_this(), m_package->length, m_package->sha256Hex());
}

QCoro::Task<void> InstalledAppPackage::nativeClose() {
    if (!m_nativeClose) {
        auto self = shared_from_this();
        // The owner is passed as a parameter, not captured: parameters are kept in the coroutine's
        // frame, while the lambda object is gone after this statement.
        m_nativeClose = SharedResult<void>::fromTask([](std::shared_ptr<InstalledAppPackage> owner) -> QCoro::Task<void> {
            auto closing = owner->request("appPackageClose", {});
            co_await closing;
        }(self));
    }
    const auto result = *m_nativeClose;
    co_await result;
}

QCoro::Task<void> InstalledAppPackage::close() {
    if (!m_close) m_close = SharedResult<void>::fromTask(runClose());
    const auto result = *m_close;
    co_await result;
}

QCoro::Task<void> InstalledAppPackage::runClose() {
    auto self = shared_from_this();
    // Retiring comes first, so that a prepare() or download still waiting stops at its next check
    // and starts no further reads.
    retire();
    std::exception_ptr nativeFailure;
    if (m_opened) {
        try {
            auto closing = nativeClose();
            co_await closing;
        } catch (...) {
            // Kept until the end, so that a failed release does not cut short the waiting below.
            nativeFailure = std::current_exception();
        }
    }
    if (m_prepare) {
        try {
            const auto preparing = *m_prepare;
            co_await preparing;
        } catch (...) {
        }
    }
    while (!m_pending.empty()) {
        // Copied because request() erases from m_pending while this loop waits. The outer loop
        // repeats for calls added meanwhile, and erasing an entry that is already gone does
        // nothing.
        const std::vector<std::shared_ptr<SharedResult<Value>>> now(m_pending.begin(), m_pending.end());
        for (const auto& pending : now) {
            try {
                const SharedResult<Value> call = *pending;
                co_await call;
            } catch (...) {
            }
            m_pending.erase(pending);
        }
    }
    if (nativeFailure) std::rethrow_exception(nativeFailure);
}

}  // namespace ulvox
