// AreaVoiceTransfer: moves public voice clips between neighbours, one hop at
// a time. As a downloader it fetches the clips the area voice service wants,
// at most two at once, querying one neighbour and link after another; as a
// holder it answers queries with offers of the blocks it holds (of complete
// and of partly fetched clips alike) and requests with those blocks, within
// limits per route. Every control leaves through one send queue, which holds
// block sends over low-bandwidth routes to a byte budget (a token bucket of
// 6000 bytes per second, 12000 bytes deep); controls without data are never
// held back. Its blocks are read and written through a narrow files port.
//
// Everything runs on the one event loop; every step checks again, after each
// wait, that its download, its link and its offer are still the registered
// ones.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/area/area_post.h"
#include "ulvox_transport/area/area_voice_block_proof.h"
#include "ulvox_transport/area/area_voice_control.h"
#include "ulvox_transport/area/area_voice_pull.h"

namespace ulvox {

namespace test {
class AreaVoiceTransferProbe;
}

// The store as the transfer reaches it, per post.
class AreaVoiceFiles {
public:
    virtual ~AreaVoiceFiles() = default;
    // The blocks held; with `prepare`, the clip is admitted to the store
    // and its incoming file made ready first.
    virtual QCoro::Task<FileChunkInventory> inventory(AreaPost post, std::function<bool()> check, bool prepare) = 0;
    // Writes the proof's block (guarded by the proof's current()) and gives
    // the blocks held afterwards.
    virtual QCoro::Task<FileChunkInventory> persist(AreaPost post, AreaVoiceBlockProof proof) = 0;
    // Assembles and checks the clip: true when this call completed it.
    virtual QCoro::Task<bool> complete(AreaPost post, std::function<bool()> check) = 0;
    // One stored block, or none.
    virtual QCoro::Task<std::optional<Bytes>> readBlock(AreaPost post, std::int64_t offset) = 0;
};

struct AreaVoiceTransferInputs {
    std::shared_ptr<AreaVoiceFiles> files;
    // The area voice links available now.
    std::function<std::vector<AreaVoiceLink>()> links;
    // The post with that id as the service knows it.
    std::function<std::optional<AreaPost>(const std::string& postId)> post;
    // Whether the service allows the voice of the post.
    std::function<bool(const AreaPost& post)> allowed;
    std::function<ProtocolTime()> now;
    // Every failure of the transfer's own work; its own failures are ignored.
    std::function<void(std::exception_ptr error)> error;
    // A download ended because its clip failed its final check (its digest,
    // or not a clip at all): the one who asked for it stops waiting.
    std::function<void(const std::string& postId, std::exception_ptr error)> abandoned;
    // Secure random bytes; by default the system's source.
    std::function<Bytes(std::size_t count)> random;
};

class AreaVoiceTransfer : public std::enable_shared_from_this<AreaVoiceTransfer> {
public:
    static constexpr std::chrono::seconds kRequery{20};
    static constexpr std::size_t kMaximumDownloads = 2;
    static constexpr std::chrono::seconds kOfferLifetime{20};
    static constexpr std::chrono::seconds kQueryWindow{60};
    static constexpr std::size_t kQueriesPerRoute = 8;
    static constexpr std::size_t kOffersPerRoute = 2;
    static constexpr std::size_t kMaximumOffers = 8;
    static constexpr std::size_t kMaximumQueue = 128;
    static constexpr double kBudgetBytes = 12000;
    static constexpr double kBudgetBytesPerSecond = 6000;

    static constexpr const char* kDownloadUnavailable = "Public voice download unavailable";
    static constexpr const char* kDownloadCapacity = "Public voice download capacity reached";
    static constexpr const char* kQueueFull = "Public voice queue full";

    explicit AreaVoiceTransfer(AreaVoiceTransferInputs inputs);
    ~AreaVoiceTransfer();
    AreaVoiceTransfer(const AreaVoiceTransfer&) = delete;
    AreaVoiceTransfer& operator=(const AreaVoiceTransfer&) = delete;

