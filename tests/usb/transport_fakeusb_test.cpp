// fakeusb's I/O side through the libusb API: claims, kernel drivers,
// alternate settings, halts, synchronous and asynchronous transfers, and
// the stream-peer adapter that simulated peripherals plug into.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "fakeusb.h"
#include "fakeusb_io.h"

namespace {

using std::chrono::milliseconds;

// Drives the simulated USB bus through ordinary libusb calls and checks that claims, transfers,
// time-outs and cancellation behave as a host would see them. The fixture plugs in one device with
// two interfaces and opens it; sink records what the host writes and source supplies what it
// reads. A test claims an interface before it moves data. Asynchronous transfers run while some
// thread handles events, and their outcome reaches the test through on_done and a Done. The pacing
// and stream-peer tests build devices of their own. Everything opened has to be given back, which
// the fixture checks at the end.
class FakeUsbIo : public ::testing::Test {
protected:
	void SetUp() override
	{
		fakeusb::reset();
		fakeusb::device d;
		d.vendor = 0xF1E7;
		d.product = 1;
		d.configs.emplace_back();
		// Both interfaces use the same endpoint addresses and share one sink and one source.
		for (int i = 0; i < 2; i++) {
			fakeusb::interface in;
			in.altsettings.push_back(fakeusb::make_altsetting(
				0xff, 1, (uint8_t)i,
				{fakeusb::make_endpoint(0x01), fakeusb::make_endpoint(0x81)}));
			in.altsettings.push_back(fakeusb::make_altsetting(
				0xff, 2, (uint8_t)i, {fakeusb::make_endpoint(0x02)}));
			// Only setting 0 gets handlers; endpoint 0x02 of setting 1 has none.
			in.altsettings[0].endpoints[0].handler = sink;
			in.altsettings[0].endpoints[1].handler = source;
			d.configs[0].interfaces.push_back(in);
		}
		id = fakeusb::add_device(d);
		ASSERT_EQ(libusb_init(&ctx), 0);
		ASSERT_EQ(libusb_get_device_list(ctx, &list), 1);
		ASSERT_EQ(libusb_open(list[0], &h), 0);
	}
	void TearDown() override
	{
		// h is still null if SetUp stopped before the open, as GoogleTest runs TearDown even then.
		if (h)
			libusb_close(h);
		libusb_free_device_list(list, 1);
		libusb_exit(ctx);
		// The counts are read before the reset, so that a handle or transfer the test left behind
		// shows up here.
		EXPECT_EQ(fakeusb::live(), fakeusb::live_counts{});
		EXPECT_EQ(fakeusb::transfers_in_flight(), 0);
		fakeusb::reset();
	}

