// The USB device operations through the API over fakeusb: device choice,
// open failures, device ID and status, power-on, channel bookkeeping.
#include <future>
#include <thread>

#include "transport_fixture.h"

using namespace usbtest;

namespace {

class UsbDevice : public UsbTest {};

// ---- choosing the device ------------------------------------------------

TEST_F(UsbDevice, ModelMatchesWithoutCaseSerialExactly)
{
	// The first two printers differ only in the case of the serial, and the third shares the first
	// one's serial under another model. The MDL field of the device ID tells which of them was
	// opened.
	sim_printer a("ZQ Alpha 9", "SN100", "MFG:ZQ;MDL:first;");
	a.add(7, 1, 2);
	a.plug();
	sim_printer b("ZQ Alpha 9", "sn100", "MFG:ZQ;MDL:second;");
	b.add(7, 1, 2);
	b.plug();
	// The open below asks for zq_beta_2_pro: the slash becomes an underscore, and the two blanks
	// in a row shrink to a single one.
	sim_printer c("ZQ Beta/2  Pro", "SN100", "MFG:ZQ;MDL:third;");
	c.add(7, 1, 2);
	c.plug();

	// The makers' URIs name each device.
	EXPECT_EQ(made_serial_uri("sn100"), "zq:/usb/ZQ_Alpha_9?serial=sn100");
	ASSERT_EQ(open(made_serial_uri("sn100")), ZQMUX_OK);
	EXPECT_EQ(device_id(), "MFG:ZQ;MDL:second;");
	close_device();
	ASSERT_EQ(open(made_serial_uri("SN100")), ZQMUX_OK);
	EXPECT_EQ(device_id(), "MFG:ZQ;MDL:first;");
	close_device();

	// The model in any case; the serial exactly.
	ASSERT_EQ(open(usb_uri("zq_alpha_9", "sn100")), ZQMUX_OK);
	EXPECT_EQ(device_id(), "MFG:ZQ;MDL:second;");
	close_device();
	ASSERT_EQ(open(usb_uri("ZQ_ALPHA_9", "SN100")), ZQMUX_OK);
	EXPECT_EQ(device_id(), "MFG:ZQ;MDL:first;");
	close_device();

	// Blanks and slashes of the product string are the URI's underscores.
	ASSERT_EQ(open(usb_uri("zq_beta_2_pro", "SN100")), ZQMUX_OK);
	EXPECT_EQ(device_id(), "MFG:ZQ;MDL:third;");
	close_device();

	// Cleared so that the message looked for below can only come from the failing open.
	log.clear();
	EXPECT_EQ(open(usb_uri("ZQ_Alpha_9", "Sn100")), ZQMUX_ERR_IO);
	EXPECT_TRUE(log.has("unable to open zq:/usb/ZQ_Alpha_9?serial=Sn100\n", LOG_ERR));
}

TEST_F(UsbDevice, EmptySerialMatchesZero)
{
	// The last two arguments are the bus and address that made_uri uses below.
	sim_printer a("ZQ Alpha 9", "", "MFG:ZQ;MDL:A;", 2, 9);
	a.add(7, 1, 2);
	a.plug();
	EXPECT_EQ(made_uri(2, 9), "zq:/usb/ZQ_Alpha_9?serial=0");
	// A device with an empty serial goes by "0", so an empty serial in the URI does not find it,
	// while the URI built from its bus and address does.
	EXPECT_EQ(open(usb_uri("ZQ_Alpha_9", "")), ZQMUX_ERR_IO);
	ASSERT_EQ(open(made_uri(2, 9)), ZQMUX_OK);
}

TEST_F(UsbDevice, ProtocolThreeAloneNeverQualifies)
{
	sim_printer only3("ZQ Alpha 9", "SN1");
	only3.add(7, 1, 3);
	// A vendor-specific interface next to protocol 3 does not make the device qualify either.
	only3.add(0xff, 1, 1);
	only3.plug();
	EXPECT_EQ(open(usb_uri("ZQ_Alpha_9", "SN1")), ZQMUX_ERR_IO);
	EXPECT_TRUE(log.has("unable to open zq:/usb/ZQ_Alpha_9?serial=SN1\n"));

	// Protocol 1 in a later alternate setting and another configuration.
	sim_printer later("ZQ Alpha 9", "SN1");
	later.add(7, 1, 3);
	// The printer interface is placed where a scan of the first configuration, or of first
	// alternate settings alone, would miss it. The earlier printer is still plugged in with the
	// same model and serial, so the open must also pass over that one.
	later.dev.configs.emplace_back();
	fakeusb::interface in;
	in.altsettings.push_back(fakeusb::make_altsetting(0xff, 0xff, 0xff));
	in.altsettings.push_back(fakeusb::make_altsetting(7, 1, 1));
	later.dev.configs[1].interfaces.push_back(in);
	later.plug();
	EXPECT_EQ(open(usb_uri("ZQ_Alpha_9", "SN1")), ZQMUX_OK);
}

TEST_F(UsbDevice, OtherVendorsAndNullIdsAreSkipped)
{
	sim_printer other("ZQ Alpha 9", "SN1");
	other.dev.vendor = 0x1234;
	other.add(7, 1, 2);
	other.plug();
	sim_printer noproduct("ZQ Alpha 9", "SN1");
	// A product id of 0 rules the device out although its strings and its interface would match.
	noproduct.dev.product = 0;
	noproduct.add(7, 1, 2);
	noproduct.plug();
	EXPECT_EQ(open(usb_uri("ZQ_Alpha_9", "SN1")), ZQMUX_ERR_IO);
}

TEST_F(UsbDevice, NoDeviceReleasesListAndContext)
{
	EXPECT_EQ(open(usb_uri("ZQ_Alpha_9", "SN1")), ZQMUX_ERR_IO);
	// A failed open must give back whatever it took from the library; value-initialized counts
	// mean that no object is left alive.
	EXPECT_EQ(fakeusb::live(), fakeusb::live_counts{});

	// With a device present the search gets as far as comparing names, so this covers a longer way
	// out than the empty bus above.
	basic_printer("ZQ Beta", "SN1").plug(); // another model
	EXPECT_EQ(open(usb_uri("ZQ_Alpha_9", "SN1")), ZQMUX_ERR_IO);
	EXPECT_EQ(fakeusb::live(), fakeusb::live_counts{});

	// The context exists by the time the list fails, so it still has to be released.
	fakeusb::set_list_error(LIBUSB_ERROR_NO_MEM);
	EXPECT_EQ(open(usb_uri("ZQ_Alpha_9", "SN1")), ZQMUX_ERR_IO);
	EXPECT_EQ(fakeusb::live(), fakeusb::live_counts{});
}

TEST_F(UsbDevice, UnreadableStringsDoNotMatch)
{
	auto p = basic_printer();
	// Index 2 is the product string; without it there is no model to compare with the URI.
	p.dev.strings[2].error = LIBUSB_ERROR_IO;
	p.plug();
	EXPECT_EQ(open(usb_uri("ZQ_Alpha_9", "SN100")), ZQMUX_ERR_IO);
	EXPECT_EQ(log.count_prefix("invalid product id string ret="), 1);

	// Unplugs the first printer, so that the second is alone when its open error is tested.
	fakeusb::reset();
	auto q = basic_printer();
	q.dev.open_error = LIBUSB_ERROR_ACCESS;
	q.plug();
	log.clear();
	EXPECT_EQ(open(usb_uri("ZQ_Alpha_9", "SN100")), ZQMUX_ERR_IO);
	EXPECT_TRUE(log.has("invalid usb_open: Permission denied\n", LOG_ERR));
}

TEST_F(UsbDevice, NothingClaimableIsBusy)
{
	auto p = basic_printer();
	p.add(0xff, 1, 1);
	int id = p.plug();
	// The two interfaces fail in different ways: the first keeps its kernel driver because
	// detaching is refused, and the second has no driver but cannot be claimed. The open tries
	// both before it gives up.
	fakeusb::set_interface_knobs(id, 0, {.kernel_driver = true, .detach_error = LIBUSB_ERROR_ACCESS});
	fakeusb::set_interface_knobs(id, 1, {.claim_error = LIBUSB_ERROR_BUSY});
	// The device was found but could not be used, which is reported as busy; a device that is not
	// found gives ZQMUX_ERR_IO.
	EXPECT_EQ(open(usb_uri("ZQ_Alpha_9", "SN100")), ZQMUX_ERR_BUSY);
	EXPECT_TRUE(log.has("Active kernel driver on interface=0 ret=1\n", LOG_INFO));
	EXPECT_TRUE(log.has("Detaching kernel driver on interface=0 ret=-3\n", LOG_INFO));
	EXPECT_TRUE(log.has("could not remove kernel driver interface=0: Permission denied\n", LOG_ERR));
	// No claim error was set for this interface; with the driver still attached, its claim is
	// reported as busy all the same.
	EXPECT_TRUE(log.has("invalid claim_interface 7/1/2: Device or resource busy\n", LOG_INFO));
	EXPECT_TRUE(log.has("invalid claim_interface ff/1/1: Device or resource busy\n", LOG_INFO));
	EXPECT_FALSE(fakeusb::is_claimed(id, 0));
}

TEST_F(UsbDevice, KernelDriverIsDetachedThenClaimed)
{
	auto p = basic_printer();
	int id = p.plug();
	fakeusb::set_interface_knobs(id, 0, {.kernel_driver = true});
	ASSERT_EQ(open(usb_uri("ZQ_Alpha_9", "SN100")), ZQMUX_OK);
	EXPECT_TRUE(log.has("Detaching kernel driver on interface=0 ret=0\n", LOG_INFO));
	EXPECT_TRUE(log.has("claimed 7/1/2 interface\n", LOG_INFO));
	EXPECT_TRUE(log.has("released 7/1/2 interface\n", LOG_INFO));
	// The order matters: the driver must be gone before the claim, and an alternate setting can
	// only be chosen on a claimed interface. The release is already there while the device is
	// still open, because a raw mode open claims the interface just long enough to read the ID.
	EXPECT_EQ(fakeusb::io_log(id),
		  (std::vector<std::string>{"detach 0", "claim 0", "alt 0 0", "release 0"}));
}

// ---- the device ID ---------------------------------------------------------

TEST_F(UsbDevice, DeviceIdLengthRules)
{
	struct Case {
		const char *name;
		// The reply starts with a big-endian length that counts its own two bytes, followed by the
		// text.
		std::vector<uint8_t> reply;
		int length;
		std::string text;
	};
	// 1024 bytes is the most the request asks for. The length 0x0400 says exactly that, and the
	// variant below claims 0xffff.
	std::vector<uint8_t> big(1024, 'x');
	big[0] = 0x04;
	big[1] = 0x00;
	std::vector<uint8_t> bigger = big;
	bigger[0] = 0xff;
	bigger[1] = 0xff;
	// Normally the text is the length less 2, as 3 gives 1, but lengths of 1 and 2 are taken as
	// they are. A full reply yields 1021 characters, which is 1024 less the two length bytes and
	// one more. A length of 8 with only two characters sent yields 6, the rest read as NULs and
	// not as text left over from the case before.
	const Case cases[] = {
		{"exact", fakeusb::ieee1284_id("MFG:ZQ;MDL:A;"), 13, "MFG:ZQ;MDL:A;"},
		{"0x0400", big, 1021, std::string(1021, 'x')},
		{"0xffff", bigger, 1021, std::string(1021, 'x')},
		{"two", {0x00, 0x02, 'M', 'F', 'G'}, 2, "MF"},
		{"one", {0x00, 0x01, 'M', 'F', 'G'}, 1, "M"},
		{"three", {0x00, 0x03, 'M', 'F', 'G'}, 1, "M"},
		{"longer than sent", {0x00, 0x08, 'M', 'F'}, 6, std::string("MF\0\0\0\0", 6)},
	};
	auto p = basic_printer();
	p.plug();
	ASSERT_EQ(open(usb_uri("ZQ_Alpha_9", "SN100")), ZQMUX_OK);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The device stays open while its reply is swapped, which works because raw mode asks for
		// the ID on every call.
		p.ctl->device_id_reply = c.reply;
		log.clear();
		// Larger than the longest ID, so the buffer size never does the cutting here.
		char buf[1100];
		int n = -1;
		ASSERT_EQ(zqmux_get_device_id(dd_, buf, sizeof(buf), &n), ZQMUX_OK);
		EXPECT_EQ(n, c.length);
		// Built from the length and not as a C string, so the NULs inside the text are compared
		// too.
		EXPECT_EQ(std::string(buf, n), c.text);
		EXPECT_TRUE(log.has("read actual device_id successfully fd=1 len=" +
				    std::to_string(c.length) + "\n", LOG_INFO));
	}

