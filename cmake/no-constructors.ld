/* SPDX-License-Identifier: MIT */
/* Added to the board link beside the default script. The link leaves out
   crtbegin.o and crtend.o, which is safe only while nothing needs running
   before main. */
ASSERT(__init_array_end == __init_array_start && __preinit_array_end == __preinit_array_start,
       "a static constructor appeared: the board link has no crtbegin.o/crtend.o for it")