	// Member initializers run before SetUp, which hands these to the device. Shared ownership lets
	// the test look at them while the device uses them.
	std::shared_ptr<fakeusb::bulk_sink> sink = std::make_shared<fakeusb::bulk_sink>();
	std::shared_ptr<fakeusb::bulk_source> source = std::make_shared<fakeusb::bulk_source>();
	int id = -1;
	libusb_context *ctx = nullptr;
	libusb_device **list = nullptr;
	libusb_device_handle *h = nullptr;
};

TEST_F(FakeUsbIo, OneHandleHoldsAnInterface)
{
	libusb_device_handle *h2 = nullptr;
	ASSERT_EQ(libusb_open(list[0], &h2), 0);
	EXPECT_EQ(libusb_claim_interface(h, 0), 0);
	// Claiming again through the same handle succeeds and changes nothing; the log below shows
	// "claim 0" once.
	EXPECT_EQ(libusb_claim_interface(h, 0), 0);
	EXPECT_EQ(libusb_claim_interface(h2, 0), LIBUSB_ERROR_BUSY);
	EXPECT_EQ(libusb_claim_interface(h2, 1), 0);
	// The device has interfaces 0 and 1 only, so this is not found rather than busy.
	EXPECT_EQ(libusb_claim_interface(h2, 7), LIBUSB_ERROR_NOT_FOUND);
	// Handle h holds interface 0, and another handle cannot release it.
	EXPECT_EQ(libusb_release_interface(h2, 0), LIBUSB_ERROR_NOT_FOUND);
	EXPECT_TRUE(fakeusb::is_claimed(id, 1));
	libusb_close(h2); // its claims go with it
	EXPECT_FALSE(fakeusb::is_claimed(id, 1));
	EXPECT_EQ(libusb_release_interface(h, 0), 0);
	EXPECT_FALSE(fakeusb::is_claimed(id, 0));
	// Refused calls leave no entry, and neither does the release that came with closing h2.
	EXPECT_EQ(fakeusb::io_log(id),
		  (std::vector<std::string>{"claim 0", "claim 1", "release 0"}));
}

TEST_F(FakeUsbIo, KernelDriversAndAlternateSettings)
{
	// Interface 0 has a driver that can be detached; the driver on interface 1 refuses to go.
	fakeusb::set_interface_knobs(id, 0, {.kernel_driver = true});
	fakeusb::set_interface_knobs(id, 1, {.kernel_driver = true, .detach_error = LIBUSB_ERROR_ACCESS,
					     .alt_error = 0});
	EXPECT_EQ(libusb_kernel_driver_active(h, 0), 1);
	// A kernel driver blocks the claim just as another handle would.
	EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_BUSY);
	EXPECT_EQ(libusb_detach_kernel_driver(h, 0), 0);
	EXPECT_EQ(libusb_kernel_driver_active(h, 0), 0);
	EXPECT_EQ(libusb_detach_kernel_driver(h, 0), LIBUSB_ERROR_NOT_FOUND);
	EXPECT_EQ(libusb_claim_interface(h, 0), 0);
	EXPECT_EQ(libusb_detach_kernel_driver(h, 1), LIBUSB_ERROR_ACCESS);
	// The failed detach left the driver in place, so the claim is still refused.
	EXPECT_EQ(libusb_claim_interface(h, 1), LIBUSB_ERROR_BUSY);
	EXPECT_EQ(libusb_kernel_driver_active(h, 9), LIBUSB_ERROR_NOT_FOUND);

	EXPECT_EQ(libusb_set_interface_alt_setting(h, 1, 0), LIBUSB_ERROR_NOT_FOUND); // unclaimed
	// The interface is claimed, but it has only settings 0 and 1.
	EXPECT_EQ(libusb_set_interface_alt_setting(h, 0, 2), LIBUSB_ERROR_NOT_FOUND);
	EXPECT_EQ(libusb_set_interface_alt_setting(h, 0, 1), 0);
	// Setting 1 has only endpoint 0x02: the endpoints of setting 0 are gone.
	unsigned char b[4] = {};
	int n = -1;
	EXPECT_EQ(libusb_bulk_transfer(h, 0x01, b, 4, &n, 100), LIBUSB_ERROR_NOT_FOUND);
	// An endpoint without a handler accepts the whole write.
	EXPECT_EQ(libusb_bulk_transfer(h, 0x02, b, 4, &n, 100), 0);
	EXPECT_EQ(n, 4);
	fakeusb::set_interface_knobs(id, 0, {.alt_error = LIBUSB_ERROR_IO});
	// Setting 0 exists and the interface is claimed, so the failure comes from the injected error
	// alone.
	EXPECT_EQ(libusb_set_interface_alt_setting(h, 0, 0), LIBUSB_ERROR_IO);
}

