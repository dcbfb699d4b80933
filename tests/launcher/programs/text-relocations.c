// A shared library whose code segment the loader must write into: an
// absolute address stored in .text (a text relocation). The resident-pages
// tests load it to see that such pages are never handed back.
#if defined(__x86_64__)
__asm__(
    "    .text\n"
    "    .globl ulvo_zuvav_text_relocated_slot\n"
    "    .type ulvo_zuvav_text_relocated_slot, @function\n"
    "ulvo_zuvav_text_relocated_slot:\n"
    "    leaq slot(%rip), %rax\n"
    "    ret\n"
    "    .p2align 3\n"
    "target:\n"
    "    .quad 0\n"
    "slot:\n"
    "    .quad target\n");
#endif
