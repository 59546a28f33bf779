/* The line between an emulated USB device's driver and the instrument host,
 * shared by the drivers (C, kernel mode) and the host (C++, user mode).
 *
 * A driver stands for one USB endpoint pair: what the program writes (OUT)
 * goes to the host, what the host answers (IN) is what the program reads.
 * The host opens the device's link, "\\.\GalyxUsbLink-<instance>" for the
 * application-mode device and "\\.\GalyxHidLink-<instance>" for the
 * bootloader, where <instance> is the last part of the device's instance ID,
 * and keeps some GALYX_LINK_TAKE requests pending: each one completes with
 * one OUT transfer. Until the host has taken it, the program's write waits,
 * as a USB device that has not yet taken a packet holds up the transfer. */
#ifndef GALYX_HOST_LINK_H
#define GALYX_HOST_LINK_H

#define GALYX_LINK_DEVICE_TYPE 0x8347

/* Out: one GALYX_LINK_RECORD, the next transfer the program wrote. */
#define GALYX_LINK_TAKE CTL_CODE(GALYX_LINK_DEVICE_TYPE, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)
/* In: the bytes of one answer, queued for the program's next read. */
#define GALYX_LINK_ANSWER CTL_CODE(GALYX_LINK_DEVICE_TYPE, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS)
/* In: a 32-bit status; every transfer of the program fails with it from now
 * on (0: transfers work again). Another program holding the device shows so. */
#define GALYX_LINK_REFUSE CTL_CODE(GALYX_LINK_DEVICE_TYPE, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS)

/* The largest transfer either way: a HID report with its report-id byte. */
#define GALYX_LINK_MAX_BYTES 65

typedef struct GALYX_LINK_RECORD {
    unsigned int length; /* bytes used of `bytes` */
    unsigned char bytes[GALYX_LINK_MAX_BYTES];
} GALYX_LINK_RECORD;

#define GALYX_USB_LINK_PREFIX L"GalyxUsbLink-"
#define GALYX_HID_LINK_PREFIX L"GalyxHidLink-"

#endif