	// A length of 0 is an empty ID: busy, nothing copied.
	p.ctl->device_id_reply = {0, 0, 'M'};
	// The mark in the first byte must survive, whereas the count must change from -1 to 0.
	char buf[8] = {'?'};
	int n = -1;
	EXPECT_EQ(zqmux_get_device_id(dd_, buf, sizeof(buf), &n), ZQMUX_ERR_BUSY);
	EXPECT_EQ(n, 0);
	EXPECT_EQ(buf[0], '?');
}

TEST_F(UsbDevice, DeviceIdRequestCarriesConfigAndInterface)
{
	sim_printer p("ZQ Alpha 9", "SN100");
	p.add(0xff, 0xcc, 0x33); // no kind
	p.add(7, 1, 2);
	p.plug();
	ASSERT_EQ(open(usb_uri("ZQ_Alpha_9", "SN100")), ZQMUX_OK);
	// 0xA1 with request 0 is the printer class request for the device ID; a single one is sent
	// during the open.
	auto ids = requests(0xA1, 0);
	ASSERT_EQ(ids.size(), 1u);
	EXPECT_EQ(ids[0].setup.value, 0);
	// The index is the position of the interface: 1, since an interface without a kind comes
	// first.
	EXPECT_EQ(ids[0].setup.index, 1);
	EXPECT_EQ(ids[0].setup.length, 1024);
	EXPECT_EQ(ids[0].setup.timeout_ms, 5000u);
}

