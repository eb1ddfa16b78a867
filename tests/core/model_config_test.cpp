// ModelConfig: defaults of a new record, normalisation of stored records, and patches.
#include "core/model/model_config.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/json_util.h"

namespace kivotra::model {
namespace {

// Dereferences the parse result without a check, so the texts given to it must be valid JSON.
Json parse(const char* text) {
  return *base::parseJson(text);
}

// A record created by the program starts with streamUsage on, unlike a stored record that lacks
// the member. The comparison is on text, so it also fixes the order in which members are written.
TEST(ModelConfig, NewRecordDefaults) {
  ModelConfig config;
  EXPECT_EQ(base::dumpJson(modelConfigToJson(config)),
            R"({"id":"","name":"","icon":"🤖","provider":"openai","baseUrl":"","apiKey":"",)"
            R"("model":"","color":"#7c6ff7","enabled":true,"temperature":0.7,"maxTokens":2048,)"
            R"("systemPrompt":"","extraBody":"","useProxy":false,"streamUsage":true})");
}

// Both JSON members are raw text: `stored` is parsed first, while `expected` must match the
// written form character for character, including member order.
struct FromJsonCase {
  const char* name;
  const char* stored;
  const char* expected;  // modelConfigToJson of what was read
};
void PrintTo(const FromJsonCase& c, std::ostream* os) {
  *os << c.name;
}

class ModelConfigFromJsonCases : public ::testing::TestWithParam<FromJsonCase> {};

// Reads the record and writes it back, so a default that was filled in while reading shows up in
// the text.
TEST_P(ModelConfigFromJsonCases, Normalises) {
  ModelConfig config = modelConfigFromJson(parse(GetParam().stored));
  EXPECT_EQ(base::dumpJson(modelConfigToJson(config)), GetParam().expected);
}

// A member of a wrong type is treated like a missing one and does not spoil its neighbours; a
// record that is no object gives all the defaults instead of an error. Unknown members move behind
// the known ones but keep their own order: "later" stands before "id" in the stored text and after
// "streamUsage" in the written one.
INSTANTIATE_TEST_SUITE_P(
    ModelConfig, ModelConfigFromJsonCases,
    ::testing::Values(
        // A record of an earlier version: no systemPrompt, extraBody, useProxy or streamUsage
        // (which then reads as off: endpoints of that time may refuse stream_options).
        FromJsonCase{
            "OlderRecord",
            R"({"id":"a","name":"GPT","icon":"x","provider":"custom","baseUrl":"http://h/",)"
            R"("apiKey":"k","model":"m","color":"#000000","enabled":false,"temperature":1,)"
            R"("maxTokens":512})",
            R"({"id":"a","name":"GPT","icon":"x","provider":"custom","baseUrl":"http://h/",)"
            R"("apiKey":"k","model":"m","color":"#000000","enabled":false,"temperature":1,)"
            R"("maxTokens":512,"systemPrompt":"","extraBody":"","useProxy":false,"streamUsage":false})"},
        FromJsonCase{
            "WrongTypesTakeDefaults",
            R"({"id":7,"name":null,"enabled":"yes","temperature":"0.2","maxTokens":[1]})",
            R"({"id":"","name":"","icon":"🤖","provider":"openai","baseUrl":"","apiKey":"",)"
            R"("model":"","color":"#7c6ff7","enabled":true,"temperature":0.7,)"
            R"("maxTokens":2048,"systemPrompt":"","extraBody":"","useProxy":false,"streamUsage":false})"},
        // Numbers are not clamped: the editor's ranges are the editor's business.
        FromJsonCase{"NumbersKeptAsGiven", R"({"id":"b","temperature":5.5,"maxTokens":100000})",
                     R"({"id":"b","name":"","icon":"🤖","provider":"openai","baseUrl":"",)"
                     R"("apiKey":"","model":"","color":"#7c6ff7","enabled":true,)"
                     R"("temperature":5.5,"maxTokens":100000,"systemPrompt":"","extraBody":"",)"
                     R"("useProxy":false,"streamUsage":false})"},
        FromJsonCase{"UnknownMembersKeptAfterKnownOnes",
                     R"({"later":{"x":[1]},"id":"c","extra":1,"useProxy":true})",
                     R"({"id":"c","name":"","icon":"🤖","provider":"openai","baseUrl":"",)"
                     R"("apiKey":"","model":"","color":"#7c6ff7","enabled":true,)"
                     R"("temperature":0.7,"maxTokens":2048,"systemPrompt":"","extraBody":"",)"
                     R"("useProxy":true,"streamUsage":false,"later":{"x":[1]},"extra":1})"},
        FromJsonCase{"NotAnObject", "[1,2]",
                     R"({"id":"","name":"","icon":"🤖","provider":"openai","baseUrl":"",)"
                     R"("apiKey":"","model":"","color":"#7c6ff7","enabled":true,)"
                     R"("temperature":0.7,"maxTokens":2048,"systemPrompt":"","extraBody":"",)"
                     R"("useProxy":false,"streamUsage":false})"}),
    [](const auto& info) { return std::string(info.param.name); });

// All known members are given here, so no default can hide a lost value. The unknown "z" checks
// that a null member survives and is not taken for an absent one.
TEST(ModelConfig, RoundTripIsExact) {
  Json stored = parse(
      R"({"id":"x","name":"n","icon":"i","provider":"anthropic","baseUrl":"u","apiKey":"k",)"
      R"("model":"m","color":"#123456","enabled":false,"temperature":0.1,"maxTokens":256,)"
      R"("systemPrompt":"s","extraBody":"{\"a\":1}","useProxy":true,"streamUsage":true,"z":null})");
  EXPECT_EQ(modelConfigToJson(modelConfigFromJson(stored)), stored);
}

// The comparison is exact and case-sensitive: "Anthropic" and the empty string both fall to the
// other format.
TEST(ModelConfig, FormatIsAnthropicOnlyForExactlyAnthropic) {
  const std::pair<const char*, bool> cases[] = {
      {"anthropic", true}, {"openai", false}, {"custom", false}, {"Anthropic", false}, {"", false}};
  for (auto [provider, anthropic] : cases) {
    ModelConfig config;
    config.provider = provider;
    EXPECT_EQ(usesAnthropicFormat(config), anthropic) << provider;
  }
}

// No API key is set in these cases, so a record without one still counts as complete.
TEST(ModelConfig, CompleteForSavingNeedsNameUrlAndModel) {
  struct Case {
    const char *name, *baseUrl, *model;
    bool complete;
  };
  // Surrounding white space does not matter as long as something remains: " n " is a name, while
  // two spaces are no URL. The escaped bytes are U+3000 in UTF-8, which a trim limited to ASCII
  // would leave standing as a model name.
  const Case cases[] = {
      {"n", "u", "m", true},   {" n ", "\tu", "m\n", true},       {"", "u", "m", false},
      {"n", "  ", "m", false}, {"n", "u", "\xE3\x80\x80", false},  // an ideographic space is still
                                                                   // space
  };
  for (const Case& c : cases) {
    ModelConfig config;
    config.name = c.name;
    config.baseUrl = c.baseUrl;
    config.model = c.model;
    EXPECT_EQ(isCompleteForSaving(config), c.complete)
        << c.name << "|" << c.baseUrl << "|" << c.model;
  }
}

// The patch mixes a protected member, valid ones, one of a wrong type and an unknown one. The
// model, which it does not mention, must come through unchanged.
TEST(ModelConfig, PatchReplacesGivenFieldsOnly) {
  ModelConfig config =
      modelConfigFromJson(parse(R"({"id":"keep","name":"old","model":"m","u":1})"));
  ModelConfigPatch patch = modelConfigPatchFromJson(
      parse(R"({"id":"other","name":"new","temperature":0,"enabled":"no","v":2})"));
  ModelConfig patched = applyModelConfigPatch(config, patch);
  EXPECT_EQ(patched.id, "keep");  // identity is not a patchable field
  EXPECT_EQ(patched.name, "new");
  // Zero is a given value, not a missing one, and the integer 0 is accepted for a fractional
  // field.
  EXPECT_EQ(patched.temperature, 0.0);
  EXPECT_TRUE(patched.enabled);  // a wrong type is ignored
  EXPECT_EQ(patched.model, "m");
  // Unknown members of the patch are added to those of the record, so "u" stays and "v" follows
  // it.
  EXPECT_EQ(base::dumpJson(patched.extra), R"({"u":1,"v":2})");
}

}  // namespace
}  // namespace kivotra::model
