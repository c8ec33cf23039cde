/*
 * The coroutine switch (x86-64, System V calling convention).
 *
 * A suspended context is its stack pointer alone; what the convention
 * requires a callee to preserve sits on its own stack, from that pointer up:
 *
 *    0  MXCSR (control bits; the status flags travel along, which a callee
 *       may do)
 *    4  x87 control word, 2 bytes of padding
 *    8  r15, r14, r13, r12, rbx, rbp
 *   56  the address the switch returns to
 *
 * Everything else is caller-saved, so the compiler has already put it away
 * around the call. The signal mask is the thread's and is left alone.
 */
	.text

/* void ctx_switch(struct switch_ctx *from, struct switch_ctx *to)
 * Saves the running context into from and resumes to. Returns when some
 * later switch resumes from. */
	.globl	ctx_switch
	.hidden	ctx_switch
	.type	ctx_switch, @function
	.p2align 4
ctx_switch:
	.cfi_startproc
	pushq	%rbp
	.cfi_adjust_cfa_offset 8
	.cfi_rel_offset %rbp, 0
	pushq	%rbx
	.cfi_adjust_cfa_offset 8
	.cfi_rel_offset %rbx, 0
	pushq	%r12
	.cfi_adjust_cfa_offset 8
	.cfi_rel_offset %r12, 0
	pushq	%r13
	.cfi_adjust_cfa_offset 8
	.cfi_rel_offset %r13, 0
	pushq	%r14
	.cfi_adjust_cfa_offset 8
	.cfi_rel_offset %r14, 0
	pushq	%r15
	.cfi_adjust_cfa_offset 8
	.cfi_rel_offset %r15, 0
	subq	$8, %rsp
	.cfi_adjust_cfa_offset 8
	stmxcsr	(%rsp)
	fnstcw	4(%rsp)

	movq	%rsp, (%rdi)
	movq	(%rsi), %rsp
	/* The other stack has the same layout: the frame notes above still
	 * describe it. */

	ldmxcsr	(%rsp)
	fldcw	4(%rsp)
	addq	$8, %rsp
	.cfi_adjust_cfa_offset -8
	popq	%r15
	.cfi_adjust_cfa_offset -8
	.cfi_restore %r15
	popq	%r14
	.cfi_adjust_cfa_offset -8
	.cfi_restore %r14
	popq	%r13
	.cfi_adjust_cfa_offset -8
	.cfi_restore %r13
	popq	%r12
	.cfi_adjust_cfa_offset -8
	.cfi_restore %r12
	popq	%rbx
	.cfi_adjust_cfa_offset -8
	.cfi_restore %rbx
	popq	%rbp
	.cfi_adjust_cfa_offset -8
	.cfi_restore %rbp
	ret
	.cfi_endproc
	.size	ctx_switch, .-ctx_switch

/* void ctx_make(struct switch_ctx *ctx, void *stack_top,
 *               void (*entry)(void *), void *arg)
 * Lays out a suspended context at the top of a fresh stack, so that the
 * first switch to ctx calls entry(arg) there. entry must never return. The
 * floating-point control state is the caller's, as a new thread inherits
 * it; the MXCSR status flags start clear. */
	.globl	ctx_make
	.hidden	ctx_make
	.type	ctx_make, @function
	.p2align 4
ctx_make:
	.cfi_startproc
	andq	$-16, %rsi
	/* The switch pops 64 bytes, so ctx_start runs at top - 16: aligned to
	 * 16 at its call, as the convention wants. The 16 bytes above stay
	 * zero, a null return address for anything walking the stack. */
	leaq	-80(%rsi), %rax
	stmxcsr	(%rax)
	andl	$-64, (%rax)
	fnstcw	4(%rax)
	movw	$0, 6(%rax)
	movq	$0, 8(%rax)        /* r15 */
	movq	$0, 16(%rax)       /* r14 */
	movq	%rdx, 24(%rax)     /* r13: entry */
	movq	%rcx, 32(%rax)     /* r12: arg */
	movq	$0, 40(%rax)       /* rbx */
	movq	$0, 48(%rax)       /* rbp: the end of the frame-pointer chain */
	leaq	ctx_start(%rip), %rdx
	movq	%rdx, 56(%rax)
	movq	$0, 64(%rax)
	movq	$0, 72(%rax)
	movq	%rax, (%rdi)
	ret
	.cfi_endproc
	.size	ctx_make, .-ctx_make

/* Where a new context's first switch returns to: entry(arg), with nothing
 * to return to (unwinders stop here). */
	.type	ctx_start, @function
	.p2align 4
ctx_start:
	.cfi_startproc
	.cfi_undefined %rip
	movq	%r12, %rdi
	call	*%r13
	ud2
	.cfi_endproc
	.size	ctx_start, .-ctx_start

	.section .note.GNU-stack, "", @progbits
