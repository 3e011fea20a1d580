// SPDX-License-Identifier: MIT
/*
 * init of the whole-system tests: runs the cases in /cases against
 * /sbin/sdramtune (or /sbin/sdramtune-check) and writes one record per run to the second serial port,
 * which carries nothing else. Then restarts the machine, which ends qemu
 * under -no-reboot.
 *
 * /cases holds one run a line, fields separated by tabs: name, flags,
 * arguments. Flags:
 *   u  as uid and gid 1000
 *   c  with stderr closed
 *   r  as root without CAP_SYS_RAWIO (dropped from the bounding set, so the
 *      exec does not grant it)
 *   f  with stdout on /dev/full
 *   p  with stdout on a pipe whose reading end is closed; i: with SIGPIPE
 *      ignored, else at its default
 *   kN signal N sent while the run is in its poll: the init stops the run
 *      (SIGSTOP, which no mask holds back) every 100 us until the
 *      controller's tally shows it between two of its poll's reads, sends
 *      N there and lets it go on (the case's controller stalls in the poll,
 *      so that a look falls there)
 *   &  started together with the next line's run; both are waited for
 *   h  with stderr on a pipe filled to the brim: the next line's run starts
 *      once this one sleeps in a system call (its write there, after its
 *      loads, the lock held), and the pipe is drained once that run too
 *      has slept in one (its wait for the lock) and a second has passed;
 *      H: drained once the next line's run has ended
 *   C  /sbin/sdramtune-check in place of the tool
 *   -  none of these
 *
 * The result port is /dev/ttyAMA1, or the init's first argument (what
 * follows "--" on the kernel's command line) on a machine with one UART.
 *
 * Output lines: "start", then per run "case NAME STATUS STDOUT STDERR" (tab
 * separated; STATUS "exit N" or "signal N"; bytes other than printable ASCII,
 * and the tab and backslash, written as \xHH) and "note NAME KEY VALUE" lines
 * (ms: the run's milliseconds from its fork to its end; polled: the poll's
 * reads when the k signal went), then "end". A line beginning "error"
 * means the init itself failed.
 *
 * Nothing from the C library but thin system-call wrappers (fork, execve,
 * waitpid, open, read, write, dup2 and the like): it is built like the tool
 * and has to run wherever the tool does.
 */
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/reboot.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "hw/registers.h"

// CAP_SYS_RAWIO: the kernel's number for it; musl has no capability header.
// A capture holds the memory check's 100 error lines and its summary.
enum { MAX_ARGS = 32, MAX_RUNS = 512, CAPTURE = 16384, UNPRIVILEGED = 1000, CAP_SYS_RAWIO = 17 };

// The controller's tally: the page just past the register window.
static const off_t TALLY = (off_t)BOARD_MEMREGS_BASE + BOARD_MEMREGS_SIZE;

static const char TOOL[] = "/sbin/sdramtune";
static const char CHECK[] = "/sbin/sdramtune-check";
// Two runs at most at a time, each with its own pair of capture files.
static const char *const OUT[] = {"/tmp/stdout0", "/tmp/stdout1"};
static const char *const ERR[] = {"/tmp/stderr0", "/tmp/stderr1"};

struct run {
	const char *name;
	const char *flags;
	char *argv[MAX_ARGS + 2];
	unsigned slot;       // its capture files
	pid_t pid;           // 0 until started, and once recorded
	int ended;           // reaped, status valid
	int status;
	int held;            // the reading end of the full pipe on its stderr, or -1
	size_t filled;       // the bytes that were in it before the run's
	size_t err_length;   // what the run itself wrote there, in held_err[slot]
	struct timespec start;
	long ms;
};

static struct run runs[MAX_RUNS];
static char held_err[2][CAPTURE];
static int port = 2; // the console until the result port is open

static size_t length(const char *s)
{
	size_t n = 0;
	while (s[n])
		n++;
	return n;
}

static void put(const char *s, size_t n)
{
	while (n > 0) {
		ssize_t done = write(port, s, n);
		if (done <= 0)
			return;
		s += done;
		n -= (size_t)done;
	}
}

static void say(const char *s)
{
	put(s, length(s));
}

// The decimal digits of value, written from the end of buf; returns their start.
static char *digits(long value, char *end)
{
	unsigned long v = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;
	char *at = end;
	do {
		*--at = (char)('0' + v % 10);
		v /= 10;
	} while (v > 0);
	if (value < 0)
		*--at = '-';
	return at;
}

