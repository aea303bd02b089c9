/*
 * IEEE 1284.4 packet layer: the host's commands on socket 0 and their
 * replies, data packets in both directions, the peripheral's own
 * commands, and the channels' credit counts (16-bit, wrapping).
 *
 * All bytes come from the device and are parsed against the buffer they
 * sit in; socket ids the peripheral names index the 45 channel records
 * only through packet_target. Also holds the packet I/O helpers that the
 * MLC layer shares.
 */
#define ZQ_LOG_SOURCE "io/zqmux/dot4"

#include "dot4.h"

#include <errno.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>

#include "zq_log.h"

int dot4_credit_request_count;
unsigned (*packet_sleep)(unsigned) = sleep;

/* ---- packet I/O shared with the MLC layer --------------------------- */

zqmux_device *packet_device(const zqmux_channel *channel)
{
	return &dtab->device[channel->device_index];
}

int packet_read_run(zqmux_device *device, int fd, unsigned char *buf,
		    int want, int first_usec, int usec, int *got)
{
	*got = 0;
	while (*got < want) {
		int rest = want - *got;
		int r = device->ops.read(fd, buf + *got, rest,
					 *got == 0 ? first_usec : usec);
		if (r < 0) {
			errno = -r;
			return -1;
		}
		// The raw read moves at least one byte or fails; anything else
		// would spin here or has already overrun buf.
		if (r == 0 || r > rest) {
			errno = EIO;
			return -1;
		}
		*got += r;
	}
	return 0;
}

int packet_write(zqmux_device *device, int fd, const void *buf, int size,
		 int usec)
{
	int r = device->ops.write(fd, buf, size, usec);
	if (r == size)
		return 0;
	errno = r < 0 ? -r : EIO;
	return -1;
}

int packet_forward(zqmux_device *device, int fd, const unsigned char *pkt,
		   const void *data, int size, int usec)
{
	if (packet_write(device, fd, pkt, PACKET_HEADER_BYTES, usec) != 0)
		return 1;
	if (packet_write(device, fd, data, size, usec) != 0)
		return 2;
	return 0;
}

void packet_header(unsigned char *p, unsigned char sid0, unsigned char sid1,
		   unsigned length, unsigned char credit)
{
	p[0] = sid0;
	p[1] = sid1;
	packet_put16(p + 2, length);
	p[4] = credit;
	p[5] = 0;
}

void packet_clear_unsent(unsigned char *p)
{
	unsigned length = std::max<unsigned>(packet_length(p), PACKET_HEADER_BYTES);
	if (length < PACKET_FIELD_BYTES)
		memset(p + length, 0, PACKET_FIELD_BYTES - length);
}

bool packet_is_reply(const unsigned char *p)
{
	if (p[0] != 0 || p[1] != 0)
		return p[0] != p[1] && (p[6] & REPLY_FLAG);
	return packet_length(p) <= PACKET_HEADER_BYTES || (p[6] & REPLY_FLAG);
}

zqmux_channel *packet_target(zqmux_device *device, unsigned sid)
{
	if (sid == 0 || sid >= CHANNEL_SLOT_COUNT)
		return nullptr;
	for (zqmux_channel &c : device->channel)
		if (c.clientCnt > 0 && c.sockid == sid)
			return &c;
	zqmux_channel *numbered = &device->channel[sid];
	// Open under another id: this data is not its.
	return numbered->clientCnt > 0 ? nullptr : numbered;
}

store_refusal packet_store_check(zqmux_channel *target, int n)
{
	if (target->recv_credit == 0)
		return store_refusal::credit;
	if (n > PACKET_MAX_BYTES - (target->read_index + target->read_count)) {
		if (n > PACKET_MAX_BYTES - target->read_count)
			return store_refusal::size;
		// A reader that took part of its bytes left room at the front;
		// dropping data that fits would lose it.
		memmove(target->read_buf, target->read_buf + target->read_index,
			target->read_count);
		target->read_index = 0;
	}
	return store_refusal::none;
}

