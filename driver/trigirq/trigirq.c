// SPDX-License-Identifier: GPL-2.0
/*
 * trigirq: the camera's four trigger lines between the ARM, the FPGA and the
 * co-processor. Pulses the FPGA trigger output on request (ioctl 7), reports
 * exposure strobes and PPS edges to user space as SIGIO plus an event word
 * (read), and lets the co-processor fire the trigger output directly.
 *
 * Builds for the board's 4.9 series and for 6.1; the calls that differ are
 * behind the version guards in the "kernel differences" block below.
 */
#include <linux/atomic.h>
#include <linux/bitops.h>
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/fs.h>
#include <linux/gpio.h>
#include <linux/gpio/consumer.h>
#include <linux/gpio_keys.h>
#include <linux/interrupt.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/of_gpio.h>
#include <linux/of_irq.h>
#include <linux/platform_device.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/version.h>
#include <linux/wait.h>

#define TRIGIRQ_NAME		"trigirq"

/* Child order in the device tree is the meaning of each line. */
#define LINE_CO_REQUEST		0	/* co-processor asks for a trigger */
#define LINE_STROBE		1	/* exposure strobe from the FPGA */
#define LINE_TRIGGER_OUT	2	/* trigger output to the FPGA */
#define LINE_PPS		3	/* GPS pulse per second */
#define TRIGIRQ_NLINES		4

#define EVENT_STROBE		BIT(0)
#define EVENT_PPS		BIT(1)

#define TRIGIRQ_CMD_TRIGGER	7
#define TRIGGER_PULSE_MS	5

/* ---- kernel differences between the board's 4.9 series and 6.1 ---- */

#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 2, 0)
#error "trigirq reads child GPIOs with of_get_gpio_flags(), which ends with 6.1"
#endif

/*
 * TRIGIRQ_FORCE_4_9_API selects the 4.9 calls on a newer kernel so that a
 * compile check on the build machine covers them too.
 */
#if LINUX_VERSION_CODE < KERNEL_VERSION(4, 10, 0) || defined(TRIGIRQ_FORCE_4_9_API)
#define TRIGIRQ_API_4_9 1
#elif LINUX_VERSION_CODE < KERNEL_VERSION(5, 9, 0)
#error "trigirq supports the 4.9 series and kernels from 5.9 on"
#endif

/*
 * 4.9: devm_get_gpiod_from_child() takes no flags (direction set afterwards),
 * tasklet callbacks take an unsigned long, and there is no dev_err_probe().
 */
#ifdef TRIGIRQ_API_4_9
static int trigirq_err_probe(struct device *dev, int err, const char *what)
{
	if (err != -EPROBE_DEFER)
		dev_err(dev, "%s: error %d\n", what, err);
	return err;
}
#else
#define trigirq_err_probe(dev, err, what) \
	dev_err_probe(dev, err, "%s\n", what)
#endif

/* ---- module state (one trigger board per camera) ---- */

static struct gpio_desc *str_gpiod;	/* trigger output */
static atomic_t key_val = ATOMIC_INIT(0);	/* EVENT_* bits since last read */
static const struct gpio_keys_button *arm_button;	/* line 1 */
static const struct gpio_keys_button *pps_button;	/* line 3 */
static int nbuttons;
static struct fasync_struct *trig_async;
static struct tasklet_struct trig_tasklet;

/*
 * One pulse on the trigger output at a time, whoever drives it (ioctl in
 * process context or the tasklet in softirq context); bit 0 is held for
 * the whole pulse.
 */
static unsigned long pulse_busy;
static DECLARE_WAIT_QUEUE_HEAD(pulse_wq);

static bool pulse_claim(void)
{
	return !test_and_set_bit_lock(0, &pulse_busy);
}

static void pulse_release(void)
{
	clear_bit_unlock(0, &pulse_busy);
	wake_up(&pulse_wq);
}

/* ---- interrupts ---- */

static irqreturn_t strobe_irq(int irq, void *dev_id)
{
	atomic_or(EVENT_STROBE, &key_val);
	kill_fasync(&trig_async, SIGIO, POLL_IN);
	return IRQ_HANDLED;
}

static irqreturn_t pps_irq(int irq, void *dev_id)
{
	atomic_or(EVENT_PPS, &key_val);
	kill_fasync(&trig_async, SIGIO, POLL_IN);
	return IRQ_HANDLED;
}

/*
 * A request that arrives while a pulse is queued, running, or being driven
 * by an ioctl is dropped: the FPGA is being triggered already. Testing only
 * the tasklet's scheduled state would let an edge during the running pulse
 * queue a second one.
 */
static irqreturn_t co_request_irq(int irq, void *dev_id)
{
	if (pulse_claim())
		tasklet_schedule(&trig_tasklet);
	return IRQ_HANDLED;
}

