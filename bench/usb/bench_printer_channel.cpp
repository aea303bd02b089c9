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

double channel_round(const std::vector<uint8_t> &src, size_t total, size_t chunk)
{
	int dd = 0, cd = 0;
	if (zqmux_device_open("zq:/usb/ZQ_Bench?serial=B1", ZQMUX_IO_MODE_RAW, &dd) ||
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

} // namespace

int main(int argc, char **argv)
{
	size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 256;
	std::vector<size_t> chunks;
	for (int i = 2; i < argc; i++)
		chunks.push_back(strtoul(argv[i], nullptr, 10) * 1024);
	size_t total = mib * 1024 * 1024;
	if (chunks.empty())
		chunks = {64 * 1024, 1024 * 1024, 16 * 1024 * 1024, total};

	// The library's messages are formatted as usual, then dropped.
	zq_log_set_sink(discard, nullptr);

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
	for (auto &e : d.configs[0].interfaces[0].altsettings[0].endpoints)
		if (!(e.address & 0x80))
			e.handler = sink;
	fakeusb::add_device(d);

	std::vector<uint8_t> src(total);
	uint32_t x = 12345;
	for (auto &b : src) {
		x = x * 1103515245u + 12345;
		b = (uint8_t)(x >> 16);
	}

	const int rounds = 5;
	printf("printer channel vs direct libusb_bulk_transfer, %zu MiB per round, best of %d\n",
	       mib, rounds);
	printf("%12s %8s %14s %14s %7s %14s\n", "write size", "writes", "channel MiB/s",
	       "direct MiB/s", "ratio", "us per write");
	for (size_t chunk : chunks) {
		chunk = std::min(chunk, total);
		double best_ch = 1e9, best_di = 1e9;
		for (int round = 0; round < rounds; round++) {
			best_di = std::min(best_di, direct_round(src, total, chunk));
			best_ch = std::min(best_ch, channel_round(src, total, chunk));
		}
		size_t writes = (total + chunk - 1) / chunk;
		double ch = (double)mib / best_ch, di = (double)mib / best_di;
		printf("%8zu KiB %8zu %14.1f %14.1f %7.3f %14.1f\n", chunk / 1024, writes, ch, di,
		       ch / di, (best_ch - best_di) / (double)writes * 1e6);
	}
	return 0;
}
