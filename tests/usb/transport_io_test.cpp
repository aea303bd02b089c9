// Interfaces, control requests and bulk I/O of the USB transport, and the
// raw and printer channels over them, against fakeusb.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "transport_fixture.h"

using namespace usbtest;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// This must stay in step with the defaults of basic_printer: product "ZQ Alpha 9", its spaces
// turned into underscores, and serial "SN100". Tests that build a sim_printer by hand pass the
// same two strings, because both helpers below open this URI and nothing else.
const char *const URI = "zq:/usb/ZQ_Alpha_9?serial=SN100";

// The tests enter at two levels. Those that use open_and_claim call musb_write and musb_read on a
// kind directly and see negative errno values; those that use print_channel go through the zqmux
// API and see ZQMUX_ codes and a separate byte count. Both work on the global usb_interface_table,
// whose slots the inherited TearDown expects to find without a handle.
class UsbIo : public UsbTest {
protected:
	// Opens p and claims kind directly (as the channel kinds do).
	void open_and_claim(sim_printer &p, int kind)
	{
		// A test that needs the device id early may plug the printer itself; the check keeps the
		// helper from adding the same printer a second time.
		if (p.id < 0)
			p.plug();
		// A failed ASSERT_ returns from this helper only, not from the test that called it. These
		// macros also need a function that returns void, which is why print_channel, with its int
		// result, reports through ADD_FAILURE instead.
		ASSERT_EQ(open(URI), ZQMUX_OK);
		usb_interface_slot *slot = &usb_interface_table[kind];
		ASSERT_EQ(find_interface(current_usb_device, kind, slot), ZQMUX_OK);
		ASSERT_EQ(claim_interface(current_usb_device, slot), ZQMUX_OK);
	}
	// Opens p and its print channel; the channel number, or -1.
	int print_channel(sim_printer &p)
	{
		if (p.id < 0)
			p.plug();
		int cd = -1;
		// channel() also marks the number in open_channels_, so TearDown closes the channel before
		// the device when a test leaves it open. ADD_FAILURE does not stop the test, so callers
		// check that the number is above 0 before they use it.
		if (open(URI) != ZQMUX_OK || channel("print", &cd) != ZQMUX_OK)
			ADD_FAILURE() << "cannot open the print channel";
		return cd;
	}
	static long long ms_since(steady_clock::time_point t0)
	{
		return std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count();
	}
	// Stops at the terminating NUL and leaves it out, so bytes("abc") holds three bytes.
	static std::vector<uint8_t> bytes(const char *s) { return {s, s + strlen(s)}; }
	// Waits until the write thread of kind has stored its result.
	static bool wait_write_ended(int kind)
	{
		// The write thread clears pending_data when it stores its result, so the pointer is read
		// under write_lock. Ended is not the same as collected: write_pending stays 1 until a
		// later musb_write fetches the count. The loop gives up after 1000 rounds of 5 ms, about 5
		// seconds.
		usb_interface_slot *slot = &usb_interface_table[kind];
		for (int i = 0; i < 1000; i++) {
			pthread_mutex_lock(&slot->write_lock);
			bool ended = slot->pending_data == nullptr;
			pthread_mutex_unlock(&slot->write_lock);
			if (ended)
				return true;
			std::this_thread::sleep_for(milliseconds(5));
		}
		return false;
	}
};

// ---- interfaces ------------------------------------------------------------

TEST_F(UsbIo, TheTestUriIsTheMakersUri)
{
	// made_uri gets bus 1 and address 5, the defaults of sim_printer. If the URI format changes,
	// this test fails first and explains why the others cannot open their device.
	basic_printer().plug();
	EXPECT_EQ(made_uri(1, 5), URI);
}

TEST_F(UsbIo, FindTakesPositionsAndClaimSelectsTheSetting)
{
	sim_printer p("ZQ Alpha 9", "SN100");
	p.add(7, 1, 2);
	fakeusb::interface in;
	// The wanted triple sits in the second setting of the second interface. A search that looked
	// only at setting 0 would miss it, and a claim that did not select the setting would leave
	// ff/9/9 active.
	in.altsettings.push_back(fakeusb::make_altsetting(0xff, 9, 9));
	in.altsettings.push_back(fakeusb::make_altsetting(0xff, 1, 1, {fakeusb::make_endpoint(0x02)}));
	p.dev.configs[0].interfaces.push_back(in);
	int id = p.plug();
	ASSERT_EQ(open(URI), ZQMUX_OK);

	usb_interface_slot *slot = &usb_interface_table[KIND_FF_1_1];
	log.clear();
	ASSERT_EQ(find_interface(current_usb_device, KIND_FF_1_1, slot), ZQMUX_OK);
	EXPECT_TRUE(log.has("Found interface conf=0, iface=1, altset=1, index=3\n", LOG_INFO));
	EXPECT_EQ(slot->conf, 0);
	EXPECT_EQ(slot->iface, 1);
	EXPECT_EQ(slot->altset, 1);
	EXPECT_EQ(slot->kind, KIND_FF_1_1);
	ASSERT_EQ(claim_interface(current_usb_device, slot), ZQMUX_OK);
	EXPECT_TRUE(log.has("Active kernel driver on interface=1 ret=0\n", LOG_INFO));
	EXPECT_TRUE(log.has("claimed ff/1/1 interface\n", LOG_INFO));
	auto io = fakeusb::io_log(id);
	ASSERT_GE(io.size(), 2u);
	// The order matters: libusb allows an alternate setting to be selected only on an interface
	// that is already claimed.
	EXPECT_EQ(io[io.size() - 2], "claim 1");
	EXPECT_EQ(io.back(), "alt 1 1");

	// Claiming again opens and logs nothing.
	int handles = fakeusb::live().handles;
	log.clear();
	EXPECT_EQ(claim_interface(current_usb_device, slot), ZQMUX_OK);
	EXPECT_EQ(fakeusb::live().handles, handles);
	EXPECT_TRUE(log.lines().empty());

	log.clear();
	// A kind the printer lacks is an ordinary answer, not an error worth a log line; the layers
	// above decide whether to report it.
	EXPECT_EQ(find_interface(current_usb_device, KIND_FF_2_10, &usb_interface_table[KIND_FF_2_10]), ZQMUX_ERR_INVALID_SERVICE);
	EXPECT_TRUE(log.lines().empty());

	EXPECT_EQ(release_claimed_interface(slot), 0);
	EXPECT_TRUE(log.has("released ff/1/1 interface\n", LOG_INFO));
	EXPECT_EQ(slot->handle, nullptr);
	EXPECT_FALSE(fakeusb::is_claimed(id, 1));
	log.clear();
	EXPECT_EQ(release_claimed_interface(slot), 0); // free: nothing
	EXPECT_TRUE(log.lines().empty());
}

