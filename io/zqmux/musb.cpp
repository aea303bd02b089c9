/*
 * USB transport: the device operations of usb_device_ops.
 *
 * Holds the process-wide USB state of the one open device: the libusb
 * context, the device list and the chosen device, from musb_device_open
 * to musb_device_close (which the API also runs after a failed open).
 * Every operation but the raw write and read holds the device lock for
 * its whole run; the channel kinds do the channel I/O (musb_channel.cpp).
 */
#define ZQ_LOG_SOURCE "io/zqmux/musb"

#include <errno.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "musb.h"
#include "zq_log.h"
#include "zqmux_io.h"

libusb_device *current_usb_device;
usb_held_state &usb_held = *new usb_held_state;

namespace {

constexpr int POWER_ON_PAUSE_SEC = 2;
constexpr int URI_TEXT_SIZE = 128; // model and serial texts

// A plain byte array without a terminating NUL, so sizeof is exactly the number of bytes to send.
constexpr unsigned char power_on_command[] = {
	0x1b, '%', 'P', 'u', 'i', 'f', 'p', '.', 'p', 'o', 'w', 'e', 'r',
	' ', '1', ';', 'u', 'd', 'w', '.', 'q', 'u', 'i', 't', ';',
	0x1b, '%', '-', '1', '2', '3', '4', '5', 'X',
};
static_assert(sizeof(power_on_command) == 34);

/* The first claimed kind 1..11, or 0. */
int first_claimed_kind()
{
	// The scan starts above kind 0, which leaves 0 free to mean that nothing is claimed; callers
	// use the result directly as a condition.
	for (int kind = KIND_7_1_2; kind < INTERFACE_KIND_COUNT; kind++)
		if (usb_interface_table[kind].handle)
			return kind;
	return 0;
}

// In these two modes an ID query is answered from device->id and a status query returns before any
// interface is touched.
bool io_mode_answers_from_cache(int io_mode)
{
	return io_mode == ZQMUX_IO_MODE_UNI || io_mode == ZQMUX_IO_MODE_DOT4_BRIDGE;
}

bool usb_device_matches_uri(libusb_device *dev, zqmux_device *device)
{
	usb_handle h;
	if (!h.open(dev)) {
		ZQ_LOG(LOG_ERR, "invalid usb_open: %m\n");
		return false;
	}
	libusb_device_descriptor dd;
	if (libusb_get_device_descriptor(dev, &dd) != 0 ||
	    dd.idVendor != ZQMUX_VENDOR_ID)
		return false;

	char raw[URI_TEXT_SIZE];
	char have[URI_TEXT_SIZE];
	char want[URI_TEXT_SIZE];
	int r = get_string_descriptor(h.get(), dd.iProduct, raw, sizeof(raw));
	if (r < 0) {
		ZQ_LOG(LOG_ERR, "invalid product id string ret=%d\n", r);
		return false;
	}
	clean_model(raw, have, sizeof(have));
	model_from_uri(device->uri, want, sizeof(want));
	if (strcasecmp(have, want) != 0)
		return false;

	r = get_string_descriptor(h.get(), dd.iSerialNumber, raw, sizeof(raw));
	if (r < 0) {
		ZQ_LOG(LOG_ERR, "invalid serial id string ret=%d\n", r);
		return false;
	}
	// Blanks alone clean to nothing too: "0", as the makers write it.
	clean_serial(raw, have, sizeof(have));
	empty_serial_is_zero(have);
	serial_from_uri(device->uri, want, sizeof(want));
	return strcmp(have, want) == 0;
}

/* Chooses current_usb_device from usb_held.usb_device_list. */
libusb_device *choose_device(zqmux_device *device, ssize_t count)
{
	for (ssize_t n = 0; n < count; n++) {
		libusb_device *dev = usb_held.usb_device_list[n];
		libusb_device_descriptor dd;
		if (libusb_get_device_descriptor(dev, &dd) != 0)
			continue;
		if (dd.bNumConfigurations == 0 || dd.idVendor == 0 ||
		    dd.idProduct == 0 || dd.idVendor != ZQMUX_VENDOR_ID)
			continue;
		// Every printer setting of protocol 1 or 2 tests the device
		// (protocol 3 alone never qualifies it); the first match wins.
		for (int c = 0; c < dd.bNumConfigurations; c++) {
			usb_config cfg;
			if (!cfg.read(dev, (uint8_t)c))
				continue;
			bool match = false;
			for (int i = 0; cfg->interface && i < cfg->bNumInterfaces && !match; i++) {
				const libusb_interface &ifc = cfg->interface[i];
				for (int a = 0; ifc.altsetting && a < ifc.num_altsetting && !match; a++) {
					const libusb_interface_descriptor &s = ifc.altsetting[a];
					if (s.bInterfaceClass == 7 && s.bInterfaceSubClass == 1 &&
					    (s.bInterfaceProtocol == 1 || s.bInterfaceProtocol == 2))
						match = usb_device_matches_uri(dev, device);
				}
			}
			if (match)
				return dev;
		}
	}
	return nullptr;
}

/* Hexadecimal digit value; anything else, or past the end, counts 0. */
int hex_at(std::string_view v, size_t pos)
{
	if (pos >= v.size())
		return 0;
	int d = hex_digit_value(v[pos]);
	return d < 0 ? 0 : d;
}

// Two digits, high one first: "1A" gives 1 * 16 + 10 = 26. Text that ends early reads as zeros
// instead of failing.
int hex_byte_at(std::string_view v, size_t pos)
{
	return hex_at(v, pos) * 16 + hex_at(v, pos + 1);
}

} // namespace

