/*
 * User-space side of the trigirq virtual-machine test, run as part of /init.
 * Loads the modules, drives the test GPIO bank (edges on the input lines,
 * a time-stamped log of everything driven on the lines) and checks the
 * driver through /dev/trigirq the way the camera application uses it.
 *
 *   trigirq_test main   modules dir   full board: events, pulses, removal
 *   trigirq_test three  modules dir   board with three lines: probe refused
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define DEV		"/dev/trigirq"
#define BANK		"/sys/bus/platform/devices/trigirq-testgpio/"
/* Line numbers on the test GPIO bank, as they appear in its inject pairs and its log. */
#define LINE_CO		0
#define LINE_STROBE	1
#define LINE_TRIG	2
#define LINE_PPS	3
/* The allowed range for a pulse's high time, measured between the high write and the low write in
   the bank log. */
#define PULSE_MIN_NS	5000000LL	/* the pulse is 5 ms */
#define PULSE_MAX_NS	15000000LL	/* "about": leaves room for an emulated CPU */

/* The directory that the insmod commands load the modules from; main takes it from argv[2]. */
static const char *moddir;
static int failures;

/* Prints an ok or FAIL line, with detail only for a failure. The failure count decides main's exit
   status and whether the kernel log is dumped. */
static void check(int ok, const char *what, const char *fmt, ...)
{
	va_list ap;

	printf("%s - %s", ok ? "ok" : "FAIL", what);
	if (!ok && fmt) {
		printf(": ");
		va_start(ap, fmt);
		vprintf(fmt, ap);
		va_end(ap);
	}
	printf("\n");
	fflush(stdout);
	if (!ok)
		failures++;
}

static void msleep(int ms)
{
	/* For example, 2500 ms becomes 2 s and 500000000 ns. nanosleep writes the remaining time back
	   into ts, so a sleep interrupted by a signal resumes with what is left. */
	struct timespec ts = { ms / 1000, (ms % 1000) * 1000000L };

	while (nanosleep(&ts, &ts) && errno == EINTR)
		;
}

static long long now_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	/* This is the same clock as the bank's ktime_get_ns stamps, so the two can be compared
	   directly. */
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	ssize_t n;

	if (fd < 0)
		return -errno;
	n = write(fd, text, strlen(text));
	close(fd);
	/* Returns -errno if open fails, -1 on a short or failed write, and 0 when the whole text was
	   written. */
	return n == (ssize_t)strlen(text) ? 0 : -1;
}

static char *read_file(const char *path)
{
	/* A static buffer, so every call overwrites the previous result. A missing file gives an empty
	   string, and contents beyond 65535 bytes are cut off. */
	static char buf[65536];
	int fd = open(path, O_RDONLY);
	ssize_t n, len = 0;

	buf[0] = 0;
	if (fd < 0)
		return buf;
	while (len < (ssize_t)sizeof(buf) - 1 &&
	       (n = read(fd, buf + len, sizeof(buf) - 1 - len)) > 0)
		len += n;
	buf[len] = 0;
	close(fd);
	return buf;
}

static int exists(const char *path)
{
	struct stat st;

	return stat(path, &st) == 0;
}

static int run(const char *fmt, const char *arg)
{
	char cmd[256];

	snprintf(cmd, sizeof(cmd), fmt, arg);
	/* Returns system()'s encoded status, which is 0 only for a command that exited with 0. With a
	   format that has no %s, the argument is ignored and may be NULL. */
	return system(cmd);
}

/* ---- kernel log ---- */

static char klog[1 << 17];

static void klog_clear(void)
{
	klogctl(5 /* SYSLOG_ACTION_CLEAR */, NULL, 0);
}

static const char *klog_read(void)
{
	int n = klogctl(3 /* SYSLOG_ACTION_READ_ALL */, klog, sizeof(klog) - 1);

	/* A failed read (negative n) leaves an empty string. The read size leaves one byte free for
	   the terminator. */
	klog[n > 0 ? n : 0] = 0;
	return klog;
}

