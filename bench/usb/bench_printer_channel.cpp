// Printer channel throughput through fakeusb, against libusb_bulk_transfer
// calls of the same size straight to the same simulated endpoint.
//
//   bench_printer_channel [MiB] [chunk KiB...]
//
// For each chunk size (default 64 KiB, 1 MiB, 16 MiB and the whole job in
// one call) it writes MiB (default 256) through a printer channel
// (zqmux_channel_write: one write thread and one asynchronous transfer per
// call) and the same bytes with direct synchronous bulk transfers of the
// chunk size, five rounds each, alternating, and prints the best rate of
// each, their ratio and the fixed cost per channel write. The sink
// checksums every byte, so both paths are checked for intact data.
//
// The same rows follow on an endpoint paced as a high-speed bus moves
// packets (13 x 512 bytes per 125 us microframe; PACED_MIB, default 32)
// and on one paced at full speed (19 x 64 bytes per 1 ms frame;
// FULL_SPEED_MIB, default 2), three rounds each.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fakeusb.h"
#include "fakeusb_io.h"
#include "zq_log.h"
#include "zqmux.h"
#include "zqmux_config.h"

namespace {

using clock_type = std::chrono::steady_clock;

void discard(int, const char *, void *) {}

std::shared_ptr<fakeusb::bulk_sink> sink;

double seconds_since(clock_type::time_point t0)
{
	return std::chrono::duration<double>(clock_type::now() - t0).count();
}

uint64_t expected_sum(const std::vector<uint8_t> &src, size_t total, size_t chunk,
		      uint64_t seed)
{
	uint64_t sum = seed;
	for (size_t done = 0; done < total;) {
		size_t n = std::min(chunk, total - done);
		sum = fakeusb::bulk_sink::checksum_of(src.data() + done % src.size(), n, sum);
		done += n;
	}
	return sum;
}

bool check(const char *what, uint64_t bytes0, uint64_t sum0, size_t total,
	   const std::vector<uint8_t> &src, size_t chunk)
{
	if (sink->bytes() - bytes0 != total ||
	    sink->checksum() != expected_sum(src, total, chunk, sum0)) {
		fprintf(stderr, "%s: data arrived damaged\n", what);
		return false;
	}
	return true;
}

const char *current_uri;

double channel_round(const std::vector<uint8_t> &src, size_t total, size_t chunk)
{
	int dd = 0, cd = 0;
	if (zqmux_device_open(current_uri, ZQMUX_IO_MODE_RAW, &dd) ||
	    zqmux_channel_open(dd, "print", &cd)) {
		fprintf(stderr, "cannot open the printer channel\n");
		exit(1);
	}
	uint64_t b0 = sink->bytes(), s0 = sink->checksum();
	auto t0 = clock_type::now();
	for (size_t done = 0; done < total;) {
		int n = (int)std::min(chunk, total - done);
		int written = 0;
		if (zqmux_channel_write(dd, cd, src.data() + done % src.size(), n, 30,
					&written) != ZQMUX_OK || written != n) {
			fprintf(stderr, "channel write failed\n");
			exit(1);
		}
		done += (size_t)n;
	}
	double s = seconds_since(t0);
	zqmux_channel_close(dd, cd);
	zqmux_device_close(dd);
	if (!check("channel", b0, s0, total, src, chunk))
		exit(1);
	return s;
}

double direct_round(const std::vector<uint8_t> &src, size_t total, size_t chunk)
{
	libusb_context *ctx = nullptr;
	libusb_device **list = nullptr;
	libusb_device_handle *h = nullptr;
	if (libusb_init(&ctx) || libusb_get_device_list(ctx, &list) < 1 ||
	    libusb_open(list[0], &h) || libusb_claim_interface(h, 0)) {
		fprintf(stderr, "cannot open the endpoint directly\n");
		exit(1);
	}
	uint64_t b0 = sink->bytes(), s0 = sink->checksum();
	auto t0 = clock_type::now();
	for (size_t done = 0; done < total;) {
		int n = (int)std::min(chunk, total - done);
		int moved = 0;
		if (libusb_bulk_transfer(h, 0x01,
					 const_cast<unsigned char *>(src.data() + done % src.size()),
					 n, &moved, 30000) != 0 || moved != n) {
			fprintf(stderr, "direct transfer failed\n");
			exit(1);
		}
		done += (size_t)n;
	}
	double s = seconds_since(t0);
	libusb_release_interface(h, 0);
	libusb_close(h);
	libusb_free_device_list(list, 1);
	libusb_exit(ctx);
	if (!check("direct", b0, s0, total, src, chunk))
		exit(1);
	return s;
}

/* Plugs in the bench printer (after unplugging everything), its bulk
 * endpoints paced at rate with packets of packet bytes (rate 0: unpaced). */
void plug_printer(uint32_t rate, uint16_t packet)
{
	fakeusb::reset();
	sink = std::make_shared<fakeusb::bulk_sink>(false);
	fakeusb::device d = fakeusb::printer(1, 2, ZQMUX_VENDOR_ID, 1, "ZQ", "ZQ Bench", "B1");
	auto printer_id = fakeusb::ieee1284_id("MFG:ZQ;MDL:Bench;CMD:PCL;");
	d.control = [printer_id](const fakeusb::control_request &rq, unsigned char *data) {
		if (rq.request_type == 0xA1 && rq.request == 0) {
			memcpy(data, printer_id.data(), printer_id.size());
			return (int)printer_id.size();
		}
		return (int)LIBUSB_ERROR_PIPE;
	};
	for (auto &e : d.configs[0].interfaces[0].altsettings[0].endpoints) {
		e.rate = rate;
		e.max_packet_size = packet;
		if (!(e.address & 0x80))
			e.handler = sink;
	}
	fakeusb::add_device(d);
	current_uri = "zq:/usb/ZQ_Bench?serial=B1";
}

size_t env_size(const char *name, size_t fallback)
{
	const char *v = getenv(name);
	return v ? strtoul(v, nullptr, 10) : fallback;
}

} // namespace

