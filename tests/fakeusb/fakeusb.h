/*
 * fakeusb: a simulated USB bus behind the libusb-1.0 API.
 *
 * There is no USB on the test machines. fakeusb defines the libusb-1.0
 * functions the library calls, with the signatures of
 * <libusb-1.0/libusb.h>, over devices that a test describes. It is built
 * twice from the same sources:
 *   - fakeusb, a static library that test executables link in place of
 *     libusb; the test builds its scenario with the C++ API below;
 *   - fakeusb_preload, a shared library preloaded (LD_PRELOAD) under a
 *     real program linked with the real libusb; it reads its scenario
 *     from the file named by FAKEUSB_SCENARIO (format below).
 *
 * Design. A test describes devices as plain values (`device` and the
 * records it holds) and plugs them in with add_device(); from then on
 * the description is read-only and the core keeps the runtime state
 * next to it (fakeusb_internal.h: `sim_device`). The core
 * (fakeusb.cpp) owns contexts, device lists and references, device and
 * configuration descriptors, open/close and control transfers; it
 * answers standard GET_DESCRIPTOR requests for strings itself and
 * hands every other control request to the device's `control` hook.
 * Features beyond that live in files of their own and hang their state
 * on the core's objects without changing them:
 *   - per-device, per-handle or per-context state: ext<T>() in
 *     fakeusb_internal.h gives each feature a record of its own type,
 *     created on first use (interface claims, kernel drivers, current
 *     alternate settings, ...);
 *   - bulk and interrupt data: each endpoint of the description holds an
 *     `endpoint_handler`, the data side that a transfer function calls
 *     (sinks, sources, a simulated peripheral);
 *   - scenario keywords: add_scenario_keyword() registers a statement
 *     for the file format.
 * One mutex guards all state (lock() in fakeusb_internal.h). Hooks and
 * handlers are called without it, so they may block or call back.
 *
 * Objects are checked the way a careful libusb user would want: freeing
 * an unknown configuration descriptor, or a reference count going below
 * zero, aborts the test with a message; live() counts what is still
 * held so that tests can prove every path released it.
 *
 * Scenario file (FAKEUSB_SCENARIO, or load_scenario()): one statement a
 * line, words separated by blanks, "#" starts a comment, indentation is
 * free. Numbers are decimal or 0x hexadecimal; error values are libusb's
 * negative codes (e.g. -3 for LIBUSB_ERROR_ACCESS). TEXT is in double
 * quotes, with \" \\ \n \r \t and \xHH escapes, and is UTF-8, sent as
 * UTF-16LE like text() below.
 *
 *   device BUS ADDRESS VENDOR PRODUCT   plug in a device (file order is
 *                                       list order; duplicates allowed)
 *     manufacturer TEXT                 string 1, iManufacturer 1
 *     product TEXT                      string 2, iProduct 2
 *     serial TEXT                       string 3, iSerialNumber 3
 *     index manufacturer|product|serial N   set a descriptor index
 *     string N TEXT                     a well-formed string descriptor
 *     string N units U...               a descriptor of these code units
 *     string N bytes B...               exactly these reply bytes
 *     string N zero COUNT               the first COUNT requests of
 *                                       string N answer 0 bytes
 *     string N error E                  string N requests fail with E
 *     open-error E                      libusb_open fails with E
 *     control TYPE REQUEST VALUE INDEX reply B... | stall | error E
 *                                       answer a control request
 *                                       (first matching line wins;
 *                                       unmatched requests stall)
 *     config [VALUE]                    start a configuration
 *     config-error E                    its descriptor cannot be read
 *     interface [NUMBER]                start an interface
 *     alt CLASS SUBCLASS PROTOCOL [NUMBER]   add an alternate setting
 *     endpoint ADDRESS ATTRIBUTES MAXPACKET  add an endpoint to it
 *     printer                           shorthand: an interface with
 *                                       one setting 7/1/2 and bulk
 *                                       endpoints 0x01 and 0x81 (512)
 *   init-error E                        libusb_init fails with E
 *   list-error E                        libusb_get_device_list fails
 *
 * config, interface and alt start a new record of their kind inside
 * the current one (a device without config gets one when the first
 * interface starts). A device without string 0 answers index 0 with the
 * language table for 0x0409.
 */
