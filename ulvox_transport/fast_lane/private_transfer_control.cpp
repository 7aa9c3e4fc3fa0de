/*
 * Defines the interface's virtual destructor out of line, once for all implementations.
 */
#include "ulvox_transport/fast_lane/private_transfer_control.h"

namespace ulvox {

PrivateTransferControl::~PrivateTransferControl() = default;

}  // namespace ulvox
