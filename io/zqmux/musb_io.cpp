/*
 * USB interfaces, control requests and bulk I/O of the open device.
 *
 * Owns usb_interface_table: each interface kind has a slot with its own
 * device handle while claimed. Every bulk-out transfer runs in a thread of
 * its own as an asynchronous libusb transfer, so that releasing the
 * interface can stop it (libusb_cancel_transfer) and wait for the thread
 * instead of cancelling the thread. musb_write waits for the transfer on a
 * condition with a CLOCK_MONOTONIC deadline; a transfer that outlives it
 * is collected by the next write on the slot. musb_read and the control
 * requests run in the caller's thread.
 *
 * No device lock is taken here: callers hold it.
 */
#define ZQ_LOG_SOURCE "io/zqmux/musb"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "musb.h"
#include "zq_log.h"

const interface_kind interface_kind_table[INTERFACE_KIND_COUNT] = {
	{"na", 0x00, 0x00, 0x00},
	{"7/1/2", 0x07, 0x01, 0x02},
	{"7/1/3", 0x07, 0x01, 0x03},
	{"ff/1/1", 0xff, 0x01, 0x01},
	{"ff/2/1", 0xff, 0x02, 0x01},
	{"ff/3/1", 0xff, 0x03, 0x01},
	{"ff/ff/ff", 0xff, 0xff, 0xff},
	{"ff/d4/0", 0xff, 0xd4, 0x00},
	{"ff/4/1", 0xff, 0x04, 0x01},
	{"ff/1/0", 0xff, 0x01, 0x00},
	{"ff/cc/0", 0xff, 0xcc, 0x00},
	{"ff/2/10", 0xff, 0x02, 0x10},
};

usb_interface_slot usb_interface_table[INTERFACE_KIND_COUNT];

namespace {

constexpr int WRITE_DUMP_LIMIT = 512;
constexpr int READ_DUMP_LIMIT = 32;

constexpr uint8_t REQ_IN_CLASS_IFACE = 0xA1;
constexpr uint8_t REQ_IN_VENDOR_IFACE = 0xC1;
constexpr uint8_t REQ_GET_DEVICE_ID = 0;
constexpr uint8_t REQ_GET_PORT_STATUS = 1;
constexpr uint8_t REQ_ECP_CHANNEL = 0;
constexpr uint8_t ATTR_BULK = 2;

/* Owns a configuration descriptor for a scope. */
class config_owner {
public:
	config_owner(libusb_device *device, int index)
	{
		if (libusb_get_config_descriptor(device, (uint8_t)index, &cfg_) != 0)
			cfg_ = nullptr;
	}
	~config_owner()
	{
		if (cfg_)
			libusb_free_config_descriptor(cfg_);
	}
	config_owner(const config_owner &) = delete;
	config_owner &operator=(const config_owner &) = delete;
	const libusb_config_descriptor *get() const { return cfg_; }

private:
	libusb_config_descriptor *cfg_ = nullptr;
};

long long monotonic_usec()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

timespec monotonic_deadline(int usec)
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	long long ns = ts.tv_nsec + (long long)usec * 1000;
	ts.tv_sec += ns / 1000000000;
	ts.tv_nsec = ns % 1000000000;
	return ts;
}

bool valid_kind(int kind)
{
	return kind > KIND_NA && kind < INTERFACE_KIND_COUNT;
}

usb_interface_slot *claimed_slot(int kind)
{
	if (!valid_kind(kind) || usb_interface_table[kind].handle == nullptr)
		return nullptr;
	return &usb_interface_table[kind];
}

const char *kind_name(const usb_interface_slot *slot)
{
	return valid_kind(slot->kind) ? interface_kind_table[slot->kind].name
				      : interface_kind_table[KIND_NA].name;
}

void close_slot_handle(usb_interface_slot *slot)
{
	libusb_close(slot->handle);
	slot->handle = nullptr;
}

/* Transfer callback; may run in any thread that handles events. */
void LIBUSB_CALL write_done(libusb_transfer *transfer)
{
	auto *slot = static_cast<usb_interface_slot *>(transfer->user_data);
	pthread_mutex_lock(&slot->write_lock);
	slot->transfer_completed = 1;
	pthread_mutex_unlock(&slot->write_lock);
}

