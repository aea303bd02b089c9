// The simulated USB bus itself, through the libusb API it stands in for.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "fakeusb.h"
#include "process.h"

namespace {

// Fixture that starts every test with an empty bus and checks at the end that all libusb objects
// were released. The leak check has to come before the second reset. A test must therefore close
// its handles and free its descriptors before it returns.
class FakeUsb : public ::testing::Test {
protected:
	void SetUp() override { fakeusb::reset(); }
	void TearDown() override
	{
		EXPECT_EQ(fakeusb::live(), fakeusb::live_counts{}) << "libusb objects left";
		fakeusb::reset();
	}
};

// Context and list for one test body, released at the end.
struct Bus {
	libusb_context *ctx = nullptr;
	libusb_device **list = nullptr;
	ssize_t n = 0;
	Bus()
	{
		// A failure here is recorded but does not stop the test, as a constructor cannot use the
		// ASSERT macros; tests check n themselves before they index the list.
		EXPECT_EQ(libusb_init(&ctx), 0);
		n = libusb_get_device_list(ctx, &list);
	}
	// Runs when the test body ends, ahead of the fixture's leak check. The list goes before the
	// context it came from, and a negative n means there is no list to free. The 1 also drops the
	// list's reference on each device.
	~Bus()
	{
		if (n >= 0)
			libusb_free_device_list(list, 1);
		libusb_exit(ctx);
	}
};

// Sends the standard GET_DESCRIPTOR request for a string in US English directly, so malformed
// answers reach the test unfiltered. r receives the raw result, and the returned vector is cut to
// that many bytes, or to none after an error or an empty reply.
std::vector<uint8_t> get_string(libusb_device_handle *h, uint8_t index, int *r,
				uint16_t length = 255)
{
	// The 0xAA filling makes bytes counted in the result but never written stand out in a
	// comparison.
	std::vector<uint8_t> buf(255, 0xAA);
	*r = libusb_control_transfer(h, 0x80, 6, 0x0300 | index, 0x0409, buf.data(), length, 5000);
	buf.resize(*r > 0 ? *r : 0);
	return buf;
}

TEST_F(FakeUsb, ListsDevicesInOrderWithDescriptors)
{
	// Both devices have the same bus number and address, so only the order of adding them tells
	// them apart in the list.
	auto d0 = fakeusb::printer(1, 7, 0xF1E7, 0x1234, "ZQ", "zq Alpha 9", "SN1");
	auto d1 = fakeusb::printer(1, 7, 0x1111, 0x2222, "Other", "Other", "SN2");
	d1.bcd_device = 0x0305;
	fakeusb::add_device(d0);
	fakeusb::add_device(d1);

	Bus bus;
	ASSERT_EQ(bus.n, 2);
	// libusb ends a device list with a null entry after the last device.
	EXPECT_EQ(bus.list[2], nullptr);
	EXPECT_EQ(fakeusb::live().devices, 2);
	EXPECT_EQ(fakeusb::live().device_lists, 1);

	libusb_device_descriptor dd;
	ASSERT_EQ(libusb_get_device_descriptor(bus.list[0], &dd), 0);
	EXPECT_EQ(dd.bLength, LIBUSB_DT_DEVICE_SIZE);
	EXPECT_EQ(dd.idVendor, 0xF1E7);
	EXPECT_EQ(dd.idProduct, 0x1234);
	EXPECT_EQ(dd.iManufacturer, 1);
	EXPECT_EQ(dd.iProduct, 2);
	EXPECT_EQ(dd.iSerialNumber, 3);
	EXPECT_EQ(dd.bNumConfigurations, 1);
	ASSERT_EQ(libusb_get_device_descriptor(bus.list[1], &dd), 0);
	EXPECT_EQ(dd.idVendor, 0x1111);
	EXPECT_EQ(dd.bcdDevice, 0x0305);
	EXPECT_EQ(libusb_get_bus_number(bus.list[1]), 1);
	EXPECT_EQ(libusb_get_device_address(bus.list[1]), 7);
}

TEST_F(FakeUsb, ConfigurationDescriptorsNestInterfacesSettingsEndpoints)
{
	fakeusb::device d;
	d.vendor = 0xF1E7;
	d.product = 1;
	fakeusb::config c;
	c.value = 3;
	fakeusb::interface i0;
	i0.altsettings.push_back(fakeusb::make_altsetting(0xff, 1, 1));
	i0.altsettings.push_back(fakeusb::make_altsetting(
		7, 1, 3,
		{fakeusb::make_endpoint(0x02, LIBUSB_TRANSFER_TYPE_BULK, 64),
		 fakeusb::make_endpoint(0x83, 3, 512, 9)},
		5));
	fakeusb::interface i1;
	// The number 4 differs from the position 1, which shows that the descriptor reports the
	// interface's own number and not its index.
	i1.number = 4;
	i1.altsettings.push_back(fakeusb::make_altsetting(7, 1, 2));
	c.interfaces = {i0, i1};
	// A configuration that counts as present but fails when its descriptor is read.
	fakeusb::config unreadable;
	unreadable.read_error = LIBUSB_ERROR_IO;
	d.configs = {c, unreadable};
	fakeusb::add_device(d);

	Bus bus;
	ASSERT_EQ(bus.n, 1);
	libusb_config_descriptor *cd = nullptr;
	ASSERT_EQ(libusb_get_config_descriptor(bus.list[0], 0, &cd), 0);
	EXPECT_EQ(cd->bConfigurationValue, 3);
	ASSERT_EQ(cd->bNumInterfaces, 2);
	ASSERT_EQ(cd->interface[0].num_altsetting, 2);
	const auto &a1 = cd->interface[0].altsetting[1];
	EXPECT_EQ(a1.bInterfaceNumber, 0);
	EXPECT_EQ(a1.bAlternateSetting, 5);
	EXPECT_EQ(a1.bInterfaceClass, 7);
	EXPECT_EQ(a1.bInterfaceProtocol, 3);
	ASSERT_EQ(a1.bNumEndpoints, 2);
	EXPECT_EQ(a1.endpoint[0].bEndpointAddress, 0x02);
	EXPECT_EQ(a1.endpoint[0].wMaxPacketSize, 64);
	EXPECT_EQ(a1.endpoint[0].bmAttributes, LIBUSB_TRANSFER_TYPE_BULK);
	EXPECT_EQ(a1.endpoint[1].bmAttributes, 3);
	EXPECT_EQ(a1.endpoint[1].bInterval, 9);
	EXPECT_EQ(cd->interface[0].altsetting[0].bAlternateSetting, 0);
	EXPECT_EQ(cd->interface[1].altsetting[0].bInterfaceNumber, 4);
	// 9 bytes for the configuration, 9 for each of the three alternate settings and 7 for each of
	// the two endpoints: 50.
	EXPECT_EQ(cd->wTotalLength, 9 + 3 * 9 + 2 * 7);
	EXPECT_EQ(fakeusb::live().config_descriptors, 1);
	libusb_free_config_descriptor(cd);

	// Index 1 exists and returns its scripted error, while index 2 is past the end and is not
	// found. Neither call hands out a descriptor, so there is nothing to free.
	EXPECT_EQ(libusb_get_config_descriptor(bus.list[0], 1, &cd), LIBUSB_ERROR_IO);
	EXPECT_EQ(libusb_get_config_descriptor(bus.list[0], 2, &cd), LIBUSB_ERROR_NOT_FOUND);
	ASSERT_EQ(libusb_get_active_config_descriptor(bus.list[0], &cd), 0);
	EXPECT_EQ(cd->bConfigurationValue, 3);
	libusb_free_config_descriptor(cd);
}

TEST_F(FakeUsb, StringDescriptorsWellFormedAndMalformed)
{
	// The product text is UTF-8 for three characters, P, U+00E9 and U+4E2D. On the bus they become
	// three 16-bit units, low byte first, behind a two-byte header, which makes 8 bytes.
	auto d = fakeusb::printer(1, 2, 0xF1E7, 1, "M", "P\xc3\xa9\xe4\xb8\xad", "S");
	// The first two reads of the serial number return 0 bytes and the third returns the text.
	d.strings[3].zero_replies = 2;
	// The descriptor claims 40 bytes but holds 4; the bus must pass it on as it is.
	d.strings[4] = fakeusb::raw({40, 3, 'A', 0});
	d.strings[5] = fakeusb::units({0x4E2D, 0x0041});
	d.strings[6].error = LIBUSB_ERROR_TIMEOUT;
	// 200 characters would need 402 bytes, more than the one-byte length field can hold. The bus
	// cuts the string to 254, the largest even length.
	d.strings[7] = fakeusb::text(std::string(200, 'x'));
	fakeusb::add_device(d);

	Bus bus;
	libusb_device_handle *h = nullptr;
	ASSERT_EQ(libusb_open(bus.list[0], &h), 0);
	EXPECT_EQ(libusb_get_device(h), bus.list[0]);
	int r;
	EXPECT_EQ(get_string(h, 2, &r), (std::vector<uint8_t>{8, 3, 'P', 0, 0xE9, 0, 0x2D, 0x4E}));
	EXPECT_EQ(get_string(h, 0, &r), (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
	get_string(h, 3, &r);
	EXPECT_EQ(r, 0);
	get_string(h, 3, &r);
	EXPECT_EQ(r, 0);
	EXPECT_EQ(get_string(h, 3, &r), (std::vector<uint8_t>{4, 3, 'S', 0}));
	EXPECT_EQ(get_string(h, 4, &r), (std::vector<uint8_t>{40, 3, 'A', 0}));
	EXPECT_EQ(get_string(h, 5, &r), (std::vector<uint8_t>{6, 3, 0x2D, 0x4E, 0x41, 0}));
	get_string(h, 6, &r);
	EXPECT_EQ(r, LIBUSB_ERROR_TIMEOUT);
	// No string 9 was defined, and the request stalls as it would on a real device.
	get_string(h, 9, &r);
	EXPECT_EQ(r, LIBUSB_ERROR_PIPE);
	auto big = get_string(h, 7, &r);
	EXPECT_EQ(r, 254);
	EXPECT_EQ(big[0], 254);
	// Only the transfer is cut to 3 bytes; the length byte inside the descriptor still says 8.
	EXPECT_EQ(get_string(h, 2, &r, 3), (std::vector<uint8_t>{8, 3, 'P'}));

	auto log = fakeusb::control_log();
	ASSERT_FALSE(log.empty());
	// The first entry is the first get_string call above: index 2 gives the value 0x0302, and the
	// result is the 8 bytes returned, not the 255 asked for.
	EXPECT_EQ(log[0].setup.request_type, 0x80);
	EXPECT_EQ(log[0].setup.request, 6);
	EXPECT_EQ(log[0].setup.value, 0x0302);
	EXPECT_EQ(log[0].setup.index, 0x0409);
	EXPECT_EQ(log[0].setup.length, 255);
	EXPECT_EQ(log[0].setup.timeout_ms, 5000u);
	EXPECT_EQ(log[0].result, 8);
	libusb_close(h);
}

TEST_F(FakeUsb, OtherControlRequestsGoToTheHookElseStall)
{
	auto d = fakeusb::printer(1, 2, 0xF1E7, 1, "M", "P", "S");
	std::vector<fakeusb::control_request> seen;
	// The hook's return value becomes the result of the transfer, here the one byte it stored. The
	// second device gets no hook, so the same request stalls there.
	d.control = [&](const fakeusb::control_request &rq, unsigned char *data) {
		seen.push_back(rq);
		data[0] = 0x18;
		return 1;
	};
	fakeusb::add_device(d);
	fakeusb::add_device(fakeusb::printer(1, 3, 0xF1E7, 1, "M", "P", "S"));

	Bus bus;
	libusb_device_handle *h0, *h1;
	ASSERT_EQ(libusb_open(bus.list[0], &h0), 0);
	ASSERT_EQ(libusb_open(bus.list[1], &h1), 0);
	unsigned char b[4] = {};
	EXPECT_EQ(libusb_control_transfer(h0, 0xA1, 1, 0, 0x0100, b, 1, 5000), 1);
	EXPECT_EQ(b[0], 0x18);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].request_type, 0xA1);
	EXPECT_EQ(seen[0].index, 0x0100);
	EXPECT_EQ(libusb_control_transfer(h1, 0xA1, 1, 0, 0, b, 1, 5000), LIBUSB_ERROR_PIPE);
	EXPECT_EQ(fakeusb::live().handles, 2);
	libusb_close(h0);
	libusb_close(h1);
}

TEST_F(FakeUsb, OpenFailuresAndUnplug)
{
	auto d = fakeusb::printer(1, 2, 0xF1E7, 1, "M", "P", "S");
	d.open_error = LIBUSB_ERROR_ACCESS;
	fakeusb::add_device(d);
	int id = fakeusb::add_device(fakeusb::printer(1, 3, 0xF1E7, 1, "M", "P", "S"));

	Bus bus;
	ASSERT_EQ(bus.n, 2);
	libusb_device_handle *h = nullptr;
	// Cleared first so that EACCES can only come from the failed open; the simulation sets errno
	// as well as returning the libusb code.
	errno = 0;
	EXPECT_EQ(libusb_open(bus.list[0], &h), LIBUSB_ERROR_ACCESS);
	EXPECT_EQ(errno, EACCES);
	ASSERT_EQ(libusb_open(bus.list[1], &h), 0);
	// Unplugging does not free anything the test holds. The open handle can still be closed and
	// the old list entry still be passed to libusb_open, but using either reports that the device
	// is gone.
	fakeusb::unplug(id);
	unsigned char b[8];
	EXPECT_EQ(libusb_control_transfer(h, 0x80, 6, 0x0302, 0x0409, b, 8, 5000),
		  LIBUSB_ERROR_NO_DEVICE);
	libusb_close(h);
	libusb_device_handle *h2 = nullptr;
	EXPECT_EQ(libusb_open(bus.list[1], &h2), LIBUSB_ERROR_NO_DEVICE);

	libusb_device **list2;
	// Only the unplugged device has disappeared. The one that refuses to open is still listed.
	EXPECT_EQ(libusb_get_device_list(bus.ctx, &list2), 1);
	libusb_free_device_list(list2, 1);
}

TEST_F(FakeUsb, ReferencesAndDefaultContext)
{
	fakeusb::add_device(fakeusb::printer(1, 2, 0xF1E7, 1, "M", "P", "S"));
	ASSERT_EQ(libusb_init(nullptr), 0);
	libusb_device **list;
	ASSERT_EQ(libusb_get_device_list(nullptr, &list), 1);
	// The extra reference keeps the device alive when the list drops its own.
	libusb_device *kept = libusb_ref_device(list[0]);
	libusb_free_device_list(list, 1);
	EXPECT_EQ(fakeusb::live().devices, 1);
	libusb_device_handle *h;
	ASSERT_EQ(libusb_open(kept, &h), 0);
	// After this the open handle is the only holder, so closing it brings the device count to 0.
	libusb_unref_device(kept);
	EXPECT_EQ(fakeusb::live().devices, 1); // the handle holds it
	libusb_close(h);
	EXPECT_EQ(fakeusb::live().devices, 0);

	// A list freed without unreferencing leaves its devices alive.
	ASSERT_EQ(libusb_get_device_list(nullptr, &list), 1);
	libusb_device *d = list[0];
	// With 0 the list's reference passes to the caller, who has to drop it with the unref below or
	// the fixture would report a leak.
	libusb_free_device_list(list, 0);
	EXPECT_EQ(fakeusb::live().devices, 1);
	libusb_unref_device(d);
	libusb_exit(nullptr);
}

TEST_F(FakeUsb, FailureKnobs)
{
	fakeusb::add_device(fakeusb::printer(1, 2, 0xF1E7, 1, "M", "P", "S"));
	fakeusb::set_init_error(LIBUSB_ERROR_OTHER);
	libusb_context *ctx = nullptr;
	// A failed init must not count a context, so there is nothing to exit before the error is
	// cleared and init is called again.
	EXPECT_EQ(libusb_init(&ctx), LIBUSB_ERROR_OTHER);
	EXPECT_EQ(fakeusb::live().contexts, 0);
	fakeusb::set_init_error(0);
	fakeusb::set_list_error(LIBUSB_ERROR_NO_MEM);
	ASSERT_EQ(libusb_init(&ctx), 0);
	libusb_device **list = nullptr;
	// The failed call produces no list, so none is freed, but the context still has to be exited.
	EXPECT_EQ(libusb_get_device_list(ctx, &list), LIBUSB_ERROR_NO_MEM);
	EXPECT_EQ(fakeusb::live().device_lists, 0);
	libusb_exit(ctx);
}

TEST_F(FakeUsb, MisuseAborts)
{
	// In this style googletest runs the death statement in a freshly started copy of the program.
	// The abort stays in that child, and the counts in this process are not touched.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	libusb_config_descriptor bogus{};
	// The descriptor was not handed out by the bus, which keeps track of those it gives away.
	EXPECT_DEATH(libusb_free_config_descriptor(&bogus), "unknown descriptor");
	// No default context exists because libusb_init was never called, so asking for a list aborts.
	EXPECT_DEATH(
		{
			libusb_device **list;
			libusb_get_device_list(nullptr, &list);
		},
		"not set up");
}

TEST_F(FakeUsb, ErrorNames)
{
	EXPECT_STREQ(libusb_error_name(LIBUSB_ERROR_PIPE), "LIBUSB_ERROR_PIPE");
	EXPECT_STREQ(libusb_error_name(LIBUSB_ERROR_NO_DEVICE), "LIBUSB_ERROR_NO_DEVICE");
	// Checks only that some text is returned, as the wording is not part of what callers rely on.
	EXPECT_STRNE(libusb_strerror(LIBUSB_ERROR_TIMEOUT), "");
}

// Three devices as scenario text. The first has quoted escapes, an interface numbered 3 and canned
// control replies. The second has broken strings and a configuration that cannot be read ahead of
// one that can. The third refuses to open. The negative numbers are libusb error codes: -1
// input/output, -3 access, -7 timeout.
const char *kScenario = R"(# two devices, the second with malformed strings
device 1 7 0xF1E7 0x0042
  manufacturer "Zembrik-Olathon"
  product "zq Alpha \"9\"\x01"
  serial "  SN 1  "
  printer
  interface 3
    alt 255 1 1
    alt 7 1 3 2
      endpoint 0x04 2 64
  control 0xA1 0 0 0x0100 reply 0x00 0x05 0x41 0x42 0x43
  control 0xA1 1 0 0 stall
  control 0x41 2 0 0 reply
device 2 1 0xF1E7 0x0043   # tail comment
  product "P"
  index serial 9
  string 9 zero 5
  string 9 bytes 40 3 0x41 0
  string 4 units 0x4E2D 0x00E9
  string 5 error -7
  open-error 0
  config 2
  config-error -1
  config
  interface
  alt 7 1 2
device 3 4 0x1111 1
  open-error -3
)";

