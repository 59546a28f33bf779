/* The instrument in application mode as a USB function driver: the vendor
 * interface {5354FA28-6D14-4E35-A1F5-75BB54E6030F} with its endpoint pipe
 * "\MCHP_EP1". Every write on the pipe goes to the instrument host as one
 * request, and every read takes the host's next answer (HostLink.h); the
 * instrument itself lives in the host, not here.
 *
 * Wine's device objects have no name lookup, so "<interface path>\MCHP_EP1"
 * cannot reach the function device with "\MCHP_EP1" as its file name, as it
 * does on Windows. Instead the interface's link points at an object directory
 * of this device that holds a device object named MCHP_EP1. */
#include <ntddk.h>

#include "Link.h"

static const GUID kInterfaceClass = {
    0x5354FA28, 0x6D14, 0x4E35, {0xA1, 0xF5, 0x75, 0xBB, 0x54, 0xE6, 0x03, 0x0F}};

typedef struct PORT {
    DEVICE_OBJECT* fdo;
    DEVICE_OBJECT* lower;
    DEVICE_OBJECT* pipe;          /* \Device\GalyxUsb-<instance>\MCHP_EP1 */
    HANDLE directory;             /* \Device\GalyxUsb-<instance> */
    UNICODE_STRING interfaceLink; /* \??\ROOT#...#{class} */
    BOOLEAN interfaceOn;
    UNICODE_STRING directoryName;
    WCHAR directoryBuffer[128];
    GALYX_LINK link;
} PORT;

/* Every device object of this driver carries a pointer to its port first. */
typedef struct EXTENSION {
    PORT* port;
} EXTENSION;

static PORT* PortOf(DEVICE_OBJECT* device) { return ((EXTENSION*)device->DeviceExtension)->port; }

