// BitchatThreadsSource: what the private threads list reads of the Bitchat
// runtime, asked anew at every refresh: whether the runtime is current and
// Bitchat may be read, a private-history read token, a page of threads (the
// newest message of each private conversation, newest first), whether a
// message is hidden on this device, and the opening of a thread's private
// conversation. changed() fires when the runtime notifies (a reload is
// due); hiddenChanged() when the set of hidden content changed (only what
// is shown changes).
//
// bitchatRuntimeThreadsSource binds it to the registered discovery runtime,
// the community policy and the notification controller's opening path.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>
#include <QObject>

#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_runtime_ports.h"

namespace ulvox {

class AppServices;

// A thread's private conversation as a tap opens it: the peer is the first
// 16 characters of the Noise key; the nickname as stored, possibly empty.
struct BitchatThreadOpening {
    std::string peerId;
    std::string nickname;
    std::string persona;
    std::string noise;
};

class BitchatThreadsSource : public QObject {
    Q_OBJECT
public:
    ~BitchatThreadsSource() override = default;

    // The runtime is current and Bitchat may be read.
    virtual bool mayRead() = 0;
    // Holds while the runtime's private generation and its data are the ones
    // captured; latches false.
    virtual bitchat::BitchatGate captureRead() = 0;
    // At most 256 threads whose newest message is older than `before` when
    // given; `check` must hold for the answer to be taken.
    virtual QCoro::Task<bitchat::BitchatHistoryPage> threads(std::optional<std::int64_t> before,
                                                             bitchat::BitchatGate check) = 0;
    virtual bool hidden(const std::string& persona, const std::string& noise, bool outgoing,
                        const std::string& messageId) = 0;
    virtual void open(const BitchatThreadOpening& opening) = 0;

Q_SIGNALS:
    void changed();
    void hiddenChanged();
};

// None when no discovery runtime is registered.
std::unique_ptr<BitchatThreadsSource> bitchatRuntimeThreadsSource(AppServices& services);

}  // namespace ulvox
