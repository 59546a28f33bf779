/*
 * Supplies LinuxUsbBus as the system bus; each call builds a separate one, sharing no open-device
 * table.
 */
#include "usb/SystemDeviceBus.h"

#include "usb/linux/LinuxUsbBus.h"

namespace galyx {

std::unique_ptr<IDeviceBus> CreateSystemDeviceBus() { return std::make_unique<LinuxUsbBus>(); }

}  // namespace galyx
