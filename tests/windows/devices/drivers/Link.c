/* Kernel side of the host link; see Link.h and HostLink.h. Every IRP that
 * waits sits in one of the link's lists with a cancel routine, so the
 * program's CancelIo, the host going away and the device's removal each end
 * it exactly once. IRPs are completed outside the link's lock. */
#include "Link.h"

/* Exported by ntoskrnl, not declared in the headers. */
NTSTATUS NTAPI IoCreateDriver(UNICODE_STRING* name, PDRIVER_INITIALIZE init);

/* LinkDriverEntry sets this while GalyxLinkInitialize runs. GalyxLinkCreate makes the link devices
   under it and fails with STATUS_DEVICE_NOT_READY while it is still NULL. */
static DRIVER_OBJECT* linkDriver;

/* "Link" as pool tags are written. */
#define kPoolTag 0x6B6E694CUL

/* Which queue an IRP waits in, and for which link: Tail.Overlay.DriverContext. */
#define IRP_LINK(irp) ((GALYX_LINK*)(irp)->Tail.Overlay.DriverContext[0])
#define IRP_ENTRY(irp) (&(irp)->Tail.Overlay.ListEntry)

/* For an OUT transfer: its bytes (kept in a record on the pool) and the count
 * the completion reports. */
typedef struct OUT_TRANSFER {
    GALYX_LINK_RECORD record;
    /* Chosen by the caller of GalyxLinkOut, so it may differ from record.length. */
    ULONG_PTR written;
} OUT_TRANSFER;
/* DriverContext[1] is shared by two kinds: the pool block of an OUT transfer, the caller's buffer
   of an IN transfer. IRP_KIND must be set before either is used. */
#define IRP_OUT(irp) ((OUT_TRANSFER*)(irp)->Tail.Overlay.DriverContext[1])
#define IRP_IN_BUFFER(irp) ((UCHAR*)(irp)->Tail.Overlay.DriverContext[1])
#define IRP_IN_LENGTH(irp) ((ULONG)(ULONG_PTR)(irp)->Tail.Overlay.DriverContext[2])
/* What a queued IRP is: DriverContext[3]. */
enum { KIND_OUT = 1, KIND_IN = 2, KIND_HOST = 3 };
#define IRP_KIND(irp) ((ULONG_PTR)(irp)->Tail.Overlay.DriverContext[3])

static void Complete(IRP* irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

/* Looks at the kind first, because slot 1 of an IN transfer is the program's own buffer and must
   not go back to the pool. The slot is cleared so that a second call finds nothing to free. */
static void FreeOut(IRP* irp) {
    if (IRP_KIND(irp) == KIND_OUT && IRP_OUT(irp)) ExFreePoolWithTag(IRP_OUT(irp), kPoolTag);
    irp->Tail.Overlay.DriverContext[1] = NULL;
}

/* Ends an IRP that no list holds any more. */
static void End(IRP* irp, NTSTATUS status) {
    FreeOut(irp);
    Complete(irp, status, 0);
}

/* Runs only for an IRP whose cancel routine Dequeue and DrainTo did not get to clear. Both leave
   such an IRP on its list, so the entry is still linked when it is removed here. */
static void CancelQueued(DEVICE_OBJECT* device, IRP* irp) {
    GALYX_LINK* link = IRP_LINK(irp);
    KIRQL irql;
    (void)device;
    /* Given up before the link's lock is taken, so the two locks are never held together here. The
       lists are guarded by the link's lock alone. */
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KeAcquireSpinLock(&link->lock, &irql);
    RemoveEntryList(IRP_ENTRY(irp));
    InitializeListHead(IRP_ENTRY(irp));
    KeReleaseSpinLock(&link->lock, irql);
    End(irp, STATUS_CANCELLED);
}

/* Under the link's lock. False when the IRP was cancelled meanwhile; the
 * caller completes it then. */
static BOOLEAN Queue(GALYX_LINK* link, LIST_ENTRY* list, IRP* irp) {
    irp->Tail.Overlay.DriverContext[0] = link;
    /* Set before the check of Cancel: a cancel that comes before this line shows in the flag, and
       one that comes after it finds the routine. The other order would leave a gap in which a
       cancel is lost. */
    IoSetCancelRoutine(irp, CancelQueued);
    /* When the flag is set but the routine is already gone, CancelQueued has started and is
       waiting for the link's lock. The IRP must then still be queued and reported as pending,
       since CancelQueued will unlink and complete it. */
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) return FALSE;
    /* Marked while the lock is held: once it is released, another thread may dequeue and complete
       the IRP, and it must not be touched any more. */
    IoMarkIrpPending(irp);
    InsertTailList(list, IRP_ENTRY(irp));
    return TRUE;
}