void packet_commit(zqmux_channel *target, int n, unsigned char credit)
{
	target->read_count += n;
	if (credit)
		target->send_credit += credit;
	target->recv_credit--;
}

/* ---- 1284.4 --------------------------------------------------------- */

namespace {

int Dot4DispatchPacket(zqmux_channel *channel, int fd, unsigned char *packet,
		       int cap);

int Dot4ForwardReply(zqmux_channel *channel, int fd, const void *packet,
		     int size)
{
	zqmux_device *device = packet_device(channel);
	int r = device->ops.write(fd, packet, size, LONG_IO_TIMEOUT_USEC);
	if (r != size) {
		errno = r < 0 ? -r : EIO;
		ZQ_LOG(LOG_ERR, "unable to Dot4ForwarReply: %m\n");
	}
	return r;
}

/*
 * Reads packets into buf (PACKET_MAX_BYTES) until a reply comes: 0 a
 * reply is in buf, 1 failure, 2 a header read failed. *err gets the
 * error number of a failed read (0 when none), for DOT4Init's retry.
 */
int reverse_reply(zqmux_channel *channel, int fd, unsigned char *buf, int *err)
{
	zqmux_device *device = packet_device(channel);
	*err = 0;
	for (;;) {
		int got;
		if (packet_read_run(device, fd, buf, PACKET_HEADER_BYTES,
				    REPLY_HEADER_TIMEOUT_USEC,
				    REPLY_HEADER_TIMEOUT_USEC, &got) != 0) {
			*err = errno;
			ZQ_LOG(LOG_ERR, "unable to read Dot4ReverseReply header: %m bytesRead=%zd\n",
			       (ssize_t)got);
			return 2;
		}
		unsigned length = packet_length(buf);
		if (length > PACKET_MAX_BYTES || length == 0) {
			ZQ_LOG(LOG_ERR, "invalid Dot4ReverseReply packet size: size=%d, buf=%d\n",
			       (int)length, PACKET_MAX_BYTES);
			return 1;
		}
		int n = length > PACKET_HEADER_BYTES ? (int)length - PACKET_HEADER_BYTES : 0;
		if (packet_read_run(device, fd, buf + PACKET_HEADER_BYTES, n,
				    LONG_IO_TIMEOUT_USEC, LONG_IO_TIMEOUT_USEC,
				    &got) != 0) {
			*err = errno;
			ZQ_LOG(LOG_ERR, "unable to read Dot4ReverseReply data: %m exp=%zd act=%zd\n",
			       (ssize_t)n, (ssize_t)got);
			return 1;
		}
		// A channel's data packet is stored whatever its first payload
		// byte says: a PML reply or binary scan data often has bit 7
		// set, and taking it for the reply would lose it.
		packet_clear_unsent(buf);
		if (packet_is_reply(buf))
			return 0;
		int r = Dot4DispatchPacket(channel, fd, buf, PACKET_MAX_BYTES);
		if (r != 0)
			return r;
	}
}

// One host command: 0 when a good reply is in pkt, else 1 after the
// function's message. A reply shorter than need bytes lacks fields the
// command reads: it fails the command like a bad one.
int command(zqmux_channel *channel, int fd, unsigned char *pkt,
	    const char *name, unsigned need)
{
	zqmux_device *device = packet_device(channel);
	unsigned char reply_code = pkt[6] | REPLY_FLAG;
	if (packet_write(device, fd, pkt, (int)packet_length(pkt),
			 LONG_IO_TIMEOUT_USEC) != 0) {
		ZQ_LOG(LOG_ERR, "unable to write %s: %m\n", name);
		return 1;
	}
	int err;
	if (reverse_reply(channel, fd, pkt, &err) == 0 && packet_length(pkt) >= need &&
	    pkt[6] == reply_code && pkt[7] == 0)
		return 0;
	ZQ_LOG(LOG_ERR, "invalid %sReply: cmd=%x, result=%x\n", name, pkt[6], pkt[7]);
	return 1;
}

// Starts a host command in pkt: socket 0, credit 1, code at byte 6.
void command_header(unsigned char *pkt, unsigned length, unsigned char cmd)
{
	memset(pkt, 0, PACKET_FIELD_BYTES);
	packet_header(pkt, 0, 0, length, 1);
	pkt[6] = cmd;
}

// Command with the channel's socket id at bytes 7 and 8.
void socket_command(unsigned char *pkt, const zqmux_channel *channel,
		    unsigned length, unsigned char cmd)
{
	command_header(pkt, length, cmd);
	pkt[7] = channel->sockid;
	pkt[8] = channel->sockid;
}

int Dot4DispatchPacket(zqmux_channel *channel, int fd, unsigned char *packet,
		       int cap)
{
	zqmux_device *device = packet_device(channel);
	// Bytes at or past cap read as 0; bytes between length and cap are
	// whatever the buffer holds, as the peripheral left them.
	auto at = [&](int i) -> unsigned { return i < cap ? packet[i] : 0u; };
	unsigned psid = packet[0], ssid = packet[1];
	unsigned length = packet_length(packet);

	if (psid != 0 && psid == ssid) {
		zqmux_channel *target = packet_target(device, psid);
		if (target == nullptr) {
			ZQ_LOG(LOG_ERR, "invalid data packet sockid=%d\n", (int)psid);
			return 0;
		}
		int n = (int)length - PACKET_HEADER_BYTES;
		switch (packet_store_check(target, n)) {
		case store_refusal::credit:
			ZQ_LOG(LOG_ERR, "invalid data packet credit=%d\n", 0);
			return 0;
		case store_refusal::size:
			ZQ_LOG(LOG_ERR, "invalid data packet size=%d\n", n);
			return 0;
		case store_refusal::none:
			break;
		}
		n = std::clamp(n, 0, cap - PACKET_HEADER_BYTES);
		memcpy(packet_store_at(target), packet + PACKET_HEADER_BYTES, n);
		packet_commit(target, n, packet[4]);
		return 0;
	}

	if (psid != 0 || ssid != 0) {
		ZQ_LOG(LOG_ERR, "unsolicited data packet: psid=%x, ssid=%x, length=%d, credit=%d, status=%x\n",
		       psid, ssid, (int)length, packet[4], packet[5]);
		log_hex_dump(packet, std::min<int>(length, cap));
		return 0;
	}

	// A command of the peripheral's; the reply keeps socket 0 and
	// carries credit 1, status 0.
	unsigned char reply[12] = {};
	unsigned cmd = at(6);
	switch (cmd) {
	case DOT4_CMD_CREDIT: {
		unsigned sid = at(7);
		zqmux_channel *target = packet_target(device, sid);
		packet_header(reply, 0, 0, 10, 1);
		reply[6] = DOT4_CMD_CREDIT | REPLY_FLAG;
		if (target == nullptr) {
			// Named no channel record: answered as a failure.
			ZQ_LOG(LOG_ERR, "invalid DOT4Credit sockid=%d\n", (int)sid);
			reply[7] = 1;
			reply[8] = reply[9] = (unsigned char)sid;
		} else {
			target->send_credit += (uint16_t)(at(9) << 8 | at(10));
			reply[8] = reply[9] = target->sockid;
		}
		Dot4ForwardReply(channel, fd, reply, 10);
		return 0;
	}
	case DOT4_CMD_CREDIT_REQUEST:
		if (dot4_credit_request_count++ < CREDIT_REQUEST_LOG_LIMIT)
			ZQ_LOG(LOG_ERR, "unexpected DOT4CreditRequest: cmd=%x, hid=%x, pid=%x, maxcredit=%d\n",
			       cmd, at(7), at(8), (int)(at(9) << 8 | at(10)));
		packet_header(reply, 0, 0, 12, 1);
		reply[6] = DOT4_CMD_CREDIT_REQUEST | REPLY_FLAG;
		reply[8] = reply[9] = (unsigned char)at(8);
		Dot4ForwardReply(channel, fd, reply, 12);
		return 0;
	case DOT4_CMD_ERROR:
		ZQ_LOG(LOG_ERR, "unexpected DOT4Error: cmd=%x, psocket=%d, ssocket=%d, error=%x\n",
		       cmd, at(7), at(8), at(9));
		return 1;
	default:
		ZQ_LOG(LOG_ERR, "unexpected command: cmd=%x, result=%x\n", cmd, at(7));
		packet_header(reply, 0, 0, 8, 1);
		reply[6] = (unsigned char)(cmd | REPLY_FLAG);
		reply[7] = 1;
		Dot4ForwardReply(channel, fd, reply, 8);
		return 0;
	}
}

} // namespace

