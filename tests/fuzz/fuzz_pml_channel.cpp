// The PML reply on the channel road: zqmux_get_pml and zqmux_set_pml on a
// USB device whose channel answers with the input. The bytes of the read
// buffer past the reply are poisoned while the library looks at them, so
// a reply field taken from beyond the bytes that came is a report.
#include <sanitizer/asan_interface.h>

#include <cstring>

#include "fuzz_support.h"
#include "zqmux_internal.h"

namespace {

constexpr int CHANNEL = 2;

struct exchange {
	std::vector<uint8_t> reply;
	int read_result = ZQMUX_OK;
	unsigned char *poisoned = nullptr;
	size_t poisoned_size = 0;
} x;

int channel_write(zqmux_device *, zqmux_channel *, const void *buf, int size, int,
		  int *bytes_written)
{
	fuzz::read_through(buf, (size_t)size);
	*bytes_written = size;
	return ZQMUX_OK;
}

int channel_read(zqmux_device *, zqmux_channel *, void *buf, int size, int, int *bytes_read)
{
	int n = std::min<int>(size, (int)x.reply.size());
	if (n > 0)
		memcpy(buf, x.reply.data(), n);
	*bytes_read = n;
	x.poisoned = static_cast<unsigned char *>(buf) + n;
	x.poisoned_size = (size_t)(size - n);
	ASAN_POISON_MEMORY_REGION(x.poisoned, x.poisoned_size);
	return x.read_result;
}

const char *const oids[] = {
	ZQMUX_ENTERPRISE_ARC ".2.3.9.4.2.1.1.3.3.0",
	"1.3.6.1.2.1.43.5.1.1.17.1",
	"1.3.6.1.2.1.25.3.2.1.3.1",
	ZQMUX_ENTERPRISE_ARC ".2.3.9.4.2",
};

void open_device()
{
	device_ops ops{};
	ops.channel_write = channel_write;
	ops.channel_read = channel_read;
	fuzz::take_device_slot(ops);
	zqmux_channel &c = dtab->device[1].channel[CHANNEL];
	c.clientCnt = 1;
	c.index = CHANNEL;
	c.device_index = 1;
}

void close_device()
{
	if (x.poisoned)
		ASAN_UNPOISON_MEMORY_REGION(x.poisoned, x.poisoned_size);
	x.poisoned = nullptr;
	fuzz::free_device_slot();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::input in(data, size);
	unsigned mode = in.u8();
	int out_size = in.u16() % 1100;
	x.reply = in.rest();
	x.read_result = (mode & 0x40) ? ZQMUX_ERR_TIMEOUT : ZQMUX_OK;
	const char *oid = oids[(mode >> 1) % 4];

	open_device();
	if (mode & 1) {
		int result = -1;
		fuzz::out_buffer value(out_size);
		memset(value.get(), 'v', value.size());
		int type = (mode & 0x80) ? ZQMUX_PML_TYPE_STRING : ZQMUX_PML_TYPE_INTEGER;
		(void)zqmux_set_pml(1, CHANNEL, oid, type, value.get(), out_size, &result);
	} else {
		fuzz::out_buffer out(out_size);
		int bytes = -1, type = -1, result = -1;
		int r = zqmux_get_pml(1, CHANNEL, oid, out.get(), out_size, &bytes, &type, &result);
		if (r == ZQMUX_OK && (bytes < 0 || bytes > out_size))
			__builtin_trap();
	}
	close_device();
	return 0;
}