static void klog_dump(void)
{
	printf("---- kernel log ----\n%s---- end ----\n", klog_read());
}

/* ---- test GPIO bank ---- */

struct event {
	/* Eight bytes hold the kind name that %7s reads, plus its terminator. */
	char kind[8];
	unsigned int line, value, delivered;
	long long ns;
};

static struct event evs[128];
static int nevs;

static void bank_clear(void)
{
	write_file(BANK "log", "x");
}

/* "LINE DELAY_US [LINE DELAY_US ...]": edges timed from one write */
static int bank_inject_at(const char *pairs)
{
	return write_file(BANK "inject", pairs);
}

static int bank_inject(int line, int delay_us)
{
	char text[32];

	snprintf(text, sizeof(text), "%d %d", line, delay_us);
	return bank_inject_at(text);
}

static void bank_load(void)
{
	char *p = read_file(BANK "log"), *nl;

	nevs = 0;
	/* Stops at a line with no newline or after 128 events. Lines that do not parse as five fields,
	   such as "lost N", are skipped. */
	for (; *p && nevs < (int)(sizeof(evs) / sizeof(evs[0])); p = nl + 1) {
		struct event *e = &evs[nevs];

		nl = strchr(p, '\n');
		if (!nl)
			break;
		if (sscanf(p, "%7s %u %u %u %lld", e->kind, &e->line, &e->value,
			   &e->delivered, &e->ns) == 5)
			nevs++;
	}
}

static unsigned int bank_values(void)
{
	/* Base 0 accepts the "0x.." hex form that values_show prints. */
	return strtoul(read_file(BANK "values"), NULL, 0);
}

static void bank_print(void)
{
	int i;

	for (i = 0; i < nevs; i++)
		printf("    %s line %u value %u delivered %u at %lld ns\n",
		       evs[i].kind, evs[i].line, evs[i].value, evs[i].delivered,
		       evs[i].ns);
}

/* Trigger output writes in the loaded log, in order. */
static int trig_sets(struct event **out, int max)
{
	int i, n = 0;

	/* The pointers point into evs and stay valid only until the next bank_load. */
	for (i = 0; i < nevs && n < max; i++)
		if (!strcmp(evs[i].kind, "set") && evs[i].line == LINE_TRIG)
			out[n++] = &evs[i];
	return n;
}

/* Delivered rising edges on a line, in order. */
static int rises(unsigned int line, struct event **out, int max)
{
	int i, n = 0;

	for (i = 0; i < nevs && n < max; i++)
		if (!strcmp(evs[i].kind, "edge") && evs[i].line == line &&
		    evs[i].value == 1 && evs[i].delivered)
			out[n++] = &evs[i];
	return n;
}

/*
 * The trigger output's writes form whole pulses that do not overlap: high,
 * low, high, low, ..., each high for about 5 ms. Returns the number of
 * pulses, or -1 with a reason.
 */
static int pulses(struct event **sets, int n, char *why, size_t whylen)
{
	int i;

	/* An odd count means a pulse was left unfinished or a stray write occurred. For example,
	   writes of 1 at t and 0 at t+5.2 ms give a width of 5.2 ms, inside the 5 to 15 ms range, so
	   the result is one pulse. */
	if (n % 2) {
		snprintf(why, whylen, "%d writes, not whole pulses", n);
		return -1;
	}
	for (i = 0; i < n; i += 2) {
		long long width = sets[i + 1]->ns - sets[i]->ns;

		if (sets[i]->value != 1 || sets[i + 1]->value != 0) {
			snprintf(why, whylen, "writes %d and %d are %u,%u, not high then low",
				 i, i + 1, sets[i]->value, sets[i + 1]->value);
			return -1;
		}
		if (width < PULSE_MIN_NS || width > PULSE_MAX_NS) {
			snprintf(why, whylen, "pulse %d is %lld us high", i / 2,
				 width / 1000);
			return -1;
		}
	}
	return n / 2;
}

