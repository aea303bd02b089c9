// get_string_descriptor against well-formed and malformed devices.
#include <gtest/gtest.h>

#include <cerrno>

#include "musb.h"
#include "usb_fixture.h"

namespace {

// Opens the only simulated device for one test.
struct OpenOne {
	// The members are built in this order and destroyed in reverse, so the handle goes before the
	// list and the list before the context it was built from.
	usb_context ctx;
	usb_device_list list{ctx};
	usb_handle handle;
	OpenOne()
	{
		EXPECT_EQ(list.count(), 1);
		// A constructor cannot use the ASSERT_ macros, so the count is tested again before list[0]
		// is touched.
		if (list.count() == 1) {
			EXPECT_TRUE(handle.open(list[0]));
		}
	}
};

// size is the room the call is told about; result is the number of characters without the NUL, or
// a negative error code.
struct StringCase {
	const char *name;
	fakeusb::string_reply reply;
	int size;
	int result;
	std::string text;                 // when result >= 0
	std::vector<std::string> log;     // every message, in order
};

// GoogleTest finds this by argument type and prints the case's name instead of its raw bytes.
void PrintTo(const StringCase &c, std::ostream *os) { *os << c.name; }

class StringDescriptor : public UsbTest, public ::testing::WithParamInterface<StringCase> {};

TEST_P(StringDescriptor, Reads)
{
	const auto &c = GetParam();
	fakeusb::device d;
	d.vendor = VENDOR;
	d.product = 1;
	// Index 5 comes back as the low byte of the 0x0305 checked below; the high byte 3 is the
	// string descriptor type.
	d.strings[5] = c.reply;
	fakeusb::add_device(d);
	{
		OpenOne dev;
		LogCapture log;
		// The eight '#' bytes past size are a guard: the call is not told of them, so a change
		// there is an overrun.
		std::string buf(c.size + 8, '#');
		int r = get_string_descriptor(dev.handle.get(), 5, buf.data(), c.size);
		EXPECT_EQ(r, c.result);
		if (r >= 0) {
			EXPECT_EQ(std::string(buf.c_str()), c.text);
			EXPECT_EQ(buf[r], 0);
		}
		EXPECT_EQ(buf.substr(c.size), std::string(8, '#')) << "wrote past size";
		EXPECT_EQ(log.messages(), c.log);
		for (auto &l : log.lines()) {
			EXPECT_EQ(l.prio, LOG_ERR);
			EXPECT_EQ(l.source, "io/zqmux/musb");
		}
	}
	// The retries are checked too: each attempt must send the same request, with length 255
	// however small the caller's buffer is.
	for (auto &rec : fakeusb::control_log()) {
		EXPECT_EQ(rec.setup.request_type, 0x80);
		EXPECT_EQ(rec.setup.request, 6);
		EXPECT_EQ(rec.setup.value, 0x0305);
		EXPECT_EQ(rec.setup.index, 0x0409);
		EXPECT_EQ(rec.setup.length, 255);
		EXPECT_EQ(rec.setup.timeout_ms, 5000u);
	}
}

// The reply is taken by value, so the caller's copy keeps its own zero_replies.
fakeusb::string_reply zero_then(int n, fakeusb::string_reply r)
{
	r.zero_replies = n;
	return r;
}

fakeusb::string_reply failing(int error)
{
	fakeusb::string_reply r;
	r.error = error;
	return r;
}

// bLength 255: 126 units of 'a', then one unit whose high byte lies
// beyond the 255 bytes of the reply.
fakeusb::string_reply odd_255()
{
	// Two header bytes, 126 units of two bytes and the lone 'Z' make 2 + 252 + 1 = 255.
	std::vector<uint8_t> b{255, 3};
	for (int i = 0; i < 126; i++) {
		b.push_back('a');
		b.push_back(0);
	}
	b.push_back('Z');
	return fakeusb::raw(b);
}

// This message has no newline at its end, unlike the others, and the log is compared exactly.
const std::string retry = "get_string_descriptor zero result, retrying...";

// Units above 0xFF come out as '0': 0x00E9, 0x4E2D, 'x', 0x0100 give the byte E9 and then "0x0".
// That literal is split so that the 0 is not read as a third hex digit. A bLength of 5 leaves
// three bytes after the header, which count as two units. Tests are named by index because
// GoogleTest names cannot hold the spaces in the case names.
INSTANTIATE_TEST_SUITE_P(
	Cases, StringDescriptor,
	::testing::Values(
		StringCase{"plain", fakeusb::text("ABC"), 128, 3, "ABC", {}},
		StringCase{"cut to size", fakeusb::text("ABCDEFGHIJKLMNOPQRST"), 8, 7, "ABCDEFG", {}},
		StringCase{"size 1", fakeusb::text("ABC"), 1, 0, "", {}},
		StringCase{"latin-1 and beyond", fakeusb::units({0x00E9, 0x4E2D, 'x', 0x0100}), 128, 4,
			   "\xe9" "0x0", {}},
		StringCase{"empty descriptor", fakeusb::raw({2, 3}), 128, 0, "", {}},
		StringCase{"zero length", fakeusb::raw({0, 3, 'A', 0}), 128, 0, "", {}},
		StringCase{"odd length", fakeusb::raw({5, 3, 'A', 0, 'B', 0}), 128, 2, "AB", {}},
		StringCase{"odd 255", odd_255(), 256, 127, std::string(126, 'a') + "Z", {}},
		StringCase{"wrong tag", fakeusb::raw({6, 2, 'A', 0, 'B', 0}), 128, -EIO, "",
			   {"invalid get_string_descriptor tag act=2 exp=3\n"}},
		StringCase{"short reply",
			   fakeusb::raw({40, 3, 'A', 0, 'B', 0, 'C', 0, 'D', 0, 'E', 0, 'F', 0, 'G', 0,
					 'H', 0, 'I', 0}),
			   128, -EFBIG, "", {"invalid get_string_descriptor size act=40 exp=20\n"}},
		StringCase{"five zero replies", zero_then(5, fakeusb::text("ABC")), 128, -EIO, "",
			   {retry, retry, retry, retry, retry,
			    "invalid get_string_descriptor tag act=0 exp=3\n"}},
		StringCase{"four zero replies", zero_then(4, fakeusb::text("ABC")), 128, 3, "ABC",
			   {retry, retry, retry, retry}},
		StringCase{"one byte", fakeusb::raw({4}), 128, -EIO, "",
			   {"invalid get_string_descriptor tag act=0 exp=3\n"}}),
	[](const auto &info) { return "case" + std::to_string(info.index); });

TEST_F(UsbTest, StringRequestFailuresReturnTheLibraryError)
{
	fakeusb::device d;
	d.vendor = VENDOR;
	d.product = 1;
	d.strings[1] = failing(LIBUSB_ERROR_TIMEOUT);
	d.strings[2] = zero_then(2, failing(0));
	// failing(0) carries no error, so index 2 gives two empty replies and then this one-letter
	// string.
	d.strings[2].bytes = {4, 3, 'Q', 0};
	fakeusb::add_device(d);
	OpenOne dev;
	LogCapture log;
	char buf[16] = "stale";
	// The message names libusb's reason, whatever errno held before.
	errno = ENOENT;
	EXPECT_EQ(get_string_descriptor(dev.handle.get(), 1, buf, sizeof(buf)), LIBUSB_ERROR_TIMEOUT);
	// A failed read must leave an empty string, not the "stale" text from before.
	EXPECT_EQ(buf[0], 0);
	EXPECT_EQ(log.count("unable get_string_descriptor -7: Connection timed out\n", LOG_ERR), 1);
	log.clear();
	// an index the device does not have: it stalls
	errno = ENOENT;
	EXPECT_EQ(get_string_descriptor(dev.handle.get(), 9, buf, sizeof(buf)), LIBUSB_ERROR_PIPE);
	EXPECT_EQ(log.count("unable get_string_descriptor -9: Broken pipe\n", LOG_ERR), 1);
	log.clear();
	EXPECT_EQ(get_string_descriptor(dev.handle.get(), 2, buf, sizeof(buf)), 1);
	EXPECT_STREQ(buf, "Q");
	// One retry line for each of the two empty replies; the log was cleared before this call.
	EXPECT_EQ(log.count(retry), 2);
}

TEST_F(UsbTest, StringIndexZeroReadsTheLanguageTable)
{
	fakeusb::device d;
	d.vendor = VENDOR;
	d.product = 1;
	fakeusb::add_device(d);
	OpenOne dev;
	char buf[16];
	// The table's single unit does not fit in one byte, so it reads as "0".
	EXPECT_EQ(get_string_descriptor(dev.handle.get(), 0, buf, sizeof(buf)), 1);
	EXPECT_STREQ(buf, "0");
	auto log = fakeusb::control_log();
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log[0].setup.value, 0x0300);
}

} // namespace