static void trigger_pulse_atomic(void)
{
	int i;

	if (str_gpiod) {
		gpiod_set_value(str_gpiod, 1);
		for (i = 0; i < TRIGGER_PULSE_MS; i++)
			mdelay(1);
		gpiod_set_value(str_gpiod, 0);
	}
	pulse_release();
}

#ifdef TRIGIRQ_API_4_9
static void my_tasklet_handle(unsigned long data)
{
	trigger_pulse_atomic();
}
#else
static void my_tasklet_handle(struct tasklet_struct *t)
{
	trigger_pulse_atomic();
}
#endif

/* ---- misc device ---- */

static ssize_t trigirq_read(struct file *file, char __user *buf, size_t count,
			    loff_t *ppos)
{
	u32 val;

	/*
	 * The event word goes out whole: a shorter buffer would be written past
	 * its end. It is refused before the word is taken, so no event is lost.
	 */
	if (count < sizeof(val))
		return -EINVAL;

	/* Take and clear in one step so an edge arriving now is kept. */
	val = atomic_xchg(&key_val, 0);
	if (copy_to_user(buf, &val, sizeof(val)))
		pr_err("copy_to_user error!\n");
	return sizeof(val);
}

static long trigirq_ioctl(struct file *file, unsigned int cmd,
			  unsigned long arg)
{
	if (cmd != TRIGIRQ_CMD_TRIGGER)
		return 0;

	pr_info("cmd trigger OK!\n");
	wait_event(pulse_wq, pulse_claim());
	if (str_gpiod) {
		gpiod_set_value(str_gpiod, 1);
		usleep_range(TRIGGER_PULSE_MS * 1000, TRIGGER_PULSE_MS * 1000 + 200);
		gpiod_set_value(str_gpiod, 0);
	}
	pulse_release();
	return 0;
}

static int trigirq_fasync(int fd, struct file *file, int on)
{
	return fasync_helper(fd, file, on, &trig_async);
}

static const struct file_operations trigirq_fops = {
	.owner		= THIS_MODULE,
	.read		= trigirq_read,
	.unlocked_ioctl	= trigirq_ioctl,
	.fasync		= trigirq_fasync,
};

static struct miscdevice trigirq_misc = {
	.minor	= MISC_DYNAMIC_MINOR,
	.name	= TRIGIRQ_NAME,
	.fops	= &trigirq_fops,
};

/* ---- probe ---- */

static struct gpio_keys_platform_data *trigirq_parse_dt(struct device *dev)
{
	struct device_node *node = dev->of_node, *pp;
	struct gpio_keys_platform_data *pdata;
	struct gpio_keys_button *buttons, *button;
	int count, i = 0, error;

	count = node ? of_get_available_child_count(node) : 0;
	if (count == 0)
		return ERR_PTR(-ENODEV);

	pdata = devm_kzalloc(dev, sizeof(*pdata) + count * sizeof(*button),
			     GFP_KERNEL);
	if (!pdata)
		return ERR_PTR(-ENOMEM);
	buttons = (struct gpio_keys_button *)(pdata + 1);
	pdata->buttons = buttons;

	for_each_available_child_of_node(node, pp) {
		enum of_gpio_flags flags;

		if (i >= count) {	/* a child became available meanwhile */
			of_node_put(pp);
			break;
		}
		button = &buttons[i++];
		button->gpio = of_get_gpio_flags(pp, 0, &flags);
		if (button->gpio < 0) {
			error = button->gpio;
			if (error != -ENOENT) {
				if (error != -EPROBE_DEFER)
					dev_err(dev, "Failed to get gpio flags, error: %d\n",
						error);
				of_node_put(pp);
				return ERR_PTR(error);
			}
		} else {
			button->active_low = flags & OF_GPIO_ACTIVE_LOW;
		}
		button->desc = of_get_property(pp, "label", NULL);
		button->irq = irq_of_parse_and_map(pp, 0);
		if (!gpio_is_valid(button->gpio) && !button->irq) {
			dev_err(dev, "Found button without gpios or irqs\n");
			of_node_put(pp);
			return ERR_PTR(-EINVAL);
		}
	}

	pdata->nbuttons = i;
	if (pdata->nbuttons == 0)
		return ERR_PTR(-EINVAL);
	return pdata;
}

static struct device_node *trigirq_child(struct device *dev, int index)
{
	struct device_node *pp;
	int i = 0;

	for_each_available_child_of_node(dev->of_node, pp)
		if (i++ == index)
			return pp;	/* caller puts the reference */
	return NULL;
}

