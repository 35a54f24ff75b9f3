/*
 * Checks the template engine from parsing to output, mostly through tables of template text and
 * expected result. The tests render against the data built by context(), so a change to that data
 * can alter many expected strings at once. Separate tests cover error positions, nesting and work
 * limits, concurrent rendering, the field wrapper that yields an OrchestratorError, and the log
 * helper's silence about values. The last test sends the rows of kCases marked for it, with the
 * same data as JSON, to Handlebars under Node.js and holds its output to the same expected
 * strings; it is skipped when that setup is absent.
 */
#include "utils/handlebars.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/peak_memory.h"
#include "utils/logging.h"

namespace orvanta::handlebars {
namespace {

namespace fs = std::filesystem;

// The data a manifest service sees, plus values of every other kind.
Value context() {
  // Members keep the order in which they are set, and {{#each}} walks them in that order. Adding a
  // member here also enlarges the work done by templates that loop over @root.
  Value v = Value::object();
  v.set("HostPlatform", "linux");
  v.set("HostArch", "amd64");
  v.set("HostLanIp", "192.168.1.20");
  v.set("HostHomeDir", "/home/ada");
  v.set("HostTransientSecret", "3f2a9c1e-7b4d-4e8a-9c0f-5d6e7f8a9b0c");
  v.set("OrchestratorVersion", "0.1.2");
  // Backslashes must come through rendering unchanged, which the Windows-style paths here let the
  // tables check.
  v.set("OrchestratorDataDir", "C:\\Users\\ada\\data");
  v.set("OrchestratorCacheDir", "/home/ada/.cache/orvanta");
  v.set("ManifestVersion", "1");
  v.set("ServiceName", "api");
  v.set("ServicePort", 8080);
  v.set("ServiceDataDir", "C:\\Users\\ada\\data\\services\\api");
  v.set("ServiceCacheDir", "/home/ada/.cache/orvanta/services/api");
  v.set("Html", "<a href=\"x\">'q' `t` a=b & c</a>");
  // Zero, Empty, Off, Nothing and None are the values {{#if}} treats as false. Zero can be made to
  // count as true with includeZero=true.
  v.set("Zero", 0);
  v.set("Ratio", 1.5);
  v.set("Empty", "");
  v.set("Flag", true);
  v.set("Off", false);
  v.set("Nothing", nullptr);
  v.set("Items", Value::Array{"alpha", "beta", "gamma"});
  v.set("None", Value::array());
  // Three members, one of them an object, so {{len Db}} gives 3 and Db.opts.tls exercises a path
  // two levels below Db.
  Value db = Value::object();
  db.set("host", "db.local");
  db.set("port", 5432);
  db.set("opts", Value::Object{{"tls", true}});
  v.set("Db", std::move(db));
  v.set("Pairs", Value::Object{{"a", "1"}, {"b", "2"}});
  return v;
}

// One row of kCases: a label for failure messages, the template, and the exact output expected
// with context() as data. Both the local renderer test and the reference test read these rows, so
// an edited expectation has to hold for both unless oracle is false.
struct Case {
  const char* name;
  const char* text;
  const char* expected;
  // Rows that leave this out get true. The rows with false differ on purpose and are left out of
  // the Node.js comparison, though they are still rendered locally. For example, in {"port":
  // {{ServicePort}}} the tag ends at the first two closing braces and the third is plain text,
  // giving {"port": 8080}.
  bool oracle = true;  // the reference implementation renders the same text
};

// clang-format off
const Case kCases[] = {
  // escaping and raw output
  {"escape", "{{Html}}", "&lt;a href&#x3D;&quot;x&quot;&gt;&#x27;q&#x27; &#x60;t&#x60; a&#x3D;b &amp; c&lt;/a&gt;"},
  {"escape_keeps_backslashes", "{{ServiceDataDir}}", "C:\\Users\\ada\\data\\services\\api"},
  {"triple_stash_raw", "{{{Html}}}", "<a href=\"x\">'q' `t` a=b & c</a>"},
  {"ampersand_raw", "{{& Html}}", "<a href=\"x\">'q' `t` a=b & c</a>"},
  {"triple_stash_strip", "a {{~{ServiceName}~}} b", "aapib"},
  {"text_never_escaped", "a & <b> \"c\" = 'd'", "a & <b> \"c\" = 'd'"},
  // values
  {"url", "http://{{HostLanIp}}:{{ServicePort}}/v{{ManifestVersion}}", "http://192.168.1.20:8080/v1"},
  {"number_fraction", "{{Ratio}}", "1.5"},
  {"number_zero", "{{Zero}}", "0"},
  {"booleans", "{{Flag}}/{{Off}}", "true/false"},
  {"null", "[{{Nothing}}]", "[]"},
  {"array", "{{Items}}", "alpha,beta,gamma"},
  {"object", "{{Db}}", "[object Object]"},
  // missing values
  {"missing", "[{{Missing}}]", "[]"},
  {"missing_deep", "[{{Missing.deep.path}}]", "[]"},
  {"missing_member", "[{{Db.nope}}]", "[]"},
  {"missing_index", "[{{Items.[7]}}]", "[]"},
  {"member_of_text", "[{{HostLanIp.x}}]", "[]"},
  {"missing_raw", "[{{{Missing}}}]", "[]"},
  // paths
  {"dotted", "{{Db.host}}:{{Db.port}}", "db.local:5432"},
  {"slashed", "{{Db/host}}", "db.local"},
  {"nested", "{{Db.opts.tls}}", "true"},
  {"index_segment", "{{Items.[1]}}", "beta"},
  {"this_member", "{{this.ServiceName}}/{{./ServiceName}}", "api/api"},
  {"literal_segment", "{{[ServiceName]}}", "api"},
  {"root", "{{#with Db}}{{@root.ServiceName}}{{/with}}", "api"},
  {"string_as_name", "{{\"ServiceName\"}}", "api"},
  // if / unless
  {"if_true", "{{#if Flag}}yes{{else}}no{{/if}}", "yes"},
  {"if_false", "{{#if Off}}yes{{else}}no{{/if}}", "no"},
  {"if_zero", "{{#if Zero}}y{{else}}n{{/if}}", "n"},
  {"if_include_zero", "{{#if Zero includeZero=true}}y{{else}}n{{/if}}", "y"},
  {"if_empty_text", "{{#if Empty}}y{{else}}n{{/if}}", "n"},
  {"if_empty_list", "{{#if None}}y{{else}}n{{/if}}", "n"},
  {"if_object", "{{#if Db}}y{{else}}n{{/if}}", "y"},
  {"if_missing", "{{#if Missing}}y{{else}}n{{/if}}", "n"},
  {"else_if_chain", "{{#if Off}}a{{else if Flag}}b{{else}}c{{/if}}", "b"},
  {"else_if_chain_last", "{{#if Off}}a{{else if Nothing}}b{{else}}c{{/if}}", "c"},
  {"unless", "{{#unless Flag}}a{{else}}b{{/unless}}", "b"},
  {"inverted_if", "{{^if Off}}neg{{/if}}", "neg"},
  {"inverted_section_else", "{{^Flag}}a{{else}}b{{/Flag}}", "b"},
  {"if_keeps_context", "{{#with Db}}{{#if port}}{{host}}{{/if}}{{/with}}", "db.local"},
  // each
  {"each_list", "{{#each Items}}{{@index}}={{this}}{{#unless @last}},{{/unless}}{{/each}}", "0=alpha,1=beta,2=gamma"},
  {"each_object", "{{#each Pairs}}{{@key}}:{{this}};{{/each}}", "a:1;b:2;"},
  {"each_empty_else", "{{#each None}}x{{else}}empty{{/each}}", "empty"},
  {"each_text_is_not_a_list", "{{#each ServiceName}}x{{else}}none{{/each}}", "none"},
  {"each_block_params", "{{#each Items as |item i|}}{{i}}{{item}}{{/each}}", "0alpha1beta2gamma"},
  {"each_object_block_params", "{{#each Pairs as |v k|}}{{k}}{{v}}{{/each}}", "a1b2"},
  {"each_parent", "{{#each Items}}{{../ServiceName}}-{{this}} {{/each}}", "api-alpha api-beta api-gamma "},
  {"each_first", "{{#each Items}}{{#if @first}}{{this}}{{/if}}{{/each}}", "alpha"},
  {"each_nested_data", "{{#each Pairs}}{{#each ../Items}}{{@../key}}{{@index}} {{/each}}{{/each}}", "a0 a1 a2 b0 b1 b2 "},
  {"section_list", "{{#Items}}<{{this}}>{{/Items}}", "<alpha><beta><gamma>"},
  {"section_object", "{{#Db}}{{host}}{{/Db}}", "db.local"},
  // with
  {"with", "{{#with Db}}{{host}}:{{port}} {{../ServiceName}}{{/with}}", "db.local:5432 api"},
  {"with_else", "{{#with Missing}}a{{else}}b{{/with}}", "b"},
  {"with_block_param", "{{#with Db as |d|}}{{d.host}}{{/with}}", "db.local"},
  // lookup, comparisons, logic, len
  {"lookup_member", "{{lookup Db \"host\"}}", "db.local"},
  {"lookup_index", "{{lookup Items 2}}", "gamma"},
  {"lookup_this", "{{lookup . \"ServiceName\"}}", "api"},
  {"lookup_escapes", "{{lookup . \"Html\"}}", "&lt;a href&#x3D;&quot;x&quot;&gt;&#x27;q&#x27; &#x60;t&#x60; a&#x3D;b &amp; c&lt;/a&gt;"},
  {"eq_text", "{{eq ServiceName \"api\"}}", "true"},
  {"eq_number", "{{eq ServicePort 8080}}", "true"},
  {"eq_number_text", "{{eq ServicePort \"8080\"}}", "false"},
  {"eq_fraction", "{{eq Ratio 1.5}}", "true"},
  {"ne", "{{ne HostPlatform \"windows\"}}", "true"},
  {"gt", "{{gt ServicePort 1024}}", "true"},
  {"gte", "{{gte ServicePort 8080}}", "true"},
  {"lt", "{{lt Ratio 2}}", "true"},
  {"lte_negative", "{{lte Zero -1}}", "false"},
  {"gt_text", "{{gt \"b\" \"a\"}}", "true"},
  {"lt_number_text", "{{lt ServicePort \"9000\"}}", "true"},
  {"and", "{{and Flag Off}}", "false"},
  {"and_many", "{{and Flag Items Db}}", "true"},
  {"or", "{{or Off Flag}}", "true"},
  {"not_empty_text", "{{not Empty}}", "true"},
  {"not_empty_list", "{{not None}}", "true"},
  {"len_list", "{{len Items}}", "3"},
  {"len_object", "{{len Db}}", "3"},
  {"len_text", "{{len ServiceName}}", "3"},
  // subexpressions
  {"sub_if", "{{#if (eq HostPlatform \"linux\")}}L{{else}}W{{/if}}", "L"},
  {"sub_nested", "{{#if (and (gt ServicePort 1024) (not Off))}}ok{{/if}}", "ok"},
  {"sub_unless", "{{#unless (or (eq ServiceName \"x\") (eq ServiceName \"y\"))}}other{{/unless}}", "other"},
  {"sub_lookup", "{{lookup Items (len Pairs)}}", "gamma"},
  {"sub_hash", "{{#if Zero includeZero=(not Off)}}y{{/if}}", "y"},
  // raw blocks, log, inline partials
  {"raw", "{{{{raw}}}}{{ServiceName}} {{#if}}{{{{/raw}}}}!", "{{ServiceName}} {{#if}}!"},
  {"raw_nested", "{{{{raw}}}}a{{{{raw}}}}b{{{{/raw}}}}c{{{{/raw}}}}", "a{{{{raw}}}}b{{{{/raw}}}}c"},
  {"log_renders_nothing", "a{{log \"starting\" ServiceName level=\"debug\"}}b", "ab"},
  {"inline_partial", "{{#*inline \"greet\"}}hi {{name}}{{/inline}}{{> greet name=ServiceName}}", "hi api"},
  {"inline_partial_context", "{{#*inline \"p\"}}[{{host}}]{{/inline}}{{> p Db}}", "[db.local]"},
  {"inline_partial_defined_later", "{{#if Flag}}{{> p}}{{/if}}{{#*inline \"p\"}}P{{/inline}}", "P"},
  {"inline_partial_string_name", "{{#*inline \"a b\"}}x{{/inline}}{{> \"a b\"}}", "x"},
  // whitespace control
  {"tilde_both", "a {{~ServiceName~}} b", "aapib"},
  {"tilde_newlines", "a\n  {{~#if Flag~}}\n  x\n  {{~/if~}}\n b", "axb"},
  {"tilde_right", "{{ServiceName~}}   \n  !", "api!"},
  {"tilde_else", "{{#if Off}}a{{else~}}   b{{/if}}", "b"},
  // lines holding only a block tag or comment
  {"standalone_if", "a\n  {{#if Flag}}\n  x\n  {{/if}}\nb", "a\n  x\nb"},
  {"standalone_each", "{{#each Items}}\n- {{this}}\n{{/each}}\n", "- alpha\n- beta\n- gamma\n"},
  {"standalone_else", "{{#if Off}}\na\n  {{else}}\nb\n{{/if}}", "b\n"},
  {"standalone_else_chain", "a\n  {{#if Off}}\n  x\n  {{else if Flag}}\n  y\n  {{else}}\n  z\n  {{/if}}\nb", "a\n  y\nb"},
  {"standalone_crlf", "a\r\n{{#if Flag}}\r\nx\r\n{{/if}}\r\nb", "a\r\nx\r\nb"},
  {"standalone_comment", "a\n{{! note }}\nb", "a\nb"},
  {"inline_tags_keep_spaces", "  {{#if Flag}}  x  {{/if}}  ", "    x    "},
  {"inline_comment_keeps_line", "x {{! c }}\ny", "x \ny"},
  {"standalone_partial_indent", "  {{> p}}\n{{#*inline \"p\"}}a\nb\n{{/inline}}", "  a\n  b\n"},
  {"output_tag_not_standalone", "a\n  {{ServiceName}}\nb", "a\n  api\nb"},
  // comments and escaped tags
  {"comment", "a{{! hidden }}b", "ab"},
  {"long_comment", "a{{!-- has }} inside --}}b", "ab"},
  {"comment_tilde", "a {{~!-- c --~}} b", "ab"},
  {"empty_long_comment", "a{{!--}}b", "ab"},
  {"escaped_tag", "\\{{ServiceName}} {{ServiceName}}", "{{ServiceName}} api"},
  {"escaped_backslash", "\\\\{{ServiceName}}", "\\api"},
  {"lone_braces", "a } b { c", "a } b { c"},
  // deliberate differences from the reference implementation
  {"section_empty_text_is_false", "{{#Empty}}x{{else}}none{{/Empty}}", "none", false},
  {"section_zero_is_false", "{{#Zero}}x{{else}}none{{/Zero}}", "none", false},
  {"numeric_segment", "{{Items.1}}", "beta", false},
  {"brace_after_tag", "{\"port\": {{ServicePort}}}", "{\"port\": 8080}", false},
};
// clang-format on

TEST(HandlebarsTest, RendersCases) {
  const Value data = context();
  // Some rows pin rules that are easy to break together. eq compares without converting, so 8080
  // and "8080" are unequal, while lt does convert, so 8080 is less than "9000". A block tag alone
  // on its line takes the whole line with it, so "a\n  {{#if Flag}}\n  x\n  {{/if}}\nb" becomes
  // "a\n  x\nb", whereas an output tag alone on a line keeps its indent and newline.
  for (const Case& c : kCases) {
    auto out = render(c.text, data);
    // A template that fails to render ends the test here, because the result has no text to
    // compare; a wrong text below is reported and the loop goes on. The error is read only when
    // the assertion fails, so it exists whenever it is streamed.
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().text();
    EXPECT_EQ(*out, c.expected) << c.name;
  }
}

// A compiled template must hold no state from one rendering to the next, since eight threads
// render this one at the same time with two different contexts. Leftover state could mix one
// context's address or items into another's output.
TEST(HandlebarsTest, CompiledTemplateRendersManyContexts) {
  auto t = Template::compile("{{#each Items}}{{this}}@{{../HostLanIp}} {{/each}}");
  ASSERT_TRUE(t.ok());
  Value a = context();
  Value b = context();
  b.set("HostLanIp", "10.0.0.7");
  // A shorter list as well as another address makes the two outputs differ in length and content,
  // so a mix-up shows.
  b.set("Items", Value::Array{"x"});
  std::vector<std::thread> threads;
  // Sized before any thread starts: each thread writes its own element, and growing the vector
  // meanwhile would move the strings under them.
  std::vector<std::string> outs(8);
  for (std::size_t i = 0; i < outs.size(); ++i) {
    // The index is captured by value because the loop changes it while threads run. Odd indexes
    // render b and even ones a, and the check after the joins uses the same split.
    threads.emplace_back([&, i] { outs[i] = t->render(i % 2 ? b : a).value(); });
  }
  // Joining first makes the writes visible to this thread before outs is read.
  for (auto& th : threads) th.join();
  for (std::size_t i = 0; i < outs.size(); ++i) {
    EXPECT_EQ(outs[i], i % 2 ? "x@10.0.0.7 " : "alpha@192.168.1.20 beta@192.168.1.20 gamma@192.168.1.20 ");
  }
}

// Syntax errors and rendering errors both arrive through render, with a line and column counted
// from 1. Columns count characters, not bytes: in the row with "é" on its second line, two spaces
// and one "é" put the tag at column 4, although it starts at the fifth byte. An unknown helper
// inside a subexpression is reported at the start of the enclosing tag, so {{#if (foo)}} gives
// column 1.
TEST(HandlebarsTest, ReportsErrors) {
  struct ErrorCase {
    const char* text;
    const char* error;
  };
  const ErrorCase cases[] = {
      // syntax
      {"{{ServiceName", "unclosed expression at line 1, column 1"},
      {"x {{{ServiceName}}", "unclosed expression at line 1, column 3"},
      {"a\n b {{#if Flag}}x", "unclosed block \"if\" at line 2, column 4"},
      {"{{#if Flag}}x{{else if Off}}y", "unclosed block \"if\" at line 1, column 1"},
      {"{{#if Flag}}x{{/each}}", "block \"if\" closed by \"each\" at line 1, column 14"},
      {"{{/if}}", "closing \"if\" without an open block at line 1, column 1"},
      {"{{else}}", "\"else\" outside a block at line 1, column 1"},
      {"{{#if Flag}}1{{else}}2{{else}}3{{/if}}", "second \"else\" in block \"if\" at line 1, column 23"},
      {"{{}}", "unexpected \"}\" in expression at line 1, column 3"},
      {"{{a}b}}", "unexpected \"}\" in expression at line 1, column 4"},
      {"{{Db.this}}", "invalid path \"Db.this\" at line 1, column 3"},
      {"{{Db.}}", "unexpected \"}\" in expression at line 1, column 6"},
      {"{{!-- open", "unclosed comment at line 1, column 1"},
      {"{{! open", "unclosed comment at line 1, column 1"},
      {"{{eq \"open}}", "unterminated string at line 1, column 6"},
      {"{{(eq a b}}", "unexpected \"}\" in expression at line 1, column 10"},
      {"{{{{raw}}}} x", "unclosed raw block \"raw\" at line 1, column 1"},
      {"{{{{raw}}}} x{{{{/other}}}}", "raw block \"raw\" closed by \"other\" at line 1, column 14"},
      {"{{#> layout}}x{{/layout}}", "partial blocks are not supported at line 1, column 1"},
      {"{{#*inline}}x{{/inline}}", "the inline decorator needs the partial name as a string at line 1, column 1"},
      {"{{#*other \"a\"}}x{{/other}}", "unknown decorator \"other\" at line 1, column 1"},
      {"{{eq a=1 b}}", "a positional argument follows a named one at line 1, column 10"},
      {"é\n  é{{ServiceName", "unclosed expression at line 2, column 4"},
      // rendering
      {"{{foo bar}}", "unknown helper \"foo\" at line 1, column 1"},
      {"{{#foo bar}}x{{/foo}}", "unknown helper \"foo\" at line 1, column 1"},
      {"{{#if (foo)}}x{{/if}}", "unknown helper \"foo\" at line 1, column 1"},
      {"{{#if}}x{{/if}}", "helper \"if\" takes 1 argument, got 0 at line 1, column 1"},
      {"{{#each}}{{/each}}", "helper \"each\" takes 1 argument, got 0 at line 1, column 1"},
      {"x{{eq ServiceName}}", "helper \"eq\" takes 2 arguments, got 1 at line 1, column 2"},
      {"{{and Flag}}", "helper \"and\" takes at least 2 arguments, got 1 at line 1, column 1"},
      {"{{#eq a b}}x{{/eq}}", "helper \"eq\" cannot open a block at line 1, column 1"},
      {"{{> nothing}}", "partial \"nothing\" not found at line 1, column 1"},
      {"{{#if Flag}}{{#*inline \"p\"}}x{{/inline}}{{/if}}{{> p}}", "partial \"p\" not found at line 1, column 48"},
      {"{{#*inline \"r\"}}{{> r}}{{/inline}}{{> r}}",
       "blocks and partials nested too deeply at line 1, column 17"},
  };
  const Value data = context();
  // Two rows show how far a partial reaches. One defined inside {{#if}} is unknown after {{/if}},
  // so the later call at column 48 fails. One that calls itself is stopped by the nesting limit,
  // and the error names the inner call at column 17, just after the 16 characters of the opening
  // inline tag.
  for (const auto& c : cases) {
    auto out = render(c.text, data);
    // The rendered text is streamed only when rendering unexpectedly succeeded, which is exactly
    // when there is a value to read.
    ASSERT_FALSE(out.ok()) << c.text << " rendered " << *out;
    EXPECT_EQ(out.error().text(), c.error) << c.text;
  }
}

// Input nested 200 deep must come back as an error, not exhaust the stack. The message field is
// compared because, unlike text(), it carries no position.
TEST(HandlebarsTest, DeepNestingFailsCleanly) {
  std::string subs = "{{not ";
  for (int i = 0; i < 200; ++i) subs += "(not ";
  // The parentheses balance and Flag exists, so depth is the one thing wrong with this expression.
  subs += "Flag" + std::string(200, ')') + "}}";
  auto out = render(subs, context());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message, "expressions nested too deeply");