// Decides from the device ID text alone. "CMD:LDL" rules out the off state first; then an S field,
// if present, settles the answer, and VSTATUS is consulted only when there is none. An ID with
// neither field counts as on, so no power-on command is sent for it.
bool device_id_says_off(const char *id)
{
	std::string_view text(id, strnlen(id, DEVICE_ID_SIZE));
	if (text.find("CMD:LDL") != std::string_view::npos)
		return false;

	size_t s = text.find(";S:");
	if (s != std::string_view::npos) {
		std::string_view v = text.substr(s + 3);
		int version = hex_byte_at(v, 0);
		size_t at;
		// The version in the first two digits fixes where the state byte sits, counted in
		// characters from just after ";S:". With version "03" the state is characters 16 and 17,
		// and "03" there gives 3, meaning off. A field too short to reach that position yields 0
		// and so counts as on.
		switch (version) {
		case 0:
		case 1:
		case 2: at = 14; break;
		case 3: at = 16; break;
		case 4: at = 20; break;
		default:
			ZQ_LOG(LOG_ERR, "unknown S-field version=%d\n", version);
			at = 14;
			break;
		}
		return hex_byte_at(v, at) == 3;
	}

	size_t vs = text.find("VSTATUS:");
	if (vs != std::string_view::npos) {
		std::string_view rest = text.substr(vs + 8);
		for (std::string_view marker : {"OFFF", "PWDN", "$X"})
			if (rest.find(marker) != std::string_view::npos)
				return true;
	}
	return false;
}