TEST_F(UsbIo, FailedAlternateSettingLeavesTheSlotFree)
{
	auto p = basic_printer();
	p.add(0xff, 1, 1);
	int id = p.plug();
	ASSERT_EQ(open(URI), ZQMUX_OK);
	// The knob lets the claim itself succeed and fails only the step after it. claim_interface
	// then has to undo its own work: the interface is released and the handle is gone, or TearDown
	// would count it as left over.
	fakeusb::set_interface_knobs(id, 1, {.alt_error = LIBUSB_ERROR_IO});
	usb_interface_slot *slot = &usb_interface_table[KIND_FF_1_1];
	ASSERT_EQ(find_interface(current_usb_device, KIND_FF_1_1, slot), ZQMUX_OK);
	EXPECT_EQ(claim_interface(current_usb_device, slot), ZQMUX_ERR_BUSY);
	EXPECT_TRUE(log.has("invalid set_altinterface ff/1/1 altset=0: Input/output error\n", LOG_ERR));
	EXPECT_EQ(slot->handle, nullptr);
	EXPECT_FALSE(fakeusb::is_claimed(id, 1));
	EXPECT_EQ(slot->iface, 1); // the positions stay
}

// The order of kinds decides, not the order of interfaces on the device. In the second case
// ff/cc/0 is at position 0 and 7/1/3 at position 1, yet 7/1/3 is claimed. Triples that are no
// known kind, such as 7/1/1, are passed over, and INTERFACE_KIND_COUNT means that nothing could be
// claimed.
TEST_F(UsbIo, ClaimAnyTakesTheFirstKindThatWorks)
{
	struct Case {
		std::vector<std::array<uint8_t, 3>> triples;
		int expect;
	};
	const Case cases[] = {
		{{{7, 1, 3}}, KIND_7_1_3},
		{{{0xff, 0xcc, 0}, {7, 1, 3}}, KIND_7_1_3},
		{{{0xff, 2, 0x10}, {0xff, 4, 1}}, KIND_FF_4_1},
		{{{7, 1, 1}, {0xff, 0, 0}}, INTERFACE_KIND_COUNT},
		{{}, INTERFACE_KIND_COUNT},
	};
	for (const Case &c : cases) {
		// Each round needs a bus with exactly one printer, since the list must have length 1 and
		// list[0] is taken as the device under test.
		fakeusb::reset();
		sim_printer p("X", "Y");
		for (auto &t : c.triples)
			p.add(t[0], t[1], t[2]);
		p.plug();
		libusb_context *ctx = nullptr;
		libusb_device **list = nullptr;
		ASSERT_EQ(libusb_init(&ctx), 0);
		ASSERT_EQ(libusb_get_device_list(ctx, &list), 1);
		int kind = claim_any_interface(list[0]);
		EXPECT_EQ(kind, c.expect);
		// INTERFACE_KIND_COUNT is one past the last slot, so it must not be used as an index. A
		// claimed slot holds an open handle and has to be released before the device list and the
		// context go away.
		if (kind < INTERFACE_KIND_COUNT)
			release_claimed_interface(&usb_interface_table[kind]);
		libusb_free_device_list(list, 1);
		libusb_exit(ctx);
	}
}

TEST_F(UsbIo, GetEpTakesOnlyBulkInTheWantedDirection)
{
	sim_printer p("ZQ Alpha 9", "SN100");
	p.add(7, 1, 2);
	fakeusb::interface in;
	// The interrupt endpoints come first and cover both directions, so a search that checked the
	// direction but not the transfer type would return 0x83 or 0x03 instead of 0x82 and 0x04.
	in.altsettings.push_back(fakeusb::make_altsetting(
		0xff, 1, 1,
		{fakeusb::make_endpoint(0x83, LIBUSB_TRANSFER_TYPE_INTERRUPT),
		 fakeusb::make_endpoint(0x03, LIBUSB_TRANSFER_TYPE_INTERRUPT),
		 fakeusb::make_endpoint(0x82), fakeusb::make_endpoint(0x04)}));
	in.altsettings.push_back(fakeusb::make_altsetting(
		0xff, 9, 9, {fakeusb::make_endpoint(0x85, LIBUSB_TRANSFER_TYPE_INTERRUPT)}));
	p.dev.configs[0].interfaces.push_back(in);
	p.plug();
	ASSERT_EQ(open(URI), ZQMUX_OK);
	EXPECT_EQ(get_ep(current_usb_device, 0, 1, 0, EP_IN), 0x82);
	EXPECT_EQ(get_ep(current_usb_device, 0, 1, 0, EP_OUT), 0x04);
	EXPECT_EQ(get_ep(current_usb_device, 0, 0, 0, EP_IN), 0x81);
	log.clear();
	EXPECT_EQ(get_ep(current_usb_device, 0, 1, 1, EP_IN), -1);
	EXPECT_EQ(get_ep(current_usb_device, 0, 1, 2, EP_IN), -1); // no such setting
	EXPECT_EQ(get_ep(current_usb_device, 0, 5, 0, EP_IN), -1); // no such interface
	EXPECT_EQ(get_ep(current_usb_device, 3, 0, 0, EP_IN), -1); // no such config
	// One line for each of the four failed lookups: no bulk endpoint, then a setting, an interface
	// and a configuration out of range. The descriptor count below shows that the failing paths
	// free what they fetched as well.
	EXPECT_EQ(log.count("get_ep: ERROR! returning -1\n", LOG_INFO), 4);
	EXPECT_EQ(fakeusb::live().config_descriptors, 0);
}

TEST_F(UsbIo, EcpChannelRequest)
{
	sim_printer p("ZQ Alpha 9", "SN100");
	// The vendor interface takes position 0 so that the printer interface lands at 1. The index of
	// 1 expected in the request below then proves that the slot's interface is used and not a
	// fixed 0.
	p.add(0xff, 1, 1);
	p.add(7, 1, 2);
	p.plug();
	open_and_claim(p, KIND_7_1_2);
	usb_interface_slot *slot = &usb_interface_table[KIND_7_1_2];
	EXPECT_EQ(write_ecp_channel(slot, ECP_CHANNEL_LINK_UP), ZQMUX_OK);
	// 0xC1 is a vendor request to an interface with data coming back to the host, so success
	// depends on the reply: one byte is asked for, and an empty reply counts as an I/O error.
	auto rq = requests(0xC1, 0);
	ASSERT_EQ(rq.size(), 1u);
	EXPECT_EQ(rq[0].setup.value, 77);
	EXPECT_EQ(rq[0].setup.index, 1);
	EXPECT_EQ(rq[0].setup.length, 1);
	EXPECT_EQ(rq[0].setup.timeout_ms, 5000u);

	p.ctl->ecp_reply = {};
	EXPECT_EQ(write_ecp_channel(slot, ECP_CHANNEL_LINK_DOWN), ZQMUX_ERR_IO);
	EXPECT_TRUE(log.has("invalid write_ecp_channel: Input/output error\n", LOG_ERR));
	p.ctl->ecp_reply = {1, 2};
	EXPECT_EQ(write_ecp_channel(slot, ECP_CHANNEL_CLEAR), ZQMUX_OK); // asks one byte

	// This slot was never claimed and has no handle. The three calls from here on must refuse it
	// by themselves, each with its own log line.
	EXPECT_EQ(write_ecp_channel(&usb_interface_table[KIND_FF_1_1], 0), ZQMUX_ERR_IO);
	EXPECT_TRUE(log.has("invalid write_ecp_channel state\n", LOG_ERR));
	char id[DEVICE_ID_SIZE];
	// The leading :: is needed because the fixture has a member named device_id, which hides the
	// free function inside a test body.
	EXPECT_EQ(::device_id(KIND_FF_1_1, id), 0);
	EXPECT_TRUE(log.has("invalid device_id state\n", LOG_ERR));
	int status;
	EXPECT_EQ(device_status(KIND_FF_1_1, &status), ZQMUX_ERR_IO);
	EXPECT_TRUE(log.has("invalid device_status state\n", LOG_ERR));
}