int DOT4Init(zqmux_channel *channel, int fd)
{
	zqmux_device *device = packet_device(channel);
	unsigned char pkt[PACKET_MAX_BYTES];
	command_header(pkt, 8, DOT4_CMD_INIT);
	pkt[7] = DOT4_REVISION;
	if (packet_write(device, fd, pkt, 8, LONG_IO_TIMEOUT_USEC) != 0) {
		ZQ_LOG(LOG_ERR, "unable to write DOT4Init: %m\n");
		return 1;
	}
	bool retried = false;
	for (;;) {
		int err;
		int r = reverse_reply(channel, fd, pkt, &err);
		if (r == 0 && packet_length(pkt) >= REPLY_MIN_BYTES &&
		    pkt[6] == (DOT4_CMD_INIT | REPLY_FLAG) && pkt[7] == 0)
			return 0;
		if (!retried && err == EIO) {
			retried = true;
			ZQ_LOG(LOG_ERR, "invalid DOT4InitReply retrying...\n");
			packet_sleep(1);
			continue;
		}
		if (!retried && r == 2) {
			retried = true;
			ZQ_LOG(LOG_ERR, "invalid DOT4InitReply retrying command...\n");
			command_header(pkt, 8, DOT4_CMD_INIT);
			pkt[7] = DOT4_REVISION;
			device->ops.write(fd, pkt, 8, LONG_IO_TIMEOUT_USEC);
			continue;
		}
		ZQ_LOG(LOG_ERR, "invalid DOT4InitReply: cmd=%x, result=%x\n, revision=%x\n",
		       pkt[6], pkt[7], pkt[8]);
		return 1;
	}
}

