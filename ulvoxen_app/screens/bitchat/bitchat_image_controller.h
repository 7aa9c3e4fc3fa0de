// BitchatImageController: the work behind the one full-screen Bitchat photo
// page, in one of two forms. The sending form picks a file, prepares it as a
// JPEG that fits the current link's Bitchat media budget, shows it and hands
// it to the sender; the viewing form loads a stored photo only when asked,
// shows it, reports when it was really displayed and saves it on request.
//
// Every step is single-flight and bound to tokens, so nothing lands after
// the page was covered, the application went to the background, the opener
// stopped being current or an erasure of all private history began. A photo
// is held in memory only while the page is visible.
//
// The opener's factory gives everything: the classes below are its ports
// onto the conversation (private or public room) the page was opened from.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/bitchat/bitchat_media.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/bitchat/media/prepared_bitchat_media.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"

namespace ulvox {

class AttachmentSource;
class MessageHistoryGuards;

using BitchatImageCheck = std::function<bool()>;
using BitchatImageToken = std::shared_ptr<SocialProfileAction>;

inline constexpr const char* kBitchatImagePurposeRequired = "One original receive or send purpose required";
inline constexpr const char* kBitchatImageUnavailable = "Original photo unavailable";
inline constexpr const char* kBitchatImageNotAdmitted = "Original photo was not admitted";
inline constexpr const char* kBitchatImageTooLargeToShow = "Original photo too large to show";

// A received photo is decoded in full only up to this many pixels a side
// (and this many in all): the clip's bytes are bounded, its header's
// dimensions are the peer's word.
inline constexpr std::int64_t kBitchatViewMaximumSide = 4096;
inline constexpr std::int64_t kBitchatViewMaximumPixels = 4096LL * 2048LL;

// The opener's ports both forms take.
class BitchatImageOpener {
public:
    virtual ~BitchatImageOpener() = default;

    // Saves the shown photo; true when saved. The sending forms answer false.
    virtual QCoro::Task<bool> saveClip(bitchat::BitchatImageClip clip, BitchatImageCheck current) = 0;
    // The opening screen's currency.
    virtual bool ownerCurrent() = 0;
};

// The viewing form's ports.
class BitchatImageViewingOpener : public BitchatImageOpener {
public:
    // Reads the stored photo while `current` holds; none when it is gone.
    virtual QCoro::Task<std::optional<bitchat::BitchatImageClip>> load(BitchatImageCheck current) = 0;
    // Reports that the photo was displayed (read marking); called only when
    // the viewing settings ask for it.
    virtual QCoro::Task<void> onDisplayed(BitchatImageCheck displayed) = 0;
};

struct BitchatImageViewing {
    // Whether the opener is told when the photo was displayed.
    bool reportsDisplay = false;
};

// The sending form's ports.
class BitchatImageSendingOpener : public BitchatImageOpener {
public:
    // Lets the user pick one photo; none when the pick was cancelled.
    virtual QCoro::Task<std::shared_ptr<const AttachmentSource>> pick() = 0;
    // The largest frame of the current link.
    virtual QCoro::Task<std::int64_t> readMaximumFrameBytes() = 0;
    // Hands the photo to the sender; false when it was not admitted.
    virtual QCoro::Task<bool> admit(std::shared_ptr<bitchat::PreparedBitchatImage> image,
                                    BitchatImageToken gesture) = 0;
};

struct BitchatImageSending {
    // The media optimisation service's preparation of the picked file.
    bitchat::BitchatMediaOptimizer preparer;
    std::string fileName;
    bool isPublic = false;
};

class BitchatImageController : public AppLifecycle {
    Q_OBJECT
public:
    // ArgumentError kBitchatImagePurposeRequired without the opener or the
    // guards, or when sending without a preparer or a file name.
    BitchatImageController(std::shared_ptr<BitchatImageViewingOpener> opener,
                           std::shared_ptr<MessageHistoryGuards> guards, BitchatImageViewing viewing = {});
    BitchatImageController(std::shared_ptr<BitchatImageSendingOpener> opener,
                           std::shared_ptr<MessageHistoryGuards> guards, BitchatImageSending sending);
    ~BitchatImageController() override;

    void onInit() override;
    // Once; later calls answer the same closing.
    QCoro::Task<void> onClose() override;

    bool sendingForm() const { return m_sender != nullptr; }
    bool isPublic() const { return m_sending.isPublic; }

    // The page: visible, and present (current, or only covered by a
    // file-replacement dialog).
    void context(bool visible, bool present);
    // The owner's currency may have changed.
    void refresh() { sync(); }

