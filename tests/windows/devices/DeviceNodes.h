#pragma once
// Plugging and unplugging emulated USB devices through SetupAPI: a root
// device instance standing for the USB device node, with the hardware ID,
// location and driver the USB stack would give it. Wine loads the driver
// (tests/windows/devices/drivers) when the node is installed and removes the
// device, surprise removal first, when the node is removed.
#include <windows.h>

#include <string>

namespace galyx::devices {

struct NodeSpec {
    std::wstring instanceId;           // ROOT\VID_04D8&PID_FE0B\<last part>
    std::wstring hardwareId;           // USB\VID_04D8&PID_FE0B&REV_0100
    std::wstring locationPath;         // PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3); empty: none
    std::wstring locationInformation;  // Port_#0003.Hub_#0001; empty: none
    std::wstring inf;                  // the driver's INF, a Windows path
};

// Creates the node and installs its driver; the device is started when this
// returns. False with the reason in `error`.
bool PlugNode(const NodeSpec& node, std::string& error);
// Removes the node: the device leaves the bus. True when it was not there.
bool UnplugNode(const std::wstring& instanceId, std::string& error);
// Gives a node that the system creates itself (the HID node a bootloader's
// class driver makes) its location ahead of time: the property is kept when
// the node appears and when it goes.
bool PrepareChildNode(const std::wstring& instanceId, const std::wstring& locationPath,
                      const std::wstring& parentInstanceId, std::string& error);
// The node `instanceId` exposes a present interface of `interfaceClass`
// (its driver has started it).
bool HasInterface(const GUID& interfaceClass, const std::wstring& instanceId);

// Removes every emulated node (ROOT\VID_04D8&...) a run that ended early left.
void RemoveEmulatedNodes();

// The last part of an instance ID ("GX0001" of "ROOT\VID_04D8&PID_FE0B\GX0001").
std::wstring LastPart(const std::wstring& instanceId);

}  // namespace galyx::devices
