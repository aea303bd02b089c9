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

/*
 * The URI of the device's model (from its device ID) and the caller's
 * parameters, formatted into the caller's buffer: the length of the whole
 * text, or -1 (logged, nothing written) when the model's escapes do not
 * fit a device URI. The model is escaped where a path needs it, so that
 * no text of the device can stand for a parameter or a line of its own.
 */
template <typename... Args>
int format_uri(const char *id, char *uri, int uri_size, const char *fmt, Args... args)
{
	char model[MODEL_BUFFER_SIZE];
	char path[encoded_text_size(MODEL_BUFFER_SIZE)];
	model_from_device_id(id, model, sizeof(model));
	encode_uri_model(model, path, sizeof(path));
	int n = snprintf(nullptr, 0, fmt, path, args...);
	if (!escaped_model_fits(model, path, n)) {
		ZQ_LOG(LOG_ERR, "invalid uri length=%d max=%d\n", n, TEXT_FIELD_SIZE - 1);
		return -1;
	}
	return snprintf(uri, (size_t)std::max(uri_size, 0), fmt, path, args...);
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
	int n = port == 1 ? format_uri(id, uri, uri_size, "zq:/net/%s?ip=%s", ip)
			  : format_uri(id, uri, uri_size, "zq:/net/%s?ip=%s&port=%d", ip, port);
	if (n < 0)
		return ZQMUX_ERR_INVALID_IP;
	*bytes_read = n;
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
	int n = port == 1 ? format_uri(id, uri, uri_size, "zq:/net/%s?zc=%s", host)
			  : format_uri(id, uri, uri_size, "zq:/net/%s?zc=%s&port=%d", host, port);
	if (n < 0)
		return ZQMUX_ERR_INVALID_HOST;
	*bytes_read = n;
	return ZQMUX_OK;
}

} // extern "C"
