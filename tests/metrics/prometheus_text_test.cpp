// The Prometheus text writer: what a scraper reads back is what was written,
// whatever the label values hold, and the page passes Debian's promtool.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "metrics/exposition.h"
#include "tools/web/prometheus.h"

namespace {

using metricstest::ParseExposition;
using zkmweb::PrometheusText;

// The UTF-8 bytes of U+FFFD, the replacement character. The cases below expect one for each bad
// byte, not one for each broken sequence: the two bytes left of a cut-off euro sign become two of
// them.
const std::string kFffd = "\xEF\xBF\xBD";

// One label value in its three forms: as the caller passes it, as it stands escaped on the page,
// and as the parser returns it.
struct LabelCase {
  const char* what;
  std::string value;
  std::string written;  // between the quotes
  // Equals value when that is valid UTF-8, since escaping is undone on reading. Replaced bytes are
  // not recoverable, so there it holds U+FFFD instead.
  std::string readBack;
};

const std::vector<LabelCase>& LabelCases() {
  // The "stray byte" literals are split because a hex escape takes every hex digit after it:
  // unsplit, the b would be read as part of the escape.
  static const std::vector<LabelCase> cases = {
      {"plain", "line-3", "line-3", "line-3"},
      {"backslash", "C:\\zkm\\fw", "C:\\\\zkm\\\\fw", "C:\\zkm\\fw"},
      {"quote", "bench \"7\"", "bench \\\"7\\\"", "bench \"7\""},
      {"newline", "two\nlines", "two\\nlines", "two\nlines"},
      {"escape-looking text", "\\n is not a newline", "\\\\n is not a newline", "\\n is not a newline"},
      {"UTF-8", "Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x93\xB1", "Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x93\xB1",
       "Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x93\xB1"},
      {"stray byte",
       "a\xFF"
       "b",
       "a" + kFffd + "b", "a" + kFffd + "b"},
      {"overlong slash", "\xC0\xAF", kFffd + kFffd, kFffd + kFffd},
      {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd, kFffd + kFffd + kFffd},
      {"cut short", "ok\xE2\x82", "ok" + kFffd + kFffd, "ok" + kFffd + kFffd},
      {"empty", "", "", ""},
  };
  return cases;
}

TEST(PrometheusText, LabelValuesReadBackAsWritten) {
  PrometheusText out;
  out.Gauge("zkm_test_value", "One series per label value.");
  // The index label keeps each series distinct even if two values came out the same after
  // replacement, which the parser would refuse as a repeated series.
  for (size_t i = 0; i < LabelCases().size(); ++i)
    out.Add("zkm_test_value", {{"case", std::to_string(i)}, {"text", LabelCases()[i].value}}, 1);
  const std::string text = out.Text();
  const metricstest::Exposition e = ParseExposition(text);
  ASSERT_EQ(e.error, "") << text;
  // Guards the lookup by index below, which relies on samples coming back in the order they were
  // added.
  ASSERT_EQ(e.samples.size(), LabelCases().size());
  for (size_t i = 0; i < LabelCases().size(); ++i) {
    const LabelCase& c = LabelCases()[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zkmweb::EscapeLabelValue(c.value), c.written);
    // Looks at the raw page, so an escaping mistake cannot be hidden by a parser that happens to
    // undo it. The quotes on both sides make it match the whole value.
    EXPECT_NE(text.find("text=\"" + c.written + "\""), std::string::npos);
    EXPECT_EQ(e.samples[i].labels.at("text"), c.readBack);
  }
}

TEST(PrometheusText, HelpAndTypeOncePerFamilyAndItsSamplesTogether) {
  PrometheusText out;
  out.Counter("zkm_a_total", "First family,\nwith a \\ in its help.");
  out.Gauge("zkm_b", "Second family.");
  // Interleaved as a caller walking its ports would add them; declared again.
  out.Add("zkm_a_total", {{"port", "1"}}, 1);
  out.Add("zkm_b", {{"port", "1"}}, 10);
  // Same name and same type, so this is accepted; a different type for a declared name throws, as
  // the "two types" case further down expects.
  out.Counter("zkm_a_total", "Declared again: the first help stays.");
  out.Add("zkm_a_total", {{"port", "2"}}, 2);
  out.Add("zkm_b", {{"port", "2"}}, 20);
  out.Gauge("zkm_empty", "A family without samples.");
  const std::string text = out.Text();
  // Comparing the whole text fixes the layout too: families in the order declared, samples in the
  // order added within each, and HELP and TYPE even for a family with no samples.
  EXPECT_EQ(text,
            "# HELP zkm_a_total First family,\\nwith a \\\\ in its help.\n"
            "# TYPE zkm_a_total counter\n"
            "zkm_a_total{port=\"1\"} 1\n"
            "zkm_a_total{port=\"2\"} 2\n"
            "# HELP zkm_b Second family.\n"
            "# TYPE zkm_b gauge\n"
            "zkm_b{port=\"1\"} 10\n"
            "zkm_b{port=\"2\"} 20\n"
            "# HELP zkm_empty A family without samples.\n"
            "# TYPE zkm_empty gauge\n");
  const metricstest::Exposition e = ParseExposition(text);
  ASSERT_EQ(e.error, "");
  EXPECT_EQ(e.help.at("zkm_a_total"), "First family,\nwith a \\ in its help.");
  EXPECT_EQ(e.types.at("zkm_b"), "gauge");
}

TEST(PrometheusText, ValuesReadBackExactly) {
  // Chosen to expose lost digits: 9007199254740992 is 2^53, and the next double is 2 higher, so
  // printing too few digits would merge the two. The comparison below is exact, with no tolerance.
  const std::vector<double> values = {
      0, 1, -3, 0.25, 1797659469.0160892, 1e300, -1e-300, 9007199254740992.0, 9007199254740994.0, 12345678901.5};
  PrometheusText out;
  out.Gauge("zkm_test_value", "Values.");
  for (size_t i = 0; i < values.size(); ++i) out.Add("zkm_test_value", {{"i", std::to_string(i)}}, values[i]);
  // The three special values come after the finite ones, so the index loop below stops before them
  // and they are looked up by label. NaN equals nothing, itself included, hence isnan.
  out.Add("zkm_test_value", {{"i", "nan"}}, NAN);
  out.Add("zkm_test_value", {{"i", "inf"}}, INFINITY);
  out.Add("zkm_test_value", {{"i", "-inf"}}, -INFINITY);
  const metricstest::Exposition e = ParseExposition(out.Text());
  ASSERT_EQ(e.error, "") << out.Text();
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(e.samples[i].value, values[i]) << out.Text();
  EXPECT_TRUE(std::isnan(e.Sum("zkm_test_value", {{"i", "nan"}})));
  EXPECT_EQ(e.Sum("zkm_test_value", {{"i", "inf"}}), INFINITY);
  EXPECT_EQ(e.Sum("zkm_test_value", {{"i", "-inf"}}), -INFINITY);
  EXPECT_EQ(zkmweb::FormatSampleValue(42), "42");
  EXPECT_EQ(zkmweb::FormatSampleValue(-INFINITY), "-Inf");
}

TEST(PrometheusText, NamesOutsideTheFormatAreRefused) {
  struct Case {
    const char* what;
    std::function<void(PrometheusText&)> call;
  };
  // Where a case needs two calls, the first is valid by itself, so the throw comes from the
  // second. "Two types" uses a name ending in _total so that the counter suffix rule is not what
  // refuses it.
  const std::vector<Case> cases = {
      {"counter without _total", [](PrometheusText& p) { p.Counter("zkm_phones", "h"); }},
      {"metric name with a digit first", [](PrometheusText& p) { p.Gauge("9lives", "h"); }},
      {"metric name with a dash", [](PrometheusText& p) { p.Gauge("zkm-station", "h"); }},
      {"empty metric name", [](PrometheusText& p) { p.Gauge("", "h"); }},
      {"two types", [](PrometheusText& p) { p.Gauge("zkm_x_total", "h"), p.Counter("zkm_x_total", "h"); }},
      {"undeclared family", [](PrometheusText& p) { p.Add("zkm_nobody", 1); }},
      {"label with a dash",
       [](PrometheusText& p) {
         p.Gauge("zkm_x", "h"), p.Add("zkm_x", {{"a-b", "v"}}, 1);
       }},
      {"label with a colon",
       [](PrometheusText& p) {
         // The text format allows a colon in metric names but not in label names, so the two need
         // separate checks.
         p.Gauge("zkm_x", "h"), p.Add("zkm_x", {{"a:b", "v"}}, 1);
       }},
      {"reserved label",
       [](PrometheusText& p) {
         p.Gauge("zkm_x", "h"), p.Add("zkm_x", {{"__name__", "v"}}, 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh writer for each case, so that zkm_x declared by one case does not carry over to the
    // next.
    PrometheusText p;
    EXPECT_THROW(c.call(p), std::invalid_argument);
  }
}

// promtool parses with Prometheus's own parser and lints the names; it
// refuses the raw bytes the writer escapes, so its pass is a real check.
TEST(PrometheusText, PromtoolAcceptsTheWholePage) {
  std::string output;
  // An empty page serves as a probe: a negative result means promtool did not run, while any exit
  // code means it is there to judge the pages below.
  if (metricstest::PromtoolCheck("", output) < 0) GTEST_SKIP() << output << " (scripts/ensure-deps.sh prometheus)";
  ASSERT_NE(metricstest::PromtoolCheck("# HELP m h\n# TYPE m gauge\nm{l=\"a\xFF\"} 1\n", output), 0);
  ASSERT_NE(metricstest::PromtoolCheck("# HELP m h\n# TYPE m gauge\nm{l=\"a\nb\"} 1\n", output), 0);

  PrometheusText out;
  out.Counter("zkm_test_phones_total", "Phones,\nby \"result\" \\ and station.");
  out.Gauge("zkm_test_state", "States.");
  for (const LabelCase& c : LabelCases()) {
    // Here the station value alone tells the series apart, with no index label. A new label case
    // must therefore stay different from the others after replacement, and differ from "inf" used
    // below.
    out.Add("zkm_test_phones_total", {{"station", c.value}, {"result", "passed"}}, 3);
    out.Add("zkm_test_state", {{"station", c.value}}, NAN);
  }
  out.Add("zkm_test_state", {{"station", "inf"}}, INFINITY);
  EXPECT_EQ(metricstest::PromtoolCheck(out.Text(), output), 0) << output << "\n" << out.Text();
}

}  // namespace
