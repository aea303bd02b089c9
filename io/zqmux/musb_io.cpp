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
 * requests run in the caller's thread; musb_read reads whole USB packets
 * through the slot's read-ahead buffer, so that no packet overflows a
 * short read and is lost.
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

/* What musb_write asks of a write thread that has not ended in time. */
enum : int {
	DETACH_NONE = 0,
	DETACH_COPY = 1, // move the rest to the slot's buffer, go on from there
	DETACH_STOP = 2, // no room for the rest: end with what has moved
};

/*
 * One bulk-out transfer of length bytes at data, asynchronous so that it
 * can be cancelled. Gives the transfer's status and *actual, the bytes
 * moved; LIBUSB_TRANSFER_CANCELLED with 0 moved when it was never
 * submitted because release or musb_write stopped it first, and
 * LIBUSB_TRANSFER_ERROR when it could not be submitted.
 */
int bulk_out(usb_interface_slot *slot, int ep, unsigned char *data,
	     int length, int *actual)
{
	*actual = 0;
	libusb_transfer *t = libusb_alloc_transfer(0);
	if (t == nullptr)
		return LIBUSB_TRANSFER_ERROR;
	libusb_fill_bulk_transfer(t, slot->handle, (unsigned char)ep, data,
				  length, write_done, slot,
				  BULK_WRITE_TIMEOUT_MS);

	pthread_mutex_lock(&slot->write_lock);
	slot->transfer_completed = 0;
	bool stopped = slot->abort_write || slot->detach_request != DETACH_NONE;
	int r = stopped ? 0 : libusb_submit_transfer(t);
	if (!stopped && r == 0)
		slot->transfer = t;
	pthread_mutex_unlock(&slot->write_lock);
	if (stopped || r != 0) {
		libusb_free_transfer(t);
		return stopped ? LIBUSB_TRANSFER_CANCELLED : LIBUSB_TRANSFER_ERROR;
	}

	while (!transfer_completed(slot)) {
		r = libusb_handle_events_completed(usb_held.usb_context,
						   &slot->transfer_completed);
		if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED)
			libusb_cancel_transfer(t); // then wait for its end
	}

	pthread_mutex_lock(&slot->write_lock);
	slot->transfer = nullptr;
	pthread_mutex_unlock(&slot->write_lock);

	int status = t->status;
	*actual = std::clamp(t->actual_length, 0, length);
	libusb_free_transfer(t);
	return status;
}

/*
 * The transfer of one musb_write. It sends from the caller's buffer while
 * musb_write waits; when musb_write must return first, it cancels the
 * transfer, and this thread copies the unsent rest into the slot's own
 * buffer (the caller is still waiting, so its buffer is valid) and sends
 * the rest from there. Bulk OUT data is a byte stream, so the device sees
 * the same bytes either way.
 */
void *write_thread(void *arg)
{
	auto *slot = static_cast<usb_interface_slot *>(arg);
	// Looked up once per claim: the descriptors do not change meanwhile.
	if (slot->out_ep < 0)
		slot->out_ep = get_ep(current_usb_device, slot->conf, slot->iface,
				      slot->altset, EP_OUT);
	int ep = slot->out_ep;
	int moved = 0;
	int status = LIBUSB_TRANSFER_ERROR;
	if (ep < 0) {
		ZQ_LOG(LOG_ERR, "invalid bulk out endpoint\n");
	} else {
		pthread_mutex_lock(&slot->write_lock);
		unsigned char *data = slot->pending_data;
		int size = slot->pending_size;
		pthread_mutex_unlock(&slot->write_lock);
		int sent = 0; // of data
		for (;;) {
			int actual = 0;
			status = bulk_out(slot, ep, data + sent, size - sent, &actual);
			sent += actual;
			moved += actual;

			pthread_mutex_lock(&slot->write_lock);
			bool go_on = status == LIBUSB_TRANSFER_CANCELLED &&
				     slot->detach_request == DETACH_COPY &&
				     !slot->abort_write && sent < size;
			if (go_on) {
				memcpy(slot->write_buf, data + sent, (size_t)(size - sent));
				data = slot->write_buf;
				size -= sent;
				sent = 0;
				slot->pending_data = data;
				slot->borrowed = 0;
				slot->detach_request = DETACH_NONE;
				pthread_cond_broadcast(&slot->write_finished);
			}
			pthread_mutex_unlock(&slot->write_lock);
			if (!go_on)
				break;
		}
	}

	// Bytes moved count, however the transfer ended; a failure (its own
	// time-out and a cancel included) that moved nothing is -EIO.
	int result = moved > 0 ? moved
				: status == LIBUSB_TRANSFER_COMPLETED ? 0 : -EIO;
	pthread_mutex_lock(&slot->write_lock);
	slot->pending_result = result;
	slot->pending_data = nullptr;
	slot->borrowed = 0;
	pthread_cond_broadcast(&slot->write_finished);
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

/* Makes room for size bytes in *buf (of *cap bytes). */
bool reserve(unsigned char **buf, size_t *cap, size_t size)
{
	size_t need = std::max<size_t>(size, 1);
	if (*cap >= need)
		return true;
	auto *p = static_cast<unsigned char *>(realloc(*buf, need));
	if (p == nullptr)
		return false;
	*buf = p;
	*cap = need;
	return true;
}

/* The bulk-in endpoint's address and wMaxPacketSize, looked up once per
 * claim; -1 when the setting has none. */
int bulk_in_endpoint(usb_interface_slot *slot, int *packet)
{
	if (slot->in_packet == 0) {
		int mps = 0;
		int ep = get_ep(current_usb_device, slot->conf, slot->iface,
				slot->altset, EP_IN, &mps);
		if (ep < 0)
			return -1;
		// A descriptor without a size: the high-speed bulk size.
		slot->in_packet = mps > 0 ? mps : 512;
		slot->in_ep = ep;
	}
	*packet = slot->in_packet;
	return slot->in_ep;
}

/* Hands out up to size kept bytes of the slot's read-ahead. */
int take_kept(usb_interface_slot *slot, void *buf, int size)
{
	int n = std::min(size, slot->read_count);
	memcpy(buf, slot->read_buf + slot->read_start, (size_t)n);
	slot->read_start += n;
	slot->read_count -= n;
	if (slot->read_count == 0)
		slot->read_start = 0;
	return n;
}

/* Makes room for size bytes in the slot's write buffer. */
bool reserve_write_buf(usb_interface_slot *slot, size_t size)
{
	return reserve(&slot->write_buf, &slot->write_buf_size, size);
}

} // namespace

