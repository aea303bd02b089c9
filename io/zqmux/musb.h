/*
 * USB internals shared by the USB files (musb*.cpp): string descriptors
 * and owners for what libusb hands out, so that every return path of a
 * caller releases it. Not installed.
 */
#ifndef ZQMUX_MUSB_H
#define ZQMUX_MUSB_H

#include <errno.h>
#include <libusb-1.0/libusb.h>
#include <pthread.h>

#include <cstddef>

#include "zqmux_internal.h"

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

/* Sets errno to the system error closest to a libusb error code, so
 * that "%m" in a message names the failure. */
inline void set_errno_from_usb(int usb_error)
{
	switch (usb_error) {
	case LIBUSB_ERROR_TIMEOUT: errno = ETIMEDOUT; break;
	case LIBUSB_ERROR_PIPE: errno = EPIPE; break;
	case LIBUSB_ERROR_NO_DEVICE: errno = ENODEV; break;
	case LIBUSB_ERROR_ACCESS: errno = EACCES; break;
	case LIBUSB_ERROR_BUSY: errno = EBUSY; break;
	case LIBUSB_ERROR_NOT_FOUND: errno = ENOENT; break;
	case LIBUSB_ERROR_INVALID_PARAM: errno = EINVAL; break;
	case LIBUSB_ERROR_NO_MEM: errno = ENOMEM; break;
	case LIBUSB_ERROR_NOT_SUPPORTED: errno = ENOSYS; break;
	case LIBUSB_ERROR_OVERFLOW: errno = EOVERFLOW; break;
	case LIBUSB_ERROR_INTERRUPTED: errno = EINTR; break;
	default: errno = EIO; break;
	}
}

/* A libusb context, exited when the owner ends or on reset(); ok()
 * tells whether it is set up. Converts to the context for libusb calls
 * (none: nullptr). */
class usb_context {
public:
	/* Sets a context up at once, for one call. */
	usb_context() { init(); }
	/* No context until init(). */
	explicit usb_context(std::nullptr_t) {}
	~usb_context() { reset(); }
	usb_context(const usb_context &) = delete;
	usb_context &operator=(const usb_context &) = delete;
	bool init()
	{
		reset();
		ok_ = libusb_init(&ctx_) == LIBUSB_SUCCESS;
		if (!ok_)
			ctx_ = nullptr;
		return ok_;
	}
	void reset()
	{
		if (ok_)
			libusb_exit(ctx_);
		ctx_ = nullptr;
		ok_ = false;
	}
	bool ok() const { return ok_; }
	libusb_context *get() const { return ctx_; }
	operator libusb_context *() const { return ctx_; }

private:
	libusb_context *ctx_ = nullptr;
	bool ok_ = false;
};

/* A device list, freed with its references when the owner ends or on
 * reset(); count() <= 0: no device. */
