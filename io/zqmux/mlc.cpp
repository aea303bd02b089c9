/*
 * MLC packet layer: the host's commands and their replies, data packets,
 * the peripheral's own commands and the credit counts, as the 1284.4
 * layer does them, with MLC's header names (hsid, psid), ConfigSocket,
 * credit 0 on host commands, and the zero-length reply recovery for
 * firmware that puts a stray byte ahead of a reply header.
 */
#define ZQ_LOG_SOURCE "io/zqmux/mlc"

#include "mlc.h"

#include <errno.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>

#include "zq_log.h"

int mlc_credit_request_count;

namespace {

int MlcDispatchPacket(zqmux_channel *channel, int fd, unsigned char *packet,
		      int cap);

int MlcForwardReply(zqmux_channel *channel, int fd, const void *packet,
		    int size)
{
	zqmux_device *device = packet_device(channel);
	int r = device->ops.write(fd, packet, size, LONG_IO_TIMEOUT_USEC);
	if (r != size) {
		errno = r < 0 ? -r : EIO;
		ZQ_LOG(LOG_ERR, "unable to MlcForwarReply: %m\n");
	}
	return r;
}

// As the 1284.4 reply reader; *err gets a failed read's error number.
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
			ZQ_LOG(LOG_ERR, "unable to read MlcReverseReply header: %m bytesRead=%zd\n",
			       (ssize_t)got);
			return 2;
		}
		unsigned length = packet_length(buf);
		if (length > PACKET_MAX_BYTES) {
			ZQ_LOG(LOG_ERR, "invalid MlcReverseReply packet size: size=%d, buf=%d\n",
			       (int)length, PACKET_MAX_BYTES);
			return 1;
		}
		if (length == 0) {
			// Some firmware sends a stray byte ahead of the reply
			// header: take the header as shifted by one and fetch
			// its last byte.
			ZQ_LOG(LOG_ERR, "trying MlcReverseReply firmware hack\n");
			memmove(buf, buf + 1, PACKET_HEADER_BYTES - 1);
			length = packet_length(buf);
			if (length == 0 || length > PACKET_MAX_BYTES) {
				ZQ_LOG(LOG_ERR, "invalid MlcReverseReply packet size: size=%d, buf=%d\n",
				       (int)length, PACKET_MAX_BYTES);
				return 1;
			}
			if (packet_read_run(device, fd, buf + 5, 1,
					    RECOVERY_BYTE_TIMEOUT_USEC,
					    RECOVERY_BYTE_TIMEOUT_USEC, &got) != 0) {
				*err = errno;
				ZQ_LOG(LOG_ERR, "unable to read MlcReverseReply header: %m\n");
				return 1;
			}
			log_hex_dump(buf, PACKET_HEADER_BYTES);
		}
		int n = length > PACKET_HEADER_BYTES ? (int)length - PACKET_HEADER_BYTES : 0;
		if (packet_read_run(device, fd, buf + PACKET_HEADER_BYTES, n,
				    LONG_IO_TIMEOUT_USEC, LONG_IO_TIMEOUT_USEC,
				    &got) != 0) {
			*err = errno;
			ZQ_LOG(LOG_ERR, "unable to read MlcReverseReply data: %m exp=%zd act=%zd\n",
			       (ssize_t)n, (ssize_t)got);
			return 1;
		}
		// A channel's data is stored whatever its first payload byte
		// is (see the 1284.4 layer).
		packet_clear_unsent(buf);
		if (packet_is_reply(buf))
			return 0;
		int r = MlcDispatchPacket(channel, fd, buf, PACKET_MAX_BYTES);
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

// Starts a host command in pkt: socket 0, credit 0, code at byte 6, the
// channel's socket id at bytes 7 and 8 for the socket commands.
void command_header(unsigned char *pkt, unsigned length, unsigned char cmd,
		    const zqmux_channel *channel = nullptr)
{
	memset(pkt, 0, PACKET_FIELD_BYTES);
	packet_header(pkt, 0, 0, length, 0);
	pkt[6] = cmd;
	if (channel) {
		pkt[7] = channel->sockid;
		pkt[8] = channel->sockid;
	}
}