TEST_F(FakeUsbIo, SyncTransfersReachTheClaimedInterfaceOnly)
{
	unsigned char b[8] = {'a', 'b', 'c', 'd'};
	int n = -1;
	// The endpoint exists, but its interface is not claimed yet.
	EXPECT_EQ(libusb_bulk_transfer(h, 0x01, b, 4, &n, 100), LIBUSB_ERROR_NOT_FOUND);
	ASSERT_EQ(libusb_claim_interface(h, 0), 0);
	EXPECT_EQ(libusb_bulk_transfer(h, 0x01, b, 4, &n, 100), 0);
	EXPECT_EQ(n, 4);
	EXPECT_EQ(sink->data(), (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
	EXPECT_EQ(sink->checksum(), fakeusb::bulk_sink::checksum_of(b, 4));

	// Source: a short packet, an empty packet, time-out when dry.
	source->push_data({1, 2, 3, 4, 5});
	source->push_empty();
	EXPECT_EQ(libusb_bulk_transfer(h, 0x81, b, 8, &n, 100), 0);
	EXPECT_EQ(n, 5);
	EXPECT_EQ(b[4], 5);
	EXPECT_EQ(libusb_bulk_transfer(h, 0x81, b, 8, &n, 100), 0);
	EXPECT_EQ(n, 0);
	auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(libusb_bulk_transfer(h, 0x81, b, 8, &n, 50), LIBUSB_ERROR_TIMEOUT);
	EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(50));

	// A partial write that ends in a time-out, then a stall that halts.
	sink->push({.take = 2, .result = LIBUSB_ERROR_TIMEOUT});
	sink->push({.take = 0, .result = LIBUSB_ERROR_PIPE});
	EXPECT_EQ(libusb_bulk_transfer(h, 0x01, b, 4, &n, 100), LIBUSB_ERROR_TIMEOUT);
	EXPECT_EQ(n, 2);
	EXPECT_EQ(libusb_bulk_transfer(h, 0x01, b, 4, &n, 100), LIBUSB_ERROR_PIPE);
	EXPECT_EQ(libusb_bulk_transfer(h, 0x01, b, 4, &n, 100), LIBUSB_ERROR_PIPE);
	// The three are the first good write, the partial one and the one that stalled.
	EXPECT_EQ(sink->transfers(), 3); // the halted endpoint never asked it
	EXPECT_EQ(libusb_clear_halt(h, 0x01), 0);
	// Clearing the halt is enough for the endpoint to accept data again.
	EXPECT_EQ(libusb_bulk_transfer(h, 0x01, b, 4, &n, 100), 0);
	EXPECT_EQ(libusb_clear_halt(h, 0x05), LIBUSB_ERROR_NOT_FOUND);
}

// How the device's transfers reach host reads as 512-byte packets.
TEST_F(FakeUsbIo, InTransfersMoveAsPackets)
{
	// zlp asks for a zero-length packet after the data. It matters when size is a multiple of 512,
	// since no short packet then marks the end.
	struct dev_transfer {
		size_t size;
		bool zlp;
	};
	struct host_read {
		int length;
		int result;
		int got; // bytes, in the order the device sent them
	};
	struct cas {
		const char *what;
		std::vector<dev_transfer> device;
		std::vector<host_read> reads; // each with a 100 ms time-out
	};
	// In the 600-byte case the first 512 bytes fit and leave 88. The next packet has 488, so the
	// read overflows, that packet is lost, and the following read gets the next transfer. In the
	// case without a zero-length packet that has a second transfer, the read runs on: 512 + 512 +
	// 100 = 1124.
	const cas cases[] = {
		{"short packet ends the read", {{100, true}}, {{512, 0, 100}}},
		{"a packet larger than the buffer overflows and is lost",
		 {{100, true}, {7, true}}, {{64, LIBUSB_ERROR_OVERFLOW, 0}, {512, 0, 7}}},
		{"full buffer ends the read, the rest comes next", {{1000, true}},
		 {{512, 0, 512}, {512, 0, 488}}},
		{"the packet after a full one overflows what is left",
		 {{1000, true}, {3, true}}, {{600, LIBUSB_ERROR_OVERFLOW, 512}, {512, 0, 3}}},
		{"a zero-length packet ends whole packets", {{1024, true}}, {{2048, 0, 1024}}},
		{"whole packets without one leave the read waiting to its time-out",
		 {{1024, false}}, {{2048, LIBUSB_ERROR_TIMEOUT, 1024}}},
		{"... or until the device's next transfer", {{1024, false}, {100, true}},
		 {{2048, 0, 1124}}},
		{"a zero-length packet left after a full buffer", {{1024, true}, {5, true}},
		 {{1024, 0, 1024}, {512, 0, 0}, {512, 0, 5}}},
		{"an empty transfer is a zero-length packet", {{0, true}}, {{512, 0, 0}}},
	};
	for (const cas &c : cases) {
		SCOPED_TRACE(c.what);
		fakeusb::reset();
		// The device is rebuilt by hand for each case; GoogleTest's own SetUp and TearDown pair
		// with the first and last of these calls. source is a fixture member and lives on, so each
		// case reads or loses everything it pushed.
		TearDown();
		SetUp();
		ASSERT_EQ(libusb_claim_interface(h, 0), 0);
		std::vector<uint8_t> sent;
		for (auto &t : c.device) {
			// Byte k of everything sent is 7k + 1 modulo 256, giving 1, 8, 15 and so on.
			// Neighbours differ, and the pattern repeats only after 256 bytes.
			std::vector<uint8_t> bytes(t.size);
			for (auto &x : bytes)
				x = (uint8_t)(sent.size() * 7 + 1), sent.push_back(x);
			source->push({.data = bytes, .zlp = t.zlp});
		}
		// Lost packets are skipped in sent as the reads meet them.
		std::vector<uint8_t> buf(4096);
		std::vector<uint8_t> received;
		for (auto &rd : c.reads) {
			int n = -1;
			EXPECT_EQ(libusb_bulk_transfer(h, 0x81, buf.data(), rd.length, &n, 100), rd.result)
				<< rd.length;
			EXPECT_EQ(n, rd.got) << rd.length;
			// n stays at -1 if a call fails without setting it; max keeps the range from running
			// backwards.
			received.insert(received.end(), buf.begin(), buf.begin() + std::max(n, 0));
		}
		// Every byte received is one the device sent, in order.
		auto it = sent.begin();
		for (uint8_t x : received) {
			it = std::find(it, sent.end(), x);
			ASSERT_NE(it, sent.end());
			++it;
		}
	}
}

TEST_F(FakeUsbIo, OutTransfersAreRecordedByLength)
{
	ASSERT_EQ(libusb_claim_interface(h, 0), 0);
	std::vector<uint8_t> b(20000, 1);
	int n = -1;
	// The zero-length write must be recorded as well.
	for (int len : {6, 16378, 0, 3})
		ASSERT_EQ(libusb_bulk_transfer(h, 0x01, b.data(), len, &n, 100), 0);
	EXPECT_EQ(fakeusb::out_transfers(id, 0x01), (std::vector<int>{6, 16378, 0, 3}));
	EXPECT_TRUE(fakeusb::out_transfers(id, 0x02).empty());
	fakeusb::clear_out_transfers(id);
	EXPECT_TRUE(fakeusb::out_transfers(id, 0x01).empty());
}

TEST(FakeUsbPacing, PacedEndpointsMoveNoFasterThanTheBus)
{
	// The full-speed case is 100 x 19 x 64 = 121600 bytes in frames of 1 ms; the high-speed one is
	// 800 x 13 x 512 = 5324800 bytes in microframes of 125 microseconds. Each comes to 100 ms in
	// one direction.
	struct cas {
		uint16_t packet;
		uint32_t rate;
		int bytes;
	} cases[] = {
		{64, fakeusb::FULL_SPEED_RATE, 121600},   // 100 frames of 19 packets
		{512, fakeusb::HIGH_SPEED_RATE, 5324800}, // 800 microframes of 13
	};
	for (auto &c : cases) {
		fakeusb::reset();
		auto src = std::make_shared<fakeusb::bulk_source>();
		fakeusb::device d;
		d.vendor = 0xF1E7;
		d.product = 2;
		d.configs.emplace_back();
		fakeusb::interface in;
		auto out = fakeusb::make_endpoint(0x01, LIBUSB_TRANSFER_TYPE_BULK, c.packet);
		auto inp = fakeusb::make_endpoint(0x81, LIBUSB_TRANSFER_TYPE_BULK, c.packet);
		out.rate = inp.rate = c.rate;
		inp.handler = src;
		in.altsettings.push_back(fakeusb::make_altsetting(0xff, 1, 1, {out, inp}));
		d.configs[0].interfaces.push_back(in);
		fakeusb::add_device(d);
		libusb_context *ctx;
		libusb_device **list;
		libusb_device_handle *h;
		ASSERT_EQ(libusb_init(&ctx), 0);
		ASSERT_EQ(libusb_get_device_list(ctx, &list), 1);
		ASSERT_EQ(libusb_open(list[0], &h), 0);
		ASSERT_EQ(libusb_claim_interface(h, 0), 0);
		std::vector<uint8_t> b((size_t)c.bytes, 3);
		// The data to read is queued before the clock starts, so the time measured is that of the
		// transfers.
		src->push_data(b);
		int n = -1;
		auto t0 = std::chrono::steady_clock::now();
		// The write finishes before the read begins, so their times add up.
		ASSERT_EQ(libusb_bulk_transfer(h, 0x01, b.data(), c.bytes, &n, 60000), 0);
		ASSERT_EQ(libusb_bulk_transfer(h, 0x81, b.data(), c.bytes, &n, 60000), 0);
		EXPECT_EQ(n, c.bytes);
		auto spent = std::chrono::steady_clock::now() - t0;
		// Both ways at the bus rate: at least 2 x 100 ms; the upper
		// bound only catches a hang.
		EXPECT_GE(spent, milliseconds(199)) << c.packet;
		EXPECT_LT(spent, std::chrono::seconds(60)) << c.packet;
		libusb_close(h);
		libusb_free_device_list(list, 1);
		libusb_exit(ctx);
	}
	fakeusb::reset();
}

TEST_F(FakeUsbIo, UnplugEndsAWaitingTransfer)
{
	ASSERT_EQ(libusb_claim_interface(h, 0), 0);
	unsigned char b[8];
	// The read blocks its thread and has no time-out, so it runs apart from the thread that pulls
	// the plug.
	auto f = std::async(std::launch::async, [&] {
		int n = -1;
		return libusb_bulk_transfer(h, 0x81, b, 8, &n, 0); // no time-out
	});
	// Waits until the source has been asked for data; otherwise the unplug could come before the
	// read has started.
	ASSERT_TRUE(source->wait_transfers(1, 5000));
	fakeusb::unplug(id);
	// The bounded wait comes before get, which would block without limit if the unplug did not end
	// the read.
	ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
	EXPECT_EQ(f.get(), LIBUSB_ERROR_NO_DEVICE);
	int n;
	EXPECT_EQ(libusb_bulk_transfer(h, 0x01, b, 8, &n, 0), LIBUSB_ERROR_NO_DEVICE);
}

// Carries the outcome from the callback to the test, possibly across threads, with mu guarding the
// other fields. completed is an int because libusb_handle_events_completed takes a pointer to one.
// The starting status and length are ones a successful transfer would not give.
struct Done {
	std::mutex mu;
	int completed = 0;
	libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
	int actual = -1;
};

// Runs in whichever thread handles events. All three fields change under one lock, so a test that
// sees done return true also sees the final status and length.
void LIBUSB_CALL on_done(libusb_transfer *t)
{
	auto *d = static_cast<Done *>(t->user_data);
	std::lock_guard<std::mutex> g(d->mu);
	d->status = t->status;
	d->actual = t->actual_length;
	d->completed = 1;
}

bool done(Done &d)
{
	std::lock_guard<std::mutex> g(d.mu);
	return d.completed;
}

TEST_F(FakeUsbIo, AsyncTransferCompletesWhenEventsAreHandled)
{
	ASSERT_EQ(libusb_claim_interface(h, 0), 0);
	unsigned char data[5] = {9, 8, 7, 6, 5};
	Done d;
	libusb_transfer *t = libusb_alloc_transfer(0);
	// The transfer keeps pointers to data and d, so both must live until the callback has run.
	libusb_fill_bulk_transfer(t, h, 0x01, data, 5, on_done, &d, 1000);
	ASSERT_EQ(libusb_submit_transfer(t), 0);
	// A transfer that is already in flight cannot be submitted again.
	EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_BUSY);
	EXPECT_EQ(fakeusb::transfers_in_flight(), 1);
	EXPECT_EQ(sink->transfers(), 0); // runs only inside event handling
	// One round of event handling may return before this transfer is done, hence the loop.
	while (!done(d))
		libusb_handle_events_completed(ctx, &d.completed);
	EXPECT_EQ(d.status, LIBUSB_TRANSFER_COMPLETED);
	EXPECT_EQ(d.actual, 5);
	EXPECT_EQ(sink->data(), std::vector<uint8_t>(data, data + 5));
	EXPECT_EQ(libusb_cancel_transfer(t), LIBUSB_ERROR_NOT_FOUND);
	libusb_free_transfer(t);

	// Not on a claimed interface: refused at submit.
	t = libusb_alloc_transfer(0);
	// Endpoint 0x02 belongs to setting 1, while interface 0 is still in setting 0. No callback
	// follows a refused submit, so the transfer can be freed at once.
	libusb_fill_bulk_transfer(t, h, 0x02, data, 5, on_done, &d, 1000);
	EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_NOT_FOUND);
	libusb_free_transfer(t);
}