class usb_device_list {
public:
	/* No list until read(). */
	usb_device_list() = default;
	/* Reads the list of ctx at once, for one call. */
	explicit usb_device_list(const usb_context &ctx) { read(ctx); }
	~usb_device_list() { reset(); }
	usb_device_list(const usb_device_list &) = delete;
	usb_device_list &operator=(const usb_device_list &) = delete;
	/* The devices of ctx (none when it is not set up); their count, or
	 * libusb's error. */
	ssize_t read(const usb_context &ctx)
	{
		reset();
		if (ctx.ok())
			count_ = libusb_get_device_list(ctx.get(), &list_);
		if (count_ < 0)
			list_ = nullptr;
		return count_;
	}
	void reset()
	{
		if (count_ >= 0 && list_) // a failed get hands out no list
			libusb_free_device_list(list_, 1);
		list_ = nullptr;
		count_ = -1;
	}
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
	/* Opens dev; false (no handle, errno from libusb's error) when
	 * libusb_open fails. */
	bool open(libusb_device *dev)
	{
		reset();
		int r = libusb_open(dev, &h_);
		if (r != LIBUSB_SUCCESS) {
			h_ = nullptr;
			set_errno_from_usb(r);
		}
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

/* ==== Interfaces, control requests, bulk I/O, device operations ====
 * (musb_io.cpp, musb.cpp, musb_channel.cpp)
 *
 * None of these functions takes the device lock: the device operations
 * and channel kinds that call them hold it already.
 */

constexpr int INTERFACE_KIND_COUNT = 12; // kinds 0..11; 0 names none

/* Interface kinds: index into interface_kind_table and
 * usb_interface_table; the fd of musb_write/musb_read and of raw and
 * printer channels; the device's id_kind and link_kind. */
enum : int {
	KIND_NA = 0,       // "na"
	KIND_7_1_2 = 1,    // printer class, bidirectional
	KIND_7_1_3 = 2,    // printer class, IEEE 1284.4-compatible
	KIND_FF_1_1 = 3,
	KIND_FF_2_1 = 4,
	KIND_FF_3_1 = 5,
	KIND_FF_FF_FF = 6,
	KIND_FF_D4_0 = 7,
	KIND_FF_4_1 = 8,
	KIND_FF_1_0 = 9,
	KIND_FF_CC_0 = 10,
	KIND_FF_2_10 = 11,
};

struct interface_kind {
	const char *name; // the triple in hex, as messages print it
	uint8_t cls;
	uint8_t subclass;
	uint8_t protocol;
};
extern const interface_kind interface_kind_table[INTERFACE_KIND_COUNT];

constexpr unsigned BULK_WRITE_TIMEOUT_MS = 259200000; // 72 hours
constexpr int ECP_CHANNEL_LINK_UP = 77;
constexpr int ECP_CHANNEL_LINK_DOWN = 78;
constexpr int ECP_CHANNEL_CLEAR = 0;
constexpr int EP_IN = 0x80;
constexpr int EP_OUT = 0x00;

/*
 * One interface kind of the open device. States: free (no handle),
 * claimed, writing (write_pending and pending_data set), ended but not
 * collected (write_pending set, pending_data clear).
 *
 * write_lock guards pending_data, pending_result, borrowed,
 * detach_request, transfer, transfer_completed and abort_write between
 * musb_write / release_claimed_interface and the write thread. The
 * lock and condition exist while the slot is claimed.
 */
struct usb_interface_slot {
	libusb_device_handle *handle; // none: not claimed
	int kind;
	int conf;   // positions in the descriptor lists, from 0
	int iface;
	int altset;
	int write_pending;
	unsigned char *pending_data; // set while a transfer runs
	int pending_size;
	int pending_result;          // bytes moved, or -EIO
	pthread_t writer;
	pthread_mutex_t write_lock;
	pthread_cond_t write_finished; // on CLOCK_MONOTONIC

	/* A transfer sends from the caller's buffer while musb_write waits
	 * for it (borrowed); a musb_write that must return first has the rest
	 * moved into write_buf, the slot's own buffer, and the transfer goes
	 * on from there. So the caller's buffer is never read after its call
	 * returned. write_buf grows on demand and is freed at release. */
	unsigned char *write_buf;
	size_t write_buf_size;
	int borrowed;                // pending_data is the caller's buffer
	int detach_request;          // musb_write wants the rest moved
	int writer_joinable;         // writer started and not yet joined
	libusb_transfer *transfer;   // the running transfer, to stop it
	int abort_write;             // release wants the transfer stopped
	int transfer_completed;      // set by its callback

	/* Read-ahead of musb_read: a bulk-in transfer asks for whole
	 * wMaxPacketSize packets, since a packet that does not fit what is
	 * left of the buffer is lost (overflow). The bytes beyond what the
	 * read wanted wait in read_buf[read_start, read_start + read_count)
	 * and go to the slot's next read first. Grows on demand; dropped and
	 * freed at release. in_ep and in_packet cache the bulk-in endpoint
	 * and its wMaxPacketSize while claimed (in_packet 0: not looked up). */
	unsigned char *read_buf;
	size_t read_buf_size;
	int read_start;
	int read_count;
	int in_ep;
	int in_packet;
	int out_ep; // the bulk-out endpoint, cached while claimed; -1: not looked up
};

/* Slot 0 is never used. Static, all free at start. */
extern usb_interface_slot usb_interface_table[INTERFACE_KIND_COUNT];

/* ZQMUX_OK found (positions and kind stored in slot), or
 * ZQMUX_ERR_INVALID_SERVICE: the device has no setting of kind. */
int find_interface(libusb_device *device, int kind, usb_interface_slot *slot);
/* ZQMUX_OK claimed or already claimed, or ZQMUX_ERR_BUSY (slot left
 * free). */
int claim_interface(libusb_device *device, usb_interface_slot *slot);
/* Stops and waits for an outstanding write, then frees the slot.
 * Always 0; nothing when the slot is not claimed. */
int release_claimed_interface(usb_interface_slot *slot);
/* The first kind 1..11 found and claimed, or INTERFACE_KIND_COUNT. */
int claim_any_interface(libusb_device *device);
/* Address of the setting's first bulk endpoint in direction (EP_IN or
 * EP_OUT), or -1; *max_packet, when asked for, gets its wMaxPacketSize
 * (0 when the descriptor names none). */
int get_ep(libusb_device *device, int conf, int iface, int altset,
	   int direction, int *max_packet = nullptr);
/* Reads the device ID through kind into buf (DEVICE_ID_SIZE bytes),
 * NUL-terminated; its length, 0 on failure. */
int device_id(int kind, char *buf);
/* ZQMUX_OK with the port status byte in *status, or ZQMUX_ERR_IO. */
int device_status(int kind, int *status);
/* ZQMUX_OK when the request was answered with one byte, else
 * ZQMUX_ERR_IO. */
int write_ecp_channel(usb_interface_slot *slot, int value);
/* Bulk out on kind fd, waiting at most usec: bytes written, -EIO or
 * -ETIMEDOUT (the transfer then goes on and the next write collects
 * it). Not locked: called with the device lock held. */
int musb_write(int fd, const void *buf, int size, int usec);
/* Bulk in on kind fd within usec: bytes read (> 0, at most size), -EIO
 * or -ETIMEDOUT. Serves bytes kept from the slot's last transfer first. */
int musb_read(int fd, void *buf, int size, int usec);

/* The open USB device, and the device list and library context it came
 * from, each held by its owner. Written only by musb_device_open and
 * musb_device_close (musb.cpp); none while no device is open. Never
 * destroyed: the library's exit routine, which closes a device left
 * open, runs after the program's static destructors. */
extern libusb_device *current_usb_device;
struct usb_held_state {
	::usb_device_list usb_device_list;
	::usb_context usb_context{nullptr};
};
extern usb_held_state &usb_held;

/* A cleaned serial that is empty stands as "0" in USB URIs: the makers,
 * the probe and the device match all write and compare it so. */
inline void empty_serial_is_zero(char *serial)
{
	if (!serial[0]) {
		serial[0] = '0';
		serial[1] = 0;
	}
}

/* Power-on rule of the device open (musb.cpp): whether the device ID
 * text says the device is off. Reads nothing past the ID's NUL. */
bool device_id_says_off(const char *id);

/* Channel kinds (musb_channel.cpp). */
extern const channel_ops raw_channel_ops;
extern const channel_ops printer_channel_ops;

/* The multiplexed channel kinds (musb_mux.cpp). */
extern const channel_ops mlc_channel_ops;
extern const channel_ops dot4_channel_ops;

/* The channel kind for a channel number in an io mode. */
const channel_ops *usb_channel_kind(int channel_number, int io_mode);

/* Channel numbers carried raw on vendor interfaces. */
constexpr int RAW_CHANNEL_FIRST = 18;
constexpr int RAW_CHANNEL_LAST = 25;

/* ==== end of interfaces, bulk I/O and device operations ==== */

#endif