/* Under the link's lock: the first IRP of `list` whose cancel routine has not
 * started (one whose routine has started is left to it), or NULL. */
static IRP* Dequeue(LIST_ENTRY* list) {
    LIST_ENTRY* entry = list->Flink;
    while (entry != list) {
        IRP* irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        entry = entry->Flink;
        /* Clearing the routine is one atomic exchange that decides who owns the IRP: a non-NULL
           result gives it to this caller, NULL leaves it to CancelQueued. */
        if (IoSetCancelRoutine(irp, NULL) == NULL) continue;
        RemoveEntryList(IRP_ENTRY(irp));
        InitializeListHead(IRP_ENTRY(irp));
        return irp;
    }
    return NULL;
}

/* Under the lock: moves every IRP of `list` whose cancel routine has not
 * started to `out`, optionally only those of `file`. */
static void DrainTo(LIST_ENTRY* list, LIST_ENTRY* out, FILE_OBJECT* file) {
    LIST_ENTRY* entry = list->Flink;
    while (entry != list) {
        IRP* irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        /* Read before the IRP is moved, since InsertTailList overwrites its links with those of
           `out`. */
        entry = entry->Flink;
        if (file && IoGetCurrentIrpStackLocation(irp)->FileObject != file) continue;
        if (IoSetCancelRoutine(irp, NULL) == NULL) continue;
        RemoveEntryList(IRP_ENTRY(irp));
        InsertTailList(out, IRP_ENTRY(irp));
    }
}

/* Called without the link's lock, on a private list filled by DrainTo. Those IRPs have no cancel
   routine any more, so nobody else can complete them. */
static void EndAll(LIST_ENTRY* list, NTSTATUS status) {
    while (!IsListEmpty(list)) {
        IRP* irp = CONTAINING_RECORD(RemoveHeadList(list), IRP, Tail.Overlay.ListEntry);
        InitializeListHead(IRP_ENTRY(irp));
        End(irp, status);
    }
}

/* Hands one OUT transfer to one host request. */
static void Hand(IRP* out, IRP* host) {
    GALYX_LINK_RECORD* record = (GALYX_LINK_RECORD*)host->AssociatedIrp.SystemBuffer;
    /* Read before FreeOut, which releases the block that holds it. */
    const ULONG_PTR written = IRP_OUT(out)->written;
    RtlCopyMemory(record, &IRP_OUT(out)->record, sizeof *record);
    FreeOut(out);
    /* The host gets the whole structure whatever the transfer's size, 72 bytes with padding (4 +
       65, rounded up to 4); its `length` tells how many of the bytes count. */
    Complete(host, STATUS_SUCCESS, sizeof *record);
    Complete(out, STATUS_SUCCESS, written);
}

/* Copies an answer into an IN transfer's buffer and completes it. */
static void Answer(GALYX_LINK* link, IRP* in, const GALYX_LINK_RECORD* answer) {
    /* On a link with report ids the host's answer starts with that byte, which the reader must not
       see: an answer of 65 bytes becomes 64. An empty answer has nothing to skip, and the check
       keeps `n` from wrapping below zero. */
    const ULONG skip = link->reportId && answer->length > 0 ? 1 : 0;
    ULONG n = answer->length - skip;
    NTSTATUS status = STATUS_SUCCESS;
    if (n > IRP_IN_LENGTH(in)) {
        /* More than the buffer holds: the USB stack reports an overrun. */
        n = IRP_IN_LENGTH(in);
        status = STATUS_BUFFER_OVERFLOW;
    }
    RtlCopyMemory(IRP_IN_BUFFER(in), answer->bytes + skip, n);
    Complete(in, status, n);
}

