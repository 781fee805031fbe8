// SPDX-License-Identifier: GPL-2.0
/*
 * Test-only GPIO bank with an interrupt controller, for the trigirq virtual
 * machine test. Stands in for the board's GPIO lines wired to the FPGA and
 * the co-processor:
 *   inject  (write "LINE DELAY_US ..."): after DELAY_US, a short high pulse
 *           on input LINE, i.e. a rising then a falling edge, each delivered
 *           as an interrupt when the line's trigger type asks for it;
 *   log     (read): every value driven by the kernel and every injected edge,
 *           with CLOCK_MONOTONIC time stamps in ns; write anything to clear;
 *   values  (read): the current level of every line, one bit each.
 * The edges fire from an hrtimer, so they arrive in hard interrupt context
 * like real ones, also while a softirq is busy on the only CPU.
 */
#include <linux/gpio/driver.h>
#include <linux/hrtimer.h>
#include <linux/interrupt.h>
#include <linux/irq.h>
#include <linux/irqdomain.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/spinlock.h>

// TG_NLINES must fit in one unsigned long, because level, output and unmasked are single-word
// bitmaps. TG_NSHOTS bounds the number of pulses pending at once, and TG_LOGLEN the number of
// events kept.
#define TG_NLINES	8
#define TG_NSHOTS	8
#define TG_LOGLEN	64

// Event kinds. They also index tg_kind_name when the log is printed.
enum tg_kind { TG_SET, TG_DIR_OUT, TG_DIR_IN, TG_EDGE };

// One log record. delivered is set only for an edge that was passed to generic_handle_irq.
struct tg_event {
	u64 ns;
	u8 kind, line, value, delivered;
};

// One pending pulse. busy is claimed under tg->lock in tg_inject_one and released by tg_shot_fire
// only after both edges have fired, so a slot is not reused while its timer is still running.
struct tg_shot {
	struct hrtimer timer;
	struct tg_chip *tg;
	unsigned int line;
	bool busy;
};

// level holds the current value of every line, whether input or output. output marks the lines the
// kernel drives, which cannot be injected. unmasked and type are the per-line interrupt state that
// tg_edge consults.
struct tg_chip {
	struct gpio_chip gc;
	struct irq_domain *domain;
	spinlock_t lock;
	unsigned long level;		/* bit per line */
	unsigned long output;		/* bit per line */
	unsigned long unmasked;		/* bit per line */
	unsigned int type[TG_NLINES];
	struct tg_shot shots[TG_NSHOTS];
	struct tg_event log[TG_LOGLEN];
	// nlog is the number of log entries in use. lost counts the events dropped once the log is
	// full. log_store resets both together.
	unsigned int nlog, lost;
};

/* Caller holds tg->lock. */
static void tg_log(struct tg_chip *tg, enum tg_kind kind, unsigned int line,
		   int value, bool delivered)
{
	struct tg_event *e;

	// A full log keeps its oldest entries and only counts the newer ones, so the start of a
	// sequence survives an overflow.
	if (tg->nlog == TG_LOGLEN) {
		tg->lost++;
		return;
	}
	e = &tg->log[tg->nlog++];
	e->ns = ktime_get_ns();
	e->kind = kind;
	e->line = line;
	// Normalised to 0 or 1, because callers pass test_bit results and gpio values that may be any
	// nonzero number.
	e->value = !!value;
	e->delivered = delivered;
}

/* ---- gpio chip ---- */

static int tg_get_direction(struct gpio_chip *gc, unsigned int off)
{
	struct tg_chip *tg = gpiochip_get_data(gc);

	return test_bit(off, &tg->output) ? GPIO_LINE_DIRECTION_OUT :
					     GPIO_LINE_DIRECTION_IN;
}

static int tg_direction_input(struct gpio_chip *gc, unsigned int off)
{
	struct tg_chip *tg = gpiochip_get_data(gc);
	unsigned long flags;

	spin_lock_irqsave(&tg->lock, flags);
	__clear_bit(off, &tg->output);
	// Records the level the line had at the moment it became an input.
	tg_log(tg, TG_DIR_IN, off, test_bit(off, &tg->level), false);
	spin_unlock_irqrestore(&tg->lock, flags);
	return 0;
}

