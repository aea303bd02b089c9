/*
 * USB string descriptors, the USB URI makers and the device probe.
 *
 * Each maker sets up its own libusb context and device list for the
 * call and releases them, with any open handle and configuration
 * descriptor, on every way out (the owners of musb.h). None touches the
 * device table or an open device, so they run whether or not a device
 * is open. Every device starts from empty text buffers: no string of one
 * device can reach another's URI or probe line.
 */
#define ZQ_LOG_SOURCE "io/zqmux/musb"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "model.h"
#include "musb.h"
#include "zq_log.h"
#include "zqmux_internal.h"

namespace {

constexpr uint8_t STRING_REQUEST_TYPE = 0x80; // IN, standard, device
constexpr int STRING_REPLY_SIZE = 255;
constexpr int STRING_RETRIES = 5;       // requests in all for zero replies
constexpr uint16_t LANGUAGE_EN_US = 0x0409;
constexpr int MODEL_SIZE = 128;
constexpr int SERIAL_SIZE = 128;
constexpr int RAW_SIZE = 256;
constexpr int URI_SIZE = 256;
constexpr uint8_t CLASS_PRINTER = 7;
constexpr int SUPPORTED = 2;            // support_type of a listed model

constexpr const char *USB_URI_FORMAT = "zq:/usb/%s?serial=%s";

// A bus or device number text, read as atoi reads it (but defined for
// every input: values beyond long saturate, and match no 8-bit number).
long decimal_of(const char *s)
{
	return strtol(s, nullptr, 10);
}

enum class device_string { product, serial, manufacturer };

/*
 * Reads the device's product, serial or manufacturer string into raw;
 * a string that cannot be read is logged with its result, leaves raw
 * empty and gives false.
 */
bool read_device_string(libusb_device_handle *handle, uint8_t index,
			device_string which, char *raw, int size)
{
	int r = get_string_descriptor(handle, index, raw, size);
	if (r >= 0)
		return true;
	switch (which) {
	case device_string::product:
		ZQ_LOG(LOG_ERR, "invalid product id string ret=%d\n", r);
		break;
	case device_string::serial:
		ZQ_LOG(LOG_ERR, "invalid serial id string ret=%d\n", r);
		break;
	case device_string::manufacturer:
		ZQ_LOG(LOG_ERR, "invalid manufacturer string ret=%d\n", r);
		break;
	}
	raw[0] = 0;
	return false;
}

/*
 * Formats the USB device URI of model and serial into uri (cut to
 * uri_size, as snprintf cuts) and returns its whole length, or -1
 * (logged, nothing written) when the model's escapes do not fit a device
 * URI. Model and serial are escaped where a URI needs it, so that
 * model_from_uri and serial_from_uri give back the device's own texts
 * and no text of the device can stand for a parameter; plain ones are
 * written as they are.
 */
int format_usb_uri(const char *model, const char *serial, char *uri, int uri_size)
{
	char path[encoded_text_size(MODEL_SIZE)];
	char encoded[encoded_text_size(SERIAL_SIZE)];
	encode_uri_model(model, path, sizeof(path));
	encode_uri_serial(serial, encoded, sizeof(encoded));
	int n = snprintf(nullptr, 0, USB_URI_FORMAT, path, encoded);
	if (!escaped_model_fits(model, path, n)) {
		ZQ_LOG(LOG_ERR, "invalid uri length=%d max=%d\n", n, TEXT_FIELD_SIZE - 1);
		return -1;
	}
	std::string whole((size_t)n, '\0');
	snprintf(whole.data(), whole.size() + 1, USB_URI_FORMAT, path, encoded);
	if (uri_size > 0)
		copy_text_field(uri, (size_t)uri_size, whole.c_str());
	return n;
}

/*
 * One quoted field of a probe line. The discovery reader takes a line
 * per device with fields in double quotes, so a device's strings must
 * not end a field or a line: a backslash or double quote gets a
 * backslash in front, and a control character becomes a blank.
 */
std::string escaped(const char *s)
{
	std::string out;
	for (; *s; s++) {
		unsigned char c = (unsigned char)*s;
		if (c == '\\' || c == '"') {
			out += '\\';
			out += (char)c;
		} else if (c < 0x20 || c == 0x7f) {
			out += ' ';
		} else {
			out += (char)c;
		}
	}
	return out;
}

std::string probe_line(const char *uri, const char *display,
		       const char *serial, const char *manufacturer,
		       const char *raw_product, const char *raw_serial)
{
	static constexpr const char *format =
		"direct %s \"ZQ %s\" \"ZQ %s USB %s ZORAP\" "
		"\"MFG:%s;MDL:%s;CLS:PRINTER;DES:%s;SN:%s;\"\n";
	// The URI (taken up to the first blank) has its escapes already.
	const std::string d = escaped(display), s = escaped(serial), m = escaped(manufacturer),
			  p = escaped(raw_product), r = escaped(raw_serial);
	auto fill = [&](char *dst, size_t room) {
		return snprintf(dst, room, format, uri, d.c_str(), d.c_str(), s.c_str(),
				m.c_str(), p.c_str(), p.c_str(), r.c_str());
	};
	std::string line((size_t)fill(nullptr, 0), '\0');
	fill(line.data(), line.size() + 1);
	return line;
}

/*
 * Appends a line at byte total of buf (size bytes): cut at the end of
 * buf, which then ends with a NUL; nothing is written once the total has
 * reached size. The total grows by the line's whole length either way,
 * as snprintf counts.
 */
void append_line(char *buf, int size, int &total, const std::string &line)
{
	if (total < size) {
		size_t room = (size_t)(size - total);
		size_t n = std::min(line.size(), room - 1);
		memcpy(buf + total, line.data(), n);
		buf[total + n] = 0;
	}
	total += (int)line.size();
}

// What one try of a printer-class setting does next.
enum class try_result { next_setting, next_device };

try_result probe_setting(libusb_device *dev, const libusb_device_descriptor &desc,
			 char *buf, int size, int *count, int &total)
{
	usb_handle handle;
	if (!handle.open(dev)) {
		ZQ_LOG(LOG_ERR, "Invalid usb_open: %m\n");
		return try_result::next_setting;
	}

	char raw_product[MODEL_SIZE] = "";
	char raw_serial[SERIAL_SIZE] = "";
	char raw_manufacturer[RAW_SIZE] = "";
	char model[MODEL_SIZE] = "";
	char serial[SERIAL_SIZE] = "";
	char manufacturer[MODEL_SIZE] = "";
	char uri[URI_SIZE] = "";

	if (read_device_string(handle.get(), desc.iProduct, device_string::product,
			       raw_product, sizeof(raw_product)))
		clean_model(raw_product, model, sizeof(model));
	if (read_device_string(handle.get(), desc.iSerialNumber, device_string::serial,
			       raw_serial, sizeof(raw_serial)))
		clean_serial(raw_serial, serial, sizeof(serial));
	if (read_device_string(handle.get(), desc.iManufacturer, device_string::manufacturer,
			       raw_manufacturer, sizeof(raw_manufacturer)))
		clean_serial(raw_manufacturer, manufacturer, sizeof(manufacturer));
	empty_serial_is_zero(serial);

	if (!model[0])
		return try_result::next_device;

	if (format_usb_uri(model, serial, uri, sizeof(uri)) < 0)
		return try_result::next_device;
	model_attributes attributes{};
	model_lookup_attributes(uri, &attributes); // absent: the defaults
	if (attributes.support_type != SUPPORTED) {
		ZQ_LOG(LOG_ERR, "ignoring %s support=%d\n", uri, attributes.support_type);
		return try_result::next_setting;
	}

	const char *display = raw_product;
	if (strncasecmp(display, "zq ", 3) == 0)
		display += 3;
	append_line(buf, size, total,
		    probe_line(uri, display, serial, manufacturer, raw_product, raw_serial));
	(*count)++;
	return try_result::next_device;
}

// Tries the device's printer-class settings in order until one is done.
void probe_device(libusb_device *dev, const libusb_device_descriptor &desc,
		  char *buf, int size, int *count, int &total)
{
	for (int ci = 0; ci < desc.bNumConfigurations; ci++) {
		usb_config config;
		if (!config.read(dev, (uint8_t)ci))
			continue;
		for (int i = 0; i < config->bNumInterfaces; i++) {
			const libusb_interface &in = config->interface[i];
			for (int a = 0; a < in.num_altsetting; a++) {
				if (in.altsetting[a].bInterfaceClass != CLASS_PRINTER)
					continue;
				if (probe_setting(dev, desc, buf, size, count, total) ==
				    try_result::next_device)
					return;
			}
		}
	}
}

} // namespace