TEST_F(FakeUsb, ScenarioTextBuildsTheDescribedBus)
{
	std::string err;
	ASSERT_TRUE(fakeusb::load_scenario(kScenario, &err)) << err;

	Bus bus;
	ASSERT_EQ(bus.n, 3);
	EXPECT_EQ(libusb_get_bus_number(bus.list[1]), 2);
	libusb_device_descriptor dd;
	libusb_get_device_descriptor(bus.list[0], &dd);
	EXPECT_EQ(dd.idProduct, 0x42);
	EXPECT_EQ(dd.bNumConfigurations, 1);
	libusb_config_descriptor *cd;
	ASSERT_EQ(libusb_get_config_descriptor(bus.list[0], 0, &cd), 0);
	// The printer line supplies a whole interface with its endpoints, so the one numbered 3 is at
	// index 1.
	ASSERT_EQ(cd->bNumInterfaces, 2);
	EXPECT_EQ(cd->interface[0].altsetting[0].bInterfaceClass, 7);
	EXPECT_EQ(cd->interface[0].altsetting[0].bInterfaceProtocol, 2);
	EXPECT_EQ(cd->interface[0].altsetting[0].endpoint[1].bEndpointAddress, 0x81);
	EXPECT_EQ(cd->interface[1].altsetting[0].bInterfaceNumber, 3);
	EXPECT_EQ(cd->interface[1].altsetting[1].bAlternateSetting, 2);
	EXPECT_EQ(cd->interface[1].altsetting[1].endpoint[0].wMaxPacketSize, 64);
	libusb_free_config_descriptor(cd);

	libusb_device_handle *h;
	ASSERT_EQ(libusb_open(bus.list[0], &h), 0);
	int r;
	auto prod = get_string(h, 2, &r);
	// Nine characters up to the second blank, then a quote, 9, a quote and the byte 01 make 13
	// units; 2 + 13 * 2 = 28. Unit k starts at byte 2 + 2 * k, so the opening quote, unit 9, is at
	// byte 20.
	ASSERT_EQ(r, 28); // 13 units
	EXPECT_EQ(prod[0], 28);
	EXPECT_EQ(prod[1], 3);
	EXPECT_EQ(prod[2], 'z');
	EXPECT_EQ(prod[2 + 2 * 9], '"');
	EXPECT_EQ(prod[2 + 2 * 10], '9');
	EXPECT_EQ(prod[2 + 2 * 12], 0x01);
	EXPECT_EQ(prod[3 + 2 * 12], 0x00);
	unsigned char b[16] = {};
	EXPECT_EQ(libusb_control_transfer(h, 0xA1, 0, 0, 0x0100, b, 16, 5000), 5);
	EXPECT_EQ(b[1], 5);
	EXPECT_EQ(b[4], 'C');
	// The 5-byte reply is cut to the length requested.
	EXPECT_EQ(libusb_control_transfer(h, 0xA1, 0, 0, 0x0100, b, 2, 5000), 2);
	EXPECT_EQ(libusb_control_transfer(h, 0xA1, 1, 0, 0, b, 1, 5000), LIBUSB_ERROR_PIPE);
	// A reply without bytes is a success of length 0, unlike the stall scripted just before. The
	// request after it is in no control line and stalls too.
	EXPECT_EQ(libusb_control_transfer(h, 0x41, 2, 0, 0, nullptr, 0, 5000), 0);
	EXPECT_EQ(libusb_control_transfer(h, 0xC0, 9, 0, 0, b, 1, 5000), LIBUSB_ERROR_PIPE);
	libusb_close(h);

	libusb_get_device_descriptor(bus.list[1], &dd);
	EXPECT_EQ(dd.iSerialNumber, 9);
	EXPECT_EQ(dd.bNumConfigurations, 2);
	EXPECT_EQ(libusb_get_config_descriptor(bus.list[1], 0, &cd), LIBUSB_ERROR_IO);
	ASSERT_EQ(libusb_get_config_descriptor(bus.list[1], 1, &cd), 0);
	EXPECT_EQ(cd->bConfigurationValue, 2);
	libusb_free_config_descriptor(cd);
	ASSERT_EQ(libusb_open(bus.list[1], &h), 0);
	// The two lines for string 9 combine: five empty replies come first, then the raw bytes on the
	// sixth read.
	for (int i = 0; i < 5; i++) {
		get_string(h, 9, &r);
		EXPECT_EQ(r, 0);
	}
	EXPECT_EQ(get_string(h, 9, &r), (std::vector<uint8_t>{40, 3, 0x41, 0}));
	EXPECT_EQ(get_string(h, 4, &r), (std::vector<uint8_t>{6, 3, 0x2D, 0x4E, 0xE9, 0}));
	get_string(h, 5, &r);
	EXPECT_EQ(r, LIBUSB_ERROR_TIMEOUT);
	libusb_close(h);

	EXPECT_EQ(libusb_open(bus.list[2], &h), LIBUSB_ERROR_ACCESS);
}