  std::string blocks;
  // These blocks are never closed, yet the depth error is expected instead of an unclosed block,
  // so the limit has to apply while blocks are being opened.
  for (int i = 0; i < 200; ++i) blocks += "{{#if Flag}}";
  auto out2 = render(blocks, context());
  ASSERT_FALSE(out2.ok());
  EXPECT_EQ(out2.error().message, "blocks nested too deeply");
}

// Blocks that walk the whole data eight levels deep: the context's members to the eighth power.
std::string each_root_nested(std::string_view innermost) {
  // @root leads back to the top-level data whatever the current item is, so each level multiplies
  // the count again. With the 24 members of context(), eight levels come to 24^8, about 110
  // billion passes, far too many to finish without a limit.
  std::string t;
  for (int i = 0; i < 8; ++i) t += "{{#each @root}}";
  t += innermost;
  for (int i = 0; i < 8; ++i) t += "{{/each}}";
  return t;
}

// Each limit has to stop a rendering by itself: by output size, by steps taken or by an outside
// flag. Loops with an empty body and loops holding just a comment write nothing, so the step count
// is what ends them.
TEST(HandlebarsTest, LimitsBoundOutputWorkAndCancellation) {
  // Already set before rendering begins, so the result does not depend on timing. It is declared
  // ahead of the table because a row keeps a pointer to it.
  const std::atomic<bool> cancelled{true};
  struct Case {
    std::string name;
    std::string text;
    RenderLimits limits;
    std::string expected;  // the output, or the error's message
  };
  // The output limit is inclusive: two times "amd64" fills 10 bytes and passes, and one more
  // character fails, whether it follows tags or the text is entirely plain. The partial row allows
  // exactly 5 bytes, so counting its output once inside the partial and again in the caller would
  // fail.
  const Case cases[] = {
      {"output stops at the limit", each_root_nested("{{this}}"), {}, "rendered text exceeds 1048576 bytes"},
      {"work stops without output", each_root_nested(""), {}, "rendering takes more than 1000000 steps"},
      {"work stops in comments", each_root_nested("{{! nothing }}"), {}, "rendering takes more than 1000000 steps"},
      {"cancelled", each_root_nested(""), {.cancelled = &cancelled}, "rendering cancelled"},
      {"exactly the limit", "{{HostArch}}{{HostArch}}", {.max_output = 10}, "amd64amd64"},
      {"one byte over", "{{HostArch}}{{HostArch}}!", {.max_output = 10}, "rendered text exceeds 10 bytes"},
      {"plain text over", "amd64amd64!", {.max_output = 10}, "rendered text exceeds 10 bytes"},
      {"a partial counts once", "{{#*inline \"p\"}}{{HostArch}}{{/inline}}{{> p}}", {.max_output = 5}, "amd64"},
  };
  // Each row is copied because its limits carry a budget that rendering uses up, as the shared
  // case after the loop shows, and the table itself is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    // Created before render so that the growth read below covers the whole rendering.
    test::PeakMemory memory;
    auto out = render(c.text, context(), c.limits);
    // Output and error message share one expected column, so a row that succeeds when it should
    // fail shows the text it produced.
    EXPECT_EQ(out.ok() ? *out : out.error().message, c.expected);
    // 16 MiB leaves room above the default 1 MiB of output but fails if a rendering piles up data
    // before noticing its limit.
    EXPECT_LT(memory.growth(), 16u << 20);
  }
  // Renderings given the same limits share their work budget.
  RenderLimits shared{.steps = 5};
  // Five steps are enough for this template once. The first call draws them down in the shared
  // object, so the identical second call runs out and reports step_limit.
  EXPECT_TRUE(render("{{HostArch}}{{HostArch}}{{HostArch}}", context(), shared).ok());
  EXPECT_EQ(render("{{HostArch}}{{HostArch}}{{HostArch}}", context(), shared).error().kind, Error::Kind::step_limit);
}

