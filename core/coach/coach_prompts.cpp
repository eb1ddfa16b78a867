#include "core/coach/coach_prompts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/base/utf16.h"
#include "core/base/web_json.h"

namespace kivotra::coach {
namespace {

// What the optimizer is shown of one answer, in characters as the page counts them.
constexpr std::size_t kAnswerCut = 4000;

// Lines joined by line feeds, none after the last.
class Lines {
 public:
  Lines& operator<<(std::string_view line) {
    if (!first_) text_ += '\n';
    first_ = false;
    text_ += line;
    return *this;
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
  bool first_ = true;
};

std::string orNone(const std::string& text, std::string_view none) {
  return text.empty() ? std::string(none) : text;
}

std::string referenceSection(const OptimizationTask& task, const CaseEvaluation& evaluation) {
  if (task.evaluationType == "objective")
    return "## 参考答案\n" + orNone(evaluation.expectedOutput, "(未提供)");
  return "## 评估方式\n这是主观评估，不要求与参考答案逐字一致，应以评估标准为主。";
}

std::string caseBlock(const CaseEvaluation& evaluation) {
  Lines block;
  block << "### 用例 " + evaluation.caseId + " / 模型 " + evaluation.modelId
        << "输入：" + evaluation.input
        << "期望：" + orNone(evaluation.expectedOutput, "(按主观标准评估)")
        << "回答：" + base::utf16Prefix(evaluation.output, kAnswerCut)
        << "得分：" + fixedDecimals(evaluation.score, 3) << "原因：" + evaluation.reason;
  return block.take();
}

// Blocks separated by an empty line; `none` when there are none.
std::string blocks(const std::vector<const CaseEvaluation*>& evaluations, std::string_view none) {
  if (evaluations.empty()) return std::string(none);
  std::string text;
  for (const CaseEvaluation* evaluation : evaluations) {
    if (!text.empty()) text += "\n\n";
    text += caseBlock(*evaluation);
  }
  return text;
}

std::string failedCases(const std::vector<CaseEvaluation>& evaluations) {
  std::vector<const CaseEvaluation*> failed;
  for (const CaseEvaluation& evaluation : evaluations)
    if (!evaluation.passed) failed.push_back(&evaluation);
  return blocks(failed, "(无)");
}

// The first exampleCount evaluations by score, highest first; equal scores keep the round's
// order. Chosen by score alone, so a failed evaluation can be an example too.
std::string examples(const std::vector<CaseEvaluation>& evaluations, std::int64_t count) {
  std::vector<const CaseEvaluation*> ranked;
  for (const CaseEvaluation& evaluation : evaluations)
    ranked.push_back(&evaluation);
  std::stable_sort(
      ranked.begin(), ranked.end(),
      [](const CaseEvaluation* a, const CaseEvaluation* b) { return a->score > b->score; });
  std::size_t keep =
      count > 0 ? std::min<std::size_t>(static_cast<std::size_t>(count), ranked.size()) : 0;
  ranked.resize(keep);
  return blocks(ranked, "(未选择示例)");
}

std::string historyText(const std::vector<PromptVersion>& history) {
  if (history.empty()) return "(无)";
  std::string text;
  for (const PromptVersion& version : history) {
    if (!text.empty()) text += "\n\n";
    text += "第 " + std::to_string(version.iterationNumber) + " 轮，得分 " +
            fixedDecimals(version.score, 3) + "：\n" + version.prompt;
  }
  return text;
}

// Adds one to the decimal digits in `digits`, carrying to the left.
void incrementDigits(std::string& digits) {
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return;
    }
    digits[i] = '0';
  }
  digits.insert(digits.begin(), '1');
}

}  // namespace

std::string fixedDecimals(double value, int digits) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (std::fabs(value) >= 1e21) return base::webNumberText(value);
  std::string sign = value < 0 ? "-" : "";
  // Every double has a finite decimal expansion; printf gives it exactly with enough digits, so
  // the rounding below decides halves the way toFixed does, not by the nearest binary neighbour.
  char exact[1200];
  std::snprintf(exact, sizeof exact, "%.1100f", std::fabs(value));
  std::string text = exact;
  std::size_t dot = text.find('.');
  std::string kept = text.substr(0, dot) + text.substr(dot + 1, digits);
  if (text[dot + 1 + digits] >= '5') incrementDigits(kept);
  std::size_t whole = kept.size() - digits;
  std::string out = sign + kept.substr(0, whole);
  if (digits > 0) out += "." + kept.substr(whole);
  return out;
}

std::string buildJudgePrompt(const OptimizationTask& task, const CaseEvaluation& evaluation) {
  Lines text;
  text << "你是严格、可复现的回答质量评估器。请对模型回答进行 0 到 1 的评分。"
       << ""
       << "## 用户输入" << evaluation.input << "" << referenceSection(task, evaluation) << ""
       << "## 模型回答" << evaluation.output << ""
       << "## 评估标准" << orNone(task.evaluationCriteria, "回答应准确、完整。") << ""
       << "## 背景知识" << orNone(task.externalKnowledge, "(无)") << ""
       << R"(只输出 JSON：{"score": 0到1之间的数字, "passed": 布尔值, "reason": "具体评分理由"}。)"
       << "passed 应在 score >= " + fixedDecimals(task.targetAccuracy, 2) + " 时为 true。";
  return text.take();
}

std::string buildOptimizerPrompt(const OptimizationTask& task, std::string_view prompt,
                                 const std::vector<CaseEvaluation>& evaluations,
                                 const std::vector<PromptVersion>& history) {
  Lines text;
  text << "你是专业的提示词优化器。请基于完整评测结果改进系统提示词，而不是改写用例。"
       << ""
       << "## 当前系统提示词" << prompt << ""
       << "## 评估标准" << task.evaluationCriteria << ""
       << "## 外部知识" << orNone(task.externalKnowledge, "(无)") << ""
       << "## 未通过用例" << failedCases(evaluations) << ""
       << "## 高分示例（最多 " + std::to_string(task.exampleCount) + " 条）"
       << examples(evaluations, task.exampleCount) << ""
       << "## 历史版本" << historyText(history) << ""
       << "要求："
       << "1. 保留当前提示词中的所有 {{变量}} 占位符，名称不得改变。"
       << "2. 不要把具体用例答案硬编码进提示词。"
       << "3. 优先修复评分理由指出的问题，同时保留已经有效的约束。"
       << R"(4. 只输出 JSON：{"analysis":"优化分析","improvedPrompt":"完整候选系统提示词"}。)";
  return text.take();
}

}  // namespace kivotra::coach
