/*
 * USB channel kinds without multiplexing: raw channels (services 18..25,
 * each on a vendor interface of its own) and the printer channel (the
 * printer-class interface, kind 1, in the uni and raw io modes). Both
 * hold their interface kind in the channel's fd from open to close and
 * move data with the device's raw write and read (musb_write, musb_read).
 *
 * Also picks a channel's kind for musb_channel_open; the multiplexed
 * kinds live in musb_mux.cpp.
 *
 * Called with the device lock held (musb.cpp takes it).
 */
#define ZQ_LOG_SOURCE "io/zqmux/musb"

#include <errno.h>
#include <limits.h>

#include <algorithm>

#include "musb.h"
#include "zq_log.h"
#include "zqmux_io.h"

namespace {

constexpr int ZERO_SECTIME_READ_USEC = 1000;

struct raw_service {
	int channel;
	int kind;
};

constexpr raw_service raw_service_map[] = {
	{18, KIND_FF_1_1},   // zq-ews
	{19, KIND_FF_2_1},   // zq-soap-scan
	{20, KIND_FF_3_1},   // zq-soap-fax
	{21, KIND_FF_FF_FF}, // zq-marvell-scan
	{22, KIND_FF_1_0},   // zq-marvell-fax
	{23, KIND_FF_4_1},   // zq-ews-ledm
	{24, KIND_FF_CC_0},  // zq-ledm-scan
	{25, KIND_FF_2_10},  // zq-marvell-ews
};

/* Finds and claims kind for channel: ZQMUX_OK with fd set,
 * ZQMUX_ERR_INVALID_SERVICE when the device lacks it, ZQMUX_ERR_BUSY
 * when it cannot be claimed. */
int open_on_kind(zqmux_channel *channel, int kind)
{
	usb_interface_slot *slot = &usb_interface_table[kind];
	if (find_interface(current_usb_device, kind, slot) != ZQMUX_OK) {
		ZQ_LOG(LOG_ERR, "invalid %s channel=%d\n", channel->service_name,
		       channel->index);
		return ZQMUX_ERR_INVALID_SERVICE;
	}
	if (claim_interface(current_usb_device, slot) != ZQMUX_OK)
		return ZQMUX_ERR_BUSY;
	channel->fd = kind;
	return ZQMUX_OK;
}

int raw_channel_open(zqmux_channel *channel)
{
	for (const raw_service &s : raw_service_map)
		if (s.channel == channel->index)
			return open_on_kind(channel, s.kind);
	ZQ_LOG(LOG_ERR, "invalid %s channel=%d\n", channel->service_name,
	       channel->index);
	return ZQMUX_ERR_INVALID_SERVICE;
}

int printer_channel_open(zqmux_channel *channel)
{
	return open_on_kind(channel, KIND_7_1_2);
}

int raw_channel_close(zqmux_channel *channel)
{
	int kind = channel->fd;
	// An interface that also carries the multiplexed link stays claimed:
	// the link's teardown releases it.
	const zqmux_device *device = device_of(channel);
	bool carries_link = device->link_up && device->link_kind == kind;
	if (kind > KIND_NA && kind < INTERFACE_KIND_COUNT && !carries_link) {
		usb_interface_slot *slot = &usb_interface_table[kind];
		for (int direction : {EP_IN, EP_OUT}) {
			int ep = get_ep(current_usb_device, slot->conf, slot->iface,
					slot->altset, direction);
			if (ep >= 0 && slot->handle)
				libusb_clear_halt(slot->handle, (unsigned char)ep);
		}
		release_claimed_interface(slot);
	}
	channel->fd = 0;
	return ZQMUX_OK;
}

int raw_channel_write(zqmux_channel *channel, const void *buf, int size,
		      int sectime, int *bytes_written)
{
	*bytes_written = 0;
	if (size <= 0)
		return ZQMUX_OK;

	zqmux_device *device = device_of(channel);
	const auto *p = static_cast<const unsigned char *>(buf);
	int usec = sec_to_usec(sectime);
	while (*bytes_written < size) {
		int rest = size - *bytes_written;
		int r = device->ops.write(channel->fd, p + *bytes_written, rest, usec);
		if (r > 0) {
			// A result collected from an earlier, timed-out write may
			// count more than this call's rest.
			*bytes_written += std::min(r, rest);
			continue;
		}
		if (r == -ETIMEDOUT) {
			if (sectime >= LONG_IO_TIMEOUT_SEC)
				ZQ_LOG(LOG_ERR, "unable to write data %s: %d second io timeout\n",
				       device->uri, sectime);
			return ZQMUX_ERR_TIMEOUT;
		}
		// Nothing moved for a non-empty rest counts as a failure too:
		// looping on it would never end.
		errno = r < 0 ? -r : EIO;
		ZQ_LOG(LOG_ERR, "unable to write data %s: %m\n", device->uri);
		return ZQMUX_ERR_IO;
	}
	return ZQMUX_OK;
}

int raw_channel_read(zqmux_channel *channel, void *buf, int size, int sectime,
		     int *bytes_read)
{
	*bytes_read = 0;
	zqmux_device *device = device_of(channel);
	int usec = sectime == 0 ? ZERO_SECTIME_READ_USEC : sec_to_usec(sectime);
	int r = device->ops.read(channel->fd, buf, size, usec);
	if (r >= 0) {
		*bytes_read = r;
		return ZQMUX_OK;
	}
	if (r == -ETIMEDOUT) {
		if (sectime >= LONG_IO_TIMEOUT_SEC)
			ZQ_LOG(LOG_ERR, "unable to read data %s: %d second io timeout\n",
			       device->uri, sectime);
		return ZQMUX_ERR_TIMEOUT;
	}
	errno = -r;
	ZQ_LOG(LOG_ERR, "unable to read data %s: %m\n", device->uri);
	return ZQMUX_ERR_IO;
}

} // namespace

const channel_ops raw_channel_ops = {
	.open = raw_channel_open,
	.close = raw_channel_close,
	.write = raw_channel_write,
	.read = raw_channel_read,
};

const channel_ops printer_channel_ops = {
	.open = printer_channel_open,
	.close = raw_channel_close,
	.write = raw_channel_write,
	.read = raw_channel_read,
};

const channel_ops *usb_channel_kind(int channel_number, int io_mode)
{
	if (channel_number >= RAW_CHANNEL_FIRST && channel_number <= RAW_CHANNEL_LAST)
		return &raw_channel_ops;
	// Compared unsigned: negative io modes act as 8 and above.
	unsigned mode = (unsigned)io_mode;
	if (mode == ZQMUX_IO_MODE_UNI || mode == ZQMUX_IO_MODE_RAW)
		return &printer_channel_ops;
	if (mode == ZQMUX_IO_MODE_MLC || mode == ZQMUX_IO_MODE_MLC_MISER)
		return &mlc_channel_ops;
	return &dot4_channel_ops;
}
