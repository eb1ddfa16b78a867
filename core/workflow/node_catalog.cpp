#include "core/workflow/node_catalog.h"

#include <array>

namespace kivotra::workflow {
namespace {

constexpr std::array<NodeCatalogEntry, 22> kCatalog = {{
    {"start", "开始", "定义工作流输入", "基础", "#22c55e", true},
    {"end", "结束", "定义最终输出", "基础", "#ef4444", true},
    {"input", "输入", "接收结构化数据", "基础", "#14b8a6", true},
    {"output", "输出", "输出节点结果", "基础", "#06b6d4", true},
    {"llm", "大模型", "提示词与模型推理", "智能", "#8b5cf6", true},
    {"react-agent", "智能体", "ReAct 工具调用循环", "智能", "#7c3aed", true},
    {"intent", "意图识别", "识别输入意图并分流", "智能", "#a855f7", false},
    {"questioner", "提问器", "暂停并向用户提问", "智能", "#d946ef", false},
    {"knowledge-retrieval", "知识检索", "检索关联知识库", "智能", "#c026d3", false},
    {"condition", "条件分支", "按表达式选择路径", "逻辑", "#f59e0b", true},
    {"loop", "循环", "循环处理数组或条件", "逻辑", "#f97316", false},
    {"continue", "继续循环", "进入下一次循环", "逻辑", "#fb923c", false},
    {"break", "退出循环", "终止当前循环", "逻辑", "#ea580c", false},
    {"variable", "变量赋值", "设置流程变量", "数据", "#0ea5e9", true},
    {"variable-merge", "变量聚合", "合并多个变量", "数据", "#0284c7", true},
    {"text-editor", "文本处理", "模板拼接与转换", "数据", "#0891b2", true},
    {"code", "代码", "执行 JavaScript 代码", "数据", "#64748b", false},
    {"plugin", "插件", "调用已配置工具", "集成", "#2563eb", true},
    {"http-request", "HTTP 请求", "调用 REST API", "集成", "#1d4ed8", true},
    {"sub-workflow", "子工作流", "调用其他工作流", "集成", "#4f46e5", false},
    {"memory", "记忆", "读取或写入记忆", "集成", "#059669", true},
    // Last in the catalog but in the first category: the palette shows it after "输出".
    {"comment", "注释", "画布说明，不参与执行", "基础", "#94a3b8", true},
}};

constexpr std::array<std::string_view, 5> kCategories = {"基础", "智能", "逻辑", "数据", "集成"};

const NodeCatalogEntry* find(std::string_view type) {
  for (const NodeCatalogEntry& entry : kCatalog)
    if (entry.type == type) return &entry;
  return nullptr;
}

}  // namespace

std::span<const NodeCatalogEntry> nodeCatalog() {
  return kCatalog;
}

std::span<const std::string_view> nodeCategories() {
  return kCategories;
}

const NodeCatalogEntry& nodeKindInfo(std::string_view type) {
  const NodeCatalogEntry* entry = find(type);
  return entry != nullptr ? *entry : kCatalog.front();
}

bool isKnownNodeType(std::string_view type) {
  return find(type) != nullptr;
}

}  // namespace kivotra::workflow
