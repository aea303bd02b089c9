// One multiplexed device used from three threads at once, as a print and
// scan back end and a status monitor do: one thread prints job after job
// (each job opens and closes the print channel), one reads a scan stream,
// one gets PML objects over the message channel. Every byte is checked
// both ways, and every PML value.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mux_rig.h"
#include "packet.h"
#include "thread_load.h"
#include "zqmux_internal.h"

namespace {

using namespace muxrig;
using Bytes = std::vector<uint8_t>;

constexpr auto LOAD_TIME = std::chrono::milliseconds(1500);
constexpr size_t JOB_BYTES = 150000;
constexpr size_t WRITE_BYTES = 50000;
constexpr uint8_t PRINT_SEED = 9;
constexpr uint8_t SCAN_SOCKET = 4;

unsigned no_sleep(unsigned) { return 0; }

bool is_mlc(int mode) { return mode == ZQMUX_IO_MODE_MLC || mode == ZQMUX_IO_MODE_MLC_MISER; }

struct pml_case {
	const char *oid;
	Bytes oid_bytes;
	uint8_t type;
	Bytes value;
};

const std::vector<pml_case> &pml_objects()
{
	static const std::vector<pml_case> objects = {
		{"1.3.6.1.2.1.43.5.1.1.1.1", {0x02, 5, 1, 1, 1, 1}, ZQMUX_PML_TYPE_STRING,
		 {'r', 'e', 'a', 'd', 'y'}},
		{"1.3.6.1.2.1.43.5.1.1.2.1", {0x02, 5, 1, 1, 2, 1}, ZQMUX_PML_TYPE_INTEGER,
		 {0x01, 0x02, 0x03}},
		{"1.3.6.1.2.1.43.5.1.1.3.1", {0x02, 5, 1, 1, 3, 1}, ZQMUX_PML_TYPE_STRING,
		 {'t', 'r', 'a', 'y', ' ', '2', ' ', 'e', 'm', 'p', 't', 'y'}},
	};
	return objects;
}

// In io mode 6 the peripheral answers the first wait for message credit
// with an Error, so the device turns to io mode 7 while the other
// threads are at work. Every raw read of the link passes through here.
// While the turn is under way (the device lock held), one more thread
// looks a service name up, which reads the io mode without the lock; the
// wait for it is relaxed, so that it orders nothing.
rig *current_rig;
thread_local bool error_at_next_read = false;
std::thread looker;
std::atomic<bool> looked{false};
int read_meeting_an_error(int fd, void *buf, int size, int usec)
{
	if (error_at_next_read) {
		error_at_next_read = false;
		current_rig->periph->send_raw(
			fakeusb::error_packet(fakeusb::link_protocol::mlc, 0, 0, 1), 20);
		looked.store(false, std::memory_order_relaxed);
		looker = std::thread([] {
			int cd = -1;
			EXPECT_EQ(zqmux_channel_open(1, "zq-no-such-service", &cd),
				  ZQMUX_ERR_INVALID_SERVICE);
			looked.store(true, std::memory_order_relaxed);
		});
		while (!looked.load(std::memory_order_relaxed))
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return usb_device_ops.read(fd, buf, size, usec);
}

class ThreeThreadLoad : public ::testing::TestWithParam<int> {
protected:
	void SetUp() override
	{
		fakeusb::reset();
		packet_sleep = no_sleep;
	}
	void TearDown() override
	{
		if (looker.joinable())
			looker.join();
		zqmux_device &d = dtab->device[1];
		if (d.index == 1) {
			for (int cd = 1; cd < CHANNEL_SLOT_COUNT; cd++)
				if (d.channel[cd].clientCnt)
					zqmux_channel_close(1, cd);
			zqmux_device_close(1);
		}
		packet_sleep = sleep;
		current_rig = nullptr;
		fakeusb::reset();
	}

	int mode() const { return GetParam(); }

	fakeusb::peripheral_config config() const
	{
		fakeusb::peripheral_config c;
		c.protocol = is_mlc(mode()) ? fakeusb::link_protocol::mlc
					    : fakeusb::link_protocol::dot4;
		for (auto &s : c.services) {
			// Packets two of which fit the read buffer beside a
			// partly read one (io mode 4 grants two credits).
			if (s.socket == SCAN_SOCKET) {
				s.source_bytes = 1ull << 40;
				s.source_payload = 6138;
			}
			if (s.name == "print")
				s.store_data = false;
			// MLC message credit only when asked for: io mode 6 has
			// to turn miser to get any.
			if (s.name == "zq-message" && is_mlc(mode()))
				s.credit = {.initial = 0, .per_request = 1, .unsolicited = 0};
		}
		return c;
	}
};

TEST_P(ThreeThreadLoad, PrintScanAndPmlIntact)
{
	rig r = plug({KIND_PRINTER, KIND_DOT4, KIND_EWS}, config());
	current_rig = &r;
	for (const pml_case &o : pml_objects())
		r.periph->set_pml_object({.oid = o.oid_bytes, .type = o.type, .value = o.value});
	int dd = 0;
	ASSERT_EQ(zqmux_device_open(URI, mode(), &dd), ZQMUX_OK);
	if (mode() == ZQMUX_IO_MODE_MLC)
		dtab->device[1].ops.read = read_meeting_an_error;

	std::atomic<bool> stop{false};
	uint64_t printed = 0, scanned = 0;
	int jobs = 0, gets = 0;

	auto printer = [&] {
		Bytes job;
		while (!stop) {
			int cd = -1;
			int ret = zqmux_channel_open(1, "print", &cd);
			EXPECT_EQ(ret, ZQMUX_OK) << "job " << jobs;
			if (ret != ZQMUX_OK)
				return;
			job = fakeusb::pattern(PRINT_SEED, printed, JOB_BYTES);
			for (size_t at = 0; at < job.size(); at += WRITE_BYTES) {
				int done = -1;
				ret = zqmux_channel_write(1, cd, job.data() + at, (int)WRITE_BYTES, 10,
							  &done);
				EXPECT_EQ(ret, ZQMUX_OK) << "job " << jobs << " at " << at;
				EXPECT_EQ(done, (int)WRITE_BYTES);
				if (ret != ZQMUX_OK)
					return;
				printed += (uint64_t)done;
			}
			EXPECT_EQ(zqmux_channel_close(1, cd), ZQMUX_OK) << "job " << jobs;
			jobs++;
		}
	};

	auto scanner = [&] {
		int cd = -1;
		ASSERT_EQ(zqmux_channel_open(1, "zq-scan", &cd), ZQMUX_OK);
		std::vector<uint8_t> buf(5000);
		while (!stop) {
			int n = -1;
			int ret = zqmux_channel_read(1, cd, buf.data(), (int)buf.size(), 1, &n);
			ASSERT_EQ(ret, ZQMUX_OK) << "after " << scanned << " bytes";
			ASSERT_GE(n, 0);
			Bytes want = fakeusb::pattern(SCAN_SOCKET, scanned, (size_t)n);
			ASSERT_EQ(memcmp(buf.data(), want.data(), (size_t)n), 0)
				<< "scan bytes differ in the " << n << " from " << scanned;
			scanned += (uint64_t)n;
		}
		EXPECT_EQ(zqmux_channel_close(1, cd), ZQMUX_OK);
	};

	auto monitor = [&] {
		int cd = -1;
		ASSERT_EQ(zqmux_channel_open(1, "zq-message", &cd), ZQMUX_OK);
		while (!stop) {
			const pml_case &o = pml_objects()[(size_t)gets % pml_objects().size()];
			unsigned char value[64];
			int n = -1, type = -1, outcome = -1;
			// The first raw read of the first get is its write's wait
			// for credit.
			error_at_next_read = gets == 0 && mode() == ZQMUX_IO_MODE_MLC;
			ASSERT_EQ(zqmux_get_pml(1, cd, o.oid, value, sizeof value, &n, &type,
						&outcome),
				  ZQMUX_OK)
				<< o.oid;
			ASSERT_EQ(Bytes(value, value + std::max(n, 0)), o.value) << o.oid;
			EXPECT_EQ(type, o.type) << o.oid;
			EXPECT_EQ(outcome, ZQMUX_PML_RESULT_OK) << o.oid;
			gets++;
		}
		EXPECT_EQ(zqmux_channel_close(1, cd), ZQMUX_OK);
	};

	zqtest::run_for(LOAD_TIME, stop, {printer, scanner, monitor});

	EXPECT_GE(jobs, 2);
	EXPECT_GT(scanned, 0u);
	EXPECT_GT(gets, 0);
	fakeusb::channel_record print;
	r.periph->inspect([&](const fakeusb::peripheral_record &rec) {
		auto it = rec.channels.find(2);
		if (it != rec.channels.end())
			print = it->second;
	});
	Bytes all = fakeusb::pattern(PRINT_SEED, 0, (size_t)printed);
	EXPECT_EQ(print.bytes_in, printed);
	EXPECT_EQ(print.hash_in, fakeusb::fnv1a(all.data(), all.size()));
	EXPECT_EQ(print.opens, jobs);
	EXPECT_TRUE(r.periph->record().errors.empty())
		<< testing::PrintToString(r.periph->record().errors);
	zqmux_dstat_record ds{};
	ASSERT_EQ(zqmux_dstat(1, &ds), ZQMUX_OK);
	EXPECT_EQ(ds.channelCnt, 0);
	EXPECT_EQ(ds.io_mode, is_mlc(mode()) ? ZQMUX_IO_MODE_MLC_MISER : mode());
}

INSTANTIATE_TEST_SUITE_P(Modes, ThreeThreadLoad,
			 ::testing::Values(ZQMUX_IO_MODE_DOT4, ZQMUX_IO_MODE_DOT4_QUILLON,
					   ZQMUX_IO_MODE_MLC, ZQMUX_IO_MODE_MLC_MISER),
			 [](const auto &info) { return "mode" + std::to_string(info.param); });

} // namespace