TEST_F(UsbDevice, EmptyIdAtOpenIsIoAndFailedRefreshKeepsCache)
{
	auto p = basic_printer();
	// The ID is read as part of the open, so a failing request makes the open fail.
	p.ctl->device_id_error = LIBUSB_ERROR_PIPE;
	p.plug();
	EXPECT_EQ(open(usb_uri("ZQ_Alpha_9", "SN100")), ZQMUX_ERR_IO);
	EXPECT_TRUE(log.has("invalid deviceid ret=-9: Broken pipe\n", LOG_ERR));

	p.ctl->device_id_error = 0;
	ASSERT_EQ(open(usb_uri("ZQ_Alpha_9", "SN100"), ZQMUX_IO_MODE_UNI), ZQMUX_OK);
	// From here on the device would refuse the request, so a correct answer can only come from the
	// copy made at open.
	p.ctl->device_id_error = LIBUSB_ERROR_PIPE;
	// The uni io mode answers from the ID read at open, untouched.
	EXPECT_EQ(device_id(), "MFG:ZQ;MDL:Alpha 9;CMD:PCL,PJL;");
}

TEST_F(UsbDevice, SmallBufferGetsExactlyItsSize)
{
	auto p = basic_printer();
	p.plug();
	ASSERT_EQ(open(usb_uri("ZQ_Alpha_9", "SN100")), ZQMUX_OK);
	char buf[12];
	memset(buf, '#', sizeof(buf));
	int n = -1;
	ASSERT_EQ(zqmux_get_device_id(dd_, buf, 5, &n), ZQMUX_OK);
	// The count is the full length of the ID, 31, although only five bytes were copied.
	EXPECT_EQ(n, 31);
	// All five bytes are text and no NUL is added, as the untouched '#' shows. A cut ID must
	// therefore not be handled as a C string.
	EXPECT_EQ(std::string(buf, 6), "MFG:Z#");
}

