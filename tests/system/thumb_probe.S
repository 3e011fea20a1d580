@ SPDX-License-Identifier: MIT
@ init of the kernel check: writes a line through a call made in Thumb
@ state (svc 0, number in r7), the way the board binary makes its calls,
@ then exits with status 9 through an ARM-state svc 0. An EABI kernel runs
@ both. An OABI kernel with Thumb support runs the write, and takes the ARM
@ call as the obsolete call 0 and kills the init with SIGILL, so the kernel's
@ "exitcode=" tells which ABI it speaks. No C library: nothing else runs.
	.syntax unified
	.arch armv4t
	.text

	.arm
	.global _start
_start:
	mov	r0, #1
	ldr	r1, =message
	mov	r2, #(message_end - message)
	mov	r7, #4			@ write
	ldr	r3, =thumb_svc		@ odd: a Thumb address
	mov	lr, pc			@ ARMv4T has no blx
	bx	r3
	cmp	r0, #(message_end - message)
	movne	r0, #1
	bne	thumb_exit
	mov	r0, #9
	mov	r7, #1			@ exit
	svc	0
	mov	r0, #3			@ the ARM call returned: neither ABI does that
thumb_exit:
	mov	r7, #1
	ldr	r3, =thumb_svc
	mov	lr, pc
	bx	r3
	b	thumb_exit

	.thumb
	.thumb_func
thumb_svc:
	svc	0
	bx	lr

	.section .rodata
message:
	.ascii	"system call from Thumb state: ok\n"
message_end:

	// No executable stack: the stack check holds every board executable to it.
	.section .note.GNU-stack,"",%progbits