// ---- musb_write ------------------------------------------------------------

TEST_F(UsbIo, UnclaimedKindsAreRefused)
{
	auto p = basic_printer();
	p.plug();
	ASSERT_EQ(open(URI), ZQMUX_OK);
	char buf[4] = "abc";
	// The device is open, yet even KIND_7_1_2 is refused, because opening leaves no interface
	// claimed. Numbers such as -1 are not valid indexes at all, so the range has to be checked
	// before the table is touched.
	for (int kind : {0, (int)KIND_7_1_2, (int)KIND_FF_2_10, -1, 12, 1000}) {
		EXPECT_EQ(musb_write(kind, buf, 3, 1000), -EIO);
		EXPECT_EQ(musb_read(kind, buf, 3, 1000), -EIO);
	}
	EXPECT_EQ(log.count("invalid musb_write state\n", LOG_ERR), 6);
	EXPECT_EQ(log.count("invalid musb_read state\n", LOG_ERR), 6);
}

TEST_F(UsbIo, WriteWithoutBulkOutEndpoint)
{
	sim_printer p("ZQ Alpha 9", "SN100");
	p.add(7, 1, 2);
	fakeusb::interface in;
	in.altsettings.push_back(fakeusb::make_altsetting(0xff, 1, 1, {fakeusb::make_endpoint(0x82)}));
	p.dev.configs[0].interfaces.push_back(in);
	open_and_claim(p, KIND_FF_1_1);
	char buf[4] = "abc";
	EXPECT_EQ(musb_write(KIND_FF_1_1, buf, 3, 2000000), -EIO);
	EXPECT_TRUE(log.has("invalid bulk out endpoint\n", LOG_ERR));
	char expect[128];
	// The log line carries the caller's own pointer, so the expected text has to be built at run
	// time. The len of -5 is -EIO, the same value that musb_write returns.
	snprintf(expect, sizeof(expect),
		 "bulk_write failed buf=%p size=3 len=-5: Input/output error\n", (void *)buf);
	EXPECT_TRUE(log.has(expect, LOG_ERR));
	EXPECT_EQ(musb_read(KIND_FF_1_1, buf, 3, 1000), -ETIMEDOUT); // the IN side works
}

// Time-outs of musb_write are in microseconds, so 50000 is 50 ms. While a write is uncollected,
// the next call sends nothing of its own: it waits for the old transfer and returns that count.
// Here the first call hands over 10 bytes, the second times out waiting for them, and the third
// asks for 5 but returns 10. "other" goes out only with the fourth call.
TEST_F(UsbIo, TimedOutWriteIsCollectedByTheNextWrite)
{
	auto p = basic_printer();
	auto &sink = *p.ifs[0].sink;
	open_and_claim(p, KIND_7_1_2);
	sink.hold();
	char first[] = "first data";
	EXPECT_EQ(musb_write(KIND_7_1_2, first, 10, 50000), -ETIMEDOUT);
	ASSERT_TRUE(sink.wait_transfers(1, 5000));
	// The data belongs to the slot now: the caller may reuse its buffer.
	memset(first, 'Z', sizeof(first));

	char again[] = "other";
	EXPECT_EQ(musb_write(KIND_7_1_2, again, 5, 50000), -ETIMEDOUT);
	EXPECT_EQ(sink.bytes(), 0u);

	auto t0 = steady_clock::now();
	std::thread releaser([&] {
		std::this_thread::sleep_for(milliseconds(100));
		sink.release();
	});
	EXPECT_EQ(musb_write(KIND_7_1_2, again, 5, 10000000), 10); // the first count
	releaser.join();
	// The third call may wait 10 seconds, so returning within 5 shows that the end of the transfer
	// woke it rather than its time-out.
	EXPECT_LT(ms_since(t0), 5000);
	EXPECT_EQ(sink.data(), bytes("first data"));
	EXPECT_EQ(log.count_prefix("bulk_write failed"), 0);

	// The slot is claimed and idle again: the next write is its own.
	EXPECT_EQ(musb_write(KIND_7_1_2, again, 5, 1000000), 5);
	EXPECT_EQ(sink.data(), bytes("first dataother"));
}

TEST_F(UsbIo, TransferEndedBeforeTheNextWriteIsCollectedAtOnce)
{
	auto p = basic_printer();
	auto &sink = *p.ifs[0].sink;
	open_and_claim(p, KIND_7_1_2);
	sink.hold();
	char buf[] = "0123456789";
	EXPECT_EQ(musb_write(KIND_7_1_2, buf, 10, 20000), -ETIMEDOUT);
	sink.release();
	ASSERT_TRUE(wait_write_ended(KIND_7_1_2));
	EXPECT_EQ(usb_interface_table[KIND_7_1_2].write_pending, 1); // not collected
	// The result is already stored, so even a time-out of 0 collects it. The call returns the 10
	// bytes of the first write, and its own 3 bytes are not sent.
	EXPECT_EQ(musb_write(KIND_7_1_2, buf, 3, 0), 10);
	EXPECT_EQ(sink.data(), bytes("0123456789")); // no second send
}