bool transfer_completed(usb_interface_slot *slot)
{
	pthread_mutex_lock(&slot->write_lock);
	bool done = slot->transfer_completed;
	pthread_mutex_unlock(&slot->write_lock);
	return done;
}

/*
 * One bulk-out transfer of the slot's pending data, run asynchronously so
 * that release_claimed_interface can cancel it. Returns the bytes moved,
 * or -EIO when none moved (a failure, its own time-out or a cancel).
 */
int bulk_out(usb_interface_slot *slot, int ep)
{
	libusb_transfer *t = libusb_alloc_transfer(0);
	if (t == nullptr)
		return -EIO;
	libusb_fill_bulk_transfer(t, slot->handle, (unsigned char)ep,
				  slot->pending_data, slot->pending_size,
				  write_done, slot, BULK_WRITE_TIMEOUT_MS);

	pthread_mutex_lock(&slot->write_lock);
	slot->transfer_completed = 0;
	int r = slot->abort_write ? LIBUSB_ERROR_INTERRUPTED
				  : libusb_submit_transfer(t);
	if (r == 0)
		slot->transfer = t;
	pthread_mutex_unlock(&slot->write_lock);
	if (r != 0) {
		libusb_free_transfer(t);
		return -EIO;
	}

	while (!transfer_completed(slot)) {
		r = libusb_handle_events_completed(usb_context,
						   &slot->transfer_completed);
		if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED)
			libusb_cancel_transfer(t); // then wait for its end
	}

	pthread_mutex_lock(&slot->write_lock);
	slot->transfer = nullptr;
	pthread_mutex_unlock(&slot->write_lock);

	int result;
	if (t->actual_length > 0)
		result = t->actual_length;
	else if (t->status == LIBUSB_TRANSFER_COMPLETED)
		result = 0;
	else
		result = -EIO;
	libusb_free_transfer(t);
	return result;
}

void *write_thread(void *arg)
{
	auto *slot = static_cast<usb_interface_slot *>(arg);
	int result;
	int ep = get_ep(current_usb_device, slot->conf, slot->iface,
			slot->altset, EP_OUT);
	if (ep < 0) {
		ZQ_LOG(LOG_ERR, "invalid bulk out endpoint\n");
		result = -EIO;
	} else {
		result = bulk_out(slot, ep);
	}

	pthread_mutex_lock(&slot->write_lock);
	slot->pending_result = result;
	slot->pending_data = nullptr;
	pthread_cond_signal(&slot->write_finished);
	pthread_mutex_unlock(&slot->write_lock);
	return nullptr;
}

void join_writer(usb_interface_slot *slot)
{
	if (slot->writer_joinable) {
		pthread_join(slot->writer, nullptr);
		slot->writer_joinable = 0;
	}
}

/* Makes room for size bytes in the slot's write buffer. */
bool reserve_write_buf(usb_interface_slot *slot, size_t size)
{
	size_t need = std::max<size_t>(size, 1);
	if (slot->write_buf_size >= need)
		return true;
	auto *p = static_cast<unsigned char *>(realloc(slot->write_buf, need));
	if (p == nullptr)
		return false;
	slot->write_buf = p;
	slot->write_buf_size = need;
	return true;
}

} // namespace

void set_errno_from_usb(int usb_error)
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

