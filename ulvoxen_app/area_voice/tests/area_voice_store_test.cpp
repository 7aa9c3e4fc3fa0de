#include <gtest/gtest.h>

#include "ulvoxen_app/area_voice/area_voice_store.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"

TEST(AreaVoiceStoreTest, Placeholder) {}