int main(int argc, char **argv)
{
	size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 256;
	std::vector<size_t> chunks;
	for (int i = 2; i < argc; i++)
		chunks.push_back(strtoul(argv[i], nullptr, 10) * 1024);
	if (chunks.empty())
		chunks = {64 * 1024, 1024 * 1024, 16 * 1024 * 1024, 0}; // 0: the whole job

	// The library's messages are formatted as usual, then dropped.
	zq_log_set_sink(discard, nullptr);

	struct link {
		const char *name;
		uint32_t rate;
		uint16_t packet;
		size_t mib;
		int rounds;
	} links[] = {
		{"unpaced", 0, 512, mib, 5},
		{"high speed", fakeusb::HIGH_SPEED_RATE, 512, env_size("PACED_MIB", 32), 3},
		{"full speed", fakeusb::FULL_SPEED_RATE, 64, env_size("FULL_SPEED_MIB", 2), 3},
	};

	std::vector<uint8_t> src(mib * 1024 * 1024);
	uint32_t x = 12345;
	for (auto &b : src) {
		x = x * 1103515245u + 12345;
		b = (uint8_t)(x >> 16);
	}

	printf("printer channel vs direct libusb_bulk_transfer, best of the rounds\n");
	printf("%-11s %8s %12s %8s %14s %14s %7s %14s\n", "link", "MiB", "write size", "writes",
	       "channel MiB/s", "direct MiB/s", "ratio", "us per write");
	for (const link &l : links) {
		if (l.mib == 0)
			continue;
		plug_printer(l.rate, l.packet);
		size_t total = std::min(l.mib, mib) * 1024 * 1024;
		for (size_t chunk : chunks) {
			chunk = chunk ? std::min(chunk, total) : total;
			if (l.rate && chunk > total)
				continue;
			double best_ch = 1e9, best_di = 1e9;
			for (int round = 0; round < l.rounds; round++) {
				best_di = std::min(best_di, direct_round(src, total, chunk));
				best_ch = std::min(best_ch, channel_round(src, total, chunk));
			}
			size_t writes = (total + chunk - 1) / chunk;
			double m = (double)total / (1024.0 * 1024.0);
			double ch = m / best_ch, di = m / best_di;
			printf("%-11s %8zu %8zu KiB %8zu %14.1f %14.1f %7.3f %14.1f\n", l.name,
			       total >> 20, chunk / 1024, writes, ch, di, ch / di,
			       (best_ch - best_di) / (double)writes * 1e6);
			fflush(stdout);
		}
	}
	fakeusb::reset();
	return 0;
}