int find_interface(libusb_device *device, int kind, usb_interface_slot *slot)
{
	if (!valid_kind(kind))
		return ZQMUX_ERR_INVALID_SERVICE;
	const interface_kind &want = interface_kind_table[kind];
	libusb_device_descriptor dd;
	if (libusb_get_device_descriptor(device, &dd) != 0)
		return ZQMUX_ERR_INVALID_SERVICE;

	for (int c = 0; c < dd.bNumConfigurations; c++) {
		usb_config cfg;
		if (!cfg.read(device, (uint8_t)c) || cfg->interface == nullptr)
			continue;
		for (int i = 0; i < cfg->bNumInterfaces; i++) {
			const libusb_interface &ifc = cfg->interface[i];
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
				return ZQMUX_OK;
			}
		}
	}
	return ZQMUX_ERR_INVALID_SERVICE;
}

int claim_interface(libusb_device *device, usb_interface_slot *slot)
{
	if (slot->handle)
		return ZQMUX_OK;

	libusb_device_handle *h = nullptr;
	int r = libusb_open(device, &h);
	if (h == nullptr) {
		set_errno_from_usb(r);
		ZQ_LOG(LOG_ERR, "invalid usb_open: %m\n");
		return ZQMUX_ERR_BUSY;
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
		return ZQMUX_ERR_BUSY;
	}

	r = libusb_set_interface_alt_setting(h, slot->iface, slot->altset);
	if (r != 0) {
		libusb_release_interface(h, slot->iface);
		close_slot_handle(slot);
		set_errno_from_usb(r);
		ZQ_LOG(LOG_ERR, "invalid set_altinterface %s altset=%d: %m\n",
		       kind_name(slot), slot->altset);
		return ZQMUX_ERR_BUSY;
	}

	slot->write_pending = 0;
	slot->pending_data = nullptr;
	slot->transfer = nullptr;
	slot->abort_write = 0;
	slot->writer_joinable = 0;
	slot->read_start = slot->read_count = 0;
	slot->in_ep = slot->out_ep = -1;
	slot->in_packet = 0;
	pthread_mutex_init(&slot->write_lock, nullptr);
	pthread_condattr_t ca;
	pthread_condattr_init(&ca);
	pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
	pthread_cond_init(&slot->write_finished, &ca);
	pthread_condattr_destroy(&ca);
	ZQ_LOG(LOG_INFO, "claimed %s interface\n", kind_name(slot));
	return ZQMUX_OK;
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
	free(slot->read_buf); // kept bytes belong to this claim only
	slot->read_buf = nullptr;
	slot->read_buf_size = 0;
	slot->read_start = slot->read_count = 0;
	slot->in_packet = 0;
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
	   int direction, int *max_packet)
{
	usb_config cfg;
	const libusb_config_descriptor *c =
		conf >= 0 && conf <= 255 && cfg.read(device, (uint8_t)conf) ? cfg.get() : nullptr;
	if (c && c->interface && iface >= 0 && iface < c->bNumInterfaces) {
		const libusb_interface &ifc = c->interface[iface];
		if (ifc.altsetting && altset >= 0 && altset < ifc.num_altsetting) {
			const libusb_interface_descriptor &s = ifc.altsetting[altset];
			for (int e = 0; s.endpoint && e < s.bNumEndpoints; e++) {
				const libusb_endpoint_descriptor &ep = s.endpoint[e];
				if (ep.bmAttributes == ATTR_BULK &&
				    (ep.bEndpointAddress & 0x80) == (direction & 0x80)) {
					if (max_packet)
						*max_packet = ep.wMaxPacketSize & 0x7ff;
					return ep.bEndpointAddress;
				}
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
		return ZQMUX_ERR_IO;
	}
	unsigned char byte = 0;
	int r = libusb_control_transfer(slot->handle, REQ_IN_CLASS_IFACE,
					REQ_GET_PORT_STATUS, 0,
					(uint16_t)slot->iface, &byte, 1,
					CONTROL_TIMEOUT_MS);
	if (r < 0) {
		set_errno_from_usb(r);
		ZQ_LOG(LOG_ERR, "invalid device_status: %m\n");
		return ZQMUX_ERR_IO;
	}
	// An answer without its byte tells nothing: report no fault, as when
	// the device cannot be asked.
	*status = r > 0 ? byte : (int)PORT_STATUS_NO_FAULT;
	ZQ_LOG(LOG_INFO, "read actual device_status successfully fd=%d\n", kind);
	return ZQMUX_OK;
}

int write_ecp_channel(usb_interface_slot *slot, int value)
{
	if (slot->handle == nullptr) {
		ZQ_LOG(LOG_ERR, "invalid write_ecp_channel state\n");
		return ZQMUX_ERR_IO;
	}
	unsigned char byte = 0;
	int r = libusb_control_transfer(slot->handle, REQ_IN_VENDOR_IFACE,
					REQ_ECP_CHANNEL, (uint16_t)value,
					(uint16_t)slot->iface, &byte, 1,
					CONTROL_TIMEOUT_MS);
	if (r == 1)
		return ZQMUX_OK;
	if (r < 0)
		set_errno_from_usb(r);
	else
		errno = EIO;
	ZQ_LOG(LOG_ERR, "invalid write_ecp_channel: %m\n");
	return ZQMUX_ERR_IO;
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
		static unsigned char empty;
		join_writer(slot); // the last transfer's thread, long ended
		slot->write_pending = 1;
		slot->pending_data = size > 0 ? (unsigned char *)buf : &empty;
		slot->pending_size = size;
		slot->borrowed = 1;
		slot->detach_request = DETACH_NONE;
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
		if (r != ETIMEDOUT || !slot->pending_data)
			continue;
		if (slot->borrowed) {
			// The transfer still reads this call's buffer: move what
			// is left of it to the slot before returning.
			bool room = reserve_write_buf(slot, (size_t)slot->pending_size);
			slot->detach_request = room ? DETACH_COPY : DETACH_STOP;
			if (slot->transfer)
				libusb_cancel_transfer(slot->transfer);
			while (slot->pending_data && slot->borrowed)
				pthread_cond_wait(&slot->write_finished, &slot->write_lock);
			if (!slot->pending_data)
				break; // it ended meanwhile: collect it
		}
		pthread_mutex_unlock(&slot->write_lock);
		return -ETIMEDOUT;
	}
	int result = slot->pending_result;
	pthread_mutex_unlock(&slot->write_lock);

	// The thread has stored its result and is ending: it is joined by the
	// next write or the release, so this call does not wait for its exit.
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

	if (slot->read_count > 0) {
		int n = take_kept(slot, buf, size);
		log_hex_dump(buf, std::min(n, READ_DUMP_LIMIT));
		return n;
	}

	long long start = monotonic_usec();
	int packet = 0;
	int ep = bulk_in_endpoint(slot, &packet);
	if (ep < 0) {
		ZQ_LOG(LOG_ERR, "invalid bulk in endpoint\n");
		return -EIO;
	}

	// A size of whole packets is read straight into buf; any other goes
	// through the read-ahead, asking for the size rounded up to packets
	// (one packet for a size of 0: a transfer of none would overflow on
	// the first byte that comes).
	int whole = (int)(((long long)size + packet - 1) / packet * packet);
	if (whole == 0)
		whole = packet;
	bool direct = whole == size;
	if (!direct && !reserve(&slot->read_buf, &slot->read_buf_size, (size_t)whole)) {
		errno = ENOMEM;
		ZQ_LOG(LOG_ERR, "bulk_read failed: %m\n");
		return -EIO;
	}
	unsigned char *into = direct ? static_cast<unsigned char *>(buf) : slot->read_buf;

	long long left = usec;
	for (;;) {
		// libusb takes a time-out of 0 as none at all.
		unsigned ms = (unsigned)std::max<long long>(left / 1000, 1);
		int got = 0;
		int r = libusb_bulk_transfer(slot->handle, (unsigned char)ep, into,
					     whole, &got, ms);
		if (r == LIBUSB_ERROR_OVERFLOW) {
			// A packet did not fit and is gone: the stream has a hole.
			set_errno_from_usb(r);
			ZQ_LOG(LOG_ERR, "bulk_read failed: %m\n");
			return -EIO;
		}
		if (got > 0) {
			// Bytes count however the transfer ended (a time-out
			// after some packets too).
			got = std::min(got, whole);
			int n = got;
			if (!direct) {
				n = std::min(got, size);
				memcpy(buf, slot->read_buf, (size_t)n);
				slot->read_start = n;
				slot->read_count = got - n;
			}
			log_hex_dump(buf, std::min(n, READ_DUMP_LIMIT));
			return n;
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