/* ---- signals ---- */

static int wait_signal(int sig, int ms, siginfo_t *info)
{
	sigset_t set;
	struct timespec ts = { ms / 1000, (ms % 1000) * 1000000L };

	sigemptyset(&set);
	sigaddset(&set, sig);
	/* The signal must be blocked for sigtimedwait to take it. Returns 1 only if that signal
	   arrived within ms, with its siginfo stored in info. */
	return sigtimedwait(&set, info, &ts) == sig;
}

/* Looks at a signal without taking it, which shows whether a second SIGIO is waiting after
   wait_signal took one. */
static int signal_pending(int sig)
{
	sigset_t set;

	sigpending(&set);
	return sigismember(&set, sig);
}

static int read_word(int fd, uint32_t *word)
{
	return read(fd, word, sizeof(*word));
}

/* ---- scenarios ---- */

static int wait_for(const char *path, int present, int ms)
{
	/* Checks every 20 ms, with one final check after the time runs out. */
	for (; ms > 0; ms -= 20) {
		if (exists(path) == present)
			return 1;
		msleep(20);
	}
	return exists(path) == present;
}

static void check_loading(void)
{
	const char *log;

	/* Cleared first, so the searches below see only the messages from this load. */
	klog_clear();
	check(run("insmod %s/trigirq.ko", moddir) == 0, "trigirq.ko loads", NULL);
	log = klog_read();
	/* trigirq is loaded before the bank exists, so success means no device node and no error
	   messages, that is, a deferred probe. */
	check(!exists(DEV) && !strstr(log, "Failed to get gpio flags") &&
	      !strstr(log, "probe of trigirq failed"),
	      "before its GPIO bank exists the probe waits quietly (deferred)",
	      "%s present=%d, log: %s", DEV, exists(DEV), log);

	check(run("insmod %s/trigirq_testgpio.ko", moddir) == 0,
	      "test GPIO bank loads", NULL);
	check(wait_for(DEV, 1, 3000) && exists("/sys/class/misc/trigirq"),
	      "with the bank present the deferred probe registers misc device trigirq",
	      NULL);
	bank_load();
	/* The bank log starts empty, so its first entry has to be the driver's direction_output on the
	   trigger line with value 0. */
	check(nevs >= 1 && !strcmp(evs[0].kind, "out") && evs[0].line == LINE_TRIG &&
	      evs[0].value == 0 && !(bank_values() & (1u << LINE_TRIG)),
	      "probe makes the trigger line an output driven low", NULL);
	log = read_file("/proc/interrupts");
	check(strstr(log, "trig-co") && strstr(log, "trig-strobe") &&
	      strstr(log, "trig-pps"),
	      "interrupts of the co-processor, strobe and PPS lines are requested under their labels",
	      "/proc/interrupts:\n%s", log);
}

