// Drives one committed channel through a sequence of the peer's blocks and
// the owner's sends, on virtual time, as a secure session would feed it.
//
// Input: operations, each one byte whose low three bits choose it and whose
// bit 3 is its flag, most followed by a length byte and that many bytes:
//   0 a block as the link handed it on (the bytes as they are);
//   1 a committed packet: a token (a valid one when flagged, else the bytes
//     of a length byte), then its data;
//   2 a receipt naming the token of an earlier send (the next byte picks it)
//     when flagged, else the bytes of a length byte;
//   3 a send of the data, waiting for its receipt when flagged;
//   4 the next byte times ten seconds of virtual time pass;
//   5 the owner holds its deliveries when flagged, else lets the held ones go;
//   6 the owner refuses the next delivery with its own error;
//   7 a scoped receive of a block, its scope current when flagged.
// Promises: only the protocol's own errors end any of that work; at most 24
// sends wait for receipts; a receipt goes out only for a token the peer sent
// in a committed packet; and once the channel is gone every piece of work
// started on it has ended.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <QCoroTask>

#include "fuzz/support/fuzz_application.h"
#include "fuzz/support/fuzz_support.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/session/committed_message.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/session/committed_channel.h"

namespace {

using ulvox::Bytes;
using ulvox::ByteView;
using ulvox::fuzz::require;

// The committed message a block carries, if it reads as one.
std::optional<ulvox::CommittedMessage> committedSequenceMessage(ByteView bytes) {
    try {
        const auto payload = ulvox::committedFramePayload(bytes);
        if (!payload) return std::nullopt;
        return ulvox::readCommittedMessage(*payload);
    } catch (const ulvox::Error&) {
        return std::nullopt;
    }
}

// Only the protocol's own errors may end the work.
void requireOwnError(const ulvox::SharedResult<void>& result) {
    if (!result.isFailed()) return;
    try {
        std::rethrow_exception(result.error());
    } catch (const ulvox::Error&) {
    } catch (...) {
        require(false);
    }
}

struct CommittedSequenceOwner {
    ulvox::SharedResult<void> held = ulvox::SharedResult<void>::completed();
    bool refuseNext = false;
    // Tokens the peer sent in committed packets, and those of our own sends.
    std::set<std::string> peerTokens;
    std::vector<std::string> sentTokens;

    QCoro::Task<void> deliver(Bytes) {
        if (std::exchange(refuseNext, false)) throw ulvox::StateError("Owner refused the delivery");
        const auto gate = held;
        co_await gate;
    }

    QCoro::Task<void> write(Bytes bytes) {
        const auto message = committedSequenceMessage(bytes);
        if (const auto* packet = message ? std::get_if<ulvox::CommittedPacket>(&*message) : nullptr) {
            sentTokens.push_back(packet->token);
        } else if (const auto* receipt = message ? std::get_if<ulvox::CommittedReceipt>(&*message) : nullptr) {
            require(peerTokens.contains(receipt->token));
        }
        co_return;
    }

    void release() {
        if (!held.isFinished()) held.complete();
    }
};

std::string committedSequenceValidToken(std::uint8_t seed) {
    return std::string(ulvox::kTokenLength, static_cast<char>('A' + seed % 26));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulvox::fuzz::quietApplication();
    ulvox::fuzz::FuzzInput input(data, size);
    ulvox::VirtualTimerFactory timers;
    CommittedSequenceOwner owner;
    auto channel = std::make_unique<ulvox::CommittedChannel>(
        timers, [&owner](Bytes bytes) { return owner.deliver(std::move(bytes)); },
        [&owner](Bytes bytes) { return owner.write(std::move(bytes)); });
    std::vector<ulvox::SharedResult<void>> work;
    const auto start = [&work](QCoro::Task<void> task) {
        work.push_back(ulvox::SharedResult<void>::fromTask(std::move(task)));
        ulvox::VirtualTimerFactory::settle();
    };
    const auto receive = [&](Bytes bytes, std::optional<ulvox::CommittedReceiveScope> scope) {
        if (const auto message = committedSequenceMessage(bytes)) {
            if (const auto* packet = std::get_if<ulvox::CommittedPacket>(&*message)) {
                owner.peerTokens.insert(packet->token);
            }
        }
        start(channel->receive(std::move(bytes), std::move(scope)));
    };

    for (int step = 0; step < 64 && !input.rest().empty(); ++step) {
        const std::uint8_t operation = input.byte();
        const bool flag = (operation & 0x08) != 0;
        switch (operation & 0x07) {
            case 0: receive(input.bytes(input.byte()), std::nullopt); break;
            case 1: {
                const std::string token =
                    flag ? committedSequenceValidToken(input.byte()) : input.text(input.byte() % 40);
                Bytes frame;
                try {
                    frame = ulvox::CommittedChannel::encodeCommitted(token, input.bytes(input.byte()));
                } catch (const ulvox::Error&) {
                    break;
                }
                receive(std::move(frame), std::nullopt);
                break;
            }
            case 2: {
                std::string token;
                if (flag && !owner.sentTokens.empty()) {
                    token = owner.sentTokens[input.byte() % owner.sentTokens.size()];
                } else {
                    token = input.text(input.byte() % 40);
                }
                // A made-up token may be no text a peer could send (bad UTF-8):
                // the encoder refuses it, as the committed packet's above.
                Bytes receipt;
                try {
                    receipt = ulvox::CommittedChannel::encodeReceipt(token);
                } catch (const ulvox::Error&) {
                    break;
                }
                receive(std::move(receipt), std::nullopt);
                break;
            }
            case 3: start(channel->send(input.bytes(input.byte()), flag)); break;
            case 4: timers.advance(std::chrono::seconds(10) * input.byte()); break;
            case 5:
                if (flag) {
                    if (owner.held.isFinished()) owner.held = ulvox::SharedResult<void>();
                } else {
                    owner.release();
                    ulvox::VirtualTimerFactory::settle();
                }
                break;
            case 6: owner.refuseNext = true; break;
            case 7: {
                ulvox::CommittedReceiveScope scope;
                scope.deliver = [&owner](Bytes bytes) { return owner.deliver(std::move(bytes)); };
                scope.current = [flag] { return flag; };
                receive(input.bytes(input.byte()), std::move(scope));
                break;
            }
            default: break;
        }
        require(channel->pendingReceiptCount() <= ulvox::CommittedChannel::kMaximumPending);
    }

    // Every bounded wait ends at the latest with the time-out; closing ends the rest.
    owner.release();
    timers.advance(channel->timeout() + std::chrono::seconds(1));
    channel.reset();
    ulvox::VirtualTimerFactory::settle();
    for (const auto& result : work) {
        require(result.isFinished());
        requireOwnError(result);
    }
    return 0;
}
