/*
 * The spine of the library: the static device table, the API functions
 * that guard descriptors and forward to the open device's transport,
 * start and end of the process, and the hex dump.
 *
 * The spine owns the guards and the slot bookkeeping; it never takes a
 * device mutex (the transports do) and never touches I/O itself.
 */
#define ZQ_LOG_SOURCE "io/zqmux/zqmux"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "zq_log.h"
#include "zqmux_internal.h"

namespace {

// Zero-initialised, so every mutex in it holds PTHREAD_MUTEX_INITIALIZER.
device_table table_storage;

// The public header spells the URI size as a literal 256; this stops the build if the library's
// constant drifts from it, since zqmux_dstat copies the whole field with one memcpy.
static_assert(sizeof(zqmux_dstat_record::uri) == TEXT_FIELD_SIZE);

// Device guard: dd is 1 and the slot is taken.
bool device_ok(int dd)
{
	// The test for 1 comes first, so no other dd is ever used as an array index. A free slot has
	// index 0 and fails the second test.
	return dd == 1 && dtab->device[dd].index == dd;
}

// Channel guard: the device guard, then an open channel 1..44.
bool channel_ok(int dd, int cd)
{
	return device_ok(dd) && cd > 0 && cd < CHANNEL_SLOT_COUNT &&
	       channel_clients(&dtab->device[dd].channel[cd]) != 0;
}

} // namespace

device_table *dtab = &table_storage;

// Cuts src to fit, terminates it and returns the characters stored without the NUL: "abcdef" into
// a 4-byte field stores "abc" and returns 3. A zero-sized field is left untouched.
size_t copy_text_field(char *dst, size_t dst_size, const char *src)
{
	if (dst_size == 0)
		return 0;
	size_t n = strnlen(src, dst_size - 1);
	memcpy(dst, src, n);
	dst[n] = 0;
	return n;
}

// Clearing index is enough to free the slot, because device_ok and zqmux_device_open look at
// nothing else. The other fields keep their old values until the next open.
int release_device_slot(int slot)
{
	mutex_guard lock(dtab->table_mutex);
	dtab->device[slot].index = 0;
	return 0;
}

bool claim_channel(zqmux_device *device, int index, const char *name,
		   const channel_ops &ops)
{
	zqmux_channel *channel = &device->channel[index];
	if (channel->clientCnt != 0)
		return false;
	channel->ops = ops;
	channel->index = index;
	channel->sockid = (uint8_t)index;
	set_channel_clients(channel, 1);
	channel->owner_pid = getpid();
	channel->device_index = device->index;
	channel->fd = 0;
	copy_text_field(channel->service_name, sizeof(channel->service_name), name);
	relaxed_store(&device->channelCnt, device->channelCnt + 1);
	return true;
}

void release_channel(zqmux_device *device, zqmux_channel *channel)
{
	set_channel_clients(channel, channel->clientCnt - 1);
	if (channel->clientCnt <= 0)
		relaxed_store(&device->channelCnt, device->channelCnt - 1);
}

