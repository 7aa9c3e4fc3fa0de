// An incoming hello's page state: the person's photo read once on request,
// the answer (accept or ignore), and the block with its report on this
// device. The page lives while the hello is present (pending, a wave to this
// user, its sender neither blocked nor hidden, sociable mode still the
// account's with an age band); it stays past that only while an answer runs
// or a report is still owed. Every retirement (route no longer current, the
// app leaving the foreground, presence lost, disposal) raises the
// generation, so a late photo falls away; an answer is sent only after the
// photo channel finished and every photo read closed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QCoroFwd>
#include <QString>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/peer_profile.h"

namespace ulvox {

class AppLocalizations;

// One read of the sender's photo.
class SociableWavePhotoRead {
public:
    virtual ~SociableWavePhotoRead();
    // The thumbnail's bytes; none when the sender has no photo.
    virtual QCoro::Task<std::optional<QByteArray>> request(std::function<bool()> stillWanted) = 0;
    virtual QCoro::Task<void> close() = 0;
};

// What the page reads and asks about its one hello.
class SociableIncomingPort {
public:
    virtual ~SociableIncomingPort();
    // The sociable runtime is current and the registered one.
    virtual bool account() = 0;
    // The hello may be shown: the account's, an age band, the request
    // pending, not blocked and not hidden.
    virtual bool present() = 0;
    // The application shell's foreground gate (no report: true).
    virtual bool foreground() = 0;
    virtual QString name() = 0;
    virtual std::string deviceId() = 0;
    virtual bool anonymous() = 0;
    virtual bool photoAvailable() = 0;
    virtual bool hasPhotoChannel() = 0;
    virtual std::shared_ptr<SociableWavePhotoRead> openPhoto(std::function<bool()> stillWanted) = 0;
    // Closes the photo admissions; nothing without a channel.
    virtual QCoro::Task<void> finishPhoto() = 0;
    // The request's actions; each answers whether the request reports that
    // it failed.
    virtual QCoro::Task<bool> accept() = 0;
    virtual QCoro::Task<bool> reject() = 0;
    virtual QCoro::Task<bool> block() = 0;
    virtual bool blocked() = 0;
    // The block list's add, then the community's report on this device.
    virtual QCoro::Task<void> blockLocally() = 0;
    virtual QCoro::Task<void> reportLocally(PeerProfile profile) = 0;
    // The block-and-report confirmation: yes, no, or none when dismissed.
    virtual QCoro::Task<std::optional<bool>> confirmBlock(bool anonymous) = 0;
    // Removes a confirmation still open.
    virtual void closeConfirmation() = 0;
    // The report was stored: the notice that offers "Show again".
    virtual void reported(PeerProfile profile) = 0;
    virtual void selectionFeedback() = 0;
};

class SociableIncomingState : public std::enable_shared_from_this<SociableIncomingState> {
public:
    SociableIncomingState(std::shared_ptr<SociableIncomingPort> port, const AppLocalizations& texts,
                          std::function<void()> changed, std::function<void()> close);
    ~SociableIncomingState();

    void setMounted(bool mounted);
    void setRouteCurrent(bool current);
    // Absent or resumed keeps it; anything else retires at once.
    void setResumed(bool resumed);
    // The runtime, its mode, the request, the block list or the community
    // lists changed: presence lost retires and closes.
    void dependenciesChanged();

    void showPhoto(std::uint64_t generation);
    void decide(std::uint64_t generation, bool accept);
    void confirmBlock(std::uint64_t generation);
    void retryReport(std::uint64_t generation);
    // Retires and waits for the page's work.
    QCoro::Task<void> dispose();

    bool account();
    bool present();
    bool foreground();
    bool photoAvailable();
    // The answer buttons are offered.
    bool actionable();
    bool retryOffered() const { return m_reported.has_value(); }
    std::uint64_t generation() const { return m_generation; }
    bool busy() const { return m_busy; }
    bool photoLoading() const { return m_photoLoading; }
    bool closing() const { return m_closing; }
    // Shown only while in the foreground and present.
    std::optional<QByteArray> photo();
    const QString& message() const { return m_message; }
    int photoReads() const { return m_photoReads; }

private:
    using Token = std::shared_ptr<const int>;

    void notify();
    void setMessage(const QString& message);
    void close();
    void retire();
    SharedResult<void> retirePhoto();
    bool same(std::uint64_t generation, const Token& token = {}) const;
    QCoro::Task<bool> quietPhoto(Token token);
    static QCoro::Task<void> photoSteps(std::shared_ptr<SociableIncomingState> self, std::uint64_t generation);
    static QCoro::Task<void> decideSteps(std::shared_ptr<SociableIncomingState> self, bool accept);
    static QCoro::Task<void> blockSteps(std::shared_ptr<SociableIncomingState> self);
    static QCoro::Task<bool> reportSteps(std::shared_ptr<SociableIncomingState> self);
    static QCoro::Task<void> retrySteps(std::shared_ptr<SociableIncomingState> self);
    static QCoro::Task<void> waitClosings(std::vector<SharedResult<void>> closings);

    std::shared_ptr<SociableIncomingPort> m_port;
    QString m_genericError;
    QString m_attachmentUnavailable;
    QString m_reportFailed;
    std::function<void()> m_changed;
    std::function<void()> m_close;
    bool m_mounted = true;
    bool m_routeCurrent = false;
    bool m_resumed = true;
    bool m_disposed = false;
    bool m_busy = false;
    bool m_photoLoading = false;
    bool m_closing = false;
    bool m_confirming = false;
    std::uint64_t m_generation = 0;
    Token m_token;
    QString m_message;
    std::optional<QByteArray> m_thumbnail;
    std::shared_ptr<SociableWavePhotoRead> m_consultation;
    std::vector<SharedResult<void>> m_closings;
    std::optional<PeerProfile> m_reported;
    int m_photoReads = 0;
    TaskOwner m_tasks;
};

}  // namespace ulvox