int find_interface(libusb_device *device, int kind, usb_interface_slot *slot)
{
	if (!valid_kind(kind))
		return 1;
	const interface_kind &want = interface_kind_table[kind];
	libusb_device_descriptor dd;
	if (libusb_get_device_descriptor(device, &dd) != 0)
		return 1;

	for (int c = 0; c < dd.bNumConfigurations; c++) {
		config_owner cfg(device, c);
		if (cfg.get() == nullptr || cfg.get()->interface == nullptr)
			continue;
		for (int i = 0; i < cfg.get()->bNumInterfaces; i++) {
			const libusb_interface &ifc = cfg.get()->interface[i];
			if (ifc.altsetting == nullptr)
				continue;
			for (int a = 0; a < ifc.num_altsetting; a++) {
				const libusb_interface_descriptor &s = ifc.altsetting[a];
				if (s.bInterfaceClass != want.cls ||
				    s.bInterfaceSubClass != want.subclass ||
				    s.bInterfaceProtocol != want.protocol)
					continue;
				slot->conf = c;
				slot->iface = i;
				slot->altset = a;
				slot->kind = kind;
				ZQ_LOG(LOG_INFO,
				       "Found interface conf=%d, iface=%d, altset=%d, index=%d\n",
				       c, i, a, kind);
				return 0;
			}
		}
	}
	return 1;
}

int claim_interface(libusb_device *device, usb_interface_slot *slot)
{
	if (slot->handle)
		return 0;

	libusb_device_handle *h = nullptr;
	int r = libusb_open(device, &h);
	if (h == nullptr) {
		set_errno_from_usb(r);
		ZQ_LOG(LOG_ERR, "invalid usb_open: %m\n");
		return 1;
	}
	slot->handle = h;

	r = libusb_kernel_driver_active(h, slot->iface);
	ZQ_LOG(LOG_INFO, "Active kernel driver on interface=%d ret=%d\n",
	       slot->iface, r);
	if (r == 1) {
		r = libusb_detach_kernel_driver(h, slot->iface);
		ZQ_LOG(LOG_INFO, "Detaching kernel driver on interface=%d ret=%d\n",
		       slot->iface, r);
		if (r < 0) {
			set_errno_from_usb(r);
			ZQ_LOG(LOG_ERR, "could not remove kernel driver interface=%d: %m\n",
			       slot->iface);
		}
	}

	r = libusb_claim_interface(h, slot->iface);
	if (r != 0) {
		close_slot_handle(slot);
		set_errno_from_usb(r);
		ZQ_LOG(LOG_INFO, "invalid claim_interface %s: %m\n", kind_name(slot));
		return 1;
	}

	r = libusb_set_interface_alt_setting(h, slot->iface, slot->altset);
	if (r != 0) {
		libusb_release_interface(h, slot->iface);
		close_slot_handle(slot);
		set_errno_from_usb(r);
		ZQ_LOG(LOG_ERR, "invalid set_altinterface %s altset=%d: %m\n",
		       kind_name(slot), slot->altset);
		return 1;
	}

	slot->write_pending = 0;
	slot->pending_data = nullptr;
	slot->transfer = nullptr;
	slot->abort_write = 0;
	slot->writer_joinable = 0;
	pthread_mutex_init(&slot->write_lock, nullptr);
	pthread_condattr_t ca;
	pthread_condattr_init(&ca);
	pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
	pthread_cond_init(&slot->write_finished, &ca);
	pthread_condattr_destroy(&ca);
	ZQ_LOG(LOG_INFO, "claimed %s interface\n", kind_name(slot));
	return 0;
}

int release_claimed_interface(usb_interface_slot *slot)
{
	if (slot->handle == nullptr)
		return 0;

	if (slot->write_pending) {
		ZQ_LOG(LOG_ERR, "aborting outstanding %s write\n", kind_name(slot));
		pthread_mutex_lock(&slot->write_lock);
		slot->abort_write = 1;
		if (slot->transfer)
			libusb_cancel_transfer(slot->transfer);
		pthread_mutex_unlock(&slot->write_lock);
		join_writer(slot); // the thread never outlives the handle
		slot->write_pending = 0;
		slot->pending_data = nullptr;
	}
	join_writer(slot);

	libusb_release_interface(slot->handle, slot->iface);
	close_slot_handle(slot);
	pthread_mutex_destroy(&slot->write_lock);
	pthread_cond_destroy(&slot->write_finished);
	free(slot->write_buf);
	slot->write_buf = nullptr;
	slot->write_buf_size = 0;
	ZQ_LOG(LOG_INFO, "released %s interface\n", kind_name(slot));
	return 0;
}

