// Device serials of every kind through the three USB URI makers, the
// probe listing and the device open, over fakeusb: each gives one URI
// text, whichever way it was made, and that URI opens its own device.
#include <gtest/gtest.h>

#include <sstream>

#include "models_fixture.h"
#include "transport_fixture.h"

namespace {

struct SerialCase {
	const char *name;
	std::string raw;     // the serial string the device reports
	std::string serial;  // the device's serial as the makers take it
	std::string encoded; // how the URI carries it
	std::string product = "ZQ Alpha 9";
	std::string model = "ZQ_Alpha_9";
};

const std::vector<SerialCase> &cases()
{
	static const std::vector<SerialCase> table{
		{"plain", "SN0001", "SN0001", "SN0001"},
		{"inner_blank", "SN B7 2", "SN B7 2", "SN%20B7%202"},
		{"outer_blanks", "  SN 9  ", "SN 9", "SN%209"},
		{"quote", "SN\"G5", "SN\"G5", "SN%22G5"},
		{"backslash", "SN\\5", "SN\\5", "SN%5C5"},
		{"percent", "SN%41", "SN%41", "SN%2541"},
		{"plus", "SN+1", "SN+1", "SN%2B1"},
		{"control", "SN\x01\t1", "SN\x01\t1", "SN%01%091"},
		{"above_7f", "SN\xE9", "SN\xE9", "SN%E9"},
		{"hash_angles_del", "A#<>\x7f", "A#<>\x7f", "A%23%3C%3E%7F"},
		{"empty", "", "0", "0", "ZQ Empty", "ZQ_Empty"},
		{"blanks_only", "   ", "0", "0", "ZQ Blank", "ZQ_Blank"},
	};
	return table;
}

// Same model, serials that a URI left unescaped would name instead:
// "SN%41" read as an escape, "SN+1" cut at "+".
const std::vector<std::string> decoys{"SNA", "SN"};

ModelsFixture &models()
{
	static ModelsFixture fx;
	static bool etc_set = (setenv("ETC", fx.etc().c_str(), 1), true);
	(void)etc_set;
	return fx;
}

std::string device_id_of(size_t i) { return "MFG:ZQ;MDL:case " + std::to_string(i) + ";"; }

class SerialUris : public usbtest::UsbTest, public ::testing::WithParamInterface<size_t> {
protected:
	void SetUp() override
	{
		usbtest::UsbTest::SetUp();
		models().models("[ZQ_Alpha_9]\nsupport-type=2\n[ZQ_Empty]\nsupport-type=2\n"
				"[ZQ_Blank]\nsupport-type=2\n");
		// The case's device first, then the decoys; alone of its kind,
		// since "-s 0" takes the first device whose serial is "0".
		const size_t i = GetParam();
		plug(cases()[i].product, cases()[i].raw, device_id_of(i), 1);
		uint8_t address = 2;
		for (auto &d : decoys)
			plug("ZQ Alpha 9", d, "MFG:ZQ;MDL:decoy " + d + ";", address++);
	}
	static void plug(const std::string &product, const std::string &serial,
			 const std::string &id, uint8_t address)
	{
		usbtest::sim_printer p(product, serial, id, 1, address);
		p.add(7, 1, 2);
		p.plug();
	}
	static std::vector<std::string> probe_lines()
	{
		std::vector<char> buf(16384);
		int count = 0, bytes = 0;
		EXPECT_EQ(zqmux_probe_devices(ZQMUX_PROBE_BUS_ANY, buf.data(), (int)buf.size(), &count,
					      &bytes),
			  ZQMUX_OK);
		std::vector<std::string> lines;
		std::istringstream in(std::string(buf.data()));
		for (std::string l; std::getline(in, l);)
			lines.push_back(l);
		return lines;
	}
};

TEST_P(SerialUris, EveryWayGivesOneUriThatOpensTheDevice)
{
	const size_t i = GetParam();
	const SerialCase &c = cases()[i];
	const std::string want = "zq:/usb/" + c.model + "?serial=" + c.encoded;

	char uri[256] = {};
	int bytes = -1;
	ASSERT_EQ(zqmux_make_usb_uri("1", "1", uri, sizeof(uri), &bytes),
		  ZQMUX_OK);
	EXPECT_EQ(std::string(uri), want) << "bus and address";
	EXPECT_EQ(bytes, (int)want.size());

	bytes = -1;
	ASSERT_EQ(zqmux_make_usb_serial_uri(c.serial.c_str(), uri, sizeof(uri), &bytes), ZQMUX_OK);
	EXPECT_EQ(std::string(uri), want) << "serial number";
	EXPECT_EQ(bytes, (int)want.size());

	// The reader takes the URI up to the first blank, with no escapes.
	auto lines = probe_lines();
	ASSERT_EQ(lines.size(), 1 + decoys.size());
	const std::string &line = lines[0];
	ASSERT_EQ(line.rfind("direct ", 0), 0u) << line;
	size_t end = line.find(' ', 7);
	EXPECT_EQ(line.substr(7, end - 7), want) << line;
	EXPECT_EQ(line.compare(end, 5, " \"ZQ "), 0) << line;

	ASSERT_EQ(open(want), ZQMUX_OK) << want;
	EXPECT_EQ(device_id(), device_id_of(i));
	close_device();
}

INSTANTIATE_TEST_SUITE_P(Table, SerialUris, ::testing::Range<size_t>(0, cases().size()),
			 [](const auto &info) { return std::string(cases()[info.param].name); });

// The escaped serial can triple: a URI within 255 characters still opens
// its device; a longer one is cut the same way by every maker, counted
// whole, and written nowhere beyond the buffer.
class LongSerials : public usbtest::UsbTest {};

TEST_F(LongSerials, AtTheLimitOpensBeyondItIsCutAlike)
{
	models().models("[ZQ_Alpha_9]\nsupport-type=2\n");
	const std::string fits = "A" + std::string(76, '"');  // 8+10+8+1+228 = 255
	const std::string over = "B" + std::string(124, ' ') + "C"; // 126: the most a string holds
	for (auto &s : {fits, over}) {
		usbtest::sim_printer p("ZQ Alpha 9", s, "MFG:ZQ;MDL:" + s.substr(0, 1) + ";", 1,
				       s == fits ? 1 : 2);
		p.add(7, 1, 2);
		p.plug();
	}
	auto make = [](const char *addr, const std::string &sn, std::string *by_bus,
		       std::string *by_serial) {
		std::string a(256 + 8, '#'), b(256 + 8, '#');
		int na = -1, nb = -1;
		EXPECT_EQ(zqmux_make_usb_uri("1", addr, a.data(), 256, &na), ZQMUX_OK);
		EXPECT_EQ(zqmux_make_usb_serial_uri(sn.c_str(), b.data(), 256, &nb), ZQMUX_OK);
		EXPECT_EQ(a.substr(256), std::string(8, '#'));
		EXPECT_EQ(b.substr(256), std::string(8, '#'));
		EXPECT_EQ(na, nb);
		*by_bus = a.c_str();
		*by_serial = b.c_str();
		return na;
	};

	std::string a, b;
	int n = make("1", fits, &a, &b);
	EXPECT_EQ(n, 255);
	std::string quotes;
	for (int k = 0; k < 76; k++)
		quotes += "%22";
	EXPECT_EQ(a, "zq:/usb/ZQ_Alpha_9?serial=A" + quotes);
	EXPECT_EQ(b, a);
	ASSERT_EQ(open(a), ZQMUX_OK);
	EXPECT_EQ(device_id(), "MFG:ZQ;MDL:A;");
	close_device();

	n = make("2", over, &a, &b);
	EXPECT_EQ(n, 26 + 1 + 124 * 3 + 1);
	EXPECT_EQ(a.size(), 255u);
	EXPECT_EQ(b, a);
	std::vector<char> buf(16384);
	int count = 0, bytes = 0;
	zqmux_probe_devices(ZQMUX_PROBE_BUS_ANY, buf.data(), (int)buf.size(), &count, &bytes);
	std::string listing(buf.data());
	EXPECT_NE(listing.find("direct " + a + " \"ZQ "), std::string::npos) << listing;
	EXPECT_EQ(open(a), ZQMUX_ERR_IO) << "a cut URI names no device";
}

} // namespace

