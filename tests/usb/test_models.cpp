// The models database reader over files written by the tests.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>

#include "isolated.h"
#include "log_capture.h"
#include "model.h"
#include "models_fixture.h"
#include "zqmux_internal.h"

namespace {

// Marks a case that passes its whole text. 0 and -5 are lengths under test themselves, so the
// marker has to be a value that no case uses.
constexpr int WHOLE = INT_MIN;
constexpr const char *ENOENT_TEXT = "No such file or directory";

std::string uri_of(const std::string &model)
{
	return "zq:/usb/" + model + "?serial=SN1";
}

// What one load gave back. text is empty when result is not 0, while len is whatever the reader
// left there, or -1 if it stored nothing.
struct Section {
	int result;
	std::string text;
	int len;
};

// Loads the section for one model through its URI, as a caller would, and checks the bounds on the
// way, so every test that uses it also checks that the reader stays inside its 4096 bytes.
Section load(const std::string &model)
{
	// Eight bytes more than the reader is told about. They are filled with '#' and must still hold
	// it afterwards.
	char out[4096 + 8];
	memset(out, '#', sizeof(out));
	int len = -1;
	int r = model_load_section(uri_of(model).c_str(), out, 4096, &len);
	for (int i = 4096; i < (int)sizeof(out); i++)
		EXPECT_EQ(out[i], '#') << "wrote past the section buffer";
	if (r == 0) {
		EXPECT_GE(len, 0);
		// The length leaves out the closing NUL, so 4095 is the largest that fits in 4096.
		EXPECT_LT(len, 4096);
		EXPECT_EQ(out[len], 0);
	}
	// The text is built from the length and not up to the first NUL, so a section with a NUL
	// inside it can be compared whole.
	return {r, std::string(out, r == 0 ? len : 0), len};
}

// Attributes filled with values that give away who wrote them. The parser has to replace each -99
// with a default or a parsed number, while 77 and 88 have to survive unless the text names plugin
// or scan-src.
model_attributes marked()
{
	model_attributes a;
	a.io_mode = a.io_mfp_mode = a.scan_type = a.status_type = a.support_type = -99;
	a.plugin = 77;
	a.scan_src = 88;
	return a;
}

// The expected result for a text that sets nothing: five defaults from the parser, and the two
// values from marked() that it leaves alone. Cases start from here and change single fields.
struct Attrs {
	int io_mode = 1, io_mfp_mode = 3, scan_type = 0, status_type = 2, support_type = 0;
	int plugin = 77, scan_src = 88;
};

void expect_attrs(const model_attributes &a, const Attrs &w, const std::string &what = "")
{
	EXPECT_EQ(a.io_mode, w.io_mode) << what;
	EXPECT_EQ(a.io_mfp_mode, w.io_mfp_mode) << what;
	EXPECT_EQ(a.scan_type, w.scan_type) << what;
	EXPECT_EQ(a.status_type, w.status_type) << what;
	EXPECT_EQ(a.support_type, w.support_type) << what;
	EXPECT_EQ(a.plugin, w.plugin) << what;
	EXPECT_EQ(a.scan_src, w.scan_src) << what;
}

// The message logged for each file that was searched without success. A model found in the second
// file still leaves this line for the first.
std::string not_found(const std::string &model, const std::string &path)
{
	return "no " + model + " attributes found in " + path + "\n";
}

// Runs body in a child process (see isolated.h) with a fresh
// installation that ETC leads to.
template <class Body>
void in_installation(Body body)
{
	// A child process is needed because the reader keeps the installation directory once it has
	// found it. In a shared process the second test would still read the first test's directory.
	run_isolated([&] {
		ModelsFixture fx;
		EtcGuard etc(fx.etc());
		body(fx);
	});
}

/* ---- model_split_key_value ---------------------------------------- */

struct SplitCase {
	const char *name;
	std::string text;
	int length; // WHOLE: the whole text
	std::string key, value;
	// Characters used up, counting the line end and any comment skipped before the pair. The tail
	// pointer must be the start of the text plus this number.
	int consumed;
};

// Makes a failing case print its name instead of the raw bytes of the struct.
void PrintTo(const SplitCase &c, std::ostream *os) { *os << c.name; }

class SplitKeyValue : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitKeyValue, Splits)
{
	const auto &c = GetParam();
	// Room for 256 characters and a NUL, then four guard bytes that must stay '#'.
	char key[257 + 4], value[257 + 4];
	memset(key, '#', sizeof(key));
	memset(value, '#', sizeof(value));
	const char *tail = nullptr;
	int len = c.length == WHOLE ? (int)c.text.size() : c.length;
	int n = model_split_key_value(c.text.c_str(), len, key, value, &tail);
	EXPECT_EQ(n, c.consumed) << c.name;
	EXPECT_EQ(tail, c.text.c_str() + c.consumed) << c.name;
	EXPECT_EQ(std::string(key), c.key) << c.name;
	EXPECT_EQ(std::string(value), c.value) << c.name;
	for (int i = 257; i < 261; i++) {
		EXPECT_EQ(key[i], '#') << c.name << ": key overran";
		EXPECT_EQ(value[i], '#') << c.name << ": value overran";
	}
}