TEST_F(FakeUsbIo, CancelEndsQueuedAndRunningTransfers)
{
	ASSERT_EQ(libusb_claim_interface(h, 0), 0);
	unsigned char data[5] = {};

	// Queued: cancelled before anyone ran it.
	Done q;
	libusb_transfer *t = libusb_alloc_transfer(0);
	libusb_fill_bulk_transfer(t, h, 0x01, data, 5, on_done, &q, 0);
	ASSERT_EQ(libusb_submit_transfer(t), 0);
	EXPECT_EQ(libusb_cancel_transfer(t), 0);
	// The first cancel already settled the transfer, though its callback has not run yet.
	EXPECT_EQ(libusb_cancel_transfer(t), LIBUSB_ERROR_NOT_FOUND);
	// Cancelling only asks for the end; the callback still has to be delivered by event handling
	// before q or t can be reused.
	while (!done(q))
		libusb_handle_events_completed(ctx, &q.completed);
	EXPECT_EQ(q.status, LIBUSB_TRANSFER_CANCELLED);
	EXPECT_EQ(sink->transfers(), 0);

	// Running: its handler's wait ends, in the thread handling events.
	sink->hold();
	Done r;
	libusb_fill_bulk_transfer(t, h, 0x01, data, 5, on_done, &r, 0);
	ASSERT_EQ(libusb_submit_transfer(t), 0);
	// The handler waits inside event handling, so that needs its own thread and leaves this one
	// free to cancel.
	std::thread events([&] {
		while (!done(r))
			libusb_handle_events_completed(ctx, &r.completed);
	});
	// Without this wait the cancel could arrive while the transfer is still queued, which is the
	// case already tested above.
	ASSERT_TRUE(sink->wait_transfers(1, 5000));
	EXPECT_EQ(libusb_cancel_transfer(t), 0);
	events.join();
	EXPECT_EQ(r.status, LIBUSB_TRANSFER_CANCELLED);
	EXPECT_EQ(r.actual, 0);
	EXPECT_EQ(sink->bytes(), 0u);
	libusb_free_transfer(t);
}