static NTSTATUS LinkCreateClose(DEVICE_OBJECT* device, IRP* irp) {
    (void)device;
    Complete(irp, STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
}

/* Runs when the last handle to a file object of the host is closed. It ends that file's waiting
   GALYX_LINK_TAKE requests only; the program's transfers stay queued for a host that opens the
   link again. */
static NTSTATUS LinkCleanup(DEVICE_OBJECT* device, IRP* irp) {
    GALYX_LINK* link = *(GALYX_LINK**)device->DeviceExtension;
    LIST_ENTRY ended;
    KIRQL irql;
    InitializeListHead(&ended);
    KeAcquireSpinLock(&link->lock, &irql);
    DrainTo(&link->hostIrps, &ended, IoGetCurrentIrpStackLocation(irp)->FileObject);
    KeReleaseSpinLock(&link->lock, irql);
    EndAll(&ended, STATUS_CANCELLED);
    Complete(irp, STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
}

/* Serves the host's three requests. Each branch changes the queues under the link's lock, releases
   it and only then completes IRPs, since a completion may lead straight back into this code. */
static NTSTATUS LinkControl(DEVICE_OBJECT* device, IRP* irp) {
    GALYX_LINK* link = *(GALYX_LINK**)device->DeviceExtension;
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    void* buffer = irp->AssociatedIrp.SystemBuffer;
    KIRQL irql;

    if (code == (ULONG)GALYX_LINK_TAKE) {
        IRP* out;
        if (outLength < sizeof(GALYX_LINK_RECORD)) {
            Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
            return STATUS_BUFFER_TOO_SMALL;
        }
        /* Set before the IRP can be queued, so that FreeOut, reached from a cancel or a drain,
           knows there is no pool block to free. */
        irp->Tail.Overlay.DriverContext[3] = (void*)(ULONG_PTR)KIND_HOST;
        KeAcquireSpinLock(&link->lock, &irql);
        if (link->gone) {
            KeReleaseSpinLock(&link->lock, irql);
            Complete(irp, STATUS_NO_SUCH_DEVICE, 0);
            return STATUS_NO_SUCH_DEVICE;
        }
        /* Oldest first, so the host sees the transfers in the order the program wrote them. The
           request waits in hostIrps only when no transfer can be taken. */
        out = Dequeue(&link->outIrps);
        if (!out) {
            if (!Queue(link, &link->hostIrps, irp)) {
                KeReleaseSpinLock(&link->lock, irql);
                Complete(irp, STATUS_CANCELLED, 0);
                return STATUS_CANCELLED;
            }
            KeReleaseSpinLock(&link->lock, irql);
            return STATUS_PENDING;
        }
        KeReleaseSpinLock(&link->lock, irql);
        Hand(out, irp);
        return STATUS_SUCCESS;
    }

    if (code == (ULONG)GALYX_LINK_ANSWER) {
        GALYX_LINK_RECORD answer;
        IRP* in;
        NTSTATUS status = STATUS_SUCCESS;
        /* Checked before the copy into the fixed-size record on the stack. The host may send 0 to
           65 bytes. */
        if (inLength > GALYX_LINK_MAX_BYTES) {
            Complete(irp, STATUS_INVALID_PARAMETER, 0);
            return STATUS_INVALID_PARAMETER;
        }
        answer.length = inLength;
        RtlCopyMemory(answer.bytes, buffer, inLength);
        KeAcquireSpinLock(&link->lock, &irql);
        in = link->gone ? NULL : Dequeue(&link->inIrps);
        /* An answer is stored only when no read can take it. Once the device is gone it is
           dropped, and the host's request still succeeds. */
        if (!in && !link->gone) {
            if (link->answerCount == GALYX_LINK_ANSWERS) {
                status = STATUS_DEVICE_BUSY;
            } else {
                /* The ring's next free slot: with firstAnswer 62 and answerCount 3 it is 65 % 64 =
                   1. When all 64 are in use the new answer is turned away with STATUS_DEVICE_BUSY
                   and the stored ones stay. */
                link->answers[(link->firstAnswer + link->answerCount) % GALYX_LINK_ANSWERS] = answer;
                ++link->answerCount;
            }
        }
        KeReleaseSpinLock(&link->lock, irql);
        if (in) Answer(link, in, &answer);
        Complete(irp, status, 0);
        return status;
    }

    if (code == (ULONG)GALYX_LINK_REFUSE) {
        LIST_ENTRY ended;
        NTSTATUS refusal;
        if (inLength != sizeof(ULONG)) {
            Complete(irp, STATUS_INVALID_PARAMETER, 0);
            return STATUS_INVALID_PARAMETER;
        }
        refusal = *(const NTSTATUS*)buffer;
        InitializeListHead(&ended);
        KeAcquireSpinLock(&link->lock, &irql);
        link->refusal = refusal;
        /* Transfers already waiting end with the new status too. The host's own requests stay
           queued, and a status of 0 drains nothing. */
        if (refusal) {
            DrainTo(&link->outIrps, &ended, NULL);
            DrainTo(&link->inIrps, &ended, NULL);
        }
        KeReleaseSpinLock(&link->lock, irql);
        EndAll(&ended, refusal);
        Complete(irp, STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
    }

    Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    return STATUS_INVALID_DEVICE_REQUEST;
}

static NTSTATUS LinkDriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* path) {
    (void)path;
    driver->MajorFunction[IRP_MJ_CREATE] = LinkCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = LinkCreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = LinkCleanup;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = LinkControl;
    linkDriver = driver;
    return STATUS_SUCCESS;
}

/* IoCreateDriver calls LinkDriverEntry before it returns, so after a success linkDriver is set and
   GalyxLinkCreate can be called. */
NTSTATUS GalyxLinkInitialize(const WCHAR* driverName) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, driverName);
    return IoCreateDriver(&name, LinkDriverEntry);
}