static void check_events(int fd)
{
	siginfo_t si;
	/* Starts nonzero, so the check can see that the read really stored 0. */
	uint32_t word = 0xdeadbeef;
	unsigned char buf[8];
	ssize_t n;
	int got, err;

	n = read_word(fd, &word);
	check(n == 4 && word == 0, "a read with no event returns 4 bytes of 0",
	      "returned %zd, word %#x", n, word);

	/* strobe then PPS, each edge raising SIGIO on its own */
	bank_clear();
	bank_inject(LINE_STROBE, 0);
	got = wait_signal(SIGIO, 2000, &si);
	/* Gives a second signal time to become pending, so that a duplicate SIGIO for one edge would
	   be caught. */
	msleep(20);
	check(got && !signal_pending(SIGIO), "a strobe edge raises one SIGIO to the owner",
	      "got %d, another pending %d", got, signal_pending(SIGIO));
	bank_inject(LINE_PPS, 0);
	got = wait_signal(SIGIO, 2000, &si);
	msleep(20);
	check(got && !signal_pending(SIGIO), "a PPS edge raises one SIGIO to the owner",
	      "got %d, another pending %d", got, signal_pending(SIGIO));
	n = read_word(fd, &word);
	/* A strobe alone gives word 1, so bit 0 comes from the strobe and bit 1 from the PPS edge. */
	check(n == 4 && word == 3, "after a strobe and a PPS edge a read returns 4 bytes, word 3",
	      "returned %zd, word %#x", n, word);
	n = read_word(fd, &word);
	check(n == 4 && word == 0, "the next read returns word 0",
	      "returned %zd, word %#x", n, word);
	bank_load();
	{
		struct event *r[4];
		int i, falls = 0;

		/* Every injected pulse also produces a falling edge. Counting the delivered falls on all
		   lines shows whether the driver asked for rising edges only. */
		for (i = 0; i < nevs; i++)
			if (!strcmp(evs[i].kind, "edge") && evs[i].value == 0 &&
			    evs[i].delivered)
				falls++;
		check(rises(LINE_STROBE, r, 4) == 1 && rises(LINE_PPS, r, 4) == 1 &&
		      falls == 0, "only rising edges interrupt", NULL);
	}

	/*
	 * strobe alone: bit 0 only; a buffer shorter than the word is refused
	 * untouched, and the event waits for a read that can take it
	 */
	bank_inject(LINE_STROBE, 0);
	got = wait_signal(SIGIO, 2000, &si);
	/* The 0xaa fill reveals any byte the refused read might have written, including buf[3], which
	   lies past its 3-byte length. */
	memset(buf, 0xaa, sizeof(buf));
	errno = 0;
	n = read(fd, buf, 3);
	err = errno;
	check(got && n == -1 && err == EINVAL && buf[0] == 0xaa &&
	      buf[1] == 0xaa && buf[2] == 0xaa && buf[3] == 0xaa,
	      "a read with a 3-byte buffer after a strobe fails with EINVAL and writes nothing",
	      "signal %d, returned %zd, errno %d, bytes %02x %02x %02x %02x",
	      got, n, err, buf[0], buf[1], buf[2], buf[3]);
	n = read_word(fd, &word);
	check(n == 4 && word == 1,
	      "the refused read leaves the word for the next read: 4 bytes, word 1",
	      "returned %zd, word %#x", n, word);

	/* with F_SETSIG, SIGIO queues per edge and carries POLL_IN */
	if (fcntl(fd, F_SETSIG, SIGRTMIN) == 0) {
		siginfo_t a, b;
		int ga, gb;

		/* A strobe now and a PPS edge 1000 us later. Real-time signals queue, so each edge arrives
		   as its own signal carrying siginfo. */
		bank_inject_at("1 0 3 1000");
		ga = wait_signal(SIGRTMIN, 2000, &a);
		gb = wait_signal(SIGRTMIN, 2000, &b);
		check(ga && gb && a.si_code == POLL_IN && b.si_code == POLL_IN &&
		      a.si_fd == fd && b.si_fd == fd,
		      "each edge signals band POLL_IN for the device's descriptor",
		      "signals %d %d, codes %d %d", ga, gb, ga ? a.si_code : 0,
		      gb ? b.si_code : 0);
		/* Switches back to plain SIGIO, and the read discards the word those two edges left, so
		   later checks start from 0. */
		fcntl(fd, F_SETSIG, 0);
		read_word(fd, &word);
	} else {
		check(0, "F_SETSIG on the device", "%s", strerror(errno));
	}
}

/*
 * An edge that arrives while read() is copying the word out must not be lost:
 * the read's buffer is a page that is not there yet (userfaultfd), so the
 * copy stops on it; a helper thread injects a strobe edge, waits for it to be
 * taken, and only then supplies the page.
 */
struct fault_helper {
	/* The helper writes edge_seen, and check_read_window reads it only after pthread_join. */
	int uffd, edge_seen;
	void *page;
	size_t pagesize;
};