TEST_F(FakeUsb, ScenarioTextEscapes)
{
	std::string err;
	// C++ removes one layer of backslashes, so the parser sees a\"b\\c\nd\x7f. That decodes to 8
	// characters, and the descriptor is 2 + 8 * 2 = 18 bytes long.
	ASSERT_TRUE(fakeusb::load_scenario("device 1 1 1 1\nproduct \"a\\\"b\\\\c\\nd\\x7f\"\n", &err)) << err;
	Bus bus;
	libusb_device_handle *h;
	ASSERT_EQ(libusb_open(bus.list[0], &h), 0);
	int r;
	EXPECT_EQ(get_string(h, 2, &r),
		  (std::vector<uint8_t>{18, 3, 'a', 0, '"', 0, 'b', 0, '\\', 0, 'c', 0, '\n', 0, 'd', 0, 0x7f, 0}));
	libusb_close(h);
}

struct BadScenario {
	const char *text;
	const char *error;
};

class FakeUsbBadScenario : public ::testing::TestWithParam<BadScenario> {};

TEST_P(FakeUsbBadScenario, RefusedWithItsLine)
{
	// This suite does not derive from the FakeUsb fixture, so it clears the bus itself.
	fakeusb::reset();
	std::string err;
	EXPECT_FALSE(fakeusb::load_scenario(GetParam().text, &err));
	EXPECT_EQ(err, GetParam().error);
	// Several cases have a valid device line before the faulty one; even that device must not
	// appear on the bus.
	Bus bus;
	EXPECT_EQ(bus.n, 0) << "a refused scenario adds nothing";
}