    // Completes once the first query step is done. StateError
    // kDownloadUnavailable or kDownloadCapacity.
    QCoro::Task<void> download(AreaPost post, std::function<bool()> wanted);
    // Ends the download; its queued queries and requests go.
    void cancel(const std::string& postId);
    // As cancel, and every offer and queued control of the post goes.
    void retire(const std::string& postId);
    void retireAll();
    // Once a second: expired offers and unused budgets go, stalled
    // downloads query again, the queue is pumped.
    QCoro::Task<void> tick();
    // A control a peer sent over the link.
    QCoro::Task<void> receive(AreaVoiceLink link, AreaVoiceControl control);
    // Once; completes when every running operation has ended.
    QCoro::Task<void> close();
    bool closed() const { return m_closed; }

    // For tests and the benchmark: what is held now.
    std::size_t downloadCount() const { return m_downloads.size(); }
    std::size_t offerCount() const { return m_offers.size(); }
    std::size_t queuedCount() const { return m_queue.size(); }
    std::size_t budgetCount() const { return m_budgets.size(); }
    bool downloading(const std::string& postId) const;

private:
    // Queues controls as the transfer's own steps do.
    friend class test::AreaVoiceTransferProbe;

    struct Download {
        AreaPost post;
        std::function<bool()> wanted;
        std::shared_ptr<AreaVoicePull> pull;
        std::optional<AreaVoiceLink> link;
        ProtocolTime lastActivity;
        std::int64_t rotation = 0;
        bool querying = false;
        bool finishing = false;
    };
    struct Offer {
        AreaVoiceLink link;
        AreaVoiceControl control;
        AreaPost post;
        ProtocolTime expires;
        bool busy = false;
    };
    struct Send {
        AreaVoiceLink link;
        AreaVoiceControl control;
        std::function<bool()> wanted;
    };
    struct Budget {
        std::shared_ptr<const void> route;
        ProtocolTime refilledAt;
        double bytes = kBudgetBytes;
        std::deque<ProtocolTime> queries;
    };
    using OfferKey = std::tuple<const void*, std::string, std::string>;

    bool usable(const AreaPost& post) const;
    bool downloadCheck(const std::shared_ptr<Download>& download) const;
    std::function<bool()> downloadWanted(const std::shared_ptr<Download>& download) const;
    std::shared_ptr<Download> findDownload(const std::string& postId) const;
    bool linkCheck(const AreaVoiceLink& link) const;
    std::function<bool()> linkWanted(const AreaVoiceLink& link) const;
    bool offerCurrent(const OfferKey& key, const std::shared_ptr<Offer>& offer) const;
    bool offerRoomFor(const OfferKey& key, const AreaVoiceLink& link) const;
    Budget& budget(const AreaVoiceLink& link);
    void refill(Budget& budget);
    std::string nonce();

    void queue(AreaVoiceLink link, AreaVoiceControl control, std::function<bool()> wanted);
    void pump();
    QCoro::Task<void> sendLoop();
    void dropQueued(const std::string& postId, bool everything);

    QCoro::Task<void> query(std::shared_ptr<Download> download);
    QCoro::Task<void> finish(std::shared_ptr<Download> download);
    QCoro::Task<void> receiveSteps(AreaVoiceLink link, AreaVoiceControl control);
    QCoro::Task<void> answerQuery(AreaVoiceLink link, AreaVoiceControl control, AreaPost post);
    QCoro::Task<void> takeOffer(AreaVoiceLink link, AreaVoiceControl control, AreaPost post);
    QCoro::Task<void> answerRequest(AreaVoiceLink link, AreaVoiceControl control, AreaPost post);
    QCoro::Task<void> takeBlock(AreaVoiceLink link, AreaVoiceControl control, AreaPost post);
    QCoro::Task<void> tickSteps();
    QCoro::Task<void> closeSteps();
    // Runs the work as an owned operation: a failure also reaches the error
    // callback, and the caller gets the outcome.
    QCoro::Task<void> own(QCoro::Task<void> work, const char* label);
    void report(std::exception_ptr error) const;

    AreaVoiceTransferInputs m_inputs;
    std::vector<std::shared_ptr<Download>> m_downloads;
    std::map<OfferKey, std::shared_ptr<Offer>> m_offers;
    std::deque<Send> m_queue;
    std::uint64_t m_sequence = 0;
    std::map<const void*, Budget> m_budgets;
    bool m_pumping = false;
    bool m_closed = false;
    std::optional<SharedResult<void>> m_closing;
    // Last: destroyed first.
    TaskOwner m_tasks;
};

}  // namespace ulvox
