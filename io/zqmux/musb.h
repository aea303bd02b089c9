/*
 * USB internals shared by the USB files (musb*.cpp): string descriptors
 * and owners for what libusb hands out, so that every return path of a
 * caller releases it. Not installed.
 */
#ifndef ZQMUX_MUSB_H
#define ZQMUX_MUSB_H

#include <libusb-1.0/libusb.h>

/*
 * Reads string descriptor index of an open device as 8-bit text into
 * buf (size >= 1): each UTF-16LE unit outside Latin-1 becomes '0'.
 * Returns the characters written (NUL-terminated, at most size - 1), or
 * a negative value: libusb's error when the request failed, -EIO when
 * the reply is not a string descriptor, -EFBIG when it is shorter than
 * its length byte says. Retries a zero-length reply up to five requests.
 */
int get_string_descriptor(libusb_device_handle *handle, int index, char *buf,
			  int size);

/* A libusb context for one call; ok() tells whether it was set up. */
class usb_context {
public:
	usb_context() { ok_ = libusb_init(&ctx_) == LIBUSB_SUCCESS; }
	~usb_context()
	{
		if (ok_)
			libusb_exit(ctx_);
	}
	usb_context(const usb_context &) = delete;
	usb_context &operator=(const usb_context &) = delete;
	bool ok() const { return ok_; }
	libusb_context *get() const { return ctx_; }

private:
	libusb_context *ctx_ = nullptr;
	bool ok_ = false;
};

/* A device list, freed with its references; count() <= 0: no device. */
class usb_device_list {
public:
	explicit usb_device_list(const usb_context &ctx)
	{
		if (ctx.ok())
			count_ = libusb_get_device_list(ctx.get(), &list_);
	}
	~usb_device_list()
	{
		if (count_ >= 0 && list_) // a failed get hands out no list
			libusb_free_device_list(list_, 1);
	}
	usb_device_list(const usb_device_list &) = delete;
	usb_device_list &operator=(const usb_device_list &) = delete;
	ssize_t count() const { return count_; }
	libusb_device *operator[](ssize_t i) const { return list_[i]; }

private:
	libusb_device **list_ = nullptr;
	ssize_t count_ = -1;
};

/* An open device handle, closed when the owner ends or on reset(). */
class usb_handle {
public:
	usb_handle() = default;
	~usb_handle() { reset(); }
	usb_handle(const usb_handle &) = delete;
	usb_handle &operator=(const usb_handle &) = delete;
	/* Opens dev; false (and no handle) when libusb_open fails. */
	bool open(libusb_device *dev)
	{
		reset();
		if (libusb_open(dev, &h_) != LIBUSB_SUCCESS)
			h_ = nullptr;
		return h_ != nullptr;
	}
	void reset()
	{
		if (h_)
			libusb_close(h_);
		h_ = nullptr;
	}
	libusb_device_handle *get() const { return h_; }

private:
	libusb_device_handle *h_ = nullptr;
};

/* A configuration descriptor, freed when the owner ends. */
class usb_config {
public:
	usb_config() = default;
	~usb_config() { reset(); }
	usb_config(const usb_config &) = delete;
	usb_config &operator=(const usb_config &) = delete;
	/* Reads configuration index of dev; false when it cannot be read. */
	bool read(libusb_device *dev, uint8_t index)
	{
		reset();
		if (libusb_get_config_descriptor(dev, index, &c_) < 0)
			c_ = nullptr;
		return c_ != nullptr;
	}
	void reset()
	{
		if (c_)
			libusb_free_config_descriptor(c_);
		c_ = nullptr;
	}
	const libusb_config_descriptor *operator->() const { return c_; }
	const libusb_config_descriptor *get() const { return c_; }

private:
	libusb_config_descriptor *c_ = nullptr;
};

#endif
