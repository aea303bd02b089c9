/*
 * Text helpers of the library: device URIs taken apart, the manufacturer
 * and model fields of IEEE 1284 device IDs, model and serial normalising,
 * the escaping of USB serials in URIs, and the fixed map from service
 * names to channel numbers.
 *
 * Every filler makes buf the empty text first, writes at most size - 1
 * characters and a NUL, and returns the characters written. Elements of
 * a URI are found by searching the whole text, not by position.
 */
#define ZQ_LOG_SOURCE "io/zqmux/zqmux"

#include <strings.h>

#include <array>
#include <cstring>
#include <string_view>

#include "zq_log.h"
#include "zqmux_internal.h"

namespace {

// Copies src up to (not including) any character of stops, or its end.
int copy_until(const char *src, const char *stops, char *buf, int size)
{
	int n = 0;
	buf[0] = 0;
	while (src[n] && !strchr(stops, src[n]) && n < size - 1) {
		buf[n] = src[n];
		n++;
	}
	buf[n] = 0;
	return n;
}

// Value of the first "key" (case ignored) up to "&" or the end.
int copy_param(const char *uri, const char *key, char *buf, int size)
{
	const char *p = strcasestr(uri, key);
	return copy_until(p + strlen(key), "&", buf, size);
}

/*
 * Serial bytes that cannot stand as they are in a URI's query, or that
 * would end the URI where a print system reads it (blanks split its
 * listing, "+" ends the serial, "%" starts an escape).
 */
bool serial_byte_needs_escape(unsigned char c)
{
	return c <= 0x20 || c >= 0x7f || c == '"' || c == '%' || c == '\\' || c == '+' ||
	       c == '#' || c == '<' || c == '>';
}

const char *model_field(const char *id)
{
	const char *p = strstr(id, "MDL:");
	if (p)
		return p + 4;
	p = strstr(id, "MODEL:");
	return p ? p + 6 : nullptr;
}

struct service_entry {
	std::string_view name;
	size_t compared; // only these leading characters are compared
	int channel;
};

// Entries 1..9 are allowed in every io mode; the rest need multiplexing.
// "zq-ews-ledm" stands before "zq-ews" so that it is not taken for it.
constexpr std::array<service_entry, 9> any_mode_services{{
	{"print", 5, 2},
	{"zq-ews-ledm", 11, 23},
	{"zq-ews", 6, 18},
	{"zq-soap-scan", 12, 19},
	{"zq-soap-fax", 11, 20},
	{"zq-marvell-scan", 15, 21},
	{"zq-marvell-fax", 14, 22},
	{"zq-ledm-scan", 12, 24},
	{"zq-marvell-ews", 11, 25}, // only "zq-marvell-" is compared
}};

constexpr std::array<service_entry, 8> mux_services{{
	{"zq-message", 10, 1},
	{"zq-scan", 7, 4},
	{"zq-fax-send", 11, 7},
	{"zq-card-access", 14, 17},
	{"zq-configuration-upload", 23, 14},
	{"zq-configuration-download", 25, 15},
	{"zq-devmgmt", 10, 44},
	{"zq-wificonfig", 13, 43},
}};

template <size_t N>
int lookup_service(const std::array<service_entry, N> &table, const char *name)
{
	for (const auto &e : table)
		if (strncasecmp(name, e.name.data(), e.compared) == 0)
			return e.channel;
	return -1;
}

} // namespace

int hex_digit_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

int clean_model(const char *src, char *buf, int size)
{
	int i = 0, n = 0;
	buf[0] = 0;

	while (src[i] == ' ' && i < size)
		i++;
	if (src[i] == ';' || src[i] == 0)
		return 0;

	while (src[i] && src[i] != ';' && n < size - 1) {
		if (src[i] == ' ' || src[i] == '/') {
			while (src[i] == ' ' || src[i] == '/')
				i++;
			buf[n++] = '_';
		} else {
			buf[n++] = src[i++];
		}
	}
	while (n > 1 && buf[n - 1] == '_')
		n--;
	buf[n] = 0;
	return n;
}

