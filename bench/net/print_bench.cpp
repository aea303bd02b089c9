// Print channel throughput: 256 MiB through zqmux_channel_write in 64 KiB
// calls to the simulated device's print sink, against a plain socket
// writer sending the same bytes to the same sink in the same run. Prints
// both rates and their ratio (target: at least 0.9), and once more with
// the library's log lines formatted but dropped in-process, which shows
// the transport's own cost apart from the system logger's.
//
// The library logs four lines per write, so the system logger is part of
// what is measured. Without one, glibc's syslog() tries to connect on every
// call, which costs more than the 64 KiB the lines are about; a host that
// prints runs a logger, so on a machine without /dev/log the bench gives
// the log a receiver of its own (the line "log:" says which): /dev/log on
// an overlay of /dev in a private mount namespace, so nothing is written
// to the machine's /dev. --machine-log keeps the machine's logging as is.
//
// Needs root (the device's fixed ports on a loopback address of its own).
// Options: --mib N (default 256), --rounds N (default 5; the best of each),
// --machine-log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device_sim.h"
#include "zq_log.h"
#include "snmp_sim.h"
#include "snmpd_fixture.h"
#include "zqmux.h"

namespace {

using namespace zqtest;
using clock_type = std::chrono::steady_clock;

constexpr size_t CHUNK = 64 * 1024;
constexpr int PRINT_PORT = 9100;

struct Source {
	std::vector<char> pattern = std::vector<char>(4 << 20);
	Source()
	{
		uint32_t x = 2463534242u;
		for (auto &c : pattern) {
			x ^= x << 13;
			x ^= x >> 17;
			x ^= x << 5;
			c = (char)x;
		}
	}
	const char *chunk(size_t i) const { return pattern.data() + (i * CHUNK) % pattern.size(); }
};

// Bytes the sink has when the writer is done; the clock stops when the
// sink has them all.
double finish(DeviceSim &dev, uint64_t want, clock_type::time_point t0)
{
	auto deadline = t0 + std::chrono::seconds(120);
	while (dev.log(PRINT_PORT).count < want) {
		if (clock_type::now() > deadline) {
			fprintf(stderr, "the sink did not get every byte\n");
			return -1;
		}
		usleep(200);
	}
	return std::chrono::duration<double>(clock_type::now() - t0).count();
}

double plain_writer(DeviceSim &dev, const std::string &addr, const Source &src, size_t chunks)
{
	uint64_t before = dev.log(PRINT_PORT).count;
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(PRINT_PORT);
	inet_pton(AF_INET, addr.c_str(), &to.sin_addr);
	if (connect(fd, (sockaddr *)&to, sizeof(to)) != 0) {
		perror("connect");
		return -1;
	}
	auto t0 = clock_type::now();
	for (size_t i = 0; i < chunks; i++) {
		const char *p = src.chunk(i);
		size_t off = 0;
		while (off < CHUNK) {
			ssize_t n = write(fd, p + off, CHUNK - off);
			if (n <= 0) {
				perror("write");
				close(fd);
				return -1;
			}
			off += n;
		}
	}
	double s = finish(dev, before + chunks * CHUNK, t0);
	close(fd);
	return s;
}

double channel_writer(DeviceSim &dev, const Source &src, size_t chunks)
{
	uint64_t before = dev.log(PRINT_PORT).count;
	int cd = 0;
	if (zqmux_channel_open(1, "print", &cd) != ZQMUX_OK) {
		fprintf(stderr, "print channel open failed\n");
		return -1;
	}
	auto t0 = clock_type::now();
	for (size_t i = 0; i < chunks; i++) {
		int n = 0;
		if (zqmux_channel_write(1, cd, src.chunk(i), (int)CHUNK, 45, &n) != ZQMUX_OK ||
		    n != (int)CHUNK) {
			fprintf(stderr, "channel write failed\n");
			return -1;
		}
	}
	double s = finish(dev, before + chunks * CHUNK, t0);
	zqmux_channel_close(1, cd); // its 1 s pause is outside the clock
	return s;
}

// A datagram receiver on /dev/log that drops what it gets, standing in for
// a system logger. Must run while the process has one thread.
class StandInLogger {
public:
	bool start(const std::string &dir, std::string *err)
	{
		std::string upper = dir + "/upper", work = dir + "/work";
		mkdir(upper.c_str(), 0755);
		mkdir(work.c_str(), 0755);
		std::string opts = "lowerdir=/dev,upperdir=" + upper + ",workdir=" + work;
		if (unshare(CLONE_NEWNS) != 0 ||
		    mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
		    mount("overlay", "/dev", "overlay", 0, opts.c_str()) != 0) {
			*err = std::string("private /dev: ") + strerror(errno);
			return false;
		}
		fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		sockaddr_un a{};
		a.sun_family = AF_UNIX;
		strcpy(a.sun_path, "/dev/log");
		if (fd_ < 0 || bind(fd_, (sockaddr *)&a, sizeof(a)) != 0) {
			*err = std::string("bind /dev/log: ") + strerror(errno);
			return false;
		}
		timeval tv{0, 50000}; // to see stop_ now and then
		setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
		thread_ = std::thread([this] {
			constexpr int N = 64;
			static char bufs[N][1024];
			mmsghdr msgs[N];
			iovec iov[N];
			while (!stop_) {
				for (int i = 0; i < N; i++) {
					iov[i] = {bufs[i], sizeof(bufs[i])};
					msgs[i] = {};
					msgs[i].msg_hdr.msg_iov = &iov[i];
					msgs[i].msg_hdr.msg_iovlen = 1;
				}
				(void)recvmmsg(fd_, msgs, N, MSG_WAITFORONE, nullptr);
			}
		});
		return true;
	}
	~StandInLogger()
	{
		stop_ = true;
		if (thread_.joinable())
			thread_.join();
		if (fd_ >= 0)
			close(fd_);
	}

private:
	int fd_ = -1;
	std::atomic<bool> stop_{false};
	std::thread thread_;
};

} // namespace