int DOT4GetSocket(zqmux_channel *channel, int fd)
{
	unsigned char pkt[PACKET_MAX_BYTES];
	size_t name_len = strnlen(channel->service_name, TEXT_FIELD_SIZE - 1);
	command_header(pkt, 7 + (unsigned)name_len, DOT4_CMD_GET_SOCKET);
	memcpy(pkt + 7, channel->service_name, name_len);
	if (command(channel, fd, pkt, "DOT4GetSocket", 9) != 0)
		return 1;
	unsigned sid = pkt[8];
	// The peripheral's packets for this channel will name this id, and
	// ids index the channel records; 0 is the command socket.
	if (sid == 0 || sid >= CHANNEL_SLOT_COUNT) {
		ZQ_LOG(LOG_ERR, "invalid DOT4GetSocketReply sockid=%d\n", (int)sid);
		return 1;
	}
	channel->sockid = (uint8_t)sid;
	if (channel->sockid != channel->index)
		ZQ_LOG(LOG_ERR, "invalid sockid match sockid=%d index=%d\n",
		       channel->sockid, channel->index);
	return 0;
}

int Dot4OpenChannel(zqmux_channel *channel, int fd)
{
	unsigned char pkt[PACKET_MAX_BYTES];
	socket_command(pkt, channel, 15, DOT4_CMD_OPEN_CHANNEL);
	packet_put16(pkt + 9, PACKET_MAX_BYTES);
	packet_put16(pkt + 11, PACKET_MAX_BYTES);
	packet_put16(pkt + 13, 0xffff);
	if (command(channel, fd, pkt, "Dot4OpenChannel", 18) != 0)
		return 1;
	channel->max_send_size = packet_get16(pkt + 10);
	channel->max_recv_size = packet_get16(pkt + 12);
	channel->send_credit = packet_get16(pkt + 16);
	return 0;
}