int get_string_descriptor(libusb_device_handle *handle, int index, char *buf,
			  int size)
{
	unsigned char reply[STRING_REPLY_SIZE] = {};
	buf[0] = 0;

	int received = 0;
	for (int attempt = 0; attempt < STRING_RETRIES; attempt++) {
		received = libusb_control_transfer(
			handle, STRING_REQUEST_TYPE, LIBUSB_REQUEST_GET_DESCRIPTOR,
			(uint16_t)((LIBUSB_DT_STRING << 8) + (index & 0xff)), LANGUAGE_EN_US,
			reply, sizeof(reply), CONTROL_TIMEOUT_MS);
		if (received < 0) {
			set_errno_from_usb(received);
			ZQ_LOG(LOG_ERR, "unable get_string_descriptor %d: %m\n", received);
			return received;
		}
		if (received > 0)
			break;
		ZQ_LOG(LOG_ERR, "get_string_descriptor zero result, retrying...");
	}

	if (reply[1] != LIBUSB_DT_STRING) {
		ZQ_LOG(LOG_ERR, "invalid get_string_descriptor tag act=%d exp=%d\n",
		       reply[1], LIBUSB_DT_STRING);
		return -EIO;
	}
	int length = reply[0];
	if (received < length) {
		ZQ_LOG(LOG_ERR, "invalid get_string_descriptor size act=%d exp=%d\n",
		       length, received);
		return -EFBIG;
	}

	// UTF-16LE units; one outside Latin-1 is written as '0'. With an odd
	// length of 255 the last unit's high byte lies beyond the reply: 0.
	int n = 0;
	for (int off = 2; off < length && n < size - 1; off += 2) {
		unsigned char low = reply[off];
		unsigned char high = off + 1 < STRING_REPLY_SIZE ? reply[off + 1] : 0;
		buf[n++] = high ? '0' : (char)low;
	}
	buf[n] = 0;
	return n;
}