TEST_F(UsbDevice, UniAndBridgeModesAnswerFromCache)
{
	for (int mode : {ZQMUX_IO_MODE_UNI, ZQMUX_IO_MODE_DOT4_BRIDGE}) {
		SCOPED_TRACE(mode);
		// Each mode starts with a fresh bus, so the changed ID of the previous round cannot show
		// up.
		fakeusb::reset();
		auto p = basic_printer();
		p.plug();
		ASSERT_EQ(open(usb_uri("ZQ_Alpha_9", "SN100"), mode), ZQMUX_OK);
		// Changed after the open: the old ID in the answer proves that the cached copy is used.
		p.ctl->device_id_reply = fakeusb::ieee1284_id("MFG:ZQ;MDL:changed;");
		size_t before = fakeusb::control_log().size();
		EXPECT_EQ(device_id(), "MFG:ZQ;MDL:Alpha 9;CMD:PCL,PJL;");
		unsigned status = 0;
		EXPECT_EQ(zqmux_get_device_status(dd_, &status), ZQMUX_ERR_BUSY);
		// The status is stored even though the call reports busy; 8 is also what raw mode gives
		// for an empty answer.
		EXPECT_EQ(status, 8u);
		// An equal count shows that neither call sent a request to the device.
		EXPECT_EQ(fakeusb::control_log().size(), before);
		close_device();
	}
}

TEST_F(UsbDevice, RawModeReadsIdAndStatusAfresh)
{
	auto p = basic_printer();
	int id = p.plug();
	ASSERT_EQ(open(usb_uri("ZQ_Alpha_9", "SN100")), ZQMUX_OK);
	p.ctl->device_id_reply = fakeusb::ieee1284_id("MFG:ZQ;MDL:changed;");
	EXPECT_EQ(device_id(), "MFG:ZQ;MDL:changed;");
	p.ctl->port_status = {0x5a};
	unsigned status = 0;
	EXPECT_EQ(zqmux_get_device_status(dd_, &status), ZQMUX_OK);
	// The byte from the device is passed on unchanged.
	EXPECT_EQ(status, 0x5au);
	EXPECT_TRUE(log.has("read actual device_status successfully fd=1\n", LOG_INFO));
	EXPECT_FALSE(fakeusb::is_claimed(id, 0)); // claimed briefly, released

	// No byte in the answer: no fault is reported.
	p.ctl->port_status = {};
	EXPECT_EQ(zqmux_get_device_status(dd_, &status), ZQMUX_OK);
	EXPECT_EQ(status, 8u);

	p.ctl->port_status_error = LIBUSB_ERROR_TIMEOUT;
	// A failed request is busy, unlike an empty answer, which counts as success.
	EXPECT_EQ(zqmux_get_device_status(dd_, &status), ZQMUX_ERR_BUSY);
	EXPECT_TRUE(log.has("invalid device_status: Connection timed out\n", LOG_ERR));
}