/* Appends at most textChars characters to the text in `out`, stopping early at a NUL. `out` must
   start zeroed or terminated; text that does not fit is cut so that the terminator still has room. */
static void Append(WCHAR* out, ULONG outChars, const WCHAR* text, ULONG textChars) {
    ULONG used = 0;
    while (used < outChars && out[used]) ++used;
    for (ULONG i = 0; i < textChars && text[i] && used + 1 < outChars; ++i) out[used++] = text[i];
    if (used < outChars) out[used] = 0;
}

NTSTATUS GalyxLinkCreate(GALYX_LINK* link, const WCHAR* prefix, const UNICODE_STRING* instance,
                         BOOLEAN reportId) {
    WCHAR deviceNameBuffer[128] = {0};
    UNICODE_STRING deviceName;
    NTSTATUS status;

    /* The lock and the lists are ready before the first return, so GalyxLinkDelete can also run on
       a link whose creation failed. */
    RtlZeroMemory(link, sizeof *link);
    KeInitializeSpinLock(&link->lock);
    InitializeListHead(&link->outIrps);
    InitializeListHead(&link->inIrps);
    InitializeListHead(&link->hostIrps);
    link->reportId = reportId;
    if (!linkDriver) return STATUS_DEVICE_NOT_READY;

    Append(deviceNameBuffer, 128, L"\\Device\\", 8);
    Append(deviceNameBuffer, 128, prefix, 64);
    /* Length counts bytes and the string need not end in a NUL, hence the explicit character
       count. For GX0003 the name becomes \Device\GalyxUsbLink-GX0003, 8 + 13 + 6 = 27 characters. */
    Append(deviceNameBuffer, 128, instance->Buffer, instance->Length / sizeof(WCHAR));
    RtlInitUnicodeString(&deviceName, deviceNameBuffer);
    Append(link->dosNameBuffer, 128, L"\\??\\", 4);
    Append(link->dosNameBuffer, 128, prefix, 64);
    Append(link->dosNameBuffer, 128, instance->Buffer, instance->Length / sizeof(WCHAR));
    RtlInitUnicodeString(&link->dosName, link->dosNameBuffer);

    /* The extension holds only a pointer back to the link, which the caller owns; the dispatch
       routines reach the queues through it. */
    status = IoCreateDevice(linkDriver, sizeof(GALYX_LINK*), &deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE,
                            &link->device);
    if (!NT_SUCCESS(status)) return status;
    *(GALYX_LINK**)link->device->DeviceExtension = link;
    link->device->Flags |= DO_BUFFERED_IO;
    /* The I/O manager clears this flag only for devices made in a driver's entry routine. Until it
       is cleared here the device cannot be opened, so the extension is filled in first. */
    link->device->Flags &= ~DO_DEVICE_INITIALIZING;
    status = IoCreateSymbolicLink(&link->dosName, &deviceName);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(link->device);
        link->device = NULL;
    }
    return status;
}