// The wrapper adds the field's name to whatever the engine reports and turns it into a Template
// error, so a user can find the faulty setting among many.
TEST(HandlebarsTest, RenderTemplateField) {
  const Value data = context();
  // A value without expressions comes back as written, backslashes included.
  auto plain = render_template_field("C:\\srv\\{x}\\bin", data, "source");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "C:\\srv\\{x}\\bin");

  auto url = render_template_field("http://{{HostLanIp}}:{{ServicePort}}", data, "env.API_URL");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, "http://192.168.1.20:8080");

  // The seven characters of "--port=" put the unclosed tag at column 8. The position is relative
  // to the field's own text, not to the manifest it came from.
  auto failed = render_template_field("--port={{ServicePort", data, "args[2]");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), OrchestratorError::Kind::Template);
  EXPECT_EQ(failed.error().message(), "Failed to render args[2]: unclosed expression at line 1, column 8");
  EXPECT_EQ(failed.error().to_string(),
            "Template error: Failed to render args[2]: unclosed expression at line 1, column 8");

  // Unknown helpers are found while rendering, not while parsing, and have to come out in the same
  // form.
  auto helper = render_template_field("{{nope ServiceName}}", data, "runtime_config.apiUrl");
  ASSERT_FALSE(helper.ok());
  EXPECT_EQ(helper.error().message(),
            "Failed to render runtime_config.apiUrl: unknown helper \"nope\" at line 1, column 1");

  // Builds the same wording without rendering anything, so a caller with its own reason can report
  // it alike.
  EXPECT_EQ(render_failure_message("env.K", "boom"), "Failed to render env.K: boom");
}