TEST_F(UsbDevice, IdAndStatusGoThroughLowestClaimedKind)
{
	// Kinds run against positions here, so choosing by lowest position would pick a different
	// interface than choosing by lowest kind.
	sim_printer p("ZQ Alpha 9", "SN100");
	p.add(0xff, 2, 1); // kind 4, position 0
	p.add(0xff, 1, 1); // kind 3, position 1
	p.add(7, 1, 2);    // kind 1, position 2
	int id = p.plug();
	ASSERT_EQ(open(usb_uri("ZQ_Alpha_9", "SN100")), ZQMUX_OK);

	// The higher kind is opened first, so the order of opening cannot explain the choice either.
	int soap = 0, ews = 0;
	ASSERT_EQ(channel("zq-soap-scan", &soap), ZQMUX_OK); // kind 4
	ASSERT_EQ(channel("zq-ews", &ews), ZQMUX_OK);        // kind 3
	size_t before = fakeusb::control_log().size();
	// The returned text does not matter here; the call is made for the request it sends.
	device_id();
	unsigned status;
	EXPECT_EQ(zqmux_get_device_status(dd_, &status), ZQMUX_OK);
	auto log2 = fakeusb::control_log();
	// One request for the ID and one for the status, which the two checks below tell apart by
	// position.
	ASSERT_EQ(log2.size(), before + 2);
	EXPECT_EQ(log2[before].setup.index, 1);     // kind 3's interface
	EXPECT_EQ(log2[before + 1].setup.index, 1);
	EXPECT_TRUE(fakeusb::is_claimed(id, 1));    // stays claimed
	EXPECT_FALSE(fakeusb::is_claimed(id, 2));   // kind 1 never claimed
	EXPECT_EQ(close_channel(ews), ZQMUX_OK);
	// Closing its only channel releases the interface, which leaves kind 4 as the lowest one
	// claimed.
	EXPECT_FALSE(fakeusb::is_claimed(id, 1));
	device_id();
	EXPECT_EQ(fakeusb::control_log().back().setup.index, 0); // kind 4 now
}

// ---- power-on --------------------------------------------------------------

struct OffCase {
	// Also the source of the test name, so names must stay different once other characters have
	// become underscores.
	const char *name;
	const char *id;
	bool off;
};

// The order of the rules is LDL in CMD, which means on, then the S field, then VSTATUS. S starts
// with two hex digits of version; two power digits follow at offset 14 counted from the version,
// at 16 for version 3 and at 20 for version 4, and 03 means off. For "03000000000000000300" offset
// 16 holds 03, so the device is off. Missing digits mean on. VSTATUS markers are searched from
// that key to the end of the ID, later fields included.
const OffCase off_cases[] = {
	{"plain", "MFG:ZQ;MDL:A;", false},
	{"LDL wins over S", "MFG:ZQ;CMD:LDL,PCL;S:0300000000000000030000;", false},
	{"LDL wins over VSTATUS", "MFG:ZQ;CMD:LDL;VSTATUS:PWDN;", false},
	{"S v0 off at 14", "MFG:ZQ;S:00000000000000030000;", true},
	{"S v1 off at 14", "MFG:ZQ;S:01xxxxxxxxxxxx03;", true},
	{"S v2 on at 14", "MFG:ZQ;S:02xxxxxxxxxxxx04;", false},
	{"S v3 off at 16", "MFG:ZQ;S:03000000000000000300;", true},
	{"S v3 digits at 14 only", "MFG:ZQ;S:0300000000000003AB00;", false},
	{"S v4 off at 20", "MFG:ZQ;S:040000000000000000000300;", true},
	{"S v4 at 16 is not it", "MFG:ZQ;S:040000000000000003000000;", false},
	{"S v5 reads 14", "MFG:ZQ;S:05000000000000030000;", true},
	{"S lower-case hex version", "MFG:ZQ;S:0a000000000000030000;", true},
	{"S cut after version", "MFG:ZQ;S:03", false},
	{"S cut inside power digits", "MFG:ZQ;S:000000000000000", false},
	{"S cut after first power digit", "MFG:ZQ;S:000000000000003", false},
	{"S non-hex power digits count 0", "MFG:ZQ;S:00000000000000G3;", true},
	{"S decides, not VSTATUS", "MFG:ZQ;S:00000000000000000000;VSTATUS:PWDN;", false},
	{"VSTATUS PWDN", "MFG:ZQ;VSTATUS:$CB,PWDN;", true},
	{"VSTATUS OFFF", "MFG:ZQ;VSTATUS:OFFF;", true},
	{"VSTATUS $X", "MFG:ZQ;VSTATUS:$X;", true},
	{"VSTATUS marker in a later field", "MFG:ZQ;VSTATUS:RDY;Z:PWDN;", true},
	{"marker before VSTATUS only", "MFG:ZQ;Z:PWDN;VSTATUS:RDY;", false},
	{"S key needs its semicolon", "MFG:ZQ S:00000000000000030000;", false},
};