TEST_F(UsbIo, WriteThatTimesOutMidwayGoesOnFromTheSlotsCopy)
{
	auto p = basic_printer();
	auto &sink = *p.ifs[0].sink;
	open_and_claim(p, KIND_7_1_2);
	auto data = pattern(1000, 3);
	auto buf = data;
	sink.push({.take = 100, .hold_after = true});
	// The write blocks, so it runs on another thread while this one steers the sink. The first 100
	// bytes pass, the sink then holds, and the call gives up after 200 ms with 900 bytes still to
	// go.
	auto w = std::async(std::launch::async,
			    [&] { return musb_write(KIND_7_1_2, buf.data(), 1000, 200000); });
	for (int i = 0; i < 500 && sink.bytes() < 100; i++)
		std::this_thread::sleep_for(milliseconds(5));
	sink.hold(); // the rest waits, sent from the slot's buffer
	EXPECT_EQ(w.get(), -ETIMEDOUT);
	// Overwriting the buffer makes a wrong source visible: had the remaining 900 bytes been read
	// from here, 0xEE would turn up in the sink.
	std::fill(buf.begin(), buf.end(), 0xEE); // the caller's buffer is its own again
	sink.release();
	// The collected count covers the whole write, 100 bytes from before the time-out and 900 from
	// after it.
	EXPECT_EQ(musb_write(KIND_7_1_2, buf.data(), 1000, 5000000), 1000);
	EXPECT_EQ(sink.data(), data);
}

TEST_F(UsbIo, ZeroTimeOutReturnsAtOnceAndTheTransferGoesOn)
{
	auto p = basic_printer();
	auto &sink = *p.ifs[0].sink;
	open_and_claim(p, KIND_7_1_2);
	sink.hold();
	auto data = pattern(4096);
	auto t0 = steady_clock::now();
	EXPECT_EQ(musb_write(KIND_7_1_2, data.data(), 4096, 0), -ETIMEDOUT);
	// A negative time-out behaves like 0. This second call finds the first write pending and does
	// not queue another 4096 bytes, which the final comparison with a single copy of the data
	// confirms.
	EXPECT_EQ(musb_write(KIND_7_1_2, data.data(), 4096, -5), -ETIMEDOUT);
	EXPECT_LT(ms_since(t0), 1000);
	ASSERT_TRUE(sink.wait_transfers(1, 5000));
	sink.release();
	EXPECT_EQ(musb_write(KIND_7_1_2, data.data(), 4096, 5000000), 4096);
	EXPECT_EQ(sink.data(), data);
}

TEST_F(UsbIo, WriteOfNothingIsAnEmptyTransfer)
{
	auto p = basic_printer();
	open_and_claim(p, KIND_7_1_2);
	// At this level a size of 0 still produces one transfer, and a null buffer is accepted with
	// it. The channel layer differs: zqmux_channel_write with size 0 never reaches the sink.
	EXPECT_EQ(musb_write(KIND_7_1_2, nullptr, 0, 1000000), 0);
	EXPECT_EQ(p.ifs[0].sink->transfers(), 1);
}

TEST_F(UsbIo, ReleaseStopsAnOutstandingWrite)
{
	auto p = basic_printer();
	auto &sink = *p.ifs[0].sink;
	int id = 0;
	open_and_claim(p, KIND_7_1_2);
	id = p.id;
	usb_interface_slot *slot = &usb_interface_table[KIND_7_1_2];
	sink.hold();
	auto data = pattern(1000);
	EXPECT_EQ(musb_write(KIND_7_1_2, data.data(), 1000, 0), -ETIMEDOUT);
	// A time-out of 0 can return before the write thread has submitted anything. Waiting until the
	// transfer is active makes sure the release below has something to cancel.
	ASSERT_TRUE(sink.wait_active(1, 5000));
	EXPECT_EQ(fakeusb::transfers_in_flight(), 1);

	EXPECT_EQ(release_claimed_interface(slot), 0);
	EXPECT_TRUE(log.has("aborting outstanding 7/1/2 write\n", LOG_ERR));
	EXPECT_TRUE(log.has("released 7/1/2 interface\n", LOG_INFO));
	EXPECT_EQ(fakeusb::transfers_in_flight(), 0);
	EXPECT_EQ(sink.bytes(), 0u);
	EXPECT_EQ(slot->handle, nullptr);
	EXPECT_FALSE(fakeusb::is_claimed(id, 0));

	// Claimed again, the slot starts with no write pending.
	sink.release();
	// No find_interface is needed here: release drops the handle but keeps the positions found
	// earlier, so the slot can be claimed again as it is.
	ASSERT_EQ(claim_interface(current_usb_device, slot), ZQMUX_OK);
	EXPECT_EQ(slot->write_pending, 0);
	EXPECT_EQ(musb_write(KIND_7_1_2, data.data(), 10, 1000000), 10);
	EXPECT_EQ(sink.data(), std::vector<uint8_t>(data.begin(), data.begin() + 10));
}

TEST_F(UsbIo, ReleaseDropsAnEndedUncollectedWrite)
{
	auto p = basic_printer();
	auto &sink = *p.ifs[0].sink;
	open_and_claim(p, KIND_7_1_2);
	sink.hold();
	char buf[] = "abc";
	EXPECT_EQ(musb_write(KIND_7_1_2, buf, 3, 0), -ETIMEDOUT);
	sink.release();
	ASSERT_TRUE(wait_write_ended(KIND_7_1_2));
	EXPECT_EQ(release_claimed_interface(&usb_interface_table[KIND_7_1_2]), 0);
	// The message depends on the count being uncollected, not on a transfer still running. The
	// data did reach the printer, as the next line shows, but nobody fetched the result before the
	// release.
	EXPECT_TRUE(log.has("aborting outstanding 7/1/2 write\n", LOG_ERR));
	EXPECT_EQ(sink.data(), bytes("abc"));
}

TEST_F(UsbIo, DeviceCloseStopsAnOutstandingWrite)
{
	auto p = basic_printer();
	open_and_claim(p, KIND_7_1_2);
	p.ifs[0].sink->hold();
	char buf[] = "abc";
	EXPECT_EQ(musb_write(KIND_7_1_2, buf, 3, 0), -ETIMEDOUT);
	// The interface is left claimed on purpose: closing the device has to cancel the write and
	// release the slot by itself. The live counts are compared here, before TearDown runs, so
	// nothing else can have done the work.
	close_device();
	EXPECT_TRUE(log.has("aborting outstanding 7/1/2 write\n", LOG_ERR));
	EXPECT_EQ(fakeusb::transfers_in_flight(), 0);
	EXPECT_EQ(fakeusb::live(), fakeusb::live_counts{});
}

TEST_F(UsbIo, UnplugDuringAWriteIsAnIoFailure)
{
	auto p = basic_printer();
	auto &sink = *p.ifs[0].sink;
	open_and_claim(p, KIND_7_1_2);
	sink.hold();
	char buf[] = "abcdef";
	auto t0 = steady_clock::now();
	auto f = std::async(std::launch::async,
			    [&] { return musb_write(KIND_7_1_2, buf, 6, 30000000); });
	ASSERT_TRUE(sink.wait_transfers(1, 5000));
	fakeusb::unplug(p.id);
	EXPECT_EQ(f.get(), -EIO);
	// The write was allowed 30 seconds, so ending within 10 shows that the unplug ended it.
	EXPECT_LT(ms_since(t0), 10000);
	EXPECT_EQ(log.count_prefix("bulk_write failed buf="), 1);
}

