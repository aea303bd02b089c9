/*
 * IEEE 1284.4 packet layer: its texts and codes for the packet engine
 * (packet.cpp), the builders of its host commands and what it answers to
 * the peripheral's own commands. Host commands carry credit 1; a channel
 * gets its socket id from GetSocket.
 */
#define ZQ_LOG_SOURCE "io/zqmux/dot4"

#include "dot4.h"

#include <string.h>

#include "zq_log.h"

int dot4_credit_request_count;

namespace {

constexpr int SOCKET_AT = SOCKET_COMMAND_SOCKET_AT;
constexpr int VALUE_AT = SOCKET_COMMAND_VALUE_AT;
constexpr int SERVICE_NAME_AT = 7; // GetSocket
// The replies to the peripheral's Credit and CreditRequest name the
// socket twice.
constexpr int CREDIT_REPLY_SOCKET_AT = 8;

constexpr reply_layout GET_SOCKET_REPLY = {.sockid_at = 8};
constexpr reply_layout OPEN_CHANNEL_REPLY = {
	.max_send_at = 10, .max_recv_at = 12, .credit_at = 16};
constexpr reply_layout CREDIT_REQUEST_REPLY = {.credit_at = 10};

// A command of the peripheral's; the reply keeps socket 0 and carries
// credit 1, status 0.
int peripheral_command(zqmux_channel *channel, int fd,
		       const unsigned char *packet, int cap)
{
	zqmux_device *device = device_of(channel);
	auto at = [&](int i) { return packet_byte(packet, cap, i); };
	unsigned char reply[12] = {};
	auto name_socket = [&](unsigned sid) {
		reply[CREDIT_REPLY_SOCKET_AT] = reply[CREDIT_REPLY_SOCKET_AT + 1] =
			(unsigned char)sid;
	};
	unsigned cmd = at(PACKET_CODE_AT);
	switch (cmd) {
	case DOT4_CMD_CREDIT: {
		unsigned sid = at(SOCKET_AT);
		zqmux_channel *target = packet_target(device, sid);
		packet_header(reply, 0, 0, 10, 1);
		reply[PACKET_CODE_AT] = DOT4_CMD_CREDIT | REPLY_FLAG;
		if (target == nullptr) {
			// Named no channel record: answered as a failure.
			ZQ_LOG(LOG_ERR, "invalid DOT4Credit sockid=%d\n", (int)sid);
			reply[PACKET_RESULT_AT] = 1;
			name_socket(sid);
		} else {
			target->send_credit += packet_value16(packet, cap, VALUE_AT);
			name_socket(target->sockid);
		}
		packet_forward_reply(dot4_layer, channel, fd, reply, 10);
		return 0;
	}
	case DOT4_CMD_CREDIT_REQUEST:
		if (dot4_credit_request_count++ < CREDIT_REQUEST_LOG_LIMIT)
			ZQ_LOG(LOG_ERR, "unexpected DOT4CreditRequest: cmd=%x, hid=%x, pid=%x, maxcredit=%d\n",
			       cmd, at(SOCKET_AT), at(SOCKET_AT + 1),
			       (int)packet_value16(packet, cap, VALUE_AT));
		packet_header(reply, 0, 0, 12, 1);
		reply[PACKET_CODE_AT] = DOT4_CMD_CREDIT_REQUEST | REPLY_FLAG;
		name_socket(at(SOCKET_AT + 1));
		packet_forward_reply(dot4_layer, channel, fd, reply, 12);
		return 0;
	case DOT4_CMD_ERROR:
		ZQ_LOG(LOG_ERR, "unexpected DOT4Error: cmd=%x, psocket=%d, ssocket=%d, error=%x\n",
		       cmd, at(SOCKET_AT), at(SOCKET_AT + 1), at(VALUE_AT));
		return 1;
	default:
		ZQ_LOG(LOG_ERR, "unexpected command: cmd=%x, result=%x\n", cmd,
		       at(PACKET_RESULT_AT));
		packet_header(reply, 0, 0, 8, 1);
		reply[PACKET_CODE_AT] = (unsigned char)(cmd | REPLY_FLAG);
		reply[PACKET_RESULT_AT] = 1;
		packet_forward_reply(dot4_layer, channel, fd, reply, 8);
		return 0;
	}
}

void log_bad_state(const zqmux_channel *, const unsigned char *hdr,
		   const unsigned char *buf, int size)
{
	ZQ_LOG(LOG_ERR, "invalid Dot4ReverseData state: unexpected packet psid=%x, ssid=%x, cmd=%x\n",
	       hdr[0], hdr[1], size > PACKET_CODE_AT ? buf[PACKET_CODE_AT] : 0u);
}

int open_channel(zqmux_channel *channel, int fd)
{
	return DOT4GetSocket(channel, fd) != 0 || Dot4OpenChannel(channel, fd) != 0;
}

} // namespace