class PowerRule : public ::testing::TestWithParam<OffCase> {};

TEST_P(PowerRule, DecidesFromTheIdAlone)
{
	// The maker plays no part in this function; the open checks it separately.
	EXPECT_EQ(device_id_says_off(GetParam().id), GetParam().off);
}

INSTANTIATE_TEST_SUITE_P(Ids, PowerRule, ::testing::ValuesIn(off_cases),
			 [](const auto &info) {
				 std::string n;
				 // Test names may hold only letters, digits and underscores. The cast keeps
				 // isalnum from getting a negative value.
				 for (const char *c = info.param.name; *c; c++)
					 n += isalnum((unsigned char)*c) ? *c : '_';
				 return n;
			 });

TEST(PowerRuleLog, UnknownVersionIsLogged)
{
	LogCapture log;
	// An unknown version is logged but still read like version 0, with the power digits at offset
	// 14.
	EXPECT_TRUE(device_id_says_off("MFG:ZQ;S:05000000000000030000;"));
	EXPECT_TRUE(log.has("unknown S-field version=5\n", LOG_ERR));
	// FF is logged as 255, and with no power digits after it the device counts as on.
	EXPECT_FALSE(device_id_says_off("MFG:ZQ;S:FF;"));
	EXPECT_TRUE(log.has("unknown S-field version=255\n", LOG_ERR));
}

TEST(PowerRuleBounds, NeverReadsPastTheId)
{
	// An ID that fills its record without a NUL: the rule stops at its end.
	std::vector<char> id(DEVICE_ID_SIZE, '0');
	const char head[] = "MFG:ZQ;S:03";
	// Puts the key at the very end, without the literal's NUL. Version 3 points to offset 16, but
	// the record ends right after the version digits, so the rule must answer on without looking
	// there.
	memcpy(id.data() + DEVICE_ID_SIZE - (sizeof(head) - 1), head, sizeof(head) - 1);
	EXPECT_FALSE(device_id_says_off(id.data()));
}

const unsigned char power_on_bytes[] = "\x1b%Puifp.power 1;udw.quit;\x1b%-12345X";

TEST_F(UsbDevice, DeviceThatIsOffIsPoweredOnAtOpen)
{
	// An S field of version 3 with 03 at offset 16, which the rule takes as off.
	sim_printer p("ZQ Alpha 9", "SN100", "MFG:ZQ;MDL:A;S:03000000000000000300;");
	p.add(7, 1, 2);
	p.plug();
	auto t0 = std::chrono::steady_clock::now();
	ASSERT_EQ(open(usb_uri("ZQ_Alpha_9", "SN100")), ZQMUX_OK);
	auto spent = std::chrono::steady_clock::now() - t0;
	// The comparison is exact, so the sequence must be sent once and nothing else with it. The
	// literal's own NUL would be byte 35 and is left out.
	EXPECT_EQ(p.ifs[0].sink->data(),
		  std::vector<uint8_t>(power_on_bytes, power_on_bytes + 34));
	// Only a lower bound is tested, so a slow machine cannot make this fail.
	EXPECT_GE(spent, std::chrono::milliseconds(1900)); // the pause
	EXPECT_EQ(log.count_prefix("bulk_write failed"), 0);
}

TEST_F(UsbDevice, DevicesOnOrOfOtherMakersAreLeftAlone)
{
	// Two separate reasons to send nothing: the first ID belongs to this maker, but LDL overrides
	// its S field; the second would count as off by the rule, but names another maker.
	for (const char *id : {"MFG:ZQ;MDL:A;CMD:LDL;S:03000000000000000300;",
			       "MFG:Other;MDL:A;VSTATUS:PWDN;"}) {
		SCOPED_TRACE(id);
		fakeusb::reset();
		sim_printer p("ZQ Alpha 9", "SN100", id);
		p.add(7, 1, 2);
		p.plug();
		ASSERT_EQ(open(usb_uri("ZQ_Alpha_9", "SN100")), ZQMUX_OK);
		EXPECT_EQ(p.ifs[0].sink->transfers(), 0);
		close_device();
	}
}

