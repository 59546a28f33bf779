/* The bundle archive, linked into the read-only data of the executable. */
    .section .rodata.galyx_bundle, "a", @progbits
    .balign 16
    .globl galyx_embedded_bundle_start
    .hidden galyx_embedded_bundle_start
galyx_embedded_bundle_start:
    .incbin GALYX_EMBEDDED_BUNDLE_FILE
    .globl galyx_embedded_bundle_end
    .hidden galyx_embedded_bundle_end
galyx_embedded_bundle_end:
    .byte 0

    .section .note.GNU-stack, "", @progbits