#pragma once

#include <libusb-1.0/libusb.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fakeusb {

/*
 * One transfer of the device's own on an IN endpoint: the bytes it sends,
 * which the bus cuts into packets of the endpoint's wMaxPacketSize (the
 * last one short). A transfer that is a whole number of packets ends with
 * a zero-length packet when zlp is set; without it the host cannot tell
 * where it ends, and a host transfer with room left goes on waiting for
 * the device's next transfer. No bytes at all is one zero-length packet.
 */
struct device_transfer {
	std::vector<uint8_t> bytes;
	bool zlp = true;
};

/*
 * The data side of a bulk or interrupt endpoint. Transfer functions
 * call it without the state lock, so it may block; it must return soon
 * after stop(). Both calls return 0 or a negative libusb error.
 *
 * OUT: transfer() gets the host's transfer of length bytes and sets
 * *transferred to the bytes taken. IN: the bus asks send() for the
 * device's next transfer whenever the host reads and the packets of the
 * last one are used up; send() waits for it with wait_in_transfer(), so
 * a host time-out, cancel or unplug ends the wait. How the packets fill
 * the host's buffer (short packet, zero-length packet, full buffer,
 * overflow) is the bus's business, not the handler's.
 */
class endpoint_handler {
public:
	virtual ~endpoint_handler() = default;
	/* Default: takes everything. */
	virtual int transfer(unsigned char endpoint, unsigned char *data,
			     int length, int *transferred,
			     unsigned int timeout_ms);
	/* Default: nothing ever comes. */
	virtual int send(unsigned char endpoint, device_transfer *out,
			 unsigned int timeout_ms);
	virtual void stop() {}
};

/* Bus rates for paced endpoints, in bytes per second of packets: full
 * speed moves at most 19 packets of 64 bytes per 1 ms frame, high speed
 * 13 packets of 512 bytes per 125 us microframe. */
constexpr uint32_t FULL_SPEED_RATE = 1216000;
constexpr uint32_t HIGH_SPEED_RATE = 53248000;

struct endpoint {
	uint8_t address = 0;   // bEndpointAddress; bit 7 set for IN
	uint8_t attributes = LIBUSB_TRANSFER_TYPE_BULK;
	uint16_t max_packet_size = 512;
	uint8_t interval = 0;
	std::shared_ptr<endpoint_handler> handler; // none: no data side
	/* Bytes per second: every packet (a short one too) takes
	 * max_packet_size / rate seconds of the bus; 0: unpaced. */
	uint32_t rate = 0;
};

struct altsetting {
	uint8_t cls = 0;
	uint8_t subclass = 0;
	uint8_t protocol = 0;
	int number = -1;       // bAlternateSetting; -1: its position
	uint8_t string_index = 0;
	std::vector<endpoint> endpoints;
};

endpoint make_endpoint(uint8_t address,
		       uint8_t attributes = LIBUSB_TRANSFER_TYPE_BULK,
		       uint16_t max_packet_size = 512, uint8_t interval = 0);
altsetting make_altsetting(uint8_t cls, uint8_t subclass, uint8_t protocol,
			   std::vector<endpoint> endpoints = {}, int number = -1);

struct interface {
	int number = -1;       // bInterfaceNumber; -1: its position
	std::vector<altsetting> altsettings;
};

struct config {
	int value = -1;        // bConfigurationValue; -1: position + 1
	uint8_t attributes = 0xC0;
	uint8_t max_power = 1;
	int read_error = 0;    // non-zero: its descriptor fails with this
	std::vector<interface> interfaces;
};

/* How a device answers the GET_DESCRIPTOR request of one string. */
struct string_reply {
	std::vector<uint8_t> bytes; // sent as they are, cut to wLength
	int zero_replies = 0;       // the first n requests get 0 bytes
	int error = 0;              // non-zero: every request fails with it
};

/* A well-formed descriptor of UTF-8 text in UTF-16LE (bytes that are
 * not UTF-8 stand for themselves, as Latin-1); cut to the 126 units a
 * descriptor can hold. */