    // Each completes when its work ended; a refused call completes at once.
    SharedResult<void> reveal(BitchatImageToken gesture);
    SharedResult<void> save(BitchatImageToken gesture);
    SharedResult<void> send(BitchatImageToken gesture);
    // A display report of the shown photo while `visible` holds (viewing
    // form only); completes when it ended.
    SharedResult<void> displayed(BitchatImageCheck visible);

    bool active() const;
    bool working() const { return m_inFlight.has_value(); }
    bool canReveal() const;
    bool canSave() const;
    bool canSend() const;
    // The photo while active.
    const bitchat::BitchatImageClip* clip() const;
    bool revealing() const { return m_revealing; }
    bool saving() const { return m_saving; }
    bool saved() const { return m_saved; }
    bool sent() const { return m_sent; }
    std::exception_ptr failure() const { return m_failure; }
    // The shown photo's token (for the page's gesture bookkeeping).
    const BitchatImageToken& clipToken() const { return m_clipToken; }

private:
    using Body = std::function<QCoro::Task<void>(int generation)>;

    void requireForm();
    bool data() const;
    bool current(int generation) const { return m_generation == generation && active(); }
    // Holds while the work of that generation may still land (visibility
    // not required: a system picker in front does not cancel it).
    BitchatImageCheck workCheck(int generation) const;
    void sync();
    void hide();
    void syncPicker();
    void retireSave();
    QCoro::Task<bool> resumePicker(int generation, BitchatImageToken token);
    SharedResult<void> work(Body body);
    QCoro::Task<void> runWork(Body body, int generation, std::uint64_t id, SharedResult<void> done);
    QCoro::Task<void> revealBody(int generation, BitchatImageToken gesture);
    QCoro::Task<void> revealSending(int generation, BitchatImageToken work);
    QCoro::Task<void> revealViewing(int generation, BitchatImageToken gesture);
    QCoro::Task<void> saveBody(int generation, BitchatImageToken gesture);
    QCoro::Task<void> sendBody(int generation, BitchatImageToken gesture);
    QCoro::Task<void> report(BitchatImageToken token, BitchatImageCheck check, SharedResult<void> done);
    QCoro::Task<void> drain();
    QCoro::Task<void> duringErasure(bool allPrivate, std::function<QCoro::Task<void>()> next);
    QCoro::Task<void> close();

    // The form's opener as the ports both forms take.
    std::shared_ptr<BitchatImageOpener> m_opener;
    // Exactly one of the two is set.
    std::shared_ptr<BitchatImageViewingOpener> m_viewer;
    std::shared_ptr<BitchatImageSendingOpener> m_sender;
    BitchatImageViewing m_viewing;
    BitchatImageSending m_sending;
    std::shared_ptr<MessageHistoryGuards> m_guards;
    BitchatImageToken m_owner;

    bool m_onScreen = false;
    bool m_routePresent = false;
    bool m_wasActive = false;
    bool m_closed = false;
    bool m_syncing = false;
    int m_generation = 0;
    int m_erasures = 0;
    bool m_revealing = false;
    bool m_saving = false;
    bool m_saved = false;
    bool m_sent = false;
    std::exception_ptr m_failure;
    std::optional<SharedResult<void>> m_inFlight;
    std::uint64_t m_inFlightId = 0;
    std::uint64_t m_nextWork = 1;
    std::map<std::uint64_t, SharedResult<void>> m_reports;
    std::uint64_t m_nextReport = 1;
    std::shared_ptr<bitchat::PreparedBitchatImage> m_prepared;
    std::optional<bitchat::BitchatImageClip> m_clip;
    // Raised whenever another photo is held.
    std::uint64_t m_clipSerial = 0;
    BitchatImageToken m_clipToken;
    BitchatImageToken m_holdToken;
    BitchatImageToken m_saveToken;
    BitchatImageToken m_reportedToken;
    BitchatImageToken m_pickerToken;
    std::optional<SharedResult<void>> m_pickerWaiter;
    std::function<void()> m_removeGuard;
    QMetaObject::Connection m_guardEvents;
    std::optional<SharedResult<void>> m_closing;
    // Last: destroyed first.
    TaskOwner m_tasks;
};

// The text the page shows for a failure of the controller's work.
enum class BitchatImageFailureKind { tooLarge, other };
BitchatImageFailureKind bitchatImageFailureKind(const std::exception_ptr& failure);

}  // namespace ulvox