static int tg_direction_output(struct gpio_chip *gc, unsigned int off, int val)
{
	struct tg_chip *tg = gpiochip_get_data(gc);
	unsigned long flags;

	spin_lock_irqsave(&tg->lock, flags);
	__set_bit(off, &tg->output);
	// The direction and the driven level change under one lock hold, so no reader sees the line as
	// an output with its old level.
	__assign_bit(off, &tg->level, val);
	tg_log(tg, TG_DIR_OUT, off, val, false);
	spin_unlock_irqrestore(&tg->lock, flags);
	return 0;
}

static int tg_get(struct gpio_chip *gc, unsigned int off)
{
	struct tg_chip *tg = gpiochip_get_data(gc);

	return test_bit(off, &tg->level);
}

static void tg_set(struct gpio_chip *gc, unsigned int off, int val)
{
	struct tg_chip *tg = gpiochip_get_data(gc);
	unsigned long flags;

	spin_lock_irqsave(&tg->lock, flags);
	__assign_bit(off, &tg->level, val);
	tg_log(tg, TG_SET, off, val, false);
	spin_unlock_irqrestore(&tg->lock, flags);
}

static int tg_to_irq(struct gpio_chip *gc, unsigned int off)
{
	struct tg_chip *tg = gpiochip_get_data(gc);
	// Creates the mapping on the first request, and tg_irq_map then attaches tg_irq_chip. A return
	// of 0 means no mapping could be made.
	int irq = irq_create_mapping(tg->domain, off);

	return irq ? irq : -ENXIO;
}

/* ---- irq chip ---- */

static void tg_irq_mask(struct irq_data *d)
{
	struct tg_chip *tg = irq_data_get_irq_chip_data(d);

	// The atomic bit operations are used here because the mask changes without tg->lock being
	// held, while tg_edge tests the mask under that lock.
	clear_bit(irqd_to_hwirq(d), &tg->unmasked);
}

static void tg_irq_unmask(struct irq_data *d)
{
	struct tg_chip *tg = irq_data_get_irq_chip_data(d);

	set_bit(irqd_to_hwirq(d), &tg->unmasked);
}

static int tg_irq_set_type(struct irq_data *d, unsigned int type)
{
	struct tg_chip *tg = irq_data_get_irq_chip_data(d);

	// A type with any level bit set is refused. IRQ_TYPE_EDGE_BOTH is stored as given, and then
	// tg_edge delivers both rising and falling edges.
	if (type & ~IRQ_TYPE_EDGE_BOTH)
		return -EINVAL;	/* edges only, like the board's lines */
	tg->type[irqd_to_hwirq(d)] = type;
	return 0;
}

static struct irq_chip tg_irq_chip = {
	.name		= "trigirq-testgpio",
	.irq_mask	= tg_irq_mask,
	.irq_unmask	= tg_irq_unmask,
	.irq_set_type	= tg_irq_set_type,
};

static int tg_irq_map(struct irq_domain *domain, unsigned int virq,
		      irq_hw_number_t hw)
{
	// host_data is the tg_chip that was passed to irq_domain_add_linear, which lets the irq_chip
	// callbacks reach it through irq_data_get_irq_chip_data. handle_simple_irq calls no ack or
	// eoi, and tg_irq_chip provides neither.
	irq_set_chip_data(virq, domain->host_data);
	irq_set_chip_and_handler(virq, &tg_irq_chip, handle_simple_irq);
	return 0;
}

static const struct irq_domain_ops tg_domain_ops = {
	.map	= tg_irq_map,
	.xlate	= irq_domain_xlate_twocell,
};

/* ---- edge injection ---- */

/* Hard interrupt context. */
static void tg_edge(struct tg_chip *tg, unsigned int line, int value)
{
	// Value 1 is a rising edge and 0 a falling edge; the result is compared with the line's stored
	// trigger type.
	unsigned int want = value ? IRQ_TYPE_EDGE_RISING : IRQ_TYPE_EDGE_FALLING;
	unsigned int virq = irq_find_mapping(tg->domain, line);
	bool deliver;

	// A plain spin_lock is enough, since this runs from a hard-mode hrtimer with interrupts
	// already off.
	spin_lock(&tg->lock);
	__assign_bit(line, &tg->level, value);
	// The level changes either way. The edge is delivered only if the line has a mapping, is
	// unmasked, and its trigger type includes this direction.
	deliver = virq && test_bit(line, &tg->unmasked) &&
		  (tg->type[line] & want);
	tg_log(tg, TG_EDGE, line, value, deliver);
	spin_unlock(&tg->lock);
	// The handler runs after the lock is released, so a handler that calls back into tg_get or
	// tg_set does not spin on tg->lock.
	if (deliver)
		generic_handle_irq(virq);
}