TEST(HandlebarsTest, EscapeHtml) {
  // Quotes, backtick and equals sign are escaped along with the usual markup characters, so a
  // value cannot end an HTML attribute, even an unquoted one written with an equals sign.
  EXPECT_EQ(escape_html("&<>\"'`="), "&amp;&lt;&gt;&quot;&#x27;&#x60;&#x3D;");
  // Backslashes, slashes and non-ASCII letters stay as they are, which keeps Windows paths
  // readable in rendered settings.
  EXPECT_EQ(escape_html("C:\\a b/é~!"), "C:\\a b/é~!");
}

// Templates can reach HostTransientSecret, so the log helper reports how many arguments it got and
// none of their values.
TEST(HandlebarsTest, LogHelperNeverLogsValues) {
  // Has to exist before render, since it collects the records written while it is alive.
  logging::Capture capture;
  auto out = render("{{log \"secret\" HostTransientSecret ServicePort level=\"warn\"}}", context());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "orvanta::utils::handlebars");
  // The level stays debug although the template asks for "warn", so a template cannot raise its
  // own log output.
  EXPECT_EQ(records[0].level, spdlog::level::debug);
  // The count covers the text, the secret and the port; the named level argument is not included.
  EXPECT_EQ(records[0].message, "Template log helper called (values not shown) arguments=3");
  // Searches for the first group of the secret set in context(), so even a shortened value would
  // be noticed.
  EXPECT_FALSE(capture.mentions("3f2a9c1e"));
  EXPECT_FALSE(capture.mentions("8080"));

  // A faulty argument still fails the render.
  auto faulty = render("{{log (nope HostTransientSecret)}}", context());
  // Arguments are evaluated although their values are not logged, so a bad helper call inside
  // {{log}} is still an error.
  ASSERT_FALSE(faulty.ok());
  EXPECT_EQ(faulty.error().message, "unknown helper \"nope\"");
}