int clean_serial(const char *src, char *buf, int size)
{
	int i = 0, n = 0;
	buf[0] = 0;

	while (i < size && src[i] == ' ')
		i++;
	while (i < size && src[i] && n < size - 1)
		buf[n++] = src[i++];
	while (n > 0 && buf[n - 1] == ' ')
		n--;
	buf[n] = 0;
	return n;
}

int model_from_uri(const char *uri, char *buf, int size)
{
	buf[0] = 0;
	const char *first = strchr(uri, '/');
	if (!first)
		return 0;
	const char *second = strchr(first + 1, '/');
	if (!second)
		return 0;
	return copy_until(second + 1, "?", buf, size);
}

int encode_uri_serial(const char *src, char *buf, int size)
{
	static constexpr char hex[] = "0123456789ABCDEF";
	int n = 0;
	buf[0] = 0;
	for (; *src; src++) {
		unsigned char c = (unsigned char)*src;
		if (!serial_byte_needs_escape(c)) {
			if (n + 1 > size - 1)
				break;
			buf[n++] = (char)c;
		} else {
			if (n + 3 > size - 1) // an escape is never cut
				break;
			buf[n++] = '%';
			buf[n++] = hex[c >> 4];
			buf[n++] = hex[c & 15];
		}
	}
	buf[n] = 0;
	return n;
}

int serial_from_uri(const char *uri, char *buf, int size)
{
	buf[0] = 0;
	const char *p = strcasestr(uri, "serial=");
	if (!p)
		return 0;
	p += 7;
	// Cut first, then decode: an escaped "+" belongs to the serial.
	const char *end = p + strcspn(p, "+");
	int n = 0;
	while (p < end && n < size - 1) {
		int hi = end - p >= 3 && p[0] == '%' ? hex_digit_value(p[1]) : -1;
		int lo = hi >= 0 ? hex_digit_value(p[2]) : -1;
		// No serial holds a NUL, so "%00" stays text rather than
		// ending the serial early.
		if (lo >= 0 && (hi | lo) != 0) {
			buf[n++] = (char)(hi * 16 + lo);
			p += 3;
		} else {
			buf[n++] = *p++;
		}
	}
	buf[n] = 0;
	return n;
}

int address_from_uri(const char *uri, char *buf, int size)
{
	buf[0] = 0;
	if (strcasestr(uri, "device="))
		return copy_param(uri, "device=", buf, size);
	if (strcasestr(uri, "ip="))
		return copy_param(uri, "ip=", buf, size);
	return 0;
}

int model_from_device_id(const char *id, char *buf, int size)
{
	buf[0] = 0;
	const char *p = model_field(id);
	if (!p)
		return 0;
	return clean_model(p, buf, size);
}

int raw_model_from_device_id(const char *id, char *buf, int size)
{
	buf[0] = 0;
	const char *p = model_field(id);
	if (!p)
		return 0;
	return copy_until(p, ";", buf, size);
}

int is_vendor_device(const char *id)
{
	const char *p = strstr(id, "MFG:");
	if (p)
		p += 4;
	else if ((p = strstr(id, "MANUFACTURER:")))
		p += 13;
	else
		return 0;

	static constexpr std::array<std::string_view, 3> vendors{
		"ZEMBRIK-OLATHON", "VESTRA", "ZQ"};
	for (auto v : vendors)
		if (strncasecmp(p, v.data(), v.size()) == 0)
			return 1;
	return 0;
}

int channel_index_for_service(zqmux_device *device, const char *name,
			      int *index)
{
	*index = -1;

	int ch = lookup_service(any_mode_services, name);
	if (ch >= 0) {
		*index = ch;
		return ZQMUX_OK;
	}

	// Compared unsigned: negative io modes act as multiplexed ones.
	if ((unsigned)relaxed_load(&device->io_mode) <= ZQMUX_IO_MODE_RAW) {
		ZQ_LOG(LOG_ERR,
		       "invalid channel_open state, current io_mode=raw/uni service=%s %s\n",
		       name, device->uri);
		return ZQMUX_ERR_INVALID_STATE;
	}

	ch = lookup_service(mux_services, name);
	if (ch >= 0) {
		*index = ch;
		return ZQMUX_OK;
	}

	ZQ_LOG(LOG_ERR, "invalid service=%s %s\n", name, device->uri);
	return ZQMUX_ERR_INVALID_SERVICE;
}
