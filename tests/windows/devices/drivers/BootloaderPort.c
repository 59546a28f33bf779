/* The instrument in its bootloader as a HID minidriver: the system's HID
 * class driver makes the HID device the programs open, and hands this
 * driver every output report to send and every read of an input report.
 * Reports travel to and from the instrument host with their report-id byte
 * (HostLink.h); the bootloader itself lives in the host.
 *
 * The device has 64-byte input and output reports without report ids, so
 * every transfer the programs make is 65 bytes with report id 0. */
#include <ntddk.h>

#include "Link.h"

/* The minidriver interface of the HID class driver (hidport.h, which the
 * mingw-w64 headers lack; ddk/hidclass.h there carries placeholder codes). */
#define HID_REVISION 1
#define HID_INTERNAL_CODE(id) CTL_CODE(FILE_DEVICE_KEYBOARD, (id), METHOD_NEITHER, FILE_ANY_ACCESS)
#define HID_GET_DEVICE_DESCRIPTOR HID_INTERNAL_CODE(0)
#define HID_GET_REPORT_DESCRIPTOR HID_INTERNAL_CODE(1)
#define HID_READ_REPORT HID_INTERNAL_CODE(2)
#define HID_WRITE_REPORT HID_INTERNAL_CODE(3)
#define HID_GET_STRING HID_INTERNAL_CODE(4)
#define HID_GET_DEVICE_ATTRIBUTES HID_INTERNAL_CODE(9)
#define HID_STRING_MANUFACTURER 14
#define HID_STRING_PRODUCT 15

typedef struct HID_MINIDRIVER_REGISTRATION {
    ULONG Revision;
    DRIVER_OBJECT* DriverObject;
    UNICODE_STRING* RegistryPath;
    ULONG DeviceExtensionSize;
    BOOLEAN DevicesArePolled;
    UCHAR Reserved[3];
} HID_MINIDRIVER_REGISTRATION;

typedef struct HID_DEVICE_EXTENSION {
    DEVICE_OBJECT* PhysicalDeviceObject;
    DEVICE_OBJECT* NextDeviceObject;
    void* MiniDeviceExtension;
} HID_DEVICE_EXTENSION;

typedef struct HID_DEVICE_ATTRIBUTES {
    ULONG Size;
    USHORT VendorID;
    USHORT ProductID;
    USHORT VersionNumber;
    USHORT Reserved[11];
} HID_DEVICE_ATTRIBUTES;

typedef struct HID_TRANSFER {
    UCHAR* reportBuffer;
    ULONG reportBufferLen;
    UCHAR reportId;
} HID_TRANSFER;

#pragma pack(push, 1)
typedef struct HID_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdHID;
    UCHAR bCountry;
    UCHAR bNumDescriptors;
    UCHAR bReportType;
    USHORT wReportLength;
} HID_DESCRIPTOR;
#pragma pack(pop)

NTSTATUS NTAPI HidRegisterMinidriver(HID_MINIDRIVER_REGISTRATION* registration);

/* Vendor page, one 64-byte input and one 64-byte output report, no report id. */
static const UCHAR kReportDescriptor[] = {0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x19, 0x01, 0x29,
                                          0x40, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95, 0x40,
                                          0x81, 0x00, 0x19, 0x01, 0x29, 0x40, 0x91, 0x00, 0xc0};

typedef struct PORT {
    DEVICE_OBJECT* lower;
    GALYX_LINK link;
    /* The ids the device reports: those of the USB device node it stands for. */
    USHORT vendorId;
    USHORT productId;
    USHORT release;
} PORT;

static HID_DEVICE_EXTENSION* HidOf(DEVICE_OBJECT* fdo) { return (HID_DEVICE_EXTENSION*)fdo->DeviceExtension; }
static PORT* PortOf(DEVICE_OBJECT* fdo) { return (PORT*)HidOf(fdo)->MiniDeviceExtension; }