// The name generator numbers the cases, because test names may hold only letters, digits and
// underscores and the scenario texts do not fit that.
INSTANTIATE_TEST_SUITE_P(
	Cases, FakeUsbBadScenario,
	::testing::Values(
		BadScenario{"product \"x\"\n", "line 1: product: no device started"},
		BadScenario{"device 1 1 1 1\n\nfrobnicate\n", "line 3: unknown keyword frobnicate"},
		BadScenario{"device 1 1 1 1\nproduct \"x\n", "line 2: unterminated text"},
		BadScenario{"device 1 1 1\n", "line 1: device: wrong number of words"},
		BadScenario{"device 256 1 1 1\n", "line 1: out of range: 256"},
		BadScenario{"device 1 1 1 zz\n", "line 1: not a number: zz"},
		BadScenario{"device 1 1 1 1\nendpoint 1 2 3\n", "line 2: endpoint: no alt started"},
		BadScenario{"device 1 1 1 1\nstring 2 weird\n", "line 2: string: unknown kind weird"},
		BadScenario{"device 1 1 1 1\nproduct \"\\q\"\n", "line 2: unknown escape \\q"},
		BadScenario{"device 1 1 1 1\nproduct x\n", "line 2: product: expected text in double quotes"}),
	[](const auto &info) { return "case" + std::to_string(info.index); });