// ---- channels --------------------------------------------------------------

TEST_F(UsbDevice, SecondOpenOfAChannelIsBusy)
{
	auto p = basic_printer();
	p.plug();
	ASSERT_EQ(open(usb_uri("ZQ_Alpha_9", "SN100")), ZQMUX_OK);
	int cd = 0;
	ASSERT_EQ(channel("print", &cd), ZQMUX_OK);
	EXPECT_EQ(cd, 2);
	EXPECT_TRUE(log.has("new print channel=2 clientCnt=1 channelCnt=1\n", LOG_INFO));
	int again = -7;
	// Service names ignore case, so this asks for the channel that is already open. The preset -7
	// must survive, because a refused open leaves the descriptor alone.
	EXPECT_EQ(zqmux_channel_open(dd_, "PRINT", &again), ZQMUX_ERR_BUSY);
	EXPECT_EQ(again, -7);
	// The log uses the spelling of this call and names the process that holds the channel, which
	// here is the test itself.
	EXPECT_TRUE(log.has("PRINT channel=2 is busy, used by [" + std::to_string(getpid()) +
			    "], clientCnt=1 channelCnt=1\n", LOG_ERR));
	zqmux_dstat_record ds{};
	zqmux_dstat(dd_, &ds);
	// The refused open must not be counted, or the close below could not bring the counts back to
	// 0.
	EXPECT_EQ(ds.channelCnt, 1);
	EXPECT_EQ(close_channel(cd), ZQMUX_OK);
	EXPECT_TRUE(log.has("removed print channel=2 clientCnt=0 channelCnt=0\n", LOG_INFO));
}

TEST_F(UsbDevice, FailedKindOpenUndoesTheCounts)
{
	auto p = basic_printer();
	p.plug();
	ASSERT_EQ(open(usb_uri("ZQ_Alpha_9", "SN100")), ZQMUX_OK);
	int cd = -3;
	// The printer has no interface of the kind that this service needs. The counts go up before
	// that is found out and have to be taken back, which the "removed" line and channelCnt show.
	EXPECT_EQ(zqmux_channel_open(dd_, "zq-ews", &cd), ZQMUX_ERR_INVALID_SERVICE);
	EXPECT_EQ(cd, -3);
	EXPECT_TRUE(log.has("invalid zq-ews channel=18\n", LOG_ERR));
	EXPECT_TRUE(log.has("removed zq-ews channel=18 clientCnt=0 channelCnt=0\n", LOG_INFO));
	zqmux_dstat_record ds{};
	zqmux_dstat(dd_, &ds);
	EXPECT_EQ(ds.channelCnt, 0);
}

TEST_F(UsbDevice, PrinterInterfaceThatCannotBeClaimedIsBusy)
{
	auto p = basic_printer();
	int id = p.plug();
	ASSERT_EQ(open(usb_uri("ZQ_Alpha_9", "SN100")), ZQMUX_OK);
	// Set only after the open, because the open itself has to claim this interface to read the ID.
	fakeusb::set_interface_knobs(id, 0, {.claim_error = LIBUSB_ERROR_BUSY});
	int cd;
	// An interface that exists but cannot be claimed is busy, while a missing one is an invalid
	// service.
	EXPECT_EQ(zqmux_channel_open(dd_, "print", &cd), ZQMUX_ERR_BUSY);
}

TEST_F(UsbDevice, MultiplexedServiceInRawModeIsRefused)
{
	auto p = basic_printer();
	p.plug();
	ASSERT_EQ(open(usb_uri("ZQ_Alpha_9", "SN100")), ZQMUX_OK);
	int cd;
	// This service needs a multiplexing mode such as MLC or DOT4, so raw mode refuses it whatever
	// interfaces the device has.
	EXPECT_EQ(zqmux_channel_open(dd_, "zq-scan", &cd), ZQMUX_ERR_INVALID_STATE);
}

