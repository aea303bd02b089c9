/*
 * Both device_ops tables get the same functions, which reach no hardware. A channel write is
 * appended to peer.written and a channel read is served from peer.reply, each returning the result
 * a test has set in peer. Opening a channel marks its entry in the device and raises channelCnt,
 * and closing undoes both.
 */
#include "pml_peer_transport.h"

#include <algorithm>
#include <cstring>

PmlPeer &peer = *new PmlPeer;

namespace {

int open(zqmux_device *) { return ZQMUX_OK; }
int close(zqmux_device *) { return ZQMUX_OK; }
int get_device_id(zqmux_device *, char *, int, int *bytes_read)
{
	*bytes_read = 0;
	return ZQMUX_ERR_IO;
}
int get_device_status(zqmux_device *, unsigned int *status)
{
	*status = PORT_STATUS_NO_FAULT;
	return ZQMUX_OK;
}
int channel_open(zqmux_device *d, const char *name, int *cd)
{
	int index;
	int ret = channel_index_for_service(d, name, &index);
	if (ret != ZQMUX_OK)
		return ret;
	// The index serves as both array subscript and channel descriptor.
	zqmux_channel &c = d->channel[index];
	c.clientCnt = 1;
	c.index = index;
	c.device_index = d->index;
	d->channelCnt++;
	*cd = index;
	return ZQMUX_OK;
}
int channel_close(zqmux_device *d, zqmux_channel *c)
{
	c->clientCnt = 0;
	d->channelCnt--;
	return ZQMUX_OK;
}
int channel_write(zqmux_device *, zqmux_channel *, const void *buf, int size, int sectime,
		  int *bytes_written)
{
	const unsigned char *p = static_cast<const unsigned char *>(buf);
	// Recorded before the result is looked at, so a write scripted to fail still shows up here,
	// with zero bytes reported.
	peer.written.emplace_back(p, p + size);
	peer.write_sectime = sectime;
	*bytes_written = peer.write_result == ZQMUX_OK ? size : 0;
	return peer.write_result;
}
int channel_read(zqmux_device *, zqmux_channel *, void *buf, int size, int sectime,
		 int *bytes_read)
{
	peer.reads++;
	peer.read_sectime = sectime;
	peer.read_size = size;
	*bytes_read = 0;
	if (peer.read_result != ZQMUX_OK)
		return peer.read_result;
	// The reply is not consumed: with 10 bytes scripted and size 4, two reads both get the first
	// 4.
	int n = std::min<int>(size, peer.reply.size());
	if (n > 0)
		memcpy(buf, peer.reply.data(), n);
	*bytes_read = n;
	return ZQMUX_OK;
}

constexpr device_ops table = {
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

} // namespace

const device_ops usb_device_ops = table;
const device_ops netd_device_ops = table;

// The network road of PML is not taken here: no lookup.
int netd_address_from_uri(const char *uri, char *buf, int size)
{
	return address_from_uri(uri, buf, size);
}
int musb_probe(char *, int, int *) { return 0; }

void reset_pml_device_table()
{
	// Channels need just clientCnt cleared, as channel_open() sets index and device_index anew.
	for (auto &d : dtab->device) {
		d.index = 0;
		d.channelCnt = 0;
		d.uri[0] = 0;
		for (auto &c : d.channel)
			c.clientCnt = 0;
	}
}