int main(int argc, char **argv)
{
	size_t mib = 256;
	int rounds = 5;
	bool machine_log = false;
	for (int i = 1; i < argc; i++) {
		if (!strcmp(argv[i], "--mib") && i + 1 < argc)
			mib = strtoul(argv[++i], nullptr, 10);
		else if (!strcmp(argv[i], "--rounds") && i + 1 < argc)
			rounds = atoi(argv[++i]);
		else if (!strcmp(argv[i], "--machine-log"))
			machine_log = true;
	}
	if (geteuid() != 0) {
		fprintf(stderr, "print_bench needs root\n");
		return 2;
	}
	TempDir dir;
	StandInLogger logger;
	const char *log_kind = "the machine's system logger";
	if (access("/dev/log", F_OK) != 0) {
		log_kind = "none (glibc retries /dev/log on every line)";
		std::string err;
		if (!machine_log) {
			if (!logger.start(dir.path(), &err)) {
				fprintf(stderr, "%s\n", err.c_str());
				return 2;
			}
			log_kind = "a stand-in receiver on /dev/log (the machine has no logger)";
		}
	}
	use_private_snmp_client_dir();

	SnmpSim agent([](const ber::Message &m) { return SnmpSim::octets(m, "MFG:ZQ;MDL:Bench;"); });
	if (!agent.ok()) {
		fprintf(stderr, "%s\n", agent.error().c_str());
		return 2;
	}
	DeviceSim dev(agent.address());
	SinkOptions fast;
	fast.keep = false;
	fast.hash = false;
	fast.read_size = 256 * 1024;
	if (!dev.listen(PRINT_PORT, DeviceSim::sink(fast))) {
		fprintf(stderr, "%s\n", dev.error().c_str());
		return 2;
	}
	std::string uri = "zq:/net/Bench?ip=" + agent.address();
	int dd = 0;
	if (zqmux_device_open(uri.c_str(), 2, &dd) != ZQMUX_OK) {
		fprintf(stderr, "device open failed\n");
		return 2;
	}

	Source src;
	size_t chunks = mib * 1024 * 1024 / CHUNK;
	double best_plain = 1e9, best_channel = 1e9, best_quiet = 1e9;
	for (int r = 0; r < rounds; r++) {
		double p = plain_writer(dev, agent.address(), src, chunks);
		double c = channel_writer(dev, src, chunks);
		zq_log_set_sink([](int, const char *, void *) {}, nullptr);
		double q = channel_writer(dev, src, chunks);
		zq_log_set_sink(nullptr, nullptr);
		if (p < 0 || c < 0 || q < 0)
			return 2;
		best_plain = std::min(best_plain, p);
		best_channel = std::min(best_channel, c);
		best_quiet = std::min(best_quiet, q);
	}
	zqmux_device_close(1);

	double mb = (double)(chunks * CHUNK) / (1024 * 1024);
	double plain_rate = mb / best_plain, channel_rate = mb / best_channel,
	       quiet_rate = mb / best_quiet;
	double ratio = channel_rate / plain_rate;
	printf("log: %s\n", log_kind);
	printf("%zu MiB in 64 KiB writes, best of %d rounds\n", mib, rounds);
	printf("plain socket writer:            %6.0f MiB/s\n", plain_rate);
	printf("print channel:                  %6.0f MiB/s  ratio %.3f (%s the 0.9 target)\n",
	       channel_rate, ratio, ratio >= 0.9 ? "meets" : "below");
	printf("print channel, log not sent:    %6.0f MiB/s  ratio %.3f\n", quiet_rate,
	       quiet_rate / plain_rate);
	return 0;
}
