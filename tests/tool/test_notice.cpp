// The plug-in notice of the support check and the desktop notification:
// its conditions, the calls into the notification library (a test double
// named libnotify.so.1), the missing library, and the search of the
// process list for an X server's "-auth" file.
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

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

constexpr unsigned NOBODY = 65534;
constexpr unsigned OTHER = 65533;

// Authority files in a directory of the test's own, which "@/" in a
// holder's arguments names. Every one but "root_a" and "root_b" is one
// the notice must not take.
class AuthFiles {
public:
	AuthFiles()
	{
		chmod(dir_.path().c_str(), 0755); // reachable by a tool of another user
		for (const char *n : {"root_a", "root_b", "xauth", "a", "b", "first", "second"})
			make(n, 0, 0600);
		make("root_644", 0, 0644);
		make("nobodys", NOBODY, 0600);
		make("others", OTHER, 0600);
		make("other_writable", 0, 0602);
		make("group_writable", 0, 0620);
		symlink(path("root_a").c_str(), path("link").c_str());
		mkfifo(path("fifo").c_str(), 0600);
	}
	std::string path(const std::string &name) const { return dir_.file(name); }
	const std::string &dir() const { return dir_.path(); }
	// "@/" replaced by the directory.
	std::string expand(std::string text) const
	{
		for (size_t p; (p = text.find("@/")) != std::string::npos;)
			text.replace(p, 1, dir_.path());
		return text;
	}
	void make(const std::string &name, unsigned uid, mode_t mode) const
	{
		dir_.write(name, "an authority file\n");
		EXPECT_EQ(chown(path(name).c_str(), uid, uid), 0);
		EXPECT_EQ(chmod(path(name).c_str(), mode), 0);
	}

private:
	TempDir dir_;
};

// What the notification library saw, after a run in a /proc of its own.
void expect_environment(const ToolRun &r, const std::string &display,
			const std::string &xauthority, const std::string &what)
{
	EXPECT_EQ(r.res.status, 2) << what << ": " << r.res.err;
	auto calls = r.notify_calls();
	ASSERT_EQ(calls.size(), 5u) << what << ": " << testing::PrintToString(r.messages());
	EXPECT_EQ(calls[0], "notify_init app=Basics DISPLAY=" + display + " XAUTHORITY=" + xauthority)
		<< what;
}

ToolRun run_with_holders(const CheckFixture &fx, ToolOptions o)
{
	o.notify_dir = ZQ_NOTIFY_DIR;
	o.private_proc = true;
	return notice_run(fx, "ZQ Plugin Required", o);
}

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
	AuthFiles files;
	ToolOptions o;
	for (auto &h : c.holders)
		o.holders.push_back(files.expand(h));
	if (!c.display_before.empty())
		o.env.push_back("DISPLAY=" + c.display_before);
	auto r = run_with_holders(fx, o);
	expect_environment(r, c.display, files.expand(c.xauthority), c.name);
	EXPECT_TRUE(r.from("common/utils").empty()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
	Processes, AuthScan,
	::testing::Values(
		AuthCase{"none", {}, "", "(unset)", "(unset)"},
		AuthCase{"none_keeps_display", {"-nolisten tcp"}, ":7", ":7", "(unset)"},
		AuthCase{"auth_file", {":0 -auth @/xauth -nolisten tcp"}, "", ":0.0", "@/xauth"},
		AuthCase{"replaces_display", {"-auth @/a"}, ":7", ":0.0", "@/a"},
		// An empty name names no file: as if there were no "-auth".
		AuthCase{"auth_last", {":0 -auth"}, "", "(unset)", "(unset)"},
		AuthCase{"longer_word", {":0 -authority @/a"}, "", "(unset)", "(unset)"},
		AuthCase{"ends_with_auth", {":0 x-auth @/b"}, "", ":0.0", "@/b"},
		AuthCase{"first_of_two", {"-auth @/first", "-auth @/second"}, "", ":0.0", "@/first"},
		AuthCase{"first_has_none", {"-nolisten", "-auth @/second"}, "", ":0.0",
			 "@/second"}),
	[](const auto &info) { return std::string(info.param.name); });

// A name is cut at 127 characters, and the command line at 255 bytes;
// the cut name is that of an existing file here.
TEST(AuthScanCut, NamesAndCommandLinesAreCut)
{
	ZQ_NEED_ROOT();
	CheckFixture fx(kModels);
	AuthFiles files;
	std::string prefix = files.dir() + "/";
	std::string name127 = prefix + std::string(127 - prefix.size(), 'f');
	files.make(name127.substr(prefix.size()), 0, 0600);
	std::string short_name = prefix + "gggggggg";
	files.make(short_name.substr(prefix.size()), 0, 0600);
	// The holder's command line is its path, a NUL, then its arguments; a
	// filler argument puts "-auth " at the wanted byte.
	auto filler_to = [](size_t offset) {
		size_t used = std::string(ZQ_AUTH_HOLDER).size() + 1;
		return std::string(offset - used - 1, 'p');
	};
	size_t at = 255 - 6 - short_name.size(); // the name ends where 255 bytes do
	struct {
		const char *what;
		std::string holder;
		std::string xauthority;
	} cases[] = {
		{"name_of_200", "-auth " + name127 + std::string(200 - name127.size(), 'f'), name127},
		{"name_cut_at_255", filler_to(at) + " -auth " + short_name + "tail", short_name},
		// "-auth " would end past byte 255: not seen.
		{"auth_beyond_255", filler_to(251) + " -auth " + files.path("xauth"), "(unset)"},
	};
	for (auto &c : cases) {
		ToolOptions o;
		o.holders = {c.holder};
		auto r = run_with_holders(fx, o);
		expect_environment(r, c.xauthority == "(unset)" ? "(unset)" : ":0.0", c.xauthority,
				   c.what);
	}
}

