// The fuzz targets' common part: a log that formats every message (so that
// a bad argument still shows) and drops it, the scratch directory, and
// stand-ins for the transports a target does not link. The stand-ins are
// weak: a target that links the real transport gets the real one. None of
// them touches a socket or a device.
#include "fuzz_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "zq_log.h"

namespace {

void drop_message(int, const char *text, void *)
{
	// The text is formatted already; reading it through shows a message
	// that was not terminated.
	volatile size_t n = strlen(text);
	(void)n;
}

__attribute__((constructor(101))) void quiet_log()
{
	zq_log_set_sink(drop_message, nullptr);
}

std::string scratch_path;

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
	return remove(path);
}

void remove_scratch()
{
	if (!scratch_path.empty())
		nftw(scratch_path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

int no_raw_io(int, const void *, int, int) { return -EIO; }
int no_raw_read(int, void *, int, int) { return -EIO; }
int no_open(zqmux_device *) { return ZQMUX_ERR_IO; }
int no_close(zqmux_device *) { return ZQMUX_OK; }

} // namespace

namespace fuzz {

const std::string &scratch_dir()
{
	if (scratch_path.empty()) {
		const char *tmp = getenv("TMPDIR");
		std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zqfuzz.XXXXXX";
		if (!mkdtemp(tmpl.data())) {
			perror("mkdtemp");
			abort();
		}
		scratch_path = tmpl;
		atexit(remove_scratch);
	}
	return scratch_path;
}

std::string write_file(const std::string &name, const void *data, size_t size)
{
	std::string path = scratch_dir() + "/" + name;
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0 || (size && write(fd, data, size) != (ssize_t)size) || close(fd) != 0) {
		perror(path.c_str());
		abort();
	}
	return path;
}

void take_device_slot(const device_ops &ops)
{
	zqmux_device &d = dtab->device[1];
	memset(static_cast<void *>(d.channel), 0, sizeof(d.channel));
	d.index = 1;
	d.io_mode = ZQMUX_IO_MODE_DOT4;
	d.channelCnt = 0;
	d.link_up = 1;
	d.link_kind = 2;
	d.sender.broken = 0; // a fresh link: nothing held
	d.sender.pieces = 0;
	snprintf(d.uri, sizeof(d.uri), "%s", "zq:/usb/Fuzz_Printer?serial=1");
	d.ops = ops;
}

void free_device_slot()
{
	zqmux_device &d = dtab->device[1];
	for (auto &c : d.channel)
		c.clientCnt = 0;
	d.index = 0;
}

} // namespace fuzz

// Transports the spine names, for targets without them.
__attribute__((weak)) extern const device_ops netd_device_ops = {
	.write = no_raw_io, .read = no_raw_read, .open = no_open, .close = no_close};
__attribute__((weak)) extern const device_ops usb_device_ops = {
	.write = no_raw_io, .read = no_raw_read, .open = no_open, .close = no_close};

// The network side's address of a URI, without its mDNS lookup: no
// target may send a packet.
__attribute__((weak)) int netd_address_from_uri(const char *uri, char *buf, int size)
{
	return address_from_uri(uri, buf, size);
}

__attribute__((weak)) int musb_probe(char *, int, int *)
{
	return 0;
}