static enum hrtimer_restart tg_shot_fire(struct hrtimer *t)
{
	struct tg_shot *shot = container_of(t, struct tg_shot, timer);
	struct tg_chip *tg = shot->tg;

	// The rising and falling edges fire back to back in a single callback, so the high time is
	// only as long as the first handler takes.
	tg_edge(tg, shot->line, 1);
	tg_edge(tg, shot->line, 0);
	WRITE_ONCE(shot->busy, false);
	return HRTIMER_NORESTART;
}

static int tg_inject_one(struct tg_chip *tg, unsigned int line,
			 unsigned int delay_us)
{
	struct tg_shot *shot = NULL;
	unsigned long flags;
	unsigned int i;

	if (line >= TG_NLINES)
		return -EINVAL;
	// Lines the kernel has set as outputs are refused before any shot slot is claimed.
	if (test_bit(line, &tg->output))
		return -EPERM;	/* the kernel drives this one */

	spin_lock_irqsave(&tg->lock, flags);
	// The first free slot is claimed under the lock, so concurrent writes never share one. With
	// all TG_NSHOTS pulses pending, the write fails with -EBUSY.
	for (i = 0; i < TG_NSHOTS; i++) {
		if (!tg->shots[i].busy) {
			shot = &tg->shots[i];
			shot->busy = true;
			break;
		}
	}
	spin_unlock_irqrestore(&tg->lock, flags);
	if (!shot)
		return -EBUSY;
	shot->line = line;
	// The delay is relative to this call. Pairs from one write are armed microseconds apart, so
	// their relative spacing holds.
	hrtimer_start(&shot->timer, ns_to_ktime((u64)delay_us * NSEC_PER_USEC),
		      HRTIMER_MODE_REL_HARD);
	return 0;
}

/* "LINE DELAY_US [LINE DELAY_US ...]", delays all counted from this write. */
static ssize_t inject_store(struct device *dev, struct device_attribute *attr,
			    const char *buf, size_t count)
{
	struct tg_chip *tg = dev_get_drvdata(dev);
	unsigned int line, delay_us;
	int used, error, n = 0;

	// %n gives the number of characters the pair consumed, so buf advances to the next pair.
	// Parsing stops at the first text that is not a pair. If a later pair fails, the pairs before
	// it are already armed and stay armed.
	while (sscanf(buf, "%u %u%n", &line, &delay_us, &used) == 2) {
		error = tg_inject_one(tg, line, delay_us);
		if (error)
			return error;
		buf += used;
		n++;
	}
	// A write that contains no valid pair is refused with -EINVAL.
	return n ? count : -EINVAL;
}
static DEVICE_ATTR_WO(inject);

static const char * const tg_kind_name[] = {
	[TG_SET] = "set", [TG_DIR_OUT] = "out", [TG_DIR_IN] = "in",
	[TG_EDGE] = "edge",
};

static ssize_t log_show(struct device *dev, struct device_attribute *attr,
			char *buf)
{
	struct tg_chip *tg = dev_get_drvdata(dev);
	unsigned long flags;
	unsigned int i;
	int len = 0;

	spin_lock_irqsave(&tg->lock, flags);
	for (i = 0; i < tg->nlog; i++) {
		const struct tg_event *e = &tg->log[i];

		// scnprintf never writes past the sysfs page; if the output were to outgrow it, the excess
		// would simply be dropped.
		len += scnprintf(buf + len, PAGE_SIZE - len, "%s %u %u %u %llu\n",
				 tg_kind_name[e->kind], e->line, e->value,
				 e->delivered, e->ns);
	}
	if (tg->lost)
		len += scnprintf(buf + len, PAGE_SIZE - len, "lost %u\n", tg->lost);
	spin_unlock_irqrestore(&tg->lock, flags);
	return len;
}

