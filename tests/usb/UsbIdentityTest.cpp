// The one record of the instrument's USB identities gives the texts the
// system and the discovery table use, and builds hardware IDs in the
// system's form.
#include <gtest/gtest.h>

#include <string>

#include "usb/UsbIdentity.h"

namespace galyx {
namespace {

TEST(UsbIdentity, TheRecordGivesTheTextsOfBothIdentities) {
    EXPECT_STREQ(kApplicationModeHardwareId, "vid_04d8&pid_fe0b");
    EXPECT_STREQ(kBootloaderHardwareId, "vid_04d8&pid_003c");
    EXPECT_STREQ(kApplicationModePipeSuffix, "\\MCHP_EP1");
    EXPECT_STREQ(kBootloaderIdentity.pipeSuffix, "") << "a bootloader path is the plain interface path";
    EXPECT_EQ(IdentityOf(ApplicationMode), &kApplicationModeIdentity);
    EXPECT_EQ(IdentityOf(Bootloader), &kBootloaderIdentity);
    for (const int kind : {-1, 2, 3}) EXPECT_EQ(IdentityOf(kind), nullptr) << kind;
}

TEST(UsbIdentity, HardwareIdsTakeTheSystemsForm) {
    struct Case {
        HardwareIdText made;
        const char* expected;
    };
    const Case cases[] = {
        {MakeHardwareIdText(kApplicationModeIdentity, 0x0100), "USB\\VID_04D8&PID_FE0B&REV_0100"},
        {MakeHardwareIdText(kBootloaderIdentity, 0x0a1b), "HID\\VID_04D8&PID_003C&REV_0A1B"},
        {MakeHardwareIdText("USB", 0xABCD, 0x00ef, 0xffff), "USB\\VID_ABCD&PID_00EF&REV_FFFF"},
        // An enumerator longer than any the system uses is cut, never run past the text.
        {MakeHardwareIdText("ENUMERATOR", 1, 2, 3), "ENUMERAT\\VID_0001&PID_0002&REV_0003"},
    };
    for (const Case& c : cases) EXPECT_STREQ(c.made.text, c.expected);
    EXPECT_EQ(MakeHardwareId("HID", 0x04d8, 0x003c, 0x0002), "HID\\VID_04D8&PID_003C&REV_0002");
}

}  // namespace
}  // namespace galyx
