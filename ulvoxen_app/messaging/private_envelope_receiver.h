// PrivateEnvelopeReceiver: the apply step of every private envelope the
// message service receives, on the authenticated road (onReceiveApplication:
// texts the transport opened, also through the tunnel, private internet or
// deferred delivery) and on the lenient legacy road. It dispatches by type,
// stores a new text exactly once, answers it with acknowledgements and
// announces it. Copies of one text that arrive together are applied one
// after the other, so the second finds the first stored. An envelope that
// a direct session delivers takes its packet's turn: the session's next
// packet starts once a new text's row write is queued (or an
// acknowledgement's status write), not when its commit and receipts end.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/operation_chain.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/model/message_envelope.h"

namespace ulvox {

class FileHistoryOperation;
class OrderedTurn;
class PrivateTexts;

struct PrivateReceiveOptions {
    AdmissionCheck canAdmit;
    std::optional<DeferredApplicationAdmission> deferred;
    // Called once when a new text was stored; its failure is only logged.
    std::function<void()> onTextStored;
};

struct PrivateApplyOptions {
    bool authenticatedV4 = false;
    AdmissionCheck canAdmit;
    std::optional<DeferredApplicationAdmission> deferred;
    std::function<void()> onTextStored;
    // The received packet's place in its session's order (ordered_turn.h):
    // passed once a new text's row write is queued on the history, offered
    // on to an acknowledgement's apply and a file part's; otherwise held
    // until the envelope is applied.
    std::shared_ptr<OrderedTurn> turn;
};

class PrivateEnvelopeReceiver {
public:
    static constexpr const char* kInvalidDeferred = "Invalid deferred text application";
    static constexpr const char* kContactCards = "Contact cards require a dedicated channel";
    static constexpr const char* kInvalidAttachmentIdentity = "Invalid attachment identity";
    static constexpr const char* kInvalidIncoming = "Invalid incoming message";
    static constexpr const char* kCouldNotPersist = "Could not persist incoming message";
    static constexpr const char* kDisappeared = "Incoming message disappeared";
    static constexpr const char* kDeferredReceiptNotStored = "Deferred receipt not stored";

    explicit PrivateEnvelopeReceiver(PrivateTexts& texts) : m_texts(texts) {}

    // Applies one application map of the peer strictly, as tracked incoming
    // work inside the peer's file-history operation; a deferred one is
    // refused during an erasure and admitted only while the caller's check
    // answers true. Raises every refusal.
    QCoro::Task<void> onReceiveApplication(std::string peer, Value map, PrivateReceiveOptions options = {});
    // Sends the receipts of a deferred text that came again: the delivered
    // one when it is stored from the peer to this device, and the read one
    // too when it is read. Runs as tracked incoming work inside the peer's
    // file-history operation; raises the operation's cancellation, and
    // MessageAdmissionCancelled while `allowed` is missing or answers false.
    // An unknown text is no error.
    QCoro::Task<void> repeatDeferredTextReceipt(std::string peer, std::string uniqueId, AdmissionCheck allowed);
    // Strict raises what the lenient road drops: a malformed or
    // misaddressed message, and acknowledgement failures.
    QCoro::Task<void> applyEnvelope(std::string peer, MessageEnvelope envelope, FileHistoryOperation& operation,
                                    bool strict, PrivateApplyOptions options = {});

private:
    QCoro::Task<void> applyText(std::string peer, ValueMap payload, bool strict, PrivateApplyOptions options);
    QCoro::Task<void> storeNew(Message message, bool strict, PrivateApplyOptions options);
    QCoro::Task<void> repeatReceipts(Message stored, Message copy, bool strict, PrivateApplyOptions options);
    QCoro::Task<void> acknowledge(Message message, bool read, bool strict);

    PrivateTexts& m_texts;
    // One text path per unique id at a time.
    KeyedOperationChain<std::string> m_textsById;
};

}  // namespace ulvox
