#pragma once
#include <memory>

#include "usb/DeviceBus.h"

namespace galyx {

// The real USB bus of this machine, for the product's main().
std::unique_ptr<IDeviceBus> CreateSystemDeviceBus();

}  // namespace galyx
