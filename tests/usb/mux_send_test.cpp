// Sending on a multiplexed link whose writes time out, in both packet
// layers, over a scripted raw link that acts as the USB write does: a
// write after one that timed out collects the earlier transfer, so the
// host must repeat the same bytes and finish that packet before any
// other goes out; a packet that cannot be finished breaks the link.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "dot4.h"
#include "log_capture.h"
#include "mlc.h"
#include "mux_script.h"

namespace {

struct Layer {
	const char *name;
	int (*forward)(zqmux_channel *, int, const void *, int, int);
	int (*credit)(zqmux_channel *, int, uint16_t);
	unsigned host_credit; // credit byte of the host's commands
	Bytes credit_reply;   // a good reply to Credit
};

const Layer layers[] = {
	{"Dot4", Dot4ForwardData, Dot4Credit, 1, command(0x83, {0, 3, 3})},
	{"Mlc", MlcForwardData, MlcCredit, 0, command(0x83, {0}, 0)},
};

void PrintTo(const Layer &l, std::ostream *os) { *os << l.name; }

constexpr int FD = 2;
constexpr int T = -ETIMEDOUT;

const Bytes A = {1, 2, 3, 4, 5}, B = {6, 7, 8}, C = {9};

Bytes header(const Bytes &payload)
{
	Bytes p = packet(2, 2, payload);
	return Bytes(p.begin(), p.begin() + 6);
}

// One call: a data packet of A, B or C on channel 2, K a Credit of 1 on
// channel 3 (its reply queued), or R a new link; with the results its
// writes get (the rest take everything), what it returns and the writes
// it makes.
struct Step {
	char call;
	std::vector<int> results;
	int ret;
	std::vector<Bytes> writes;
};

class LinkSend : public ::testing::TestWithParam<Layer> {
protected:
	void SetUp() override
	{
		script_reset();
		ch = script_channel(2, "print");
		scan = script_channel(3, "scan");
	}
	void TearDown() override { script_release(); }

	Bytes credit_command() const
	{
		return command(0x03, {3, 3, 0, 1}, GetParam().host_credit);
	}
	void run(const std::vector<Step> &steps)
	{
		const Layer &l = GetParam();
		int usec = 1000;
		for (size_t i = 0; i < steps.size(); i++) {
			const Step &s = steps[i];
			SCOPED_TRACE("step " + std::to_string(i) + " " + s.call);
			script.write_results.assign(s.results.begin(), s.results.end());
			size_t from = script.writes.size();
			int ret = 0;
			usec += 1000;
			switch (s.call) {
			case 'A': ret = l.forward(ch, FD, A.data(), (int)A.size(), usec); break;
			case 'B': ret = l.forward(ch, FD, B.data(), (int)B.size(), usec); break;
			case 'C': ret = l.forward(ch, FD, C.data(), (int)C.size(), usec); break;
			case 'K':
				script.feed(l.credit_reply);
				ret = l.credit(scan, FD, 1);
				break;
			case 'R': packet_link_reset(&dtab->device[1]); break;
			}
			EXPECT_EQ(ret, s.ret);
			std::vector<std::string> got, want;
			for (size_t w = from; w < script.writes.size(); w++) {
				got.push_back(hex(script.writes[w]));
				// A repeat and the rest of a held packet go within
				// the time of the call that sends them.
				EXPECT_EQ(script.write_usecs[w], s.call == 'K' ? 45000000 : usec);
				EXPECT_EQ(script.fds[w], FD);
			}
			for (const Bytes &w : s.writes)
				want.push_back(hex(w));
			EXPECT_EQ(got, want);
		}
	}
	zqmux_channel *ch = nullptr;
	zqmux_channel *scan = nullptr;
	LogCapture log;
};

INSTANTIATE_TEST_SUITE_P(Layers, LinkSend, ::testing::ValuesIn(layers),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_P(LinkSend, TimedOutPacketIsFinishedWithTheSameBytesBeforeAnyOther)
{
	const Bytes hA = header(A), hB = header(B), hC = header(C);
	struct Case {
		const char *what;
		std::vector<Step> steps;
	} cases[] = {
		{"header timed out",
		 {{'A', {T}, 1, {hA}}, {'B', {}, 0, {hA, A, hB, B}}}},
		{"payload timed out",
		 {{'A', {6, T}, 1, {hA, A}}, {'B', {}, 0, {A, hB, B}}}},
		{"the repeat timed out too",
		 {{'A', {T}, 1, {hA}}, {'B', {T}, 1, {hA}}, {'C', {}, 0, {hA, A, hC, C}}}},
		{"the payload timed out after the repeat",
		 {{'A', {T}, 1, {hA}}, {'B', {6, T}, 1, {hA, A}}, {'C', {}, 0, {A, hC, C}}}},
		{"the next packet timed out in its turn",
		 {{'A', {T}, 1, {hA}}, {'B', {6, 5, T}, 1, {hA, A, hB}}, {'C', {}, 0, {hB, B, hC, C}}}},
		{"a command goes after the held packet",
		 {{'A', {6, T}, 1, {hA, A}}, {'K', {}, 0, {A, credit_command()}}}},
		{"nothing of a header went: still in step",
		 {{'A', {-EIO}, 1, {hA}}, {'A', {0}, 1, {hA}}, {'B', {}, 0, {hB, B}}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		SetUp();
		log.clear();
		run(c.steps);
		EXPECT_FALSE(log.has("link out of step"));
	}
}

TEST_P(LinkSend, PacketThatCannotBeFinishedBreaksTheLink)
{
	const Bytes hA = header(A), hB = header(B);
	struct Case {
		const char *what;
		std::vector<Step> steps;
		const char *why;
	} cases[] = {
		{"the repeat failed",
		 {{'A', {T}, 1, {hA}}, {'B', {-EIO}, 1, {hA}}}, "Input/output error"},
		{"the repeat came back short",
		 {{'A', {6, T}, 1, {hA, A}}, {'B', {2}, 1, {A}}}, "Input/output error"},
		{"the held payload failed",
		 {{'A', {T}, 1, {hA}}, {'B', {6, -EIO}, 1, {hA, A}}}, "Input/output error"},
		{"part of a header went", {{'A', {5}, 1, {hA}}}, "Input/output error"},
		{"the payload failed", {{'A', {6, -EIO}, 1, {hA, A}}}, "Input/output error"},
		{"the payload went short", {{'A', {6, 4}, 1, {hA, A}}}, "Input/output error"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		SetUp();
		log.clear();
		run(c.steps);
		EXPECT_TRUE(log.has(std::string("unable to send whole ") + GetParam().name +
				    " packet, link out of step: " + c.why + "\n", LOG_ERR));
		// Later packets and commands are refused without a write; a new
		// link sends again.
		run({{'B', {}, 1, {}}, {'K', {}, 1, {}}, {'R', {}, 0, {}}, {'B', {}, 0, {hB, B}}});
		EXPECT_TRUE(log.has(std::string("unable to write ") + GetParam().name +
				    "ForwardData header: Input/output error\n"));
	}
}

} // namespace