static NTSTATUS Finish(IRP* irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

static NTSTATUS Copy(IRP* irp, const void* data, ULONG size) {
    const ULONG room = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    if (!irp->UserBuffer || room < size) return Finish(irp, STATUS_BUFFER_TOO_SMALL, 0);
    RtlCopyMemory(irp->UserBuffer, data, size);
    return Finish(irp, STATUS_SUCCESS, size);
}

static NTSTATUS String(IRP* irp, const WCHAR* text) {
    ULONG size = 0;
    while (text[size / sizeof(WCHAR)]) size += sizeof(WCHAR);
    return Copy(irp, text, size + sizeof(WCHAR));
}

/* The four hex digits after `key` ("VID_") in `id`, or 0. */
static USHORT HexAfter(const WCHAR* id, const WCHAR* key) {
    for (const WCHAR* p = id; *p; ++p) {
        ULONG i = 0;
        while (key[i] && p[i] == key[i]) ++i;
        if (key[i]) continue;
        USHORT value = 0;
        for (ULONG d = 0; d < 4; ++d) {
            const WCHAR c = p[i + d];
            int digit = -1;
            if (c >= L'0' && c <= L'9') digit = c - L'0';
            if (c >= L'A' && c <= L'F') digit = c - L'A' + 10;
            if (c >= L'a' && c <= L'f') digit = c - L'a' + 10;
            if (digit < 0) return 0;
            value = (USHORT)(value * 16 + digit);
        }
        return value;
    }
    return 0;
}

/* The ids from the node's first hardware ID (USB\VID_04D8&PID_003C&REV_0002),
 * which the host gave it from the instrument's one record of them. */
static void ReadIds(PORT* port, DEVICE_OBJECT* pdo) {
    WCHAR id[128] = {0};
    ULONG length = 0;
    if (!NT_SUCCESS(
            IoGetDeviceProperty(pdo, DevicePropertyHardwareID, sizeof id - sizeof(WCHAR), id, &length)))
        return;
    port->vendorId = HexAfter(id, L"VID_");
    port->productId = HexAfter(id, L"PID_");
    port->release = HexAfter(id, L"REV_");
}

static NTSTATUS AddDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* fdo) {
    WCHAR instanceBuffer[96] = {0};
    UNICODE_STRING instance;
    PORT* port = PortOf(fdo);
    NTSTATUS status;
    (void)driver;

    status = GalyxQueryInstanceId(HidOf(fdo)->PhysicalDeviceObject, instanceBuffer, 96);
    if (!NT_SUCCESS(status)) return status;
    RtlInitUnicodeString(&instance, instanceBuffer);
    port->lower = HidOf(fdo)->NextDeviceObject;
    ReadIds(port, HidOf(fdo)->PhysicalDeviceObject);
    status = GalyxLinkCreate(&port->link, GALYX_HID_LINK_PREFIX, &instance, TRUE);
    if (!NT_SUCCESS(status)) return status;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

static NTSTATUS PassDown(DEVICE_OBJECT* fdo, IRP* irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(HidOf(fdo)->NextDeviceObject, irp);
}

static NTSTATUS Pnp(DEVICE_OBJECT* fdo, IRP* irp) {
    PORT* port = PortOf(fdo);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
        case IRP_MN_SURPRISE_REMOVAL:
            /* Gone from the bus: the class driver's pending read ends. */
            GalyxLinkGone(&port->link);
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        case IRP_MN_REMOVE_DEVICE:
            GalyxLinkDelete(&port->link);
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        default:
            break;
    }
    return PassDown(fdo, irp);
}

static NTSTATUS Power(DEVICE_OBJECT* fdo, IRP* irp) { return PassDown(fdo, irp); }

static NTSTATUS InternalControl(DEVICE_OBJECT* fdo, IRP* irp) {
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    PORT* port = PortOf(fdo);

    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case HID_GET_DEVICE_DESCRIPTOR: {
            HID_DESCRIPTOR descriptor = {sizeof descriptor,       0x21, 0x0111, 0, 1, 0x22,
                                         sizeof kReportDescriptor};
            return Copy(irp, &descriptor, sizeof descriptor);
        }
        case HID_GET_REPORT_DESCRIPTOR:
            return Copy(irp, kReportDescriptor, sizeof kReportDescriptor);
        case HID_GET_DEVICE_ATTRIBUTES: {
            HID_DEVICE_ATTRIBUTES attributes = {
                sizeof attributes, port->vendorId, port->productId, port->release, {0}};
            return Copy(irp, &attributes, sizeof attributes);
        }
        case HID_GET_STRING: {
            const ULONG id = (ULONG)(ULONG_PTR)stack->Parameters.DeviceIoControl.Type3InputBuffer & 0xFFFF;
            if (id == HID_STRING_MANUFACTURER) return String(irp, L"VARNEX");
            if (id == HID_STRING_PRODUCT) return String(irp, L"gaLyx Bootloader");
            return Finish(irp, STATUS_NOT_SUPPORTED, 0);
        }
        case HID_READ_REPORT:
            return GalyxLinkIn(&port->link, irp, irp->UserBuffer,
                               stack->Parameters.DeviceIoControl.OutputBufferLength);
        case HID_WRITE_REPORT: {
            const HID_TRANSFER* packet = (const HID_TRANSFER*)irp->UserBuffer;
            if (!packet || !packet->reportBuffer) return Finish(irp, STATUS_INVALID_PARAMETER, 0);
            /* Done means the whole report with its id byte, as WriteFile counts it. */
            return GalyxLinkOut(&port->link, irp, packet->reportBuffer, packet->reportBufferLen,
                                packet->reportId, packet->reportBufferLen + 1);
        }
        default:
            return Finish(irp, STATUS_NOT_SUPPORTED, 0);
    }
}

NTSTATUS NTAPI DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath) {
    HID_MINIDRIVER_REGISTRATION registration;
    NTSTATUS status;

    driver->MajorFunction[IRP_MJ_PNP] = Pnp;
    driver->MajorFunction[IRP_MJ_POWER] = Power;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = InternalControl;
    driver->DriverExtension->AddDevice = AddDevice;

    status = GalyxLinkInitialize(L"\\Driver\\GalyxHidLink");
    if (!NT_SUCCESS(status)) return status;
    RtlZeroMemory(&registration, sizeof registration);
    registration.Revision = HID_REVISION;
    registration.DriverObject = driver;
    registration.RegistryPath = registryPath;
    registration.DeviceExtensionSize = sizeof(PORT);
    registration.DevicesArePolled = FALSE;
    return HidRegisterMinidriver(&registration);
}