TEST_F(FakeUsb, ScenarioFileAndExtensionKeywords)
{
	int seen = 0;
	// A keyword handler gets the parser's current position and the words of its line. It returns
	// an empty string for success or the error text otherwise. It has to check cur.dev, which is
	// null until a device line has been read.
	fakeusb::add_scenario_keyword("frob", [&](fakeusb::scenario_cursor &cur,
						   const std::vector<std::string> &w) -> std::string {
		if (!cur.dev)
			return "frob: no device";
		// The keyword itself is among the words, so "frob a b" gives 3, which the test reads back
		// as the product id.
		cur.dev->product = (uint16_t)w.size();
		seen++;
		return "";
	});
	TempDir dir;
	std::string path = dir.write("s.txt", "device 1 9 0xF1E7 1\n frob a b\n");
	std::string err;
	ASSERT_TRUE(fakeusb::load_scenario_file(path, &err)) << err;
	EXPECT_EQ(seen, 1);
	EXPECT_FALSE(fakeusb::load_scenario_file(dir.file("missing"), &err));
	EXPECT_EQ(err, dir.file("missing") + ": cannot be read");

	Bus bus;
	ASSERT_EQ(bus.n, 1);
	libusb_device_descriptor dd;
	libusb_get_device_descriptor(bus.list[0], &dd);
	EXPECT_EQ(dd.idProduct, 3);
}

TEST(FakeUsbNumbers, DecimalAndHex)
{
	long v;
	ASSERT_TRUE(fakeusb::parse_number("0x1F", &v));
	EXPECT_EQ(v, 31);
	// A leading zero does not mean octal: 010 is ten, not eight. Only the 0x prefix changes the
	// base.
	ASSERT_TRUE(fakeusb::parse_number("010", &v));
	EXPECT_EQ(v, 10);
	ASSERT_TRUE(fakeusb::parse_number("-7", &v));
	EXPECT_EQ(v, -7);
	// The whole text has to be a number, so trailing characters and an empty text are refused.
	EXPECT_FALSE(fakeusb::parse_number("7x", &v));
	EXPECT_FALSE(fakeusb::parse_number("", &v));
}

} // namespace
