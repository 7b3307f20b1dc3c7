/*
 * Tests the TOML layer from raw text up to typed values. The first group feeds parse_toml texts it
 * must accept or refuse, with the exact line and column where a refusal is reported. The next
 * group reads parsed documents through table handles: untyped lookups give an empty optional on a
 * mismatch, while the typed readers give an error that names the key and its table. The last test
 * checks that reads made through those handles are recorded, so the document can list the keys
 * nobody asked for.
 */
#include "zembrel/types/toml_read.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace zembrel {
namespace {

// For texts that must parse. It uses EXPECT because gtest's ASSERT macros return from the function
// without a value and so cannot be used in one that returns a document. The conditional keeps
// error() from being called on a result that succeeded.
TomlDocument parse_ok(std::string_view text) {
  Result<TomlDocument> doc = parse_toml(text);
  EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : doc.error().message());
  return std::move(doc).value();
}

TEST(TomlRead, SyntaxErrorsKeepTheParserDescriptionWithLineAndColumn) {
  Result<TomlDocument> doc = parse_toml("a = 1\nb = = 2\n");
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().kind(), ErrorKind::Toml);
  // rfind with position 0 looks at the start alone, so this is a prefix test; the parser's own
  // wording after it is left open.
  EXPECT_EQ(doc.error().message().rfind("TOML parse error: ", 0), 0u);
  EXPECT_NE(doc.error().message().find("line 2"), std::string::npos) << doc.error().message();
}

