// The plug-in notice of the support check and the desktop notification:
// its conditions, the calls into the notification library (a test double
// named libnotify.so.1), the missing library, and the search of the
// process list for an X server's "-auth" file.
#include <string>
#include <vector>

#include <sys/stat.h>

#include "check_fixture.h"
#include "tool_harness.h"

namespace {

const std::string kRequired = "requires a proprietary plugin, run zq-setup";
const std::string kOptional = "has a optional proprietary plugin, run zq-setup";

ToolRun notice_run(const CheckFixture &fx, const std::string &model, ToolOptions o = {},
		   std::vector<std::string> args = {"-c"})
{
	for (auto &e : fx.env(model))
		o.env.push_back(e);
	return run_tool(args, o);
}

std::vector<std::string> shown(const std::string &summary, const std::string &body,
			       const std::string &display = "(unset)",
			       const std::string &xauthority = "(unset)")
{
	return {
		"notify_init app=Basics DISPLAY=" + display + " XAUTHORITY=" + xauthority,
		"notify_notification_new summary=" + summary + " body=" + body +
			" icon=NULL attach=NULL",
		"notify_notification_set_timeout notification=ours timeout=30000",
		"notify_notification_show notification=ours error=NULL",
		"unloaded",
	};
}

struct NoticeCase {
	const char *name;
	std::string model;
	std::string log_line; // after the model text
	std::string body;
	int status;
};

void PrintTo(const NoticeCase &c, std::ostream *os) { *os << c.name; }

class Notice : public ::testing::TestWithParam<NoticeCase> {};

TEST_P(Notice, LoggedThenShownWithTheModelText)
{
	const auto &c = GetParam();
	CheckFixture fx(kModels);
	ASSERT_FALSE(std::filesystem::exists(kRulesFile)) << "this machine has the rules file";
	ToolOptions o;
	o.notify_dir = ZQ_NOTIFY_DIR;
	auto r = notice_run(fx, c.model, o);
	EXPECT_EQ(r.res.status, c.status);
	EXPECT_EQ(r.res.out, "");
	EXPECT_EQ(r.res.err, "");
	EXPECT_EQ(r.from("io/zqmux/zq-locate"), std::vector<std::string>{c.model + c.log_line});
	EXPECT_TRUE(r.has(c.model + c.log_line, LOG_ERR));
	// The scan of the machine's own /proc may find an X server; the
	// environment is tested in a /proc of the test's own below.
	auto calls = r.notify_calls();
	ASSERT_EQ(calls.size(), 5u) << testing::PrintToString(calls);
	auto want = shown(c.model, c.body);
	for (size_t i = 1; i < want.size(); i++)
		EXPECT_EQ(calls[i], want[i]);
	EXPECT_EQ(calls[0].rfind("notify_init app=Basics ", 0), 0u) << calls[0];
	// The notice line comes before the calls, the unload before the
	// library's end line.
	int notice = r.index_of(c.model + c.log_line);
	int unload = r.index_of("libnotify double: unloaded\n");
	EXPECT_LT(notice, r.index_of("libnotify double: " + calls[0] + "\n"));
	EXPECT_LT(unload, (int)r.log.size() - 1);
	expect_start_and_end(r);
}

INSTANTIATE_TEST_SUITE_P(
	Plugins, Notice,
	::testing::Values(
		NoticeCase{"required", "ZQ Plugin Required", " requires a proprietary plugin\n",
			   kRequired, 2},
		NoticeCase{"optional", "ZQ Plugin Optional", " has a optional proprietary plugin\n",
			   kOptional, 3},
		NoticeCase{"fax_required", "ZQ Fax Plugin Required",
			   " requires a proprietary plugin\n", kRequired, 5},
		NoticeCase{"fax_optional", "ZQ Fax Plugin Optional",
			   " has a optional proprietary plugin\n", kOptional, 6},
		// The model text is passed as given, not as its section name.
		NoticeCase{"model_as_given", "  Pelorant 7731 / MFP;x",
			   " requires a proprietary plugin\n", kRequired, 5}),
	[](const auto &info) { return std::string(info.param.name); });

TEST(Notice, NoneWithoutAPlugin)
{
	CheckFixture fx(kModels);
	ToolOptions o;
	o.notify_dir = ZQ_NOTIFY_DIR;
	for (std::string model : {"ZQ Printer", "ZQ Fax", "ZQ Negative Support"}) {
		auto r = notice_run(fx, model, o);
		EXPECT_TRUE(r.from("io/zqmux/zq-locate").empty()) << model;
		EXPECT_TRUE(r.notify_calls().empty()) << model;
	}
	auto unsupported = notice_run(fx, "ZQ Unsupported", o);
	EXPECT_EQ(unsupported.res.status, 1);
	EXPECT_TRUE(unsupported.notify_calls().empty());
}

TEST(Notice, NoneWithNoNotifier)
{
	CheckFixture fx(kModels);
	ToolOptions o;
	o.notify_dir = ZQ_NOTIFY_DIR;
	for (auto args : {std::vector<std::string>{"-c", "-n"}, {"-n", "-c"}, {"-cn"}}) {
		auto r = notice_run(fx, "ZQ Fax Plugin Required", o, args);
		EXPECT_EQ(r.res.status, 5);
		EXPECT_TRUE(r.from("io/zqmux/zq-locate").empty());
		EXPECT_TRUE(r.notify_calls().empty());
	}
}

TEST(Notice, NoneWithTheRulesFile)
{
	ZQ_NEED_ROOT();
	CheckFixture fx(kModels);
	ToolOptions o;
	o.notify_dir = ZQ_NOTIFY_DIR;
	o.rules_file = true;
	for (std::string model : {"ZQ Plugin Required", "ZQ Fax Plugin Optional"}) {
		auto r = notice_run(fx, model, o);
		EXPECT_EQ(r.res.status, model == "ZQ Plugin Required" ? 2 : 6) << r.res.err;
		EXPECT_TRUE(r.from("io/zqmux/zq-locate").empty()) << model;
		EXPECT_TRUE(r.notify_calls().empty()) << model;
	}
	EXPECT_FALSE(std::filesystem::exists(kRulesFile)) << "the rules file leaked out";

	// The same namespace without the file shows the notice.
	o.rules_file = false;
	o.private_proc = true;
	auto r = notice_run(fx, "ZQ Plugin Required", o);
	EXPECT_EQ(r.res.status, 2);
	EXPECT_EQ(r.notify_calls().size(), 5u);
}

TEST(Notice, WithoutTheLibrary)
{
	CheckFixture fx(kModels);
	auto r = notice_run(fx, "ZQ Plugin Optional");
	EXPECT_EQ(r.res.status, 3);
	EXPECT_EQ(r.res.out, "");
	EXPECT_EQ(r.res.err, "");
	auto tool = r.from("io/zqmux/zq-locate");
	ASSERT_EQ(tool.size(), 2u) << testing::PrintToString(r.messages());
	EXPECT_EQ(tool[0], "ZQ Plugin Optional has a optional proprietary plugin\n");
	EXPECT_EQ(tool[1].rfind("failed to open libnotify: ", 0), 0u) << tool[1];
	auto utils = r.from("common/utils");
	ASSERT_EQ(utils.size(), 2u) << testing::PrintToString(utils);
	EXPECT_EQ(utils[0].rfind("unable to load library libnotify.so.1: ", 0), 0u) << utils[0];
	EXPECT_EQ(utils[1], "Invalid Library hanlder pLibHandler = NULL.\n");
	// In this order: the loader's refusal, ours, then the NULL close.
	EXPECT_LT(r.index_of(tool[0]), r.index_of(utils[0]));
	EXPECT_LT(r.index_of(utils[0]), r.index_of(tool[1]));
	EXPECT_LT(r.index_of(tool[1]), r.index_of(utils[1]));
	for (auto &l : r.log) {
		if (l.source == "io/zqmux/zq-locate" || l.source == "common/utils") {
			EXPECT_EQ(l.prio, LOG_ERR) << l.message;
		}
	}
}

TEST(Notice, LibraryWithoutShow)
{
	CheckFixture fx(kModels);
	ToolOptions o;
	o.notify_dir = ZQ_NOTIFY_NOSHOW_DIR;
	auto r = notice_run(fx, "ZQ Plugin Required", o);
	EXPECT_EQ(r.res.status, 2);
	auto calls = r.notify_calls();
	ASSERT_EQ(calls.size(), 4u) << testing::PrintToString(calls);
	auto want = shown("ZQ Plugin Required", kRequired);
	EXPECT_EQ(calls[1], want[1]);
	EXPECT_EQ(calls[2], want[2]);
	EXPECT_EQ(calls[3], "unloaded");
	auto utils = r.from("common/utils");
	ASSERT_EQ(utils.size(), 1u) << testing::PrintToString(utils);
	EXPECT_EQ(utils[0].rfind("Can't find notify_notification_show symbol in Library:", 0), 0u)
		<< utils[0];
	EXPECT_NE(utils[0].find("undefined symbol: notify_notification_show"), std::string::npos);
	EXPECT_LT(r.index_of(utils[0]), r.index_of("libnotify double: unloaded\n"));
}

// ---- the X server's authority file, from a /proc of the test's own ----

struct AuthCase {
	const char *name;
	std::vector<std::string> holders; // arguments of each "X server"
	std::string display_before;       // DISPLAY given to the tool, or empty
	std::string display;              // as the library sees them
	std::string xauthority;
};

void PrintTo(const AuthCase &c, std::ostream *os) { *os << c.name; }

class AuthScan : public ::testing::TestWithParam<AuthCase> {};

TEST_P(AuthScan, SetsDisplayFromTheFirstMatch)
{
	ZQ_NEED_ROOT();
	const auto &c = GetParam();
	CheckFixture fx(kModels);
	ToolOptions o;
	o.notify_dir = ZQ_NOTIFY_DIR;
	o.private_proc = true;
	o.holders = c.holders;
	if (!c.display_before.empty())
		o.env.push_back("DISPLAY=" + c.display_before);
	auto r = notice_run(fx, "ZQ Plugin Required", o);
	EXPECT_EQ(r.res.status, 2) << r.res.err;
	auto calls = r.notify_calls();
	ASSERT_EQ(calls.size(), 5u) << c.name << ": " << testing::PrintToString(r.messages());
	EXPECT_EQ(calls[0], "notify_init app=Basics DISPLAY=" + c.display +
				    " XAUTHORITY=" + c.xauthority)
		<< c.name;
	EXPECT_TRUE(r.from("common/utils").empty()) << c.name;
}

const std::string name200(200, 'f');
// The holder's command line is its path, a NUL, then its arguments; a
// filler argument puts "-auth " at the wanted byte.
std::string filler_to(size_t offset)
{
	size_t used = std::string(ZQ_AUTH_HOLDER).size() + 1;
	return std::string(offset - used - 1, 'p');
}

INSTANTIATE_TEST_SUITE_P(
	Processes, AuthScan,
	::testing::Values(
		AuthCase{"none", {}, "", "(unset)", "(unset)"},
		AuthCase{"none_keeps_display", {"-nolisten tcp"}, ":7", ":7", "(unset)"},
		AuthCase{"auth_file", {":0 -auth /run/zq/xauth -nolisten tcp"}, "", ":0.0",
			 "/run/zq/xauth"},
		AuthCase{"replaces_display", {"-auth /tmp/a"}, ":7", ":0.0", "/tmp/a"},
		AuthCase{"auth_last", {":0 -auth"}, "", ":0.0", ""},
		AuthCase{"longer_word", {":0 -authority /tmp/a"}, "", "(unset)", "(unset)"},
		AuthCase{"ends_with_auth", {":0 x-auth /tmp/b"}, "", ":0.0", "/tmp/b"},
		AuthCase{"name_of_200", {"-auth /" + name200}, "", ":0.0", "/" + name200.substr(0, 126)},
		AuthCase{"first_of_two", {"-auth /tmp/first", "-auth /tmp/second"}, "", ":0.0",
			 "/tmp/first"},
		AuthCase{"first_has_none", {"-nolisten", "-auth /tmp/second"}, "", ":0.0",
			 "/tmp/second"},
		// "-auth " at byte 240: the name is what remains of 255 bytes,
		// the "/" and 8 more.
		AuthCase{"auth_at_240", {filler_to(240) + " -auth /" + name200}, "", ":0.0",
			 "/" + name200.substr(0, 255 - 240 - 6 - 1)},
		// "-auth " would end past byte 255: not seen.
		AuthCase{"auth_beyond_255", {filler_to(251) + " -auth /tmp/late"}, "", "(unset)",
			 "(unset)"}),
	[](const auto &info) { return std::string(info.param.name); });

// Only root's processes and those of the tool's own real user are
// trusted: another local user's "-auth FILE" is skipped as if it had none.
struct OwnerCase {
	const char *name;
	unsigned tool_uid;
	std::vector<std::string> holders;
	std::vector<unsigned> holder_uids;
	std::string xauthority; // as the library sees it
};

void PrintTo(const OwnerCase &c, std::ostream *os) { *os << c.name; }

class AuthOwner : public ::testing::TestWithParam<OwnerCase> {};

constexpr unsigned NOBODY = 65534;
constexpr unsigned OTHER = 65533;

TEST_P(AuthOwner, OnlyRootOrTheRealUserIsTrusted)
{
	ZQ_NEED_ROOT();
	const auto &c = GetParam();
	CheckFixture fx(kModels);
	ASSERT_EQ(chmod(fx.dir().path().c_str(), 0755), 0); // readable by a tool of another user
	ToolOptions o;
	o.notify_dir = ZQ_NOTIFY_DIR;
	o.private_proc = true;
	o.holders = c.holders;
	o.holder_uids = c.holder_uids;
	o.tool_uid = c.tool_uid;
	auto r = notice_run(fx, "ZQ Plugin Required", o);
	EXPECT_EQ(r.res.status, 2) << r.res.err;
	auto calls = r.notify_calls();
	ASSERT_EQ(calls.size(), 5u) << c.name << ": " << testing::PrintToString(r.messages());
	std::string display = c.xauthority == "(unset)" ? "(unset)" : ":0.0";
	EXPECT_EQ(calls[0], "notify_init app=Basics DISPLAY=" + display +
				    " XAUTHORITY=" + c.xauthority)
		<< c.name;
}

INSTANTIATE_TEST_SUITE_P(
	Owners, AuthOwner,
	::testing::Values(
		OwnerCase{"other_user_alone", 0, {"-auth /home/them/.Xauthority"}, {OTHER}, "(unset)"},
		OwnerCase{"other_user_then_root", 0, {"-auth /home/them/x", "-auth /run/zq/xauth"},
			  {OTHER, 0}, "/run/zq/xauth"},
		OwnerCase{"own_user_first", NOBODY, {"-auth /tmp/mine", "-auth /run/zq/xauth"},
			  {NOBODY, 0}, "/tmp/mine"},
		OwnerCase{"root_for_a_user", NOBODY, {"-auth /home/them/x", "-auth /run/zq/xauth"},
			  {OTHER, 0}, "/run/zq/xauth"},
		OwnerCase{"user_skips_other", NOBODY, {"-auth /home/them/x"}, {OTHER}, "(unset)"},
		OwnerCase{"root_skips_user", 0, {"-auth /tmp/nobodys"}, {NOBODY}, "(unset)"}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