// The argument counts only from a process whose four uids are each
// root's or the tool's real user's, whatever its /proc files' owner, and
// only for a regular file of root or that user that no group or other
// user can write; anything else counts as a process without "-auth".
struct Holder {
	Holder(std::string a, unsigned u = 0, std::string m = "")
		: args(std::move(a)), uid(u), mode(std::move(m))
	{
	}
	std::string args;
	unsigned uid;
	std::string mode; // as ToolOptions::holder_modes
};

struct TrustCase {
	const char *name;
	unsigned tool_uid;
	std::vector<Holder> holders;
	std::string xauthority; // as the library sees it
};

void PrintTo(const TrustCase &c, std::ostream *os) { *os << c.name; }

class AuthTrust : public ::testing::TestWithParam<TrustCase> {};

TEST_P(AuthTrust, OnlyFromRootOrTheRealUser)
{
	ZQ_NEED_ROOT();
	const auto &c = GetParam();
	CheckFixture fx(kModels);
	ASSERT_EQ(chmod(fx.dir().path().c_str(), 0755), 0); // readable by a tool of another user
	AuthFiles files;
	ToolOptions o;
	for (auto &h : c.holders) {
		o.holders.push_back(files.expand(h.args));
		o.holder_uids.push_back(h.uid);
		o.holder_modes.push_back(h.mode);
	}
	o.tool_uid = c.tool_uid;
	auto r = run_with_holders(fx, o);
	std::string display = c.xauthority == "(unset)" ? "(unset)" : ":0.0";
	expect_environment(r, display, files.expand(c.xauthority), c.name);
}

INSTANTIATE_TEST_SUITE_P(
	Holders, AuthTrust,
	::testing::Values(
		// The files, from a root holder for a root tool.
		TrustCase{"root_file", 0, {{"-auth @/root_a"}}, "@/root_a"},
		TrustCase{"readable_by_all", 0, {{"-auth @/root_644"}}, "@/root_644"},
		TrustCase{"link", 0, {{"-auth @/link"}}, "(unset)"},
		TrustCase{"another_users_file", 0, {{"-auth @/nobodys"}}, "(unset)"},
		TrustCase{"writable_by_others", 0, {{"-auth @/other_writable"}}, "(unset)"},
		TrustCase{"writable_by_group", 0, {{"-auth @/group_writable"}}, "(unset)"},
		TrustCase{"fifo", 0, {{"-auth @/fifo"}}, "(unset)"},
		TrustCase{"bad_file_then_next", 0, {{"-auth @/link"}, {"-auth @/root_b"}}, "@/root_b"},
		// The processes.
		TrustCase{"other_user", 0, {{"-auth @/root_a", OTHER}}, "(unset)"},
		TrustCase{"other_user_nondumpable", 0, {{"-auth @/root_a", OTHER, "nodump"}},
			  "(unset)"},
		TrustCase{"setuid_to_other", 0, {{"-auth @/root_a", OTHER, "setuid"}}, "(unset)"},
		TrustCase{"setuid_root_by_other", 0, {{"-auth @/root_a", OTHER, "setuid-root"}},
			  "(unset)"},
		TrustCase{"nondumpable_then_root", 0,
			  {{"-auth @/root_a", OTHER, "nodump"}, {"-auth @/root_b"}}, "@/root_b"},
		TrustCase{"root_nondumpable", 0, {{"-auth @/root_a", 0, "nodump"}}, "@/root_a"},
		TrustCase{"root_skips_user", 0, {{"-auth @/nobodys", NOBODY}}, "(unset)"},
		// A tool of another user trusts root and that user.
		TrustCase{"own_user", NOBODY, {{"-auth @/nobodys", NOBODY}}, "@/nobodys"},
		TrustCase{"own_user_nondumpable", NOBODY, {{"-auth @/nobodys", NOBODY, "nodump"}},
			  "@/nobodys"},
		TrustCase{"own_user_first", NOBODY, {{"-auth @/nobodys", NOBODY}, {"-auth @/root_a"}},
			  "@/nobodys"},
		TrustCase{"root_for_a_user", NOBODY, {{"-auth @/others", OTHER}, {"-auth @/root_644"}},
			  "@/root_644"},
		TrustCase{"user_skips_other", NOBODY, {{"-auth @/others", OTHER}}, "(unset)"},
		TrustCase{"user_skips_others_file", NOBODY, {{"-auth @/others"}}, "(unset)"},
		TrustCase{"user_skips_setuid_other", NOBODY, {{"-auth @/root_a", OTHER, "setuid"}},
			  "(unset)"}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
