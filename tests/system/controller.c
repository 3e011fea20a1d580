// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * The memory controller of the whole-system tests and of scripts/try, as a
 * qemu TCG plugin.
 * GPL-2.0-or-later like qemu-plugin.h, which it is built against; it is built
 * at test time and never installed or shipped.
 *
 * The guest's RAM is a file of the host (memory-backend-file, share=on) and
 * the register window lies in it. This plugin maps the same file, logs every
 * guest access to the window, and plays the controller's one rule: the apply
 * bit of timing_reg1, once a write has set it, reads as 1 until N reads later.
 * The window, the registers, the fields and the clock's formula come from the
 * board's description, src/hw/registers.json, which build-plugin makes into
 * hw/registers.h; the examples below give this board's values.
 * Everything runs in the vCPU's thread between two guest instructions, so a
 * run gives the same log every time. The rule is all there is: no timing.
 *
 * Arguments (-plugin controller.so,NAME=VALUE,...):
 *   ram=PATH    the guest's RAM file
 *   at=OFFSET   where the window lies in that file
 *   phys=ADDR   the address qemu reports for the window's first byte of RAM
 *               (on a machine that reaches the RAM through an alias, the
 *               RAM's own address, not the alias's)
 *   clear=N     the controller clears the apply bit (bit 15) right after the
 *               Nth read of timing_reg1 (0x3804) since the write that set it,
 *               so read N+1 shows it clear; 0 clears it at the write itself;
 *               "never" leaves it set
 *   log=PATH    the access log
 *   kernel=ADDR where the kernel's virtual addresses begin: only code below
 *               it, the user space, is watched. The kernel's own accesses
 *               (a driver probing a device at the window's address) are not
 *               the tool's, and watching them all slows the boot.
 *   stall=US    optional: every 1000th read of timing_reg1 since the write
 *               that set the apply bit, the first included, takes US µs of
 *               this machine's time. The guest's timers run on this
 *               machine's clock and its main loop fires them meanwhile,
 *               however loaded the machine is, so a guest task whose nap has
 *               ended runs before the wait goes on: the test init looks at
 *               the tally then.
 *
 * Just past the window, in the page at 0xC0010000, the plugin keeps a tally:
 * the reads of timing_reg1 since the last write that set the apply bit (0
 * before one), a 32-bit little-endian word. The test init reads it there, a
 * page that is neither logged nor the tool's, to tell where a run is in its
 * poll.
 *
 * In user mode (user=on, under qemu's user-mode emulator, as scripts/try
 * runs the tool), ram= is the board file that stands for the tool's
 * /dev/mem and at= the window's offset in it; the window is where the tool's
 * mmap of that offset put it, seen in its system calls. phys=, kernel= and
 * the tally are for whole systems only.
 *
 * The chips (optional): each of the arguments
 *   cas= trc= tras= twr= tmrd= trfc= trp= trcd=   LIMIT[:BAND]
 * gives that field's tightest encoding that the chips pass; a timing is
 * tighter the lower its encoding. The BAND (default 1) encodings beyond it
 * are marginal: the chips corrupt data there. Beyond the band they hang.
 * cpuclk=LIMIT[:BAND] is the same for the clock register's divider byte
 * (its high byte), which is tighter the higher it is, seen when the clock's
 * store reaches the RAM file (not on integratorcp, where the clock register
 * is a device's).
 * The timings count from the moment the controller takes them (it clears
 * the apply bit). Those the window holds at the start, and its clock
 * register, are on a whole system the boot loader's, which must pass; in
 * user mode what the run before left.
 *   - marginal: the chips corrupt the memory under load, each field in its
 *     own way (see "The faults" below).
 *   - hang: the machine stops at once, qemu ending with status 86 (HUNG),
 *     which stands for the reset that a watchdog would give.
 *   verdict=PATH, if given, is rewritten with every change: "pass",
 *   "marginal FIELD" or "hang FIELD", the first field that is.
 *   start=marginal lets a whole system start with marginal chips (not hung
 *   ones): the window's, and on integratorcp the file's clock word under the
 *   LCD page, which the guest cannot change there.
 *   stuck=FIELD:ENCODING: the controller never takes a write that sets
 *     the timing FIELD to ENCODING or tighter. Its apply bit stays set, as a
 *     controller that refuses timings leaves it, so the tool warns, and the
 *     chips keep the timings they ran at.
 *   warm=N and takes=PATH: the chips warm up. PATH counts the writes the
 *     controller has taken, over every run that names it; from the Nth on,
 *     each limit lies one encoding looser. Such chips can fail a set that
 *     passed before, as a search's kept set may fail when checked whole.
 *   base=ADDR (user mode only) is the guest_base that qemu-arm was given
 *   (-B ADDR): the guest's memory then lies at ADDR + its address in this
 *   process, so that the faults can reach it. Without it, in user mode, the
 *   chips only judge and hang (the verdict), as the search test wants.
 *
 * The faults. A row is 2 KiB: bits 11 and up of the physical address (the
 * guest's address in user mode); a word is 4 bytes. Faults meet only
 * accesses under load: those of an instruction that has stepped through at
 * least 4 KiB in equal steps of whole words, at most 64 bytes, up or down,
 * access after access. That is what a memory check does, and what the
 * board's other programs (busybox, the shell, the tool, the test init,
 * which go through text a byte at a time) do not, so that they run on
 * unharmed while the check in the same system meets the faults; the word a
 * fault changes lies in the page that such an access reached, or the one
 * that the access just before, within 64 KiB of it, reached. Only the
 * accesses under load and those within 64 KiB of the last one (a check's
 * hops) open rows; the others stand for the cache's, which on a board keeps
 * the stack and the program's data away from the rows. The plugin
 * sees an access once it has happened, so a fault changes the RAM, and the
 * next read shows it. The same accesses give the same faults. In the
 * marginal band of:
 *   trcd   the access that opens a row leaves its word with a bit flipped
 *          (bit row mod 32): the column came before the row was open.
 *   trp    an access that opens a row leaves the row's first word with bit
 *          (row + 16) mod 32 flipped: the row before was not yet closed.
 *   tras   a row closed after one access alone loses a bit of that word
 *          (bit (row + 8) mod 32), as a row hop does.
 *   trc    a row opened again right after it was closed (rows A, B, A)
 *          leaves the word with bit (row + 24) mod 32 flipped.
 *   twr    a store followed at once by an access to another row is lost:
 *          the word holds the complement of what was stored.
 *   cas    a read upwards at the first word of a burst (32 bytes) makes
 *          the burst's next word read as this one: the words come shifted.
 *   tmrd   the same as cas: the mode register, which sets the latency, was
 *          set too soon.
 *   trfc   words lose charge while the processor idles (system: the vCPU
 *          went idle; user mode: a sleeping system call such as poll): the
 *          first read under load of a row that a load-bearing store wrote
 *          before such an idle clears bit row mod 32 of the row's words
 *          after it (before it, reading downwards).
 *   cpuclk one access under load in 1024, picked by a hash of their count,
 *          leaves its word with a bit flipped.
 *
 * The log has one line per run of equal accesses: "R16 0x3804 0x8567",
 * "x99999" after it when it happened that many times in a row. An access
 * that reached a device of the machine at the window's address instead of
 * the RAM file is logged with "io" for its value, which the plugin cannot see.
 */
// nanosleep, which -std=c11 leaves out.
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <qemu-plugin.h>

#include "hw/registers.h"

QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;

enum { WINDOW = BOARD_MEMREGS_SIZE, TALLY_PAGE = 0x1000, APPLY_REG = BOARD_TIMING_REG1,
       APPLY_BIT = BOARD_APPLY_BIT, CLOCK_REG = BOARD_CLOCK_REG,
       // the byte of the window that holds the apply bit
       APPLY_BYTE = APPLY_REG + (APPLY_BIT > 0xFF) };
static const uint64_t DEVICE_BASE = BOARD_MEMREGS_BASE; // the window's physical address

static uint8_t *window;
static uint64_t ram_phys;
static uint64_t kernel_start;
static FILE *log_file;
static bool user_mode;      // user=on
static uint64_t user_window; // where the tool's mmap put the window, 0 before
static bool mmap_pending;    // the system call under way maps the window

static bool clears;       // false: "never"
static uint64_t clear_at; // the read that clears
static bool watching;     // the last write to APPLY_REG set the bit
static bool armed;        // ... and the controller has not yet taken it
static uint32_t reads;    // reads of APPLY_REG since that write
static uint64_t stall_us; // 0: no stalls

// The chips: the fields of both timing registers, and the clock's high byte.
enum { HUNG = 86 };
enum verdict { PASS, MARGINAL, HANG };
// What each field's marginal band does to the memory, as the head comment
// tells; one bit each, so that the marginal fields make a mask.
enum fault {
	ROW_OPEN = 1 << 0,      // trcd
	ROW_PRECHARGE = 1 << 1, // trp
	ROW_ACTIVE = 1 << 2,    // tras
	ROW_CYCLE = 1 << 3,     // trc
	WRITE_LOST = 1 << 4,    // twr
	BURST_SHIFT = 1 << 5,   // cas, tmrd
	DECAY = 1 << 6,         // trfc
	FLIPS = 1 << 7,         // cpuclk
};
static const char *const VERDICTS[] = {"pass", "marginal", "hang"};
// The chips' model of each field, by the field's name: what its marginal
// band does and which way is tighter. A row per field of the board's
// description, and the clock's.
static const struct chip {
	const char *name;
	unsigned fault; // what its marginal band does
	bool higher_is_tighter;
} chips[] = {
	{"cas", BURST_SHIFT, false},
	{"trc", ROW_CYCLE, false},
	{"tras", ROW_ACTIVE, false},
	{"twr", WRITE_LOST, false},
	{"tmrd", BURST_SHIFT, false},
	{"trfc", DECAY, false},
	{"trp", ROW_PRECHARGE, false},
	{"trcd", ROW_OPEN, false},
	{"cpuclk", FLIPS, true}, // the clock register's divider byte
};
// The fields of the timing registers, as the board's description lays them out.
static const struct board_field {
	const char *slot;
	uint32_t reg;
	unsigned shift, width;
} FIELDS[] = {BOARD_TIMING_FIELDS};
enum { N_FIELDS = sizeof FIELDS / sizeof FIELDS[0], N_CHIPS = N_FIELDS + 1, CLOCK_CHIP = N_FIELDS,
       N_MODELS = sizeof chips / sizeof chips[0] };
// What the chips judge: each field where the description puts it, then the
// clock register's divider byte; set up from chips[] by lay_out_chips.
static struct chip_field {
	const char *name;
	uint16_t reg; // a timing register, or CLOCK_REG
	unsigned shift, mask;
	unsigned fault;
	bool higher_is_tighter;
	bool limited;
	uint64_t limit, band;
	bool sticks; // stuck= names it
	uint64_t stuck_at;
	unsigned value; // as the chips run now
} judged[N_CHIPS];
_Static_assert(N_MODELS == N_CHIPS, "chips[] needs one row per field of src/hw/registers.json, "
				    "and the clock's");
static enum verdict state = PASS;
static unsigned marginal_faults; // the faults of the fields in their band
static const char *verdict_path;
static bool start_marginal; // start=marginal
// warm= and takes=: the writes taken so far, and the one from which the
// chips are warm (0: never).
static const char *takes_path;
static uint64_t takes, warm_from;

// The faults' memory: on a whole system the RAM file, mapped whole, whose
// first byte is at physical ram_base; in user mode the guest's, from
// guest_base on (base=).
enum { ROW_SHIFT = 11, WORD = 4, BURST = 32, SWEEP = 4096, STEP_MAX = 64, NEAR = 0x10000,
       FLIP_ONE_IN = 1024 };
static uint8_t *ram_map;
static uint64_t ram_base, ram_bytes;
static bool have_base;
static uint64_t guest_base;
static bool faults; // chips that may corrupt, and memory to corrupt
// An instruction's steps: where it last went, its step, and how far it has
// come in equal steps.
struct sweep {
	uint64_t last;
	int64_t step;
	uint64_t run;
};
// Per row, the idle count when a store under load last wrote it (0: none
// since, or its words already lost their charge); the count of idles.
static uint32_t *row_written;
static uint64_t rows;
static uint32_t idles = 1;
// The open row, the one before it, and the accesses since it opened.
static uint64_t open_row = UINT64_MAX, row_before = UINT64_MAX;
static uint64_t open_run;
// The last access under load.
static bool sweeping;
static uint64_t sweep_at;
// The sweep's access before this one.
static struct {
	uint8_t *word; // in this process, NULL if out of reach
	uint64_t vaddr;
	bool store, loaded;
} last;
static uint64_t loaded_count; // accesses under load, for the clock's flips

// The run of equal accesses not yet written out.
static struct access {
	char kind;
	unsigned bits;
	uint64_t offset;
	bool io;
	uint64_t value;
} pending;
static uint64_t pending_count;

static void write_pending(void)
{
	if (pending_count == 0)
		return;
	fprintf(log_file, "%c%u 0x%04" PRIx64, pending.kind, pending.bits, pending.offset);
	if (pending.io)
		fprintf(log_file, " io");
	else
		fprintf(log_file, " 0x%0*" PRIx64, (int)pending.bits / 4, pending.value);
	if (pending_count > 1)
		fprintf(log_file, " x%" PRIu64, pending_count);
	fputc('\n', log_file);
	fflush(log_file);
	pending_count = 0;
}

static bool same(const struct access *a, const struct access *b)
{
	return a->kind == b->kind && a->bits == b->bits && a->offset == b->offset &&
	       a->io == b->io && a->value == b->value;
}

static void note(struct access a)
{
	if (pending_count > 0 && same(&a, &pending)) {
		pending_count++;
		return;
	}
	write_pending();
	pending = a;
	pending_count = 1;
}

static uint16_t reg(uint16_t offset)
{
	return (uint16_t)(window[offset] | window[offset + 1] << 8);
}

static void put_reg(uint16_t offset, uint16_t value)
{
	window[offset] = (uint8_t)value;
	window[offset + 1] = (uint8_t)(value >> 8);
}

static void tally(void)
{
	for (unsigned i = 0; i < 4; i++)
		window[WINDOW + i] = (uint8_t)(reads >> (8 * i));
}

static enum verdict judge(const struct chip_field *c)
{
	if (!c->limited)
		return PASS;
	// Warm chips need one encoding more.
	const int64_t warmed = warm_from && takes >= warm_from;
	const int64_t limit = c->higher_is_tighter ? (int64_t)c->limit - warmed
						   : (int64_t)c->limit + warmed;
	// How many encodings beyond the limit, tighter side.
	const int64_t beyond = c->higher_is_tighter ? (int64_t)c->value - limit
						    : limit - (int64_t)c->value;
	return beyond <= 0 ? PASS : (uint64_t)beyond <= c->band ? MARGINAL : HANG;
}

// The chips' state after a change: written out, and a hang ends the machine.
static void rejudge(void)
{
	const struct chip_field *worst = NULL;
	state = PASS;
	marginal_faults = 0;
	for (unsigned i = 0; i < N_CHIPS; i++) {
		const enum verdict v = judge(&judged[i]);
		if (v == MARGINAL)
			marginal_faults |= judged[i].fault;
		if (v > state) {
			state = v;
			worst = &judged[i];
		}
	}
	if (verdict_path) {
		FILE *f = fopen(verdict_path, "w");
		if (f) {
			fprintf(f, worst ? "%s %s\n" : "%s\n", VERDICTS[state], worst ? worst->name : "");
			fclose(f);
		}
	}
	if (state == HANG && log_file) { // not at the start, which is judged below
		write_pending();
		fflush(NULL);
		_exit(HUNG);
	}
}

static unsigned field_value(const struct chip_field *c)
{
	return (reg(c->reg) >> c->shift) & c->mask;
}

// The controller takes the timings that the window holds.
static void take_timings(void)
{
	for (unsigned i = 0; i < CLOCK_CHIP; i++)
		judged[i].value = field_value(&judged[i]);
	rejudge();
}

// The clock as the window holds it, for the next rejudge.
static void judge_clock(void)
{
	judged[CLOCK_CHIP].value = field_value(&judged[CLOCK_CHIP]);
}

// judged[]: each field of the description with its model in chips[], then
// the clock's. False after a message when a field has no model.
static bool lay_out_chips(void)
{
	for (unsigned i = 0; i < N_CHIPS; i++) {
		const char *name = i < N_FIELDS ? FIELDS[i].slot : "cpuclk";
		const struct chip *model = NULL;
		for (unsigned m = 0; m < N_MODELS; m++)
			if (strcmp(chips[m].name, name) == 0)
				model = &chips[m];
		if (!model) {
			fprintf(stderr, "controller: chips[] has no row for the field %s of "
					"src/hw/registers.json\n", name);
			return false;
		}
		struct chip_field *c = &judged[i];
		c->name = name;
		c->fault = model->fault;
		c->higher_is_tighter = model->higher_is_tighter;
		c->band = 1;
		if (i < N_FIELDS) {
			c->reg = (uint16_t)FIELDS[i].reg;
			c->shift = FIELDS[i].shift;
			c->mask = (1u << FIELDS[i].width) - 1;
		} else {
			c->reg = CLOCK_REG;
			c->shift = BOARD_CLOCK_DIVIDER_SHIFT;
			c->mask = 0xFFFFu >> BOARD_CLOCK_DIVIDER_SHIFT;
		}
	}
	return true;
}

// Whether the window holds a timing that the controller never takes
// (stuck=).
static bool refused(void)
{
	for (unsigned i = 0; i < CLOCK_CHIP; i++) {
		const struct chip_field *c = &judged[i];
		if (c->sticks && field_value(c) <= c->stuck_at)
			return true;
	}
	return false;
}

// The count of the writes taken, read from takes= at the start.
static void read_takes(void)
{
	FILE *f = takes_path ? fopen(takes_path, "r") : NULL;
	if (!f)
		return;
	if (fscanf(f, "%" SCNu64, &takes) != 1)
		takes = 0;
	fclose(f);
}

static void count_take(void)
{
	if (!takes_path)
		return;
	takes++;
	FILE *f = fopen(takes_path, "w");
	if (f) {
		fprintf(f, "%" PRIu64 "\n", takes);
		fclose(f);
	}
}

static void clear_apply_bit(void)
{
	put_reg(APPLY_REG, (uint16_t)(reg(APPLY_REG) & ~APPLY_BIT));
	armed = false;
	count_take();
	take_timings();
}

// Where a word of the guest lies in this process, or NULL.
static uint8_t *host_word(uint64_t addr)
{
	if (user_mode)
		return have_base && addr < ((uint64_t)1 << 32) ? (uint8_t *)(uintptr_t)(guest_base + addr)
							       : NULL;
	return addr >= ram_base && addr - ram_base + WORD <= ram_bytes ? ram_map + (addr - ram_base)
								      : NULL;
}

static void flip(uint8_t *word, unsigned bit)
{
	if (word)
		word[bit / 8 % WORD] ^= (uint8_t)(1u << (bit % 8));
}

// A counter's hash (splitmix64's finish): the clock's flips, which look
// random and are the same for the same accesses.
static uint64_t mix(uint64_t x)
{
	x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
	x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
	return x ^ (x >> 31);
}

// The faults of the marginal fields at an access of user code that has
// just happened: vaddr as the program saw it, addr the physical address
// (the same in user mode), s its instruction's steps.
static void fault_model(uint64_t vaddr, uint64_t addr, bool store, struct sweep *s)
{
	const int64_t step = (int64_t)(vaddr - s->last);
	const uint64_t size = (uint64_t)(step < 0 ? -step : step);
	if (step != 0 && step == s->step && size % WORD == 0 && size <= STEP_MAX) {
		s->run += size;
	} else {
		s->run = 0;
		s->step = step;
	}
	s->last = vaddr;
	const bool loaded = s->run >= SWEEP;
	// Only the accesses of the sweep reach the rows: those under load and
	// those near them (a hop of the check); the rest stand for the cache's
	// (the stack, the program's data, another program).
	if (!loaded && !(sweeping && vaddr - sweep_at + NEAR <= 2 * NEAR))
		return;
	if (loaded) {
		sweeping = true;
		sweep_at = vaddr;
	}
	const uint64_t at = addr & ~(uint64_t)(WORD - 1), row = at >> ROW_SHIFT;
	uint8_t *const word = host_word(at);
	const bool opens = row != open_row;
	// The access before lay within NEAR of this one: most likely the same
	// program's, whose page it reached is still its own.
	const bool near = last.word && vaddr - last.vaddr + NEAR <= 2 * NEAR;
	const unsigned m = marginal_faults;
	if (m && word && loaded) {
		if (opens && (m & ROW_OPEN))
			flip(word, (unsigned)(row % 32));
		if (opens && (m & ROW_PRECHARGE))
			flip(host_word(row << ROW_SHIFT), (unsigned)((row + 16) % 32));
		if (opens && row == row_before && (m & ROW_CYCLE))
			flip(word, (unsigned)((row + 24) % 32));
		if (!store && step > 0 && at % BURST == 0 && (m & BURST_SHIFT)) {
			uint8_t *const next = host_word(at + WORD);
			if (next)
				memcpy(next, word, WORD);
		}
		if (!store && row < rows && row_written[row] && row_written[row] != idles &&
		    (m & DECAY)) {
			const uint64_t from = step > 0 ? at + WORD : row << ROW_SHIFT;
			const uint64_t to = step > 0 ? (row + 1) << ROW_SHIFT : at;
			const unsigned bit = (unsigned)(row % 32);
			for (uint64_t a = from; a < to; a += WORD) {
				uint8_t *const w = host_word(a);
				if (w)
					w[bit / 8] &= (uint8_t)~(1u << (bit % 8));
			}
			row_written[row] = 0;
		}
		if (m & FLIPS) {
			const uint64_t h = mix(++loaded_count);
			if (h % FLIP_ONE_IN == 0)
				flip(word, (unsigned)(h / FLIP_ONE_IN % 32));
		}
	}
	if (m && opens && near && last.loaded) {
		if (open_run == 1 && (m & ROW_ACTIVE))
			flip(last.word, (unsigned)((open_row + 8) % 32));
		if (last.store && (m & WRITE_LOST))
			for (unsigned i = 0; i < WORD; i++)
				last.word[i] = (uint8_t)~last.word[i];
	}
	if (store && row < rows)
		row_written[row] = loaded ? idles : 0;
	if (opens) {
		row_before = open_row;
		open_row = row;
		open_run = 1;
	} else {
		open_run++;
	}
	last.word = word;
	last.vaddr = vaddr;
	last.store = store;
	last.loaded = loaded;
}

// The processor idles (system) or sleeps in a system call (user mode): the
// cells go unrefreshed.
static void on_idle(qemu_plugin_id_t id, unsigned int vcpu)
{
	(void)id, (void)vcpu;
	if (++idles == 0)
		idles = 1;
}

static void on_access(unsigned int vcpu, qemu_plugin_meminfo_t info, uint64_t vaddr, void *data)
{
	(void)vcpu;
	bool io = false;
	uint64_t phys = vaddr, base = user_window;
	if (user_mode) {
		if (data)
			fault_model(vaddr, vaddr, qemu_plugin_mem_is_store(info), data);
		if (!user_window)
			return;
	} else {
		struct qemu_plugin_hwaddr *hw = qemu_plugin_get_hwaddr(info, vaddr);
		if (!hw)
			return;
		io = qemu_plugin_hwaddr_is_io(hw);
		phys = qemu_plugin_hwaddr_phys_addr(hw);
		base = io ? DEVICE_BASE : ram_phys;
		if (!io && data)
			fault_model(vaddr, phys, qemu_plugin_mem_is_store(info), data);
	}
	if (phys < base || phys - base >= WINDOW)
		return;
	struct access a = {0};
	a.kind = qemu_plugin_mem_is_store(info) ? 'W' : 'R';
	const unsigned bytes = 1u << qemu_plugin_mem_size_shift(info);
	a.bits = 8 * bytes;
	a.offset = phys - base;
	a.io = io;
	// The callback comes after the access: the file holds what was read or written.
	for (unsigned i = 0; !io && i < bytes && a.offset + i < WINDOW; i++)
		a.value |= (uint64_t)window[a.offset + i] << (8 * i);
	note(a);
	if (a.kind == 'W' && !io && judged[CLOCK_CHIP].limited && a.offset < CLOCK_REG + 2 &&
	    a.offset + bytes > CLOCK_REG) {
		judge_clock();
		rejudge();
	}
	const bool covers = !io && a.offset <= APPLY_BYTE && a.offset + bytes > APPLY_BYTE;
	if (!covers)
		return;
	if (a.kind == 'W') {
		watching = reg(APPLY_REG) & APPLY_BIT;
		armed = clears && watching && !refused();
		reads = 0;
		if (armed && clear_at == 0)
			clear_apply_bit();
	} else if (watching) {
		if (++reads == clear_at && armed)
			clear_apply_bit();
	}
	if (!user_mode) // the board file ends with the window
		tally();
	if (a.kind == 'R' && watching && stall_us && reads % 1000 == 1) {
		const struct timespec t = {(time_t)(stall_us / 1000000), (long)(stall_us % 1000000) * 1000};
		nanosleep(&t, NULL);
	}
}

// The mmap system calls of the user-mode targets: number, and the unit of
// the offset argument.
static const struct {
	const char *target;
	int64_t number;
	uint64_t unit;
} MMAPS[] = {{"x86_64", 9, 1}, {"aarch64", 222, 1}, {"arm", 192, 4096}};
static int64_t mmap_number = -1;
static uint64_t mmap_unit;

// The system calls of 32-bit ARM Linux that sleep: nanosleep, _newselect,
// poll, clock_nanosleep, pselect6, ppoll and their 64-bit time forms.
static const int64_t ARM_SLEEPS[] = {162, 142, 168, 265, 335, 336, 407, 413, 414};

static void on_syscall(qemu_plugin_id_t id, unsigned int vcpu, int64_t num, uint64_t a1,
		       uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6,
		       uint64_t a7, uint64_t a8)
{
	(void)id, (void)vcpu, (void)a1, (void)a3, (void)a4, (void)a5, (void)a7, (void)a8;
	mmap_pending = num == mmap_number && a2 == WINDOW && a6 * mmap_unit == DEVICE_BASE;
	for (size_t i = 0; faults && i < sizeof ARM_SLEEPS / sizeof ARM_SLEEPS[0]; i++)
		if (num == ARM_SLEEPS[i])
			on_idle(id, vcpu);
}

static void on_syscall_return(qemu_plugin_id_t id, unsigned int vcpu, int64_t num, int64_t ret)
{
	(void)id, (void)vcpu, (void)num;
	if (mmap_pending && (ret >= 0 || ret < -4095)) // not an error number
		user_window = (uint64_t)ret;
	mmap_pending = false;
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
	(void)id;
	if (qemu_plugin_tb_vaddr(tb) >= kernel_start)
		return;
	const size_t n = qemu_plugin_tb_n_insns(tb);
	// Each instruction's steps, for the faults; kept as long as qemu runs,
	// a few bytes for each instruction it translates.
	struct sweep *steps = faults ? calloc(n, sizeof *steps) : NULL;
	for (size_t i = 0; i < n; i++)
		qemu_plugin_register_vcpu_mem_cb(qemu_plugin_tb_get_insn(tb, i), on_access,
						 QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_MEM_RW,
						 steps ? &steps[i] : NULL);
}

static void on_end(qemu_plugin_id_t id, void *data)
{
	(void)id;
	(void)data;
	write_pending();
	fclose(log_file);
}

static bool number_to(const char *text, uint64_t *value, char stop, const char **rest)
{
	char *end;
	errno = 0;
	*value = strtoull(text, &end, 0);
	if (rest)
		*rest = end;
	return errno == 0 && end != text && (*end == '\0' || *end == stop);
}

static bool number(const char *text, uint64_t *value)
{
	return number_to(text, value, '\0', NULL);
}

// "FIELD:ENCODING" of stuck= into its timing field.
static bool stuck_argument(const char *text)
{
	const char *colon = strchr(text, ':');
	for (unsigned i = 0; colon && i < CLOCK_CHIP; i++) {
		const size_t n = strlen(judged[i].name);
		if ((size_t)(colon - text) == n && strncmp(text, judged[i].name, n) == 0)
			return judged[i].sticks = number(colon + 1, &judged[i].stuck_at);
	}
	return false;
}

// "LIMIT" or "LIMIT:BAND" into a chip field.
static bool pair(const char *text, uint64_t *first, uint64_t *second)
{
	const char *rest;
	if (!number_to(text, first, ':', &rest))
		return false;
	return *rest == '\0' || number(rest + 1, second);
}

static bool chip_argument(const char *arg, bool *ok)
{
	for (unsigned i = 0; i < N_CHIPS; i++) {
		const size_t n = strlen(judged[i].name);
		if (strncmp(arg, judged[i].name, n) == 0 && arg[n] == '=') {
			*ok = judged[i].limited = pair(arg + n + 1, &judged[i].limit, &judged[i].band);
			return true;
		}
	}
	return false;
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info,
					   int argc, char **argv)
{
	const char *ram = NULL, *log = NULL;
	uint64_t at = UINT64_MAX;
	bool have_phys = false, have_clear = false, have_kernel = false;
	if (!lay_out_chips())
		return -1;
	for (int i = 0; i < argc; i++) {
		const char *arg = argv[i];
		bool ok = true;
		if (strncmp(arg, "ram=", 4) == 0) {
			ram = arg + 4;
		} else if (strncmp(arg, "log=", 4) == 0) {
			log = arg + 4;
		} else if (strncmp(arg, "at=", 3) == 0) {
			ok = number(arg + 3, &at);
		} else if (strncmp(arg, "phys=", 5) == 0) {
			ok = have_phys = number(arg + 5, &ram_phys);
		} else if (strncmp(arg, "kernel=", 7) == 0) {
			ok = have_kernel = number(arg + 7, &kernel_start);
		} else if (strncmp(arg, "stall=", 6) == 0) {
			ok = number(arg + 6, &stall_us);
		} else if (chip_argument(arg, &ok)) {
		} else if (strncmp(arg, "verdict=", 8) == 0) {
			verdict_path = arg + 8;
		} else if (strncmp(arg, "stuck=", 6) == 0) {
			ok = stuck_argument(arg + 6);
		} else if (strncmp(arg, "warm=", 5) == 0) {
			ok = number(arg + 5, &warm_from) && warm_from > 0;
		} else if (strncmp(arg, "takes=", 6) == 0) {
			takes_path = arg + 6;
		} else if (strcmp(arg, "start=marginal") == 0) {
			start_marginal = true;
		} else if (strncmp(arg, "base=", 5) == 0) {
			ok = have_base = number(arg + 5, &guest_base);
		} else if (strcmp(arg, "user=on") == 0) {
			user_mode = true;
		} else if (strcmp(arg, "clear=never") == 0) {
			have_clear = true;
			clears = false;
		} else if (strncmp(arg, "clear=", 6) == 0) {
			ok = have_clear = clears = number(arg + 6, &clear_at);
		} else {
			ok = false;
		}
		if (!ok) {
			fprintf(stderr, "controller: bad argument %s\n", arg);
			return -1;
		}
	}
	if (user_mode) {
		for (size_t i = 0; i < sizeof MMAPS / sizeof MMAPS[0]; i++) {
			if (strcmp(info->target_name, MMAPS[i].target) == 0) {
				mmap_number = MMAPS[i].number;
				mmap_unit = MMAPS[i].unit;
			}
		}
		if (mmap_number < 0) {
			fprintf(stderr, "controller: user mode knows no mmap of %s\n", info->target_name);
			return -1;
		}
		kernel_start = UINT64_MAX; // all code is the tool's
		have_phys = have_kernel = true;
	}
	if (!ram || !log || at == UINT64_MAX || !have_phys || !have_clear || !have_kernel) {
		fprintf(stderr, "controller: needs ram=, at=, clear=, log=, and phys= and kernel= "
				"or user=on\n");
		return -1;
	}
	const int fd = open(ram, O_RDWR);
	if (fd < 0) {
		fprintf(stderr, "controller: %s: %s\n", ram, strerror(errno));
		return -1;
	}
	void *map = mmap(NULL, WINDOW + (user_mode ? 0 : TALLY_PAGE), PROT_READ | PROT_WRITE, MAP_SHARED,
			 fd, (off_t)at);
	close(fd);
	if (map == MAP_FAILED) {
		fprintf(stderr, "controller: mapping %s: %s\n", ram, strerror(errno));
		return -1;
	}
	window = map;
	bool limited = false;
	for (unsigned i = 0; i < N_CHIPS; i++)
		limited |= judged[i].limited;
	if (have_base && !user_mode) {
		fprintf(stderr, "controller: base= is for user mode\n");
		return -1;
	}
	faults = limited && (!user_mode || have_base);
	if (faults && !user_mode) {
		const int rfd = open(ram, O_RDWR);
		struct stat st;
		void *r = rfd < 0 || fstat(rfd, &st) != 0
				  ? MAP_FAILED
				  : mmap(NULL, (size_t)st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, rfd, 0);
		if (rfd >= 0)
			close(rfd);
		if (r == MAP_FAILED || ram_phys < at) {
			fprintf(stderr, "controller: mapping the RAM: %s\n", strerror(errno));
			return -1;
		}
		ram_map = r;
		ram_bytes = (uint64_t)st.st_size;
		ram_base = ram_phys - at;
		rows = ram_bytes >> ROW_SHIFT;
	} else if (faults) {
		rows = (uint64_t)1 << (32 - ROW_SHIFT);
	}
	if (faults && !(row_written = calloc(rows, sizeof *row_written))) {
		fprintf(stderr, "controller: no memory for the rows\n");
		return -1;
	}
	if (warm_from && !takes_path) {
		fprintf(stderr, "controller: warm= needs takes=\n");
		return -1;
	}
	read_takes();
	// What the window holds: on a whole system the boot loader's timings,
	// which the chips must pass; in user mode what the last run left.
	judge_clock();
	take_timings();
	if ((state == HANG || (state == MARGINAL && !start_marginal)) && !user_mode) {
		fprintf(stderr, "controller: the chips do not pass the window's first timings\n");
		return -1;
	}
	log_file = fopen(log, "w");
	if (!log_file) {
		fprintf(stderr, "controller: %s: %s\n", log, strerror(errno));
		return -1;
	}
	qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
	if (user_mode) {
		qemu_plugin_register_vcpu_syscall_cb(id, on_syscall);
		qemu_plugin_register_vcpu_syscall_ret_cb(id, on_syscall_return);
	} else if (faults) {
		qemu_plugin_register_vcpu_idle_cb(id, on_idle);
	}
	qemu_plugin_register_atexit_cb(id, on_end, NULL);
	return 0;
}
