// zqmux_make_usb_uri and zqmux_make_usb_serial_uri over simulated devices.
#include <gtest/gtest.h>

#include "usb_fixture.h"

namespace {

// Builds USB URIs from simulated devices, by bus and address or by serial number, and checks the
// result code, the text, the reported length and the log. Devices are described with dev_at,
// spoiled where a test needs it, and added before the call; the order of adding matters when
// several match. by_bus and by_serial make the call on a guarded buffer holding a marker, check
// what holds for success and failure alike, and return the outcome as a Made. A LogCapture has to
// exist before the calls whose messages it is to hold.
struct Made {
	int result;
	std::string uri;
	int bytes_read;
};

constexpr const char *UNTOUCHED = "untouched";

// size must be at least 1, because size - 1 bounds the marker.
Made by_bus(const char *bus, const char *dev, int size = 256)
{
	std::string buf(size + 8, '#');
	// The marker is cut to fit with its NUL: size 10 takes all nine letters, size 5 takes "unto".
	std::string marker = std::string(UNTOUCHED).substr(0, size - 1);
	memcpy(buf.data(), marker.c_str(), marker.size() + 1);
	// Starting at -1 shows whether a failing call really stored the 0 expected below.
	int bytes = -1;
	int r = zqmux_make_usb_uri(bus, dev, buf.data(), size, &bytes);
	EXPECT_EQ(buf.substr(size), std::string(8, '#')) << "wrote past uri_size";
	if (r != ZQMUX_OK) {
		EXPECT_EQ(std::string(buf.c_str()), marker) << "a failure touched the URI";
		EXPECT_EQ(bytes, 0);
	}
	// The text is copied up to its first NUL, so the result outlives buf.
	return {r, buf.c_str(), bytes};
}

// Holds the serial maker to the same rules as by_bus: the guard bytes stay, and a failure leaves
// the marker and a count of 0.
Made by_serial(const char *sn, int size = 256)
{
	std::string buf(size + 8, '#');
	std::string marker = std::string(UNTOUCHED).substr(0, size - 1);
	memcpy(buf.data(), marker.c_str(), marker.size() + 1);
	int bytes = -1;
	int r = zqmux_make_usb_serial_uri(sn, buf.data(), size, &bytes);
	EXPECT_EQ(buf.substr(size), std::string(8, '#')) << "wrote past uri_size";
	if (r != ZQMUX_OK) {
		EXPECT_EQ(std::string(buf.c_str()), marker) << "a failure touched the URI";
		EXPECT_EQ(bytes, 0);
	}
	return {r, buf.c_str(), bytes};
}

// The product lands in strings[2] and the serial in strings[3]; tests change those entries to
// spoil one or the other.
fakeusb::device dev_at(uint8_t bus, uint8_t addr, std::string_view product,
		       std::string_view serial, uint16_t vendor = VENDOR)
{
	return fakeusb::printer(bus, addr, vendor, 0x0042, "Zembrik-Olathon", product, serial);
}

using UsbUri = UsbTest;

TEST_F(UsbUri, BusAndAddressMakeTheUri)
{
	fakeusb::add_device(dev_at(1, 3, "Other", "X"));
	// The slash in the product becomes an underscore; the serial loses its outer blanks and its
	// inner one becomes %20. The length is 8 + 12 + 8 + 6 = 34.
	fakeusb::add_device(dev_at(1, 7, "zq Alpha 9/X", "  SN 1  "));
	LogCapture log;
	auto m = by_bus("001", "7");
	ASSERT_EQ(m.result, ZQMUX_OK);
	EXPECT_EQ(m.uri, "zq:/usb/zq_Alpha_9_X?serial=SN%201");
	EXPECT_EQ(m.bytes_read, (int)m.uri.size());
	// The trace line shows the caller's "001" as given, not the number read from it.
	EXPECT_EQ(log.messages(), (std::vector<std::string>{
					  trace_prefix() + "zqmux_make_usb_uri() bus=001 dev=7\n",
					  "zqmux_make_usb_uri() uri=zq:/usb/zq_Alpha_9_X?serial=SN%201 bytes_read=34\n"}));
	EXPECT_EQ(log.lines()[0].prio, LOG_INFO);
	EXPECT_EQ(log.lines()[1].prio, LOG_INFO);
}

TEST_F(UsbUri, TheLaterDuplicateWins)
{
	fakeusb::add_device(dev_at(2, 5, "First", "A"));
	fakeusb::add_device(dev_at(2, 5, "Second", "B"));
	// A later device at another address must not replace the match.
	fakeusb::add_device(dev_at(2, 6, "Third", "C"));
	EXPECT_EQ(by_bus("2", "5").uri, "zq:/usb/Second?serial=B");
}

struct NoMatch {
	const char *bus, *dev;
};

void PrintTo(const NoMatch &c, std::ostream *os) { *os << c.bus << ":" << c.dev; }

class UsbUriNoMatch : public UsbTest, public ::testing::WithParamInterface<NoMatch> {};

TEST_P(UsbUriNoMatch, LogsTheNumbers)
{
	// 257 and 263 are 1 and 7 modulo 256, so numbers cut down to a byte would wrongly find this
	// device.
	fakeusb::add_device(dev_at(1, 7, "Alpha", "A"));
	fakeusb::add_device(dev_at(1, 1, "Beta", "B"));
	LogCapture log;
	auto m = by_bus(GetParam().bus, GetParam().dev);
	EXPECT_EQ(m.result, ZQMUX_ERR_NO_DEVICE);
	EXPECT_TRUE(log.has(std::string("invalid busnum:devnum ") + GetParam().bus + ":" +
				    GetParam().dev + "\n",
			    LOG_ERR));
}

// "abc" and the empty string read as 0, and no device here has bus or address 0. The message
// repeats the caller's text, so the twenty-digit number is logged in full.
INSTANTIATE_TEST_SUITE_P(Cases, UsbUriNoMatch,
			 ::testing::Values(NoMatch{"257", "7"}, NoMatch{"1", "263"}, NoMatch{"abc", "7"},
					   NoMatch{"1", ""}, NoMatch{"2", "7"},
					   NoMatch{"99999999999999999999", "7"}),
			 [](const auto &info) { return "case" + std::to_string(info.index); });

TEST_F(UsbUri, NumbersReadTheWayAtoiReadsThem)
{
	fakeusb::add_device(dev_at(1, 7, "Alpha", "A"));
	// Leading blanks, a plus sign and leading zeros are accepted and reading stops at the first
	// other character, which gives 1 and 7.
	EXPECT_EQ(by_bus(" +1x", "07z").uri, "zq:/usb/Alpha?serial=A");
	fakeusb::add_device(dev_at(0, 0, "Zero", "Z"));
	// Text without digits reads as 0, which is a real match once a device sits at 0:0.
	EXPECT_EQ(by_bus("none", "none").uri, "zq:/usb/Zero?serial=Z");
}

TEST_F(UsbUri, AnotherVendor)
{
	fakeusb::add_device(dev_at(1, 7, "Alpha", "A", OTHER_VENDOR));
	LogCapture log;
	EXPECT_EQ(by_bus("1", "7").result, ZQMUX_ERR_NO_DEVICE);
	// The vendor id is printed in decimal: 4369 is 0x1111.
	EXPECT_TRUE(log.has("invalid vendor id: 4369\n", LOG_ERR));
	EXPECT_TRUE(fakeusb::control_log().empty()) << "no string is read";
}

TEST_F(UsbUri, DeviceThatCannotBeOpened)
{
	auto d = dev_at(1, 7, "Alpha", "A");
	d.open_error = LIBUSB_ERROR_ACCESS;
	fakeusb::add_device(d);
	LogCapture log;
	EXPECT_EQ(by_bus("1", "7").result, ZQMUX_ERR_NO_DEVICE);
	EXPECT_TRUE(log.has("invalid libusb_open: Permission denied\n", LOG_ERR));
}

TEST_F(UsbUri, SerialsThatGiveZero)
{
	auto blank = dev_at(1, 1, "Alpha", "   ");
	auto empty = dev_at(1, 2, "Alpha", "");
	auto broken = dev_at(1, 3, "Alpha", "");
	// The second byte is 9 where a string descriptor has 3, so the read fails with -EIO, the -5 in
	// the log. The URI is still made, with serial 0.
	broken.strings[3] = fakeusb::raw({8, 9, 'x', 0});
	auto none = dev_at(1, 4, "Alpha", "");
	none.i_serial = 0; // reads the language table: one unit, "0"
	for (auto &d : {blank, empty, broken, none})
		fakeusb::add_device(d);
	EXPECT_EQ(by_bus("1", "1").uri, "zq:/usb/Alpha?serial=0");
	EXPECT_EQ(by_bus("1", "2").uri, "zq:/usb/Alpha?serial=0");
	LogCapture log;
	EXPECT_EQ(by_bus("1", "3").uri, "zq:/usb/Alpha?serial=0");
	EXPECT_EQ(log.count("invalid serial id string ret=-5\n", LOG_ERR), 1);
	EXPECT_EQ(by_bus("1", "4").uri, "zq:/usb/Alpha?serial=0");
}

TEST_F(UsbUri, EmptyOrUnreadableProductFailsQuietly)
{
	fakeusb::add_device(dev_at(1, 1, "", "A"));
	// Blanks are trimmed first, so this product counts as empty too.
	fakeusb::add_device(dev_at(1, 2, "    ", "A"));
	auto broken = dev_at(1, 3, "", "A");
	broken.strings[2].error = LIBUSB_ERROR_PIPE;
	fakeusb::add_device(broken);
	LogCapture log;
	EXPECT_EQ(by_bus("1", "1").result, ZQMUX_ERR_NO_DEVICE);
	EXPECT_EQ(by_bus("1", "2").result, ZQMUX_ERR_NO_DEVICE);
	// One trace line for each of the two calls: an empty product is refused without an error
	// message, while the unreadable one below is logged.
	EXPECT_EQ(log.lines().size(), 2u) << "only the trace lines";
	EXPECT_EQ(by_bus("1", "3").result, ZQMUX_ERR_NO_DEVICE);
	EXPECT_TRUE(log.has("invalid product id string ret=-9\n", LOG_ERR));
}

TEST_F(UsbUri, ShortBufferCutsTheUriButCountsItWhole)
{
	fakeusb::add_device(dev_at(1, 7, "Alpha", "SN12345"));
	// Ten bytes hold nine characters and the NUL, but the count is that of the whole URI: 8 + 5 +
	// 8 + 7 = 28.
	auto m = by_bus("1", "7", 10);
	EXPECT_EQ(m.result, ZQMUX_OK);
	EXPECT_EQ(m.uri, "zq:/usb/A");
	EXPECT_EQ(m.bytes_read, 28);
}

TEST_F(UsbUri, LongStringsAreBounded)
{
	// 126 units fill 2 + 252 = 254 bytes, the longest whole string a one-byte length allows. The
	// URI would be 8 + 126 + 8 + 126 = 268 characters, so the 256-byte buffer keeps 255.
	fakeusb::add_device(dev_at(1, 7, std::string(126, 'M'), std::string(126, 'S')));
	auto m = by_bus("1", "7");
	EXPECT_EQ(m.result, ZQMUX_OK);
	std::string whole = "zq:/usb/" + std::string(126, 'M') + "?serial=" + std::string(126, 'S');
	EXPECT_EQ(m.bytes_read, (int)whole.size());
	EXPECT_EQ(m.uri, whole.substr(0, 255));
}

TEST_F(UsbUri, NoDeviceAtAll)
{
	LogCapture log;
	EXPECT_EQ(by_bus("1", "1").result, ZQMUX_ERR_NO_DEVICE);
	EXPECT_EQ(by_serial("A").result, ZQMUX_ERR_NO_DEVICE);
	EXPECT_EQ(log.lines().size(), 2u) << "only the trace lines";
	// With a matching device present, the failures that follow can come only from the injected
	// errors.
	fakeusb::add_device(dev_at(1, 1, "Alpha", "A"));
	fakeusb::set_list_error(LIBUSB_ERROR_NO_MEM);
	EXPECT_EQ(by_bus("1", "1").result, ZQMUX_ERR_NO_DEVICE);
	EXPECT_EQ(by_serial("A").result, ZQMUX_ERR_NO_DEVICE);
	// The list error is cleared so that the init error is tested alone.
	fakeusb::set_list_error(0);
	fakeusb::set_init_error(LIBUSB_ERROR_OTHER);
	EXPECT_EQ(by_bus("1", "1").result, ZQMUX_ERR_NO_DEVICE);
	EXPECT_EQ(by_serial("A").result, ZQMUX_ERR_NO_DEVICE);
	// Three rounds of two calls leave six trace lines, so the list and init errors add no message
	// of their own.
	EXPECT_EQ(log.lines().size(), 6u) << "only the trace lines";
}

/* ---- by serial number ---------------------------------------------- */

TEST_F(UsbUri, SerialFindsTheCleanedSerialAndKeepsTheCallersText)
{
	fakeusb::add_device(dev_at(1, 1, "Beta", "SN2"));
	fakeusb::add_device(dev_at(1, 2, "zq Alpha 9", "  SN1  "));
	// This one matches as well, but here the first match wins, whereas by_bus takes the last.
	fakeusb::add_device(dev_at(1, 3, "Gamma", "SN1"));
	LogCapture log;
	auto m = by_serial("SN1");
	ASSERT_EQ(m.result, ZQMUX_OK);
	EXPECT_EQ(m.uri, "zq:/usb/zq_Alpha_9?serial=SN1");
	EXPECT_EQ(m.bytes_read, (int)m.uri.size());
	EXPECT_EQ(log.messages(), std::vector<std::string>{
		trace_prefix() + "zqmux_make_usb_serial_uri() sn=SN1\n"});
}

TEST_F(UsbUri, SerialComparedExactly)
{
	fakeusb::add_device(dev_at(1, 1, "Alpha", "SN1"));
	LogCapture log;
	EXPECT_EQ(by_serial("sn1").result, ZQMUX_ERR_NO_DEVICE);
	// A prefix of a serial is no match either.
	EXPECT_EQ(by_serial("SN").result, ZQMUX_ERR_NO_DEVICE);
	EXPECT_TRUE(log.has("invalid sn sn1\n", LOG_ERR));
	EXPECT_TRUE(log.has("invalid sn SN\n", LOG_ERR));
}

// Blanks alone and the empty string are both "0", as the other maker and
// the probe write them; no device has the empty serial.
TEST_F(UsbUri, SerialBlankAndEmpty)
{
	fakeusb::add_device(dev_at(1, 1, "Blank", "   "));
	fakeusb::add_device(dev_at(1, 2, "Empty", ""));
	EXPECT_EQ(by_serial("").result, ZQMUX_ERR_NO_DEVICE);
	EXPECT_EQ(by_serial("0").uri, "zq:/usb/Blank?serial=0");
	// The same two devices are added the other way round, to show that order decides and not the
	// kind of serial.
	fakeusb::reset();
	fakeusb::add_device(dev_at(1, 2, "Empty", ""));
	fakeusb::add_device(dev_at(1, 1, "Blank", "   "));
	EXPECT_EQ(by_serial("0").uri, "zq:/usb/Empty?serial=0");
}

TEST_F(UsbUri, SerialPassesOverOtherDevices)
{
	auto locked = dev_at(1, 1, "Locked", "SN1", OTHER_VENDOR);
	// The open error is logged even though the vendor is a foreign one, so this search opens a
	// device before it filters by vendor.
	locked.open_error = LIBUSB_ERROR_ACCESS;
	int locked_id = fakeusb::add_device(locked);
	int other_id = fakeusb::add_device(dev_at(1, 2, "Other", "SN1", OTHER_VENDOR));
	auto no_serial = dev_at(1, 3, "NoSerial", "SN1");
	no_serial.strings[3].error = LIBUSB_ERROR_TIMEOUT;
	fakeusb::add_device(no_serial);
	auto no_product = dev_at(1, 4, "NoProduct", "SN1");
	// The header claims 10 bytes and 4 arrive, so the read gives -EFBIG, the -27 below. The serial
	// matches, yet the search goes on to the next device.
	no_product.strings[2] = fakeusb::raw({10, 3, 'A', 0});
	fakeusb::add_device(no_product);
	fakeusb::add_device(dev_at(1, 5, "Right", "SN1"));
	LogCapture log;
	EXPECT_EQ(by_serial("SN1").uri, "zq:/usb/Right?serial=SN1");
	EXPECT_EQ(log.count("invalid usb_open: Permission denied\n", LOG_ERR), 1);
	EXPECT_EQ(log.count("invalid serial id string ret=-7\n", LOG_ERR), 1);
	EXPECT_EQ(log.count("invalid get_string_descriptor size act=10 exp=4\n", LOG_ERR), 1);
	EXPECT_EQ(log.count("invalid product id string ret=-27\n", LOG_ERR), 1);
	for (auto &rec : fakeusb::control_log()) {
		EXPECT_NE(rec.device_id, locked_id);
		EXPECT_NE(rec.device_id, other_id) << "another vendor's strings are not read";
	}
}

TEST_F(UsbUri, SerialWithEmptyModel)
{
	fakeusb::add_device(dev_at(1, 1, "  ", "SN1"));
	auto m = by_serial("SN1");
	EXPECT_EQ(m.result, ZQMUX_OK);
	// An empty product is accepted here, while by_bus fails on one.
	EXPECT_EQ(m.uri, "zq:/usb/?serial=SN1");
}

TEST_F(UsbUri, SerialShortBuffer)
{
	fakeusb::add_device(dev_at(1, 1, "Alpha", "SN1"));
	auto m = by_serial("SN1", 5);
	EXPECT_EQ(m.result, ZQMUX_OK);
	EXPECT_EQ(m.uri, "zq:/");
	// Only "zq:/" fits in five bytes, but the count is 8 + 5 + 8 + 3 = 24.
	EXPECT_EQ(m.bytes_read, 24);
}

} // namespace