TEST_F(UsbDevice, KindChoiceByChannelAndIoMode)
{
	// The operation tables are compared by address. Channels 18 and 25 get the raw table even in a
	// multiplexing mode.
	EXPECT_EQ(usb_channel_kind(18, ZQMUX_IO_MODE_DOT4), &raw_channel_ops);
	EXPECT_EQ(usb_channel_kind(25, ZQMUX_IO_MODE_MLC), &raw_channel_ops);
	EXPECT_EQ(usb_channel_kind(2, ZQMUX_IO_MODE_UNI), &printer_channel_ops);
	EXPECT_EQ(usb_channel_kind(2, ZQMUX_IO_MODE_RAW), &printer_channel_ops);
	// Channel 2 uses the printer table in uni and raw mode; in the other modes tried here it goes
	// elsewhere.
	EXPECT_NE(usb_channel_kind(2, ZQMUX_IO_MODE_DOT4), &printer_channel_ops);
	EXPECT_NE(usb_channel_kind(2, -1), &printer_channel_ops);
	EXPECT_EQ(usb_channel_kind(4, ZQMUX_IO_MODE_MLC), &mlc_channel_ops);
	EXPECT_EQ(usb_channel_kind(4, ZQMUX_IO_MODE_MLC_MISER), &mlc_channel_ops);
	EXPECT_EQ(usb_channel_kind(4, ZQMUX_IO_MODE_DOT4), &dot4_channel_ops);
	EXPECT_EQ(usb_channel_kind(4, ZQMUX_IO_MODE_DOT4_BRIDGE), &dot4_channel_ops);
	// Mode numbers outside the MLC pair fall through to dot4, even -1.
	EXPECT_EQ(usb_channel_kind(4, 8), &dot4_channel_ops);
	EXPECT_EQ(usb_channel_kind(4, -1), &dot4_channel_ops);
}

TEST_F(UsbDevice, ReadInUniModeFailsWithoutTheLock)
{
	auto p = basic_printer();
	p.plug();
	ASSERT_EQ(open(usb_uri("ZQ_Alpha_9", "SN100"), ZQMUX_IO_MODE_UNI), ZQMUX_OK);
	int cd;
	ASSERT_EQ(channel("print", &cd), ZQMUX_OK);
	pthread_mutex_t &m = dtab->device[1].mutex;
	// The test holds the lock of the device itself, so a read that tried to take it would hang
	// instead of returning its error.
	pthread_mutex_lock(&m);
	// The async policy forces a thread of its own; a deferred task would not run during the timed
	// wait.
	auto f = std::async(std::launch::async, [&] {
		char buf[4];
		int n = -1;
		int r = zqmux_channel_read(dd_, cd, buf, sizeof(buf), 1, &n);
		return r;
	});
	bool done = f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
	// Unlocked before the ASSERT: the future's destructor waits for the task, so leaving the test
	// with the lock held would hang if the read were blocked on it.
	pthread_mutex_unlock(&m);
	ASSERT_TRUE(done) << "the read waited for the device lock";
	EXPECT_EQ(f.get(), ZQMUX_ERR_INVALID_STATE);
	EXPECT_TRUE(log.has("invalid channel_read io_mode=0\n", LOG_ERR));
}

TEST_F(UsbDevice, LongServiceNameIsCutToTheField)
{
	auto p = basic_printer();
	p.plug();
	ASSERT_EQ(open(usb_uri("ZQ_Alpha_9", "SN100")), ZQMUX_OK);
	std::string name = "print" + std::string(400, 'x');
	int cd;
	// The 405-character name still opens the print channel, so the text after the known name does
	// not prevent the match.
	ASSERT_EQ(channel(name.c_str(), &cd), ZQMUX_OK);
	// 255 characters and the NUL are what remains in the record.
	EXPECT_EQ(strlen(dtab->device[1].channel[cd].service_name), 255u);
}

TEST_F(UsbDevice, CloseReleasesEveryClaimedInterface)
{
	sim_printer p("ZQ Alpha 9", "SN100");
	p.add(7, 1, 2);
	p.add(0xff, 1, 1);
	int id = p.plug();
	ASSERT_EQ(open(usb_uri("ZQ_Alpha_9", "SN100")), ZQMUX_OK);
	int a, b;
	ASSERT_EQ(zqmux_channel_open(dd_, "print", &a), ZQMUX_OK);
	ASSERT_EQ(zqmux_channel_open(dd_, "zq-ews", &b), ZQMUX_OK);
	EXPECT_TRUE(fakeusb::is_claimed(id, 0));
	EXPECT_TRUE(fakeusb::is_claimed(id, 1));
	close_device(); // channels left open: the close still releases all
	EXPECT_FALSE(fakeusb::is_claimed(id, 0));
	EXPECT_FALSE(fakeusb::is_claimed(id, 1));
	// The handle, list and context go as well, not just the claims.
	EXPECT_EQ(fakeusb::live(), fakeusb::live_counts{});
	// The cached ID is emptied, so nothing of this device is left for the next open of the slot.
	EXPECT_EQ(dtab->device[1].id[0], 0);
	// The records keep their clientCnt, as the API leaves them.
	dtab->device[1].channel[a].clientCnt = 0;
	dtab->device[1].channel[b].clientCnt = 0;
}

} // namespace
