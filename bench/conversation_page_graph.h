// One encrypted history on disk holding a conversation of 10,000 messages
// between "me" and a peer, with the services the messages controller reads
// (repository, profile, digest, errors), for the benchmarks of the
// conversation screen and its paging. Made once per program: filling it is
// not what they measure.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app_bench_support.h"
#include "ulvoxen_app/errors/error_handler_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/messaging/repository/local_profile_source.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/messaging/webcrypto/webcrypto_encryption_service.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox::bench {

inline constexpr const char* kMe = "4f1c2a9e0b7d4c3a8e6f5b2d1c0a9f8e";
inline constexpr const char* kPeer = "9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d";
inline constexpr int kConversationSize = 10'000;

inline Bytes pageKey() {
    Bytes key(32);
    for (std::size_t index = 0; index < key.size(); ++index) key[index] = static_cast<std::uint8_t>(index * 7 + 1);
    return key;
}

// Texts, alternately sent and received; with mixed kinds every seventh is a
// file and every fiftieth an SOS.
inline Message pageMessage(int index, bool mixedKinds) {
    Message message;
    message.sent = index % 2 == 0;
    message.fromDeviceId = message.sent ? kMe : kPeer;
    message.toDeviceId = message.sent ? kPeer : kMe;
    message.fromDisplayName = "From";
    message.toDisplayName = "To";
    message.message = "Message number " + std::to_string(index) + ": on my way, meet at the north gate.";
    message.uniqueId = "page-" + std::to_string(index);
    message.dateTime = MessageTime(std::chrono::seconds(1'700'000'000 + index));
    message.status = MessageStatus::read;
    message.isRead = true;
    if (mixedKinds && index % 7 == 3) {
        message.fileName = "survey-" + std::to_string(index) + ".pdf";
        message.fileSize = 48'000 + index;
    }
    if (mixedKinds && index % 50 == 11) message.sos = true;
    return message;
}

struct PageInsertJob {
    MessageInsertContext context;
    bool mixedKinds = false;

    void operator()(SqlDatabase& database) const {
        SqlTransaction transaction(database);
        for (int index = 0; index < kConversationSize; ++index) {
            MessageRows::insertInJob(database, pageMessage(index, mixedKinds), context);
        }
        transaction.commit();
    }
};

class PageProfile final : public LocalProfileSource {
public:
    std::string localDeviceId() const override { return kMe; }
    std::string localNickname() const override { return "Me"; }
};

class PageDigest final : public WebCryptoEncryptionService {
public:
    std::string generateMessageHash(const std::string& text) const override { return "digest of " + text; }
};

struct PageGraph {
    std::filesystem::path folder;
    std::shared_ptr<DatabaseService> database;
    AppServices services;
    std::shared_ptr<MessageRepository> repository;

    // The history in a fresh folder named after `folderPrefix` under the
    // temporary directory, removed with the graph.
    PageGraph(const std::string& folderPrefix, bool mixedKinds) {
        std::string pattern = (std::filesystem::temp_directory_path() / (folderPrefix + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        folder = pattern;
        database = std::make_shared<DatabaseService>(
            encryptedHistoryOptions((folder / "history.db").string(), SecretBytes(pageKey())));
        runOnLoop(database->open());
        MessageInsertContext context;
        context.createdAt = database->messageCreationTimestamp();
        runOnLoop(database->run(PageInsertJob{context, mixedKinds}));
        services.registerService<DatabaseService>(database);
        services.registerService<ErrorHandlerService>(std::make_shared<ErrorHandlerService>(services));
        services.registerService<LocalProfileSource>(std::make_shared<PageProfile>());
        services.registerService<WebCryptoEncryptionService>(std::make_shared<PageDigest>());
        repository = services.registerService<MessageRepository>(std::make_shared<MessageRepository>(services));
    }
    ~PageGraph() {
        runOnLoop([](SharedResult<void> reset) -> QCoro::Task<void> { co_await reset; }(services.reset()));
        runOnLoop(database->closeAndWait());
        std::filesystem::remove_all(folder);
    }
};

}  // namespace ulvox::bench
