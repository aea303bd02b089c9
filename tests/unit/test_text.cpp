// URI, device-ID, model/serial and service-name helpers.
#include <gtest/gtest.h>

#include <string>

#include "fake_transport.h"
#include "log_capture.h"

namespace {

using filler = int (*)(const char *, char *, int);

// One row of the table: fn reads in and fills a buffer of size bytes. The length of want is also
// the expected return value, so a helper that cuts its result returns the length stored, not the
// length needed: clean_serial given ten letters and size 8 returns 7.
struct TextCase {
	const char *name;
	filler fn;
	std::string in;
	int size;
	std::string want;
};

// Gives fn a buffer 8 bytes longer than the size it is told, so that an overrun lands in the '#'
// bytes and is reported instead of damaging other memory.
std::string run(filler fn, const std::string &in, int size, int *len)
{
	std::string buf(size + 8, '#'); // guard bytes beyond size
	*len = fn(in.c_str(), buf.data(), size);
	for (size_t i = size; i < buf.size(); i++)
		EXPECT_EQ(buf[i], '#') << "wrote past size";
	// Ends at the NUL that fn must write. Without one, the '#' filler would show up in the result.
	return std::string(buf.c_str());
}

class TextHelpers : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextHelpers, Fills)
{
	const auto &c = GetParam();
	int len = -1;
	std::string got = run(c.fn, c.in, c.size, &len);
	EXPECT_EQ(got, c.want) << c.name;
	EXPECT_EQ(len, (int)c.want.size()) << c.name;
}

// Longer than the 128 bytes its row allows, so 127 letters and the NUL are what fits.
const std::string long200(200, 'M');