string_reply text(std::string_view utf8);
/* A well-formed descriptor of these UTF-16 code units. */
string_reply units(std::initializer_list<uint16_t> u);
/* Exactly these bytes, however malformed. */
string_reply raw(std::vector<uint8_t> bytes);

struct control_request {
	uint8_t request_type;
	uint8_t request;
	uint16_t value;
	uint16_t index;
	uint16_t length;
	unsigned int timeout_ms;
};

/* Answers a control request: for IN requests fill up to length bytes
 * of data, for OUT requests read them. Returns the bytes moved or a
 * negative libusb error. */
using control_handler =
	std::function<int(const control_request &, unsigned char *data)>;

struct device {
	uint8_t bus = 1;
	uint8_t address = 1;
	uint16_t vendor = 0;
	uint16_t product = 0;
	uint16_t bcd_usb = 0x0200;
	uint16_t bcd_device = 0x0100;
	uint8_t device_class = 0;
	uint8_t device_subclass = 0;
	uint8_t device_protocol = 0;
	uint8_t max_packet_size0 = 64;
	uint8_t i_manufacturer = 0;
	uint8_t i_product = 0;
	uint8_t i_serial = 0;
	std::map<uint8_t, string_reply> strings; // by string index
	std::vector<config> configs;
	int open_error = 0;        // non-zero: libusb_open fails with it
	control_handler control;   // every request but string descriptors

	/* Strings 1, 2 and 3 as manufacturer, product and serial. */
	device &with_strings(std::string_view manufacturer,
			     std::string_view product_name,
			     std::string_view serial);
	/* An interface with one setting of this class triple and bulk
	 * endpoints 0x01 and 0x81, in the first configuration. */
	device &with_interface(uint8_t cls, uint8_t subclass, uint8_t protocol);
};

/* A device of this vendor with the three strings and one printer
 * interface (7/1/2). */
device printer(uint8_t bus, uint8_t address, uint16_t vendor,
	       uint16_t product, std::string_view manufacturer,
	       std::string_view product_name, std::string_view serial);

/* ---- the scenario ------------------------------------------------- */

/* Unplugs everything, forgets the failure knobs and clears the log.
 * Objects a test still holds stay valid until released. */
void reset();
/* Plugs a device in at the end of the list; returns its id (0, 1, ...
 * from the last reset). */
int add_device(device d);
/* Takes a device off the bus: later lists lack it, and opening it or
 * talking to it fails with LIBUSB_ERROR_NO_DEVICE. */
void unplug(int id);
/* libusb_init / libusb_get_device_list fail with this (0: they work). */
void set_init_error(int error);
void set_list_error(int error);

/* Adds the devices and knobs of a scenario text. On a mistake returns
 * false and says where in *error; nothing is added then. */
bool load_scenario(std::string_view text, std::string *error);
bool load_scenario_file(const std::string &path, std::string *error);

/* Objects handed out and not yet released. */
struct live_counts {
	int contexts = 0;
	int device_lists = 0;
	int devices = 0;       // libusb_device objects (references > 0)
	int handles = 0;
	int config_descriptors = 0;
	bool operator==(const live_counts &) const = default;
};
live_counts live();

/* Every control transfer, in order, with the device id and result. */
struct control_record {
	int device_id;
	control_request setup;
	int result;
};
std::vector<control_record> control_log();

/* ---- extension points for feature files --------------------------- */

/* Parses one scenario statement: words[0] is the keyword. Returns an
 * empty string or the mistake. */
struct scenario_cursor;
using scenario_keyword = std::function<std::string(
	scenario_cursor &, const std::vector<std::string> &words)>;
void add_scenario_keyword(const std::string &keyword, scenario_keyword fn);

/* The records a statement may extend: null until started. */
struct scenario_cursor {
	device *dev = nullptr;
	config *cfg = nullptr;
	interface *intf = nullptr;
	altsetting *alt = nullptr;
};

/* Reads a scenario number (decimal or 0x hex, sign allowed). */
bool parse_number(const std::string &word, long *value);

} // namespace fakeusb