extern "C" {

ZQMUX_API int zqmux_device_open(const char *uri, int iomode, int *dd)
{
	ZQ_LOG(LOG_INFO, "[%d,%d,%d,%d,%d,%d] zqmux_device_open() uri=%s iomode=%d\n",
	       getpid(), getppid(), getuid(), geteuid(), getgid(), getegid(),
	       uri ? uri : "", iomode);

	if (uri == nullptr || uri[0] == 0)
		return ZQMUX_ERR_INVALID_URI;

	// The record holds 255 characters; a longer URI would be a different
	// device once cut, so it is refused.
	size_t len = strlen(uri);
	if (len >= TEXT_FIELD_SIZE) {
		ZQ_LOG(LOG_ERR, "invalid uri length=%zu max=%d\n", len,
		       TEXT_FIELD_SIZE - 1);
		return ZQMUX_ERR_INVALID_URI;
	}

	zqmux_device *device = &dtab->device[1];
	{
		mutex_guard lock(dtab->table_mutex);

		if (device->index != 0) {
			ZQ_LOG(LOG_ERR, "invalid device_open state\n");
			return ZQMUX_ERR_INVALID_STATE;
		}

		if (strcasestr(uri, ":/usb"))
			device->ops = usb_device_ops;
		else if (strcasestr(uri, ":/net"))
			device->ops = netd_device_ops;
		else {
			ZQ_LOG(LOG_ERR, "invalid uri %s\n", uri);
			return ZQMUX_ERR_INVALID_URI;
		}

		relaxed_store(&device->io_mode, iomode);
		device->index = 1;
		relaxed_store(&device->channelCnt, 0);
		device->id_kind = -1;
		// Emptied first: zqmux_dstat hands out the whole field, and an
		// older, longer URI's tail must not follow this one's NUL.
		memset(device->uri, 0, sizeof(device->uri));
		copy_text_field(device->uri, sizeof(device->uri), uri);
	}

	int ret = device->ops.open(device);
	if (ret == ZQMUX_OK) {
		*dd = 1;
		return ZQMUX_OK;
	}

	device->ops.close(device);
	release_device_slot(1);
	return ret;
}

ZQMUX_API int zqmux_device_close(int dd)
{
	ZQ_LOG(LOG_INFO, "[%d] zqmux_device_close() dd=%d\n", getpid(), dd);

	if (!device_ok(dd)) {
		ZQ_LOG(LOG_ERR, "invalid device_close state\n");
		return ZQMUX_ERR_INVALID_STATE;
	}
	zqmux_device *device = &dtab->device[dd];
	int ret = device->ops.close(device);
	// The slot is freed even when the transport reports a close error, so dd is invalid afterwards
	// and a second close returns ZQMUX_ERR_INVALID_STATE.
	release_device_slot(device->index);
	return ret;
}

ZQMUX_API int zqmux_get_device_id(int dd, char *buf, int size, int *bytes_read)
{
	ZQ_LOG(LOG_INFO, "[%d] zqmux_get_device_id() dd=%d\n", getpid(), dd);

	if (!device_ok(dd)) {
		ZQ_LOG(LOG_ERR, "invalid get_device_id state\n");
		return ZQMUX_ERR_INVALID_STATE;
	}
	zqmux_device *device = &dtab->device[dd];
	return device->ops.get_device_id(device, buf, size, bytes_read);
}

ZQMUX_API int zqmux_get_device_status(int dd, unsigned int *port_status)
{
	ZQ_LOG(LOG_INFO, "[%d] zqmux_get_device_status() dd=%d\n", getpid(), dd);

	if (!device_ok(dd)) {
		ZQ_LOG(LOG_ERR, "invalid get_device_status state\n");
		return ZQMUX_ERR_INVALID_STATE;
	}
	zqmux_device *device = &dtab->device[dd];
	return device->ops.get_device_status(device, port_status);
}

ZQMUX_API int zqmux_channel_open(int dd, const char *name, int *cd)
{
	ZQ_LOG(LOG_INFO, "[%d] zqmux_channel_open() dd=%d name=%s\n", getpid(),
	       dd, name ? name : "");

	if (!device_ok(dd) || name == nullptr) {
		ZQ_LOG(LOG_ERR, "invalid channel_open state\n");
		return ZQMUX_ERR_INVALID_STATE;
	}
	zqmux_device *device = &dtab->device[dd];
	return device->ops.channel_open(device, name, cd);
}

ZQMUX_API int zqmux_channel_close(int dd, int cd)
{
	ZQ_LOG(LOG_INFO, "[%d] zqmux_channel_close() dd=%d cd=%d\n", getpid(), dd,
	       cd);

	if (!channel_ok(dd, cd)) {
		ZQ_LOG(LOG_ERR, "invalid channel_close state\n");
		return ZQMUX_ERR_INVALID_STATE;
	}
	zqmux_device *device = &dtab->device[dd];
	return device->ops.channel_close(device, &device->channel[cd]);
}

ZQMUX_API int zqmux_channel_write(int dd, int cd, const void *buf, int size,
				  int sectime, int *bytes_written)
{
	ZQ_LOG(LOG_INFO,
	       "[%d] zqmux_channel_write() dd=%d cd=%d buf=%p size=%d sectime=%d\n",
	       getpid(), dd, cd, buf, size, sectime);

	if (!channel_ok(dd, cd)) {
		ZQ_LOG(LOG_ERR, "invalid channel_write state\n");
		return ZQMUX_ERR_INVALID_STATE;
	}
	zqmux_device *device = &dtab->device[dd];
	return device->ops.channel_write(device, &device->channel[cd], buf, size,
					 sectime, bytes_written);
}

ZQMUX_API int zqmux_channel_read(int dd, int cd, void *buf, int size,
				 int sectime, int *bytes_read)
{
	ZQ_LOG(LOG_INFO,
	       "[%d] zqmux_channel_read() dd=%d cd=%d buf=%p size=%d sectime=%d\n",
	       getpid(), dd, cd, buf, size, sectime);

	if (!channel_ok(dd, cd)) {
		ZQ_LOG(LOG_ERR, "invalid channel_read state\n");
		return ZQMUX_ERR_INVALID_STATE;
	}
	zqmux_device *device = &dtab->device[dd];
	return device->ops.channel_read(device, &device->channel[cd], buf, size,
					sectime, bytes_read);
}

ZQMUX_API int zqmux_dstat(int dd, zqmux_dstat_record *ds)
{
	ZQ_LOG(LOG_INFO, "[%d] zqmux_dstat() dd=%d ds=%p\n", getpid(), dd,
	       (void *)ds);

	if (dd != 1 || ds == nullptr) {
		ZQ_LOG(LOG_ERR, "invalid dstat state\n");
		return ZQMUX_ERR_INVALID_STATE;
	}
	const zqmux_device *device = &dtab->device[dd];
	memcpy(ds->uri, device->uri, sizeof(ds->uri));
	ds->io_mode = relaxed_load(&device->io_mode);
	ds->channelCnt = relaxed_load(&device->channelCnt);
	ds->link_up = relaxed_load(&device->link_up);
	return ZQMUX_OK;
}

ZQMUX_API int zqmux_probe_devices(int bus, char *buf, int size, int *count,
				  int *bytes_read)
{
	ZQ_LOG(LOG_INFO, "[%d] zqmux_probe_devices() bus=%d\n", getpid(), bus);

	// This write happens before size is looked at, so buf must have room for at least one byte. It
	// also leaves an empty listing for a bus value that runs no probe.
	buf[0] = 0;
	*count = 0;
	if (bus == PROBE_BUS_USB || bus == PROBE_BUS_ANY)
		*bytes_read = musb_probe(buf, size, count);
	else
		*bytes_read = 0;
	// Finding nothing is not an error; callers must look at the count or the byte count.
	return ZQMUX_OK;
}

} // extern "C"