TEST_F(UsbIo, UnplugAfterPartOfAWriteCountsThatPart)
{
	auto p = basic_printer();
	auto &sink = *p.ifs[0].sink;
	open_and_claim(p, KIND_7_1_2);
	sink.push({.take = 100, .unplug = true});
	auto data = pattern(300);
	// Bytes that went out take precedence over the error: the call returns 100 although the device
	// is gone, and the failure appears only on the next write.
	EXPECT_EQ(musb_write(KIND_7_1_2, data.data(), 300, 5000000), 100);
	EXPECT_EQ(musb_write(KIND_7_1_2, data.data() + 100, 200, 5000000), -EIO);
}

// ---- musb_read -------------------------------------------------------------

TEST_F(UsbIo, ReadReturnsWhatArrivesAndDumpsAtMost32Bytes)
{
	auto p = basic_printer();
	auto &src = *p.ifs[0].source;
	open_and_claim(p, KIND_7_1_2);
	auto data = pattern(100);
	src.push_data(data);
	unsigned char buf[64];
	log.clear();
	// Two dump lines cover 32 of the 64 bytes, 16 to a line, and they are all that a successful
	// read logs. The next read returns the other 36 of the 100 bytes.
	EXPECT_EQ(musb_read(KIND_7_1_2, buf, 64, 1000000), 64);
	EXPECT_EQ(std::vector<uint8_t>(buf, buf + 64), std::vector<uint8_t>(data.begin(), data.begin() + 64));
	EXPECT_EQ(log.lines().size(), 2u); // 32 bytes: two dump lines
	EXPECT_EQ(musb_read(KIND_7_1_2, buf, 64, 1000000), 36);
}

TEST_F(UsbIo, EmptyPacketsAreRetriedUntilTheTimeOut)
{
	auto p = basic_printer();
	auto &src = *p.ifs[0].source;
	open_and_claim(p, KIND_7_1_2);
	// An empty packet is neither data nor an end, so the read keeps asking until its own time runs
	// out. The supply is large so that it outlasts the 200 ms; the lower bound below also pins the
	// time-out to microseconds.
	src.push_empty(100000);
	unsigned char buf[16];
	auto t0 = steady_clock::now();
	EXPECT_EQ(musb_read(KIND_7_1_2, buf, 16, 200000), -ETIMEDOUT);
	EXPECT_GE(ms_since(t0), 200);
	EXPECT_LT(ms_since(t0), 5000);
	EXPECT_GT(src.transfers(), 1);
}

TEST_F(UsbIo, EmptyPacketsThenData)
{
	auto p = basic_printer();
	auto &src = *p.ifs[0].source;
	open_and_claim(p, KIND_7_1_2);
	src.push_empty(3);
	src.push_data({'x', 'y'});
	unsigned char buf[16];
	EXPECT_EQ(musb_read(KIND_7_1_2, buf, 16, 2000000), 2);
	// Three empty transfers and the one that carried the data, all within a single musb_read.
	EXPECT_EQ(src.transfers(), 4);
}

TEST_F(UsbIo, ZeroTimeOutReadsOnceForOneMillisecond)
{
	auto p = basic_printer();
	auto &src = *p.ifs[0].source;
	open_and_claim(p, KIND_7_1_2);
	unsigned char buf[16];
	// libusb takes a time-out of 0 as no limit, so a caller's 0 cannot be passed on unchanged. The
	// read makes one short attempt, and finding nothing is not logged as a failure.
	EXPECT_EQ(musb_read(KIND_7_1_2, buf, 16, 0), -ETIMEDOUT);
	EXPECT_EQ(src.transfers(), 1);
	EXPECT_EQ(log.count_prefix("bulk_read failed"), 0);
}

TEST_F(UsbIo, StallAndUnplugAreReadFailures)
{
	auto p = basic_printer();
	auto &src = *p.ifs[0].source;
	open_and_claim(p, KIND_7_1_2);
	src.push_stall();
	unsigned char buf[16];
	EXPECT_EQ(musb_read(KIND_7_1_2, buf, 16, 1000000), -EIO);
	EXPECT_TRUE(log.has("bulk_read failed: Broken pipe\n", LOG_ERR));
	// The endpoint stays halted until its halt is cleared.
	EXPECT_EQ(musb_read(KIND_7_1_2, buf, 16, 1000000), -EIO);
	// musb_read does not clear a halt by itself, so the test does it through the slot's handle. In
	// normal use this happens when the channel is closed.
	usb_interface_slot *slot = &usb_interface_table[KIND_7_1_2];
	EXPECT_EQ(libusb_clear_halt(slot->handle, 0x81), 0);
	src.push_data({'o', 'k'});
	EXPECT_EQ(musb_read(KIND_7_1_2, buf, 16, 1000000), 2);

	auto t0 = steady_clock::now();
	auto f = std::async(std::launch::async,
			    [&] { return musb_read(KIND_7_1_2, buf, 16, 30000000); });
	// The stalled read and the one that returned "ok" are transfers 1 and 2, so the third is the
	// read now waiting. Unplugging earlier could hit a read that had not started.
	ASSERT_TRUE(src.wait_transfers(3, 5000)); // the halted read never got there
	fakeusb::unplug(p.id);
	EXPECT_EQ(f.get(), -EIO);
	EXPECT_LT(ms_since(t0), 10000);
	EXPECT_TRUE(log.has("bulk_read failed: No such device\n", LOG_ERR));
}

// ---- printer and raw channels ------------------------------------------------

TEST_F(UsbIo, PrintJobOfSeveralMegabytesArrivesIntact)
{
	auto p = basic_printer();
	int cd = print_channel(p);
	ASSERT_GT(cd, 0);
	// For these channels fd holds the claimed interface kind, not a file descriptor.
	EXPECT_EQ(dtab->device[1].channel[cd].fd, KIND_7_1_2);
	auto job = pattern(6 * 1024 * 1024 + 123, 7);
	size_t pos = 0;
	// The sizes mix a large block, a single byte, a round number and an odd one. The first four
	// writes take 5259844 of the 6291579 bytes, and the fifth is cut to the remaining 1031735.
	const size_t chunks[] = {4 * 1024 * 1024, 1, 65536, 1000003};
	for (size_t i = 0; pos < job.size(); i++) {
		size_t n = std::min(chunks[i % 4], job.size() - pos);
		int written = -1;
		ASSERT_EQ(zqmux_channel_write(dd_, cd, job.data() + pos, (int)n, 30, &written), ZQMUX_OK);
		ASSERT_EQ(written, (int)n);
		pos += n;
	}
	EXPECT_EQ(p.ifs[0].sink->bytes(), job.size());
	// Compared inside EXPECT_TRUE because EXPECT_EQ would try to print both vectors when they
	// differ.
	EXPECT_TRUE(p.ifs[0].sink->data() == job);
	// Five writes; the hex dump shows at most 512 bytes (32 lines) of each.
	EXPECT_EQ(log.count_prefix("[0"), 32 + 1 + 32 + 32 + 32);
}

