// Prints the rate of a print job sent over the raw printer channel (io
// mode 1), an IEEE 1284.4 channel (io mode 2) and an MLC channel (io mode
// 6), each through the same simulated USB link, and the ratios of the
// multiplexed rates to the raw one. The peripheral grants 16 KiB packets,
// each sent as a 6-byte header transfer and a payload transfer. The link
// is unpaced (MUX_BENCH_MIB, default 256), then paced as a high-speed bus
// moves 512-byte packets (PACED_MIB, default 32), then as a full-speed
// bus moves 64-byte ones (FULL_SPEED_MIB, default 2).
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

struct bus_link {
	const char *name;
	uint32_t rate;
	uint16_t packet;
};

result run(const bus_link &l, int mode, size_t job_bytes, size_t chunk)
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
				     cfg, raw, l.rate, l.packet);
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

size_t env_size(const char *name, size_t fallback)
{
	const char *v = getenv(name);
	return v ? strtoul(v, nullptr, 10) : fallback;
}

} // namespace

int main()
{
	zq_log_set_sink(quiet, nullptr); // logging is not what is measured
	packet_sleep = [](unsigned) -> unsigned { return 0; };
	struct row {
		bus_link l;
		size_t mib;
	} rows[] = {
		{{"unpaced", 0, 512}, env_size("MUX_BENCH_MIB", 256)},
		{{"high speed", fakeusb::HIGH_SPEED_RATE, 512}, env_size("PACED_MIB", 32)},
		{{"full speed", fakeusb::FULL_SPEED_RATE, 64}, env_size("FULL_SPEED_MIB", 2)},
	};

	printf("print jobs, 16 KiB packets (16378 payload bytes)\n");
	for (const row &w : rows) {
		if (w.mib == 0)
			continue;
		size_t job = w.mib << 20;
		// Writes of one packet's payload, of 16 KiB (a packet and a
		// 6-byte one) and of 1 MiB (64 packets against one raw transfer).
		for (size_t chunk : {size_t(16378), size_t(16384), size_t(1) << 20}) {
			result raw = run(w.l, 1, job, chunk);
			result dot4 = run(w.l, 2, job, chunk);
			result mlc = run(w.l, 6, job, chunk);
			printf("%-10s %4zu MiB, writes of %7zu bytes: raw %8.1f MiB/s%s | 1284.4 %8.1f "
			       "MiB/s (%.2f of raw)%s | MLC %8.1f MiB/s (%.2f of raw)%s\n",
			       w.l.name, w.mib, chunk, raw.mib_per_s, raw.intact ? "" : " (LOST DATA)",
			       dot4.mib_per_s, raw.mib_per_s ? dot4.mib_per_s / raw.mib_per_s : 0,
			       dot4.intact ? "" : " (LOST DATA)", mlc.mib_per_s,
			       raw.mib_per_s ? mlc.mib_per_s / raw.mib_per_s : 0,
			       mlc.intact ? "" : " (LOST DATA)");
			fflush(stdout);
		}
	}
	fakeusb::reset();
	return 0;
}
