/*
 * The network URI makers: the URI of the vendor's device at an IPv4
 * address or an mDNS host name, after its device ID was read over SNMP.
 */
#define ZQ_LOG_SOURCE "io/zqmux/netd"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "netd.h"
#include "zq_log.h"

namespace {

// Empties uri (when it has room) and the count before a maker works.
void clear_uri(char *uri, int uri_size, int *bytes_read)
{
	*bytes_read = 0;
	if (uri_size > 0)
		uri[0] = 0;
}

// snprintf into the caller's buffer; the length of the whole text.
template <typename... Args>
int format_uri(char *uri, int uri_size, const char *fmt, Args... args)
{
	return snprintf(uri, (size_t)std::max(uri_size, 0), fmt, args...);
}

} // namespace

extern "C" {

ZQMUX_API int zqmux_make_net_uri(const char *ip, int port, char *uri, int uri_size,
				 int *bytes_read)
{
	ZQ_LOG(LOG_INFO, "[%d] zqmux_make_net_uri() ip=%s port=%d\n", getpid(), ip, port);
	clear_uri(uri, uri_size, bytes_read);

	if (ip == nullptr || ip[0] == 0) {
		ZQ_LOG(LOG_ERR, "invalid ip %s\n", ip ? ip : "");
		return ZQMUX_ERR_INVALID_IP;
	}
	// Only a dotted quad: net-snmp would read its own peer syntax
	// ("udp:", ":161", names), which the URI's TCP open cannot use.
	in_addr parsed{};
	if (inet_pton(AF_INET, ip, &parsed) != 1) {
		ZQ_LOG(LOG_ERR, "invalid ip %s\n", ip);
		return ZQMUX_ERR_INVALID_IP;
	}
	// The port picks the SNMP community: only 0..3 name one.
	if (!valid_device_port(port)) {
		ZQ_LOG(LOG_ERR, "invalid ip port=%d\n", port);
		return ZQMUX_ERR_INVALID_PORT;
	}
	char id[DEVICE_ID_SIZE];
	if (netd_snmp_device_id(ip, port, id) == 0 || !is_vendor_device(id)) {
		ZQ_LOG(LOG_ERR, "invalid ip %s\n", ip);
		return ZQMUX_ERR_INVALID_IP;
	}
	char model[MODEL_BUFFER_SIZE];
	model_from_device_id(id, model, sizeof(model));
	if (port == 1)
		*bytes_read = format_uri(uri, uri_size, "zq:/net/%s?ip=%s", model, ip);
	else
		*bytes_read = format_uri(uri, uri_size, "zq:/net/%s?ip=%s&port=%d", model, ip, port);
	return ZQMUX_OK;
}

ZQMUX_API int zqmux_make_mdns_uri(const char *host, int port, char *uri, int uri_size,
				  int *bytes_read)
{
	ZQ_LOG(LOG_INFO, "[%d] zqmux_make_mdns_uri() host=%s port=%d\n", getpid(), host, port);
	clear_uri(uri, uri_size, bytes_read);

	if (host == nullptr || host[0] == 0) {
		ZQ_LOG(LOG_ERR, "invalid host %s\n", host ? host : "");
		return ZQMUX_ERR_INVALID_HOST;
	}
	if (!valid_device_port(port)) {
		ZQ_LOG(LOG_ERR, "invalid ip port=%d\n", port);
		return ZQMUX_ERR_INVALID_PORT;
	}
	char address[TEXT_FIELD_SIZE];
	if (mdns_lookup(host, MDNS_LOOKUP_SEC, address) != ZQMUX_OK) {
		ZQ_LOG(LOG_ERR, "invalid host %s, check firewall UDP/5353 or try using IP\n", host);
		return ZQMUX_ERR_INVALID_HOST;
	}
	char id[DEVICE_ID_SIZE];
	if (netd_snmp_device_id(address, port, id) == 0 || !is_vendor_device(id)) {
		ZQ_LOG(LOG_ERR, "invalid host %s, or try using IP\n", host);
		return ZQMUX_ERR_INVALID_HOST;
	}
	char model[MODEL_BUFFER_SIZE];
	model_from_device_id(id, model, sizeof(model));
	if (port == 1)
		*bytes_read = format_uri(uri, uri_size, "zq:/net/%s?zc=%s", model, host);
	else
		*bytes_read = format_uri(uri, uri_size, "zq:/net/%s?zc=%s&port=%d", model, host,
					 port);
	return ZQMUX_OK;
}

} // extern "C"
