/*
 * Compile-only check of trigirq's 4.9 branches on a newer kernel: the one
 * 4.9 call that the newer headers no longer declare, with its 4.9 signature.
 */
struct device;
struct fwnode_handle;
struct gpio_desc;
struct gpio_desc *devm_get_gpiod_from_child(struct device *dev,
					    const char *con_id,
					    struct fwnode_handle *child);
