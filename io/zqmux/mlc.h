/*
 * MLC packet layer, the twin of the IEEE 1284.4 layer (dot4.h) over the
 * same link and the same packet engine (packet.h); a channel's socket id
 * is its channel number. Not installed.
 *
 * Every function runs with the device's lock held. Command functions
 * return 0 for success, 1 for failure.
 */
#ifndef ZQMUX_MLC_H
#define ZQMUX_MLC_H

#include <stdint.h>

#include "packet.h"
#include "zqmux_io.h"

constexpr unsigned char MLC_REVISION = 3;
constexpr int RECOVERY_BYTE_TIMEOUT_USEC = 1000000;

constexpr unsigned char MLC_CMD_INIT = 0x00;
constexpr unsigned char MLC_CMD_OPEN_CHANNEL = 0x01;
constexpr unsigned char MLC_CMD_CLOSE_CHANNEL = 0x02;
constexpr unsigned char MLC_CMD_CREDIT = 0x03;
constexpr unsigned char MLC_CMD_CREDIT_REQUEST = 0x04;
constexpr unsigned char MLC_CMD_CONFIG_SOCKET = 0x07;
constexpr unsigned char MLC_CMD_EXIT = 0x08;
constexpr unsigned char MLC_CMD_ERROR = 0x7f;

/* CreditRequest commands received from any peripheral; never reset. */
extern int mlc_credit_request_count;

int MLCInit(zqmux_channel *channel, int fd);
/* Sets max_send_size and max_recv_size; sends nothing while
 * max_send_size is already set. */
int MLCConfigSocket(zqmux_channel *channel, int fd);
/* Sets send_credit. */
int MlcOpenChannel(zqmux_channel *channel, int fd);
int MlcCloseChannel(zqmux_channel *channel, int fd);
/* Grants credit packets; recv_credit grows by them. */
int MlcCredit(zqmux_channel *channel, int fd, uint16_t credit);
/* Asks count credits; send_credit grows by the grant. */
int MlcCreditRequest(zqmux_channel *channel, int fd, uint16_t count);
int MLCExit(zqmux_channel *channel, int fd);
int MlcForwardData(zqmux_channel *channel, int fd, const void *data,
		   int size, int usec);
/* As Dot4ReverseData. */
int MlcReverseData(zqmux_channel *channel, int fd, void *buf, int size,
		   int usec);
/* As Dot4ReverseCmd. */
int MlcReverseCmd(zqmux_channel *channel, int fd);

/* The layer's table for the packet engine and the channel kinds. */
extern const packet_layer mlc_layer;

#endif