TEST_F(FakeUsbIo, AnotherThreadMayHandleTheEvents)
{
	ASSERT_EQ(libusb_claim_interface(h, 0), 0);
	ASSERT_EQ(libusb_claim_interface(h, 1), 0);
	std::atomic<bool> stop{false};
	std::thread events([&] {
		// No completion flag is passed, so the loop depends on stop and not on any one transfer.
		while (!stop)
			libusb_handle_events_completed(ctx, nullptr);
	});
	unsigned char data[3] = {1, 2, 3};
	Done d;
	libusb_transfer *t = libusb_alloc_transfer(0);
	libusb_fill_bulk_transfer(t, h, 0x01, data, 3, on_done, &d, 1000);
	ASSERT_EQ(libusb_submit_transfer(t), 0);
	// Polls for up to 500 x 10 ms, about 5 s, without handling events here, so completion must
	// come from the other thread.
	for (int i = 0; i < 500 && !done(d); i++)
		std::this_thread::sleep_for(milliseconds(10));
	EXPECT_TRUE(done(d));
	stop = true;
	events.join();
	libusb_free_transfer(t);
	EXPECT_EQ(sink->bytes(), 3u);
}

TEST_F(FakeUsbIo, TransferTimeOutIsTimedOut)
{
	ASSERT_EQ(libusb_claim_interface(h, 0), 0);
	unsigned char b[4];
	Done d;
	libusb_transfer *t = libusb_alloc_transfer(0);
	// Nothing was pushed to the source, so the read can end only by its 30 ms limit. Here that is
	// a status, where a synchronous call returns an error code.
	libusb_fill_bulk_transfer(t, h, 0x81, b, 4, on_done, &d, 30);
	ASSERT_EQ(libusb_submit_transfer(t), 0);
	while (!done(d))
		libusb_handle_events_completed(ctx, &d.completed);
	EXPECT_EQ(d.status, LIBUSB_TRANSFER_TIMED_OUT);
	libusb_free_transfer(t);
}