// Some rows fix an order of steps. A serial ends at a raw '+' before escapes are decoded, so
// "SN%2B1+x" gives "SN+1", and decoding runs once, so "%2541" gives "%41". An escaped zero byte
// stays as text, since it would end the string. clean_serial limits its input by size too: of "
// ABCDEFGH" with size 8 it reads three blanks and five letters. The encoders stop before an escape
// that does not fit whole: "AB C" needs six bytes for "AB%20" and its NUL, so size 5 leaves "AB".
INSTANTIATE_TEST_SUITE_P(
	Cases, TextHelpers,
	::testing::Values(
		TextCase{"model runs", clean_model, "  Alpha 9/X;more text", 128, "Alpha_9_X"},
		TextCase{"model mixed run", clean_model, "A  / B", 128, "A_B"},
		TextCase{"model trailing _", clean_model, "Model_", 128, "Model"},
		TextCase{"model single _", clean_model, "_", 128, "_"},
		TextCase{"model leading /", clean_model, "/abc", 128, "_abc"},
		TextCase{"model empty", clean_model, "", 128, ""},
		TextCase{"model semicolon", clean_model, ";", 128, ""},
		TextCase{"model blanks", clean_model, "    ", 128, ""},
		TextCase{"model trailing run", clean_model, "Zq 100 / ", 128, "Zq_100"},
		TextCase{"model long", clean_model, long200, 128, std::string(127, 'M')},
		TextCase{"model size 1", clean_model, "abc", 1, ""},
		TextCase{"serial trim", clean_serial, "  ABC 123  ", 128, "ABC 123"},
		TextCase{"serial keeps ;/", clean_serial, "A;B/C", 128, "A;B/C"},
		TextCase{"serial input limit", clean_serial, "   ABCDEFGH", 8, "ABCDE"},
		TextCase{"serial out limit", clean_serial, "ABCDEFGHIJ", 8, "ABCDEFG"},
		TextCase{"serial blanks", clean_serial, "    ", 128, ""},
		TextCase{"uri model", model_from_uri, "zq:/usb/Alpha_9?serial=1", 128, "Alpha_9"},
		TextCase{"uri model no query", model_from_uri, "zq:/net/Beta", 128, "Beta"},
		TextCase{"uri model one /", model_from_uri, "zq:/usb", 128, ""},
		TextCase{"uri model inner /", model_from_uri, "zq:/usb/A/B?x", 128, "A/B"},
		TextCase{"uri model cut", model_from_uri, "zq:/usb/ABCDEFGH?x", 5, "ABCD"},
		TextCase{"uri model decoded", model_from_uri, "zq:/net/X%3Fip=B&?ip=A", 128, "X?ip=B&"},
		TextCase{"uri model escapes", model_from_uri, "zq:/usb/A%09%2541%e9%0A?serial=1", 128,
			 "A\t%41\xe9\n"},
		TextCase{"uri model pct kept", model_from_uri, "zq:/usb/A%4_%G1%00%?x", 128, "A%4_%G1%00%"},
		TextCase{"uri model only path", model_from_uri, "zq:/usb?serial=/A", 128, ""},
		TextCase{"uri model cut decoded", model_from_uri, "zq:/usb/%41%42%43?x", 3, "AB"},
		TextCase{"serial plus", serial_from_uri, "zq:/usb/M?serial=AB+CD", 128, "AB"},
		TextCase{"serial amp", serial_from_uri, "zq:/usb/M?serial=AB&x=1", 128, "AB&x=1"},
		TextCase{"serial caps", serial_from_uri, "zq:/usb/M?SERIAL=Q1", 128, "Q1"},
		TextCase{"serial none", serial_from_uri, "zq:/usb/M?ip=1", 128, ""},
		TextCase{"serial not in path", serial_from_uri, "zq:/usb/Mserial=X?serial=Y", 128, "Y"},
		TextCase{"serial no query", serial_from_uri, "zq:/usb/Mserial=X", 128, ""},
		TextCase{"serial whole key", serial_from_uri, "zq:/usb/M?xserial=A&serial=B", 128, "B"},
		TextCase{"serial after amp", serial_from_uri, "zq:/usb/M?a=1&Serial=Q", 128, "Q"},
		TextCase{"serial first key", serial_from_uri, "zq:/usb/M?serial=A&serial=B", 128, "A&serial=B"},
		TextCase{"serial esc blanks", serial_from_uri, "zq:/usb/M?serial=SN%20B7%202", 128, "SN B7 2"},
		TextCase{"serial esc plus", serial_from_uri, "zq:/usb/M?serial=SN%2B1+x", 128, "SN+1"},
		TextCase{"serial esc percent", serial_from_uri, "zq:/usb/M?serial=SN%2541", 128, "SN%41"},
		TextCase{"serial esc quote bs", serial_from_uri, "zq:/usb/M?serial=%22%5C", 128, "\"\\"},
		TextCase{"serial esc lower", serial_from_uri, "zq:/usb/M?serial=a%2fb%e9", 128, "a/b\xe9"},
		TextCase{"serial lone pct", serial_from_uri, "zq:/usb/M?serial=A%4", 128, "A%4"},
		TextCase{"serial pct end", serial_from_uri, "zq:/usb/M?serial=A%", 128, "A%"},
		TextCase{"serial pct nonhex", serial_from_uri, "zq:/usb/M?serial=A%G1%4g", 128, "A%G1%4g"},
		TextCase{"serial esc cut at plus", serial_from_uri, "zq:/usb/M?serial=A%2+B", 128, "A%2"},
		TextCase{"serial pct00 kept", serial_from_uri, "zq:/usb/M?serial=A%00B", 128, "A%00B"},
		TextCase{"serial esc size", serial_from_uri, "zq:/usb/M?serial=%41%42%43%44", 3, "AB"},
		TextCase{"enc plain", encode_uri_serial, "SN0001-a_b.c~!$&'()*,;=:@/?", 128,
			 "SN0001-a_b.c~!$&'()*,;=:@/?"},
		TextCase{"enc every kind", encode_uri_serial, "S B\t\"%\\+#<>\x7f\xe9\x01", 128,
			 "S%20B%09%22%25%5C%2B%23%3C%3E%7F%E9%01"},
		TextCase{"enc empty", encode_uri_serial, "", 128, ""},
		TextCase{"enc never cuts an escape", encode_uri_serial, "AB C", 5, "AB"},
		TextCase{"enc whole escape fits", encode_uri_serial, "AB C", 6, "AB%20"},
		TextCase{"enc size one", encode_uri_serial, "%", 1, ""},
		TextCase{"enc model plain", encode_uri_model, "Alpha_9-X.~!$&'()*,;=:@+", 128,
			 "Alpha_9-X.~!$&'()*,;=:@+"},
		TextCase{"enc model every kind", encode_uri_model, "A\t\"%\\#<>?\x7f\xe9\x01\n", 128,
			 "A%09%22%25%5C%23%3C%3E%3F%7F%E9%01%0A"},
		TextCase{"enc model never cuts", encode_uri_model, "AB?", 5, "AB"},
		TextCase{"addr ip", address_from_uri, "zq:/net/M?ip=10.0.0.5&port=2", 256, "10.0.0.5"},
		TextCase{"addr device wins", address_from_uri, "zq:/net/M?ip=1.1.1.1&device=2.2.2.2", 256, "2.2.2.2"},
		TextCase{"addr device empty", address_from_uri, "zq:/net/M?device=&ip=1.1.1.1", 256, ""},
		TextCase{"addr caps", address_from_uri, "zq:/net/M?IP=9.9.9.9", 256, "9.9.9.9"},
		TextCase{"addr none", address_from_uri, "zq:/net/M?port=2", 256, ""},
		TextCase{"addr not in path", address_from_uri, "zq:/net/X&ip=1.1.1.1?ip=2.2.2.2", 256, "2.2.2.2"},
		TextCase{"addr device not in path", address_from_uri, "zq:/net/device=1.1.1.1?ip=2.2.2.2", 256,
			 "2.2.2.2"},
		TextCase{"addr no query", address_from_uri, "zq:/net/M&ip=1.1.1.1", 256, ""},
		TextCase{"addr whole key", address_from_uri, "zq:/net/M?zip=1.1.1.1&ip=2.2.2.2", 256, "2.2.2.2"},
		TextCase{"addr device whole key", address_from_uri, "zq:/net/M?ip=1.1.1.1&xdevice=2.2.2.2", 256,
			 "1.1.1.1"},
		TextCase{"id model", model_from_device_id, "MFG:ZQ;MDL:Alpha 9;CLS:PRINTER;", 128, "Alpha_9"},
		TextCase{"id MODEL", model_from_device_id, "MFG:ZQ;MODEL:Beta/2;", 128, "Beta_2"},
		TextCase{"id MDL first", model_from_device_id, "MODEL:Beta;MDL:Alpha;", 128, "Alpha"},
		TextCase{"id lower mdl", model_from_device_id, "MFG:ZQ;mdl:Alpha;", 128, ""},
		TextCase{"id model end", model_from_device_id, "MDL:Gamma 3", 128, "Gamma_3"},
		TextCase{"raw model", raw_model_from_device_id, "MDL:Alpha 9/X;S:0", 128, "Alpha 9/X"},
		TextCase{"raw MODEL", raw_model_from_device_id, "MODEL: Z;", 128, " Z"},
		TextCase{"raw none", raw_model_from_device_id, "MFG:ZQ;", 128, ""}),
	[](const auto &info) {
		// GoogleTest takes only letters, digits and underscores in these names and wants them
		// unique, so other characters become underscores. Case is kept, which keeps "id model" and
		// "id MODEL" apart, but two names that differ only in punctuation would collide.
		std::string n = info.param.name;
		for (auto &ch : n)
			if (!isalnum((unsigned char)ch))
				ch = '_';
		return n;
	});