static void say_number(long value)
{
	char buf[24];
	char *at = digits(value, buf + sizeof buf);
	put(at, (size_t)(buf + sizeof buf - at));
}

static void say_escaped(const char *s, size_t n)
{
	static const char hex[] = "0123456789abcdef";
	for (size_t i = 0; i < n; i++) {
		unsigned char c = (unsigned char)s[i];
		if (c >= 0x20 && c < 0x7f && c != '\\') {
			put(s + i, 1);
		} else {
			char e[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
			put(e, sizeof e);
		}
	}
}

// Reads at most cap bytes of a file; -1 if it cannot be opened.
static ssize_t slurp(const char *path, char *buf, size_t cap)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	size_t got = 0;
	while (got < cap) {
		ssize_t n = read(fd, buf + got, cap - got);
		if (n <= 0)
			break;
		got += (size_t)n;
	}
	close(fd);
	return (ssize_t)got;
}

static int has_flag(const char *flags, char flag)
{
	for (; *flags; flags++)
		if (*flags == flag)
			return 1;
	return 0;
}

// The number after a flag letter ("k15"), 0 without one.
static int flag_number(const char *flags, char flag)
{
	for (; *flags; flags++) {
		if (*flags != flag)
			continue;
		int n = 0;
		while (flags[1] >= '0' && flags[1] <= '9')
			n = n * 10 + (*++flags - '0');
		return n;
	}
	return 0;
}

static void nap_us(long us)
{
	struct timespec t = {us / 1000000, (us % 1000000) * 1000};
	while (nanosleep(&t, &t) != 0) {
	}
}

static void nap(long ms)
{
	nap_us(ms * 1000);
}

static long ms_since(const struct timespec *start)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (long)(now.tv_sec - start->tv_sec) * 1000 + (now.tv_nsec - start->tv_nsec) / 1000000;
}

static void note(const struct run *r, const char *key, long value)
{
	say("note\t");
	say(r->name);
	say("\t");
	say(key);
	say("\t");
	say_number(value);
	say("\n");
}

static void reaped(struct run *r, int status)
{
	r->ended = 1;
	r->status = status;
	r->ms = ms_since(&r->start);
}

// Fills a pipe until a write would block; returns the bytes it took.
static size_t fill(int fd)
{
	static const char filler[4096] = {0};
	size_t filled = 0;
	fcntl(fd, F_SETFL, O_NONBLOCK);
	for (;;) {
		ssize_t n = write(fd, filler, sizeof filler);
		if (n <= 0)
			break;
		filled += (size_t)n;
	}
	// The run's writes must block, not fail: its stderr shares this open pipe and its flags.
	fcntl(fd, F_SETFL, 0);
	return filled;
}