int MlcDispatchPacket(zqmux_channel *channel, int fd, unsigned char *packet,
		      int cap)
{
	zqmux_device *device = packet_device(channel);
	auto at = [&](int i) -> unsigned { return i < cap ? packet[i] : 0u; };
	unsigned hsid = packet[0], psid = packet[1];
	unsigned length = packet_length(packet);

	if (hsid != 0 && hsid == psid) {
		zqmux_channel *target = packet_target(device, hsid);
		if (target == nullptr) {
			ZQ_LOG(LOG_ERR, "invalid data packet sockid=%d\n", (int)hsid);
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

	if (hsid != 0 || psid != 0) {
		ZQ_LOG(LOG_ERR, "unsolicited data packet: hsid=%x, psid=%x, length=%d, credit=%d, status=%x\n",
		       hsid, psid, (int)length, packet[4], packet[5]);
		log_hex_dump(packet, std::min<int>(length, cap));
		return 0;
	}

	// The reply keeps the received header's socket, credit and status
	// bytes; only the length and the named bytes change.
	unsigned char reply[10] = {};
	memcpy(reply, packet, PACKET_HEADER_BYTES);
	unsigned cmd = at(6);
	switch (cmd) {
	case MLC_CMD_CREDIT: {
		unsigned sid = at(7);
		zqmux_channel *target = packet_target(device, sid);
		packet_put16(reply + 2, 8);
		reply[6] = MLC_CMD_CREDIT | REPLY_FLAG;
		if (target == nullptr) {
			// Named no channel record: answered as a failure.
			ZQ_LOG(LOG_ERR, "invalid MLCCredit sockid=%d\n", (int)sid);
			reply[7] = 1;
		} else {
			target->send_credit += (uint16_t)(at(9) << 8 | at(10));
		}
		MlcForwardReply(channel, fd, reply, 8);
		return 0;
	}
	case MLC_CMD_CREDIT_REQUEST:
		if (mlc_credit_request_count++ < CREDIT_REQUEST_LOG_LIMIT)
			ZQ_LOG(LOG_ERR, "unexpected MLCCreditRequest: cmd=%x, hid=%x, pid=%x, credit=%d\n",
			       cmd, at(7), at(8), (int)(at(9) << 8 | at(10)));
		packet_put16(reply + 2, 10);
		reply[6] = MLC_CMD_CREDIT_REQUEST | REPLY_FLAG;
		MlcForwardReply(channel, fd, reply, 10);
		return 0;
	case MLC_CMD_ERROR:
		ZQ_LOG(LOG_ERR, "unexpected MLCError: cmd=%x, result=%x\n", cmd, at(7));
		return 1;
	default:
		ZQ_LOG(LOG_ERR, "unexpected command: cmd=%x, result=%x\n", cmd, at(7));
		packet_put16(reply + 2, 8);
		reply[6] = (unsigned char)(cmd | REPLY_FLAG);
		reply[7] = 1;
		MlcForwardReply(channel, fd, reply, 8);
		return 0;
	}
}

} // namespace

int MLCInit(zqmux_channel *channel, int fd)
{
	zqmux_device *device = packet_device(channel);
	unsigned char pkt[PACKET_MAX_BYTES];
	command_header(pkt, 8, MLC_CMD_INIT);
	pkt[7] = MLC_REVISION;
	if (packet_write(device, fd, pkt, 8, LONG_IO_TIMEOUT_USEC) != 0) {
		ZQ_LOG(LOG_ERR, "unable to write MLCInit: %m\n");
		return 1;
	}
	bool retried = false;
	for (;;) {
		int err;
		int r = reverse_reply(channel, fd, pkt, &err);
		if (r == 0 && packet_length(pkt) >= REPLY_MIN_BYTES &&
		    pkt[6] == (MLC_CMD_INIT | REPLY_FLAG) && pkt[7] == 0)
			return 0;
		if (!retried && err == EIO) {
			retried = true;
			ZQ_LOG(LOG_ERR, "invalid MLCInitReply retrying...\n");
			packet_sleep(1);
			continue;
		}
		if (!retried && r == 2) {
			retried = true;
			ZQ_LOG(LOG_ERR, "invalid MLCInitReply retrying command...\n");
			command_header(pkt, 8, MLC_CMD_INIT);
			pkt[7] = MLC_REVISION;
			device->ops.write(fd, pkt, 8, LONG_IO_TIMEOUT_USEC);
			continue;
		}
		ZQ_LOG(LOG_ERR, "invalid MLCInitReply: cmd=%x, result=%x\n, revision=%x\n",
		       pkt[6], pkt[7], pkt[8]);
		return 1;
	}
}

int MLCConfigSocket(zqmux_channel *channel, int fd)
{
	if (channel->max_send_size != 0)
		return 0; // configured since the link came up
	unsigned char pkt[PACKET_MAX_BYTES];
	command_header(pkt, 13, MLC_CMD_CONFIG_SOCKET);
	pkt[7] = channel->sockid;
	packet_put16(pkt + 8, PACKET_MAX_BYTES);
	packet_put16(pkt + 10, PACKET_MAX_BYTES);
	pkt[12] = 0;
	if (command(channel, fd, pkt, "MLCConfigSocket", 12) != 0)
		return 1;
	channel->max_send_size = packet_get16(pkt + 8);
	channel->max_recv_size = packet_get16(pkt + 10);
	return 0;
}

int MlcOpenChannel(zqmux_channel *channel, int fd)
{
	unsigned char pkt[PACKET_MAX_BYTES];
	command_header(pkt, 11, MLC_CMD_OPEN_CHANNEL, channel);
	packet_put16(pkt + 9, 0);
	if (command(channel, fd, pkt, "MlcOpenChannel", 10) != 0)
		return 1;
	channel->send_credit = packet_get16(pkt + 8);
	return 0;
}

int MlcCloseChannel(zqmux_channel *channel, int fd)
{
	unsigned char pkt[PACKET_MAX_BYTES];
	command_header(pkt, 9, MLC_CMD_CLOSE_CHANNEL, channel);
	return command(channel, fd, pkt, "MlcCloseChannel", REPLY_MIN_BYTES);
}

int MlcCredit(zqmux_channel *channel, int fd, uint16_t credit)
{
	unsigned char pkt[PACKET_MAX_BYTES];
	command_header(pkt, 11, MLC_CMD_CREDIT, channel);
	packet_put16(pkt + 9, credit);
	if (command(channel, fd, pkt, "MlcCredit", REPLY_MIN_BYTES) != 0)
		return 1;
	channel->recv_credit += credit;
	return 0;
}

int MlcCreditRequest(zqmux_channel *channel, int fd, uint16_t count)
{
	unsigned char pkt[PACKET_MAX_BYTES];
	command_header(pkt, 11, MLC_CMD_CREDIT_REQUEST, channel);
	packet_put16(pkt + 9, count);
	if (command(channel, fd, pkt, "MlcCreditRequest", 10) != 0)
		return 1;
	channel->send_credit += packet_get16(pkt + 8);
	return 0;
}

int MLCExit(zqmux_channel *channel, int fd)
{
	unsigned char pkt[PACKET_MAX_BYTES];
	command_header(pkt, 7, MLC_CMD_EXIT);
	return command(channel, fd, pkt, "MLCExit", REPLY_MIN_BYTES);
}

int MlcForwardData(zqmux_channel *channel, int fd, const void *data,
		   int size, int usec)
{
	unsigned char hdr[PACKET_HEADER_BYTES];
	packet_header(hdr, channel->sockid, channel->sockid,
		      (unsigned)size + PACKET_HEADER_BYTES, 0);
	switch (packet_forward(packet_device(channel), fd, hdr, data, size, usec)) {
	case 1:
		ZQ_LOG(LOG_ERR, "unable to write MlcForwardData header: %m\n");
		return 1;
	case 2:
		ZQ_LOG(LOG_ERR, "unable to write MlcForwardData: %m\n");
		return 1;
	}
	return 0;
}

int MlcReverseCmd(zqmux_channel *channel, int fd)
{
	zqmux_device *device = packet_device(channel);
	unsigned char pkt[PACKET_MAX_BYTES];
	memset(pkt, 0, PACKET_FIELD_BYTES);
	int got;
	if (packet_read_run(device, fd, pkt, PACKET_HEADER_BYTES,
			    LONG_IO_TIMEOUT_USEC, LONG_IO_TIMEOUT_USEC, &got) != 0) {
		ZQ_LOG(LOG_ERR, "unable to read MlcReverseCmd header: %m\n");
		return 1;
	}
	unsigned length = packet_length(pkt);
	if (length > PACKET_MAX_BYTES) {
		ZQ_LOG(LOG_ERR, "invalid MlcReverseCmd packet size: size=%d\n", (int)length);
		return 1;
	}
	int n = length > PACKET_HEADER_BYTES ? (int)length - PACKET_HEADER_BYTES : 0;
	if (packet_read_run(device, fd, pkt + PACKET_HEADER_BYTES, n,
			    LONG_IO_TIMEOUT_USEC, LONG_IO_TIMEOUT_USEC, &got) != 0) {
		ZQ_LOG(LOG_ERR, "unable to read MlcReverseCmd data: %m\n");
		return 1;
	}
	return MlcDispatchPacket(channel, fd, pkt, PACKET_MAX_BYTES);
}

int MlcReverseData(zqmux_channel *channel, int fd, void *out, int size,
		   int usec)
{
	zqmux_device *device = packet_device(channel);
	unsigned char *buf = static_cast<unsigned char *>(out);
	for (;;) {
		unsigned char hdr[PACKET_HEADER_BYTES];
		int got;
		if (packet_read_run(device, fd, hdr, PACKET_HEADER_BYTES, usec,
				    LONG_IO_TIMEOUT_USEC, &got) != 0) {
			if (got == 0 && usec < LONG_IO_TIMEOUT_USEC)
				return 0;
			ZQ_LOG(LOG_ERR, "unable to read MlcReverseData header: %m %s\n",
			       device->uri);
			return 0;
		}
		unsigned hsid = hdr[0], psid = hdr[1];
		unsigned length = packet_length(hdr);
		int n = (int)length - PACKET_HEADER_BYTES;
		if (n > size) {
			ZQ_LOG(LOG_ERR, "invalid MlcReverseData size: size=%d, buf=%d\n", n, size);
			return 0;
		}

		if (hsid == channel->sockid || psid == channel->sockid) {
			if (hdr[4])
				channel->send_credit += hdr[4];
			if (n <= 0)
				return 0;
			if (packet_read_run(device, fd, buf, n, LONG_IO_TIMEOUT_USEC,
					    LONG_IO_TIMEOUT_USEC, &got) != 0) {
				ZQ_LOG(LOG_ERR, "unable to read MlcReverseData: %m\n");
				return got;
			}
			return n;
		}

		if (hsid == 0 && psid == 0) {
			if (size < PACKET_HEADER_BYTES || n > size - PACKET_HEADER_BYTES) {
				ZQ_LOG(LOG_ERR, "invalid MlcReverseData size: size=%d, buf=%d\n", n, size);
				return 0;
			}
			memcpy(buf, hdr, PACKET_HEADER_BYTES);
			if (n > 0 && packet_read_run(device, fd, buf + PACKET_HEADER_BYTES, n,
						     LONG_IO_TIMEOUT_USEC,
						     LONG_IO_TIMEOUT_USEC, &got) != 0) {
				ZQ_LOG(LOG_ERR, "unable to read MlcReverseData command: %m\n");
				return 0;
			}
			if (size >= PACKET_FIELD_BYTES)
				packet_clear_unsent(buf);
			MlcDispatchPacket(channel, fd, buf, size);
			continue;
		}

		if (hsid == psid) {
			zqmux_channel *target = packet_target(device, hsid);
			if (target == nullptr) {
				// No such record: payload read over buf and dropped.
				ZQ_LOG(LOG_ERR, "invalid data packet sockid=%d\n", (int)hsid);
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

		ZQ_LOG(LOG_ERR, "invalid MlcReverseData state: exp hsid=%x, act hsid=%x, psid=%x, length=%d, credit=%d, status=%x, cmd=%x\n",
		       channel->sockid, hsid, psid, (int)length, hdr[4], hdr[5],
		       size > 6 ? buf[6] : 0u);
		return 0;
	}
}

int drain_read_buffer(zqmux_channel *channel, void *buf, int size)
{
	if (size < 0)
		size = 0; // a negative size asks for nothing
	int n = std::min(channel->read_count, size);
	if (n > 0)
		memcpy(buf, channel->read_buf + channel->read_index, n);
	if (n == channel->read_count) {
		channel->read_index = 0;
		channel->read_count = 0;
	} else {
		channel->read_index += n;
		channel->read_count -= n;
	}
	return n;
}
