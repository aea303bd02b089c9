/*
 * Network transport, mDNS host lookup and network URI makers.
 * Placeholder until the transport lands: every operation fails cleanly.
 */
#define ZQ_LOG_SOURCE "io/zqmux/netd"

#include "zq_log.h"
#include "zqmux_internal.h"

namespace {

int netd_unavailable(zqmux_device *)
{
	ZQ_LOG(LOG_ERR, "network transport not available\n");
	return ZQMUX_ERR_IO;
}
int netd_close_none(zqmux_device *) { return ZQMUX_OK; }

} // namespace

const device_ops netd_device_ops = {
	.write = nullptr,
	.read = nullptr,
	.open = netd_unavailable,
	.close = netd_close_none,
	.get_device_id = nullptr,
	.get_device_status = nullptr,
	.channel_open = nullptr,
	.channel_close = nullptr,
	.channel_write = nullptr,
	.channel_read = nullptr,
};

int mdns_lookup(const char *, int, char *)
{
	return ZQMUX_ERR_IO;
}

extern "C" ZQMUX_API int zqmux_make_net_uri(const char *, int, char *uri,
					    int uri_size, int *bytes_read)
{
	if (uri_size > 0)
		uri[0] = 0;
	*bytes_read = 0;
	return ZQMUX_ERR_INVALID_IP;
}

extern "C" ZQMUX_API int zqmux_make_mdns_uri(const char *, int, char *uri,
					     int uri_size, int *bytes_read)
{
	if (uri_size > 0)
		uri[0] = 0;
	*bytes_read = 0;
	return ZQMUX_ERR_INVALID_HOST;
}
