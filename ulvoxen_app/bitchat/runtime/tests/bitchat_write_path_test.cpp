/*
 * Checks that a refusal value and a checkpoint value of the Bitchat write path each turn into
 * their enumeration's name, a dot and the value's name.
 */
#include "ulvoxen_app/bitchat/runtime/bitchat_write_path.h"

#include <gtest/gtest.h>

namespace ulvox::bitchat {
namespace {

TEST(BitchatWritePathNames, TextFormIsEnumerationDotValue) {
    EXPECT_EQ(bitchatWriteRefusalText(BitchatWriteRefusal::linkReady), "BitchatWriteRefusal.linkReady");
    EXPECT_EQ(bitchatWriteCheckpointText(BitchatWriteCheckpoint::afterNative), "BitchatWriteCheckpoint.afterNative");
}

}  // namespace
}  // namespace ulvox::bitchat