// Sources of 300 characters and what is left of them after the cut at 256.
const std::string a300(300, 'a'), a256(256, 'a'), v300(300, 'v'), v256(256, 'v');

// A pair ends at the line end, but a key does not: "foo\nio-mode=2\n" is one key "foo\nio-mode"
// and uses up 14 characters. A key of 300 letters fills its 256 places, so the other 44 and "=v"
// fall into the value, 302 in total. A value of 300 stops after 256, so 2 + 256 = 258 are used and
// the rest is left for the next call. Trimming a key of blanks stops at its first character, which
// is why "   =x" gives the key " ".
INSTANTIATE_TEST_SUITE_P(
	Cases, SplitKeyValue,
	::testing::Values(
		SplitCase{"plain", "io-mode=2\nnext", WHOLE, "io-mode", "2", 10},
		SplitCase{"blanks", "io-mode = 2 \n", WHOLE, "io-mode", "2", 13},
		SplitCase{"empty key", "=v\n", WHOLE, "", "v", 3},
		SplitCase{"comment line", "#comment\nk=v\n", WHOLE, "k", "v", 13},
		SplitCase{"comment only", "#only comment", WHOLE, "", "", 13},
		SplitCase{"comment newline", "#\n", WHOLE, "", "", 2},
		SplitCase{"no = runs on", "foo\nio-mode=2\n", WHOLE, "foo\nio-mode", "2", 14},
		SplitCase{"tab is ordinary", "k\t=v", WHOLE, "k\t", "v", 4},
		SplitCase{"blank key keeps first", "   =x", WHOLE, " ", "x", 5},
		SplitCase{"length cuts", "k=v", 2, "k", "", 2},
		SplitCase{"empty value", "k=\n\nx", WHOLE, "k", "", 3},
		SplitCase{"no value", "k=", WHOLE, "k", "", 2},
		SplitCase{"long key", a300 + "=v", WHOLE, a256, std::string(44, 'a') + "=v", 302},
		SplitCase{"long value", "k=" + v300 + "\n", WHOLE, "k", v256, 258},
		SplitCase{"nothing", "", 0, "", "", 0},
		SplitCase{"negative length", "k=v", -5, "", "", 0}),
	[](const auto &info) { return "case" + std::to_string(info.index); });

/* ---- model_parse_attributes --------------------------------------- */

struct ParseCase {
	const char *name;
	std::string text;
	int length; // WHOLE: the whole text
	Attrs want;
};

void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.name; }

class ParseAttributes : public ::testing::TestWithParam<ParseCase> {};

// Parses over the marked attributes, so a field that the parser forgot to set shows up as -99
// rather than passing by chance.
TEST_P(ParseAttributes, Applies)
{
	const auto &c = GetParam();
	model_attributes a = marked();
	int len = c.length == WHOLE ? (int)c.text.size() : c.length;
	EXPECT_EQ(model_parse_attributes(c.text.c_str(), len, &a), 0);
	expect_attrs(a, c.want, c.name);
}

// Builds an expectation from the defaults plus the listed fields. The pointers to members let each
// case name just what its text changes.
Attrs with(std::initializer_list<std::pair<int Attrs::*, int>> v)
{
	Attrs a;
	for (auto &[f, x] : v)
		a.*f = x;
	return a;
}

