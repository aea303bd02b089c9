// The device table and the API: transport choice, guards, slot release,
// status record and probe, against the tests' own transport.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "fake_transport.h"
#include "log_capture.h"

namespace {

// Drives the public API over the recording fake transport and judges each call by its result code,
// by the transport calls it caused and, where it matters, by the log or by slot 1 of dtab. The
// fixture frees the slot and resets the fake first, so a successful open gives descriptor 1. The
// tests steer the outcome through open_result, close_result and forward_result, which must be set
// before the call they are to affect. Where only later calls matter, fake.calls is cleared first,
// since opening a device is itself recorded.
class Api : public ::testing::Test {
protected:
	void SetUp() override
	{
		reset_device_table();
		fake.reset();
	}
	// Several tests end with the device still open, so the slot is freed here as well.
	void TearDown() override { reset_device_table(); }
	int open(const char *uri, int mode = 2)
	{
		// No successful open gives -7, so finding it afterwards proves that a failed open left the
		// caller's variable alone.
		int dd = -7;
		int r = zqmux_device_open(uri, mode, &dd);
		if (r == ZQMUX_OK)
			EXPECT_EQ(dd, 1);
		else
			EXPECT_EQ(dd, -7) << "dd written on failure";
		return r;
	}
};

TEST_F(Api, TransportChoice)
{
	struct {
		const char *uri;
		const char *transport;
	} cases[] = {
		{"zq:/usb/Alpha?serial=1", "usb"},
		{"zq:/net/Alpha?ip=10.0.0.5", "net"},
		{"ZQ:/USB/Alpha", "usb"},
		{"x:/NeT/y", "net"},
		{"junk :/uSb", "usb"},
		{"zq:/net/a?x=:/usb", "usb"}, // :/usb is looked for first
	};
	for (auto &c : cases) {
		// The close at the end of the previous round was recorded too, and would spoil the
		// comparison of the whole list.
		fake.reset();
		ASSERT_EQ(open(c.uri), ZQMUX_OK) << c.uri;
		// Comparing the whole list also shows that the other transport was not tried.
		EXPECT_EQ(fake.calls, std::vector<std::string>{std::string(c.transport) + ":open"})
			<< c.uri;
		EXPECT_EQ(zqmux_device_close(1), ZQMUX_OK);
	}
}

TEST_F(Api, NoTransportNamed)
{
	LogCapture log;
	EXPECT_EQ(open("zq:/par/Alpha"), ZQMUX_ERR_INVALID_URI);
	EXPECT_TRUE(log.has("invalid uri zq:/par/Alpha\n", LOG_ERR));
	EXPECT_TRUE(fake.calls.empty());
	// Index 0 marks a free slot; an open one holds its own number, here 1.
	EXPECT_EQ(dtab->device[1].index, 0);
	EXPECT_EQ(open("zq:/usb/Alpha?serial=1"), ZQMUX_OK); // slot stays free
}

TEST_F(Api, EmptyUriLogsOnlyTrace)
{
	LogCapture log;
	EXPECT_EQ(open(""), ZQMUX_ERR_INVALID_URI);
	// Unlike an unknown transport, an empty URI is refused without an error line, so the trace
	// line is the only one.
	ASSERT_EQ(log.lines().size(), 1u);
	EXPECT_EQ(log.lines()[0].prio, LOG_INFO);
	EXPECT_NE(log.lines()[0].message.find("zqmux_device_open() uri= iomode=2\n"), std::string::npos);
}

TEST_F(Api, OverlongUriRefusedBeforeTheTable)
{
	LogCapture log;
	// This makes 8 + 250 + 9 = 267 characters, over the limit of 255.
	std::string uri = "zq:/usb/" + std::string(250, 'M') + "?serial=1";
	EXPECT_EQ(open(uri.c_str()), ZQMUX_ERR_INVALID_URI);
	EXPECT_TRUE(log.has("invalid uri length=" + std::to_string(uri.size()) + " max=255\n", LOG_ERR));
	EXPECT_EQ(dtab->device[1].index, 0);
	EXPECT_TRUE(fake.calls.empty());

	// The longest URI accepted: 255 characters, which take 256 bytes with the NUL. It must arrive
	// in the slot uncut.
	std::string fits = "zq:/usb/" + std::string(255 - 8, 'M');
	ASSERT_EQ(fits.size(), 255u);
	EXPECT_EQ(open(fits.c_str()), ZQMUX_OK);
	EXPECT_EQ(std::string(dtab->device[1].uri), fits);
}

TEST_F(Api, TraceLineNamesIds)
{
	LogCapture log;
	open("zq:/usb/A?serial=1", 5);
	char want[128];
	snprintf(want, sizeof(want), "[%d,%d,%d,%d,%d,%d] zqmux_device_open() uri=zq:/usb/A?serial=1 iomode=5\n",
		 getpid(), getppid(), getuid(), geteuid(), getgid(), getegid());
	EXPECT_TRUE(log.has(want, LOG_INFO));
}

TEST_F(Api, SecondOpenRefused)
{
	// Mode 1 differs from the helper's default of 2, so the check of io_mode below would notice a
	// refused open that had overwritten the slot.
	ASSERT_EQ(open("zq:/usb/A?serial=1", 1), ZQMUX_OK);
	LogCapture log;
	EXPECT_EQ(open("zq:/net/B?ip=1.2.3.4"), ZQMUX_ERR_INVALID_STATE);
	EXPECT_TRUE(log.has("invalid device_open state\n", LOG_ERR));
	EXPECT_EQ(std::string(dtab->device[1].uri), "zq:/usb/A?serial=1");
	EXPECT_EQ(dtab->device[1].io_mode, 1);
	unsigned st = 0;
	EXPECT_EQ(zqmux_get_device_status(1, &st), ZQMUX_OK);
	EXPECT_EQ(st, PORT_STATUS_NO_FAULT);
}

TEST_F(Api, FailedOpenClosesAndFreesSlot)
{
	fake.open_result = ZQMUX_ERR_IO;
	EXPECT_EQ(open("zq:/net/B?ip=1.2.3.4"), ZQMUX_ERR_IO);
	// The transport's close runs even though its open failed, so a transport must accept a close
	// of a device that it only partly opened.
	EXPECT_EQ(fake.calls, (std::vector<std::string>{"net:open", "net:close"}));
	EXPECT_EQ(dtab->device[1].index, 0);
	fake.open_result = ZQMUX_OK;
	EXPECT_EQ(open("zq:/net/B?ip=1.2.3.4"), ZQMUX_OK);
}

TEST_F(Api, OpenFillsSlot)
{
	zqmux_device &d = dtab->device[1];
	// Stale values tell what an open resets from what it leaves: channelCnt goes from 9 to 0,
	// while the link fields and ip stay until something else sets them.
	d.link_up = 1;
	d.link_kind = 3;
	strcpy(d.ip, "1.1.1.1");
	d.channelCnt = 9;
	ASSERT_EQ(open("zq:/usb/A?serial=1", 6), ZQMUX_OK);
	EXPECT_EQ(d.index, 1);
	EXPECT_EQ(d.io_mode, 6);
	EXPECT_EQ(d.channelCnt, 0);
	EXPECT_EQ(d.id_kind, -1);
	EXPECT_EQ(d.link_up, 1); // left as the last device had it
	EXPECT_EQ(d.link_kind, 3);
	EXPECT_STREQ(d.ip, "1.1.1.1");
}

TEST_F(Api, CloseFreesSlotWhateverCloseSays)
{
	ASSERT_EQ(open("zq:/usb/A?serial=1"), ZQMUX_OK);
	fake.close_result = ZQMUX_ERR_IO;
	// The caller sees the transport's error, but the slot is free by then. A second close would
	// fail the guard, so closing cannot be retried.
	EXPECT_EQ(zqmux_device_close(1), ZQMUX_ERR_IO);
	EXPECT_EQ(dtab->device[1].index, 0);
}

// Every device and channel function with a bad dd, and with dd 1 while
// nothing is open: the guard's message, INVALID_STATE, nothing forwarded.
struct GuardCase {
	const char *message;
	// The lambdas fix the other arguments, so one loop can pass a bad dd to functions of different
	// signatures.
	std::function<int(int dd)> call;
};

std::vector<GuardCase> device_functions()
{
	// Static, because the lambdas use these without capturing them and run after this function has
	// returned.
	static char buf[64];
	static int n;
	static unsigned st;
	return {
		{"invalid device_close state\n", [](int dd) { return zqmux_device_close(dd); }},
		{"invalid get_device_id state\n", [](int dd) { return zqmux_get_device_id(dd, buf, 64, &n); }},
		{"invalid get_device_status state\n", [](int dd) { return zqmux_get_device_status(dd, &st); }},
		{"invalid channel_open state\n", [](int dd) { return zqmux_channel_open(dd, "print", &n); }},
		{"invalid channel_close state\n", [](int dd) { return zqmux_channel_close(dd, 2); }},
		{"invalid channel_write state\n", [](int dd) { return zqmux_channel_write(dd, 2, buf, 4, 1, &n); }},
		{"invalid channel_read state\n", [](int dd) { return zqmux_channel_read(dd, 2, buf, 4, 1, &n); }},
	};
}

TEST_F(Api, DeviceGuards)
{
	for (int dd : {0, 2, -1, 1}) { // 1 with no device open
		for (auto &g : device_functions()) {
			LogCapture log;
			fake.calls.clear();
			EXPECT_EQ(g.call(dd), ZQMUX_ERR_INVALID_STATE) << g.message << dd;
			EXPECT_TRUE(log.has(g.message, LOG_ERR)) << g.message << dd;
			EXPECT_TRUE(fake.calls.empty()) << g.message << dd;
		}
	}
}

TEST_F(Api, DeviceGuardsWithDeviceOpen)
{
	ASSERT_EQ(open("zq:/usb/A?serial=1"), ZQMUX_OK);
	// Descriptor 1 is left out because it is valid now. The others must fail on their range, not
	// merely because no device is open.
	for (int dd : {0, 2, -1}) {
		for (auto &g : device_functions()) {
			LogCapture log;
			fake.calls.clear();
			EXPECT_EQ(g.call(dd), ZQMUX_ERR_INVALID_STATE) << g.message << dd;
			EXPECT_TRUE(log.has(g.message, LOG_ERR));
			EXPECT_TRUE(fake.calls.empty());
		}
	}
}

TEST_F(Api, ChannelGuards)
{
	ASSERT_EQ(open("zq:/usb/A?serial=1"), ZQMUX_OK);
	int cd = 0;
	ASSERT_EQ(zqmux_channel_open(1, "zq-devmgmt", &cd), ZQMUX_OK);
	// 44 is the highest channel, which makes 45 in the loop below the first number out of range.
	ASSERT_EQ(cd, 44);
	char buf[8];
	int n = -5;
	for (int bad : {0, 45, -1, 2}) { // 2 is not open
		LogCapture log;
		fake.calls.clear();
		EXPECT_EQ(zqmux_channel_write(1, bad, buf, 4, 1, &n), ZQMUX_ERR_INVALID_STATE);
		EXPECT_EQ(zqmux_channel_read(1, bad, buf, 4, 1, &n), ZQMUX_ERR_INVALID_STATE);
		EXPECT_EQ(zqmux_channel_close(1, bad), ZQMUX_ERR_INVALID_STATE);
		EXPECT_TRUE(log.has("invalid channel_write state\n", LOG_ERR));
		EXPECT_TRUE(log.has("invalid channel_read state\n", LOG_ERR));
		EXPECT_TRUE(log.has("invalid channel_close state\n", LOG_ERR));
		EXPECT_TRUE(fake.calls.empty());
		EXPECT_EQ(n, -5);
	}
	// Channel 44 is a valid descriptor.
	EXPECT_EQ(zqmux_channel_write(1, 44, buf, 4, 1, &n), ZQMUX_OK);
	EXPECT_EQ(n, 4);
	// Asking for 8 bytes and getting 3 shows that a short read is passed on as a success with its
	// true count.
	EXPECT_EQ(zqmux_channel_read(1, 44, buf, 8, 1, &n), ZQMUX_OK);
	EXPECT_EQ(n, 3);
	EXPECT_EQ(zqmux_channel_close(1, 44), ZQMUX_OK);
	EXPECT_EQ(fake.calls, (std::vector<std::string>{"usb:channel_write:44", "usb:channel_read:44",
							 "usb:channel_close:44"}));
}

TEST_F(Api, ForwardsResultsUnchanged)
{
	ASSERT_EQ(open("zq:/net/A?ip=1.2.3.4"), ZQMUX_OK);
	int cd = 0, n = 0;
	ASSERT_EQ(zqmux_channel_open(1, "print", &cd), ZQMUX_OK);
	// Set only now, as the device and the channel had to open first.
	fake.forward_result = ZQMUX_ERR_TIMEOUT;
	char buf[16];
	EXPECT_EQ(zqmux_channel_write(1, cd, buf, 3, 5, &n), ZQMUX_ERR_TIMEOUT);
	EXPECT_EQ(zqmux_channel_read(1, cd, buf, 3, 5, &n), ZQMUX_ERR_TIMEOUT);
	EXPECT_EQ(zqmux_get_device_id(1, buf, sizeof(buf), &n), ZQMUX_ERR_TIMEOUT);
	// With the transport succeeding again, the error below can only come from the service name.
	fake.forward_result = ZQMUX_OK;
	EXPECT_EQ(zqmux_channel_open(1, "bogus", &cd), ZQMUX_ERR_INVALID_SERVICE);
}

TEST_F(Api, DstatOfNeverOpenedSlot)
{
	zqmux_dstat_record ds;
	// The filler exposes bytes that the call does not write: uri must be zero to its end, while
	// reserved belongs to the caller and stays.
	memset(&ds, 0x5a, sizeof(ds));
	ds.reserved = 1234;
	ASSERT_EQ(zqmux_dstat(1, &ds), ZQMUX_OK);
	EXPECT_EQ(ds.uri[0], 0);
	for (char c : ds.uri)
		EXPECT_EQ(c, 0);
	EXPECT_EQ(ds.io_mode, 0);
	EXPECT_EQ(ds.channelCnt, 0);
	EXPECT_EQ(ds.link_up, 0);
	EXPECT_EQ(ds.reserved, 1234);
}

TEST_F(Api, DstatAfterCloseKeepsLastDevice)
{
	ASSERT_EQ(open("zq:/usb/A?serial=1", 7), ZQMUX_OK);
	int cd;
	ASSERT_EQ(zqmux_channel_open(1, "print", &cd), ZQMUX_OK);
	dtab->device[1].link_up = 1;
	ASSERT_EQ(zqmux_device_close(1), ZQMUX_OK);
	zqmux_dstat_record ds;
	ds.reserved = -3;
	ASSERT_EQ(zqmux_dstat(1, &ds), ZQMUX_OK);
	EXPECT_STREQ(ds.uri, "zq:/usb/A?serial=1");
	EXPECT_EQ(ds.io_mode, 7);
	// Closing does not clear the count of the channel left open; the next open does.
	EXPECT_EQ(ds.channelCnt, 1);
	EXPECT_EQ(ds.link_up, 1);
	EXPECT_EQ(ds.reserved, -3);
}

TEST_F(Api, DstatCopiesOnlyThisDevicesUri)
{
	// A long URI, then a shorter one in the same slot: nothing of the
	// first is left behind the second's NUL, opened or failed.
	std::string longer = "zq:/usb/" + std::string(200, 'L') + "?serial=LONGSERIAL";
	struct {
		const char *uri;
		int open_result;
	} cases[] = {{"zq:/net/B?ip=10.0.0.9", ZQMUX_OK}, {"zq:/usb/C", ZQMUX_ERR_IO}};
	for (auto &c : cases) {
		fake.reset();
		// The long URI has 226 characters and the next one 21 in the first case, so a copy that
		// wrote just the new text and its NUL would leave bytes 22 to 225 behind.
		ASSERT_EQ(open(longer.c_str()), ZQMUX_OK);
		ASSERT_EQ(zqmux_device_close(1), ZQMUX_OK);
		fake.open_result = c.open_result;
		EXPECT_EQ(open(c.uri), c.open_result);
		zqmux_dstat_record ds;
		memset(&ds, 0x5a, sizeof(ds));
		ASSERT_EQ(zqmux_dstat(1, &ds), ZQMUX_OK);
		size_t len = strlen(c.uri);
		EXPECT_EQ(std::string(ds.uri, len), c.uri);
		for (size_t i = len; i < sizeof(ds.uri); i++)
			ASSERT_EQ(ds.uri[i], 0) << c.uri << ": byte " << i;
		// A failed open has already freed the slot. The other case must close it, or the next
		// round's open would be refused.
		if (dtab->device[1].index)
			zqmux_device_close(1);
	}
}

TEST_F(Api, DstatRangeGuard)
{
	zqmux_dstat_record ds{};
	// Descriptor 1 is missing here because this function accepts it even with no device open.
	for (int dd : {0, 2, -1}) {
		LogCapture log;
		EXPECT_EQ(zqmux_dstat(dd, &ds), ZQMUX_ERR_INVALID_STATE);
		EXPECT_TRUE(log.has("invalid dstat state\n", LOG_ERR));
	}
}

TEST_F(Api, ProbeDevices)
{
	char buf[256] = "stale";
	int count = 9, bytes = -1;
	// Bus 2 succeeds with an empty list and without asking a transport, and still overwrites the
	// stale text and counts.
	EXPECT_EQ(zqmux_probe_devices(2, buf, sizeof(buf), &count, &bytes), ZQMUX_OK);
	EXPECT_STREQ(buf, "");
	EXPECT_EQ(count, 0);
	EXPECT_EQ(bytes, 0);
	EXPECT_EQ(fake.probe_calls, 0);

	for (int bus : {1, 3}) {
		// Set again each round, so that the 1 from the first bus cannot pass for the second's.
		count = 9;
		EXPECT_EQ(zqmux_probe_devices(bus, buf, sizeof(buf), &count, &bytes), ZQMUX_OK);
		EXPECT_EQ(count, 1);
		EXPECT_EQ(bytes, (int)strlen(buf));
		EXPECT_GT(bytes, 0);
	}
	EXPECT_EQ(fake.probe_calls, 2);
}

TEST_F(Api, DeviceCleanupClosesChannelsThenDevice)
{
	ASSERT_EQ(open("zq:/usb/A?serial=1"), ZQMUX_OK);
	int cd;
	ASSERT_EQ(zqmux_channel_open(1, "zq-scan", &cd), ZQMUX_OK);
	ASSERT_EQ(zqmux_channel_open(1, "print", &cd), ZQMUX_OK);
	fake.calls.clear();
	LogCapture log;
	device_cleanup(dtab);
	// The scan channel was opened first, but channels close in order of index, 2 before 4, and the
	// device last.
	EXPECT_EQ(fake.calls, (std::vector<std::string>{"usb:channel_close:2", "usb:channel_close:4",
							 "usb:close"}));
	EXPECT_EQ(dtab->device[1].index, 0);
	int cleanup_lines = 0;
	for (auto &l : log.lines()) {
		if (l.message.rfind("device_cleanup:", 0) == 0) {
			EXPECT_EQ(l.prio, LOG_ERR);
			cleanup_lines++;
		}
	}
	EXPECT_EQ(cleanup_lines, 7);
	log.clear();
	device_cleanup(dtab); // nothing open: nothing logged
	EXPECT_TRUE(log.lines().empty());
}

} // namespace