extern "C" ZQMUX_API int zqmux_make_usb_uri(const char *bus, const char *dev,
					    char *uri, int uri_size,
					    int *bytes_read)
{
	ZQ_LOG(LOG_INFO, "[%d] zqmux_make_usb_uri() bus=%s dev=%s\n", getpid(), bus, dev);
	*bytes_read = 0;

	usb_context ctx;
	usb_device_list list(ctx);
	if (list.count() <= 0)
		return ZQMUX_ERR_NO_DEVICE;

	long want_bus = decimal_of(bus);
	long want_dev = decimal_of(dev);
	libusb_device *found = nullptr;
	for (ssize_t i = 0; i < list.count(); i++) // the last match wins
		if (libusb_get_bus_number(list[i]) == want_bus &&
		    libusb_get_device_address(list[i]) == want_dev)
			found = list[i];
	if (!found) {
		ZQ_LOG(LOG_ERR, "invalid busnum:devnum %s:%s\n", bus, dev);
		return ZQMUX_ERR_NO_DEVICE;
	}

	usb_handle handle;
	if (!handle.open(found)) {
		ZQ_LOG(LOG_ERR, "invalid libusb_open: %m\n");
		return ZQMUX_ERR_NO_DEVICE;
	}

	char raw[RAW_SIZE] = "";
	char model[MODEL_SIZE] = "";
	char serial[SERIAL_SIZE] = "";
	libusb_device_descriptor desc{};
	libusb_get_device_descriptor(found, &desc);
	if (desc.idVendor != ZQMUX_VENDOR_ID) {
		ZQ_LOG(LOG_ERR, "invalid vendor id: %d\n", desc.idVendor);
		return ZQMUX_ERR_NO_DEVICE;
	}

	if (read_device_string(handle.get(), desc.iProduct, device_string::product, raw,
			       sizeof(raw)))
		clean_model(raw, model, sizeof(model));
	if (read_device_string(handle.get(), desc.iSerialNumber, device_string::serial, raw,
			       sizeof(raw)))
		clean_serial(raw, serial, sizeof(serial));
	empty_serial_is_zero(serial);
	if (!model[0])
		return ZQMUX_ERR_NO_DEVICE;

	int n = format_usb_uri(model, serial, uri, uri_size);
	if (n < 0)
		return ZQMUX_ERR_NO_DEVICE;
	*bytes_read = n;
	// A buffer with no room holds no text of ours: it is not read.
	ZQ_LOG(LOG_INFO, "zqmux_make_usb_uri() uri=%s bytes_read=%d\n", uri_size > 0 ? uri : "",
	       *bytes_read);
	return ZQMUX_OK;
}