static int start(struct run *r)
{
	int held[2] = {-1, -1};
	if (has_flag(r->flags, 'h') || has_flag(r->flags, 'H')) {
		if (pipe2(held, O_CLOEXEC) != 0) {
			say("error cannot make a pipe\n");
			return -1;
		}
		r->filled = fill(held[1]);
	}
	int out = open(OUT[r->slot], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	int err = open(ERR[r->slot], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (out < 0 || err < 0) {
		say("error cannot create the capture files\n");
		return -1;
	}
	clock_gettime(CLOCK_MONOTONIC, &r->start);
	static char *const no_environment[] = {NULL};
	pid_t pid = fork();
	if (pid == 0) {
		// dup2 leaves the copies open across exec; the originals close there.
		if (dup2(out, 1) < 0 || dup2(held[1] >= 0 ? held[1] : err, 2) < 0)
			_exit(125);
		// Another stdout, the capture left empty: /dev/full, or a pipe
		// without a reader, where a write gets EPIPE and raises SIGPIPE.
		int other[2] = {-1, -1};
		if (has_flag(r->flags, 'f') && (other[1] = open("/dev/full", O_WRONLY)) < 0)
			_exit(125);
		if (has_flag(r->flags, 'p') && pipe(other) != 0)
			_exit(125);
		if (other[1] >= 0 && dup2(other[1], 1) < 0)
			_exit(125);
		for (int i = 0; i < 2; i++)
			if (other[i] >= 0)
				close(other[i]);
		if (has_flag(r->flags, 'p'))
			signal(SIGPIPE, has_flag(r->flags, 'i') ? SIG_IGN : SIG_DFL);
		if (has_flag(r->flags, 'c'))
			close(2);
		if (has_flag(r->flags, 'r') && prctl(PR_CAPBSET_DROP, CAP_SYS_RAWIO, 0, 0, 0) != 0)
			_exit(125);
		if (has_flag(r->flags, 'u') && (setgid(UNPRIVILEGED) != 0 || setuid(UNPRIVILEGED) != 0))
			_exit(125);
		execve(has_flag(r->flags, 'C') ? CHECK : TOOL, r->argv, no_environment);
		_exit(127);
	}
	close(out);
	close(err);
	if (held[1] >= 0)
		close(held[1]);
	r->held = held[0];
	if (pid < 0) {
		say("error cannot start run ");
		say(r->name);
		say("\n");
		if (r->held >= 0)
			close(r->held);
		return -1;
	}
	r->pid = pid;
	return 0;
}

// 1 once the run sleeps in a system call, 0 if it ended first. The kernel
// shows where a sleeping task is in /proc/PID/syscall: the call's number
// first, where a running one shows "running" and a stopped one -1.
static int sleeps(struct run *r)
{
	char path[32] = "/proc/";
	char number[12];
	char *n = digits(r->pid, number + sizeof number);
	size_t at = 6;
	while (n < number + sizeof number)
		path[at++] = *n++;
	for (const char *s = "/syscall"; *s; s++)
		path[at++] = *s;
	path[at] = '\0';
	for (;;) {
		int status;
		if (waitpid(r->pid, &status, WNOHANG) == r->pid) {
			reaped(r, status);
			return 0;
		}
		char line[16];
		ssize_t got = slurp(path, line, sizeof line);
		if (got > 0 && line[0] >= '0' && line[0] <= '9')
			return 1;
		nap(10);
	}
}

static void unslept(const struct run *r)
{
	say("error ");
	say(r->name);
	say(" ended before it slept in a system call\n");
}

// Empties the full pipe to its end, keeping what the run wrote after the filler.
static void drain(struct run *r)
{
	char buf[4096];
	size_t seen = 0;
	for (;;) {
		ssize_t n = read(r->held, buf, sizeof buf);
		if (n <= 0)
			break;
		for (ssize_t i = 0; i < n; i++, seen++)
			if (seen >= r->filled && r->err_length < CAPTURE)
				held_err[r->slot][r->err_length++] = buf[i];
	}
	close(r->held);
	r->held = -1;
}

static void real_time(int on)
{
	struct sched_param p = {.sched_priority = on};
	// musl's sched_setscheduler() leaves the kernel's call out.
	if (syscall(SYS_sched_setscheduler, 0, on ? SCHED_FIFO : SCHED_OTHER, &p) != 0)
		say("error cannot change the init's scheduling\n");
}

// The signal goes where the run is frozen between two poll reads, so it
// cannot land anywhere else; the run then goes on with it pending. As a
// real-time task the init takes the processor back the moment a nap ends.
// That moment comes from qemu's main loop, which a busy host can starve for
// a whole poll: the case has the controller stall at the poll's first read
// (stall=), and the nap ends there.
static void signal_in_poll(struct run *r, int signo)
{
	static volatile const uint32_t *tally;
	if (!tally) {
		int fd = open("/dev/mem", O_RDONLY | O_CLOEXEC);
		void *map = fd < 0 ? MAP_FAILED : mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, TALLY);
		if (map == MAP_FAILED) {
			say("error cannot map the controller's tally\n");
			return;
		}
		close(fd);
		tally = map;
	}
	real_time(1);
	for (;;) {
		int status;
		if (kill(r->pid, SIGSTOP) != 0 || waitpid(r->pid, &status, WUNTRACED) != r->pid)
			break;
		if (!WIFSTOPPED(status)) {
			reaped(r, status); // it ended before it was caught polling
			break;
		}
		const uint32_t polled = *tally;
		if (polled > 0)
			kill(r->pid, signo);
		kill(r->pid, SIGCONT);
		if (polled > 0) {
			note(r, "polled", (long)polled);
			break;
		}
		nap_us(100);
	}
	real_time(0);
}

static void finish(struct run *r)
{
	static char captured[CAPTURE];
	if (!r->pid)
		return;
	if (r->held >= 0)
		drain(r);
	int status = 0;
	if (!r->ended) {
		if (waitpid(r->pid, &status, 0) != r->pid) {
			say("error cannot run case ");
			say(r->name);
			say("\n");
			return;
		}
		reaped(r, status);
	}
	say("case\t");
	say(r->name);
	if (WIFEXITED(r->status)) {
		say("\texit ");
		say_number(WEXITSTATUS(r->status));
	} else {
		say("\tsignal ");
		say_number(WIFSIGNALED(r->status) ? WTERMSIG(r->status) : -1);
	}
	ssize_t n = slurp(OUT[r->slot], captured, sizeof captured);
	say("\t");
	say_escaped(captured, n > 0 ? (size_t)n : 0);
	say("\t");
	if (has_flag(r->flags, 'h') || has_flag(r->flags, 'H')) {
		say_escaped(held_err[r->slot], r->err_length);
	} else {
		n = slurp(ERR[r->slot], captured, sizeof captured);
		say_escaped(captured, n > 0 ? (size_t)n : 0);
	}
	say("\n");
	note(r, "ms", r->ms);
	r->pid = 0; // recorded
}

// a holds the lock, blocked on its full stderr, while b runs; b's end (H) or
// a second of b's wait for the lock (h) lets a go on.
static void held_with(struct run *a, struct run *b)
{
	if (!sleeps(a)) {
		unslept(a);
	} else if (start(b) == 0) {
		if (has_flag(a->flags, 'H'))
			finish(b);
		else if (sleeps(b))
			nap(1000);
		else
			unslept(b);
	}
	finish(a);
	finish(b);
}

// Splits the case list in place into runs; returns their number, or -1.
static int parse_runs(char *list, size_t size)
{
	int count = 0;
	char *line = list;
	while (line < list + size) {
		char *end = line;
		while (end < list + size && *end != '\n')
			end++;
		*end = '\0';
		if (count == MAX_RUNS) {
			say("error too many cases\n");
			return -1;
		}
		struct run *r = &runs[count];
		char *field[MAX_ARGS + 2];
		size_t fields = 0;
		for (char *f = line;; f++) {
			if (fields == MAX_ARGS + 2) {
				say("error too many arguments in a case\n");
				return -1;
			}
			field[fields++] = f;
			while (*f && *f != '\t')
				f++;
			if (!*f)
				break;
			*f = '\0';
		}
		if (fields < 2) {
			say("error malformed case line\n");
			return -1;
		}
		r->name = field[0];
		r->flags = field[1];
		r->argv[0] = (char *)(has_flag(r->flags, 'C') ? "sdramtune-check" : "sdramtune");
		for (size_t i = 2; i < fields; i++)
			r->argv[i - 1] = field[i];
		r->argv[fields - 1] = NULL;
		r->held = -1;
		count++;
		line = end + 1;
	}
	return count;
}

static void run_cases(int count)
{
	for (int i = 0; i < count; i++) {
		struct run *a = &runs[i];
		struct run *b = i + 1 < count ? &runs[i + 1] : NULL;
		const int together = has_flag(a->flags, '&');
		const int held = has_flag(a->flags, 'h') || has_flag(a->flags, 'H');
		if ((together || held) && !b) {
			say("error the last case has no run to go with\n");
			return;
		}
		if (start(a) != 0)
			continue;
		if (together) {
			b->slot = 1;
			start(b);
			finish(a);
			finish(b);
			i++;
		} else if (held) {
			b->slot = 1;
			held_with(a, b);
			i++;
		} else {
			const int signo = flag_number(a->flags, 'k');
			if (signo)
				signal_in_poll(a, signo);
			finish(a);
		}
	}
}

int main(int argc, char **argv)
{
	static char list[65536];
	const char *path = argc > 1 ? argv[1] : "/dev/ttyAMA1";
	int fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
	if (fd >= 0) {
		port = fd;
	} else {
		say("error cannot open ");
		say(path);
		say("\n");
	}
	say("start\n");
	// Where the h cases see whether a run sleeps.
	if (mount("proc", "/proc", "proc", 0, NULL) != 0)
		say("error cannot mount /proc\n");
	ssize_t n = slurp("/cases", list, sizeof list - 1);
	int count = -1;
	if (n < 0 || (size_t)n == sizeof list - 1)
		say("error cannot read /cases\n");
	else
		count = parse_runs(list, (size_t)n);
	if (count >= 0)
		run_cases(count);
	say("end\n");
	// The UART sends after write returns; a restart now would cut the tail.
	tcdrain(port);
	reboot(RB_AUTOBOOT);
	return 1;
}
