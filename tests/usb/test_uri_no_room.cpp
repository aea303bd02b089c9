// The USB URI makers given no room (a uri_size of 0 or less): nothing is
// written and nothing of the caller's buffer is read, not even by the log.
#include <gtest/gtest.h>

#include <memory>

#include "usb_fixture.h"

namespace {

using UsbUriNoRoom = UsbTest;

TEST_F(UsbUriNoRoom, NothingWrittenNothingRead)
{
	fakeusb::add_device(
		fakeusb::printer(1, 7, VENDOR, 0x0042, "Zembrik-Olathon", "zq Alpha 9", "SN1"));
	const std::string whole = "zq:/usb/zq_Alpha_9?serial=SN1";
	struct {
		const char *maker;
		int size;
	} cases[] = {{"bus", 0}, {"bus", -1}, {"bus", -256}, {"serial", 0}, {"serial", -1}};
	for (auto &c : cases) {
		// Exactly four bytes with no NUL: a read of it as text runs past
		// the end, which the sanitizer build reports.
		auto buf = std::make_unique<char[]>(4);
		memset(buf.get(), 'Q', 4);
		int bytes = -7;
		LogCapture log;
		int r = std::string(c.maker) == "bus"
				? zqmux_make_usb_uri("1", "7", buf.get(), c.size, &bytes)
				: zqmux_make_usb_serial_uri("SN1", buf.get(), c.size, &bytes);
		EXPECT_EQ(r, ZQMUX_OK) << c.maker << " " << c.size;
		EXPECT_EQ(std::string(buf.get(), 4), "QQQQ") << c.maker << " " << c.size;
		EXPECT_EQ(bytes, (int)whole.size()) << "the count is the whole URI's length";
		for (auto &m : log.messages())
			EXPECT_EQ(m.find("QQ"), std::string::npos) << "the log read the buffer: " << m;
	}
}

} // namespace
