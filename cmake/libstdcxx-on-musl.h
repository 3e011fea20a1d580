/* SPDX-License-Identifier: MIT */
/* Included first in every board compile: libstdc++'s headers ask glibc's
   version macro, and musl has none. */
#define __GLIBC_PREREQ(major, minor) 0