TEST(TomlRead, NonAsciiOutsideStringsAndCommentsIsRefusedWithItsPosition) {
  using namespace std::literals;
  struct Case {
    // A view and not a C string, because some rows hold zero bytes: the sv suffix keeps their full
    // length, where a plain pointer would end the text at the first zero. Lines and columns in the
    // expected failures count from 1, so in "a = 1 " followed by the character, the character is
    // at column 7.
    std::string_view text;
    const char* failure;  // nullptr: parses
  } cases[] = {
      // Characters from each range that toml++ 3.3 mishandles, as keys, headers and values.
      {"[model]\n\u00e9 = 1\n", "unexpected character U+00E9 outside a string or comment at line 2, column 1"},
      {"[model]\na = 1 \u00a1\n", "unexpected character U+00A1 outside a string or comment at line 2, column 7"},
      {"a = 1\n\u0499 = 2\n", "unexpected character U+0499 outside a string or comment at line 2, column 1"},
      {"[\u2c4e]\n", "unexpected character U+2C4E outside a string or comment at line 1, column 2"},
      {"k = '\u00e9'\n\u3047 = 1\n", "unexpected character U+3047 outside a string or comment at line 2, column 1"},
      {"x.\ufb36 = 1\n", "unexpected character U+FB36 outside a string or comment at line 1, column 3"},
      {"x = [1, \ufefe]\n", "unexpected character U+FEFE outside a string or comment at line 1, column 9"},
      {"\"\u00e9\" = 1 # caf\u00e9\nb = '\u2c4e'\n", nullptr},
      {"a = \"\"\"\n\u00e9\\\"\"\"\u3047\n\"\"\"\nb = '''\u00e9''''\n", nullptr},
      {"a = \"x\\\"\u00e9\"\n", nullptr},
      {"\ufeffa = 1\n", nullptr},
      // Quotes next to a closing delimiter belong to the string; what follows is bare again.
      {"a = \"\"\"x\"\"\"\"\"\n\u00e9 = 1\n", "unexpected character U+00E9 outside a string or comment at line 2, column 1"},
      // A string cut short by its line does not hide what follows.
      {"a = '\u00e9\n\u00e9 = 1\n", "unexpected character U+00E9 outside a string or comment at line 2, column 1"},
      {"a = 1\n\xff = 2\n", "unexpected byte 0xFF outside a string or comment at line 2, column 1"},
      // toml++ reads a quote where no string may start, and what follows it, as bare text.
      {"[pyolo_e2eipelinm]\nid =0\"\0uuuu&uuuu\u00e9uu\"\n"sv,
       "unexpected character U+00E9 outside a string or comment at line 2, column 17"},
      {"ne = { id =955.61[p['lttttttt\0" "55.61" "\0\0\0\0\0\0\0\0\0\0\0" "\ufe7f"sv,
       "unexpected character U+FE7F outside a string or comment at line 1, column 47"},
      {"a = 1 \"\u00e9\"\n", "unexpected character U+00E9 outside a string or comment at line 1, column 8"},
      {"a=\"\u00e9\"\nb={c='\u00e9',d=[1,\"\u00e9\"]}\n", nullptr},
      {"a.\"\u00e9\" = [\"\u00e9\", {\"\u00e9\" = '\u00e9'}]\nb = [\n  '\u00e9',\n]\n[\"\u00e9\".'\u00e9']\n", nullptr},
      // The one place inside a string where toml++ tests characters as it does bare text.
      {"a = \"\"\"x \\\n   \u00e9\"\"\"\n", "unexpected character U+00E9 after a line-ending backslash at line 2, column 4"},
      {"a = \"\"\"x \\  \n\n\u00e9\"\"\"\n", "unexpected character U+00E9 after a line-ending backslash at line 3, column 1"},
      {"a = \"x\\\u00e9\"\n", "unexpected character U+00E9 after a backslash at line 1, column 8"},
      {"a = \"\"\"x \\\n   y\u00e9\"\"\"\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<TomlDocument> doc = parse_toml(c.text);
    // Rows that parse show where such characters are welcome: quoted keys, all string forms,
    // comments and a leading byte order mark.
    if (c.failure == nullptr) {
      EXPECT_TRUE(doc.ok()) << doc.error().message();
    } else {
      ASSERT_FALSE(doc.ok());
      EXPECT_EQ(doc.error().kind(), ErrorKind::Toml);
      EXPECT_EQ(doc.error().message(), std::string("TOML parse error: ") + c.failure);
    }
  }
}

TEST(TomlRead, ADateLikeValueFollowedByALoneDigitIsRefusedBeforeTomlppRescansPastIt) {
  // Found by fuzzing the pipeline manifest (base64 cD00MGQ7LTFlLVswIDYKIiIi77W/IiI= and
  // cD00MGQ7LTFlLVswIDYKIiIi77u9IiI=): toml++ read on into the string below with its
  // whitespace test.
  const std::string lone_digit = "unexpected lone digit after a date-like value at line 1, column ";
  // The column is that of the lone digit. In "a = 2024-01-01 1" the date fills columns 5 to 14,
  // the space is 15 and the digit 16. The last row has two digits after the space, which begin a
  // time of day, so it must still parse.
  struct Case {
    std::string text;
    std::string failure;  // empty: parses
  } cases[] = {
      {"p=40d;-1e-[0 6\n\"\"\"\xef\xb5\xbf\"\"", lone_digit + "14"},
      {"p=40d;-1e-[0 6\n\"\"\"\xef\xbb\xbd\"\"", lone_digit + "14"},
      {"a = 2024-01-01 1\n", lone_digit + "16"},
      {"a = [2024-01-01 1, 2]\n", lone_digit + "17"},
      {"a = { b = 2_024-01-01 1}\n", lone_digit + "23"},
      {"a = 2024-01-01 1\v\n", lone_digit + "16"},
      {"a = 1979-05-27 07:32:00\nb = 2024-01-01 # \u00a1\u3057\ufefe\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<TomlDocument> doc = parse_toml(c.text);
    if (c.failure.empty()) {
      EXPECT_TRUE(doc.ok()) << doc.error().message();
      // An accepted text has no error to compare, so the checks below are skipped.
      continue;
    }
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().kind(), ErrorKind::Toml);
    EXPECT_EQ(doc.error().message(), "TOML parse error: " + c.failure);
  }
  // The first and last code point of each range that toml++'s whitespace test has no answer
  // for: refused after the rescan, kept in an ordinary string.
  for (const std::string code_point : {"\u00a1", "\u0499", "\u2c5e", "\u3057", "\ufb26", "\ufefe"}) {
    SCOPED_TRACE(code_point);
    // The string with the code point stands on the line after the digit, yet the error must point
    // at the digit in column 16, which shows that the refusal comes before the string is reached.
    Result<TomlDocument> rescanned = parse_toml("p = 2024-01-01 6\n\"\"\"" + code_point + "\"\"\"\n");
    ASSERT_FALSE(rescanned.ok());
    EXPECT_EQ(rescanned.error().message(), "TOML parse error: " + lone_digit + "16");
    // The same code point without the digit before it, so a failure here would mean that the
    // character itself is being refused.
    Result<TomlDocument> kept = parse_toml("p = 2024-01-01\nq = \"\"\"" + code_point + "\"\"\"\n");
    EXPECT_TRUE(kept.ok()) << kept.error().message();
  }
}

// Covers a repeated key, a repeated table header whose keys do not clash, and a repeated key whose
// second value has another type.
TEST(TomlRead, AKeyGivenTwiceIsASyntaxError) {
  struct Case {
    const char* text;
  } cases[] = {{"a = 1\na = 2\n"}, {"[t]\nk = 1\n[t]\nj = 2\n"}, {"[t]\nk = 1\nk = 'x'\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<TomlDocument> doc = parse_toml(c.text);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().kind(), ErrorKind::Toml);
  }
}

// The find functions answer a missing key and a value of another type alike, with an empty
// optional. A caller that must tell the two apart needs the typed readers instead.
TEST(TomlRead, UntypedLookNeverFailsOnOddTypes) {
  TomlDocument doc = parse_ok("pipeline = 3\n[inference]\ntrt = 'no'\n[inference2.trt]\nmode = 1\nenabled = true\n");
  TomlTable root = doc.root();
  EXPECT_TRUE(root.has("pipeline"));
  EXPECT_FALSE(root.has("model"));
  ASSERT_TRUE(root.find_table("inference").has_value());
  // trt is a string here, so asking for it as a table finds nothing.
  EXPECT_FALSE(root.find_table("inference")->find_table("trt").has_value());
  EXPECT_FALSE(root.find_table("pipeline").has_value());
  // The header [inference2.trt] creates inference2 as well, so the outer lookup can be
  // dereferenced directly.
  std::optional<TomlTable> trt = root.find_table("inference2")->find_table("trt");
  ASSERT_TRUE(trt.has_value());
  EXPECT_EQ(trt->label(), "[inference2.trt]");
  EXPECT_FALSE(trt->find_string("mode").has_value());
  EXPECT_EQ(trt->find_bool("enabled"), std::optional<bool>(true));
  EXPECT_FALSE(trt->find_bool("mode").has_value());
}

// One key read by one typed reader: either the value's text or the failure message.
struct ReadCase {
  const char* value;
  // Hides the reader's own result type, so integers, floats, strings and arrays can share one
  // table of cases. Each wrapper turns its value into text and passes a failure on unchanged.
  std::function<Result<std::string>(const TomlTable&)> read;
  const char* expected;  // "ok:<rendered value>" or the full failure message
};

// Wraps any of the optional integer readers; T is deduced from the function passed in. The value
// is widened to 64 bits with its own signedness, so the lowest i64 keeps its minus sign and a u8
// prints as a number.
template <class T>
std::function<Result<std::string>(const TomlTable&)> integer(Result<std::optional<T>> (*read)(const TomlTable&,
                                                                                              std::string_view)) {
  return [read](const TomlTable& t) -> Result<std::string> {
    auto r = read(t, "k");
    if (!r) return std::move(r).error();
    if (!r->has_value()) return std::string("none");
    if constexpr (std::is_signed_v<T>) return std::to_string(static_cast<std::int64_t>(**r));
    else return std::to_string(static_cast<std::uint64_t>(**r));
  };
}

// Widening a float to double is exact, and std::to_string prints six decimals, so 0.5 becomes
// 0.500000 and the largest finite f32 appears with all its digits.
std::function<Result<std::string>(const TomlTable&)> f32_reader() {
  return [](const TomlTable& t) -> Result<std::string> {
    auto r = opt_f32(t, "k");
    if (!r) return std::move(r).error();
    return r->has_value() ? std::to_string(static_cast<double>(**r)) : std::string("none");
  };
}

// Uses the required form of the reader, whose result is the string itself and not an optional, so
// there is no "none" case.
std::function<Result<std::string>(const TomlTable&)> string_reader() {
  return [](const TomlTable& t) -> Result<std::string> {
    auto r = req_string(t, "k");
    if (!r) return std::move(r).error();
    return *r;
  };
}

std::function<Result<std::string>(const TomlTable&)> bool_reader() {
  return [](const TomlTable& t) -> Result<std::string> {
    auto r = opt_bool(t, "k");
    if (!r) return std::move(r).error();
    return r->has_value() ? std::string(**r ? "true" : "false") : std::string("none");
  };
}

// Each element is followed by a bar, so ['a', 'b'] becomes "a|b|" and an empty array becomes empty
// text. The key must be present, since value() is called on the optional directly.
std::function<Result<std::string>(const TomlTable&)> array_reader() {
  return [](const TomlTable& t) -> Result<std::string> {
    auto r = opt_string_array(t, "k");
    if (!r) return std::move(r).error();
    std::string out;
    for (const std::string& s : r->value()) out += s + "|";
    return out;
  };
}

// The first dereference opens the result and the second the optional, so the key must be present.
// Elements past the second are ignored, whatever their type, as the row with 'anything' shows.
std::function<Result<std::string>(const TomlTable&)> pair_reader() {
  return [](const TomlTable& t) -> Result<std::string> {
    auto r = opt_u32_pair(t, "k");
    if (!r) return std::move(r).error();
    return std::to_string((**r)[0]) + "x" + std::to_string((**r)[1]);
  };
}

enum class Mode : std::uint8_t { Off, OnDemand, Always };

// The names are listed in the order of the Mode enumerators, and a name's position gives the
// value: 'on_demand' is second and reads as 1. Reordering one list without the other would return
// the wrong mode. Matching is case-sensitive.
std::function<Result<std::string>(const TomlTable&)> enum_reader() {
  return [](const TomlTable& t) -> Result<std::string> {
    auto r = opt_enum<Mode>(t, "k", {"off", "on_demand", "always"});
    if (!r) return std::move(r).error();
    return std::to_string(static_cast<int>(**r));
  };
}

TEST(TomlRead, TypedReadersAreStrictAboutTypesAndRanges) {
  // Shared start of the messages for key k in table [t], so the rows hold just the part that
  // differs.
  const std::string prefix = "TOML parse error: key 'k' in [t] ";
  // No conversion is done between types: 25.0 and '25' are refused as integers, while f32 does
  // accept the integer 2. Range messages quote the limits of the target type, even for u64, whose
  // upper limit is above the largest value tried here, the highest signed 64-bit integer.
  const ReadCase cases[] = {
      {"25", integer(opt_u32), "ok:25"},
      {"25.0", integer(opt_u32), "must be an integer, found float"},
      {"true", integer(opt_u32), "must be an integer, found boolean"},
      {"'25'", integer(opt_u32), "must be an integer, found string"},
      {"-1", integer(opt_u32), "must be an integer in 0..=4294967295, found -1"},
      {"4294967295", integer(opt_u32), "ok:4294967295"},
      {"4294967296", integer(opt_u32), "must be an integer in 0..=4294967295, found 4294967296"},
      {"255", integer(opt_u8), "ok:255"},
      {"256", integer(opt_u8), "must be an integer in 0..=255, found 256"},
      {"9223372036854775807", integer(opt_u64), "ok:9223372036854775807"},
      {"-1", integer(opt_u64), "must be an integer in 0..=18446744073709551615, found -1"},
      {"0", integer(opt_usize), "ok:0"},
      {"-9223372036854775808", integer(opt_i64), "ok:-9223372036854775808"},
      {"1979-05-27", integer(opt_i64), "must be an integer, found date"},
      {"2", f32_reader(), "ok:2.000000"},
      {"0.5", f32_reader(), "ok:0.500000"},
      {"'0.5'", f32_reader(), "must be a number, found string"},
      {"false", f32_reader(), "must be a number, found boolean"},
      // Beyond the f32 range: the nearest f32, infinite from the largest finite value plus half an ulp.
      {"1e39", f32_reader(), "ok:inf"},
      {"-1e39", f32_reader(), "ok:-inf"},
      {"3.4028235e38", f32_reader(), "ok:340282346638528859811704183484516925440.000000"},
      {"3.4028235677e38", f32_reader(), "ok:340282346638528859811704183484516925440.000000"},
      {"3.4028235678e38", f32_reader(), "ok:inf"},
      {"nan", f32_reader(), "ok:nan"},
      {"'x'", string_reader(), "ok:x"},
      {"1", string_reader(), "must be a string, found integer"},
      {"{ a = 1 }", string_reader(), "must be a string, found table"},
      {"true", bool_reader(), "ok:true"},
      {"1", bool_reader(), "must be a boolean, found integer"},
      {"['a', 'b']", array_reader(), "ok:a|b|"},
      {"[]", array_reader(), "ok:"},
      {"'a'", array_reader(), "must be an array of strings, found string"},
      {"[640, 480]", pair_reader(), "ok:640x480"},
      {"[640, 480, 'anything']", pair_reader(), "ok:640x480"},
      {"[640]", pair_reader(), "must be an array of two integers, found 1 element"},
      {"[640.0, 480]", pair_reader(), "must be an integer, found float"},
      {"'on_demand'", enum_reader(), "ok:1"},
      {"'On_Demand'", enum_reader(), "has unknown value 'On_Demand' (expected one of 'off', 'on_demand', 'always')"},
      {"1", enum_reader(), "must be a string, found integer"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(std::string("k = ") + c.value);
    TomlDocument doc = parse_ok(std::string("[t]\nk = ") + c.value + "\n");
    // The text is built with a [t] header, so the lookup cannot come back empty.
    TomlTable t = *doc.root().find_table("t");
    Result<std::string> got = c.read(t);
    std::string expected = c.expected;
    if (expected.rfind("ok:", 0) == 0) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      // Drops the three characters of "ok:" and compares the rest.
      EXPECT_EQ(*got, expected.substr(3));
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().kind(), ErrorKind::Toml);
      std::string message = got.error().message();
      // Array elements are named by their index.
      if (message.find("k[") != std::string::npos) {
        // The index is fixed at 0 because the one row with a bad element, [640.0, 480], has it
        // first. A pair that is too short, such as [640], is blamed on k itself and takes the
        // other branch.
        EXPECT_EQ(message, "TOML parse error: key 'k[0]' in [t] " + expected);
      } else {
        EXPECT_EQ(message, prefix + expected);
      }
    }
  }
}

// A missing table is named by its full dotted path, a missing key by its name and the table it
// should be in, and the root by the words "the top level". A key that exists with another type
// gets the wrong-type message even when a table was asked for.
TEST(TomlRead, MissingKeysAndTablesAreNamedWithTheirTable) {
  TomlDocument doc = parse_ok("[model]\nid = 'x'\n[inference.trt]\n");
  TomlTable root = doc.root();
  Result<TomlTable> model = req_table(root, "model");
  ASSERT_TRUE(model.ok());
  EXPECT_EQ(req_string(*model, "file").error().message(), "TOML parse error: missing key 'file' in [model]");
  EXPECT_EQ(req_table(root, "preprocessing").error().message(), "TOML parse error: missing table [preprocessing]");
  // The document has no [inference] header of its own; [inference.trt] brings the parent into
  // being, and it must count as present.
  Result<TomlTable> inference = req_table(root, "inference");
  ASSERT_TRUE(inference.ok());
  Result<TomlTable> trt = req_table(*inference, "trt");
  ASSERT_TRUE(trt.ok());
  EXPECT_EQ(trt->label(), "[inference.trt]");
  EXPECT_EQ(req_table(*inference, "x").error().message(), "TOML parse error: missing table [inference.x]");
  EXPECT_EQ(req_string(root, "top").error().message(), "TOML parse error: missing key 'top' in the top level");
  EXPECT_EQ(req_table(*model, "id").error().message(), "TOML parse error: key 'id' in [model] must be a table, found string");
  // For an optional reader a missing key is a success that holds an empty optional; errors are
  // kept for values that exist but are wrong.
  Result<std::optional<std::string>> absent = opt_string(*model, "description");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
}

// Tables written under [[pipeline.steps]] and tables written inline in an array go through the
// same reader. Each element carries its index in its label, so a later error in the second step
// says [pipeline.steps[1]].
TEST(TomlRead, InlineTablesAndArraysOfTablesReadAlike) {
  TomlDocument doc = parse_ok(
      "[pipeline]\nid = 'p'\n[[pipeline.steps]]\nrole = 'detector'\n[[pipeline.steps]]\nmodel = 3\n"
      "[other]\nsteps = [{ role = 'a' }, { role = 'b' }]\nbad = [{ role = 'a' }, 1]\n");
  TomlTable pipeline = *doc.root().find_table("pipeline");
  Result<std::vector<TomlTable>> steps = req_table_array(pipeline, "steps");
  ASSERT_TRUE(steps.ok());
  ASSERT_EQ(steps->size(), 2u);
  EXPECT_EQ(*req_string((*steps)[0], "role"), "detector");
  EXPECT_EQ(req_string((*steps)[1], "model").error().message(),
            "TOML parse error: key 'model' in [pipeline.steps[1]] must be a string, found integer");
  TomlTable other = *doc.root().find_table("other");
  Result<std::vector<TomlTable>> inline_steps = req_table_array(other, "steps");
  ASSERT_TRUE(inline_steps.ok());
  EXPECT_EQ(*req_string((*inline_steps)[1], "role"), "b");
  // One element of the wrong type fails the whole array, and the message points at it: the integer
  // is second, hence bad[1].
  EXPECT_EQ(req_table_array(other, "bad").error().message(),
            "TOML parse error: key 'bad[1]' in [other] must be a table, found integer");
  EXPECT_EQ(req_table_array(pipeline, "id").error().message(),
            "TOML parse error: key 'id' in [pipeline] must be an array of tables, found string");
}

TEST(TomlRead, NumberMapsTakeIntegersFloatsAndSpecialValues) {
  TomlDocument doc = parse_ok(
      "[d]\nm = { b = 1, a = 0.25, c = -2.5, n = nan, i = inf }\nbad = { x = 1, 'odd key' = 'y' }\n");
  TomlTable d = *doc.root().find_table("d");
  Result<std::optional<std::map<std::string, float>>> m = opt_f32_map(d, "m");
  ASSERT_TRUE(m.ok());
  const std::map<std::string, float>& map = **m;
  ASSERT_EQ(map.size(), 5u);
  // The map is sorted by key, so "a" comes first although the text gives b before it.
  EXPECT_EQ(map.begin()->first, "a");
  EXPECT_EQ(map.at("b"), 1.0f);
  EXPECT_EQ(map.at("c"), -2.5f);
  // NaN compares unequal to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(map.at("n")));
  EXPECT_TRUE(std::isinf(map.at("i")));
  // A key that is not a bare word is shown in double quotes inside the single ones, and the table
  // named is the map itself, [d.bad], since the bad value lies within it.
  EXPECT_EQ(opt_f32_map(d, "bad").error().message(),
            "TOML parse error: key '\"odd key\"' in [d.bad] must be a number, found string");
}

// Entries come sorted by byte value and not in file order: capital B (0x42) is below a (0x61),
// which is below b (0x62).
TEST(TomlRead, EntriesListEveryKeyInByteOrder) {
  TomlDocument doc = parse_ok("b = 1\nB = 2\na = 3\n");
  std::vector<std::pair<std::string, TomlValue>> entries = doc.root().entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, "B");
  EXPECT_EQ(entries[1].first, "a");
  EXPECT_EQ(entries[2].first, "b");
  EXPECT_EQ(entries[2].second.type(), TomlType::Integer);
}

