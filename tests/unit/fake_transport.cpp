/*
 * Builds two operation tables from one template, so the USB and network sides behave alike and
 * differ only in the prefix of the calls they record. Each operation first notes its call in the
 * shared fake object, then answers with the result set there, unless a service name is rejected
 * first. Opening and closing a channel also update the device table, which reset_device_table
 * clears between tests.
 */
#include "fake_transport.h"

#include <cstring>
#include <string>

FakeTransport &fake = *new FakeTransport;

namespace {

template <const char *Name>
struct ops_for {
	static std::string tag(const char *what) { return std::string(Name) + ":" + what; }
	static int open(zqmux_device *)
	{
		fake.calls.push_back(tag("open"));
		return fake.open_result;
	}
	static int close(zqmux_device *)
	{
		fake.calls.push_back(tag("close"));
		return fake.close_result;
	}
	static int get_device_id(zqmux_device *, char *buf, int size, int *bytes_read)
	{
		fake.calls.push_back(tag("get_device_id"));
		const char id[] = "MFG:ZQ;MDL:Test 1;";
		// The id is 18 characters long; sizeof counts the null as well, and the copy goes out
		// without one.
		int n = std::min<int>(size, sizeof(id) - 1);
		memcpy(buf, id, n);
		*bytes_read = sizeof(id) - 1;
		return fake.forward_result;
	}
	static int get_device_status(zqmux_device *, unsigned int *status)
	{
		fake.calls.push_back(tag("get_device_status"));
		*status = PORT_STATUS_NO_FAULT;
		return fake.forward_result;
	}
	static int channel_open(zqmux_device *d, const char *name, int *cd)
	{
		fake.calls.push_back(tag("channel_open:") + name);
		int index;
		// The call is already recorded, so a rejected name shows in the list too. Both early
		// returns leave the channel and the count untouched.
		int ret = channel_index_for_service(d, name, &index);
		if (ret != ZQMUX_OK)
			return ret;
		if (fake.forward_result != ZQMUX_OK)
			return fake.forward_result;
		zqmux_channel &c = d->channel[index];
		c.clientCnt = 1;
		c.index = index;
		c.device_index = d->index;
		copy_text_field(c.service_name, sizeof(c.service_name), name);
		d->channelCnt++;
		*cd = index;
		return ZQMUX_OK;
	}
	static int channel_close(zqmux_device *d, zqmux_channel *c)
	{
		fake.calls.push_back(tag("channel_close:") + std::to_string(c->index));
		// Closed in the table even when forward_result reports an error.
		c->clientCnt = 0;
		d->channelCnt--;
		return fake.forward_result;
	}
	static int channel_write(zqmux_device *, zqmux_channel *c, const void *, int size,
				 int, int *bytes_written)
	{
		fake.calls.push_back(tag("channel_write:") + std::to_string(c->index));
		*bytes_written = size;
		return fake.forward_result;
	}
	static int channel_read(zqmux_device *, zqmux_channel *c, void *buf, int size, int,
				int *bytes_read)
	{
		fake.calls.push_back(tag("channel_read:") + std::to_string(c->index));
		// Gives at most three bytes: a read of 8 returns abc and a count of 3.
		int n = std::min(size, 3);
		memcpy(buf, "abc", n);
		*bytes_read = n;
		return fake.forward_result;
	}
	static constexpr device_ops table = {
		.write = nullptr,
		.read = nullptr,
		.open = open,
		.close = close,
		.get_device_id = get_device_id,
		.get_device_status = get_device_status,
		.channel_open = channel_open,
		.channel_close = channel_close,
		.channel_write = channel_write,
		.channel_read = channel_read,
	};
};

// Named arrays with static storage, because a string literal cannot be a template argument.
constexpr char usb_name[] = "usb";
constexpr char net_name[] = "net";

} // namespace

const device_ops usb_device_ops = ops_for<usb_name>::table;
const device_ops netd_device_ops = ops_for<net_name>::table;

int mdns_lookup(const char *host, int sec, char *ip_out)
{
	fake.mdns_hosts.push_back(std::string(host) + "/" + std::to_string(sec));
	if (fake.mdns_answer.empty())
		return ZQMUX_ERR_IO;
	strcpy(ip_out, fake.mdns_answer.c_str());
	return ZQMUX_OK;
}

int musb_probe(char *buf, int size, int *count)
{
	fake.probe_calls++;
	// The count is added to, not set, so the caller has to start it at zero.
	int n = snprintf(buf, size, "direct zq:/usb/X?serial=1 \"ZQ X\"\n");
	(*count)++;
	return n;
}

void reset_device_table()
{
	// ip, link_kind and id_kind keep their values; index 0 marks a slot as free.
	for (auto &d : dtab->device) {
		d.index = 0;
		d.channelCnt = 0;
		d.link_up = 0;
		d.io_mode = 0;
		memset(d.uri, 0, sizeof(d.uri));
		for (auto &c : d.channel)
			c.clientCnt = 0;
	}
}