// The spine never waits on the network: a zc= host name is the network
// side's to look up (tests/net/test_mdns.cpp).
TEST(AddressFromUri, ZcIsLeftToTheNetworkSide)
{
	fake.reset();
	// The lookup would succeed if it were tried, so the empty result and the empty host list
	// together show that it was not.
	fake.mdns_answer = "192.168.7.9";
	char buf[256] = "junk";
	EXPECT_EQ(address_from_uri("zq:/net/M?zc=myhost&port=2", buf, sizeof(buf)), 0);
	EXPECT_STREQ(buf, "");
	EXPECT_TRUE(fake.mdns_hosts.empty());
}

TEST(AddressFromUri, IpPreferredOverZc)
{
	fake.reset();
	fake.mdns_answer = "1.2.3.4";
	char buf[256];
	// The zc= key stands first in the query, so ip= is chosen by kind and not by position.
	address_from_uri("zq:/net/M?zc=h&ip=5.6.7.8", buf, sizeof(buf));
	EXPECT_STREQ(buf, "5.6.7.8");
	EXPECT_TRUE(fake.mdns_hosts.empty());
}

// Parameters come from the query alone, by whole keys; the PML functions
// ask for "port=" in exact case.
TEST(UriParam, QueryOnlyWholeKeys)
{
	// The query starts at the first '?', so a second one is part of the value: "port=2?port=3"
	// gives "2?port=3". A key counts only right after that '?' or an '&', which rules out
	// "sport=2" and the "&port=2" inside a path, and empty parameters are skipped.
	struct {
		const char *uri, *key;
		// With exact case, a key in the wrong case is passed over and the search goes on, so
		// "PORT=3&port=2" gives "2".
		bool match_case;
		const char *want; // nullptr: absent
	} cases[] = {
		{"zq:/net/M?ip=1&port=2", "port=", false, "2"},
		{"zq:/net/M?ip=1&PORT=2", "port=", false, "2"},
		{"zq:/net/M?ip=1&PORT=2", "port=", true, nullptr},
		{"zq:/net/M?PORT=3&port=2", "port=", true, "2"},
		{"zq:/net/X&port=2?ip=1", "port=", false, nullptr},
		{"zq:/net/X&port=2?ip=1", "port=", true, nullptr},
		{"zq:/net/M?ip=1&sport=2", "port=", false, nullptr},
		{"zq:/net/M?port=2?port=3", "port=", false, "2?port=3"},
		{"zq:/net/M", "port=", false, nullptr},
		{"zq:/net/M?", "port=", false, nullptr},
		{"zq:/net/M?&&port=4", "port=", false, "4"},
	};
	for (auto &c : cases) {
		const char *got = uri_param(c.uri, c.key, c.match_case);
		if (!c.want)
			EXPECT_EQ(got, nullptr) << c.uri;
		else
			EXPECT_STREQ(got, c.want) << c.uri;
	}
}