TEST_F(UsbIo, WriteTakenInPiecesLoopsUntilAllAreOut)
{
	auto p = basic_printer();
	auto &sink = *p.ifs[0].sink;
	int cd = print_channel(p);
	ASSERT_GT(cd, 0);
	for (int i = 0; i < 3; i++)
		sink.push({.take = 1000, .result = LIBUSB_ERROR_TIMEOUT});
	auto data = pattern(3500);
	int written = -1;
	EXPECT_EQ(zqmux_channel_write(dd_, cd, data.data(), 3500, 5, &written), ZQMUX_OK);
	EXPECT_EQ(written, 3500);
	EXPECT_EQ(sink.transfers(), 4);
	EXPECT_EQ(sink.data(), data);

	// A failure after some pieces reports them.
	sink.push({.take = 1000});
	sink.push({.take = 1000, .result = LIBUSB_ERROR_PIPE});
	sink.push({.take = 0, .result = LIBUSB_ERROR_PIPE});
	EXPECT_EQ(zqmux_channel_write(dd_, cd, data.data(), 3500, 5, &written), ZQMUX_ERR_IO);
	// The error does not hide the progress. The first two pieces moved 1000 bytes each, the second
	// one along with a stall, and the third moved none, so the caller gets ZQMUX_ERR_IO and a
	// count of 2000.
	EXPECT_EQ(written, 2000);
	EXPECT_TRUE(log.has(std::string("unable to write data ") + URI + ": Input/output error\n", LOG_ERR));
}

TEST_F(UsbIo, ZeroByteChannelWriteSendsNothing)
{
	auto p = basic_printer();
	int cd = print_channel(p);
	ASSERT_GT(cd, 0);
	int written = -1;
	EXPECT_EQ(zqmux_channel_write(dd_, cd, "x", 0, 5, &written), ZQMUX_OK);
	EXPECT_EQ(written, 0);
	// A negative size is treated like 0: success, and nothing is sent.
	EXPECT_EQ(zqmux_channel_write(dd_, cd, "x", -4, 5, &written), ZQMUX_OK);
	EXPECT_EQ(p.ifs[0].sink->transfers(), 0);
}

TEST_F(UsbIo, ChannelWriteTimeOutThenTheSameDataAgain)
{
	auto p = basic_printer();
	auto &sink = *p.ifs[0].sink;
	int cd = print_channel(p);
	ASSERT_GT(cd, 0);
	sink.hold();
	auto data = pattern(5000);
	int written = -1;
	// Channel time-outs are in seconds, unlike those of musb_write. A count of 0 does not mean
	// that the data was dropped: the slot keeps its copy, and the caller is expected to offer the
	// same data again. The repeat then collects the first transfer, so the printer gets the 5000
	// bytes once.
	EXPECT_EQ(zqmux_channel_write(dd_, cd, data.data(), 5000, 1, &written), ZQMUX_ERR_TIMEOUT);
	EXPECT_EQ(written, 0);
	EXPECT_EQ(log.count_prefix("unable to write data"), 0); // short: not logged
	sink.release();
	EXPECT_EQ(zqmux_channel_write(dd_, cd, data.data(), 5000, 5, &written), ZQMUX_OK);
	EXPECT_EQ(written, 5000);
	EXPECT_EQ(sink.data(), data); // sent once
}

TEST_F(UsbIo, CollectedCountNeverExceedsTheCallersSize)
{
	auto p = basic_printer();
	auto &sink = *p.ifs[0].sink;
	int cd = print_channel(p);
	ASSERT_GT(cd, 0);
	sink.hold();
	auto big = pattern(5000);
	int written = -1;
	EXPECT_EQ(zqmux_channel_write(dd_, cd, big.data(), 5000, 1, &written), ZQMUX_ERR_TIMEOUT);
	sink.release();
	char small[10] = "short";
	// This call collects the pending 5000-byte write, but a count above the 5 bytes asked for
	// would push a caller's position past its own buffer, so it is cut to 5. "short" itself is not
	// sent; the sink holds just the first 5000 bytes.
	EXPECT_EQ(zqmux_channel_write(dd_, cd, small, 5, 5, &written), ZQMUX_OK);
	EXPECT_EQ(written, 5);
	EXPECT_EQ(sink.bytes(), 5000u);
}

TEST_F(UsbIo, UnplugDuringChannelWriteAndRead)
{
	auto p = basic_printer();
	auto &sink = *p.ifs[0].sink;
	int cd = print_channel(p);
	ASSERT_GT(cd, 0);
	sink.hold();
	char buf[] = "payload";
	auto w = std::async(std::launch::async, [&] {
		int written = -1;
		// make_pair takes written by reference and copies it only after both arguments are
		// evaluated, so the pair holds the count that the write stored, whichever argument comes
		// first.
		return std::make_pair(zqmux_channel_write(dd_, cd, buf, 7, 20, &written), written);
	});
	ASSERT_TRUE(sink.wait_transfers(1, 5000));
	fakeusb::unplug(p.id);
	auto [r, written] = w.get();
	EXPECT_EQ(r, ZQMUX_ERR_IO);
	EXPECT_EQ(written, 0);
	EXPECT_TRUE(log.has(std::string("unable to write data ") + URI + ": Input/output error\n", LOG_ERR));

	int n = -1;
	unsigned char in[8];
	// The slot is still claimed after the unplug, so the read gets as far as libusb and fails
	// there, with the count set to 0.
	EXPECT_EQ(zqmux_channel_read(dd_, cd, in, 8, 20, &n), ZQMUX_ERR_IO);
	EXPECT_EQ(n, 0);
	EXPECT_TRUE(log.has(std::string("unable to read data ") + URI + ": Input/output error\n", LOG_ERR));
}

TEST_F(UsbIo, ChannelReadTimeOuts)
{
	auto p = basic_printer();
	auto &src = *p.ifs[0].source;
	int cd = print_channel(p);
	ASSERT_GT(cd, 0);
	unsigned char buf[32];
	int n = -1;
	// With 0 seconds the channel makes a single attempt. The same call succeeds below once data is
	// waiting, so 0 works as a poll.
	EXPECT_EQ(zqmux_channel_read(dd_, cd, buf, 32, 0, &n), ZQMUX_ERR_TIMEOUT);
	EXPECT_EQ(n, 0);
	EXPECT_EQ(src.transfers(), 1);
	EXPECT_EQ(log.count_prefix("unable to read data"), 0);

	src.push_data({1, 2, 3});
	EXPECT_EQ(zqmux_channel_read(dd_, cd, buf, 32, 0, &n), ZQMUX_OK);
	EXPECT_EQ(n, 3);
	src.push_data({});
	EXPECT_EQ(zqmux_channel_read(dd_, cd, buf, 32, 1, &n), ZQMUX_ERR_TIMEOUT);
}