static void *fault_helper_thread(void *arg)
{
	struct fault_helper *h = arg;
	struct pollfd pfd = { h->uffd, POLLIN, 0 };
	struct uffd_msg msg;
	struct uffdio_copy copy;
	/* Source of zeros for UFFDIO_COPY; it covers page sizes up to 64 KiB. */
	static char zero[65536];
	siginfo_t si;

	/* Goes on only when the read's page-fault message arrives within 5 s. */
	if (poll(&pfd, 1, 5000) != 1 || read(h->uffd, &msg, sizeof(msg)) != sizeof(msg) ||
	    msg.event != UFFD_EVENT_PAGEFAULT)
		return NULL;
	bank_inject(LINE_STROBE, 0);
	/* Waits for the SIGIO, so the driver has recorded the edge before the page is supplied. */
	h->edge_seen = wait_signal(SIGIO, 2000, &si);
	copy.dst = (unsigned long)h->page;
	copy.src = (unsigned long)zero;
	copy.len = h->pagesize;
	copy.mode = 0;
	copy.copy = 0;
	/* Fills the page with zeros and wakes the faulting read, which then finishes copying the word
	   out. */
	ioctl(h->uffd, UFFDIO_COPY, &copy);
	return NULL;
}

static void check_read_window(int fd)
{
	struct fault_helper h = { .pagesize = sysconf(_SC_PAGESIZE) };
	struct uffdio_api api = { .api = UFFD_API };
	struct uffdio_register reg;
	uint32_t first = 0, second = 0;
	pthread_t thread;
	ssize_t n;

	h.uffd = syscall(__NR_userfaultfd, O_CLOEXEC);
	h.page = mmap(NULL, h.pagesize, PROT_READ | PROT_WRITE,
		      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	reg.range.start = (unsigned long)h.page;
	reg.range.len = h.pagesize;
	/* MISSING mode: the first touch of the unpopulated anonymous page is handed to the helper
	   thread as a fault. */
	reg.mode = UFFDIO_REGISTER_MODE_MISSING;
	if (h.uffd < 0 || h.page == MAP_FAILED || ioctl(h.uffd, UFFDIO_API, &api) ||
	    ioctl(h.uffd, UFFDIO_REGISTER, &reg)) {
		check(0, "userfaultfd for the read-window check", "%s", strerror(errno));
		return;
	}
	pthread_create(&thread, NULL, fault_helper_thread, &h);
	/* The read's first store into h.page faults, which holds the read in the middle of copying the
	   word. */
	n = read(fd, h.page, 4);
	pthread_join(thread, NULL);
	memcpy(&first, h.page, 4);
	read_word(fd, &second);
	/* The edge may be taken before or after the driver snapshots the word, so bit 0 in either read
	   is accepted. */
	check(h.edge_seen && n == 4 && ((first | second) & 1),
	      "a strobe arriving while a read copies the word out is reported by that read or the next",
	      "edge seen %d, returned %zd, words %#x then %#x", h.edge_seen, n, first,
	      second);
	munmap(h.page, h.pagesize);
	close(h.uffd);
}

static void check_ioctl(int fd)
{
	struct event *sets[8];
	char why[128] = "";
	long long t0, t1;
	int r, n, p;

	bank_clear();
	klog_clear();
	t0 = now_ns();
	r = ioctl(fd, 7, 0);
	t1 = now_ns();
	bank_load();
	n = trig_sets(sets, 8);
	p = pulses(sets, n, why, sizeof(why));
	/* The ioctl returns only after the pulse ends, so both of the pulse's writes must carry stamps
	   between t0 and t1. */
	check(r == 0 && p == 1 && sets[0]->ns >= t0 && sets[1]->ns <= t1 &&
	      !(bank_values() & (1u << LINE_TRIG)),
	      "ioctl 7 returns 0 after driving the trigger line high for about 5 ms and low again",
	      "returned %d, pulses %d %s", r, p, why);
	if (p == 1)
		printf("    pulse width %lld us, ioctl took %lld us\n",
		       (sets[1]->ns - sets[0]->ns) / 1000, (t1 - t0) / 1000);
	else
		bank_print();
	check(strstr(klog_read(), "cmd trigger OK!") != NULL,
	      "ioctl 7 logs \"cmd trigger OK!\"", NULL);

	bank_clear();
	klog_clear();
	r = ioctl(fd, 8, 0);
	/* Gives any delayed write a chance to show up in the log before it is loaded. */
	msleep(20);
	bank_load();
	check(r == 0 && trig_sets(sets, 8) == 0 && !(bank_values() & (1u << LINE_TRIG)) &&
	      !strstr(klog_read(), "cmd trigger OK!"),
	      "ioctl 8 returns 0 and leaves the trigger line low, untouched", NULL);
}

static void check_co_request(int fd)
{
	struct event *sets[8], *r[4];
	char why[128] = "";
	int n, p, nr;

	/* one edge, then a second one 2.5 ms later, inside the 5 ms pulse */
	bank_clear();
	/* The first edge comes at 1000 us and the second at 3500 us, 2.5 ms later, while the 5 ms
	   pulse started by the first edge is still high. */
	bank_inject_at("0 1000 0 3500");
	msleep(100);
	bank_load();
	n = trig_sets(sets, 8);
	p = pulses(sets, n, why, sizeof(why));
	nr = rises(LINE_CO, r, 4);
	check(p >= 1, "a co-processor edge pulses the trigger line without an ioctl",
	      "%s", why);
	/* The second rising edge has to be stamped between the first pulse's high write and its low
	   write. */
	check(nr == 2 && p >= 1 && r[1]->ns > sets[0]->ns && r[1]->ns < sets[1]->ns,
	      "the second co-processor edge arrived while the pulse was high",
	      "rising edges %d", nr);
	check(p == 1, "an edge during the pulse does not queue another pulse",
	      "%d pulses", p);
	if (p != 1)
		bank_print();

	/* the line is free again afterwards */
	bank_clear();
	bank_inject(LINE_CO, 0);
	msleep(100);
	bank_load();
	n = trig_sets(sets, 8);
	check(pulses(sets, n, why, sizeof(why)) == 1,
	      "a later co-processor edge gives a new pulse", "%s", why);

	/* ioctl pulse and co-processor pulse do not interleave */
	bank_clear();
	/* This edge is due 3 ms later, which normally falls inside the ioctl's 5 ms pulse. If the
	   pulses interleaved, pulses() would fail. */
	bank_inject(LINE_CO, 3000);
	ioctl(fd, 7, 0);
	msleep(100);
	bank_load();
	n = trig_sets(sets, 8);
	p = pulses(sets, n, why, sizeof(why));
	nr = rises(LINE_CO, r, 4);
	check(p >= 1 && nr == 1, "a co-processor edge during an ioctl pulse does not interleave with it",
	      "pulses %d %s, rising edges %d", p, why, nr);
	if (p >= 1 && nr == 1)
		printf("    edge %s the ioctl pulse, %d pulse(s)\n",
		       r[0]->ns > sets[0]->ns && r[0]->ns < sets[1]->ns ?
		       "during" : "outside", p);
	else
		bank_print();
}

static void check_removal(void)
{
	struct event *sets[8];
	char why[128] = "";
	const char *irqs;
	int fd, r;

	klog_clear();
	check(run("rmmod trigirq", NULL) == 0, "rmmod trigirq succeeds", NULL);
	/* A snapshot taken right after rmmod. The kernel log goes to a separate buffer, so irqs stays
	   intact. */
	irqs = read_file("/proc/interrupts");
	check(!exists(DEV) && !exists("/sys/class/misc/trigirq") &&
	      strstr(klog_read(), "trigirq removed"),
	      "removing the module logs its removal and deregisters the device", NULL);
	check(!strstr(irqs, "trig-co") && !strstr(irqs, "trig-strobe") &&
	      !strstr(irqs, "trig-pps"),
	      "removing the module frees its interrupts", "%s", irqs);
	bank_clear();
	/* The bank stays loaded, and with trigirq gone its edge must produce no trigger writes. */
	bank_inject(LINE_CO, 0);
	msleep(50);
	bank_load();
	check(trig_sets(sets, 8) == 0, "after removal a co-processor edge drives nothing", NULL);

	check(run("insmod %s/trigirq.ko", moddir) == 0 && wait_for(DEV, 1, 3000),
	      "the module loads and probes again after removal", NULL);
	fd = open(DEV, O_RDWR);
	bank_clear();
	r = fd >= 0 ? ioctl(fd, 7, 0) : -1;
	bank_load();
	check(r == 0 && pulses(sets, trig_sets(sets, 8), why, sizeof(why)) == 1,
	      "after reloading, ioctl 7 pulses the trigger line again", "%s", why);
	if (fd >= 0)
		close(fd);
}

static void scenario_main(void)
{
	sigset_t set;
	int fd;

	/* signals are taken with sigtimedwait, so keep them blocked */
	sigemptyset(&set);
	sigaddset(&set, SIGIO);
	sigaddset(&set, SIGRTMIN);
	/* Blocked so that these signals stay pending for sigtimedwait and signal_pending instead of
	   taking their default action. */
	sigprocmask(SIG_BLOCK, &set, NULL);

	check_loading();
	fd = open(DEV, O_RDWR);
	check(fd >= 0, "open " DEV " read-write", "%s", strerror(errno));
	if (fd < 0)
		return;
	/* F_SETOWN makes this process the target of the device's signals, and O_ASYNC turns them on. */
	check(fcntl(fd, F_SETOWN, getpid()) == 0 &&
	      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_ASYNC) == 0,
	      "become the owner with F_SETOWN and set O_ASYNC", "%s", strerror(errno));
	check_events(fd);
	check_read_window(fd);
	check_ioctl(fd);
	check_co_request(fd);
	/* Closed so that no descriptor on the device is open when check_removal runs rmmod. */
	close(fd);
	check_removal();
}