// A value that is no number gives 0, not the default: "io-mode=abc" ends as 0 where an absent key
// leaves 1. Numbers beyond 32 bits stop at the nearest limit. With length 10 the text ends right
// after "io-mode=2\n", so the support-type line behind it must have no effect. The run-on key
// "foo\nio-mode" matches no attribute and its 2 is dropped.
INSTANTIATE_TEST_SUITE_P(
	Cases, ParseAttributes,
	::testing::Values(
		ParseCase{"empty", "", WHOLE, Attrs{}},
		ParseCase{"blanks around =", "io-mode = 2\n", WHOLE, with({{&Attrs::io_mode, 2}})},
		ParseCase{"trailing blanks", "io-mode=2   \n", WHOLE, with({{&Attrs::io_mode, 2}})},
		ParseCase{"not a number", "io-mode=abc\n", WHOLE, with({{&Attrs::io_mode, 0}})},
		ParseCase{"unknown key", "fax-type=7\n", WHOLE, Attrs{}},
		ParseCase{"later wins", "io-mode=2\nio-mode=6\n", WHOLE, with({{&Attrs::io_mode, 6}})},
		ParseCase{"run-on key", "foo\nio-mode=2\n", WHOLE, Attrs{}},
		ParseCase{"all keys, any case",
			  "IO-MODE=4\nio-mfp-mode=5\nScan-Type=6\nstatus-type=7\nsupport-type=2\n"
			  "plugin=1\nscan-src=9\n",
			  WHOLE,
			  with({{&Attrs::io_mode, 4}, {&Attrs::io_mfp_mode, 5}, {&Attrs::scan_type, 6},
				{&Attrs::status_type, 7}, {&Attrs::support_type, 2}, {&Attrs::plugin, 1},
				{&Attrs::scan_src, 9}})},
		ParseCase{"negative", "io-mode=-3\n", WHOLE, with({{&Attrs::io_mode, -3}})},
		ParseCase{"huge saturates", "io-mode=99999999999\nscan-src=-99999999999\n", WHOLE,
			  with({{&Attrs::io_mode, INT32_MAX}, {&Attrs::scan_src, INT32_MIN}})},
		ParseCase{"length limits", "io-mode=2\nsupport-type=2\n", 10, with({{&Attrs::io_mode, 2}})},
		ParseCase{"comment line", "#io-mode=2\nscan-type=1\n", WHOLE, with({{&Attrs::scan_type, 1}})},
		ParseCase{"no length", "io-mode=2\n", 0, Attrs{}}),
	[](const auto &info) { return "case" + std::to_string(info.index); });

// A null text must count as empty even though the length says 10; the defaults are still filled
// in.
TEST(ParseAttributesNull, DefaultsOnly)
{
	model_attributes a = marked();
	EXPECT_EQ(model_parse_attributes(nullptr, 10, &a), 0);
	expect_attrs(a, Attrs{});
}

/* ---- sections and the two files ----------------------------------- */

TEST(Models, FoundInModelsDat)
{
	in_installation([](const ModelsFixture &fx) {
		// The neighbours set io-mode too, so reading past either end of the section would change
		// the text and the parsed value.
		fx.models("[Other]\nio-mode=5\n[Alpha_9]\nio-mode=2\nsupport-type=2\n[Next]\nio-mode=7\n");
		LogCapture log;
		auto s = load("Alpha_9");
		EXPECT_EQ(s.result, 0);
		EXPECT_EQ(s.text, "io-mode=2\nsupport-type=2\n");
		model_attributes a = marked();
		EXPECT_EQ(model_lookup_attributes(uri_of("Alpha_9").c_str(), &a), ZQMUX_OK);
		expect_attrs(a, with({{&Attrs::io_mode, 2}, {&Attrs::support_type, 2}}));
		EXPECT_EQ(log.lines().size(), 0u);
	});
}

TEST(Models, OnlyInUnreleased)
{
	in_installation([](const ModelsFixture &fx) {
		fx.models("[Alpha_9]\nio-mode=2\n");
		fx.unreleased("[Beta]\nio-mode=6\nsupport-type=2\n");
		LogCapture log;
		model_attributes a = marked();
		EXPECT_EQ(model_lookup_attributes(uri_of("Beta").c_str(), &a), ZQMUX_OK);
		expect_attrs(a, with({{&Attrs::io_mode, 6}, {&Attrs::support_type, 2}}));
		// Success does not hide the first miss: the failed search of models.dat is logged as an
		// error before the second file is tried.
		EXPECT_EQ(log.messages(), std::vector<std::string>{not_found("Beta", fx.models_path())});
		EXPECT_EQ(log.lines()[0].prio, LOG_ERR);
	});
}

TEST(Models, InNeitherFile)
{
	in_installation([](const ModelsFixture &fx) {
		fx.models("[Alpha_9]\nio-mode=2\n");
		fx.unreleased("[Beta]\nio-mode=6\n");
		LogCapture log;
		model_attributes a = marked();
		// On failure the attributes still get their defaults, so a caller that goes on after the
		// error reads no leftover values.
		EXPECT_EQ(model_lookup_attributes(uri_of("Gamma").c_str(), &a), ZQMUX_ERR_MODEL_DATA);
		expect_attrs(a, Attrs{}); // 1, 3, 0, 2, 0; plugin and scan-src kept
		EXPECT_EQ(log.messages(), (std::vector<std::string>{
						  not_found("Gamma", fx.models_path()),
						  not_found("Gamma", fx.unreleased_path())}));
		for (auto &l : log.lines()) {
			EXPECT_EQ(l.source, "io/zqmux/model");
			EXPECT_EQ(l.prio, LOG_ERR);
		}
	});
}

TEST(Models, EmptyFilesAndMissingFiles)
{
	in_installation([](const ModelsFixture &fx) {
		fx.models("");
		LogCapture log;
		EXPECT_EQ(load("Alpha").result, ZQMUX_ERR_MODEL_DATA);
		// One message for each of the two files: an empty one counts as searched, just like one
		// without the section.
		EXPECT_EQ(log.count_prefix("no Alpha attributes found in "), 2);
	});
}

