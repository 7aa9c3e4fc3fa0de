// The curve the application builds from the native functions it finds in
// its own process: the same results as the functions called directly.
#include <gtest/gtest.h>

#include "shell/internet_curve/internet_curve.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/platform/private_internet_curve_lookup.h"

namespace ulvox {
namespace {

TEST(PrivateInternetCurveLookup, FindsTheExportedFunctions) {
    const auto curve = createPrivateInternetCurve();
    ASSERT_NE(curve, nullptr);
    Bytes secret(32, 0);
    secret[31] = 3;
    Bytes direct(32);
    void* context = ulvox_internet_curve_open(Bytes(32, 1).data());
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(ulvox_internet_curve_public(context, secret.data(), direct.data()), 1);
    ulvox_internet_curve_close(context);
    EXPECT_EQ(curve->publicKey(secret), direct);
    EXPECT_EQ(hexEncode(direct), "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9");
    const Bytes message(32, 4);
    EXPECT_TRUE(curve->verify(message, curve->sign(message, secret, Bytes(32, 0)), direct));
}

}  // namespace
}  // namespace ulvox