/* Setting `gone` and draining happen under one hold of the lock, so no IRP can slip into a list
   after it was emptied. Calling it again finds empty lists, as GalyxLinkDelete may do. */
void GalyxLinkGone(GALYX_LINK* link) {
    LIST_ENTRY ended;
    KIRQL irql;
    InitializeListHead(&ended);
    KeAcquireSpinLock(&link->lock, &irql);
    link->gone = TRUE;
    DrainTo(&link->outIrps, &ended, NULL);
    DrainTo(&link->inIrps, &ended, NULL);
    DrainTo(&link->hostIrps, &ended, NULL);
    link->answerCount = 0;
    KeReleaseSpinLock(&link->lock, irql);
    EndAll(&ended, STATUS_NO_SUCH_DEVICE);
}

void GalyxLinkDelete(GALYX_LINK* link) {
    GalyxLinkGone(link);
    if (link->device) {
        IoDeleteSymbolicLink(&link->dosName);
        IoDeleteDevice(link->device);
        link->device = NULL;
    }
}

/* Takes over the IRP in every case: it is completed here, handed to a waiting host request, or
   left queued with STATUS_PENDING. The caller must not complete it and should return the status as
   it is. */
NTSTATUS GalyxLinkOut(GALYX_LINK* link, IRP* irp, const UCHAR* data, ULONG length, UCHAR prefixByte,
                      ULONG_PTR written) {
    const ULONG extra = link->reportId ? 1 : 0;
    OUT_TRANSFER* transfer;
    IRP* host;
    KIRQL irql;
    NTSTATUS status;

    /* The report-id byte counts towards the limit: a 64-byte report with its id makes exactly 65
       and passes, 65 bytes of data do not. */
    if (length + extra > GALYX_LINK_MAX_BYTES) {
        Complete(irp, STATUS_INVALID_PARAMETER, 0);
        return STATUS_INVALID_PARAMETER;
    }
    transfer = ExAllocatePoolWithTag(NonPagedPool, sizeof *transfer, kPoolTag);
    if (!transfer) {
        Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    transfer->record.length = length + extra;
    if (extra) transfer->record.bytes[0] = prefixByte;
    RtlCopyMemory(transfer->record.bytes + extra, data, length);
    transfer->written = written;
    irp->Tail.Overlay.DriverContext[1] = transfer;
    irp->Tail.Overlay.DriverContext[2] = 0;
    irp->Tail.Overlay.DriverContext[3] = (void*)(ULONG_PTR)KIND_OUT;

    KeAcquireSpinLock(&link->lock, &irql);
    /* Read under the same hold of the lock that queues the IRP, so a removal or refusal either
       shows here or finds the IRP in the list. Removal takes precedence over a refusal. */
    status = link->gone ? STATUS_NO_SUCH_DEVICE : link->refusal;
    if (status) {
        KeReleaseSpinLock(&link->lock, irql);
        /* End rather than Complete, since the transfer's pool block has to be freed as well. */
        End(irp, status);
        return status;
    }
    host = Dequeue(&link->hostIrps);
    if (!host) {
        if (!Queue(link, &link->outIrps, irp)) {
            KeReleaseSpinLock(&link->lock, irql);
            End(irp, STATUS_CANCELLED);
            return STATUS_CANCELLED;
        }
        KeReleaseSpinLock(&link->lock, irql);
        return STATUS_PENDING;
    }
    KeReleaseSpinLock(&link->lock, irql);
    Hand(irp, host);
    return STATUS_SUCCESS;
}

/* Takes over the IRP as GalyxLinkOut does. `buffer` must stay valid until the IRP completes,
   because a later answer is copied into it. */
NTSTATUS GalyxLinkIn(GALYX_LINK* link, IRP* irp, UCHAR* buffer, ULONG length) {
    GALYX_LINK_RECORD answer;
    BOOLEAN have = FALSE;
    KIRQL irql;
    NTSTATUS status;

    irp->Tail.Overlay.DriverContext[1] = buffer;
    irp->Tail.Overlay.DriverContext[2] = (void*)(ULONG_PTR)length;
    irp->Tail.Overlay.DriverContext[3] = (void*)(ULONG_PTR)KIND_IN;
    KeAcquireSpinLock(&link->lock, &irql);
    status = link->gone ? STATUS_NO_SUCH_DEVICE : link->refusal;
    if (!status) {
        /* Stored answers go out before the read is queued, oldest first. The answer is copied to
           the stack, so its slot may be reused as soon as the lock is released. */
        if (link->answerCount) {
            answer = link->answers[link->firstAnswer];
            link->firstAnswer = (link->firstAnswer + 1) % GALYX_LINK_ANSWERS;
            --link->answerCount;
            have = TRUE;
        } else if (!Queue(link, &link->inIrps, irp)) {
            status = STATUS_CANCELLED;
        } else {
            KeReleaseSpinLock(&link->lock, irql);
            return STATUS_PENDING;
        }
    }
    KeReleaseSpinLock(&link->lock, irql);
    if (have) {
        Answer(link, irp, &answer);
        return STATUS_SUCCESS;
    }
    Complete(irp, status, 0);
    return status;
}

/* Leaves hostIrps alone: those requests belong to the host's file objects and end in LinkCleanup. */
void GalyxLinkCleanup(GALYX_LINK* link, FILE_OBJECT* file) {
    LIST_ENTRY ended;
    KIRQL irql;
    InitializeListHead(&ended);
    KeAcquireSpinLock(&link->lock, &irql);
    DrainTo(&link->outIrps, &ended, file);
    DrainTo(&link->inIrps, &ended, file);
    KeReleaseSpinLock(&link->lock, irql);
    EndAll(&ended, STATUS_CANCELLED);
}

/* Sends the query to `pdo` and waits for it, so it must run at PASSIVE_LEVEL. `out` needs room for
   at least the terminator; a longer ID is cut to outChars - 1 characters. */
NTSTATUS GalyxQueryInstanceId(DEVICE_OBJECT* pdo, WCHAR* out, ULONG outChars) {
    IO_STATUS_BLOCK io;
    KEVENT event;
    IRP* irp;
    IO_STACK_LOCATION* stack;
    NTSTATUS status;
    const WCHAR* id;
    ULONG i;

    KeInitializeEvent(&event, NotificationEvent, FALSE);
    irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, pdo, NULL, 0, NULL, &event, &io);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    /* A PnP request has to start with this status, so that a driver that does not handle it leaves
       a failure behind. */
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    stack = IoGetNextIrpStackLocation(irp);
    stack->MinorFunction = IRP_MN_QUERY_ID;
    stack->Parameters.QueryId.IdType = BusQueryInstanceID;
    status = IoCallDriver(pdo, irp);
    if (status == STATUS_PENDING) {
        /* The event and the status block are on this stack, so the wait must not end before the
           request does: no timeout, not alertable. */
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = io.Status;
    }
    if (!NT_SUCCESS(status)) return status;
    id = (const WCHAR*)io.Information;
    if (!id) return STATUS_UNSUCCESSFUL;
    for (i = 0; i + 1 < outChars && id[i]; ++i) out[i] = id[i];
    out[i] = 0;
    /* The bus driver allocated the string and the one who asked has to free it. */
    ExFreePool((void*)id);
    return STATUS_SUCCESS;
}