extern "C" ZQMUX_API int zqmux_make_usb_serial_uri(const char *sn, char *uri,
						   int uri_size,
						   int *bytes_read)
{
	ZQ_LOG(LOG_INFO, "[%d] zqmux_make_usb_serial_uri() sn=%s\n", getpid(), sn);
	*bytes_read = 0;

	usb_context ctx;
	usb_device_list list(ctx);
	if (list.count() <= 0)
		return ZQMUX_ERR_NO_DEVICE;

	for (ssize_t i = 0; i < list.count(); i++) {
		usb_handle handle;
		if (!handle.open(list[i])) { // every device, whatever its vendor
			ZQ_LOG(LOG_ERR, "invalid usb_open: %m\n");
			continue;
		}
		libusb_device_descriptor desc{};
		libusb_get_device_descriptor(list[i], &desc);
		if (desc.idVendor != ZQMUX_VENDOR_ID)
			continue;

		char raw[SERIAL_SIZE] = "";
		char serial[SERIAL_SIZE] = "";
		char model[MODEL_SIZE] = "";
		if (!read_device_string(handle.get(), desc.iSerialNumber, device_string::serial,
					raw, sizeof(raw)))
			continue;
		// Blanks alone give "0" as well, as the other makers and the
		// device match have it.
		clean_serial(raw, serial, sizeof(serial));
		empty_serial_is_zero(serial);
		if (strcmp(sn, serial) != 0)
			continue;

		if (!read_device_string(handle.get(), desc.iProduct, device_string::product, raw,
					sizeof(raw)))
			continue;
		clean_model(raw, model, sizeof(model));
		handle.reset();
		int n = format_usb_uri(model, sn, uri, uri_size);
		if (n < 0)
			return ZQMUX_ERR_NO_DEVICE;
		*bytes_read = n;
		return ZQMUX_OK;
	}

	ZQ_LOG(LOG_ERR, "invalid sn %s\n", sn);
	return ZQMUX_ERR_NO_DEVICE;
}

int musb_probe(char *buf, int size, int *count)
{
	int total = 0;
	usb_context ctx;
	usb_device_list list(ctx);

	for (ssize_t i = 0; i < list.count(); i++) {
		libusb_device_descriptor desc{};
		libusb_get_device_descriptor(list[i], &desc);
		if (desc.bNumConfigurations == 0 || desc.idVendor == 0 ||
		    desc.idProduct == 0 || desc.idVendor != ZQMUX_VENDOR_ID)
			continue;
		probe_device(list[i], desc, buf, size, count, total);
	}
	return total;
}
