/*
 * Builds the Windows bus and hands its ownership to the caller through the platform-neutral
 * interface.
 */
#include "usb/SystemDeviceBus.h"

#include "usb/windows/WindowsDeviceBus.h"

namespace galyx {

std::unique_ptr<IDeviceBus> CreateSystemDeviceBus() { return std::make_unique<WindowsDeviceBus>(); }

}  // namespace galyx
