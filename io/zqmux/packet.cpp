/*
 * The packet engine that the 1284.4 and MLC layers share (packet.h).
 *
 * All bytes come from the device and are parsed against the buffer they
 * sit in; socket ids the peripheral names index the 45 channel records
 * only through packet_target. Messages are the layer's own texts, logged
 * under the layer's source path.
 */
#include "packet.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>

#include "zq_log.h"

unsigned (*packet_sleep)(unsigned) = sleep;

/* ---- packet I/O ------------------------------------------------------ */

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

namespace {

struct packet_piece {
	const void *data;
	int size;
};

// Writes the pieces in order, one write each; returns how many went
// whole, *r the result of the write that stopped short.
int write_pieces(zqmux_device *device, int fd, const packet_piece *p,
		 int count, int usec, int *r)
{
	for (int i = 0; i < count; i++) {
		*r = device->ops.write(fd, p[i].data, p[i].size, usec);
		if (*r != p[i].size)
			return i;
	}
	return count;
}

// Part of a packet went and the rest cannot: nothing more may go on the
// link, or the peripheral would take later bytes for this packet's.
void break_link(const packet_layer &layer, link_sender &s, int r)
{
	s.broken = 1;
	s.pieces = 0;
	int err = r < 0 ? -r : EIO;
	errno = err;
	packet_log(layer, layer.link_cut);
	errno = err;
}

// Keeps pieces from on of a packet whose piece from timed out.
bool hold(link_sender &s, int fd, const packet_piece *p, int from, int count)
{
	int total = 0;
	for (int i = from; i < count; i++)
		total += p[i].size;
	if (total > LINK_PACKET_LIMIT)
		return false;
	s.fd = fd;
	s.at = 0;
	s.pieces = 0;
	for (int i = from, at = 0; i < count; at += p[i].size, i++) {
		if (p[i].size > 0)
			memcpy(s.bytes + at, p[i].data, (size_t)p[i].size);
		s.size[s.pieces++] = p[i].size;
	}
	return true;
}

} // namespace

// The held packet's first piece goes again with the same bytes (the USB
// write collects the transfer that timed out), then the rest.
link_result packet_finish(const packet_layer &layer, zqmux_device *device,
			  int usec)
{
	link_sender &s = device->sender;
	if (s.broken) {
		errno = EIO;
		return link_result::failed;
	}
	if (s.pieces == 0)
		return link_result::sent;
	const packet_piece held[2] = {
		{s.bytes + s.at, s.size[0]},
		{s.bytes + s.at + s.size[0], s.size[1]},
	};
	int r;
	int done = write_pieces(device, s.fd, held, s.pieces, usec, &r);
	if (done == s.pieces) {
		s.pieces = 0;
		return link_result::sent;
	}
	if (done == 1) {
		s.at += s.size[0];
		s.size[0] = s.size[1];
		s.pieces = 1;
	}
	if (r == -ETIMEDOUT) {
		errno = ETIMEDOUT;
		return link_result::waiting;
	}
	break_link(layer, s, r);
	return link_result::failed;
}

namespace {

// Sends count (1 or 2) pieces of a packet, one write each, after the held
// packet; *piece is the piece that failed or timed out.
link_result send_pieces(const packet_layer &layer, zqmux_device *device,
			int fd, const packet_piece *pieces, int count, int usec,
			int *piece)
{
	*piece = 0;
	link_result before = packet_finish(layer, device, usec);
	if (before != link_result::sent)
		return before;
	int r;
	int done = write_pieces(device, fd, pieces, count, usec, &r);
	if (done == count)
		return link_result::sent;
	*piece = done;
	if (r == -ETIMEDOUT) {
		if (hold(device->sender, fd, pieces, done, count)) {
			errno = ETIMEDOUT;
			return link_result::held;
		}
		r = -EMSGSIZE;
	} else if (done == 0 && r <= 0) {
		// Nothing of the packet went: the link is still in step.
		errno = r < 0 ? -r : EIO;
		return link_result::failed;
	}
	break_link(layer, device->sender, r);
	return link_result::failed;
}

} // namespace

void packet_link_reset(zqmux_device *device)
{
	device->sender.broken = 0;
	device->sender.pieces = 0;
}

