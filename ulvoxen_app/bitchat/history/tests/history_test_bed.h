// The bed of the Bitchat history tests: an encrypted history in a temporary
// folder with a settable protocol clock, a store of one account and persona
// whose owner the test switches, and raw access to the tables between
// operations.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <cstdint>
#include <memory>
#include <string>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "test_support/vectors.h"
#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"
#include "ulvoxen_app/bitchat/media/prepared_bitchat_media.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"

namespace ulvox::bitchat::history_testing {

inline const std::string kAccount = "account-1";
inline const std::string kPersona = "0123456789abcdef";
inline const std::string kOtherPersona = "fedcba9876543210";
inline const std::string kPeer = std::string(64, 'b');
inline const std::string kAuthor = "1111222233334444";
// 2026-01-01T00:00:00Z in milliseconds.
inline constexpr std::int64_t kStart = 1'767'225'600'000;

// Pads the decimal digits of n with zeros to 64 characters: 1 gives 63 zeros and "1". Different
// numbers give different identifiers; n must not be negative, as a minus sign is no hex digit.
inline std::string hex64(int n) {
    std::string text = std::to_string(n);
    return std::string(64 - text.size(), '0') + text;
}

// A picture GStreamer made (testdata/bitchat_media, README there).
inline Bytes readPicture(const std::string& name) {
    const std::string path = std::string(ULVOX_VECTORS_DIR) + "/../bitchat_media/" + name;
    std::ifstream in(path, std::ios::binary);
    // Throws instead of returning empty bytes, so a missing file shows up as such and not as a
    // failed preparation.
    if (!in) throw std::runtime_error("missing picture " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An MP4 grown to `length` bytes by a free box at its end, which the
// inspection skips.
inline Bytes paddedVoice(std::size_t length) {
    // `length` must exceed the clip by at least the 8 bytes of a box header, since the subtraction
    // is unsigned. The box size counts its own header and is written big-endian: a clip of 4,000
    // bytes grown to 524,288 needs a box of 520,288, written as 00 07 F0 60, then "free" and
    // 520,280 zeros.
    Bytes clip = test::readAacClip("mono_16000_16_frames.m4a");
    const std::size_t box = length - clip.size();
    clip.push_back(static_cast<std::uint8_t>(box >> 24));
    clip.push_back(static_cast<std::uint8_t>(box >> 16));
    clip.push_back(static_cast<std::uint8_t>(box >> 8));
    clip.push_back(static_cast<std::uint8_t>(box));
    for (const char letter : std::string("free")) clip.push_back(static_cast<std::uint8_t>(letter));
    clip.resize(length, 0);
    return clip;
}

// The optimization step of the tests: hands back the given bytes.
inline QCoro::Task<std::shared_ptr<const AttachmentSource>> optimized(Bytes bytes) {
    co_return std::make_shared<NamedMemoryFile>(std::move(bytes), "prepared");
}

inline BitchatMediaOptimizer returning(Bytes bytes) {
    // Ignores the source and the purpose it is given and copies the captured bytes on each call,
    // so one optimizer can be run repeatedly.
    return [bytes](std::shared_ptr<const AttachmentSource>, AttachmentPurpose) { return optimized(bytes); };
}

// Runs the real preparation to its end and returns the finished image. The picked source is a
// single byte because the optimizer never looks at it; `bytes` is what gets prepared. Pass a
// purpose of your own to control when it stops granting.
inline std::shared_ptr<PreparedBitchatImage> preparedImage(Bytes bytes, std::string name = "img_test.jpg",
                                                           std::function<bool()> purpose = [] { return true; }) {
    auto source = std::make_shared<NamedMemoryFile>(Bytes{1}, "picked");
    return test::runTask(PreparedBitchatImage::prepare(std::move(purpose), std::move(name),
                                                       returning(std::move(bytes)), source));
}

inline std::shared_ptr<PreparedBitchatVoice> preparedVoice(Bytes bytes, std::string name = "voice_test.m4a",
                                                           std::function<bool()> purpose = [] { return true; }) {
    auto source = std::make_shared<NamedMemoryFile>(Bytes{1}, "picked");
    return test::runTask(PreparedBitchatVoice::prepare(std::move(purpose), std::move(name),
                                                       returning(std::move(bytes)), source));
}

// The constructor opens the database and the destructor closes each store before the service,
// because the stores work on the service they were given by reference.
class HistoryBed : public ::testing::Test {
protected:
    HistoryBed() {
        // Both clocks read m_nowMs at every call, converted from milliseconds to microseconds, so
        // a test moves time simply by changing the field.
        m_service = std::make_unique<DatabaseService>(
            encryptedHistoryOptions((m_folder.path() / "history.db").string(), SecretBytes(Bytes(32, 4))),
            [this] { return ProtocolTime(std::chrono::microseconds(m_nowMs * 1000)); },
            [this] { return ProtocolTime(std::chrono::microseconds(m_nowMs * 1000)); });
        test::runTask(m_service->open());
    }
    ~HistoryBed() override {
        for (auto& store : m_stores) test::runTask(test::awaitResult(store->close()));
        test::runTask(m_service->closeAndWait());
    }

    // Each call makes another store on the same database. The reference stays valid when further
    // stores are added, since the vector moves the pointers and not the stores.
    BitchatHistoryStore& store(const std::string& persona = kPersona) {
        m_stores.push_back(std::make_unique<BitchatHistoryStore>(
            kAccount, [owner = m_owner] { return *owner; }, *m_service, persona));
        return *m_stores.back();
    }

    template <typename T>
    T await(SharedResult<T> result) {
        return test::runTask(test::awaitResult(std::move(result)));
    }

    // Reads the first column of the first row, so it also serves for a single value such as a
    // state. The query must yield a row, which a bare count(*) does even on an empty table.
    std::int64_t count(const std::string& sql) {
        auto statement = m_service->database().prepare(sql);
        statement.step();
        return statement.integer(0);
    }
    void execute(const std::string& sql) { m_service->database().execute(sql); }
    // Rows written by hand in one transaction: one sync, not one per row.
    template <typename Write>
    void inOneTransaction(Write&& write) {
        execute("BEGIN");
        write();
        execute("COMMIT");
    }

    // One outgoing row written by hand.
    void outgoing(const std::string& persona, const std::string& peer, const std::string& id, std::int64_t state,
                  std::int64_t attempts = 0, std::int64_t queuedAt = kStart, std::int64_t kind = 0) {
        // Kind 0 gets a text body such as "text w0", other kinds an empty one like recorded media.
        // Only the message row is written, without a bitchat_media row, and queuedAt fills both
        // recorded_at and queued_at.
        m_service->database()
            .prepare(
                "INSERT INTO bitchat_private_messages (account, persona, noise, message_id, outgoing, body, "
                "recorded_at, queued_at, attempts, state, message_type) VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6, ?6, ?7, "
                "?8, ?9)")
            .bindAll(kAccount, persona, peer, id, kind == 0 ? std::string("text ") + id : std::string(), queuedAt,
                     attempts, state, kind)
            .run();
    }

    static BitchatHistoryPurpose always() {
        return [] { return true; };
    }

    // Members are destroyed in reverse order, so the folder outlasts the service whose database
    // file it holds.
    test::TemporaryFolder m_folder;
    std::int64_t m_nowMs = kStart;
    std::unique_ptr<DatabaseService> m_service;
    // Shared by all stores of the bed: setting it to false withdraws the owner from those already
    // made too.
    std::shared_ptr<bool> m_owner = std::make_shared<bool>(true);
    std::vector<std::unique_ptr<BitchatHistoryStore>> m_stores;
};

// The refusal an awaited operation failed with; ADD_FAILURE for any other end.
template <typename T>
std::pair<std::string, std::string> refusalOf(SharedResult<T> result) {
    // Returns the step and the refusal, in that order. ADD_FAILURE does not end the test, so any
    // other outcome falls through to a pair of empty strings.
    try {
        test::runTask(test::awaitResult(std::move(result)));
        ADD_FAILURE() << "expected BitchatHistoryRetired";
    } catch (const BitchatHistoryRetired& retired) {
        return {retired.step(), retired.refusal()};
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected error: " << error.what();
    }
    return {};
}

}  // namespace ulvox::bitchat::history_testing