TEST(Models, SectionNameCaseIgnored)
{
	in_installation([](const ModelsFixture &fx) {
		fx.models("[ALPHA_9]\nio-mode=2\n");
		// Header and model differ in case only, and still match.
		auto s = load("alpha_9");
		EXPECT_EQ(s.result, 0);
		EXPECT_EQ(s.text, "io-mode=2\n");
	});
}

TEST(Models, EmptySections)
{
	in_installation([](const ModelsFixture &fx) {
		// The header of the last line has no line end: the name is whole.
		fx.models("[Alpha]\n[Beta]\nio-mode=2\n[Gamma]");
		auto s = load("Alpha");
		EXPECT_EQ(s.result, 0);
		EXPECT_EQ(s.text, "");
		EXPECT_EQ(s.len, 0);
		model_attributes a = marked();
		// A section without lines counts as found. The lookup succeeds with the defaults, unlike
		// the lookup of a model that has no header at all.
		EXPECT_EQ(model_lookup_attributes(uri_of("Alpha").c_str(), &a), ZQMUX_OK);
		expect_attrs(a, Attrs{});
		s = load("Gamma");
		EXPECT_EQ(s.result, 0);
		EXPECT_EQ(s.text, "");
	});
}

TEST(Models, CommentsBlankLinesAndIndentedLines)
{
	in_installation([](const ModelsFixture &fx) {
		fx.models("[M]\n# a comment\n\n  io-mode=2\nio-mfp-mode=4\n\n#x\nscan-type=1");
		auto s = load("M");
		// Comments, blank lines and lines that begin with a blank are dropped, so the indented
		// io-mode never reaches the parser and the default 1 stays. The last line has no line end
		// in the file and gets one here.
		EXPECT_EQ(s.text, "io-mfp-mode=4\nscan-type=1\n");
		model_attributes a = marked();
		model_lookup_attributes(uri_of("M").c_str(), &a);
		expect_attrs(a, with({{&Attrs::io_mfp_mode, 4}, {&Attrs::scan_type, 1}}));
	});
}

TEST(Models, EmbeddedNulDoesNotEndTheSection)
{
	in_installation([](const ModelsFixture &fx) {
		// The length must be given, because a string built from the literal alone would stop at
		// the NUL. The four lines have 4 + 10 + 8 + 15 = 37 characters; without the header 33 are
		// left.
		fx.models(std::string("[M]\nio-mode=2\n\0junk=1\nsupport-type=2\n", 37));
		auto s = load("M");
		EXPECT_EQ(s.text, std::string("io-mode=2\n\0junk=1\nsupport-type=2\n", 33));
		model_attributes a = marked();
		EXPECT_EQ(model_lookup_attributes(uri_of("M").c_str(), &a), ZQMUX_OK);
		// The line that begins with the NUL matches no attribute, yet parsing goes on by length
		// and reaches support-type behind it.
		expect_attrs(a, with({{&Attrs::io_mode, 2}, {&Attrs::support_type, 2}}));
	});
}

/* ---- labels and includes ------------------------------------------ */

TEST(Models, LabelsInsertedWhereReferenced)
{
	in_installation([](const ModelsFixture &fx) {
		// Only what follows a header belongs to a label. Inside it the same lines are dropped as
		// in a section, and the last one gains its missing line end.
		fx.include("labels.inc",
			   "lines before the first label\n[common]\nio-mode=2\n# comment\n\n"
			   "  indented\nstatus-type=5\n[other]\nscan-type=3");
		fx.models("%include labels.inc\n[M]\nsupport-type=2\n%COMMON%\nscan-src=4\n%other%\n"
			  "io-mode=6\n");
		LogCapture log;
		auto s = load("M");
		EXPECT_EQ(s.result, 0);
		// Each label's lines stand exactly where the reference stood. The order matters because a
		// later value of the same key replaces an earlier one. References ignore case: %COMMON%
		// finds [common].
		EXPECT_EQ(s.text, "support-type=2\nio-mode=2\nstatus-type=5\nscan-src=4\nscan-type=3\n"
				  "io-mode=6\n");
		EXPECT_EQ(log.lines().size(), 0u);
		model_attributes a = marked();
		model_lookup_attributes(uri_of("M").c_str(), &a);
		// the section's own io-mode comes after the label's and wins
		expect_attrs(a, with({{&Attrs::io_mode, 6}, {&Attrs::support_type, 2},
				      {&Attrs::status_type, 5}, {&Attrs::scan_src, 4},
				      {&Attrs::scan_type, 3}}));
	});
}

