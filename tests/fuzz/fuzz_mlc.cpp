// The MLC packet layer over the scripted link, as the 1284.4 target: the
// socket set-up is ConfigSocket, and the zero-length reply recovery is
// reached by replies the input shifts by a stray byte.
#include "packet_link.h"

namespace {

constexpr fuzz::packet_layer mlc = {
	.init = MLCInit,
	.socket = MLCConfigSocket,
	.open = MlcOpenChannel,
	.close = MlcCloseChannel,
	.credit = MlcCredit,
	.credit_request = MlcCreditRequest,
	.exit = MLCExit,
	.forward = MlcForwardData,
	.reverse = MlcReverseData,
	.reverse_cmd = MlcReverseCmd,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return fuzz::run_packet_program(data, size, mlc);
}