static void scenario_three(void)
{
	const char *log;

	/* The bank is loaded first, so trigirq probes at once. The 200 ms wait lets the probe finish
	   before the log is read. */
	check(run("insmod %s/trigirq_testgpio.ko", moddir) == 0,
	      "test GPIO bank loads", NULL);
	klog_clear();
	check(run("insmod %s/trigirq.ko", moddir) == 0, "trigirq.ko loads", NULL);
	msleep(200);
	log = klog_read();
	check(strstr(log, "data error!") && strstr(log, "probe of trigirq failed with error -1"),
	      "a device tree with three children fails the probe with \"data error!\"",
	      "log: %s", log);
	bank_load();
	/* An empty bank log means the failed probe changed no line's direction or value. */
	check(!exists(DEV) && !exists("/sys/bus/platform/drivers/trigirq/trigirq") &&
	      nevs == 0 &&
	      !strstr(read_file("/proc/interrupts"), "trig-"),
	      "the refused probe leaves no device, no interrupts and the lines untouched",
	      NULL);
}

int main(int argc, char **argv)
{
	const char *scenario = argc > 1 ? argv[1] : "main";

	moddir = argc > 2 ? argv[2] : "/lib/modules";
	/* Line buffering makes each check line appear as soon as it is printed. */
	setvbuf(stdout, NULL, _IOLBF, 0);
	printf("== trigirq test, scenario %s ==\n", scenario);
	if (!strcmp(scenario, "main"))
		scenario_main();
	else if (!strcmp(scenario, "three"))
		scenario_three();
	else
		check(0, "known scenario", "%s", scenario);

	if (failures)
		klog_dump();
	/* A one-line summary with a fixed prefix, followed by an exit status of 1 if any check failed. */
	printf("TRIGIRQ-TEST %s: %s (%d failed)\n", scenario,
	       failures ? "FAIL" : "PASS", failures);
	return failures ? 1 : 0;
}
