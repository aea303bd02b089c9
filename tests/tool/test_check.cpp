// The model support check (-c): statuses of the support matrix, the model
// text and its section, the configuration reader, missing data.
#include <string>
#include <vector>

#include "check_fixture.h"
#include "tool_harness.h"

namespace {

// -n keeps these runs free of the desktop notice; the notice has tests of
// its own.
ToolRun check(const CheckFixture &fx, const std::string &model,
	      std::vector<std::string> args = {"-c", "-n"})
{
	ToolOptions o;
	// ETC and zq_model both come from the fixture, so the tool reads the configuration and models
	// file written for this test.
	o.env = fx.env(model);
	return run_tool(args, o);
}

// A model text and the status of its check.
struct MatrixCase {
	// The suites return this unchanged as the googletest name suffix, so it may hold only letters,
	// digits and underscores and must be unique within its suite.
	const char *name;
	std::string model;
	int status;
};

// googletest finds this overload by argument type and prints the short name instead of the raw
// bytes of the struct.
void PrintTo(const MatrixCase &c, std::ostream *os) { *os << c.name; }

class SupportMatrix : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(SupportMatrix, StatusOfEveryRow)
{
	const auto &c = GetParam();
	CheckFixture fx(kModels);
	auto r = check(fx, c.model);
	EXPECT_EQ(r.res.status, c.status) << c.name;
	EXPECT_EQ(r.res.out, "") << c.name;
	EXPECT_EQ(r.res.err, "") << c.name;
	// The tool logs nothing of its own unless the model is unsupported.
	auto own = r.from("io/zqmux/zq-locate");
	if (c.status == 1) {
		// The line has to repeat the model text as it was given, with its capitals and blanks, not
		// the section name made from it.
		EXPECT_EQ(own, std::vector<std::string>{c.model + " is not supported by ZORAP " +
							kVersion + "\n"});
	} else {
		EXPECT_TRUE(own.empty()) << c.name << ": " << testing::PrintToString(own);
	}
	// A failed key lookup also ends with status 1 but logs under common/utils. Requiring silence
	// there shows that the unsupported row got its status from support-type=0.
	EXPECT_TRUE(r.from("common/utils").empty()) << c.name;
	expect_start_and_end(r);
}

// Status 1 means unsupported. Without fax the results are 0, 2 and 3 for no plugin, plugin
// required and plugin optional; with fax they are 4, 5 and 6. For example,
// [zq_fax_plugin_optional] has support-type=1, plugin=2 and fax-type=3, which gives 6.
INSTANTIATE_TEST_SUITE_P(
	Rows, SupportMatrix,
	::testing::Values(MatrixCase{"printer", "ZQ Printer", 0},
			  MatrixCase{"unsupported", "ZQ Unsupported", 1},
			  MatrixCase{"plugin_required", "ZQ Plugin Required", 2},
			  MatrixCase{"plugin_optional", "zq plugin optional", 3},
			  MatrixCase{"fax", "ZQ FAX", 4},
			  MatrixCase{"fax_plugin_required", "ZQ Fax Plugin Required", 5},
			  MatrixCase{"fax_plugin_optional", "ZQ Fax Plugin Optional", 6},
			  // support -1 is supported, fax -1 no fax, plugin 3 none
			  MatrixCase{"negative_values", "ZQ Negative Support", 0},
			  // values count by their leading number: 2, 2, 1
			  MatrixCase{"trailing_text", "ZQ Trailing Text", 6}),
	[](const auto &info) { return std::string(info.param.name); });

class ModelSection : public ::testing::TestWithParam<MatrixCase> {};

// Case, runs of blanks and slashes, leading blanks and the text after a
// ';' do not change the section.
TEST_P(ModelSection, SameSectionForVariants)
{
	const auto &c = GetParam();
	CheckFixture fx(kModels);
	auto r = check(fx, c.model);
	EXPECT_EQ(r.res.status, c.status) << c.name << ": " << testing::PrintToString(r.messages());
}

// Status 5 identifies [pelorant_7731_mfp], with plugin=1 and fax-type=1, and a variant that missed
// its section would give 1. A run of blanks and slashes inside the name counts as one underscore
// and a trailing run is dropped, yet a slash alone gives "_", whose section has fax-type=4 and so
// status 4. The name of 29 characters is the longest the tests expect to be found.
INSTANTIATE_TEST_SUITE_P(
	Variants, ModelSection,
	::testing::Values(MatrixCase{"spaced", "Pelorant 7731 MFP", 5},
			  MatrixCase{"upper", "PELORANT 7731 MFP", 5},
			  MatrixCase{"runs", "Pelorant   7731 / / MFP", 5},
			  MatrixCase{"slashes", "pelorant/7731//mfp", 5},
			  MatrixCase{"leading_blanks", "   Pelorant 7731 MFP", 5},
			  MatrixCase{"semicolon", "Pelorant 7731 MFP;CMD:LDL", 5},
			  MatrixCase{"trailing_run", "Pelorant 7731 MFP / ;x", 5},
			  MatrixCase{"trailing_blanks", "Pelorant 7731 MFP   ", 5},
			  MatrixCase{"lone_slash", "/", 4},
			  MatrixCase{"blanks_and_slashes", " / ", 4},
			  MatrixCase{"name_of_29", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012", 4}),
	[](const auto &info) { return std::string(info.param.name); });

TEST(Check, StatusKeptWhenNothingIsWritten)
{
	// Output that cannot be written fails a run only when there is output.
	ZQ_NEED_ROOT();
	CheckFixture fx(kModels);
	struct {
		std::string model;
		int status;
	} cases[] = {{"ZQ Printer", 0}, {"ZQ Plugin Required", 2}, {"ZQ Fax Plugin Optional", 6}};
	for (auto &c : cases) {
		for (const char *redirect : {">/dev/full", ">&-"}) {
			ToolOptions o;
			o.env = fx.env(c.model);
			o.stdout_redirect = redirect;
			o.dev_log = redirect == std::string(">&-"); // the log holds a descriptor
			auto r = run_tool({"-c", "-n"}, o);
			EXPECT_EQ(r.res.status, c.status) << c.model << redirect;
			EXPECT_EQ(r.res.err, "") << c.model << redirect;
		}
	}
}

// Nothing but blanks stands before the ';', so the section name is empty. The tool still looks it
// up and reports the first key as missing, where an empty model text would bring the usage text.
TEST(Check, EmptySectionIsLookedUpAsBrackets)
{
	CheckFixture fx(kModels);
	for (std::string model : {";MDL", "   ;x"}) {
		auto r = check(fx, model);
		EXPECT_EQ(r.res.status, 1) << model;
		EXPECT_TRUE(r.has("unable to find [] support-type in " + fx.models_path() + "\n",
				  LOG_ERR))
			<< model << ": " << testing::PrintToString(r.messages());
	}
}

// The models file does hold this section, with values that would give status 4 as they do for the
// 29-character name. Status 1 therefore comes from the length alone, and the log shows the name
// uncut.
TEST(Check, SectionOf30IsNeverFound)
{
	CheckFixture fx(kModels);
	auto r = check(fx, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123");
	EXPECT_EQ(r.res.status, 1);
	EXPECT_TRUE(r.has("unable to find [abcdefghijklmnopqrstuvwxyz0123] support-type in " +
			  fx.models_path() + "\n", LOG_ERR));
}

// This section has support-type and plugin, so the lookup gets as far as its third key. Although
// the status is 1, the tool must not add its "is not supported" line, which is kept for models
// found to be unsupported.
TEST(Check, MissingKeyEndsWithOneLine)
{
	CheckFixture fx(kModels);
	auto r = check(fx, "ZQ No Fax Key");
	EXPECT_EQ(r.res.status, 1);
	EXPECT_EQ(r.from("common/utils"),
		  std::vector<std::string>{"unable to find [zq_no_fax_key] fax-type in " +
					   fx.models_path() + "\n"});
	EXPECT_TRUE(r.from("io/zqmux/zq-locate").empty());
}

// The section refers to fax_block, and labels.inc gives that label fax-type=1. The lookup does not
// take the key from there, so the result is the same as for a key that is absent.
TEST(Check, KeyOnlyInALabelIsMissing)
{
	CheckFixture fx(kModels);
	auto r = check(fx, "ZQ Label Only");
	EXPECT_EQ(r.res.status, 1);
	EXPECT_TRUE(r.has("unable to find [zq_label_only] fax-type in " + fx.models_path() + "\n",
			  LOG_ERR));
}

TEST(Check, UnknownModelFailsAtTheFirstKey)
{
	CheckFixture fx(kModels);
	auto r = check(fx, "ZQ Nowhere");
	EXPECT_EQ(r.res.status, 1);
	// All three keys are missing, but comparing the whole list allows just one line: the check
	// stops at support-type.
	EXPECT_EQ(r.from("common/utils"),
		  std::vector<std::string>{"unable to find [zq_nowhere] support-type in " +
					   fx.models_path() + "\n"});
}

TEST(Check, ModelUnset)
{
	CheckFixture fx(kModels);
	ToolOptions o;
	// The environment is set by hand because the fixture's env() includes zq_model in every case,
	// even for an empty text.
	o.env = {"ETC=" + fx.etc()};
	auto r = run_tool({"-c"}, o);
	EXPECT_EQ(r.res.status, 1);
	EXPECT_EQ(r.res.err, "error no zq_model environment variable set\n");
	EXPECT_EQ(r.res.out, "");
	EXPECT_EQ(r.from("io/zqmux/zq-locate"),
		  std::vector<std::string>{"error no zq_model environment variable set\n"});
	EXPECT_TRUE(r.has("error no zq_model environment variable set\n", LOG_ERR));
	expect_start_and_end(r);
}

// A variable that is set but empty takes another path than an unset one: the usage text goes to
// standard output, standard error stays empty, and the log has a different message.
TEST(Check, ModelEmpty)
{
	CheckFixture fx(kModels);
	auto r = check(fx, "", {"-c"});
	EXPECT_EQ(r.res.status, 1);
	EXPECT_EQ(r.res.out, expected_usage());
	EXPECT_EQ(r.res.err, "");
	EXPECT_EQ(r.from("io/zqmux/zq-locate"), std::vector<std::string>{"invalid parameter(s)\n"});
	EXPECT_TRUE(r.has("invalid parameter(s)\n", LOG_ERR));
}

// A model text that does not fit the 255-character copy is refused like
// an empty one, never cut into another model's name.
TEST(Check, ModelOf256IsRefused)
{
	CheckFixture fx(kModels);
	// Cut to 255 characters it would name "Pelorant 7731 MFP".
	std::string model = std::string(237, ' ') + "Pelorant 7731 MFP X";
	// 237 blanks and 19 characters make 256. Cut by one, the text would end in "MFP " and, as
	// trailing blanks do not count, would give status 5. Status 1 thus tells refusal from cutting.
	ASSERT_EQ(model.size(), 256u);
	auto r = check(fx, model);
	EXPECT_EQ(r.res.status, 1);
	EXPECT_EQ(r.res.out, expected_usage());
	EXPECT_EQ(r.from("io/zqmux/zq-locate"), std::vector<std::string>{"invalid parameter(s)\n"});
	// No lookup line may appear, since the text is refused before the models file is searched.
	EXPECT_TRUE(r.from("common/utils").empty());

	// 255 characters still make a section, here the model's own.
	auto fits = check(fx, std::string(238, ' ') + "Pelorant 7731 MFP");
	EXPECT_EQ(fits.res.status, 5) << testing::PrintToString(fits.messages());
}

struct ConfCase {
	const char *name;
	std::string conf; // @HOME@ stands for the installation directory
	// Status 4 is possible only when home was read correctly, because the models file lies below
	// it.
	int status;       // for model "ZQ Fax" (4) or 1
	std::string models_path_in_log; // when status is 1: the path the lookup names
};

void PrintTo(const ConfCase &c, std::ostream *os) { *os << c.name; }

class ConfReader : public ::testing::TestWithParam<ConfCase> {};

TEST_P(ConfReader, FindsHome)
{
	const auto &c = GetParam();
	CheckFixture fx(kModels, c.conf);
	auto r = check(fx, "ZQ Fax");
	EXPECT_EQ(r.res.status, c.status) << c.name << ": " << testing::PrintToString(r.messages());
	// When no home is found the path starts at "/data", and when a wrong one is taken it starts
	// with that directory. The logged path therefore shows which value the reader used.
	if (c.status == 1) {
		EXPECT_TRUE(r.has("unable to open " + c.models_path_in_log +
				  ": No such file or directory\n", LOG_ERR))
			<< c.name << ": " << testing::PrintToString(r.messages());
	}
}

// The first matching home in the first [dirs] section wins, and a blank before the key keeps it
// from matching. In long_line_tail, the text after 254 characters counts as a line of its own, so
// its home=/elsewhere comes before the real one.
INSTANTIATE_TEST_SUITE_P(
	Lines, ConfReader,
	::testing::Values(
		ConfCase{"plain", "[dirs]\nhome=@HOME@\n", 4, ""},
		ConfCase{"caps_and_spaces", "[DIRS]\nHOME   =   @HOME@   \n", 4, ""},
		ConfCase{"text_after_bracket", "[dirs] old\nhome=@HOME@\n", 4, ""},
		// Six characters are compared: "[dirs-" is not "[dirs]".
		ConfCase{"longer_name", "[dirs-old]\nhome=/x\n", 1, "/data/models/models.dat"},
		ConfCase{"after_other_sections", "[zorap]\nversion=1\nhome=/x\n[dirs]\n# c\nhome=@HOME@\n", 4, ""},
		ConfCase{"first_wins", "[dirs]\nhome=@HOME@\nhome=/elsewhere\n", 4, ""},
		ConfCase{"first_section_wins", "[dirs]\nhome=@HOME@\n[dirs]\nhome=/elsewhere\n", 4, ""},
		ConfCase{"leading_space", "[dirs]\n home=/elsewhere\nhome=@HOME@\n", 4, ""},
		ConfCase{"comment", "[dirs]\n#home=/elsewhere\nhome=@HOME@\n", 4, ""},
		ConfCase{"no_home", "[dirs]\nhomes=/x\n", 1, "/data/models/models.dat"},
		ConfCase{"wrong_section", "[dir]\nhome=/x\n", 1, "/data/models/models.dat"},
		ConfCase{"before_any_section", "home=/x\n", 1, "/data/models/models.dat"},
		ConfCase{"long_line_tail", "[dirs]\n" + std::string(254, '#') + "home=/elsewhere\nhome=@HOME@\n",
			 1, "/elsewhere/data/models/models.dat"}),
	[](const auto &info) { return std::string(info.param.name); });

TEST(Check, ConfigurationCannotBeOpened)
{
	CheckFixture fx(kModels);
	ToolOptions o;
	// ETC is a prefix and not a directory to search: the tool appends a backslash and the file
	// name. On Linux the backslash is an ordinary character of the name, which is why the expected
	// path contains it.
	o.env = {"ETC=" + fx.dir().path() + "/nowhere", "zq_model=ZQ Fax"};
	auto r = run_tool({"-c"}, o);
	EXPECT_EQ(r.res.status, 1);
	EXPECT_EQ(r.from("io/zqmux/zq-locate"),
		  std::vector<std::string>{"unable to open " + fx.dir().path() +
					   "/nowhere\\zorap.conf: No such file or directory\n"});
}

// No fixture is needed, as the run ends before any models file is looked for. With ETC unset, the
// message shows the literal text $ETC.
TEST(Check, EtcUnset)
{
	ToolOptions o;
	o.env = {"zq_model=ZQ Fax"};
	auto r = run_tool({"-c"}, o);
	EXPECT_EQ(r.res.status, 1);
	EXPECT_EQ(r.from("io/zqmux/zq-locate"),
		  std::vector<std::string>{"unable to open $ETC\\zorap.conf: No such file or directory\n"});
}

TEST(Check, ModelsFileCannotBeOpened)
{
	CheckFixture fx(kModels, "[dirs]\nhome=@HOME@/elsewhere\n");
	auto r = check(fx, "ZQ Fax");
	EXPECT_EQ(r.res.status, 1);
	// This failure is logged under common/utils, while a configuration that cannot be opened is
	// logged under the tool's own name.
	EXPECT_EQ(r.from("common/utils"),
		  std::vector<std::string>{"unable to open " + fx.home() +
					   "/elsewhere/data/models/models.dat: No such file or directory\n"});
}

// The check runs last, after a failing mode, and decides the status.
TEST(Check, RunsAfterOtherModes)
{
	CheckFixture fx(kModels);
	// Status 6 can come only from the check, with plugin=2 and fax-type=3. The options for the
	// other modes stand on both sides of -c, so their position is not what decides.
	auto r = check(fx, "ZQ Fax Plugin Optional", {"-n", "-c", "-o", "-l", "x", "-s", "NOSUCH"});
	EXPECT_EQ(r.res.status, 6);
	EXPECT_EQ(r.res.out, "");
	auto msgs = r.messages();
	int probe = -1;
	for (size_t i = 0; i < msgs.size(); i++)
		if (msgs[i].find("] zqmux_probe_devices() bus=3\n") != std::string::npos)
			probe = (int)i;
	// Finding the probe's line shows that -o was carried out too and not skipped in favour of the
	// check.
	EXPECT_GE(probe, 0);
}

// -o before -c, or -c alone: the check reads the same configuration path.
TEST(Check, ProbeDoesNotMoveTheConfiguration)
{
	// A home without a models file makes the check log the path it tried, which reveals the
	// configuration it read.
	CheckFixture fx(kModels, "[dirs]\nhome=@HOME@/elsewhere\n");
	auto alone = check(fx, "ZQ Fax", {"-c", "-n"});
	auto with_probe = check(fx, "ZQ Fax", {"-o", "-c", "-n"});
	EXPECT_EQ(alone.res.status, 1);
	EXPECT_EQ(with_probe.res.status, 1);
	EXPECT_EQ(alone.from("common/utils"), with_probe.from("common/utils"));
	// Two empty lists would also compare equal, so this makes sure there was a line to compare.
	EXPECT_EQ(alone.from("common/utils").size(), 1u);
}

} // namespace
