// musb_probe (through zqmux_probe_devices) over simulated devices and
// models files written by the tests.
#include <gtest/gtest.h>

#include <algorithm>

#include "usb_fixture.h"

namespace {

// bytes and count describe the complete listing, even when the buffer was too small for it, so
// bytes can be larger than the size of text.
struct Probed {
	int bytes;
	int count;
	std::string text;
};

constexpr int GUARD = 64;

// Lists the devices on any bus into a buffer of the given size. The call must report success
// whatever the devices do, so failures in the tests show up as missing lines and log messages, not
// as a result code.
Probed probe(int size = 16384)
{
	// The guard bytes lie behind the size that the call is told, and must come back unchanged.
	std::string buf(size + GUARD, '#');
	// Neither value is a possible answer, so an output left unset cannot pass for a count of 0.
	int count = -1, bytes = -1;
	EXPECT_EQ(zqmux_probe_devices(ZQMUX_PROBE_BUS_ANY, buf.data(), size, &count, &bytes),
		  ZQMUX_OK);
	EXPECT_EQ(buf.substr(size), std::string(GUARD, '#')) << "wrote past the buffer";
	return {bytes, count, std::string(buf.c_str())};
}

// A printer on bus 1 with the vendor id the probe looks for. The address is the part each test
// must choose, to keep its devices apart.
fakeusb::device printer(uint8_t addr, std::string_view product, std::string_view serial,
			std::string_view mfg = "Zembrik-Olathon")
{
	return fakeusb::printer(1, addr, VENDOR, 0x0042, mfg, product, serial);
}

// Builds the expected line for one device. serial is the form used in the URI and the description,
// where a blank one becomes "0"; raw_serial is what the device sent and appears only after "SN:".
// display is the product without its "ZQ " prefix, which the line puts back in capitals.
std::string line(const std::string &uri, const std::string &display, const std::string &serial,
		 const std::string &mfg, const std::string &product, const std::string &raw_serial)
{
	return "direct " + uri + " \"ZQ " + display + "\" \"ZQ " + display + " USB " + serial +
	       " ZORAP\" \"MFG:" + mfg + ";MDL:" + product + ";CLS:PRINTER;DES:" + product +
	       ";SN:" + raw_serial + ";\"\n";
}

using Probe = UsbTest;

TEST_F(Probe, SupportedDeviceGivesOneLine)
{
	supported({"ZQ_Alpha_9"});
	// The blanks around the manufacturer must be gone from the line, and those inside the product
	// become underscores in the URI.
	fakeusb::add_device(printer(7, "ZQ Alpha 9", "SN1", "  Zembrik-Olathon  "));
	LogCapture log;
	auto p = probe();
	std::string want = line("zq:/usb/ZQ_Alpha_9?serial=SN1", "Alpha 9", "SN1", "Zembrik-Olathon",
				"ZQ Alpha 9", "SN1");
	EXPECT_EQ(p.text, want);
	EXPECT_EQ(p.bytes, (int)want.size());
	EXPECT_EQ(p.count, 1);
	// A device listed without trouble logs nothing beyond the trace of the call.
	EXPECT_EQ(log.messages(), std::vector<std::string>{
		trace_prefix() + "zqmux_probe_devices() bus=3\n"});
}

TEST_F(Probe, DisplayNameRule)
{
	supported({"zq_one", "Zq_two", "zqthree", "Other"});
	fakeusb::add_device(printer(1, "zq one", "A"));
	fakeusb::add_device(printer(2, "Zq two", "B"));
	fakeusb::add_device(printer(3, "zqthree", "C"));
	fakeusb::add_device(printer(4, "Other", "D"));
	auto p = probe();
	EXPECT_EQ(p.count, 4);
	// The prefix is dropped in either case, but only as a word of its own: "Zq two" shows as
	// "two", while "zqthree" stays whole.
	EXPECT_EQ(p.text,
		  line("zq:/usb/zq_one?serial=A", "one", "A", "Zembrik-Olathon", "zq one", "A") +
		  line("zq:/usb/Zq_two?serial=B", "two", "B", "Zembrik-Olathon", "Zq two", "B") +
		  line("zq:/usb/zqthree?serial=C", "zqthree", "C", "Zembrik-Olathon", "zqthree", "C") +
		  line("zq:/usb/Other?serial=D", "Other", "D", "Zembrik-Olathon", "Other", "D"));
}

TEST_F(Probe, UnsupportedAndUnknownModelsAreIgnored)
{
	installation().models("[Alpha]\nsupport-type=1\n[Beta]\nsupport-type=2\n");
	fakeusb::add_device(printer(1, "Alpha", "A"));
	fakeusb::add_device(printer(2, "Gamma", "G"));
	fakeusb::add_device(printer(3, "Beta", "B"));
	LogCapture log;
	auto p = probe();
	EXPECT_EQ(p.text, line("zq:/usb/Beta?serial=B", "Beta", "B", "Zembrik-Olathon", "Beta", "B"));
	EXPECT_EQ(p.count, 1);
	EXPECT_TRUE(log.has("ignoring zq:/usb/Alpha?serial=A support=1\n", LOG_ERR));
	// A model found in neither file keeps the default support type 0, so it is passed over by the
	// same test as a model that sets 1.
	EXPECT_TRUE(log.has("ignoring zq:/usb/Gamma?serial=G support=0\n", LOG_ERR));
	EXPECT_TRUE(log.has("no Gamma attributes found in " + installation().models_path() + "\n"));
}

TEST_F(Probe, ModelOnlyInUnreleasedIsListed)
{
	installation().unreleased("[Delta]\nsupport-type=2\n");
	fakeusb::add_device(printer(1, "Delta", "D"));
	EXPECT_EQ(probe().count, 1);
}

// A printer whose one interface has two settings of the printer class 7, so a search through the
// settings meets it twice.
fakeusb::device two_printer_settings(uint8_t addr, std::string_view product)
{
	auto d = printer(addr, product, "S");
	d.configs[0].interfaces[0].altsettings.push_back(fakeusb::make_altsetting(7, 1, 3));
	return d;
}

TEST_F(Probe, TwoPrinterSettingsOfASupportedModelListOnce)
{
	supported({"Alpha"});
	fakeusb::add_device(two_printer_settings(1, "Alpha"));
	auto p = probe();
	// The first setting that yields a line ends the work on this device; otherwise the printer
	// would be listed twice.
	EXPECT_EQ(p.count, 1);
	EXPECT_EQ(p.text, line("zq:/usb/Alpha?serial=S", "Alpha", "S", "Zembrik-Olathon", "Alpha", "S"));
}

TEST_F(Probe, TwoPrinterSettingsOfAnUnsupportedModelAreTriedTwice)
{
	supported({"Other"});
	fakeusb::add_device(two_printer_settings(1, "Alpha"));
	LogCapture log;
	auto p = probe();
	EXPECT_EQ(p.count, 0);
	EXPECT_EQ(p.bytes, 0);
	EXPECT_EQ(p.text, "");
	// A refused model does not end the search through the device, so the second setting repeats
	// the lookup and its message.
	EXPECT_EQ(log.count("ignoring zq:/usb/Alpha?serial=S support=0\n", LOG_ERR), 2);
}

// Each device fails one condition of the search: vendor, product id, presence of a configuration,
// or printer class. The rest of each is a valid, supported printer, so no other cause can hide a
// lost check.
TEST_F(Probe, DevicesThatAreNotCandidates)
{
	supported({"Alpha"});
	auto other = printer(1, "Alpha", "A");
	other.vendor = OTHER_VENDOR;
	auto no_product_id = printer(2, "Alpha", "B");
	no_product_id.product = 0;
	auto no_config = printer(3, "Alpha", "C");
	no_config.configs.clear();
	auto vendor_class = printer(4, "Alpha", "D");
	vendor_class.configs[0].interfaces[0].altsettings[0].cls = 0xff;
	for (auto &d : {other, no_product_id, no_config, vendor_class})
		fakeusb::add_device(d);
	auto p = probe();
	EXPECT_EQ(p.count, 0);
	// Reading the strings of an opened device would leave control requests in the log.
	EXPECT_TRUE(fakeusb::control_log().empty()) << "none of them is opened";
}

TEST_F(Probe, PrinterSettingInALaterInterfaceOrConfiguration)
{
	supported({"Alpha", "Beta"});
	auto d = printer(1, "Alpha", "A");
	// The new interface goes in front, so index 0 on the next line is the empty one and the
	// printer has moved to index 1.
	d.configs[0].interfaces.insert(d.configs[0].interfaces.begin(), fakeusb::interface{});
	d.configs[0].interfaces[0].altsettings.push_back(fakeusb::make_altsetting(0xff, 0, 0));
	fakeusb::add_device(d);
	auto e = printer(2, "Beta", "B");
	// The configuration that cannot be read comes first. Its error must lead on to the next
	// configuration, not end the search of the device.
	fakeusb::config unreadable;
	unreadable.read_error = LIBUSB_ERROR_IO;
	unreadable.interfaces = e.configs[0].interfaces;
	e.configs.insert(e.configs.begin(), unreadable);
	fakeusb::add_device(e);
	EXPECT_EQ(probe().count, 2);
}

TEST_F(Probe, DeviceThatCannotBeOpenedIsPassedOver)
{
	supported({"Alpha"});
	auto locked = two_printer_settings(1, "Alpha");
	locked.open_error = LIBUSB_ERROR_ACCESS;
	fakeusb::add_device(locked);
	fakeusb::add_device(printer(2, "Alpha", "B"));
	LogCapture log;
	auto p = probe();
	EXPECT_EQ(p.count, 1);
	// A failed open does not finish the device either: it is tried once for each of the two
	// settings, and the next device is still listed.
	EXPECT_EQ(log.count("Invalid usb_open: Permission denied\n", LOG_ERR), 2);
}

TEST_F(Probe, EmptyProductIsPassedOver)
{
	supported({"Alpha"});
	fakeusb::add_device(two_printer_settings(1, ""));
	fakeusb::add_device(printer(2, "   ", "B"));
	LogCapture log;
	EXPECT_EQ(probe().count, 0);
	EXPECT_EQ(log.lines().size(), 1u) << "no lookup, no message: only the trace line";
	// Counts reads of the product string: in a descriptor request the high byte 3 means a string
	// and the low byte is its index, here 2. An empty name ends the work on the device, so even
	// the one with two settings is read once.
	auto opened = 0;
	for (auto &rec : fakeusb::control_log())
		opened += rec.setup.value == 0x0302;
	EXPECT_EQ(opened, 2) << "each device tried once";
}

TEST_F(Probe, BlankAndEmptySerials)
{
	supported({"Alpha"});
	fakeusb::add_device(printer(1, "Alpha", "   "));
	fakeusb::add_device(printer(2, "Alpha", ""));
	auto p = probe();
	// Both serials become "0" in the URI, which makes the two URIs equal. Only the text after
	// "SN:" keeps the difference between blanks and nothing.
	EXPECT_EQ(p.text,
		  line("zq:/usb/Alpha?serial=0", "Alpha", "0", "Zembrik-Olathon", "Alpha", "   ") +
		  line("zq:/usb/Alpha?serial=0", "Alpha", "0", "Zembrik-Olathon", "Alpha", ""));
}

TEST_F(Probe, EachDeviceStartsFromEmptyStrings)
{
	supported({"Alpha", "Beta"});
	fakeusb::add_device(printer(1, "Alpha", "SN-A", "Maker A"));
	// Manufacturer and serial of this device both fail. If the strings were not cleared between
	// devices, its line would show "Maker A" and "SN-A" from the one before.
	auto b = printer(2, "Beta", "SN-B", "Maker B");
	b.strings[1].error = LIBUSB_ERROR_TIMEOUT; // manufacturer
	// Four bytes long as it claims, but with type 7 where a string descriptor has 3.
	b.strings[3] = fakeusb::raw({4, 7, 'x', 0}); // serial: wrong tag
	fakeusb::add_device(b);
	auto c = printer(3, "Alpha", "SN-C");
	c.strings[2].error = LIBUSB_ERROR_PIPE; // product
	fakeusb::add_device(c);
	LogCapture log;
	auto p = probe();
	// Only the product is needed for a line: the second device is listed with empty fields, and
	// the third, whose product fails, is not.
	EXPECT_EQ(p.count, 2);
	EXPECT_EQ(p.text,
		  line("zq:/usb/Alpha?serial=SN-A", "Alpha", "SN-A", "Maker A", "Alpha", "SN-A") +
		  line("zq:/usb/Beta?serial=0", "Beta", "0", "", "Beta", ""));
	EXPECT_TRUE(log.has("invalid manufacturer string ret=-7\n", LOG_ERR));
	EXPECT_TRUE(log.has("invalid get_string_descriptor tag act=7 exp=3\n", LOG_ERR));
	EXPECT_TRUE(log.has("invalid serial id string ret=-5\n", LOG_ERR));
	EXPECT_TRUE(log.has("invalid product id string ret=-9\n", LOG_ERR));
}

TEST_F(Probe, MalformedProductDescriptors)
{
	supported({"Alpha", "A000"});
	auto zero = printer(1, "Alpha", "A");
	zero.strings[2].zero_replies = 5;
	auto non_latin = printer(2, "A", "B");
	non_latin.strings[2] = fakeusb::units({'A', 0x4E2D, 0x4E2D, 0x0100});
	auto latin = printer(3, "A", "C");
	latin.strings[2] = fakeusb::units({'A', 0x4E2D, 0x4E2D, 0x00E9});
	for (auto &d : {zero, non_latin, latin})
		fakeusb::add_device(d);
	LogCapture log;
	auto p = probe();
	EXPECT_EQ(log.count("get_string_descriptor zero result, retrying..."), 5);
	EXPECT_TRUE(log.has("invalid product id string ret=-5\n"));
	EXPECT_TRUE(log.has("ignoring zq:/usb/A00%E9?serial=C support=0\n"));
	EXPECT_EQ(p.text, line("zq:/usb/A000?serial=B", "A000", "B", "Zembrik-Olathon", "A000", "B"));
}

// Quotes that are not escaped with a backslash: the field delimiters.
int bare_quotes(const std::string &s)
{
	int n = 0;
	for (size_t i = 0; i < s.size(); i++) {
		// Skips the character behind a backslash as well. In \\" the second backslash is skipped
		// and the quote counts as bare; in \" it does not.
		if (s[i] == '\\')
			i++;
		else if (s[i] == '"')
			n++;
	}
	return n;
}

TEST_F(Probe, QuotesBackslashesAndControlCharactersCannotBreakTheLine)
{
	supported({"zq_Alpha_9"});
	// the model stops at ";": the rest of the product string is free text
	fakeusb::add_device(printer(1, "zq Alpha 9;\n\"x\" \\ \x7f\tend", "S\"1\\\r",
				    "Maker\n\"Q\"\\"));
	auto p = probe();
	EXPECT_EQ(p.count, 1);
	const std::string serial = "S\\\"1\\\\ ";
	const std::string product = "zq Alpha 9; \\\"x\\\" \\\\   end";
	// The URI field takes no backslashes: its serial is escaped as a URI.
	EXPECT_EQ(p.text, line("zq:/usb/zq_Alpha_9?serial=S%221%5C%0D", "Alpha 9; \\\"x\\\" \\\\   end",
			       serial, "Maker \\\"Q\\\"\\\\", product, serial));
	EXPECT_EQ(std::count(p.text.begin(), p.text.end(), '\n'), 1) << "one line";
	EXPECT_EQ(bare_quotes(p.text), 6) << "three fields, each quoted once";
	EXPECT_EQ(p.bytes, (int)p.text.size());
}

// A control character of the model is escaped in the URI field (and its
// lookup finds the model as the device has it), a blank in the quoted
// ones: the line never splits in two.
TEST_F(Probe, ControlCharacterOfTheModelStaysInItsLine)
{
	supported({"Z\tQ\x01"});
	fakeusb::add_device(printer(1, "Z\tQ\x01", "S"));
	auto p = probe();
	EXPECT_EQ(p.count, 1);
	EXPECT_EQ(p.text, line("zq:/usb/Z%09Q%01?serial=S", "Z Q ", "S", "Zembrik-Olathon", "Z Q ", "S"));
}

TEST_F(Probe, FullBufferIsCutAndNeverOverrun)
{
	std::vector<std::string> lines;
	supported({"Alpha"});
	for (int i = 0; i < 20; i++) {
		// Numbers from 10 to 29 keep each serial at four characters, so the lines all have the
		// length L.
		std::string sn = "SN" + std::to_string(10 + i);
		fakeusb::add_device(printer((uint8_t)(i + 1), "Alpha", sn));
		lines.push_back(line("zq:/usb/Alpha?serial=" + sn, "Alpha", sn, "Zembrik-Olathon", "Alpha", sn));
	}
	const int L = (int)lines[0].size();
	std::string all;
	for (auto &l : lines)
		all += l;

	const int size = 13 * L + 5; // 13 lines and 4 characters of the 14th
	auto p = probe(size);
	EXPECT_EQ(p.text, all.substr(0, size - 1));
	EXPECT_EQ(p.bytes, 20 * L) << "whole lines are counted, as snprintf counts";
	EXPECT_EQ(p.count, 20);

	// Exactly 13 lines and the NUL: the last line must not lose its line end.
	auto exact = probe(13 * L + 1);
	EXPECT_EQ(exact.text, all.substr(0, 13 * L));
	EXPECT_EQ(exact.bytes, 20 * L);

	// Room for the NUL alone. The text is empty, yet the devices are still counted.
	auto tiny = probe(1);
	EXPECT_EQ(tiny.text, "");
	EXPECT_EQ(tiny.count, 20);
}

TEST_F(Probe, NoDevicesNoLines)
{
	LogCapture log;
	EXPECT_EQ(probe().bytes, 0);
	fakeusb::add_device(printer(1, "Alpha", "A"));
	fakeusb::set_list_error(LIBUSB_ERROR_NO_MEM);
	EXPECT_EQ(probe().bytes, 0);
	// Cleared first, so that the failing start of libusb is the only cause of the next empty list.
	fakeusb::set_list_error(0);
	fakeusb::set_init_error(LIBUSB_ERROR_OTHER);
	EXPECT_EQ(probe().bytes, 0);
	// One for each of the three calls. Neither libusb error is logged or reported to the caller,
	// so they look the same as an empty bus.
	EXPECT_EQ(log.lines().size(), 3u) << "only the trace lines";
}

TEST_F(Probe, ProbeBusOneRunsItOtherBusesDoNot)
{
	supported({"Alpha"});
	fakeusb::add_device(printer(1, "Alpha", "A"));
	char buf[1024];
	int count = 0, bytes = 0;
	EXPECT_EQ(zqmux_probe_devices(ZQMUX_PROBE_BUS_USB, buf, sizeof(buf), &count, &bytes), ZQMUX_OK);
	EXPECT_EQ(count, 1);
	EXPECT_GT(bytes, 0);
	// A bus without USB succeeds with nothing found, and must overwrite the count and bytes left
	// by the call before.
	EXPECT_EQ(zqmux_probe_devices(2, buf, sizeof(buf), &count, &bytes), ZQMUX_OK);
	EXPECT_EQ(count, 0);
	EXPECT_EQ(bytes, 0);
}

} // namespace
