// SPDX-License-Identifier: MIT
/*
 * init of the whole-system tests: runs the cases in /cases against
 * /sbin/sdramtune and writes one record per case to the second serial port,
 * which carries nothing else. Then restarts the machine, which ends qemu
 * under -no-reboot.
 *
 * /cases holds one case a line, fields separated by tabs: name, flags,
 * arguments. Flags: 'u' runs the case as uid and gid 1000, 'c' with stderr
 * closed, 'r' as root without CAP_SYS_RAWIO (dropped from the bounding set,
 * so the exec does not grant it), '-' none of these.
 *
 * The result port is /dev/ttyAMA1, or the init's first argument (what
 * follows "--" on the kernel's command line) on a machine with one UART.
 *
 * Output lines: "start", then per case "case NAME STATUS STDOUT STDERR" (tab
 * separated; STATUS "exit N" or "signal N"; bytes other than printable ASCII,
 * and the tab and backslash, written as \xHH), then "end". A line beginning
 * "error" means the init itself failed.
 *
 * Nothing from the C library but thin system-call wrappers (fork, execve,
 * waitpid, open, read, write, dup2 and the like): it is built like the tool
 * and has to run wherever the tool does.
 */
#include <fcntl.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/reboot.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// CAP_SYS_RAWIO: the kernel's number for it; musl has no capability header.
enum { MAX_ARGS = 32, CAPTURE = 4096, UNPRIVILEGED = 1000, CAP_SYS_RAWIO = 17 };

static const char TOOL[] = "/sbin/sdramtune";
static const char OUT[] = "/tmp/stdout";
static const char ERR[] = "/tmp/stderr";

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

static void say_number(int value)
{
	char digits[12];
	size_t at = sizeof digits;
	unsigned v = value < 0 ? 0u - (unsigned)value : (unsigned)value;
	do {
		digits[--at] = (char)('0' + v % 10);
		v /= 10;
	} while (v > 0);
	if (value < 0)
		digits[--at] = '-';
	put(digits + at, sizeof digits - at);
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

static void run_case(const char *name, const char *flags, char **argv)
{
	static char captured[CAPTURE];
	static char *const no_environment[] = {NULL};
	int out = open(OUT, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	int err = open(ERR, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (out < 0 || err < 0) {
		say("error cannot create the capture files\n");
		return;
	}
	pid_t pid = fork();
	if (pid == 0) {
		// dup2 leaves the copies open across exec; the originals close there.
		if (dup2(out, 1) < 0 || dup2(err, 2) < 0)
			_exit(125);
		if (has_flag(flags, 'c'))
			close(2);
		if (has_flag(flags, 'r') && prctl(PR_CAPBSET_DROP, CAP_SYS_RAWIO, 0, 0, 0) != 0)
			_exit(125);
		if (has_flag(flags, 'u') && (setgid(UNPRIVILEGED) != 0 || setuid(UNPRIVILEGED) != 0))
			_exit(125);
		execve(TOOL, argv, no_environment);
		_exit(127);
	}
	close(out);
	close(err);
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid) {
		say("error cannot run case ");
		say(name);
		say("\n");
		return;
	}
	say("case\t");
	say(name);
	if (WIFEXITED(status)) {
		say("\texit ");
		say_number(WEXITSTATUS(status));
	} else {
		say("\tsignal ");
		say_number(WIFSIGNALED(status) ? WTERMSIG(status) : -1);
	}
	const char *files[] = {OUT, ERR};
	for (size_t i = 0; i < 2; i++) {
		ssize_t n = slurp(files[i], captured, sizeof captured);
		say("\t");
		say_escaped(captured, n > 0 ? (size_t)n : 0);
	}
	say("\n");
}

// Splits the case list in place and runs each line.
static void run_cases(char *list, size_t size)
{
	char *line = list;
	while (line < list + size) {
		char *end = line;
		while (end < list + size && *end != '\n')
			end++;
		*end = '\0';
		char *field[MAX_ARGS + 2];
		size_t fields = 0;
		for (char *f = line;; f++) {
			if (fields == MAX_ARGS + 2) {
				say("error too many arguments in a case\n");
				return;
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
			return;
		}
		char *argv[MAX_ARGS + 2];
		argv[0] = (char *)"sdramtune";
		for (size_t i = 2; i < fields; i++)
			argv[i - 1] = field[i];
		argv[fields - 1] = NULL;
		run_case(field[0], field[1], argv);
		line = end + 1;
	}
}

int main(int argc, char **argv)
{
	static char list[8192];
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
	ssize_t n = slurp("/cases", list, sizeof list - 1);
	if (n < 0 || (size_t)n == sizeof list - 1)
		say("error cannot read /cases\n");
	else
		run_cases(list, (size_t)n);
	say("end\n");
	// The UART sends after write returns; a restart now would cut the tail.
	tcdrain(port);
	reboot(RB_AUTOBOOT);
	return 1;
}