namespace {

int power_on_if_off(zqmux_device *device, int kind)
{
	if (device_id_says_off(device->id)) {
		device->ops.write(kind, power_on_command, sizeof(power_on_command),
				  LONG_IO_TIMEOUT_USEC);
		sleep(POWER_ON_PAUSE_SEC);
	}
	return 0;
}

int musb_device_open(zqmux_device *device)
{
	usb_held.usb_context.init();
	ssize_t count = usb_held.usb_device_list.read(usb_held.usb_context);

	current_usb_device = count > 0 ? choose_device(device, count) : nullptr;
	if (current_usb_device == nullptr) {
		ZQ_LOG(LOG_ERR, "unable to open %s\n", device->uri);
		return ZQMUX_ERR_IO;
	}

	mutex_guard lock(device->mutex);
	if (device->id[0])
		return ZQMUX_OK;

	int kind = claim_any_interface(current_usb_device);
	if (kind == INTERFACE_KIND_COUNT)
		return ZQMUX_ERR_BUSY;

	int n = device_id(kind, device->id);
	if (n == 0) {
		release_claimed_interface(&usb_interface_table[kind]);
		return ZQMUX_ERR_IO;
	}
	if (is_vendor_device(device->id))
		power_on_if_off(device, kind);
	release_claimed_interface(&usb_interface_table[kind]);
	device->id_kind = kind;
	return ZQMUX_OK;
}

int musb_device_close(zqmux_device *device)
{
	mutex_guard lock(device->mutex);
	for (int kind = KIND_7_1_2; kind < INTERFACE_KIND_COUNT; kind++)
		release_claimed_interface(&usb_interface_table[kind]);
	device->id[0] = 0;
	usb_held.usb_device_list.reset();
	usb_held.usb_context.reset();
	current_usb_device = nullptr;
	return ZQMUX_OK;
}

// Except in the cached modes, device->id is refreshed from the device when an interface is
// available. If none can be claimed, the ID already held is returned instead, and only an empty
// result is reported as busy.
int musb_get_device_id(zqmux_device *device, char *buf, int size,
		       int *bytes_read)
{
	mutex_guard lock(device->mutex);
	*bytes_read = 0;

	int len;
	if (io_mode_answers_from_cache(device->io_mode)) {
		len = (int)strnlen(device->id, DEVICE_ID_SIZE);
	} else if (int kind = first_claimed_kind()) {
		// This interface was claimed by someone else, so it is used but not released here.
		len = device_id(kind, device->id);
	} else {
		// kind, declared in the condition above, is still in scope in this branch; it is 0 here
		// and is reused for the new claim.
		kind = claim_any_interface(current_usb_device);
		if (kind == INTERFACE_KIND_COUNT) {
			len = (int)strnlen(device->id, DEVICE_ID_SIZE);
		} else {
			len = device_id(kind, device->id);
			release_claimed_interface(&usb_interface_table[kind]);
		}
	}

	*bytes_read = len;
	if (len == 0)
		return ZQMUX_ERR_BUSY;
	// The copy is cut to size and gets no NUL, while *bytes_read keeps the full length: a
	// 300-character ID with size 128 copies 128 bytes and reports 300.
	if (size > 0)
		memcpy(buf, device->id, (size_t)std::min(len, size));
	return ZQMUX_OK;
}

int musb_get_device_status(zqmux_device *device, unsigned int *port_status)
{
	mutex_guard lock(device->mutex);
	if (io_mode_answers_from_cache(device->io_mode)) {
		*port_status = PORT_STATUS_NO_FAULT;
		return ZQMUX_ERR_BUSY;
	}

	int status = 0;
	int kind = first_claimed_kind();
	if (kind) {
		if (device_status(kind, &status) != ZQMUX_OK)
			return ZQMUX_ERR_BUSY;
		*port_status = (unsigned)status;
		return ZQMUX_OK;
	}

	kind = claim_any_interface(current_usb_device);
	if (kind == INTERFACE_KIND_COUNT)
		return ZQMUX_ERR_BUSY;
	int r = device_status(kind, &status);
	release_claimed_interface(&usb_interface_table[kind]);
	if (r != ZQMUX_OK)
		return ZQMUX_ERR_BUSY;
	*port_status = (unsigned)status;
	return ZQMUX_OK;
}

int musb_channel_open(zqmux_device *device, const char *name, int *cd)
{
	int index;
	int ret = channel_index_for_service(device, name, &index);
	if (ret != ZQMUX_OK)
		return ret;

	mutex_guard lock(device->mutex);
	zqmux_channel *channel = &device->channel[index];
	if (!claim_channel(device, index, name, *usb_channel_kind(index, device->io_mode))) {
		ZQ_LOG(LOG_ERR, "%s channel=%d is busy, used by [%d], clientCnt=%d channelCnt=%d\n",
		       name, index, channel->owner_pid, channel->clientCnt,
		       device->channelCnt);
		return ZQMUX_ERR_BUSY;
	}
	ZQ_LOG(LOG_INFO, "new %s channel=%d clientCnt=%d channelCnt=%d\n",
	       channel->service_name, index, channel->clientCnt,
	       device->channelCnt);

	ret = channel->ops.open(channel);
	if (ret == ZQMUX_OK) {
		*cd = index;
		return ZQMUX_OK;
	}
	release_channel(device, channel);
	ZQ_LOG(LOG_INFO, "removed %s channel=%d clientCnt=%d channelCnt=%d\n",
	       channel->service_name, index, channel->clientCnt,
	       device->channelCnt);
	return ret;
}

int musb_channel_close(zqmux_device *device, zqmux_channel *channel)
{
	mutex_guard lock(device->mutex);
	// Two closes of one channel can both pass the API's unlocked guard;
	// the one that comes second finds the record freed.
	if (channel->clientCnt <= 0) {
		ZQ_LOG(LOG_ERR, "invalid channel_close state\n");
		return ZQMUX_ERR_INVALID_STATE;
	}
	int ret = channel->ops.close(channel);
	release_channel(device, channel);
	ZQ_LOG(LOG_INFO, "removed %s channel=%d clientCnt=%d channelCnt=%d\n",
	       channel->service_name, channel->index, channel->clientCnt,
	       device->channelCnt);
	return ret;
}

int musb_channel_write(zqmux_device *device, zqmux_channel *channel,
		       const void *buf, int size, int sectime,
		       int *bytes_written)
{
	mutex_guard lock(device->mutex);
	return channel->ops.write(channel, buf, size, sectime, bytes_written);
}

int musb_channel_read(zqmux_device *device, zqmux_channel *channel, void *buf,
		      int size, int sectime, int *bytes_read)
{
	int io_mode = relaxed_load(&device->io_mode);
	if (io_mode == ZQMUX_IO_MODE_UNI) {
		ZQ_LOG(LOG_ERR, "invalid channel_read io_mode=%d\n", io_mode);
		return ZQMUX_ERR_INVALID_STATE;
	}
	mutex_guard lock(device->mutex);
	return channel->ops.read(channel, buf, size, sectime, bytes_read);
}

} // namespace

const device_ops usb_device_ops = {
	.write = musb_write,
	.read = musb_read,
	.open = musb_device_open,
	.close = musb_device_close,
	.get_device_id = musb_get_device_id,
	.get_device_status = musb_get_device_status,
	.channel_open = musb_channel_open,
	.channel_close = musb_channel_close,
	.channel_write = musb_channel_write,
	.channel_read = musb_channel_read,
};

