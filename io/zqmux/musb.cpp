/*
 * USB transport. Placeholder until it lands: every operation fails cleanly.
 * The string descriptors, URI makers and probe are in musb_probe.cpp.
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