// Channels are closed before the device, as zqmux_device_close requires. The closing goes through
// the public functions, which work on dtab, so table must be that same table.
int device_cleanup(device_table *table)
{
	zqmux_device *device = &table->device[1];
	if (device->index == 0)
		return 0;

	ZQ_LOG(LOG_ERR, "device_cleanup: device uri=%s\n", device->uri);
	for (int i = 0; i < CHANNEL_SLOT_COUNT; i++) {
		if (device->channel[i].clientCnt == 0)
			continue;
		ZQ_LOG(LOG_ERR, "device_cleanup: close channel %d...\n", i);
		zqmux_channel_close(1, device->channel[i].index);
		ZQ_LOG(LOG_ERR, "device_cleanup: done closing channel %d\n", i);
	}
	ZQ_LOG(LOG_ERR, "device_cleanup: close device dd=%d...\n", 1);
	zqmux_device_close(1);
	ZQ_LOG(LOG_ERR, "device_cleanup: done closing device dd=%d\n", 1);
	return 0;
}

// Run from the program's start-up and exit routine lists, so every program
// linked with the library logs both lines and closes a device left open.
__attribute__((constructor)) static void zqmux_init()
{
	ZQ_LOG(LOG_INFO, "[%d] zqmux_init()\n", getpid());
}

// Runs on a return from main, on exit() or when the library is unloaded, but not after _exit() or
// a fatal signal, which leave an open device unclosed.
__attribute__((destructor)) static void zqmux_exit()
{
	ZQ_LOG(LOG_INFO, "[%d] zqmux_exit()\n", getpid());
	device_cleanup(dtab);
}

void log_hex_dump(const void *data, int size)
{
	// Every USB write is dumped, so the lines are built by hand: one
	// printf per line, not one per byte and field.
	static const char digits[] = "0123456789ABCDEF";
	const unsigned char *p = static_cast<const unsigned char *>(data);
	for (int at = 0; at < size; at += 16) {
		int n = std::min(16, size - at);
		// "[" offset (4 characters of "%.4d") "]   " hex column (50)
		// "  " text column.
		char line[1 + 4 + 4 + 50 + 2 + 16 + 1];
		char offset[16];
		snprintf(offset, sizeof(offset), "%.4d", at % 65536);
		char *o = line;
		*o++ = '[';
		for (int i = 0; i < 4; i++)
			*o++ = offset[i] ? offset[i] : ' ';
		memcpy(o, "]   ", 4);
		o += 4;
		char *hex = o;
		memset(hex, ' ', 50);
		for (int i = 0; i < n; i++) {
			hex[3 * i] = digits[p[at + i] >> 4];
			hex[3 * i + 1] = digits[p[at + i] & 15];
		}
		o += 50;
		*o++ = ' ';
		*o++ = ' ';
		for (int i = 0; i < n; i++)
			*o++ = isprint(p[at + i]) ? (char)p[at + i] : '.';
		*o = 0;
		zq_log(LOG_INFO, "%s\n", line);
	}
}
