#pragma once
#include <memory>

#include "usb/DeviceBus.h"

namespace galyx {

// The real USB bus of this machine, for the products' main(). The build links
// the one of its system: linux/SystemDeviceBus.cpp (libusb, hidapi) or
// windows/SystemDeviceBus.cpp (SetupAPI).
std::unique_ptr<IDeviceBus> CreateSystemDeviceBus();

}  // namespace galyx
