// The records the public Bitchat room hands out and takes back: the binding
// of one discovery generation (what the generation lends the room), the
// port to the transport service, a page of public history, the local
// choices as the screens list them and the recovery of a closed room.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/bitchat/bitchat_frame.h"
#include "ulvox_protocol/bitchat/bitchat_ingress_diagnostics.h"
#include "ulvoxen_app/bitchat/media/prepared_bitchat_media.h"
#include "ulvoxen_app/bitchat/room/bitchat_public_ingress.h"
#include "ulvoxen_app/storage/sql/sql_value.h"

namespace ulvox {
class DatabaseService;
}

namespace ulvox::bitchat {

class BitchatHistoryStore;
class BitchatPersona;
class BitchatPublicChannel;
struct BitchatPersonaSnapshot;

// What the room asks of the transport service.
class BitchatRoomTransport {
public:
    virtual ~BitchatRoomTransport() = default;
    // The history database the transport service works on.
    virtual const DatabaseService* historyDatabase() const = 0;
    // The local device identifier the login controller holds now, or none.
    virtual std::optional<std::string> signedInAccount() const = 0;
    // One use of the external public ingress windows for the author (by
    // Noise fingerprint) and the link named by `source`; false when refused.
    virtual bool claimBitchatPublicIngress(const std::string& fingerprint, bool content,
                                           const std::string& source) = 0;
    // Runs `publish` under the public rate limit of the mesh while `current`
    // holds; fails with the limit's own error when refused.
    virtual QCoro::Task<void> publishBitchatPublic(std::function<bool()> current,
                                                   std::function<QCoro::Task<void>()> publish) = 0;
};

// What a discovery generation lends the room when it binds it, in the order
// attachRadio takes them.
struct BitchatRoomRadioParts {
    // The generation is current and visible: it may broadcast now.
    std::function<bool()> writable;
    std::shared_ptr<BitchatPublicChannel> channel;
    std::function<bool()> generationCurrent;
    std::shared_ptr<BitchatIngressDiagnostics> diagnostics;
    BitchatPublicIngress::PrivateKeys privateKeys;
    // The generation's store for its persona; records what the room sends.
    std::shared_ptr<BitchatHistoryStore> history;
    BitchatMediaOptimizer imagePreparer;
    std::shared_ptr<const BitchatPersonaSnapshot> snapshot;
    // The smallest largest Bitchat packet length over the generation's links.
    std::function<QCoro::Task<std::int64_t>()> readVoiceFrameBytes;
    std::shared_ptr<BitchatPersona> persona;
    BitchatMediaOptimizer voicePreparer;
    // Writes one public frame through the generation while `live` holds.
    std::function<QCoro::Task<void>(BitchatFrame frame, std::function<bool()> live)> writePublic;
};

struct BitchatRoomHistoryPage {
    // Rows of bitchat_public_messages, oldest first, filtered.
    std::vector<SqlRow> rows;
    // The sequence of the oldest row read before filtering: the bound of the
    // next older page.
    std::optional<std::int64_t> oldestSequence;
    // The unfiltered read held a whole page.
    bool more = false;
};

struct BitchatRoomChoice {
    bool blocked = false;
    bool muted = false;
    std::string nickname;
    bool operator==(const BitchatRoomChoice&) const = default;
};

// The unsaved author choices of a closed room, offered again by the next.
struct BitchatRoomRecovery {
    const DatabaseService* database = nullptr;
    std::string account;
    std::string persona;
    std::map<std::string, BitchatRoomChoice> choices;
};

struct BitchatLocalChoice {
    bool blocked = false;
    std::string fingerprint;
    std::string nickname;
    bool pending = false;
};

struct BitchatPendingLocalChoice {
    std::string fingerprint;
    std::string nickname;
};

// An author whose posts are hidden because its choice could not be read.
struct BitchatHiddenPerson {
    std::string author;
    bool blocked = false;
    std::string nickname;
    bool pending = false;
};

}  // namespace ulvox::bitchat