TEST(Models, UndefinedLabel)
{
	in_installation([](const ModelsFixture &fx) {
		fx.include("labels.inc", "[common]\nio-mode=2\n");
		fx.models("%include labels.inc\n[M]\n%nosuch%\nio-mode=3\n[N]\n%common%\n");
		LogCapture log;
		auto s = load("M");
		// An unknown label costs only its own line; the load goes on and succeeds.
		EXPECT_EQ(s.text, "io-mode=3\n");
		EXPECT_TRUE(log.has("error undefined label nosuch\n", LOG_ERR));
		// The new file includes nothing, so a label kept from the load before would show up here
		// as a defined %common%. "%%" is a reference with an empty name and is reported like the
		// others.
		fx.models("[N]\n%common%\nscan-type=1\n%%\n");
		log.clear();
		s = load("N"); // no include at all: the list is empty
		EXPECT_EQ(s.text, "scan-type=1\n");
		EXPECT_EQ(log.messages(), (std::vector<std::string>{"error undefined label common\n",
								   "error undefined label \n"}));
	});
}

// A section line of 101 characters leaves 3995 bytes of room.
std::string label_of_size(size_t n)
{
	// n counts the body without its header: two characters for "b=", one for the line end, and n -
	// 3 letters between them.
	return "[big]\nb=" + std::string(n - 3, 'y') + "\n";
}

TEST(Models, LabelThatExactlyFillsTheRoomIsRefused)
{
	in_installation([](const ModelsFixture &fx) {
		// 2 + 98 + 1 = 101 characters, which leaves 4096 - 101 = 3995 bytes of the section buffer.
		const std::string line = "a=" + std::string(98, 'x') + "\n";
		fx.models("%include big.inc\n[M]\n" + line + "%big%\n");

		// As large as the room left, so the NUL would have no place. The label is refused whole,
		// not cut.
		fx.include("big.inc", label_of_size(3995));
		LogCapture log;
		auto s = load("M");
		EXPECT_EQ(s.text, line);
		EXPECT_EQ(log.messages(), std::vector<std::string>{"error label big size=3995 buf=3995\n"});

		// One byte less fits: 101 + 3994 = 4095 characters and the NUL fill the buffer exactly.
		fx.include("big.inc", label_of_size(3994));
		log.clear();
		s = load("M");
		EXPECT_EQ(s.len, 4095);
		EXPECT_EQ(s.text, line + "b=" + std::string(3991, 'y') + "\n");
		EXPECT_EQ(log.lines().size(), 0u);
	});
}

TEST(Models, DuplicateLabelsFirstWins)
{
	in_installation([](const ModelsFixture &fx) {
		fx.include("a.inc", "[common]\nio-mode=2\n");
		fx.include("b.inc", "[Common]\nio-mode=6\nscan-type=9\n[x]\nk=1\n[X]\nk=2\n[x2]\nk=3\n");
		fx.models("%include a.inc\n%include b.inc\n[M]\n%common%\n%x%\n%x2%\n");
		LogCapture log;
		auto s = load("M");
		// Names are compared whole and without case. Common and X are refused as second
		// definitions, in their own spelling, while x2 is a label of its own although it begins
		// with x.
		EXPECT_EQ(s.text, "io-mode=2\nk=1\nk=3\n");
		EXPECT_EQ(log.messages(), (std::vector<std::string>{"error duplicate label Common\n",
								   "error duplicate label X\n"}));
	});
}

TEST(Models, DuplicateIncludeIgnored)
{
	in_installation([](const ModelsFixture &fx) {
		fx.include("a.inc", "[common]\nio-mode=2\n");
		fx.models("%include a.inc\n%include a.inc\n[M]\n%common%\n");
		LogCapture log;
		// The repeated include is reported and skipped, and the labels from the first one stay
		// usable.
		EXPECT_EQ(load("M").text, "io-mode=2\n");
		EXPECT_EQ(log.messages(), std::vector<std::string>{
			"error duplicate include file " + fx.models_dir() + "/a.inc\n"});
		// The list is emptied for every lookup: the same file again is no duplicate.
		log.clear();
		EXPECT_EQ(load("M").text, "io-mode=2\n");
		EXPECT_EQ(log.count_prefix("error duplicate include file "), 1);
	});
}

TEST(Models, FileWhoseLabelsWereAllRefusedCanBeIncludedAgain)
{
	in_installation([](const ModelsFixture &fx) {
		fx.include("a.inc", "[common]\nio-mode=2\n");
		fx.include("b.inc", "[common]\nio-mode=6\n");
		fx.models("%include a.inc\n%include b.inc\n%include b.inc\n[M]\n%common%\n");
		LogCapture log;
		EXPECT_EQ(load("M").text, "io-mode=2\n");
		// A file counts as included only through the labels kept from it. Both labels of b.inc's
		// two reads lose to a.inc, so the second include reads the file again and repeats the
		// label error instead of reporting a duplicate file.
		EXPECT_EQ(log.count("error duplicate label common\n"), 2);
		EXPECT_EQ(log.count_prefix("error duplicate include file "), 0);
	});
}