// A peer that answers each write with the same bytes reversed.
class Reverser : public fakeusb::stream_peer {
public:
	// Each write is reversed by itself and added at the end, so "ab" and then "cd" would be read
	// back as "badc".
	int host_wrote(const unsigned char *data, int length, int *taken) override
	{
		{
			std::lock_guard<std::mutex> g(mu_);
			out_.insert(out_.end(), std::make_reverse_iterator(data + length),
				    std::make_reverse_iterator(data));
		}
		// Called after the lock is released, because the waiting reader's condition takes the same
		// mutex.
		fakeusb::wake_transfers();
		*taken = length;
		return 0;
	}
	// All that is waiting, as one device transfer.
	int next_transfer(fakeusb::device_transfer *out, unsigned) override
	{
		// The condition locks mu_ only while it looks, so a writer can get in during the wait. A
		// nonzero result means the wait ended without data, and it is passed on with out
		// untouched.
		int r = fakeusb::wait_in_transfer([this] {
			std::lock_guard<std::mutex> g(mu_);
			return !out_.empty();
		});
		if (r)
			return r;
		std::lock_guard<std::mutex> g(mu_);
		// The swap hands over the bytes without copying them; the clear then drops whatever out
		// held before.
		out->bytes.swap(out_);
		out_.clear();
		return 0;
	}

private:
	// Guards out_, since the write and the waiting read run in different threads.
	std::mutex mu_;
	std::vector<uint8_t> out_;
};

