// fakeusb from several threads at once, as the USB transport uses it
// (a thread per bulk write beside the caller's control requests).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fakeusb.h"

namespace {

TEST(FakeUsbThreads, ConcurrentListsOpensAndControlRequests)
{
	fakeusb::reset();
	std::atomic<int> hook_calls{0};
	for (int i = 0; i < 4; i++) {
		auto d = fakeusb::printer(1, (uint8_t)(i + 1), 0xF1E7, 1, "M", "Product", "S");
		// the hook runs without fakeusb's lock: it may call back in
		d.control = [&](const fakeusb::control_request &, unsigned char *data) {
			hook_calls++;
			data[0] = (unsigned char)fakeusb::live().handles;
			return 1;
		};
		fakeusb::add_device(d);
	}

	constexpr int THREADS = 8, ROUNDS = 200;
	std::atomic<int> failures{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < THREADS; t++)
		threads.emplace_back([&, t] {
			libusb_context *ctx = nullptr;
			if (libusb_init(&ctx) != 0) {
				failures++;
				return;
			}
			for (int r = 0; r < ROUNDS; r++) {
				libusb_device **list;
				ssize_t n = libusb_get_device_list(ctx, &list);
				if (n != 4) {
					failures++;
					break;
				}
				libusb_device_handle *h;
				if (libusb_open(list[(t + r) % 4], &h) != 0) {
					failures++;
				} else {
					unsigned char buf[255];
					if (libusb_control_transfer(h, 0x80, 6, 0x0302, 0x0409, buf, 255, 5000) != 16)
						failures++;
					if (libusb_control_transfer(h, 0xA1, 0, 0, 0, buf, 1, 5000) != 1)
						failures++;
					libusb_close(h);
				}
				libusb_free_device_list(list, 1);
			}
			libusb_exit(ctx);
		});
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(failures.load(), 0);
	EXPECT_EQ(hook_calls.load(), THREADS * ROUNDS);
	EXPECT_EQ(fakeusb::live(), fakeusb::live_counts{});
	EXPECT_EQ(fakeusb::control_log().size(), (size_t)(2 * THREADS * ROUNDS));
	fakeusb::reset();
}

} // namespace
