// zq-locate's command line: usage text, exit statuses, option parsing,
// rejected options and their messages.
#include <algorithm>
#include <string>
#include <vector>

#include "tool_harness.h"

namespace {

// The size test has to come first: for an s shorter than tail the subtraction would wrap to a huge
// position and compare would throw std::out_of_range. An empty tail matches every string.
bool ends_with(const std::string &s, const std::string &tail)
{
	return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The text goes to standard output whatever led to it, so the cases differ only in status and
// standard error: 1 with the tool's own message, 0 with nothing, 255 after a rejected option.
TEST(Usage, SameTextInAllThreeCases)
{
	const std::string usage = expected_usage();

	auto none = run_tool({});
	EXPECT_EQ(none.res.status, 1);
	EXPECT_EQ(none.res.out, usage);
	EXPECT_EQ(none.res.err, "invalid command parameter(s)\n");

	auto help = run_tool({"-h"});
	EXPECT_EQ(help.res.status, 0);
	EXPECT_EQ(help.res.out, usage);
	EXPECT_EQ(help.res.err, "");

	auto rejected = run_tool({"-m", "printer.local"});
	EXPECT_EQ(rejected.res.status, 255);
	EXPECT_EQ(rejected.res.out, usage);
	// getopt's own diagnostic comes first, then ours.
	EXPECT_TRUE(ends_with(rejected.res.err, "\nunknown argument: -m\n")) << rejected.res.err;
	// getopt puts the program's name in front of its message, so only a fragment of that line is
	// matched.
	EXPECT_NE(rejected.res.err.find("invalid option"), std::string::npos) << rejected.res.err;
}

TEST(Usage, OutputThatCannotBeWrittenIsAFailure)
{
	// The two ways to fail give different errno texts: /dev/full can be opened but each write to
	// it fails with ENOSPC, while >&- leaves descriptor 1 closed, so a write gives EBADF.
	struct {
		const char *redirect;
		const char *error;
	} outs[] = {{">/dev/full", "No space left on device"}, {">&-", "Bad file descriptor"}};
	struct {
		std::vector<std::string> args;
		// Joined directly to the write error and compared as a tail, so these lines must come
		// right before it. For -m that still leaves room for getopt's line further up.
		std::string err_before; // the run's own lines on standard error
	} runs[] = {
		{{"-h"}, ""},
		{{}, "invalid command parameter(s)\n"},
		{{"-m"}, "unknown argument: -m\n"},
		{{"-c"}, ""}, // the usage text of an empty model
	};
	for (auto &o : outs) {
		for (auto &r : runs) {
			ToolOptions opt;
			opt.stdout_redirect = o.redirect;
			// The check run needs zq_model set, though empty. With the variable unset, -c stops at
			// the message that CheckGivenTwiceRunsOnce expects and has no usage text to write.
			if (r.args == std::vector<std::string>{"-c"})
				opt.env = {"zq_model="};
			auto run = run_tool(r.args, opt);
			std::string what = std::string(o.redirect) + " " + testing::PrintToString(r.args);
			// The failed write overrides the status the run would otherwise have: -h gives 1
			// instead of 0, and -m gives 1 instead of 255.
			EXPECT_EQ(run.res.status, 1) << what;
			EXPECT_TRUE(ends_with(run.res.err, r.err_before + "unable to write standard output: " +
								   o.error + "\n"))
				<< what << ": " << run.res.err;
			expect_start_and_end(run);
		}
	}
}

// The C library's syslog opens its socket on the lowest free descriptor
// when the library logs its start line, before main: a closed standard
// descriptor must not become the log, whatever the tool writes there.
TEST(Usage, ClosedDescriptorsKeepOutputOutOfTheLog)
{
	ZQ_NEED_ROOT();
	const std::string failed = "unable to write standard output: Bad file descriptor\n";
	// With descriptor 2 closed the expected err is empty, so for ">&- 2>&-" the status of 1 is the
	// only sign of the failed write. The -m rows keep standard output open and therefore keep
	// their 255.
	struct {
		std::vector<std::string> args;
		const char *redirect;
		int status;
		std::string out, err;
	} runs[] = {
		{{"-h"}, "", 0, expected_usage(), ""},
		{{"-h"}, ">&-", 1, "", failed},
		{{}, ">&-", 1, "", "invalid command parameter(s)\n" + failed},
		{{"-h"}, "<&- >&-", 1, "", failed},
		{{"-h"}, ">&- 2>&-", 1, "", ""},
		{{"-m"}, "2>&-", 255, expected_usage(), ""},
		{{"-m"}, "<&- 2>&-", 255, expected_usage(), ""},
	};
	for (auto &r : runs) {
		ToolOptions o;
		o.dev_log = true;
		// The field takes any shell redirections, here also those of descriptors 0 and 2.
		o.stdout_redirect = r.redirect;
		auto run = run_tool(r.args, o);
		std::string what = std::string(r.redirect) + " " + testing::PrintToString(r.args);
		EXPECT_EQ(run.res.status, r.status) << what << ": " << run.res.err;
		EXPECT_EQ(run.res.out, r.out) << what;
		EXPECT_EQ(run.res.err, r.err) << what;
		// Only the library's two lines, each a whole syslog message.
		EXPECT_EQ(run.log.size(), 2u) << what << ": " << testing::PrintToString(run.datagrams);
		expect_start_and_end(run);
	}
}

TEST(Usage, SupportMatrixLinesAre68Characters)
{
	auto r = run_tool({"-h"});
	size_t start = r.res.out.find("\nSupport matrix:\n");
	ASSERT_NE(start, std::string::npos);
	// 17 is the length of the heading with both of its newlines, so matrix begins at the first
	// row.
	std::string matrix = r.res.out.substr(start + 17);
	int lines = 0;
	size_t pos = 0;
	// pos may reach matrix.size(), where compare sees an empty string and ends the loop; only a
	// position beyond the size would throw.
	while (matrix.compare(pos, 1, "|") == 0 || matrix.compare(pos, 1, "+") == 0) {
		size_t nl = matrix.find('\n', pos);
		// Without this stop, nl + 1 would wrap to 0 for a last row without a newline, and the loop
		// would start again from the top.
		ASSERT_NE(nl, std::string::npos);
		EXPECT_EQ(nl - pos, 68u) << matrix.substr(pos, nl - pos);
		pos = nl + 1;
		lines++;
	}
	// The loop checks nothing when the first line has no border character, so the count of 17 rows
	// is what proves that the widths were measured.
	EXPECT_EQ(lines, 3 + 7 * 2);
	// Compared up to the end of the output, so the footnote must also be the last line of the
	// whole usage text.
	EXPECT_EQ(matrix.substr(pos), "    * no support or error\n");
}

// One row of the ExitStatus table. The name is used twice: in failure messages as it stands, and
// as the test's suffix once the generator below has replaced its punctuation.
struct StatusCase {
	const char *name;
	std::vector<std::string> args;
	int status;
	std::string out; // "usage" for the usage text
	std::string err_tail;
	// Read only for rows with status 255. Rows that leave it out get true; the over-long arguments
	// set it to false.
	bool parser_line = true; // getopt writes a line of its own first
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StatusCase; otherwise a failure would show the parameter as raw bytes.
void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.name; }

class ExitStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatus, OutputsAndStatus)
{
	const auto &c = GetParam();
	auto r = run_tool(c.args);
	EXPECT_EQ(r.res.status, c.status) << c.name << "\n" << r.res.err;
	EXPECT_EQ(r.res.out, c.out == "usage" ? expected_usage() : c.out) << c.name;
	// An empty tail would match any text in ends_with, so a row without one is compared exactly
	// and demands a silent standard error.
	if (c.err_tail.empty()) {
		EXPECT_EQ(r.res.err, "") << c.name;
	} else {
		EXPECT_TRUE(ends_with(r.res.err, c.err_tail)) << c.name << ": " << r.res.err;
	}
	// getopt writes its own line before ours; nothing else may appear.
	if (c.status == 255) {
		// Counting newlines catches extra lines that the tail comparison lets through: "-m" gives
		// getopt's line and the tool's, so 2, while "-l" with 256 characters gives the tool's
		// alone, so 1.
		EXPECT_EQ(std::count(r.res.err.begin(), r.res.err.end(), '\n'), c.parser_line ? 2 : 1)
			<< r.res.err;
	}
	expect_start_and_end(r);
}

const std::string kNoMode = "invalid command parameter(s)\n";
// The two sides of the limit: 255 characters and the terminating null byte fill 256 bytes exactly,
// and one more character no longer fits.
const std::string arg255(255, 'a'), arg256(256, 'a');

INSTANTIATE_TEST_SUITE_P(
	Table, ExitStatus,
	::testing::Values(
		StatusCase{"no arguments", {}, 1, "usage", kNoMode},
		StatusCase{"bus alone", {"-b", "1"}, 1, "usage", kNoMode},
		StatusCase{"device alone", {"-d", "2"}, 1, "usage", kNoMode},
		StatusCase{"verbose alone", {"-v", "-v"}, 1, "usage", kNoMode},
		StatusCase{"no notifier alone", {"-n"}, 1, "usage", kNoMode},
		StatusCase{"port alone", {"-p", "2"}, 1, "usage", kNoMode},
		StatusCase{"operands only", {"foo", "bar"}, 1, "usage", kNoMode},
		StatusCase{"empty texts", {"-i", "", "-s", "", "-z", ""}, 1, "usage", kNoMode},
		StatusCase{"parallel port", {"-l", "/dev/parport0"}, 0, "", ""},
		StatusCase{"help", {"-h"}, 0, "usage", ""},
		StatusCase{"help after check", {"-c", "-h"}, 0, "usage", ""},
		StatusCase{"help after probe", {"-o", "-v", "-h"}, 0, "usage", ""},
		StatusCase{"help before a rejected option", {"-h", "-m", "x"}, 0, "usage", ""},
		StatusCase{"help after address", {"-i", "127.0.0.1", "-h"}, 0, "usage", ""},
		StatusCase{"-m", {"-m", "host"}, 255, "usage", "\nunknown argument: -m\n"},
		StatusCase{"-i without address", {"-i"}, 255, "usage", "\nunknown argument: -i\n"},
		StatusCase{"-p without port", {"-l", "x", "-p"}, 255, "usage",
			   "\nunknown argument: -p\n"},
		StatusCase{"grouped, last", {"-vm"}, 255, "usage", "\nunknown argument: -vm\n"},
		StatusCase{"grouped, first", {"-mv"}, 255, "usage", "\nunknown argument: -mv\n"},
		StatusCase{"after an argument holding m", {"-im", "-xv"}, 255, "usage",
			   "\nunknown argument: -xv\n"},
		StatusCase{"after operands", {"foo", "-l", "x", "bar", "-q"}, 255, "usage",
			   "\nunknown argument: -q\n"},
		StatusCase{"rejected after check", {"-c", "-m", "x"}, 255, "usage",
			   "\nunknown argument: -m\n"},
		StatusCase{"double dash ends options", {"-l", "x", "--", "-m"}, 0, "", ""},
		StatusCase{"argument of 255", {"-l", arg255}, 0, "", ""},
		// Too long for its 256 bytes: refused like an option without its
		// argument, without the parser's line.
		StatusCase{"argument of 256", {"-l", arg256}, 255, "usage",
			   "unknown argument: -l\n", false},
		StatusCase{"attached argument of 256", {"-l" + arg256}, 255, "usage",
			   "unknown argument: -l" + arg256 + "\n", false},
		StatusCase{"serial of 256 before a mode", {"-s", arg256, "-l", "x"}, 255, "usage",
			   "unknown argument: -s\n", false}),
	[](const auto &info) {
		// GoogleTest accepts only letters, digits and underscores here, so "-i without address"
		// becomes "_i_without_address". Names must still differ after this step: two rows that
		// differ only in punctuation would clash.
		std::string n = info.param.name;
		for (auto &ch : n)
			if (!isalnum((unsigned char)ch))
				ch = '_';
		return n;
	});

// An over-long argument is refused before it can reach a maker, and no
// mode runs after it.
TEST(LongArguments, RefusedTextsRunNoMode)
{
	for (const char *opt : {"-i", "-z", "-b", "-d", "-s", "-l"}) {
		// -o stands before the refused option, so a mode has already been asked for when parsing
		// fails. A tool that ran its modes while still parsing would leave the probe's line in the
		// log.
		auto r = run_tool({"-o", opt, arg256});
		EXPECT_EQ(r.res.status, 255) << opt;
		EXPECT_EQ(r.res.out, expected_usage()) << opt;
		EXPECT_TRUE(ends_with(r.res.err, std::string("unknown argument: ") + opt + "\n"))
			<< opt << ": " << r.res.err;
		for (auto &m : r.messages())
			EXPECT_EQ(m.find("zqmux_probe_devices"), std::string::npos) << opt << ": " << m;
	}
}

TEST(Modes, ProbeGivenTwiceRunsOnce)
{
	auto r = run_tool({"-o", "-o"});
	EXPECT_EQ(r.res.status, 0);
	int probes = 0;
	// The search text runs from the bracket to the newline, so only a message with exactly this
	// bus value counts, and a second probe would raise the count to 2.
	for (auto &m : r.messages())
		if (m.find("] zqmux_probe_devices() bus=3\n") != std::string::npos)
			probes++;
	EXPECT_EQ(probes, 1);
}

TEST(Modes, CheckGivenTwiceRunsOnce)
{
	auto r = run_tool({"-c", "-c"});
	EXPECT_EQ(r.res.status, 1);
	// The exact comparison already rules out a second copy on standard error; the count after it
	// does the same for the log, where the message has priority LOG_ERR.
	EXPECT_EQ(r.res.err, "error no zq_model environment variable set\n");
	EXPECT_EQ(r.count("error no zq_model environment variable set\n", LOG_ERR), 1);
}

TEST(Modes, VerboseChangesNothing)
{
	auto plain = run_tool({"-l", "x"});
	// -v is given both before and after the mode, so neither its position nor its repetition may
	// matter.
	auto verbose = run_tool({"-v", "-v", "-l", "x", "-v"});
	EXPECT_EQ(plain.res.status, verbose.res.status);
	EXPECT_EQ(plain.res.out, verbose.res.out);
	EXPECT_EQ(plain.res.err, verbose.res.err);
	// Only the number of log entries is compared, not their text.
	EXPECT_EQ(plain.log.size(), verbose.log.size());
}

} // namespace