// The texts are the system's own, odd ones included: "Dot4ForwarReply",
// the invalid-Init text whose newlines split it, and the MLC text for a
// failed read of another channel's data; they are kept as they are.
const packet_layer dot4_layer = {
	.source = ZQ_LOG_SOURCE,
	.host_credit = 1,
	.revision = DOT4_REVISION,
	.init_code = DOT4_CMD_INIT,
	.close_code = DOT4_CMD_CLOSE_CHANNEL,
	.credit_code = DOT4_CMD_CREDIT,
	.credit_request_code = DOT4_CMD_CREDIT_REQUEST,
	.exit_code = DOT4_CMD_EXIT,
	.forward_reply_failed = PACKET_TEXT("unable to Dot4ForwarReply: %m\n"),
	.reply_header_failed = PACKET_TEXT("unable to read Dot4ReverseReply header: %m bytesRead=%zd\n"),
	.reply_size = PACKET_TEXT("invalid Dot4ReverseReply packet size: size=%d, buf=%d\n"),
	.reply_data_failed = PACKET_TEXT("unable to read Dot4ReverseReply data: %m exp=%zd act=%zd\n"),
	.init_write_failed = PACKET_TEXT("unable to write DOT4Init: %m\n"),
	.init_retry = PACKET_TEXT("invalid DOT4InitReply retrying...\n"),
	.init_retry_command = PACKET_TEXT("invalid DOT4InitReply retrying command...\n"),
	.init_invalid = PACKET_TEXT("invalid DOT4InitReply: cmd=%x, result=%x\n, revision=%x\n"),
	.forward_header_failed = PACKET_TEXT("unable to write Dot4ForwardData header: %m\n"),
	.forward_data_failed = PACKET_TEXT("unable to write Dot4ForwardData: %m\n"),
	.link_cut = PACKET_TEXT("unable to send whole Dot4 packet, link out of step: %m\n"),
	.cmd_header_failed = PACKET_TEXT("unable to read Dot4ReverseCmd header: %m\n"),
	.cmd_size = PACKET_TEXT("invalid Dot4ReverseCmd packet size: size=%d\n"),
	.cmd_data_failed = PACKET_TEXT("unable to read Dot4ReverseCmd data: %m exp=%zd act=%zd\n"),
	.data_header_failed = PACKET_TEXT("unable to read Dot4ReverseData header: %m %s\n"),
	.data_size = PACKET_TEXT("invalid Dot4ReverseData size: size=%d, buf=%d\n"),
	.data_failed = PACKET_TEXT("unable to read Dot4ReverseData: %m\n"),
	.data_command_failed = PACKET_TEXT("unable to read Dot4ReverseData command: %m\n"),
	.data_store_failed = PACKET_TEXT("unable to read MlcReverseData: %m\n"),
	.bad_sockid = PACKET_TEXT("invalid data packet sockid=%d\n"),
	.no_credit = PACKET_TEXT("invalid data packet credit=%d\n"),
	.no_room = PACKET_TEXT("invalid data packet size=%d\n"),
	.unsolicited = PACKET_TEXT("unsolicited data packet: psid=%x, ssid=%x, length=%d, credit=%d, status=%x\n"),
	.zero_length = nullptr,
	.peripheral_command = peripheral_command,
	.log_bad_state = log_bad_state,
	.open_channel = open_channel,
	.close_channel = Dot4CloseChannel,
	.exit = DOT4Exit,
	.credit = Dot4Credit,
};