int packet_write(const packet_layer &layer, zqmux_device *device, int fd,
		 const void *buf, int size, int usec)
{
	packet_piece whole = {buf, size};
	int piece;
	if (send_pieces(layer, device, fd, &whole, 1, usec, &piece) != link_result::sent)
		return -1;
	return 0;
}

void packet_header(unsigned char *p, unsigned char sid0, unsigned char sid1,
		   unsigned length, unsigned char credit)
{
	p[0] = sid0;
	p[1] = sid1;
	packet_put16(p + PACKET_LENGTH_AT, length);
	p[PACKET_CREDIT_AT] = credit;
	p[PACKET_STATUS_AT] = 0;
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
		return p[0] != p[1] && (p[PACKET_CODE_AT] & REPLY_FLAG);
	return packet_length(p) <= PACKET_HEADER_BYTES || (p[PACKET_CODE_AT] & REPLY_FLAG);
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

bool packet_store_room(zqmux_channel *target, int n)
{
	if (n > PACKET_MAX_BYTES - (target->read_index + target->read_count)) {
		if (n > PACKET_MAX_BYTES - target->read_count)
			return false;
		// A reader that took part of its bytes left room at the front;
		// dropping data that fits would lose it.
		memmove(target->read_buf, target->read_buf + target->read_index,
			target->read_count);
		target->read_index = 0;
	}
	return true;
}

store_refusal packet_store_check(zqmux_channel *target, int n)
{
	if (target->recv_credit == 0)
		return store_refusal::credit;
	if (!packet_store_room(target, n))
		return store_refusal::size;
	return store_refusal::none;
}

void packet_commit(zqmux_channel *target, int n, unsigned char credit)
{
	target->read_count += n;
	if (credit)
		target->send_credit += credit;
	target->recv_credit--;
}

bool decode_reply(const unsigned char *pkt, const reply_layout &layout,
		  packet_reply *out)
{
	*out = {};
	out->length = packet_length(pkt);
	out->code = pkt[PACKET_CODE_AT];
	out->result = pkt[PACKET_RESULT_AT];
	if (out->length < reply_need(layout))
		return false;
	if (layout.sockid_at)
		out->sockid = pkt[layout.sockid_at];
	if (layout.max_send_at)
		out->max_send = packet_get16(pkt + layout.max_send_at);
	if (layout.max_recv_at)
		out->max_recv = packet_get16(pkt + layout.max_recv_at);
	if (layout.credit_at)
		out->credit = packet_get16(pkt + layout.credit_at);
	return true;
}

/* ---- the engine ------------------------------------------------------ */

// text by value: va_start may not take a reference.
void packet_log(const packet_layer &layer, packet_text text, ...)
{
	va_list ap;
	va_start(ap, text);
	zq_vlog_at(LOG_ERR, layer.source, text.line, text.fmt, ap);
	va_end(ap);
}

void packet_command_header(const packet_layer &layer, unsigned char *pkt,
			   unsigned length, unsigned char code)
{
	memset(pkt, 0, PACKET_FIELD_BYTES);
	packet_header(pkt, 0, 0, length, layer.host_credit);
	pkt[PACKET_CODE_AT] = code;
}

int packet_forward_reply(const packet_layer &layer, zqmux_channel *channel,
			 int fd, const void *packet, int size)
{
	if (packet_write(layer, device_of(channel), fd, packet, size,
			 LONG_IO_TIMEOUT_USEC) == 0)
		return size;
	int err = errno;
	packet_log(layer, layer.forward_reply_failed);
	return -err;
}

namespace {

constexpr int DROP_CHUNK_BYTES = 4096;

// Reads the n payload bytes of a refused packet off the link, so that
// the next read finds the next header: 0, or -1 when a read failed.
int drop_payload(zqmux_device *device, int fd, int n)
{
	unsigned char scratch[DROP_CHUNK_BYTES];
	while (n > 0) {
		int chunk = std::min(n, DROP_CHUNK_BYTES);
		int got;
		if (packet_read_run(device, fd, scratch, chunk, LONG_IO_TIMEOUT_USEC,
				    LONG_IO_TIMEOUT_USEC, &got) != 0)
			return -1;
		n -= chunk;
	}
	return 0;
}

// Whether [a, a + an) and [b, b + bn) share a byte.
bool overlaps(const void *a, int an, const void *b, int bn)
{
	auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
	return x < y + (uintptr_t)bn && y < x + (uintptr_t)an;
}

// Whether target cannot store n bytes now; the reason is logged.
bool store_refused(const packet_layer &layer, zqmux_channel *target, int n)
{
	switch (packet_store_check(target, n)) {
	case store_refusal::credit:
		packet_log(layer, layer.no_credit, 0);
		return true;
	case store_refusal::size:
		packet_log(layer, layer.no_room, n);
		return true;
	case store_refusal::none:
		break;
	}
	return false;
}

// The data part of dispatch: data for a channel is stored, a packet
// naming two sockets is logged and dropped; socket 0 goes to the layer.
// Bytes at or past cap read as 0; bytes between length and cap are
// whatever the buffer holds, as the peripheral left them.
int dispatch(const packet_layer &layer, zqmux_channel *channel, int fd,
	     unsigned char *packet, int cap)
{
	zqmux_device *device = device_of(channel);
	unsigned sid0 = packet[0], sid1 = packet[1];
	unsigned length = packet_length(packet);

	if (sid0 != 0 && sid0 == sid1) {
		zqmux_channel *target = packet_target(device, sid0);
		if (target == nullptr) {
			packet_log(layer, layer.bad_sockid, (int)sid0);
			return 0;
		}
		int n = (int)length - PACKET_HEADER_BYTES;
		if (store_refused(layer, target, n))
			return 0;
		n = std::clamp(n, 0, cap - PACKET_HEADER_BYTES);
		memcpy(packet_store_at(target), packet + PACKET_HEADER_BYTES, n);
		packet_commit(target, n, packet[PACKET_CREDIT_AT]);
		return 0;
	}

	if (sid0 != 0 || sid1 != 0) {
		packet_log(layer, layer.unsolicited, sid0, sid1, (int)length,
			   packet[PACKET_CREDIT_AT], packet[PACKET_STATUS_AT]);
		log_hex_dump(packet, std::min<int>(length, cap));
		return 0;
	}
	return layer.peripheral_command(channel, fd, packet, cap);
}

/*
 * Reads packets into buf (PACKET_MAX_BYTES) until a reply comes: 0 a
 * reply is in buf, 1 failure, 2 a header read failed. *err gets the
 * error number of a failed read (0 when none), for Init's retry.
 */
int reverse_reply(const packet_layer &layer, zqmux_channel *channel, int fd,
		  unsigned char *buf, int *err)
{
	zqmux_device *device = device_of(channel);
	*err = 0;
	for (;;) {
		int got;
		if (packet_read_run(device, fd, buf, PACKET_HEADER_BYTES,
				    REPLY_HEADER_TIMEOUT_USEC,
				    REPLY_HEADER_TIMEOUT_USEC, &got) != 0) {
			*err = errno;
			packet_log(layer, layer.reply_header_failed, (ssize_t)got);
			return 2;
		}
		unsigned length = packet_length(buf);
		if (length > PACKET_MAX_BYTES || (length == 0 && !layer.zero_length)) {
			packet_log(layer, layer.reply_size, (int)length, PACKET_MAX_BYTES);
			// Read off, so that the next read finds the next header.
			drop_payload(device, fd, (int)length - PACKET_HEADER_BYTES);
			return 1;
		}
		if (length == 0) {
			if (layer.zero_length(device, fd, buf, err) != 0)
				return 1;
			length = packet_length(buf);
		}
		int n = length > PACKET_HEADER_BYTES ? (int)length - PACKET_HEADER_BYTES : 0;
		if (packet_read_run(device, fd, buf + PACKET_HEADER_BYTES, n,
				    LONG_IO_TIMEOUT_USEC, LONG_IO_TIMEOUT_USEC,
				    &got) != 0) {
			*err = errno;
			packet_log(layer, layer.reply_data_failed, (ssize_t)n, (ssize_t)got);
			return 1;
		}
		// A channel's data packet is stored whatever its first payload
		// byte says: a PML reply or binary scan data often has bit 7
		// set, and taking it for the reply would lose it.
		packet_clear_unsent(buf);
		if (packet_is_reply(buf))
			return 0;
		int r = dispatch(layer, channel, fd, buf, PACKET_MAX_BYTES);
		if (r != 0)
			return r;
	}
}

} // namespace

int packet_command(const packet_layer &layer, zqmux_channel *channel, int fd,
		   unsigned char *pkt, const packet_text &name,
		   const reply_layout &layout, packet_reply *reply)
{
	zqmux_device *device = device_of(channel);
	unsigned char reply_code = pkt[PACKET_CODE_AT] | REPLY_FLAG;
	if (packet_write(layer, device, fd, pkt, (int)packet_length(pkt),
			 LONG_IO_TIMEOUT_USEC) != 0) {
		packet_log(layer, packet_text{name.line, "unable to write %s: %m\n"}, name.fmt);
		return 1;
	}
	packet_reply unused;
	if (reply == nullptr)
		reply = &unused;
	int err;
	if (reverse_reply(layer, channel, fd, pkt, &err) == 0 &&
	    decode_reply(pkt, layout, reply) && reply->code == reply_code &&
	    reply->result == 0)
		return 0;
	packet_log(layer, packet_text{name.line, "invalid %sReply: cmd=%x, result=%x\n"},
		   name.fmt, pkt[PACKET_CODE_AT], pkt[PACKET_RESULT_AT]);
	return 1;
}

void packet_socket_command(const packet_layer &layer, unsigned char *pkt,
			   const zqmux_channel *channel, unsigned length,
			   unsigned char code)
{
	packet_command_header(layer, pkt, length, code);
	pkt[SOCKET_COMMAND_SOCKET_AT] = pkt[SOCKET_COMMAND_SOCKET_AT + 1] = channel->sockid;
}

int packet_close_channel(const packet_layer &layer, zqmux_channel *channel,
			 int fd, const packet_text &name)
{
	unsigned char pkt[PACKET_MAX_BYTES];
	packet_socket_command(layer, pkt, channel, 9, layer.close_code);
	return packet_command(layer, channel, fd, pkt, name, {}, nullptr);
}

int packet_credit(const packet_layer &layer, zqmux_channel *channel, int fd,
		  uint16_t credit, const packet_text &name)
{
	unsigned char pkt[PACKET_MAX_BYTES];
	packet_socket_command(layer, pkt, channel, 11, layer.credit_code);
	packet_put16(pkt + SOCKET_COMMAND_VALUE_AT, credit);
	if (packet_command(layer, channel, fd, pkt, name, {}, nullptr) != 0)
		return 1;
	channel->recv_credit += credit;
	return 0;
}

int packet_credit_request(const packet_layer &layer, zqmux_channel *channel,
			  int fd, uint16_t asked, const reply_layout &layout,
			  const packet_text &name)
{
	unsigned char pkt[PACKET_MAX_BYTES];
	packet_socket_command(layer, pkt, channel, 11, layer.credit_request_code);
	packet_put16(pkt + SOCKET_COMMAND_VALUE_AT, asked);
	packet_reply reply;
	if (packet_command(layer, channel, fd, pkt, name, layout, &reply) != 0)
		return 1;
	channel->send_credit += reply.credit;
	return 0;
}

int packet_exit(const packet_layer &layer, zqmux_channel *channel, int fd,
		const packet_text &name)
{
	unsigned char pkt[PACKET_MAX_BYTES];
	packet_command_header(layer, pkt, 7, layer.exit_code);
	return packet_command(layer, channel, fd, pkt, name, {}, nullptr);
}

int packet_init(const packet_layer &layer, zqmux_channel *channel, int fd)
{
	zqmux_device *device = device_of(channel);
	unsigned char pkt[PACKET_MAX_BYTES];
	auto build = [&] {
		packet_command_header(layer, pkt, INIT_BYTES, layer.init_code);
		pkt[INIT_REVISION_AT] = layer.revision;
	};
	build();
	if (packet_write(layer, device, fd, pkt, INIT_BYTES, LONG_IO_TIMEOUT_USEC) != 0) {
		packet_log(layer, layer.init_write_failed);
		return 1;
	}
	bool retried = false;
	for (;;) {
		int err;
		packet_reply reply;
		int r = reverse_reply(layer, channel, fd, pkt, &err);
		if (r == 0 && decode_reply(pkt, {}, &reply) &&
		    reply.code == (layer.init_code | REPLY_FLAG) && reply.result == 0)
			return 0;
		if (!retried && err == EIO) {
			retried = true;
			packet_log(layer, layer.init_retry);
			packet_sleep(1);
			continue;
		}
		if (!retried && r == 2) {
			retried = true;
			packet_log(layer, layer.init_retry_command);
			build();
			packet_write(layer, device, fd, pkt, INIT_BYTES, LONG_IO_TIMEOUT_USEC);
			continue;
		}
		packet_log(layer, layer.init_invalid, pkt[PACKET_CODE_AT],
			   pkt[PACKET_RESULT_AT], pkt[INIT_REPLY_REVISION_AT]);
		return 1;
	}
}

link_result packet_forward_data(const packet_layer &layer,
				zqmux_channel *channel, int fd,
				const void *data, int size, int usec)
{
	unsigned char hdr[PACKET_HEADER_BYTES];
	packet_header(hdr, channel->sockid, channel->sockid,
		      (unsigned)size + PACKET_HEADER_BYTES, 0);
	const packet_piece pieces[2] = {{hdr, PACKET_HEADER_BYTES}, {data, size}};
	int piece;
	link_result r = send_pieces(layer, device_of(channel), fd, pieces, 2,
				    usec, &piece);
	if (r != link_result::sent)
		packet_log(layer, piece == 0 ? layer.forward_header_failed
					     : layer.forward_data_failed);
	return r;
}

int packet_reverse_cmd(const packet_layer &layer, zqmux_channel *channel,
		       int fd)
{
	zqmux_device *device = device_of(channel);
	unsigned char pkt[PACKET_MAX_BYTES];
	memset(pkt, 0, PACKET_FIELD_BYTES);
	int got;
	if (packet_read_run(device, fd, pkt, PACKET_HEADER_BYTES,
			    LONG_IO_TIMEOUT_USEC, LONG_IO_TIMEOUT_USEC, &got) != 0) {
		packet_log(layer, layer.cmd_header_failed);
		return 1;
	}
	unsigned length = packet_length(pkt);
	if (length > PACKET_MAX_BYTES) {
		packet_log(layer, layer.cmd_size, (int)length);
		drop_payload(device, fd, (int)length - PACKET_HEADER_BYTES);
		return 1;
	}
	int n = length > PACKET_HEADER_BYTES ? (int)length - PACKET_HEADER_BYTES : 0;
	if (packet_read_run(device, fd, pkt + PACKET_HEADER_BYTES, n,
			    LONG_IO_TIMEOUT_USEC, LONG_IO_TIMEOUT_USEC, &got) != 0) {
		packet_log(layer, layer.cmd_data_failed, (ssize_t)n, (ssize_t)got);
		return 1;
	}
	return dispatch(layer, channel, fd, pkt, PACKET_MAX_BYTES);
}

namespace {

// The result of a read whose payload could not be read and that has
// nothing for its caller: 0 after a time-out, -1 when the device is gone
// or broken, which must not pass for a read that found nothing.
int payload_failed()
{
	return errno == ETIMEDOUT ? 0 : -1;
}

// The reading channel's own packet of n payload bytes, its header read:
// up to size bytes go to buf. The rest is kept after the channel's
// waiting bytes when its read buffer (not buf itself) has room, else
// read off and dropped. Returns the bytes placed in buf.
int own_packet(const packet_layer &layer, zqmux_channel *channel, int fd,
	       unsigned char *buf, int size, int n)
{
	zqmux_device *device = device_of(channel);
	int take = std::min(n, std::max(size, 0));
	int rest = n - take;
	bool keep = rest > 0 &&
		    !overlaps(buf, std::max(size, 1), channel->read_buf, CHANNEL_BUFFER_SIZE) &&
		    packet_store_room(channel, rest);
	if (rest > 0 && !keep)
		packet_log(layer, layer.data_size, n, size);
	int got;
	if (packet_read_run(device, fd, buf, take, LONG_IO_TIMEOUT_USEC,
			    LONG_IO_TIMEOUT_USEC, &got) != 0) {
		packet_log(layer, layer.data_failed);
		return got > 0 ? got : payload_failed();
	}
	if (rest == 0)
		return take;
	if (!keep) {
		drop_payload(device, fd, rest);
		return take;
	}
	// The packet's credit is the caller's to count; the kept bytes
	// spend none.
	int r = packet_read_run(device, fd, packet_store_at(channel), rest,
				LONG_IO_TIMEOUT_USEC, LONG_IO_TIMEOUT_USEC, &got);
	channel->read_count += got;
	if (r != 0)
		packet_log(layer, layer.data_failed);
	return take;
}

} // namespace

int packet_reverse_data(const packet_layer &layer, zqmux_channel *channel,
			int fd, void *out, int size, int usec)
{
	zqmux_device *device = device_of(channel);
	unsigned char *buf = static_cast<unsigned char *>(out);
	for (;;) {
		// The header is read aside, so a small buf is never overrun.
		unsigned char hdr[PACKET_HEADER_BYTES];
		int got;
		if (packet_read_run(device, fd, hdr, PACKET_HEADER_BYTES, usec,
				    LONG_IO_TIMEOUT_USEC, &got) != 0) {
			bool timed_out = errno == ETIMEDOUT;
			// Nothing in time is the routine end of a short read.
			if (timed_out && got == 0 && usec < LONG_IO_TIMEOUT_USEC)
				return 0;
			packet_log(layer, layer.data_header_failed, device->uri);
			// Anything but a time-out: the device is gone or broken.
			return timed_out ? 0 : -1;
		}
		unsigned sid0 = hdr[0], sid1 = hdr[1];
		int n = (int)packet_length(hdr) - PACKET_HEADER_BYTES;

		if (sid0 == channel->sockid || sid1 == channel->sockid) {
			if (hdr[PACKET_CREDIT_AT])
				channel->send_credit += hdr[PACKET_CREDIT_AT];
			if (n <= 0)
				return 0;
			return own_packet(layer, channel, fd, buf, size, n);
		}

		// Every packet refused from here on has its payload read off
		// and dropped, so that the link stays in step.
		if (n > size) {
			packet_log(layer, layer.data_size, n, size);
			if (drop_payload(device, fd, n) != 0)
				return payload_failed();
			continue;
		}

		if (sid0 == 0 && sid1 == 0) {
			if (size < PACKET_HEADER_BYTES || n > size - PACKET_HEADER_BYTES) {
				packet_log(layer, layer.data_size, n, size);
				if (drop_payload(device, fd, n) != 0)
					return payload_failed();
				continue;
			}
			memcpy(buf, hdr, PACKET_HEADER_BYTES);
			if (n > 0 && packet_read_run(device, fd, buf + PACKET_HEADER_BYTES, n,
						     LONG_IO_TIMEOUT_USEC,
						     LONG_IO_TIMEOUT_USEC, &got) != 0) {
				packet_log(layer, layer.data_command_failed);
				return payload_failed();
			}
			if (size >= PACKET_FIELD_BYTES)
				packet_clear_unsent(buf);
			dispatch(layer, channel, fd, buf, size);
			continue;
		}

		if (sid0 == sid1) {
			zqmux_channel *target = packet_target(device, sid0);
			bool refused;
			if (target == nullptr) {
				packet_log(layer, layer.bad_sockid, (int)sid0);
				refused = true;
			} else {
				refused = store_refused(layer, target, n);
			}
			if (refused) {
				if (drop_payload(device, fd, n) != 0)
					return payload_failed();
				continue;
			}
			int m = n > 0 ? n : 0;
			if (m > 0 && packet_read_run(device, fd, packet_store_at(target), m,
						     LONG_IO_TIMEOUT_USEC,
						     LONG_IO_TIMEOUT_USEC, &got) != 0) {
				packet_log(layer, layer.data_store_failed);
				return payload_failed();
			}
			packet_commit(target, m, hdr[PACKET_CREDIT_AT]);
			continue;
		}

		layer.log_bad_state(channel, hdr, buf, size);
		if (drop_payload(device, fd, n) != 0)
			return payload_failed();
	}
}