static ssize_t log_store(struct device *dev, struct device_attribute *attr,
			 const char *buf, size_t count)
{
	struct tg_chip *tg = dev_get_drvdata(dev);
	unsigned long flags;

	spin_lock_irqsave(&tg->lock, flags);
	// Clearing leaves pending shots alone, so edges that fire afterwards still appear in the new
	// log.
	tg->nlog = 0;
	tg->lost = 0;
	spin_unlock_irqrestore(&tg->lock, flags);
	return count;
}
static DEVICE_ATTR_RW(log);

static ssize_t values_show(struct device *dev, struct device_attribute *attr,
			   char *buf)
{
	struct tg_chip *tg = dev_get_drvdata(dev);

	// A single unlocked load of the whole bitmap. Two hex digits cover all TG_NLINES lines.
	return sysfs_emit(buf, "0x%02lx\n", READ_ONCE(tg->level));
}
static DEVICE_ATTR_RO(values);

static struct attribute *tg_attrs[] = {
	&dev_attr_inject.attr, &dev_attr_log.attr, &dev_attr_values.attr, NULL,
};
ATTRIBUTE_GROUPS(tg);

/* ---- platform driver ---- */

static void tg_remove_domain(void *data)
{
	struct tg_chip *tg = data;
	unsigned int i, virq;

	// The timers are cancelled first, so no tg_edge runs while the mappings and the domain are
	// being torn down. Every mapping is disposed of before the domain is removed.
	for (i = 0; i < TG_NSHOTS; i++)
		hrtimer_cancel(&tg->shots[i].timer);
	for (i = 0; i < TG_NLINES; i++) {
		virq = irq_find_mapping(tg->domain, i);
		if (virq)
			irq_dispose_mapping(virq);
	}
	irq_domain_remove(tg->domain);
}

static int tg_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct tg_chip *tg;
	unsigned int i;
	int error;

	tg = devm_kzalloc(dev, sizeof(*tg), GFP_KERNEL);
	if (!tg)
		return -ENOMEM;
	spin_lock_init(&tg->lock);
	for (i = 0; i < TG_NSHOTS; i++) {
		// Hard mode here matches HRTIMER_MODE_REL_HARD in hrtimer_start, so tg_shot_fire runs in
		// hard interrupt context.
		hrtimer_init(&tg->shots[i].timer, CLOCK_MONOTONIC,
			     HRTIMER_MODE_REL_HARD);
		tg->shots[i].timer.function = tg_shot_fire;
		tg->shots[i].tg = tg;
	}
	platform_set_drvdata(pdev, tg);

	tg->domain = irq_domain_add_linear(dev->of_node, TG_NLINES,
					   &tg_domain_ops, tg);
	if (!tg->domain)
		return -ENOMEM;
	// Registered before the gpiochip. devm actions run in reverse order, so the gpiochip goes away
	// before the timers and the domain. On failure, the action runs immediately.
	error = devm_add_action_or_reset(dev, tg_remove_domain, tg);
	if (error)
		return error;

	tg->gc.label = dev_name(dev);
	tg->gc.parent = dev;
	tg->gc.owner = THIS_MODULE;
	// A base of -1 asks gpiolib to pick the number range.
	tg->gc.base = -1;
	tg->gc.ngpio = TG_NLINES;
	tg->gc.get_direction = tg_get_direction;
	tg->gc.direction_input = tg_direction_input;
	tg->gc.direction_output = tg_direction_output;
	tg->gc.get = tg_get;
	tg->gc.set = tg_set;
	tg->gc.to_irq = tg_to_irq;
	// The tg passed here is what gpiochip_get_data returns in each callback.
	return devm_gpiochip_add_data(dev, &tg->gc, tg);
}

static const struct of_device_id tg_of_match[] = {
	{ .compatible = "zqcam,trigirq-testgpio" },
	{ }
};
MODULE_DEVICE_TABLE(of, tg_of_match);

static struct platform_driver tg_driver = {
	.probe	= tg_probe,
	.driver	= {
		.name		= "trigirq-testgpio",
		.of_match_table	= tg_of_match,
		.dev_groups	= tg_groups,
	},
};
module_platform_driver(tg_driver);

MODULE_DESCRIPTION("Test-only GPIO bank with injectable edges for the trigirq test");
MODULE_LICENSE("GPL");