int claim_any_interface(libusb_device *device)
{
	for (int kind = KIND_7_1_2; kind < INTERFACE_KIND_COUNT; kind++) {
		usb_interface_slot *slot = &usb_interface_table[kind];
		if (find_interface(device, kind, slot) == 0 &&
		    claim_interface(device, slot) == 0)
			return kind;
	}
	return INTERFACE_KIND_COUNT;
}

int get_ep(libusb_device *device, int conf, int iface, int altset,
	   int direction)
{
	config_owner cfg(device, conf);
	const libusb_config_descriptor *c = cfg.get();
	if (c && c->interface && iface >= 0 && iface < c->bNumInterfaces) {
		const libusb_interface &ifc = c->interface[iface];
		if (ifc.altsetting && altset >= 0 && altset < ifc.num_altsetting) {
			const libusb_interface_descriptor &s = ifc.altsetting[altset];
			for (int e = 0; s.endpoint && e < s.bNumEndpoints; e++) {
				const libusb_endpoint_descriptor &ep = s.endpoint[e];
				if (ep.bmAttributes == ATTR_BULK &&
				    (ep.bEndpointAddress & 0x80) == (direction & 0x80))
					return ep.bEndpointAddress;
			}
		}
	}
	ZQ_LOG(LOG_INFO, "get_ep: ERROR! returning -1\n");
	return -1;
}

int device_id(int kind, char *buf)
{
	usb_interface_slot *slot = claimed_slot(kind);
	if (slot == nullptr) {
		ZQ_LOG(LOG_ERR, "invalid device_id state\n");
		return 0;
	}

	// The reply lands in a zeroed buffer of our own: a failed read keeps
	// the caller's cached ID, and bytes the device did not send read as
	// NUL rather than as an older ID.
	unsigned char reply[DEVICE_ID_SIZE] = {};
	int r = libusb_control_transfer(slot->handle, REQ_IN_CLASS_IFACE,
					REQ_GET_DEVICE_ID, (uint16_t)slot->conf,
					(uint16_t)slot->iface, reply,
					DEVICE_ID_SIZE, CONTROL_TIMEOUT_MS);
	if (r < 0) {
		set_errno_from_usb(r);
		ZQ_LOG(LOG_ERR, "invalid deviceid ret=%d: %m\n", r);
		return 0;
	}

	// IEEE 1284 counts the two length bytes in the length. Devices get it
	// wrong both ways, so the count received is not compared with it.
	int len = reply[0] << 8 | reply[1];
	if (len > DEVICE_ID_SIZE - 1)
		len = DEVICE_ID_SIZE - 3;
	else if (len > 2)
		len -= 2;
	memcpy(buf, reply + 2, len);
	buf[len] = 0;
	ZQ_LOG(LOG_INFO, "read actual device_id successfully fd=%d len=%d\n",
	       kind, len);
	return len;
}

int device_status(int kind, int *status)
{
	usb_interface_slot *slot = claimed_slot(kind);
	if (slot == nullptr) {
		ZQ_LOG(LOG_ERR, "invalid device_status state\n");
		return 1;
	}
	unsigned char byte = 0;
	int r = libusb_control_transfer(slot->handle, REQ_IN_CLASS_IFACE,
					REQ_GET_PORT_STATUS, 0,
					(uint16_t)slot->iface, &byte, 1,
					CONTROL_TIMEOUT_MS);
	if (r < 0) {
		set_errno_from_usb(r);
		ZQ_LOG(LOG_ERR, "invalid device_status: %m\n");
		return 1;
	}
	// An answer without its byte tells nothing: report no fault, as when
	// the device cannot be asked.
	*status = r > 0 ? byte : (int)PORT_STATUS_NO_FAULT;
	ZQ_LOG(LOG_INFO, "read actual device_status successfully fd=%d\n", kind);
	return 0;
}

int write_ecp_channel(usb_interface_slot *slot, int value)
{
	if (slot->handle == nullptr) {
		ZQ_LOG(LOG_ERR, "invalid write_ecp_channel state\n");
		return 1;
	}
	unsigned char byte = 0;
	int r = libusb_control_transfer(slot->handle, REQ_IN_VENDOR_IFACE,
					REQ_ECP_CHANNEL, (uint16_t)value,
					(uint16_t)slot->iface, &byte, 1,
					CONTROL_TIMEOUT_MS);
	if (r == 1)
		return 0;
	if (r < 0)
		set_errno_from_usb(r);
	else
		errno = EIO;
	ZQ_LOG(LOG_ERR, "invalid write_ecp_channel: %m\n");
	return 1;
}