TEST(FakeUsbPeer, StreamPeerSitsBehindAnOutInPair)
{
	fakeusb::reset();
	auto peer = fakeusb::stream_endpoint(std::make_shared<Reverser>());
	fakeusb::device d;
	d.vendor = 0xF1E7;
	d.product = 1;
	d.with_interface(7, 1, 3);
	// Both directions get the same adapter, so what is written to 0x01 reaches the peer that
	// answers on 0x81.
	for (auto &e : d.configs[0].interfaces[0].altsettings[0].endpoints)
		e.handler = peer;
	fakeusb::add_device(d);
	libusb_context *ctx;
	libusb_device **list;
	libusb_device_handle *h;
	ASSERT_EQ(libusb_init(&ctx), 0);
	ASSERT_EQ(libusb_get_device_list(ctx, &list), 1);
	ASSERT_EQ(libusb_open(list[0], &h), 0);
	ASSERT_EQ(libusb_claim_interface(h, 0), 0);
	unsigned char b[8] = {'a', 'b', 'c'};
	int n;
	unsigned char in[8];
	auto reader = std::async(std::launch::async, [&] {
		int got = -1;
		int r = libusb_bulk_transfer(h, 0x81, in, 8, &got, 5000);
		// Folds both outcomes into one number: the byte count on success, the negative libusb code
		// otherwise.
		return r == 0 ? got : r;
	});
	std::this_thread::sleep_for(milliseconds(20)); // the reader waits first
	EXPECT_EQ(libusb_bulk_transfer(h, 0x01, b, 3, &n, 1000), 0);
	EXPECT_EQ(reader.get(), 3);
	EXPECT_EQ(std::string(in, in + 3), "cba");
	// The first read took the whole answer, so nothing is left for a second one.
	EXPECT_EQ(libusb_bulk_transfer(h, 0x81, in, 8, &n, 30), LIBUSB_ERROR_TIMEOUT);
	libusb_close(h);
	libusb_free_device_list(list, 1);
	libusb_exit(ctx);
	// This test has no fixture, so it makes the leak check itself.
	EXPECT_EQ(fakeusb::live(), fakeusb::live_counts{});
}

} // namespace