int DOT4Init(zqmux_channel *channel, int fd)
{
	return packet_init(dot4_layer, channel, fd);
}

int DOT4GetSocket(zqmux_channel *channel, int fd)
{
	unsigned char pkt[PACKET_MAX_BYTES];
	size_t name_len = strnlen(channel->service_name, TEXT_FIELD_SIZE - 1);
	packet_command_header(dot4_layer, pkt, SERVICE_NAME_AT + (unsigned)name_len,
			      DOT4_CMD_GET_SOCKET);
	memcpy(pkt + SERVICE_NAME_AT, channel->service_name, name_len);
	packet_reply reply;
	if (packet_command(dot4_layer, channel, fd, pkt, PACKET_TEXT("DOT4GetSocket"),
			   GET_SOCKET_REPLY, &reply) != 0)
		return 1;
	// The peripheral's packets for this channel will name this id, and
	// ids index the channel records; 0 is the command socket.
	if (reply.sockid == 0 || reply.sockid >= CHANNEL_SLOT_COUNT) {
		ZQ_LOG(LOG_ERR, "invalid DOT4GetSocketReply sockid=%d\n", (int)reply.sockid);
		return 1;
	}
	channel->sockid = reply.sockid;
	if (channel->sockid != channel->index)
		ZQ_LOG(LOG_ERR, "invalid sockid match sockid=%d index=%d\n",
		       channel->sockid, channel->index);
	return 0;
}

int Dot4OpenChannel(zqmux_channel *channel, int fd)
{
	unsigned char pkt[PACKET_MAX_BYTES];
	packet_socket_command(dot4_layer, pkt, channel, 15, DOT4_CMD_OPEN_CHANNEL);
	packet_put16(pkt + VALUE_AT, PACKET_MAX_BYTES);
	packet_put16(pkt + VALUE_AT + 2, PACKET_MAX_BYTES);
	packet_put16(pkt + VALUE_AT + 4, 0xffff); // the credit asked
	packet_reply reply;
	if (packet_command(dot4_layer, channel, fd, pkt, PACKET_TEXT("Dot4OpenChannel"),
			   OPEN_CHANNEL_REPLY, &reply) != 0)
		return 1;
	channel->max_send_size = reply.max_send;
	channel->max_recv_size = reply.max_recv;
	channel->send_credit = reply.credit;
	return 0;
}


int Dot4CloseChannel(zqmux_channel *channel, int fd)
{
	return packet_close_channel(dot4_layer, channel, fd, PACKET_TEXT("Dot4CloseChannel"));
}

int Dot4Credit(zqmux_channel *channel, int fd, uint16_t credit)
{
	return packet_credit(dot4_layer, channel, fd, credit, PACKET_TEXT("Dot4Credit"));
}

// Always asks 0xffff.
int Dot4CreditRequest(zqmux_channel *channel, int fd, uint16_t)
{
	return packet_credit_request(dot4_layer, channel, fd, 0xffff, CREDIT_REQUEST_REPLY,
				     PACKET_TEXT("Dot4CreditRequest"));
}

int DOT4Exit(zqmux_channel *channel, int fd)
{
	return packet_exit(dot4_layer, channel, fd, PACKET_TEXT("DOT4Exit"));
}

int Dot4ForwardData(zqmux_channel *channel, int fd, const void *data,
		    int size, int usec)
{
	return packet_forward_data(dot4_layer, channel, fd, data, size, usec) !=
	       link_result::sent;
}

int Dot4ReverseCmd(zqmux_channel *channel, int fd)
{
	return packet_reverse_cmd(dot4_layer, channel, fd);
}

int Dot4ReverseData(zqmux_channel *channel, int fd, void *buf, int size,
		    int usec)
{
	return packet_reverse_data(dot4_layer, channel, fd, buf, size, usec);
}