TEST(HandlebarsTest, ValueObjectKeepsOrderAndReplaces) {
  Value v = Value::object();
  v.set("b", 1);
  v.set("a", 2);
  // Setting an existing key changes its value in place: the size stays 2 and "b" remains first, so
  // replacing a value does not change the order {{#each}} follows.
  v.set("b", "x");
  ASSERT_EQ(v.as_object().size(), 2u);
  EXPECT_EQ(v.as_object()[0].first, "b");
  EXPECT_EQ(*v.find("b"), Value("x"));
  // A missing key gives a null pointer, so callers can tell it from a member that holds a null
  // value.
  EXPECT_EQ(v.find("c"), nullptr);
  // 2^63 is one more than the largest signed 64-bit integer. Storing it as Int would turn it
  // negative, so it becomes a Double, while smaller unsigned types such as the port below stay
  // Int.
  EXPECT_EQ(Value(std::uint64_t{1} << 63).type(), Value::Type::Double);
  EXPECT_EQ(Value(std::uint16_t{8080}).as_int(), 8080);
}

// ---------------------------------------------------------------------------------------------
// The same table rendered by the reference implementation (Handlebars for Node.js), when its
// package has been installed next to the oracle script.

std::string to_json(const Value& v) {
  // Writes the value as JSON text by recursing through arrays and objects. Object members go out
  // in stored order, whereas a default nlohmann::json object would sort them by key; the reference
  // then walks them in the same order as the local renderer.
  switch (v.type()) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return v.as_bool() ? "true" : "false";
    case Value::Type::Int: return std::to_string(v.as_int());
    // The library's number format is used because std::to_string would fix a double at six
    // decimals, making 1.5 into 1.500000.
    case Value::Type::Double: return nlohmann::json(v.as_double()).dump();
    // dump() adds the quotes and escapes backslashes and quotes, which the paths and the Html
    // value contain.
    case Value::Type::String: return nlohmann::json(v.as_string()).dump();
    case Value::Type::Array: {
      std::string s = "[";
      for (const auto& item : v.as_array()) {
        // A length above 1 means something already follows the opening bracket, so the comma goes
        // between items and an empty array stays "[]".
        if (s.size() > 1) s += ',';
        s += to_json(item);
      }
      return s + "]";
    }
    case Value::Type::Object: {
      std::string s = "{";
      for (const auto& [k, item] : v.as_object()) {
        if (s.size() > 1) s += ',';
        s += nlohmann::json(k).dump();
        s += ':';
        s += to_json(item);
      }
      return s + "}";
    }
  }
  // The switch returns for each type it lists; this gives the function a result on the remaining
  // path.
  return "null";
}