int Dot4CloseChannel(zqmux_channel *channel, int fd)
{
	unsigned char pkt[PACKET_MAX_BYTES];
	socket_command(pkt, channel, 9, DOT4_CMD_CLOSE_CHANNEL);
	return command(channel, fd, pkt, "Dot4CloseChannel", REPLY_MIN_BYTES);
}

int Dot4Credit(zqmux_channel *channel, int fd, uint16_t credit)
{
	unsigned char pkt[PACKET_MAX_BYTES];
	socket_command(pkt, channel, 11, DOT4_CMD_CREDIT);
	packet_put16(pkt + 9, credit);
	if (command(channel, fd, pkt, "Dot4Credit", REPLY_MIN_BYTES) != 0)
		return 1;
	channel->recv_credit += credit;
	return 0;
}

int Dot4CreditRequest(zqmux_channel *channel, int fd, uint16_t)
{
	unsigned char pkt[PACKET_MAX_BYTES];
	socket_command(pkt, channel, 11, DOT4_CMD_CREDIT_REQUEST);
	packet_put16(pkt + 9, 0xffff);
	if (command(channel, fd, pkt, "Dot4CreditRequest", 12) != 0)
		return 1;
	channel->send_credit += packet_get16(pkt + 10);
	return 0;
}

int DOT4Exit(zqmux_channel *channel, int fd)
{
	unsigned char pkt[PACKET_MAX_BYTES];
	command_header(pkt, 7, DOT4_CMD_EXIT);
	return command(channel, fd, pkt, "DOT4Exit", REPLY_MIN_BYTES);
}

int Dot4ForwardData(zqmux_channel *channel, int fd, const void *data,
		    int size, int usec)
{
	unsigned char hdr[PACKET_HEADER_BYTES];
	packet_header(hdr, channel->sockid, channel->sockid,
		      (unsigned)size + PACKET_HEADER_BYTES, 0);
	switch (packet_forward(packet_device(channel), fd, hdr, data, size, usec)) {
	case 1:
		ZQ_LOG(LOG_ERR, "unable to write Dot4ForwardData header: %m\n");
		return 1;
	case 2:
		ZQ_LOG(LOG_ERR, "unable to write Dot4ForwardData: %m\n");
		return 1;
	}
	return 0;
}

int Dot4ReverseCmd(zqmux_channel *channel, int fd)
{
	zqmux_device *device = packet_device(channel);
	unsigned char pkt[PACKET_MAX_BYTES];
	memset(pkt, 0, PACKET_FIELD_BYTES);
	int got;
	if (packet_read_run(device, fd, pkt, PACKET_HEADER_BYTES,
			    LONG_IO_TIMEOUT_USEC, LONG_IO_TIMEOUT_USEC, &got) != 0) {
		ZQ_LOG(LOG_ERR, "unable to read Dot4ReverseCmd header: %m\n");
		return 1;
	}
	unsigned length = packet_length(pkt);
	if (length > PACKET_MAX_BYTES) {
		ZQ_LOG(LOG_ERR, "invalid Dot4ReverseCmd packet size: size=%d\n", (int)length);
		return 1;
	}
	int n = length > PACKET_HEADER_BYTES ? (int)length - PACKET_HEADER_BYTES : 0;
	if (packet_read_run(device, fd, pkt + PACKET_HEADER_BYTES, n,
			    LONG_IO_TIMEOUT_USEC, LONG_IO_TIMEOUT_USEC, &got) != 0) {
		ZQ_LOG(LOG_ERR, "unable to read Dot4ReverseCmd data: %m exp=%zd act=%zd\n",
		       (ssize_t)n, (ssize_t)got);
		return 1;
	}
	return Dot4DispatchPacket(channel, fd, pkt, PACKET_MAX_BYTES);
}