int musb_write(int fd, const void *buf, int size, int usec)
{
	usb_interface_slot *slot = claimed_slot(fd);
	if (slot == nullptr) {
		ZQ_LOG(LOG_ERR, "invalid musb_write state\n");
		return -EIO;
	}
	if (size < 0)
		size = 0;
	if (usec < 0)
		usec = 0;

	// A write still pending from a call that timed out is collected
	// instead: this call's data is not sent.
	if (!slot->write_pending) {
		if (!reserve_write_buf(slot, (size_t)size)) {
			ZQ_LOG(LOG_ERR, "unable to creat write_thread: %m\n");
			return -EIO;
		}
		if (size > 0)
			memcpy(slot->write_buf, buf, (size_t)size);
		slot->write_pending = 1;
		slot->pending_data = slot->write_buf;
		slot->pending_size = size;
		slot->abort_write = 0;
		int r = pthread_create(&slot->writer, nullptr, write_thread, slot);
		if (r != 0) {
			errno = r;
			ZQ_LOG(LOG_ERR, "unable to creat write_thread: %m\n");
			slot->write_pending = 0;
			slot->pending_data = nullptr;
			return -EIO;
		}
		slot->writer_joinable = 1;
	}

	timespec deadline = monotonic_deadline(usec);
	pthread_mutex_lock(&slot->write_lock);
	while (slot->pending_data) {
		int r = pthread_cond_timedwait(&slot->write_finished,
					       &slot->write_lock, &deadline);
		if (r == ETIMEDOUT && slot->pending_data) {
			pthread_mutex_unlock(&slot->write_lock);
			return -ETIMEDOUT;
		}
	}
	int result = slot->pending_result;
	pthread_mutex_unlock(&slot->write_lock);

	join_writer(slot); // it has stored its result and is ending
	slot->write_pending = 0;

	if (result < 0) {
		errno = -result;
		ZQ_LOG(LOG_ERR, "bulk_write failed buf=%p size=%d len=%d: %m\n",
		       buf, size, result);
		return result;
	}
	// A collected result may count more bytes than this call was given:
	// dump only what this call's buffer holds.
	log_hex_dump(buf, std::min({result, size, WRITE_DUMP_LIMIT}));
	return result;
}

int musb_read(int fd, void *buf, int size, int usec)
{
	usb_interface_slot *slot = claimed_slot(fd);
	if (slot == nullptr) {
		ZQ_LOG(LOG_ERR, "invalid musb_read state\n");
		return -EIO;
	}
	if (size < 0)
		size = 0;
	if (usec < 0)
		usec = 0;

	long long start = monotonic_usec();
	int ep = get_ep(current_usb_device, slot->conf, slot->iface,
			slot->altset, EP_IN);
	if (ep < 0) {
		ZQ_LOG(LOG_ERR, "invalid bulk in endpoint\n");
		return -EIO;
	}

	long long left = usec;
	for (;;) {
		// libusb takes a time-out of 0 as none at all.
		unsigned ms = (unsigned)std::max<long long>(left / 1000, 1);
		int got = 0;
		int r = libusb_bulk_transfer(slot->handle, (unsigned char)ep,
					     static_cast<unsigned char *>(buf),
					     size, &got, ms);
		if (got > 0) {
			log_hex_dump(buf, std::min(got, READ_DUMP_LIMIT));
			return got;
		}
		if (r != 0 && r != LIBUSB_ERROR_TIMEOUT) {
			set_errno_from_usb(r);
			ZQ_LOG(LOG_ERR, "bulk_read failed: %m\n");
			return -EIO;
		}
		long long spent = monotonic_usec() - start;
		if (spent > usec)
			return -ETIMEDOUT;
		left = usec - spent;
	}
}
