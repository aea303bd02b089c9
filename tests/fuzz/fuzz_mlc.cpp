// The MLC packet layer over the scripted link: the host commands,
// data both ways and the peripheral's own commands, in any order, with
// whatever the peripheral answers.
#include "mlc.h"
#include "packet_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return fuzz::run_packet_program(data, size, [](unsigned op, zqmux_channel *c,
						       fuzz::input &in) {
		const int fd = 2;
		switch (op) {
		case 5: MLCInit(c, fd); break;
		case 6: MLCConfigSocket(c, fd); break;
		case 7: MlcOpenChannel(c, fd); break;
		case 8: MlcCloseChannel(c, fd); break;
		case 9: MlcCredit(c, fd, in.u16()); break;
		case 10: MlcCreditRequest(c, fd, in.u16()); break;
		case 11: MLCExit(c, fd); break;
		case 12: {
			std::vector<uint8_t> p = fuzz::payload(in);
			MlcForwardData(c, fd, p.data(), (int)p.size(), 1000);
			break;
		}
		case 13: fuzz::reverse_into_exact(in, c, MlcReverseData); break;
		case 14: MlcReverseCmd(c, fd); break;
		default: {
			fuzz::out_buffer out(in.u16() % (PACKET_MAX_BYTES + 64));
			drain_read_buffer(c, out.get(), (int)out.size());
			break;
		}
		}
	});
}
