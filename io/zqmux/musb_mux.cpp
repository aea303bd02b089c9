/*
 * The multiplexed USB channel kinds: MLC (io modes 6 and 7) and IEEE
 * 1284.4 (every other multiplexed mode), their link set-up and teardown
 * (choice of the link interface, ECP channel values, the USB-to-parallel
 * bridge chip, the quillon set-up request, Init and Exit) and the credit
 * flow of their writes and reads.
 *
 * The link follows the multiplexed channels alone: it is set up when one
 * opens while no link is up, and taken down when the last one closes.
 * Raw channels may open and close around it in any order; the link's
 * interface is released only by the link's own teardown.
 *
 * Called with the device lock held (musb.cpp takes it); so a write that
 * waits for credit holds the device for as long as it waits.
 */
#define ZQ_LOG_SOURCE "io/zqmux/musb"

#include <errno.h>

#include <algorithm>

#include "dot4.h"
#include "mlc.h"
#include "musb.h"
#include "zq_log.h"
#include "zqmux_io.h"

namespace {

constexpr int CREDIT_POLL_LIMIT = 45;

// Requests of the bridge chip and the quillon set-up.
constexpr uint8_t REQ_VENDOR_OUT = 0x40;
constexpr uint8_t REQ_VENDOR_IN = 0xC0;
constexpr uint8_t REQ_CLASS_OTHER_OUT = 0x23;
constexpr uint8_t BRIDGE_STATUS = 3;
constexpr uint8_t BRIDGE_WRITE = 4;
constexpr uint8_t QUILLON_SETUP = 2;
constexpr uint16_t BRIDGE_AUTO_ECP[] = {0x0758, 0x0a1d, 0x0759, 0x0817};
constexpr uint16_t BRIDGE_ECP_BEGIN = 0x05ce;
constexpr uint16_t BRIDGE_ECP_END = 0x05cd;
constexpr uint16_t BRIDGE_DOWN = 0x080f;

unsigned io_mode_of(const zqmux_channel *channel)
{
	return (unsigned)device_of(channel)->io_mode;
}

int mlc_channel_open(zqmux_channel *channel);
int dot4_channel_open(zqmux_channel *channel);

bool is_multiplexed(const zqmux_channel &c)
{
	return c.clientCnt > 0 &&
	       (c.ops.open == mlc_channel_open || c.ops.open == dot4_channel_open);
}

// Whether another multiplexed channel than this one is open.
bool other_multiplexed_open(const zqmux_channel *channel)
{
	for (const zqmux_channel &c : device_of(channel)->channel)
		if (&c != channel && is_multiplexed(c))
			return true;
	return false;
}

// Whether an open raw channel holds interface kind.
bool raw_channel_holds(const zqmux_device *device, int kind)
{
	for (const zqmux_channel &c : device->channel)
		if (c.clientCnt > 0 && c.ops.open == raw_channel_ops.open && c.fd == kind)
			return true;
	return false;
}

// A link counts as up only while its interface is still claimed: a
// device closed with the link up released it.
bool link_usable(const zqmux_device *device)
{
	return device->link_up && device->link_kind > KIND_NA &&
	       device->link_kind < INTERFACE_KIND_COUNT &&
	       usb_interface_table[device->link_kind].handle != nullptr;
}

int vendor_write(libusb_device_handle *handle, uint16_t value)
{
	return libusb_control_transfer(handle, REQ_VENDOR_OUT, BRIDGE_WRITE, value,
				       0, nullptr, 0, CONTROL_TIMEOUT_MS);
}

int bridge_status(libusb_device_handle *handle, unsigned char *status)
{
	return libusb_control_transfer(handle, REQ_VENDOR_IN, BRIDGE_STATUS, 0, 0,
				       status, 9, CONTROL_TIMEOUT_MS);
}

// Brings the bridge chip behind interface kind 1 into ECP mode: 0, or
// 1 when the chip cannot be asked.
int bridge_chip_up(zqmux_device *device)
{
	libusb_device_handle *handle = usb_interface_table[KIND_7_1_2].handle;
	if (handle == nullptr) {
		ZQ_LOG(LOG_ERR, "invalid bridge_chip_up state\n");
		return 1;
	}
	unsigned char status[9] = {};
	int r = bridge_status(handle, status);
	if (r < 0) {
		set_errno_from_usb(r);
		ZQ_LOG(LOG_ERR, "invalid write_bridge_up: %m\n");
		return 1;
	}
	if (status[2] != 'C') {
		for (uint16_t value : BRIDGE_AUTO_ECP)
			vendor_write(handle, value);
		bridge_status(handle, status);
		if (status[2] != 'C')
			ZQ_LOG(LOG_ERR, "invalid auto ecp mode mode=%d\n", status[2]);
	}
	vendor_write(handle, BRIDGE_ECP_BEGIN);
	unsigned char null_byte = 0;
	device->ops.write(KIND_7_1_2, &null_byte, 1, LONG_IO_TIMEOUT_USEC);
	vendor_write(handle, BRIDGE_ECP_END);
	return 0;
}

void bridge_chip_down()
{
	libusb_device_handle *handle = usb_interface_table[KIND_7_1_2].handle;
	if (handle == nullptr) {
		ZQ_LOG(LOG_ERR, "invalid bridge_chip_down state\n");
		return;
	}
	int r = vendor_write(handle, BRIDGE_DOWN);
	if (r < 0) {
		set_errno_from_usb(r);
		ZQ_LOG(LOG_ERR, "invalid write_bridge_up: %m\n");
	}
}

// The quillon set-up request; its failures are only logged.
void write_quillon_setup(int kind)
{
	libusb_device_handle *handle = usb_interface_table[kind].handle;
	if (handle == nullptr) {
		ZQ_LOG(LOG_ERR, "invalid write_quillon_setup state\n");
		return;
	}
	int r = libusb_control_transfer(handle, REQ_CLASS_OTHER_OUT, QUILLON_SETUP,
					0, 0, nullptr, 0, CONTROL_TIMEOUT_MS);
	if (r < 0) {
		set_errno_from_usb(r);
		ZQ_LOG(LOG_ERR, "invalid write_quillon_setup: %m\n");
	}
}

// What a channel kind drives: its packet layer, and the two USB-side
// steps that differ between the layers.
struct mux_kind {
	const packet_layer *packets;
	// Waits for send credit; *retry counts fruitless polls of a packet.
	int (*wait_credit)(zqmux_channel *channel, int kind, int *retry);
	// MLC sends a null byte between the ECP channel's link-down and
	// clear at teardown.
	bool null_byte_at_link_down;
};

// Chooses, claims and readies the link interface, sends Init on a fresh
// stream (no held packet, no break) and clears every channel's credits
// and sizes. A failure leaves link_up and link_kind as they were.
// The bridge and quillon io modes are 1284.4 modes: only the 1284.4 kind
// ever runs in them (musb_channel.cpp picks the kind by io mode).
int link_setup(zqmux_channel *channel, const mux_kind &mux)
{
	zqmux_device *device = device_of(channel);
	unsigned mode = io_mode_of(channel);
	int kind = KIND_NA;
	for (int k : {KIND_7_1_3, KIND_FF_FF_FF, KIND_FF_D4_0}) {
		usb_interface_slot *slot = &usb_interface_table[k];
		if (find_interface(current_usb_device, k, slot) == ZQMUX_OK &&
		    claim_interface(current_usb_device, slot) == ZQMUX_OK) {
			kind = k;
			break;
		}
	}
	if (kind == KIND_NA) {
		kind = KIND_7_1_2;
		usb_interface_slot *slot = &usb_interface_table[kind];
		if (find_interface(current_usb_device, kind, slot) != ZQMUX_OK ||
		    claim_interface(current_usb_device, slot) != ZQMUX_OK)
			return ZQMUX_ERR_BUSY;
		if (mode == ZQMUX_IO_MODE_DOT4_BRIDGE) {
			if (bridge_chip_up(device) != 0)
				return ZQMUX_ERR_IO;
		} else if (write_ecp_channel(slot, ECP_CHANNEL_LINK_UP) != ZQMUX_OK) {
			return ZQMUX_ERR_IO;
		}
	}
	if (mode == ZQMUX_IO_MODE_DOT4_QUILLON)
		write_quillon_setup(kind);
	packet_link_reset(device);
	if (packet_init(*mux.packets, channel, kind) != 0)
		return ZQMUX_ERR_IO;
	for (zqmux_channel &c : device->channel) {
		c.send_credit = 0;
		c.recv_credit = 0;
		c.max_send_size = 0;
		c.max_recv_size = 0;
	}
	device->link_kind = kind;
	relaxed_store(&device->link_up, 1);
	return ZQMUX_OK;
}

// A channel's open failed after the link came up for it: with no other
// multiplexed channel the link counts as down again, so the next open
// sets it up afresh (its interface stays claimed until then or until
// the device closes).
int open_failed(zqmux_channel *channel, int result)
{
	if (!other_multiplexed_open(channel))
		relaxed_store(&device_of(channel)->link_up, 0);
	return result;
}

int mux_open(zqmux_channel *channel, const mux_kind &mux)
{
	zqmux_device *device = device_of(channel);
	if (!link_usable(device)) {
		int r = link_setup(channel, mux);
		if (r != ZQMUX_OK)
			return r;
	}
	int kind = device->link_kind;
	if (mux.packets->open_channel(channel, kind) != 0)
		return open_failed(channel, ZQMUX_ERR_IO);
	if (io_mode_of(channel) == ZQMUX_IO_MODE_DOT4_QUILLON &&
	    Dot4Credit(channel, kind, 2) != 0) {
		ZQ_LOG(LOG_ERR, "invalid Dot4Credit to peripheral\n");
		return open_failed(channel, ZQMUX_ERR_IO);
	}
	channel->read_index = 0;
	channel->read_count = 0;
	return ZQMUX_OK;
}

int mux_close(zqmux_channel *channel, const mux_kind &mux)
{
	zqmux_device *device = device_of(channel);
	int kind = device->link_kind;
	int result = ZQMUX_OK;
	if (device->link_up && mux.packets->close_channel(channel, kind) != 0)
		result = ZQMUX_ERR_IO;
	if (other_multiplexed_open(channel))
		return result;

	// The last multiplexed channel: the link goes down.
	if (device->link_up && mux.packets->exit(channel, kind) != 0)
		result = ZQMUX_ERR_IO;
	relaxed_store(&device->link_up, 0);
	if (kind == KIND_7_1_2) {
		usb_interface_slot *slot = &usb_interface_table[KIND_7_1_2];
		if (io_mode_of(channel) == ZQMUX_IO_MODE_DOT4_BRIDGE) {
			bridge_chip_down();
		} else {
			write_ecp_channel(slot, ECP_CHANNEL_LINK_DOWN);
			if (mux.null_byte_at_link_down) {
				unsigned char null_byte = 0;
				device->ops.write(kind, &null_byte, 1, LONG_IO_TIMEOUT_USEC);
			}
			write_ecp_channel(slot, ECP_CHANNEL_CLEAR);
		}
	}
	// A raw channel on the same interface keeps it; its close releases.
	if (kind > KIND_NA && kind < INTERFACE_KIND_COUNT && !raw_channel_holds(device, kind))
		release_claimed_interface(&usb_interface_table[kind]);
	packet_sleep(1);
	return result;
}

// Waits for 1284.4 send credit; *retry counts the fruitless polls of
// this packet in the quillon io mode.
int dot4_wait_credit(zqmux_channel *channel, int kind, int *retry)
{
	for (;;) {
		if (io_mode_of(channel) == ZQMUX_IO_MODE_DOT4_QUILLON) {
			if (Dot4CreditRequest(channel, kind, 1) != 0) {
				ZQ_LOG(LOG_ERR, "invalid Dot4CreditRequest from peripheral\n");
				return ZQMUX_ERR_IO;
			}
			if (channel->send_credit != 0)
				return ZQMUX_OK;
			if (*retry > CREDIT_POLL_LIMIT) {
				ZQ_LOG(LOG_ERR, "invalid Dot4CreditRequest from peripheral\n");
				return ZQMUX_ERR_IO;
			}
			(*retry)++;
			packet_sleep(1);
			continue;
		}
		int r = Dot4ReverseCmd(channel, kind);
		if (channel->send_credit != 0)
			return ZQMUX_OK;
		if (r != 0) {
			ZQ_LOG(LOG_ERR, "invalid Dot4Credit from peripheral\n");
			return ZQMUX_ERR_IO;
		}
	}
}

// Waits for MLC send credit; in io mode 6 the first failed wait turns
// the device to io mode 7 for the rest of its open time.
int mlc_wait_credit(zqmux_channel *channel, int kind, int *)
{
	zqmux_device *device = device_of(channel);
	for (;;) {
		bool miser = io_mode_of(channel) == ZQMUX_IO_MODE_MLC_MISER;
		if (miser) {
			if (MlcCreditRequest(channel, kind, 1) != 0) {
				ZQ_LOG(LOG_ERR, "invalid MlcCreditRequest from peripheral\n");
				return ZQMUX_ERR_IO;
			}
			if (channel->send_credit != 0)
				return ZQMUX_OK;
		}
		int r = MlcReverseCmd(channel, kind);
		if (channel->send_credit != 0)
			return ZQMUX_OK;
		if (r == 0)
			continue;
		if (miser) {
			ZQ_LOG(LOG_ERR, "invalid MlcCredit from peripheral\n");
			return ZQMUX_ERR_IO;
		}
		ZQ_LOG(LOG_ERR, "invalid MlcCredit from peripheral, trying miser\n");
		relaxed_store(&device->io_mode, ZQMUX_IO_MODE_MLC_MISER);
	}
}

int mux_write(zqmux_channel *channel, const void *buf, int size, int sectime,
	      int *bytes_written, const mux_kind &mux)
{
	*bytes_written = 0;
	if (size <= 0)
		return ZQMUX_OK;
	// Each packet needs room for payload after its header; a peripheral
	// that grants less would have the write loop for ever.
	if (channel->max_send_size <= PACKET_HEADER_BYTES) {
		ZQ_LOG(LOG_ERR, "invalid %s max_send_size=%d\n", channel->service_name,
		       channel->max_send_size);
		return ZQMUX_ERR_IO;
	}
	zqmux_device *device = device_of(channel);
	int kind = device->link_kind;
	int usec = sec_to_usec(sectime);
	int packet_payload = channel->max_send_size - PACKET_HEADER_BYTES;
	const auto *p = static_cast<const unsigned char *>(buf);
	int retry = 0;
	while (*bytes_written < size) {
		if (channel->send_credit == 0) {
			// The peripheral may grant credit only once it has the
			// packet that the link still holds.
			if (packet_finish(*mux.packets, device, usec) != link_result::sent)
				return ZQMUX_ERR_IO;
			int r = mux.wait_credit(channel, kind, &retry);
			if (r != ZQMUX_OK)
				return r;
		}
		int n = std::min(size - *bytes_written, packet_payload);
		link_result sent = packet_forward_data(*mux.packets, channel, kind,
						       p + *bytes_written, n, usec);
		if (sent == link_result::waiting || sent == link_result::failed)
			return ZQMUX_ERR_IO;
		// A held packet is the link's to finish before anything else
		// goes: it counts, so a caller that goes on from bytes_written
		// neither repeats nor skips it. A multiplexed write reports a
		// time-out as any other failed send.
		channel->send_credit--;
		*bytes_written += n;
		retry = 0;
		if (sent == link_result::held)
			return ZQMUX_ERR_IO;
	}
	return ZQMUX_OK;
}

int mux_read(zqmux_channel *channel, void *buf, int size, int sectime,
	     int *bytes_read, const mux_kind &mux)
{
	*bytes_read = 0;
	if (channel->max_recv_size == 0) {
		ZQ_LOG(LOG_ERR, "invalid channel_read state\n");
		return ZQMUX_ERR_IO;
	}
	if (channel->read_count == 0) {
		int kind = device_of(channel)->link_kind;
		if (channel->recv_credit == 0 && mux.packets->credit(channel, kind, 1) != 0)
			return ZQMUX_ERR_IO;
		int usec = sec_to_usec(sectime);
		channel->read_index = 0;
		int n = packet_reverse_data(*mux.packets, channel, kind, channel->read_buf,
					    PACKET_MAX_BYTES, usec);
		if (n < 0) {
			channel->read_count = 0;
			return ZQMUX_ERR_IO;
		}
		channel->read_count = n;
		if (n != 0)
			channel->recv_credit--;
	}
	*bytes_read = drain_read_buffer(channel, buf, size);
	return ZQMUX_OK;
}

const mux_kind mlc_mux = {
	.packets = &mlc_layer,
	.wait_credit = mlc_wait_credit,
	.null_byte_at_link_down = true,
};
const mux_kind dot4_mux = {
	.packets = &dot4_layer,
	.wait_credit = dot4_wait_credit,
	.null_byte_at_link_down = false,
};

int mlc_channel_open(zqmux_channel *channel) { return mux_open(channel, mlc_mux); }
int mlc_channel_close(zqmux_channel *channel) { return mux_close(channel, mlc_mux); }
int mlc_channel_write(zqmux_channel *channel, const void *buf, int size,
		      int sectime, int *bytes_written)
{
	return mux_write(channel, buf, size, sectime, bytes_written, mlc_mux);
}
int mlc_channel_read(zqmux_channel *channel, void *buf, int size, int sectime,
		     int *bytes_read)
{
	return mux_read(channel, buf, size, sectime, bytes_read, mlc_mux);
}

int dot4_channel_open(zqmux_channel *channel) { return mux_open(channel, dot4_mux); }
int dot4_channel_close(zqmux_channel *channel) { return mux_close(channel, dot4_mux); }
int dot4_channel_write(zqmux_channel *channel, const void *buf, int size,
		       int sectime, int *bytes_written)
{
	return mux_write(channel, buf, size, sectime, bytes_written, dot4_mux);
}
int dot4_channel_read(zqmux_channel *channel, void *buf, int size, int sectime,
		      int *bytes_read)
{
	return mux_read(channel, buf, size, sectime, bytes_read, dot4_mux);
}

} // namespace

const channel_ops mlc_channel_ops = {
	.open = mlc_channel_open,
	.close = mlc_channel_close,
	.write = mlc_channel_write,
	.read = mlc_channel_read,
};

const channel_ops dot4_channel_ops = {
	.open = dot4_channel_open,
	.close = dot4_channel_close,
	.write = dot4_channel_write,
	.read = dot4_channel_read,
};
