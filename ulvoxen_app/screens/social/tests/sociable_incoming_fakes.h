// A scripted incoming hello: every step the page takes is logged; photo
// reads, answers and the confirmation wait on results the test completes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/screens/social/sociable_incoming.h"

namespace ulvox::social_test {

// Stands in for the incoming hello so a test can hold, answer or fail one step at a time. The port
// keeps the flags a test sets and one ordered log, steps, which its photo reads also write to.
// Calls that wait leave their mark first and then suspend on a shared result, so a test can see a
// step while it still hangs and complete the result when the page should move on.
class ScriptedIncomingPort;

class ScriptedRead final : public SociableWavePhotoRead {
public:
    // The reference does not own the port. The port holds its reads in a vector, so it has to
    // outlive any read still in use.
    explicit ScriptedRead(ScriptedIncomingPort& port) : m_port(port) {}
    QCoro::Task<std::optional<QByteArray>> request(std::function<bool()>) override;
    QCoro::Task<void> close() override;
    SharedResult<std::optional<QByteArray>> answer;

private:
    ScriptedIncomingPort& m_port;
};

class ScriptedIncomingPort final : public SociableIncomingPort {
public:
    bool account() override { return owned; }
    // A successful block or blockLocally sets isBlocked, so presence ends without the test
    // touching a flag.
    bool present() override { return owned && pending && !isBlocked; }
    bool foreground() override { return true; }
    QString name() override { return QStringLiteral("Nour"); }
    std::string deviceId() override { return "nour-device"; }
    bool anonymous() override { return anonymousSender; }
    bool photoAvailable() override { return photo; }
    bool hasPhotoChannel() override { return photo; }
    std::shared_ptr<SociableWavePhotoRead> openPhoto(std::function<bool()>) override {
        steps.push_back("open");
        reads.push_back(std::make_shared<ScriptedRead>(*this));
        return reads.back();
    }
    QCoro::Task<void> finishPhoto() override {
        steps.push_back("finish");
        co_return;
    }
    QCoro::Task<bool> accept() override { co_return co_await answerWith("accept"); }
    QCoro::Task<bool> reject() override { co_return co_await answerWith("reject"); }
    // True means failed, so a gate completed with true leaves isBlocked false and the sender still
    // present.
    QCoro::Task<bool> block() override {
        const bool failed = co_await answerWith("block");
        if (!failed) isBlocked = true;
        co_return failed;
    }
    bool blocked() override { return isBlocked; }
    QCoro::Task<void> blockLocally() override {
        steps.push_back("blockLocally");
        isBlocked = true;
        co_return;
    }
    // The step is logged before the throw, so failed attempts show in the log too. With
    // reportFailures at 1, the first call throws and the second goes through.
    QCoro::Task<void> reportLocally(PeerProfile profile) override {
        steps.push_back("report " + profile.id + " " + profile.name);
        if (reportFailures > 0) {
            --reportFailures;
            throw StateError("Report could not be saved");
        }
        co_return;
    }
    QCoro::Task<std::optional<bool>> confirmBlock(bool anonymousHint) override {
        hints.push_back(anonymousHint);
        const SharedResult<std::optional<bool>> waiting = confirmation;
        co_return co_await waiting;
    }
    void closeConfirmation() override { confirmation.complete(std::nullopt); }
    void reported(PeerProfile profile) override { steps.push_back("reported " + profile.id); }
    void selectionFeedback() override {}

    QCoro::Task<bool> answerWith(std::string step) {
        steps.push_back(step);
        // The copy shares its outcome with the member but keeps this call on the gate it began
        // with, even if the test assigns a new one meanwhile.
        const SharedResult<bool> waiting = answerGate;
        co_return co_await waiting;
    }

    bool owned = true;
    bool pending = true;
    bool isBlocked = false;
    bool photo = true;
    bool anonymousSender = false;
    int reportFailures = 0;
    std::vector<std::string> steps;
    std::vector<std::shared_ptr<ScriptedRead>> reads;
    std::vector<bool> hints;
    // Answers "not failed" unless a test holds it.
    SharedResult<bool> answerGate = SharedResult<bool>::completed(false);
    SharedResult<std::optional<bool>> confirmation;
};

// Defined below the port because the body needs the port's full type.
inline QCoro::Task<std::optional<QByteArray>> ScriptedRead::request(std::function<bool()>) {
    m_port.steps.push_back("request");
    const auto waiting = answer;
    co_return co_await waiting;
}

inline QCoro::Task<void> ScriptedRead::close() {
    m_port.steps.push_back("close");
    // Closing ends a read still under way.
    answer.complete(std::nullopt);
    co_return;
}

}  // namespace ulvox::social_test