TEST(Models, IncludesBeforeTheSectionOnly)
{
	in_installation([](const ModelsFixture &fx) {
		fx.include("a.inc", "[common]\nio-mode=2\n");
		// Three places for an include. Under [Other] it is still obeyed, since the search for [M]
		// passes over it. Inside [M] the line is taken as a reference, and its last character is
		// dropped as if it were the closing "%". Under [Later] it is not reached, so no failed
		// open is logged for missing2.inc.
		fx.models("[Other]\n%include a.inc\n[M]\n%common%\n%include missing.inc\n"
			  "[Later]\n%include missing2.inc\n");
		LogCapture log;
		EXPECT_EQ(load("M").text, "io-mode=2\n");
		// inside the section being loaded it is a label reference
		EXPECT_EQ(log.messages(), std::vector<std::string>{
			"error undefined label include missing.in\n"});
	});
}

TEST(Models, MissingIncludeFile)
{
	in_installation([](const ModelsFixture &fx) {
		fx.models("%include nothere.inc\n[M]\nio-mode=2\n");
		LogCapture log;
		// A file that cannot be opened is logged, and the search for the section goes on.
		EXPECT_EQ(load("M").text, "io-mode=2\n");
		EXPECT_EQ(log.messages(), std::vector<std::string>{
			"open " + fx.models_dir() + "/nothere.inc failed: " + ENOENT_TEXT + "\n"});
	});
}

TEST(Models, IncludeOnTheLastLineWithoutLineEnd)
{
	in_installation([](const ModelsFixture &fx) {
		fx.include("a.inc", "[common]\nio-mode=2\n");
		fx.models("[M]\nio-mode=2\n%include a.inc");
		LogCapture log;
		// A model that does not exist forces the search through to the last line, which is where
		// the include stands.
		EXPECT_EQ(load("N").result, ZQMUX_ERR_MODEL_DATA);
		// the file name is whole ("a.inc", not "a.in"): it opens
		EXPECT_EQ(log.count_prefix("open "), 0);
	});
}

TEST(Models, IncludeLoopsAreNotFollowed)
{
	in_installation([](const ModelsFixture &fx) {
		// models.dat includes itself: its sections become labels
		fx.models("%include models.dat\n[M]\n%n%\nio-mode=2\n[N]\nscan-type=5\n");
		fx.include("a.inc", "%include a.inc\n[common]\n%include b.inc\nio-mode=2\n");
		LogCapture log;
		auto s = load("M");
		EXPECT_EQ(s.text, "scan-type=5\nio-mode=2\n");
		EXPECT_EQ(log.lines().size(), 0u);

		// "%include" lines of an include file are no directives
		fx.models("%include a.inc\n[M]\n%common%\n");
		log.clear();
		s = load("M");
		// Inside a label the line is plain text and is copied into the section. It has no "=", so
		// the parser joins it to the next line as one key.
		EXPECT_EQ(s.text, "%include b.inc\nio-mode=2\n");
		EXPECT_EQ(log.lines().size(), 0u);
		model_attributes a = marked();
		model_lookup_attributes(uri_of("M").c_str(), &a);
		expect_attrs(a, Attrs{}); // one run-on key that matches nothing
	});
}

TEST(Models, LabelsFreedAfterEachFile)
{
	in_installation([](const ModelsFixture &fx) {
		fx.include("a.inc", "[common]\nio-mode=2\n");
		fx.unreleased_include("u.inc", "[own]\nscan-type=8\n");
		fx.models("%include a.inc\n[M]\n%common%\n");
		fx.unreleased("%include u.inc\n[U]\n%common%\n%own%\n");
		LogCapture log;
		// Searching models.dat defines common before the miss sends the search to the second file.
		// That file has its own include list, so %common% is undefined there while %own% works.
		auto s = load("U");
		EXPECT_EQ(s.text, "scan-type=8\n");
		EXPECT_EQ(log.messages(), (std::vector<std::string>{
						  not_found("U", fx.models_path()),
						  "error undefined label common\n"}));
	});
}

/* ---- limits --------------------------------------------------------- */

TEST(ModelsLimits, SectionNamesCountTheirFirst127Characters)
{
	in_installation([](const ModelsFixture &fx) {
		fx.models("[" + std::string(130, 'A') + "]\nio-mode=2\n");
		// 125 letters and two brackets make the 127 characters that count, so this name matches
		// the longer header. Neither 126 letters nor the full 130 in the file do.
		EXPECT_EQ(load(std::string(125, 'A')).text, "io-mode=2\n");
		EXPECT_EQ(load(std::string(130, 'A')).result, ZQMUX_ERR_MODEL_DATA);
		EXPECT_EQ(load(std::string(126, 'A')).result, ZQMUX_ERR_MODEL_DATA);
	});
}