TEST(IsVendorDevice, Cases)
{
	// The manufacturer field alone decides, so ZQ as a model does not count. Case is ignored and a
	// longer name that begins with ZQ is accepted, but "Zembrik" without its second half is not.
	struct {
		const char *id;
		int want;
	} cases[] = {
		{"MFG:zq;MDL:A;", 1},
		{"MFG:ZQX Imaging;MDL:A;", 1},
		{"MANUFACTURER:Vestra Inc;MDL:A;", 1},
		{"MFG:Zembrik-Olathon;", 1},
		{"MFG:Zembrik;", 0},
		{"MFG:Other;MANUFACTURER:ZQ;", 0}, // the short key wins
		{"MFG:Acme;", 0},
		{"MDL:ZQ;", 0},
		{"", 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(is_vendor_device(c.id), c.want) << c.id;
}

struct ServiceCase {
	const char *name;
	int io_mode;
	int result;
	// The expected channel, or -1 on failure: unlike a failed device open, a failed lookup does
	// write its output.
	int index;
};

TEST(ChannelIndexForService, Table)
{
	// Names match by their beginning, so "printer" gives the print channel, and order matters:
	// "zq-ews-ledm" must be tried before "zq-ews", which would otherwise take it and give 18
	// instead of 23. Likewise "zq-marvell-foo" falls to 25 only after the scan and fax names have
	// failed. Modes 0 and 1 refuse the remaining services, and that check comes before the one for
	// unknown names: "nothing" gives INVALID_STATE in mode 1 but INVALID_SERVICE in mode 2.
	const ServiceCase cases[] = {
		{"print", 1, ZQMUX_OK, 2},
		{"PRINT", 0, ZQMUX_OK, 2},
		{"printer", 2, ZQMUX_OK, 2},
		{"zq-ews-ledm", 1, ZQMUX_OK, 23},
		{"zq-ews", 1, ZQMUX_OK, 18},
		{"zq-ews2", 1, ZQMUX_OK, 18},
		{"zq-soap-scan", 0, ZQMUX_OK, 19},
		{"zq-soap-fax", 0, ZQMUX_OK, 20},
		{"zq-marvell-scan", 1, ZQMUX_OK, 21},
		{"zq-marvell-fax", 1, ZQMUX_OK, 22},
		{"zq-ledm-scan", 1, ZQMUX_OK, 24},
		{"zq-marvell-ews", 1, ZQMUX_OK, 25},
		{"zq-marvell-foo", 0, ZQMUX_OK, 25},
		{"zq-marvell-foo", 6, ZQMUX_OK, 25},
		{"zq-message", 2, ZQMUX_OK, 1},
		{"zq-scan", 2, ZQMUX_OK, 4},
		{"zq-scanner", 3, ZQMUX_OK, 4},
		{"zq-scan", 0, ZQMUX_ERR_INVALID_STATE, -1},
		{"zq-scan", 1, ZQMUX_ERR_INVALID_STATE, -1},
		{"zq-scan", -1, ZQMUX_OK, 4}, // unsigned: not uni or raw
		{"zq-fax-send", 7, ZQMUX_OK, 7},
		{"zq-card-access", 2, ZQMUX_OK, 17},
		{"zq-configuration-upload", 2, ZQMUX_OK, 14},
		{"zq-configuration-download", 2, ZQMUX_OK, 15},
		{"zq-devmgmt", 9, ZQMUX_OK, 44},
		{"zq-wificonfig", 2, ZQMUX_OK, 43},
		{"nothing", 2, ZQMUX_ERR_INVALID_SERVICE, -1},
		{"nothing", 1, ZQMUX_ERR_INVALID_STATE, -1},
		{"", 2, ZQMUX_ERR_INVALID_SERVICE, -1},
	};
	// The lookup needs no open device. Only uri, which the error lines quote, and io_mode are
	// filled in; the rest stays zero.
	static zqmux_device dev{};
	strcpy(dev.uri, "zq:/usb/M?serial=1");
	for (const auto &c : cases) {
		// A fresh capture for each case, or an earlier case's error line would fail the check that
		// a success logs nothing.
		LogCapture log;
		dev.io_mode = c.io_mode;
		// No channel has the number 99, so both outcomes must overwrite it.
		int index = 99;
		EXPECT_EQ(channel_index_for_service(&dev, c.name, &index), c.result)
			<< c.name << " mode " << c.io_mode;
		EXPECT_EQ(index, c.index) << c.name << " mode " << c.io_mode;
		// The message says "raw/uni" for mode 0 and mode 1 alike, so the same text is expected for
		// both.
		if (c.result == ZQMUX_ERR_INVALID_STATE)
			EXPECT_TRUE(log.has(std::string("invalid channel_open state, current io_mode=raw/uni service=") +
						c.name + " zq:/usb/M?serial=1\n",
					    LOG_ERR));
		else if (c.result == ZQMUX_ERR_INVALID_SERVICE)
			EXPECT_TRUE(log.has(std::string("invalid service=") + c.name +
						" zq:/usb/M?serial=1\n",
					    LOG_ERR));
		else
			EXPECT_TRUE(log.lines().empty());
	}
}

} // namespace