static NTSTATUS Finish(IRP* irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

static void Append(WCHAR* out, ULONG outChars, const WCHAR* text) {
    ULONG used = 0;
    while (used < outChars && out[used]) ++used;
    for (ULONG i = 0; text[i] && used + 1 < outChars; ++i) out[used++] = text[i];
    if (used < outChars) out[used] = 0;
}

/* The pipe's directory and device object, and the interface pointed at them. */
static NTSTATUS CreatePipe(PORT* port) {
    OBJECT_ATTRIBUTES attributes;
    WCHAR pipeBuffer[160] = {0};
    UNICODE_STRING pipeName;
    NTSTATUS status;

    InitializeObjectAttributes(&attributes, &port->directoryName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               NULL, NULL);
    status = ZwCreateDirectoryObject(&port->directory, DIRECTORY_ALL_ACCESS, &attributes);
    if (!NT_SUCCESS(status)) return status;

    Append(pipeBuffer, 160, port->directoryBuffer);
    Append(pipeBuffer, 160, L"\\MCHP_EP1");
    RtlInitUnicodeString(&pipeName, pipeBuffer);
    status = IoCreateDevice(port->fdo->DriverObject, sizeof(EXTENSION), &pipeName, FILE_DEVICE_UNKNOWN, 0,
                            FALSE, &port->pipe);
    if (!NT_SUCCESS(status)) return status;
    ((EXTENSION*)port->pipe->DeviceExtension)->port = port;
    port->pipe->Flags |= DO_BUFFERED_IO;
    port->pipe->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

static void InterfaceOn(PORT* port) {
    if (port->interfaceOn || !port->interfaceLink.Buffer) return;
    if (!NT_SUCCESS(IoSetDeviceInterfaceState(&port->interfaceLink, TRUE))) return;
    port->interfaceOn = TRUE;
    /* Wine only (see the top): the link to the directory instead of the device. */
    IoDeleteSymbolicLink(&port->interfaceLink);
    IoCreateSymbolicLink(&port->interfaceLink, &port->directoryName);
}

static void InterfaceOff(PORT* port) {
    if (!port->interfaceOn) return;
    IoSetDeviceInterfaceState(&port->interfaceLink, FALSE);
    port->interfaceOn = FALSE;
}

static void DeletePort(PORT* port) {
    InterfaceOff(port);
    GalyxLinkDelete(&port->link);
    if (port->pipe) {
        IoDeleteDevice(port->pipe);
        port->pipe = NULL;
    }
    if (port->directory) {
        ZwClose(port->directory);
        port->directory = NULL;
    }
    if (port->interfaceLink.Buffer) RtlFreeUnicodeString(&port->interfaceLink);
}

static NTSTATUS AddDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo) {
    WCHAR instanceBuffer[96] = {0};
    UNICODE_STRING instance;
    DEVICE_OBJECT* fdo;
    PORT* port;
    NTSTATUS status;

    status = GalyxQueryInstanceId(pdo, instanceBuffer, 96);
    if (!NT_SUCCESS(status)) return status;
    RtlInitUnicodeString(&instance, instanceBuffer);

    status =
        IoCreateDevice(driver, sizeof(EXTENSION) + sizeof(PORT), NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    port = (PORT*)((EXTENSION*)fdo->DeviceExtension + 1);
    RtlZeroMemory(port, sizeof *port);
    ((EXTENSION*)fdo->DeviceExtension)->port = port;
    port->fdo = fdo;
    Append(port->directoryBuffer, 128, L"\\Device\\GalyxUsb-");
    Append(port->directoryBuffer, 128, instanceBuffer);
    RtlInitUnicodeString(&port->directoryName, port->directoryBuffer);

    status = CreatePipe(port);
    if (NT_SUCCESS(status)) status = GalyxLinkCreate(&port->link, GALYX_USB_LINK_PREFIX, &instance, FALSE);
    if (NT_SUCCESS(status))
        status = IoRegisterDeviceInterface(pdo, &kInterfaceClass, NULL, &port->interfaceLink);
    if (!NT_SUCCESS(status)) {
        DeletePort(port);
        IoDeleteDevice(fdo);
        return status;
    }
    port->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags |= DO_BUFFERED_IO;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

static NTSTATUS PassDown(PORT* port, IRP* irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(port->lower, irp);
}

static NTSTATUS Pnp(DEVICE_OBJECT* device, IRP* irp) {
    PORT* port = PortOf(device);
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status;

    if (device != port->fdo) return Finish(irp, STATUS_NOT_SUPPORTED, 0);
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
            status = PassDown(port, irp);
            InterfaceOn(port);
            return status;
        case IRP_MN_SURPRISE_REMOVAL:
            /* Gone from the bus: whatever the program is doing on the pipe ends. */
            InterfaceOff(port);
            GalyxLinkGone(&port->link);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(port, irp);
        case IRP_MN_REMOVE_DEVICE: {
            DEVICE_OBJECT* lower = port->lower;
            DeletePort(port);
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoSkipCurrentIrpStackLocation(irp);
            status = IoCallDriver(lower, irp);
            IoDetachDevice(lower);
            IoDeleteDevice(device);
            return status;
        }
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(port, irp);
        default:
            return PassDown(port, irp);
    }
}

static NTSTATUS Power(DEVICE_OBJECT* device, IRP* irp) {
    PORT* port = PortOf(device);
    if (device != port->fdo) return Finish(irp, STATUS_SUCCESS, 0);
    return PassDown(port, irp);
}

/* Opens of the pipe always succeed: on Windows "\MCHP_EP1" comes as the file
 * name of an open of the function device, under Wine as an open of the pipe. */
static NTSTATUS CreateClose(DEVICE_OBJECT* device, IRP* irp) {
    (void)device;
    return Finish(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS Cleanup(DEVICE_OBJECT* device, IRP* irp) {
    GalyxLinkCleanup(&PortOf(device)->link, IoGetCurrentIrpStackLocation(irp)->FileObject);
    return Finish(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS Write(DEVICE_OBJECT* device, IRP* irp) {
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    return GalyxLinkOut(&PortOf(device)->link, irp, irp->AssociatedIrp.SystemBuffer, length, 0, length);
}

static NTSTATUS Read(DEVICE_OBJECT* device, IRP* irp) {
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    return GalyxLinkIn(&PortOf(device)->link, irp, irp->AssociatedIrp.SystemBuffer, length);
}

NTSTATUS NTAPI DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath) {
    (void)registryPath;
    driver->MajorFunction[IRP_MJ_CREATE] = CreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = CreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = Cleanup;
    driver->MajorFunction[IRP_MJ_READ] = Read;
    driver->MajorFunction[IRP_MJ_WRITE] = Write;
    driver->MajorFunction[IRP_MJ_PNP] = Pnp;
    driver->MajorFunction[IRP_MJ_POWER] = Power;
    driver->DriverExtension->AddDevice = AddDevice;
    return GalyxLinkInitialize(L"\\Driver\\GalyxUsbLink");
}