// The first text closes all its brackets and would be valid TOML, so it is the depth that must get
// it refused, before recursion can exhaust the stack. The second leaves 100000 inline tables open.
// The messages are not checked.
TEST(TomlRead, DeeplyNestedInputFailsWithoutCrashing) {
  std::string text = "a = " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  Result<TomlDocument> doc = parse_toml(text);
  EXPECT_FALSE(doc.ok());
  std::string tables = "a = ";
  for (int i = 0; i < 100000; ++i) tables += "{ b = ";
  Result<TomlDocument> doc2 = parse_toml(tables);
  EXPECT_FALSE(doc2.ok());
}

// Reading a key marks it as read in the document, whichever table handle was used. A table nobody
// opened is reported by its own name, without its contents; once opened, its unread keys are
// listed one by one.
TEST(TomlRead, KeysNoReaderAskedForAreListedWithTheirTables) {
  struct Case {
    const char* name;
    std::string_view text;
    // Results are discarded in these functions because the marks left by the reads are all that is
    // tested.
    std::function<void(const TomlTable&)> read;
    std::vector<std::string> unread;
  } cases[] = {
      {"a document nobody reads names its top-level keys alone", "b = 1\n[t]\nx = 2\n", [](const TomlTable&) {},
       {"key 'b' in the top level", "key 't' in the top level"}},
      {"a table asked for lists its keys nobody read",
       "[t]\nx = 1\ny = 2\n",
       [](const TomlTable& root) { (void)opt_u32(*root.find_table("t"), "x"); },
       {"key 'y' in [t]"}},
      {"a missing key asked for leaves nothing behind", "[t]\nx = 1\n",
       [](const TomlTable& root) {
         // Asks for one key that exists and one that does not; the absent one must not show up in
         // the unread list.
         const TomlTable t = *root.find_table("t");
         (void)opt_u32(t, "x");
         (void)opt_u32(t, "absent");
       },
       {}},
      {"elements of an array of tables are listed by index",
       "[[m]]\nid = 'a'\n[[m]]\nid = 'b'\nextra = 1\n",
       [](const TomlTable& root) {
         // Held in a named vector so that the elements outlive the loop; looping over the
         // dereferenced temporary would leave them dangling before C++23.
         const std::vector<TomlTable> members = *req_table_array(root, "m");
         for (const TomlTable& m : members) (void)req_string(m, "id");
       },
       {"key 'extra' in [m[1]]"}},
      {"a map read whole counts every key as read", "[w]\na = 1.0\nb = 2\n",
       [](const TomlTable& root) { (void)opt_f32_map(root, "w"); }, {}},
      {"records read in file order skip the keys they do not declare", "[r]\nz = 1\nk = 2\n",
       [](const TomlTable& root) {
         // The field's function captures k by reference, so k must live until read_fields returns.
         // The z key comes earlier in the file but has no field, so it stays in the unread list.
         std::uint32_t k = 0;
         const TomlField fields[] = {{"k", true, [&k](const TomlValue& v) -> Result<void> {
                                        ZEMBREL_ASSIGN(k, read_u32(v));
                                        return Ok{};
                                      }}};
         (void)read_fields(*root.find_table("r"), fields, TomlKeyOrder::File);
       },
       {"key 'z' in [r]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TomlDocument doc = parse_ok(c.text);
    c.read(doc.root());
    // Compares whole lists, so both the wording and the order of the entries count.
    EXPECT_EQ(doc.unread_keys(), c.unread);
  }
}

}  // namespace
}  // namespace zembrel