int Dot4ReverseData(zqmux_channel *channel, int fd, void *out, int size,
		    int usec)
{
	zqmux_device *device = packet_device(channel);
	unsigned char *buf = static_cast<unsigned char *>(out);
	for (;;) {
		// The header is read aside, so a small buf is never overrun.
		unsigned char hdr[PACKET_HEADER_BYTES];
		int got;
		if (packet_read_run(device, fd, hdr, PACKET_HEADER_BYTES, usec,
				    LONG_IO_TIMEOUT_USEC, &got) != 0) {
			// Nothing in time is the routine end of a short read.
			if (got == 0 && usec < LONG_IO_TIMEOUT_USEC)
				return 0;
			ZQ_LOG(LOG_ERR, "unable to read Dot4ReverseData header: %m %s\n",
			       device->uri);
			return 0;
		}
		unsigned psid = hdr[0], ssid = hdr[1];
		int n = (int)packet_length(hdr) - PACKET_HEADER_BYTES;
		if (n > size) {
			ZQ_LOG(LOG_ERR, "invalid Dot4ReverseData size: size=%d, buf=%d\n", n, size);
			return 0;
		}

		if (psid == channel->sockid || ssid == channel->sockid) {
			if (hdr[4])
				channel->send_credit += hdr[4];
			if (n <= 0)
				return 0;
			if (packet_read_run(device, fd, buf, n, LONG_IO_TIMEOUT_USEC,
					    LONG_IO_TIMEOUT_USEC, &got) != 0) {
				ZQ_LOG(LOG_ERR, "unable to read Dot4ReverseData: %m\n");
				return got;
			}
			return n;
		}

		if (psid == 0 && ssid == 0) {
			if (size < PACKET_HEADER_BYTES || n > size - PACKET_HEADER_BYTES) {
				ZQ_LOG(LOG_ERR, "invalid Dot4ReverseData size: size=%d, buf=%d\n", n, size);
				return 0;
			}
			memcpy(buf, hdr, PACKET_HEADER_BYTES);
			if (n > 0 && packet_read_run(device, fd, buf + PACKET_HEADER_BYTES, n,
						     LONG_IO_TIMEOUT_USEC,
						     LONG_IO_TIMEOUT_USEC, &got) != 0) {
				ZQ_LOG(LOG_ERR, "unable to read Dot4ReverseData command: %m\n");
				return 0;
			}
			if (size >= PACKET_FIELD_BYTES)
				packet_clear_unsent(buf);
			Dot4DispatchPacket(channel, fd, buf, size);
			continue;
		}

		if (psid == ssid) {
			zqmux_channel *target = packet_target(device, psid);
			if (target == nullptr) {
				// No such record: the payload is read over buf
				// (scratch until this channel's data comes) and
				// dropped, so the link stays in step.
				ZQ_LOG(LOG_ERR, "invalid data packet sockid=%d\n", (int)psid);
				if (n > 0 && packet_read_run(device, fd, buf, n,
							     LONG_IO_TIMEOUT_USEC,
							     LONG_IO_TIMEOUT_USEC, &got) != 0)
					return 0;
				continue;
			}
			switch (packet_store_check(target, n)) {
			case store_refusal::credit:
				ZQ_LOG(LOG_ERR, "invalid data packet credit=%d\n", 0);
				return 0;
			case store_refusal::size:
				ZQ_LOG(LOG_ERR, "invalid data packet size=%d\n", n);
				return 0;
			case store_refusal::none:
				break;
			}
			int m = n > 0 ? n : 0;
			if (m > 0 && packet_read_run(device, fd, packet_store_at(target), m,
						     LONG_IO_TIMEOUT_USEC,
						     LONG_IO_TIMEOUT_USEC, &got) != 0) {
				ZQ_LOG(LOG_ERR, "unable to read MlcReverseData: %m\n");
				return 0;
			}
			packet_commit(target, m, hdr[4]);
			continue;
		}

		ZQ_LOG(LOG_ERR, "invalid Dot4ReverseData state: unexpected packet psid=%x, ssid=%x, cmd=%x\n",
		       psid, ssid, size > 6 ? buf[6] : 0u);
		return 0;
	}
}