TEST(HandlebarsTest, MatchesReferenceImplementation) {
  // The oracle directory is found relative to the test data path set at build time, so the test
  // does not depend on the working directory.
  const fs::path oracle = fs::path(ORVANTA_TEST_DATA).parent_path() / "utils" / "handlebars_oracle";
  if (!fs::exists(oracle / "node_modules" / "handlebars")) {
    GTEST_SKIP() << "reference renderer not installed (npm ci in " << oracle << ")";
  }
  // Looks for a working Node.js separately from the package, since node_modules can be present on
  // a machine without it.
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node not found";

  // Holds the chosen rows in the order their templates are sent. Results come back as a plain
  // array, so position is the sole link between an output and its row.
  std::vector<const Case*> cases;
  std::string templates = "[";
  for (const Case& c : kCases) {
    if (!c.oracle) continue;
    // Tested before the row is added below: the list is still empty for the first template, which
    // therefore gets no leading comma.
    if (!cases.empty()) templates += ',';
    templates += nlohmann::json(c.text).dump();
    cases.push_back(&c);
  }
  templates += "]";
  // The process id keeps test processes running at the same time from overwriting each other's
  // input and output.
  const fs::path dir = fs::temp_directory_path() / ("orvanta_handlebars_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    // The inner scope closes the stream, and so flushes the JSON to disk, before node is started
    // to read it.
    std::ofstream in(dir / "input.json");
    in << "{\"context\":" << to_json(context()) << ",\"templates\":" << templates << "}";
  }
  // The shell does the redirection into output.json, and the single quotes keep a path with spaces
  // as one argument.
  const std::string command =
      "node '" + (oracle / "render.js").string() + "' '" + (dir / "input.json").string() + "' > '" +
      (dir / "output.json").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream out_file(dir / "output.json");
  // The whole file is parsed into memory here, so the directory can be removed before the results
  // are compared.
  nlohmann::json results = nlohmann::json::parse(out_file);
  fs::remove_all(dir);

  // Checked before indexing, because a missing result would shift every later pair or read past
  // the end.
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& r = results[i];
    // An entry without "output" means the reference did not render that template; the dump shows
    // what it returned instead.
    ASSERT_TRUE(r.contains("output")) << cases[i]->name << ": " << r.dump();
    // The expected text is the one RendersCases uses, so a mismatch here means the table, not the
    // local renderer, disagrees with the reference.
    EXPECT_EQ(r["output"].get<std::string>(), cases[i]->expected) << cases[i]->name;
  }
}

}  // namespace
}  // namespace orvanta::handlebars
