// The IEEE 1284.4 packet layer over the scripted link: the host commands,
// data both ways and the peripheral's own commands, in any order, with
// whatever the peripheral answers.
#include "packet_link.h"

namespace {

constexpr fuzz::packet_layer dot4 = {
	.init = DOT4Init,
	.socket = DOT4GetSocket,
	.open = Dot4OpenChannel,
	.close = Dot4CloseChannel,
	.credit = Dot4Credit,
	.credit_request = Dot4CreditRequest,
	.exit = DOT4Exit,
	.forward = Dot4ForwardData,
	.reverse = Dot4ReverseData,
	.reverse_cmd = Dot4ReverseCmd,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return fuzz::run_packet_program(data, size, dot4);
}
