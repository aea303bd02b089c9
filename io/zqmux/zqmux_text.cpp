/*
 * Text helpers of the library: device URIs taken apart, the manufacturer
 * and model fields of IEEE 1284 device IDs, model and serial normalising,
 * the escaping of models and serials in URIs, and the fixed map from
 * service names to channel numbers.
 *
 * Every filler makes buf the empty text first, writes at most size - 1
 * characters and a NUL, and returns the characters written. A URI's
 * parameters are read from its query alone, each by its whole key, and
 * its model from its path, so that a device's own texts in the model
 * part can never stand for a parameter.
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

// Value of parameter key up to "&" or the end; empty when absent.
int copy_param(const char *uri, const char *key, char *buf, int size)
{
	const char *p = uri_param(uri, key);
	if (!p) {
		buf[0] = 0;
		return 0;
	}
	return copy_until(p, "&", buf, size);
}

// Bytes that no part of a URI may carry as they are: controls, DEL and
// above, and those that quote, escape or end a URI where a print system
// reads it ("%" starts an escape).
bool uri_byte_needs_escape(unsigned char c)
{
	return c < 0x20 || c >= 0x7f || c == '"' || c == '%' || c == '\\' || c == '#' ||
	       c == '<' || c == '>';
}

// In the path a "?" would start the query. The model's blanks are "_"
// already, and "&", "=" and "+" mean nothing in a path.
bool model_byte_needs_escape(unsigned char c)
{
	return uri_byte_needs_escape(c) || c == '?';
}

// A serial stands in the query, where a blank splits the print system's
// listing and "+" ends the serial.
bool serial_byte_needs_escape(unsigned char c)
{
	return uri_byte_needs_escape(c) || c == ' ' || c == '+';
}

// The one encoder: each byte that needs_escape names becomes "%XX" (upper
// case); an escape is never cut.
int encode_uri_text(const char *src, char *buf, int size, bool (*needs_escape)(unsigned char))
{
	static constexpr char hex[] = "0123456789ABCDEF";
	int n = 0;
	buf[0] = 0;
	for (; *src; src++) {
		unsigned char c = (unsigned char)*src;
		if (!needs_escape(c)) {
			if (n + 1 > size - 1)
				break;
			buf[n++] = (char)c;
		} else {
			if (n + 3 > size - 1)
				break;
			buf[n++] = '%';
			buf[n++] = hex[c >> 4];
			buf[n++] = hex[c & 15];
		}
	}
	buf[n] = 0;
	return n;
}

// The one decoder, of the text from p to end. No model or serial holds a
// NUL, so "%00" stays text rather than ending it early; a "%" without two
// hex digits after it stays as it is, so a text without escapes decodes
// to itself.
int decode_uri_text(const char *p, const char *end, char *buf, int size)
{
	int n = 0;
	while (p < end && n < size - 1) {
		int hi = end - p >= 3 && p[0] == '%' ? hex_digit_value(p[1]) : -1;
		int lo = hi >= 0 ? hex_digit_value(p[2]) : -1;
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

const char *uri_param(const char *uri, const char *key, bool match_case)
{
	const char *p = strchr(uri, '?');
	if (!p)
		return nullptr;
	size_t n = strlen(key);
	for (p++;; p++) {
		if ((match_case ? strncmp(p, key, n) : strncasecmp(p, key, n)) == 0)
			return p + n;
		p = strchr(p, '&');
		if (!p)
			return nullptr;
	}
}

int model_from_uri(const char *uri, char *buf, int size)
{
	buf[0] = 0;
	// Only the path: a "/" of the query starts no model.
	const char *end = uri + strcspn(uri, "?");
	const char *first = (const char *)memchr(uri, '/', (size_t)(end - uri));
	if (!first)
		return 0;
	const char *second = (const char *)memchr(first + 1, '/', (size_t)(end - first - 1));
	if (!second)
		return 0;
	return decode_uri_text(second + 1, end, buf, size);
}

int encode_uri_model(const char *src, char *buf, int size)
{
	return encode_uri_text(src, buf, size, model_byte_needs_escape);
}

int encode_uri_serial(const char *src, char *buf, int size)
{
	return encode_uri_text(src, buf, size, serial_byte_needs_escape);
}

bool escaped_model_fits(const char *model, const char *path, int whole_len)
{
	return strcmp(model, path) == 0 || whole_len < TEXT_FIELD_SIZE;
}

int serial_from_uri(const char *uri, char *buf, int size)
{
	buf[0] = 0;
	const char *p = uri_param(uri, "serial=");
	if (!p)
		return 0;
	// Cut first, then decode: an escaped "+" belongs to the serial.
	return decode_uri_text(p, p + strcspn(p, "+"), buf, size);
}

int address_from_uri(const char *uri, char *buf, int size)
{
	if (uri_param(uri, "device="))
		return copy_param(uri, "device=", buf, size);
	return copy_param(uri, "ip=", buf, size);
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
