/* KLANGOR.COM: one flat image that DOS loads at offset 100h of the program
   segment, right after the PSP, and enters at its first byte. Code, data
   and zeroed data share the segment (tiny model). */
OUTPUT_ARCH(i386)
ENTRY(_start)

SECTIONS
{
    . = 0x100;
    .text : {
        KEEP(*(.startup))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    /* Not part of the file: start.asm clears it. */
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(16);
        __bss_end = .;
    }
    /* The program's memory block from the PSP to the end of the stacks. */
    __program_paragraphs = (__bss_end + 15) / 16;

    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.debug*) }
}
