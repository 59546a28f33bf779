#pragma once
#include <memory>

#include "usb/DeviceBus.h"

namespace galyx {

// The real USB bus of this machine, for the product's wWinMain.
std::unique_ptr<IDeviceBus> CreateSystemDeviceBus();

}  // namespace galyx
