// Prints the rate of a print job sent over the raw printer channel (io
// mode 1), an IEEE 1284.4 channel (io mode 2) and an MLC channel (io mode
// 6), each through the same simulated USB link, and the ratios of the
// multiplexed rates to the raw one. The peripheral grants 16 KiB packets.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dot4.h"
#include "mux_rig.h"
#include "zq_log.h"
#include "zqmux.h"

namespace {

using clock_type = std::chrono::steady_clock;

void quiet(int, const char *, void *) {}

struct result {
	double mib_per_s = 0;
	bool intact = false;
};

result run(int mode, size_t job_bytes, size_t chunk)
{
	fakeusb::reset();
	fakeusb::peripheral_config cfg;
	cfg.protocol = mode == 6 ? fakeusb::link_protocol::mlc : fakeusb::link_protocol::dot4;
	for (auto &s : cfg.services) {
		if (s.socket != 2)
			continue;
		s.store_data = false;
		s.credit = {.initial = 4096, .per_request = 4096, .unsolicited = 4096};
	}
	bool raw = mode == 1;
	muxrig::rig r = muxrig::plug(raw ? std::vector<int>{muxrig::KIND_PRINTER}
					 : std::vector<int>{muxrig::KIND_PRINTER, muxrig::KIND_DOT4},
				     cfg, raw);
	int dd = 0, cd = 0;
	if (zqmux_device_open(muxrig::URI, mode, &dd) != ZQMUX_OK ||
	    zqmux_channel_open(dd, "print", &cd) != ZQMUX_OK) {
		fprintf(stderr, "mode %d: open failed\n", mode);
		return {};
	}
	std::vector<uint8_t> buf = fakeusb::pattern(7, 0, chunk);
	job_bytes -= job_bytes % chunk; // whole writes only
	auto t0 = clock_type::now();
	for (size_t sent = 0; sent < job_bytes; sent += chunk) {
		int done = 0;
		if (zqmux_channel_write(dd, cd, buf.data(), (int)chunk, 30, &done) != ZQMUX_OK ||
		    done != (int)chunk) {
			fprintf(stderr, "mode %d: write failed\n", mode);
			return {};
		}
	}
	double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
	uint64_t hash = fakeusb::FNV_OFFSET;
	for (size_t sent = 0; sent < job_bytes; sent += chunk)
		hash = fakeusb::fnv1a(buf.data(), chunk, hash);
	zqmux_channel_close(dd, cd);
	zqmux_device_close(dd);

	result res;
	res.mib_per_s = (double)job_bytes / (1024.0 * 1024.0) / secs;
	if (raw) {
		res.intact = r.printer_sink->bytes() == job_bytes;
	} else {
		r.periph->inspect([&](const fakeusb::peripheral_record &rec) {
			auto it = rec.channels.find(2);
			res.intact = it != rec.channels.end() && it->second.bytes_in == job_bytes &&
				     it->second.hash_in == hash;
		});
	}
	return res;
}

} // namespace

int main()
{
	zq_log_set_sink(quiet, nullptr); // logging is not what is measured
	packet_sleep = [](unsigned) -> unsigned { return 0; };
	size_t mib = 256;
	if (const char *e = getenv("MUX_BENCH_MIB"))
		mib = strtoul(e, nullptr, 10);
	size_t job = mib << 20;

	printf("print job of %zu MiB, 16 KiB packets (16378 payload bytes)\n", mib);
	// Writes of one packet's payload, of 16 KiB (a packet and a 6-byte
	// one) and of 1 MiB (64 packets against one raw transfer).
	for (size_t chunk : {size_t(16378), size_t(16384), size_t(1) << 20}) {
		result raw = run(1, job, chunk);
		result dot4 = run(2, job, chunk);
		result mlc = run(6, job, chunk);
		printf("writes of %7zu bytes: raw %8.1f MiB/s%s | 1284.4 %8.1f MiB/s (%.2f of raw)%s | "
		       "MLC %8.1f MiB/s (%.2f of raw)%s\n",
		       chunk, raw.mib_per_s, raw.intact ? "" : " (LOST DATA)", dot4.mib_per_s,
		       raw.mib_per_s ? dot4.mib_per_s / raw.mib_per_s : 0, dot4.intact ? "" : " (LOST DATA)",
		       mlc.mib_per_s, raw.mib_per_s ? mlc.mib_per_s / raw.mib_per_s : 0,
		       mlc.intact ? "" : " (LOST DATA)");
	}
	fakeusb::reset();
	return 0;
}