static struct gpio_desc *trigirq_get_trigger_out(struct device *dev,
						 const struct gpio_keys_button *b)
{
	struct device_node *child = trigirq_child(dev, LINE_TRIGGER_OUT);
	struct gpio_desc *desc;

	if (!child)
		return ERR_PTR(-EINVAL);
#ifdef TRIGIRQ_API_4_9
	desc = devm_get_gpiod_from_child(dev, NULL, &child->fwnode);
	if (!IS_ERR(desc)) {
		int error = gpiod_direction_output(desc, 0);

		if (error)
			desc = ERR_PTR(error);
	}
#else
	desc = devm_fwnode_gpiod_get(dev, of_fwnode_handle(child), NULL,
				     GPIOD_OUT_LOW, b->desc ? b->desc : TRIGIRQ_NAME);
#endif
	of_node_put(child);
	if (PTR_ERR_OR_ZERO(desc) == -ENOENT)
		return ERR_PTR(-EINVAL);
	return desc;
}

static int trigirq_request(struct device *dev, const struct gpio_keys_button *b,
			   irq_handler_t handler)
{
	int irq, error;

	irq = gpio_to_irq(b->gpio);
	if (irq < 0)
		return trigirq_err_probe(dev, irq, "no interrupt for gpio");
	error = devm_request_any_context_irq(dev, irq, handler,
					     IRQF_TRIGGER_RISING,
					     b->desc ? b->desc : TRIGIRQ_NAME,
					     (void *)b);
	if (error < 0)
		return trigirq_err_probe(dev, error, "cannot request interrupt");
	return irq;
}

/*
 * Device-managed teardown, released in reverse order of set-up: the output
 * is let go only after any pulse on it is over, and the tasklet is killed
 * only after the co-processor interrupt that schedules it is freed.
 */
static void trigirq_kill_tasklet(void *data)
{
	tasklet_kill(&trig_tasklet);
}

static void trigirq_release_output(void *data)
{
	wait_event(pulse_wq, pulse_claim());
	str_gpiod = NULL;
	pulse_release();
}

static int trigirq_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct gpio_keys_platform_data *pdata = dev_get_platdata(dev);
	const struct gpio_keys_button *buttons;
	int irq, error;

	if (!pdata) {
		pdata = trigirq_parse_dt(dev);
		if (IS_ERR(pdata))
			return PTR_ERR(pdata);
	}
	if (pdata->nbuttons < TRIGIRQ_NLINES) {
		dev_err(dev, "data error!\n");
		return -1;
	}
	nbuttons = pdata->nbuttons;
	buttons = pdata->buttons;

#ifdef TRIGIRQ_API_4_9
	tasklet_init(&trig_tasklet, my_tasklet_handle, 0);
#else
	tasklet_setup(&trig_tasklet, my_tasklet_handle);
#endif
	error = devm_add_action_or_reset(dev, trigirq_kill_tasklet, NULL);
	if (error)
		return error;
	atomic_set(&key_val, 0);
	pulse_busy = 0;

	if (gpio_is_valid(buttons[LINE_CO_REQUEST].gpio)) {
		irq = trigirq_request(dev, &buttons[LINE_CO_REQUEST],
				      co_request_irq);
		if (irq < 0)
			return irq;
	}

	arm_button = &buttons[LINE_STROBE];
	if (gpio_is_valid(arm_button->gpio)) {
		irq = trigirq_request(dev, arm_button, strobe_irq);
		if (irq < 0)
			return irq;
	}

	str_gpiod = trigirq_get_trigger_out(dev, &buttons[LINE_TRIGGER_OUT]);
	if (IS_ERR(str_gpiod)) {
		error = PTR_ERR(str_gpiod);
		str_gpiod = NULL;
		return trigirq_err_probe(dev, error, "no trigger output");
	}
	error = devm_add_action_or_reset(dev, trigirq_release_output, NULL);
	if (error)
		return error;

	pps_button = &buttons[LINE_PPS];
	if (gpio_is_valid(pps_button->gpio)) {
		irq = trigirq_request(dev, pps_button, pps_irq);
		if (irq < 0)
			return irq;
	}

	error = misc_register(&trigirq_misc);
	if (error)
		return trigirq_err_probe(dev, error, "cannot register misc device");
	return 0;
}

static int trigirq_remove(struct platform_device *pdev)
{
	dev_info(&pdev->dev, "trigirq removed\n");
	misc_deregister(&trigirq_misc);
	return 0;
}

static const struct of_device_id trigirq_of_match[] = {
	{ .compatible = "trigirq" },
	{ }
};
MODULE_DEVICE_TABLE(of, trigirq_of_match);

static struct platform_driver trigirq_driver = {
	.probe	= trigirq_probe,
	.remove	= trigirq_remove,
	.driver	= {
		.name		= TRIGIRQ_NAME,
		.of_match_table	= trigirq_of_match,
	},
};
module_platform_driver(trigirq_driver);

MODULE_DESCRIPTION("Camera trigger, exposure strobe and PPS lines");
MODULE_LICENSE("GPL");