// The escaped model can triple too: a URI within 255 characters opens
// its device; one that its model's escapes would make longer is refused
// by every maker and left out of the listing, never cut.
class LongModels : public usbtest::UsbTest {};

TEST_F(LongModels, EscapesThatDoNotFitAreRefused)
{
	const std::string fits = "Z" + std::string(79, '?');  // 8 + 238 + 8 + 1 = 255
	const std::string over = "Y" + std::string(80, '?');  // 258
	models().models("[" + fits + "]\nsupport-type=2\n[" + over + "]\nsupport-type=2\n");
	for (auto &m : {fits, over}) {
		usbtest::sim_printer p(m, m == fits ? "A" : "B", "MFG:ZQ;MDL:" + m.substr(0, 1) + ";",
				       1, m == fits ? 1 : 2);
		p.add(7, 1, 2);
		p.plug();
	}
	std::string escapes;
	for (int k = 0; k < 79; k++)
		escapes += "%3F";
	const std::string want = "zq:/usb/Z" + escapes + "?serial=A";
	ASSERT_EQ(want.size(), 255u);

	char uri[256];
	int n = -1;
	ASSERT_EQ(zqmux_make_usb_uri("1", "1", uri, sizeof(uri), &n), ZQMUX_OK);
	EXPECT_EQ(std::string(uri), want);
	EXPECT_EQ(n, 255);
	ASSERT_EQ(zqmux_make_usb_serial_uri("A", uri, sizeof(uri), &n), ZQMUX_OK);
	EXPECT_EQ(std::string(uri), want);
	ASSERT_EQ(open(want), ZQMUX_OK);
	EXPECT_EQ(device_id(), "MFG:ZQ;MDL:Z;");
	close_device();

	log.clear();
	memcpy(uri, "keep", 5);
	n = -1;
	EXPECT_EQ(zqmux_make_usb_uri("1", "2", uri, sizeof(uri), &n), ZQMUX_ERR_NO_DEVICE);
	EXPECT_STREQ(uri, "keep");
	EXPECT_EQ(n, 0);
	EXPECT_EQ(zqmux_make_usb_serial_uri("B", uri, sizeof(uri), &n), ZQMUX_ERR_NO_DEVICE);
	EXPECT_STREQ(uri, "keep");
	EXPECT_EQ(n, 0);
	EXPECT_EQ(log.count("invalid uri length=258 max=255\n"), 2);

	std::vector<char> buf(16384);
	int count = 0, bytes = 0;
	zqmux_probe_devices(ZQMUX_PROBE_BUS_ANY, buf.data(), (int)buf.size(), &count, &bytes);
	EXPECT_EQ(count, 1);
	EXPECT_EQ(std::string(buf.data()).rfind("direct " + want + " \"ZQ ", 0), 0u) << buf.data();
}