// Reads ask for whole 512-byte packets and keep what the caller did not
// want for the next read, so a short read never overflows.
TEST_F(UsbIo, ChannelReadsKeepTheRestOfWholePackets)
{
	// A bulk transfer ends early only at a short or empty packet. Without zlp, a reply that fills
	// whole packets, such as 1024 bytes, leaves a larger read waiting for more until its time-out.
	struct dev_transfer {
		size_t size;
		bool zlp;
	};
	struct read {
		int size;
		int result;
		int got;
	};
	struct cas {
		const char *what;
		std::vector<dev_transfer> device;
		std::vector<read> reads; // sectime 1
		int transfers;           // device transfers the reads asked for
	};
	// In the third case, 600 bytes are wanted and 1000 arrive, so 400 are kept. The next read asks
	// for 1000 but returns those 400 at once instead of waiting for more, and only the last read
	// starts transfer 2. A read may therefore return less than was asked for while more data is on
	// its way.
	const cas cases[] = {
		{"1 byte of a 512-byte transfer, then the other 511", {{512, true}},
		 {{1, ZQMUX_OK, 1}, {511, ZQMUX_OK, 511}}, 1},
		{"a header-sized read of a one-packet reply", {{14, true}},
		 {{6, ZQMUX_OK, 6}, {100, ZQMUX_OK, 8}}, 1},
		{"kept bytes first, then new ones", {{1000, true}, {3, true}},
		 {{600, ZQMUX_OK, 600}, {1000, ZQMUX_OK, 400}, {10, ZQMUX_OK, 3}}, 2},
		{"whole packets go straight into the buffer", {{1500, true}},
		 {{1024, ZQMUX_OK, 1024}, {1024, ZQMUX_OK, 476}}, 1},
		{"a time-out after bytes came returns them", {{1024, false}},
		 {{2000, ZQMUX_OK, 1024}, {10, ZQMUX_ERR_TIMEOUT, 0}}, 3}, // each read waits for one more
	};
	for (const cas &c : cases) {
		SCOPED_TRACE(c.what);
		// Running both by hand gives every round a fresh bus and applies the leak checks to the
		// round before it. The log is not cleared, so the check for failed reads at the end of a
		// round covers the earlier rounds too.
		TearDown();
		SetUp();
		auto p = basic_printer();
		auto &src = *p.ifs[0].source;
		int cd = print_channel(p);
		ASSERT_GT(cd, 0);
		std::vector<uint8_t> sent;
		for (auto &t : c.device) {
			auto b = pattern(t.size);
			// pattern() returns the same start for every length, so a second transfer would repeat
			// the first one's bytes and a mix-up could go unseen. Adding the count sent so far
			// shifts them: after 1000 bytes, each value moves by 1000 mod 256, which is 232.
			for (auto &x : b)
				x = (uint8_t)(x + sent.size());
			sent.insert(sent.end(), b.begin(), b.end());
			src.push({.data = b, .zlp = t.zlp});
		}
		std::vector<uint8_t> got, buf(4096);
		for (auto &rd : c.reads) {
			int n = -1;
			EXPECT_EQ(zqmux_channel_read(dd_, cd, buf.data(), rd.size, 1, &n), rd.result)
				<< rd.size;
			EXPECT_EQ(n, rd.got) << rd.size;
			// max() keeps a count of -1, left by a call that stored nothing, from forming a
			// reversed range.
			got.insert(got.end(), buf.begin(), buf.begin() + std::max(n, 0));
		}
		EXPECT_TRUE(got == sent);
		EXPECT_EQ(src.transfers(), c.transfers);
		EXPECT_EQ(log.count_prefix("bulk_read failed"), 0);
	}
}

TEST_F(UsbIo, KeptBytesAreDroppedWithTheInterface)
{
	auto p = basic_printer();
	auto &src = *p.ifs[0].source;
	open_and_claim(p, KIND_7_1_2);
	src.push_data(pattern(100));
	unsigned char buf[100];
	// A read of nothing takes the packet and keeps all of it.
	EXPECT_EQ(musb_read(KIND_7_1_2, buf, 0, 1000000), 0);
	EXPECT_EQ(musb_read(KIND_7_1_2, buf, 0, 1000000), 0);
	EXPECT_EQ(musb_read(KIND_7_1_2, buf, 10, 1000000), 10);
	EXPECT_EQ(buf[0], pattern(100)[0]);
	EXPECT_EQ(src.transfers(), 1);
	usb_interface_slot *slot = &usb_interface_table[KIND_7_1_2];
	// The release has to drop the 90 bytes still kept from the first packet. If they survived, the
	// read after the new claim would return them ahead of 7, 8, 9.
	release_claimed_interface(slot);
	ASSERT_EQ(claim_interface(current_usb_device, slot), 0);
	src.push_data({7, 8, 9});
	EXPECT_EQ(musb_read(KIND_7_1_2, buf, 100, 1000000), 3);
	EXPECT_EQ(buf[0], 7);
}

TEST_F(UsbIo, OverflowIsAnIoFailureNotData)
{
	auto p = basic_printer();
	auto &src = *p.ifs[0].source;
	open_and_claim(p, KIND_7_1_2);
	fakeusb::bulk_source::reply babble;
	// An overflow means that the device sent more than the transfer had room for, so the buffer's
	// contents cannot be trusted. The read reports -EIO and no count.
	babble.result = LIBUSB_ERROR_OVERFLOW;
	src.push(babble);
	unsigned char buf[16];
	EXPECT_EQ(musb_read(KIND_7_1_2, buf, 16, 1000000), -EIO);
	EXPECT_TRUE(log.has("bulk_read failed: Value too large for defined data type\n", LOG_ERR));
}

