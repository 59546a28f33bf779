/* Kernel side of the host link (HostLink.h), shared by both drivers: the
 * queues of the program's transfers, the host's pending requests and the
 * answers not yet read, and the link's own device object. */
#ifndef GALYX_LINK_H
#define GALYX_LINK_H

#include <ntddk.h>

#include "HostLink.h"

#define GALYX_LINK_ANSWERS 64

typedef struct GALYX_LINK {
    KSPIN_LOCK lock;
    LIST_ENTRY outIrps;  /* the program's OUT transfers the host has not taken */
    LIST_ENTRY inIrps;   /* the program's IN transfers waiting for an answer */
    LIST_ENTRY hostIrps; /* the host's pending GALYX_LINK_TAKE requests */
    GALYX_LINK_RECORD answers[GALYX_LINK_ANSWERS];
    ULONG firstAnswer;
    ULONG answerCount;
    NTSTATUS refusal; /* non-zero: every transfer of the program fails so */
    BOOLEAN gone;     /* removed: every transfer fails, nothing is queued */
    /* A HID report travels with its report-id byte to the host; the class
     * driver hands the minidriver the report without it. */
    BOOLEAN reportId;
    DEVICE_OBJECT* device;  /* the link's own device, which the host opens */
    UNICODE_STRING dosName; /* \??\Galyx...Link-<instance> */
    WCHAR dosNameBuffer[128];
} GALYX_LINK;

/* Once per driver, from DriverEntry: the link devices get a driver object of
 * their own, so that their requests never reach a class driver's dispatch. */
NTSTATUS GalyxLinkInitialize(const WCHAR* driverName);

/* The link of one device: \Device\<prefix><instance>, reachable from user
 * mode as \\.\<prefix><instance>. */
NTSTATUS GalyxLinkCreate(GALYX_LINK* link, const WCHAR* prefix, const UNICODE_STRING* instance,
                         BOOLEAN reportId);
/* The device left the bus: every queued request ends, later ones fail. */
void GalyxLinkGone(GALYX_LINK* link);
void GalyxLinkDelete(GALYX_LINK* link);

/* The program wrote `length` bytes (with `prefixByte` in front when the link
 * carries report ids). `written` is what the transfer reports as done. */
NTSTATUS GalyxLinkOut(GALYX_LINK* link, IRP* irp, const UCHAR* data, ULONG length, UCHAR prefixByte,
                      ULONG_PTR written);
/* The program reads into `buffer` (at most `length` bytes). */
NTSTATUS GalyxLinkIn(GALYX_LINK* link, IRP* irp, UCHAR* buffer, ULONG length);
/* Ends every queued transfer of `file` (its handle is being closed). */
void GalyxLinkCleanup(GALYX_LINK* link, FILE_OBJECT* file);

/* The instance ID's last part of the device under `pdo`, as the bus reports it. */
NTSTATUS GalyxQueryInstanceId(DEVICE_OBJECT* pdo, WCHAR* out, ULONG outChars);

#endif
