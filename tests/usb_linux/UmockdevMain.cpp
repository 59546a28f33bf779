// main() of the tests against umockdev: the preload library must be in the
// process before anything opens a device.
#include <gtest/gtest.h>

#include "usb_linux/UmockdevInstrument.h"

int main(int argc, char** argv) {
    if (!galyx::umock::EnsurePreloaded(argc, argv)) return 2;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
