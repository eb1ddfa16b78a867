// The coach's texts and replies: variables, the messages of a case, the judge and optimizer
// texts (against fixture files written by hand, compared byte for byte), the reply search and
// the acceptance rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/base/json_util.h"
#include "core/coach/coach_prompts.h"
#include "core/coach/coach_replies.h"
#include "core/coach/coach_variables.h"

namespace kivotra::coach {
namespace {

// A fixture's bytes. The files end without a line feed, as the texts do.
std::string fixture(const std::string& name) {
  // The path starts at the source directory given by the build, so the working directory does not
  // matter. Binary mode stops line ends from being translated, which would break an exact
  // comparison on some platforms.
  std::ifstream file(std::filesystem::path(KIVOTRA_SOURCE_DIR) / "tests/core/fixtures/coach" / name,
                     std::ios::binary);
  // A non-fatal check, since the fatal ASSERT macros cannot be used in a function that returns a
  // value. If the file is missing, its name is reported and the caller goes on to compare with an
  // empty text.
  EXPECT_TRUE(file) << name;
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

CaseMessage message(const char* role, const char* content, Json variable = nullptr) {
  CaseMessage m;
  m.role = role;
  m.content = content;
  // Null means that no map was given and leaves the member at its default. An empty object would
  // count as a map.
  if (!variable.is_null()) m.variable = std::move(variable);
  return m;
}

// Reduces messages to role and text so that a whole list can be compared at once. Content is
// optional, and the marker keeps an absent content apart from an empty one.
std::vector<std::pair<std::string, std::string>> pairs(
    const std::vector<model::ChatMessage>& messages) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const model::ChatMessage& m : messages)
    out.emplace_back(m.role, m.content.value_or("<null>"));
  return out;
}

TEST(CoachVariables, FillVariablesAppliesTheMapInOrder) {
  struct Case {
    const char* text;
    VariableMap variables;
    const char* filled;
  };
  // Names are matched exactly: case matters, and characters with a meaning in regular expressions
  // stand for themselves, so "a." does not match {{ab}}. White space inside the braces is skipped,
  // line breaks and tabs included. Placeholders without a variable stay in the text.
  const Case cases[] = {
      // Text put in by one variable is filled by the ones after it, not by those before.
      {"{{city}}", {{"city", "{{text}}"}, {"text", "T"}}, "T"},
      {"{{city}}", {{"text", "T"}, {"city", "{{text}}"}}, "{{text}}"},
      {"{{ city }}/{{city}}/{{\n\tcity  }}", {{"city", "北京"}}, "北京/北京/北京"},
      {"{{City}} {{country}}", {{"city", "x"}}, "{{City}} {{country}}"},
      {"{{a.b}} {{f(x)}} {{a+b}}", {{"a.b", "1"}, {"f(x)", "2"}, {"a+b", "3"}}, "1 2 3"},
      {"{{ab}}", {{"a.", "no"}}, "{{ab}}"},
      // Values are taken literally, and "{{{x}}}" holds the placeholder one brace in.
      {"{{x}}", {{"x", "$& $1 $$"}}, "$& $1 $$"},
      {"{{{x}}}", {{"x", "v"}}, "{v}"},
      {"{{x}", {{"x", "v"}}, "{{x}"},
      // A name that begins with white space is still matched after the space before it.
      {"{{  lead}}", {{" lead", "v"}}, "v"},
      {"", {{"x", "v"}}, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fillVariables(c.text, c.variables), c.filled) << c.text;
}

TEST(CoachVariables, ListVariablesGivesTrimmedNamesInOrder) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
  };
  // Repeated names are listed again, so callers that want distinct names must remove duplicates
  // themselves. Blank names, unclosed placeholders and names with a brace inside, such as {{a{b}},
  // are passed over.
  const Case cases[] = {
      {"{{a}} {{ b }} {{a}}", {"a", "b", "a"}},
      {"{{}} {{  }} {{x}", {}},
      {"{{{x}}} {{a{b}} {{c}}", {"x", "c"}},
      {"{{城市}}和{{ 日期\n}}", {"城市", "日期"}},
      {"{{a.b(c)}}", {"a.b(c)"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(listVariables(c.text), c.names) << c.text;
}

TEST(CoachVariables, MergeKeepsTheFirstPlaceAndTheLastValue) {
  TestCase testCase;
  // The variable "city" occurs in both user messages: it keeps its place before "day" but takes
  // the later value. The order matters because variables are filled in one after the other. The
  // assistant message between them has no map and adds nothing.
  testCase.messages = {message("user", "", Json::parse(R"({"city": "上海", "day": "今天"})")),
                       message("assistant", ""),
                       message("user", "", Json::parse(R"({"lang": "zh", "city": "北京"})"))};
  // The parentheses are needed because the macro would otherwise split the braced list at its
  // commas.
  EXPECT_EQ(mergeCaseVariables(testCase),
            (VariableMap{{"city", "北京"}, {"day", "今天"}, {"lang", "zh"}}));
}

TEST(CoachVariables, TheLastAssistantMessageIsTheReference) {
  struct Case {
    const char* name;
    std::vector<CaseMessage> messages;
    std::vector<std::pair<std::string, std::string>> sent;
    const char* input;
    const char* reference;
  };
  // The reference is taken out of the sent messages wherever it stands. In the second row A1 is
  // followed by U2, so two user messages end up next to each other; in the first row A1 is an
  // earlier answer and is sent. The input joins the user texts with line feeds, and a case without
  // an assistant message has an empty reference.
  const Case cases[] = {
      {"U1 A1 U2 A2",
       {message("user", "U1"), message("assistant", "A1"), message("user", "U2"),
        message("assistant", "A2")},
       {{"system", "P"}, {"user", "U1"}, {"assistant", "A1"}, {"user", "U2"}},
       "U1\nU2",
       "A2"},
      {"U1 A1 U2",
       {message("user", "U1"), message("assistant", "A1"), message("user", "U2")},
       {{"system", "P"}, {"user", "U1"}, {"user", "U2"}},
       "U1\nU2",
       "A1"},
      {"no assistant", {message("user", "U1")}, {{"system", "P"}, {"user", "U1"}}, "U1", ""},
  };
  for (const Case& c : cases) {
    TestCase testCase;
    testCase.messages = c.messages;
    CaseMessages built = buildCaseMessages(testCase, "P");
    EXPECT_EQ(pairs(built.messages), c.sent) << c.name;
    EXPECT_EQ(built.input, c.input) << c.name;
    EXPECT_EQ(built.reference, c.reference) << c.name;
  }
}

TEST(CoachVariables, TheCasesVariablesFillThePromptAndEveryMessage) {
  TestCase testCase;
  // The map sits on the user message, yet it also fills the assistant text. The unknown
  // placeholder must survive, as there is no value for it.
  testCase.messages = {message("user", "{{city}}天气？", Json::parse(R"({"city": "北京"})")),
                       message("assistant", "{{city}}晴 {{unknown}}")};
  CaseMessages built = buildCaseMessages(testCase, "");
  EXPECT_EQ(pairs(built.messages), (std::vector<std::pair<std::string, std::string>>{
                                       {"system", ""}, {"user", "北京天气？"}}))
      << "an empty prompt is still sent as the system message";
  EXPECT_EQ(built.input, "北京天气？");
  EXPECT_EQ(built.reference, "北京晴 {{unknown}}");
  // The system prompt is filled from the same merged map as the messages.
  EXPECT_EQ(pairs(buildCaseMessages(testCase, "你在{{ city }}").messages)[0].second, "你在北京");
}

// Sets the members that the judge texts in these tests vary; the others keep their defaults.
OptimizationTask judgeTask(const char* type, const char* criteria, const char* knowledge,
                           double target) {
  OptimizationTask task;
  task.evaluationType = type;
  task.evaluationCriteria = criteria;
  task.externalKnowledge = knowledge;
  task.targetAccuracy = target;
  return task;
}

// Status, duration and error keep their defaults, so the prompt tests depend on the members listed
// here.
CaseEvaluation evaluation(const char* caseId, const char* modelId, const char* input,
                          const char* expected, const char* output, double score, bool passed,
                          const char* reason) {
  CaseEvaluation e;
  e.caseId = caseId;
  e.modelId = modelId;
  e.input = input;
  e.expectedOutput = expected;
  e.output = output;
  e.score = score;
  e.passed = passed;
  e.reason = reason;
  return e;
}

TEST(CoachPrompts, TheJudgeTextIsWordForWord) {
  // Criteria, knowledge and reference are empty here, which covers the text for absent parts. The
  // answer itself contains "{target}" and a line break, so the comparison also covers answer text
  // that looks like a slot to be filled.
  EXPECT_EQ(buildJudgePrompt(judgeTask("objective", "", "", 0.8),
                             evaluation("c", "m", "北京今天天气如何？\n顺便说说明天", "",
                                        "晴，{target} 不变\n明天有雨", 0, false, "")),
            fixture("judge_objective.txt"));
  // A subjective judge never sees the reference answer; the pass mark rounds its half up.
  EXPECT_EQ(
      buildJudgePrompt(judgeTask("subjective", "语气友好。", "北京在华北。", 0.125),
                       evaluation("c", "m", "你好", "参考答案不应出现", "你好呀", 0, false, "")),
      fixture("judge_subjective.txt"));
}

TEST(CoachPrompts, TheOptimizerTextIsWordForWord) {
  OptimizationTask task = judgeTask("objective", "", "领域：天气", 0.8);
  task.exampleCount = 2;
  std::string prompt = "你是{{city}}的天气助手。\n回答要简短。";
  // Both cases have a failed and a passed evaluation, and the two passed ones share the score 0.9.
  // The last has an empty output and the score 0.0625, an exact tie when rounded to three
  // decimals.
  std::vector<CaseEvaluation> round = {
      evaluation("c1", "m1", "问1", "答1", "回1", 0.3, false, "太短"),
      evaluation("c1", "m2", "问1", "答1", "回2", 0.9, true, "好"),
      evaluation("c2", "m1", "问2", "", "回3", 0.9, true, "好"),
      evaluation("c2", "m2", "问2", "", "", 0.0625, false, "本条用例执行或评估失败。"),
  };
  std::vector<PromptVersion> history = {{0, 0.5, "P0"}, {1, 0.0625, prompt}};
  EXPECT_EQ(buildOptimizerPrompt(task, prompt, round, history), fixture("optimizer.txt"));
}

// The section between `heading` and the next heading (or the closing requirements).
std::string section(const std::string& text, const std::string& heading) {
  // The line feed is part of the search, so a heading that merely begins with the same words does
  // not match.
  std::size_t start = text.find(heading + "\n");
  // The marker cannot be confused with a section that is present and holds its own text for an
  // empty list.
  if (start == std::string::npos) return "<missing>";
  start += heading.size() + 1;
  // A failed search gives npos, the largest value, so the minimum picks whichever end exists. If
  // neither does, substr runs to the end of the text.
  std::size_t end = std::min(text.find("\n\n## ", start), text.find("\n\n要求：", start));
  return text.substr(start, end - start);
}

TEST(CoachPrompts, ExamplesAreTheBestScoresWithTiesInRoundOrder) {
  OptimizationTask task;
  std::vector<CaseEvaluation> round = {
      evaluation("c1", "m", "", "", "", 0.3, false, ""),
      evaluation("c2", "m", "", "", "", 0.9, true, ""),
      evaluation("c3", "m", "", "", "", 0.9, true, ""),
      evaluation("c4", "m", "", "", "", 0.5, false, ""),
  };
  // The count appears in the heading, so the lambda has to set it on the task and look for the
  // same number. When the section has no example headings, its text is returned instead, which
  // lets the count 0 be checked the same way.
  auto exampleIds = [&](std::int64_t count) {
    task.exampleCount = count;
    std::string examples = section(buildOptimizerPrompt(task, "P", round, {}),
                                   "## 高分示例（最多 " + std::to_string(count) + " 条）");
    std::vector<std::string> ids;
    // Takes two characters after the heading mark, so the case ids in this test must be exactly
    // two characters long.
    for (std::size_t at = examples.find("### 用例 "); at != std::string::npos;
         at = examples.find("### 用例 ", at + 1))
      ids.push_back(examples.substr(at + std::string("### 用例 ").size(), 2));
    return ids.empty() ? std::vector<std::string>{examples} : ids;
  };
  // c2 and c3 tie at 0.9 and keep their order from the round, so the ordering must be stable.
  EXPECT_EQ(exampleIds(2), (std::vector<std::string>{"c2", "c3"}));
  // A count above the number of evaluations gives all four, from 0.9 down to 0.3. Failed
  // evaluations can be examples too.
  EXPECT_EQ(exampleIds(9), (std::vector<std::string>{"c2", "c3", "c4", "c1"}));
  EXPECT_EQ(exampleIds(0), (std::vector<std::string>{"(未选择示例)"}));
  EXPECT_EQ(section(buildOptimizerPrompt(task, "P", {}, {}), "## 未通过用例"), "(无)");
  EXPECT_EQ(section(buildOptimizerPrompt(task, "P", {}, {}), "## 历史版本"), "(无)");
}

TEST(CoachPrompts, TheOptimizerSeesAnswersCutTheJudgeSeesThemWhole) {
  // One character more than the limit. Each takes three bytes in UTF-8, so the answer has 12003
  // bytes, of which 12000 may remain. A limit counted in bytes would cut far earlier and fail.
  std::string longAnswer;
  for (int i = 0; i < 4001; ++i)
    longAnswer += "字";
  CaseEvaluation e = evaluation("c", "m", "", "", longAnswer.c_str(), 0, false, "");
  OptimizationTask task;
  // The failed section is isolated first, because the same answer may also appear among the
  // examples.
  std::string failed = section(buildOptimizerPrompt(task, "P", {e}, {}), "## 未通过用例");
  std::string answerLine = failed.substr(failed.find("回答："));
  answerLine = answerLine.substr(0, answerLine.find('\n'));
  // Equality shows that nothing, such as an ellipsis, is added after the cut.
  EXPECT_EQ(answerLine, "回答：" + longAnswer.substr(0, 4000 * 3));
  EXPECT_NE(buildJudgePrompt(task, e).find(longAnswer), std::string::npos);
}

TEST(CoachPrompts, FixedDecimalsRoundAsTheWebPlatformDoes) {
  struct Case {
    double value;
    int digits;
    const char* text;
  };
  // Exact ties round away from zero: 0.0625 gives 0.063 and 0.125 gives 0.13, where rounding to
  // even would give 0.062 and 0.12. 1.0005 is stored slightly below the tie and so gives 1.000.
  // Negative zero loses its sign, but a small negative number that rounds to zero keeps it, as
  // with toFixed in JavaScript.
  const Case cases[] = {
      {0.8, 2, "0.80"},     {0.0625, 3, "0.063"},  {0.125, 2, "0.13"}, {2.0 / 3.0, 3, "0.667"},
      {1, 3, "1.000"},      {0, 3, "0.000"},       {-0.0, 2, "0.00"},  {0.8125, 3, "0.813"},
      {1.0005, 3, "1.000"}, {-0.0001, 2, "-0.00"}, {12, 0, "12"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fixedDecimals(c.value, c.digits), c.text) << c.value;
}

TEST(CoachReplies, TheSchemasAndTheirFormat) {
  // Compared as text, so the order of members is fixed as well. The schema asks for "passed" and a
  // score from 0 to 1, but the reader does not rely on that: it accepts a reply without "passed"
  // and clamps the score itself.
  EXPECT_EQ(
      base::dumpJson(jsonSchemaFormat(kJudgeSchemaName, judgeSchema())),
      R"({"response_format":{"type":"json_schema","json_schema":{"name":"prompt_case_evaluation","strict":true,)"
      R"("schema":{"type":"object","additionalProperties":false,"required":["score","passed","reason"],)"
      R"("properties":{"score":{"type":"number","minimum":0,"maximum":1},"passed":{"type":"boolean"},)"
      R"("reason":{"type":"string"}}}}}})");
  EXPECT_EQ(
      base::dumpJson(optimizerSchema()),
      R"({"type":"object","additionalProperties":false,"required":["analysis","improvedPrompt"],)"
      R"("properties":{"analysis":{"type":"string"},"improvedPrompt":{"type":"string"}}})");
}

TEST(CoachReplies, TheJsonObjectOfAReply) {
  struct Case {
    const char* reply;
    const char* object;  // nullptr: none
  };
  // A closed fenced block wins over objects after it, and its tag may be in capitals. Without one,
  // the results fit a single slice from the first "{" to the last "}". That slice gives the inner
  // object of an array, but it is no valid JSON when the prose before the object holds braces, as
  // in the {score} row. A fenced array and a trailing comma give nothing.
  const Case cases[] = {
      {"好的，结果如下：\n```json\n{\"score\": 1}\n```\n以上。", R"({"score":1})"},
      {"```JSON {\"a\": 1}``` and {\"b\": 2}", R"({"a":1})"},
      {"```\n{\"a\": [1, {\"b\": 2}]}\n```", R"({"a":[1,{"b":2}]})"},
      {"结果：{\"score\": 0.5, \"reason\": \"ok\"} 完毕", R"({"score":0.5,"reason":"ok"})"},
      {"按 {score} 输出：{\"score\": 1}", nullptr},
      {"no object here", nullptr},
      {"} before {", nullptr},
      {"[{\"a\": 1}]", R"({"a":1})"},
      {"```json\n[1, 2]\n```", nullptr},
      {"```json\n{\"a\": 1}", R"({"a":1})"},
      {"{\"a\": 1,}", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<Json> found = extractJsonObject(c.reply);
    if (c.object == nullptr)
      EXPECT_FALSE(found) << c.reply;
    else
      EXPECT_EQ(found ? base::dumpJson(*found) : "<none>", c.object) << c.reply;
  }
}

TEST(CoachReplies, TheJudgesReply) {
  struct Case {
    const char* reply;
    double score;  // -1: rejected
    const char* reason;
  };
  // Scores outside the range are clamped, not rejected: 1.4 gives 1 and -0.2 gives 0. A missing
  // reason, a reason that is a number or a score given as a string rejects the whole reply.
  const Case cases[] = {
      {R"({"score": 1.4, "passed": false, "reason": "好"})", 1, "好"},
      {R"({"score": -0.2, "reason": "差"})", 0, "差"},
      {R"({"score": 0.5, "passed": true})", -1, ""},
      {R"({"score": "0.5", "reason": "r"})", -1, ""},
      {R"({"score": 0.5, "reason": 3})", -1, ""},
      {"这个回答很好，给满分。", -1, ""},
  };
  for (const Case& c : cases) {
    auto read = readJudgeReply(c.reply);
    // -1 can serve as the mark for a rejection because an accepted score is never below 0.
    if (c.score < 0) {
      // The fatal check ends the test here if the reply was accepted; std::get would throw on the
      // wrong alternative.
      ASSERT_TRUE(std::holds_alternative<std::string>(read)) << c.reply;
      EXPECT_EQ(std::get<std::string>(read), "评估模型返回的 JSON 无效");
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<JudgeVerdict>(read)) << c.reply;
    EXPECT_EQ(std::get<JudgeVerdict>(read).score, c.score) << c.reply;
    EXPECT_EQ(std::get<JudgeVerdict>(read).reason, c.reason) << c.reply;
  }
}

TEST(CoachReplies, TheOptimizersReplyAndItsCandidate) {
  struct Case {
    const char* prompt;
    const char* reply;
    const char* rejection;  // nullptr: accepted
    const char* candidate;
    const char* analysis;
  };
  // A candidate must keep the variables of the prompt. Lost ones are named once, in prompt order
  // and without inner spaces, so a prompt that uses {{a}} twice reports it once. Spacing does not
  // matter, so {{ city }} keeps {{city}}, and a new variable such as {{role}} is allowed. The
  // candidate is trimmed first, so one of white space alone counts as missing. An analysis that is
  // no string becomes empty and does not reject the reply.
  const Case cases[] = {
      {"{{a}} {{b}} {{a}}", R"({"analysis": "x", "improvedPrompt": "只有 {{b}}"})",
       "候选提示词丢失变量：{{a}}", "", ""},
      {"{{a}} {{ b }} {{c}}", R"({"improvedPrompt": "{{c}}"})", "候选提示词丢失变量：{{a}}、{{b}}",
       "", ""},
      {"P", "我觉得应该更礼貌一些。", "优化模型返回的 JSON 无效。", "", ""},
      {"P", R"({"analysis": "a", "improvedPrompt": " \n\t "})", "优化模型没有返回候选提示词。", "",
       ""},
      {"P", R"({"analysis": "a", "improvedPrompt": 5})", "优化模型没有返回候选提示词。", "", ""},
      {"你是{{city}}助手",
       "```json\n{\"analysis\": \"补充\", \"improvedPrompt\": \"  你是{{ city }}的{{role}}\\n  "
       "\"}\n```",
       nullptr, "你是{{ city }}的{{role}}", "补充"},
      {"P", R"({"analysis": ["a"], "improvedPrompt": "Q"})", nullptr, "Q", ""},
  };
  for (const Case& c : cases) {
    auto read = readOptimizerReply(c.reply, c.prompt);
    // The reader returns either the text of the rejection or a proposal, so the alternative held
    // is checked before it is read.
    if (c.rejection) {
      ASSERT_TRUE(std::holds_alternative<std::string>(read)) << c.reply;
      EXPECT_EQ(std::get<std::string>(read), c.rejection) << c.reply;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<OptimizerProposal>(read)) << c.reply;
    EXPECT_EQ(std::get<OptimizerProposal>(read).improvedPrompt, c.candidate);
    EXPECT_EQ(std::get<OptimizerProposal>(read).analysis, c.analysis);
  }
}

}  // namespace
}  // namespace kivotra::coach