TEST(ModelsLimits, LongLinesAreReadInPiecesWhileSearching)
{
	// 254 characters fill one read of the search, so "[M]" starts the next read and looks like the
	// start of a line.
	in_installation([](const ModelsFixture &fx) {
		// the second piece of the long line begins with "[": a header
		fx.models(std::string(254, 'x') + "[M]\nio-mode=2\n" + std::string(1000, 'z') + "\n");
		// while loading, section lines are read whole
		EXPECT_EQ(load("M").text, "io-mode=2\n" + std::string(1000, 'z') + "\n");
	});
}

TEST(ModelsLimits, SectionTextIsCutAtTheBuffer)
{
	in_installation([](const ModelsFixture &fx) {
		std::string body;
		// Ten lines of 94 characters and forty of 95 make 4740, more than the buffer takes. The
		// cut falls inside a line, and the io-mode line at the end is lost.
		for (int i = 0; i < 50; i++)
			body += "k" + std::to_string(i) + "=" + std::string(90, 'v') + "\n";
		fx.models("[M]\n" + body + "io-mode=2\n");
		auto s = load("M");
		EXPECT_EQ(s.len, 4095);
		EXPECT_EQ(s.text, body.substr(0, 4095));
	});
}

TEST(ModelsLimits, LabelBodiesKeep4095Characters)
{
	in_installation([](const ModelsFixture &fx) {
		fx.include("big.inc", "[big]\n" + std::string(5000, 'b') + "\nmore=1\n[next]\nio-mode=2\n");
		fx.models("%include big.inc\n[M]\n%big%\n%next%\n");
		LogCapture log;
		auto s = load("M");
		// The 5000 letters are cut to 4095, which also loses the "more=1" line. With the NUL the
		// section is then full, so the 10 bytes of the next label meet room for 1 and are refused.
		EXPECT_EQ(s.text, std::string(4095, 'b'));
		EXPECT_EQ(log.messages(), std::vector<std::string>{"error label next size=10 buf=1\n"});
	});
}

TEST(ModelsLimits, ReferenceNamesAndIncludePaths)
{
	in_installation([](const ModelsFixture &fx) {
		std::string long_name(200, 'f');
		fx.models("%include " + long_name + "\n[M]\n%" + std::string(200, 'L') + "%\nio-mode=2\n");
		LogCapture log;
		EXPECT_EQ(load("M").text, "io-mode=2\n");
		// The path is cut to 127 characters after the directory and name are joined, and the open
		// fails on the shortened path. A reference name keeps 126 characters. Neither cut stops
		// the load.
		std::string path = (fx.models_dir() + "/" + long_name).substr(0, 127);
		EXPECT_EQ(log.messages(), (std::vector<std::string>{
						  "open " + path + " failed: " + ENOENT_TEXT + "\n",
						  "error undefined label " + std::string(126, 'L') + "\n"}));
	});
}

TEST(ModelsLimits, BinaryFiles)
{
	in_installation([](const ModelsFixture &fx) {
		// A fixed seed gives the same junk on each run, so a failure can be repeated.
		std::mt19937 rng(4);
		std::string junk;
		for (int i = 0; i < 64 * 1024; i++) {
			unsigned v = rng() % 256;
			// plenty of the characters the grammar looks at
			junk += (char)(v < 16 ? '[' : v < 32 ? '%' : v < 48 ? '\n' : v < 56 ? 0 : v);
		}
		fx.include("bin.inc", junk);
		fx.models("%include bin.inc\n" + junk + "\n[M]\nio-mode=2\n");
		fx.unreleased(junk);
		LogCapture log;
		model_attributes a = marked();
		int r = model_lookup_attributes(uri_of("M").c_str(), &a);
		// Either result will do: what the junk defines is not the point, only that the reader gets
		// through it without running past a buffer.
		EXPECT_TRUE(r == ZQMUX_OK || r == ZQMUX_ERR_MODEL_DATA);
		r = model_lookup_attributes(uri_of("zz").c_str(), &a);
		EXPECT_EQ(r, ZQMUX_ERR_MODEL_DATA);
		// The same struct went through both lookups. The failed one must put the five defaults
		// back over whatever the first stored, and neither may have touched plugin or scan-src.
		expect_attrs(a, Attrs{});
		// a binary models file as the only file
		fx.models(junk);
		// The result does not matter here; load() itself checks the guard bytes and the length.
		load("M");
	});
}

/* ---- the installation directory ----------------------------------- */

TEST(ModelsHome, ReadThroughEtcWithTheBackslashName)
{
	// The backslash is part of the file name itself: the configuration is "zorap.conf" with "\" in
	// front of it, joined directly to the value of ETC.
	in_installation([](const ModelsFixture &fx) {
		fx.models("[M]\nio-mode=2\n");
		// a file at the usual place is not the one read
		fx.dir().write("etc/zorap.conf", "[dirs]\nhome=/nonexistent\n");
		LogCapture log;
		EXPECT_EQ(load("M").text, "io-mode=2\n");
		EXPECT_EQ(log.lines().size(), 0u);
	});
}

