/*
 * USB transport. Placeholder until it lands: every operation fails cleanly.
 */
#define ZQ_LOG_SOURCE "io/zqmux/musb"

#include "zq_log.h"
#include "zqmux_internal.h"

namespace {

int musb_unavailable(zqmux_device *)
{
	ZQ_LOG(LOG_ERR, "usb transport not available\n");
	return ZQMUX_ERR_IO;
}
int musb_close_none(zqmux_device *) { return ZQMUX_OK; }

} // namespace

const device_ops usb_device_ops = {
	.write = nullptr,
	.read = nullptr,
	.open = musb_unavailable,
	.close = musb_close_none,
	.get_device_id = nullptr,
	.get_device_status = nullptr,
	.channel_open = nullptr,
	.channel_close = nullptr,
	.channel_write = nullptr,
	.channel_read = nullptr,
};

int musb_probe(char *, int, int *)
{
	return 0;
}

extern "C" ZQMUX_API int zqmux_make_usb_uri(const char *, const char *,
					    char *uri, int uri_size,
					    int *bytes_read)
{
	if (uri_size > 0)
		uri[0] = 0;
	*bytes_read = 0;
	return ZQMUX_ERR_NO_DEVICE;
}

extern "C" ZQMUX_API int zqmux_make_usb_serial_uri(const char *, char *uri,
						   int uri_size,
						   int *bytes_read)
{
	if (uri_size > 0)
		uri[0] = 0;
	*bytes_read = 0;
	return ZQMUX_ERR_NO_DEVICE;
}