TEST_F(UsbIo, CloseClearsBothHaltsThenReleases)
{
	auto p = basic_printer();
	auto &sink = *p.ifs[0].sink;
	// Plugged here because the test needs the id for io_log; print_channel then leaves the printer
	// as it is.
	int id = p.plug();
	int cd = print_channel(p);
	ASSERT_GT(cd, 0);
	sink.push({.take = 0, .result = LIBUSB_ERROR_PIPE});
	int written;
	EXPECT_EQ(zqmux_channel_write(dd_, cd, "abc", 3, 5, &written), ZQMUX_ERR_IO);
	EXPECT_EQ(zqmux_channel_write(dd_, cd, "abc", 3, 5, &written), ZQMUX_ERR_IO); // halted
	EXPECT_EQ(sink.transfers(), 1);
	EXPECT_EQ(close_channel(cd), ZQMUX_OK);
	// Kind 0 is not a usable interface, so 0 marks the channel as having none.
	EXPECT_EQ(dtab->device[1].channel[cd].fd, 0);
	auto io = fakeusb::io_log(id);
	ASSERT_GE(io.size(), 3u);
	// The halts are cleared while the interface is still claimed, and the release comes last.
	// Without this the stall from the failed write would outlive the channel, and the write after
	// reopening would fail as well.
	EXPECT_EQ(std::vector<std::string>(io.end() - 3, io.end()),
		  (std::vector<std::string>{"clear_halt 0x81", "clear_halt 0x01", "release 0"}));

	ASSERT_EQ(channel("print", &cd), ZQMUX_OK);
	EXPECT_EQ(zqmux_channel_write(dd_, cd, "abc", 3, 5, &written), ZQMUX_OK);
	EXPECT_EQ(sink.data(), bytes("abc"));
}

TEST_F(UsbIo, ClosingAChannelWithAWriteOutstanding)
{
	auto p = basic_printer();
	auto &sink = *p.ifs[0].sink;
	int cd = print_channel(p);
	ASSERT_GT(cd, 0);
	sink.hold();
	int written;
	EXPECT_EQ(zqmux_channel_write(dd_, cd, "abc", 3, 1, &written), ZQMUX_ERR_TIMEOUT);
	// Closing succeeds although the write never finished: the slot's release cancels it, and none
	// of the 3 bytes reach the sink.
	EXPECT_EQ(close_channel(cd), ZQMUX_OK);
	EXPECT_TRUE(log.has("aborting outstanding 7/1/2 write\n", LOG_ERR));
	EXPECT_EQ(fakeusb::transfers_in_flight(), 0);
	EXPECT_EQ(sink.bytes(), 0u);
}

// One raw service: the channel number it must get, the triple of its interface and the kind whose
// slot it must claim.
struct RawCase {
	const char *service;
	int channel;
	uint8_t cls, sub, proto;
	int kind;
};

// The order matters to the test below, which adds one interface per row after the printer
// interface. Row i is therefore found at p.ifs[i + 1].
const RawCase raw_cases[] = {
	{"zq-ews", 18, 0xff, 1, 1, KIND_FF_1_1},
	{"zq-soap-scan", 19, 0xff, 2, 1, KIND_FF_2_1},
	{"zq-soap-fax", 20, 0xff, 3, 1, KIND_FF_3_1},
	{"zq-marvell-scan", 21, 0xff, 0xff, 0xff, KIND_FF_FF_FF},
	{"zq-marvell-fax", 22, 0xff, 1, 0, KIND_FF_1_0},
	{"zq-ews-ledm", 23, 0xff, 4, 1, KIND_FF_4_1},
	{"zq-ledm-scan", 24, 0xff, 0xcc, 0, KIND_FF_CC_0},
	{"zq-marvell-ews", 25, 0xff, 2, 0x10, KIND_FF_2_10},
};

TEST_F(UsbIo, RawChannelsUseTheirVendorInterfaces)
{
	sim_printer p("ZQ Alpha 9", "SN100");
	p.add(7, 1, 2);
	for (const RawCase &c : raw_cases)
		p.add(c.cls, c.sub, c.proto);
	p.plug();
	// The printer stays plugged in through all four modes, so a service that failed to release its
	// interface in one mode would disturb the next.
	for (int mode : {ZQMUX_IO_MODE_UNI, ZQMUX_IO_MODE_RAW, ZQMUX_IO_MODE_DOT4, ZQMUX_IO_MODE_MLC}) {
		SCOPED_TRACE(mode);
		ASSERT_EQ(open(URI, mode), ZQMUX_OK);
		for (size_t i = 0; i < std::size(raw_cases); i++) {
			const RawCase &c = raw_cases[i];
			SCOPED_TRACE(c.service);
			sim_interface &si = p.ifs[i + 1];
			int cd = 0;
			ASSERT_EQ(channel(c.service, &cd), ZQMUX_OK);
			EXPECT_EQ(cd, c.channel);
			EXPECT_EQ(dtab->device[1].channel[cd].fd, c.kind);
			std::string msg = std::string("to ") + c.service + " in " + std::to_string(mode);
			// The sinks keep their data from mode to mode, so only the bytes after this mark
			// belong to the current write. The mode number in the message tells the rounds apart.
			size_t before = si.sink->bytes();
			int n = -1;
			ASSERT_EQ(zqmux_channel_write(dd_, cd, msg.data(), (int)msg.size(), 5, &n), ZQMUX_OK);
			EXPECT_EQ(n, (int)msg.size());
			auto got = si.sink->data();
			EXPECT_EQ(std::string(got.begin() + before, got.end()), msg);
			if (mode != ZQMUX_IO_MODE_UNI) {
				// The channel number in the reply shows that the read came from this service's own
				// source and not from a neighbour's.
				si.source->push_data({'r', (uint8_t)c.channel});
				unsigned char buf[8];
				ASSERT_EQ(zqmux_channel_read(dd_, cd, buf, 8, 5, &n), ZQMUX_OK);
				EXPECT_EQ(n, 2);
				EXPECT_EQ(buf[1], c.channel);
			}
			EXPECT_EQ(close_channel(cd), ZQMUX_OK);
		}
		close_device();
	}
	EXPECT_EQ(p.ifs[0].sink->transfers(), 0); // the printer interface saw none
}

TEST_F(UsbIo, RawChannelMissingItsInterfaceIsInvalidService)
{
	auto p = basic_printer();
	p.plug();
	ASSERT_EQ(open(URI), ZQMUX_OK);
	int cd;
	// The device itself opens without the vendor interface; its absence shows only when the
	// service is asked for. The 22 in the log is the channel number listed for this service in
	// raw_cases.
	EXPECT_EQ(zqmux_channel_open(dd_, "zq-marvell-fax", &cd), ZQMUX_ERR_INVALID_SERVICE);
	EXPECT_TRUE(log.has("invalid zq-marvell-fax channel=22\n", LOG_ERR));
}

TEST_F(UsbIo, PrinterChannelNeedsThePrinterInterface)
{
	sim_printer p("ZQ Alpha 9", "SN100");
	p.add(7, 1, 3);
	p.add(7, 1, 1); // chooses the device; not a kind of its own
	p.plug();
	ASSERT_EQ(open(URI), ZQMUX_OK); // the ID came through 7/1/3
	int cd;
	// Being good enough to fetch the device ID does not make 7/1/3 good enough to print: in raw
	// mode, the default of open(), the print channel does not fall back to it.
	EXPECT_EQ(zqmux_channel_open(dd_, "print", &cd), ZQMUX_ERR_INVALID_SERVICE);
	EXPECT_TRUE(log.has("invalid print channel=2\n", LOG_ERR));
}

} // namespace