TEST(ModelsHome, MissingConfigurationIsTriedAgainUntilFound)
{
	in_installation([](const ModelsFixture &fx) {
		fx.models("[M]\nio-mode=2\n");
		fx.remove_conf();
		LogCapture log;
		EXPECT_EQ(load("M").result, ZQMUX_ERR_MODEL_DATA);
		// Without a configuration the home directory is empty, so both paths start at /data. The
		// two files are still tried, and each miss is logged.
		EXPECT_EQ(log.messages(), (std::vector<std::string>{
						  "unable to open " + fx.conf_path() + ": " + ENOENT_TEXT + "\n",
						  not_found("M", "/data/models/models.dat"),
						  not_found("M", "/data/models/unreleased/unreleased.dat")}));
		log.clear();
		EXPECT_EQ(load("M").result, ZQMUX_ERR_MODEL_DATA);
		// The failure is not remembered: the second load opens the configuration again and logs it
		// again. That is what lets the next step succeed in the same process.
		EXPECT_EQ(log.count("unable to open " + fx.conf_path() + ": " + ENOENT_TEXT + "\n"), 1);

		fx.conf("[dirs]\nhome=" + fx.home() + "\n");
		log.clear();
		EXPECT_EQ(load("M").text, "io-mode=2\n");
		EXPECT_EQ(log.lines().size(), 0u);

		// once found it is kept
		fx.conf("[dirs]\nhome=/nonexistent\n");
		EXPECT_EQ(load("M").text, "io-mode=2\n");
	});
}

TEST(ModelsHome, EtcUnset)
{
	// in_installation() would set ETC, so this test isolates itself directly.
	run_isolated([] {
		EtcGuard etc(std::nullopt);
		LogCapture log;
		EXPECT_EQ(load("M").result, ZQMUX_ERR_MODEL_DATA);
		// With no value to put in, the text "$ETC" stays in the name as it is.
		EXPECT_EQ(log.messages()[0],
			  std::string("unable to open $ETC\\zorap.conf: ") + ENOENT_TEXT + "\n");
		EXPECT_EQ(log.messages().size(), 3u);
	});
}

struct ConfCase {
	const char *name;
	// The directory exists only once the fixture is made in the child process, long after these
	// cases are built, so the text carries a placeholder.
	std::string conf; // @HOME@ stands for the installation directory
	bool found;
};

void PrintTo(const ConfCase &c, std::ostream *os) { *os << c.name; }

class ModelsHomeConf : public ::testing::TestWithParam<ConfCase> {};

TEST_P(ModelsHomeConf, FindsHomeUnderDirs)
{
	const auto &c = GetParam();
	in_installation([&](const ModelsFixture &fx) {
		fx.models("[M]\nio-mode=2\n");
		std::string conf = c.conf;
		for (size_t p; (p = conf.find("@HOME@")) != std::string::npos;)
			conf.replace(p, 6, fx.home());
		fx.conf(conf);
		// A wrong or missing home shows up as a model that is not found, because the section
		// exists only under the fixture's directory.
		EXPECT_EQ(load("M").result, c.found ? 0 : ZQMUX_ERR_MODEL_DATA) << c.name;
	});
}

// The first home key inside [dirs] decides, even when it is empty or wrong; a right one further
// down does not help. The section header matches by its beginning: "[dirs] more" counts, while
// "[dirsx]" differs at the bracket. Indented keys are ignored, as in the models files.
INSTANTIATE_TEST_SUITE_P(
	Cases, ModelsHomeConf,
	::testing::Values(
		ConfCase{"other section", "[other]\nhome=/x\n[dirs]\nhome=@HOME@\n", true},
		ConfCase{"only other section", "[other]\nhome=@HOME@\n", false},
		ConfCase{"capitals", "[DIRS]\nHOME=@HOME@\n", true},
		ConfCase{"first wins", "[dirs]\nhome=@HOME@\nhome=/x\n", true},
		ConfCase{"first wins over later", "[dirs]\nhome=/x\n[dirs]\nhome=@HOME@\n", false},
		ConfCase{"begins with [dirs]", "[dirs] more\nhome=@HOME@\n", true},
		ConfCase{"not [dirs]", "[dirsx]\nhome=@HOME@\n", false},
		ConfCase{"before any section", "home=@HOME@\n[dirs]\n", false},
		ConfCase{"blanks around =", "[dirs]\nhome =   @HOME@   \n", true},
		ConfCase{"indented key", "[dirs]\n  home=@HOME@\n", false},
		ConfCase{"comment", "[dirs]\n#home=/x\nhome=@HOME@\n", true},
		ConfCase{"empty value stops", "[dirs]\nhome=\nhome=@HOME@\n", false}),
	[](const auto &info) { return "case" + std::to_string(info.index); });

} // namespace
