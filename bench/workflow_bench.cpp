// The workflow executor's own cost, without network: chains and fan-outs of variable,
// text-editor, condition and variable-merge nodes from 100 to 10,000 nodes carrying 1 KB values.
// Prints microseconds per node and the peak resident memory of each run (each size runs in a
// process of its own, so peaks do not carry over), and how both grow from the smallest graph.
// Then a graph of llm nodes on the mock LLM server streaming 100 tokens a second each, with the
// share of the main thread's time that the run kept busy. Last, the editor's validation of a
// 300-node, 400-edge graph, as the core checks it and as the page's call costs it (reading the
// nodes and edges from their JSON first).
//
//   workflow_bench [--sizes 100,1000,10000] [--repeat 5] [--llm-nodes 20] [--tokens 100]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/task.h"
#include "core/workflow/workflow_executor.h"
#include "core/workflow/workflow_validation.h"
#include "host/core_host_port.h"
#include "host/host_context.h"
#include "tests/support/main_loop.h"
#include "tests/support/mock_llm_server.h"

namespace {

using namespace kivotra;
using Clock = std::chrono::steady_clock;

// A host that is never called: these graphs make no request.
class NoHost final : public model::HostPort {
 public:
  void invoke(std::string_view, const Json&, model::HostReply reply) override {
    reply(model::HostOutcome::failure("no host"));
  }
  model::HostListenerId listen(std::string, model::HostEventHandler) override { return 1; }
  void unlisten(model::HostListenerId) override {}
};

workflow::WorkflowNode node(std::string id, const char* type, Json config) {
  workflow::WorkflowNode n;
  n.id = std::move(id);
  n.type = type;
  n.label = n.id;
  n.config = std::move(config);
  return n;
}

workflow::WorkflowEdge edge(const std::string& source, const std::string& target) {
  workflow::WorkflowEdge e;
  e.id = source + ">" + target;
  e.source = source;
  e.target = target;
  return e;
}

// The data nodes in turn: each reads the value the one before it wrote.
workflow::WorkflowNode dataNode(std::size_t i) {
  std::string id = "n" + std::to_string(i);
  switch (i % 4) {
    case 0:
      return node(id, "variable",
                  {{"variable", "v" + std::to_string(i % 8)}, {"value", "{{payload}}"}});
    case 1:
      return node(id, "text-editor", {{"template", "{{payload}}"}, {"outputVariable", "t"}});
    case 2:
      return node(id, "condition",
                  {{"expression", "{{t}}"}, {"operator", "contains"}, {"value", "needle"}});
    default:
      return node(id, "variable-merge", {{"variables", "t,v0"}, {"outputVariable", "m"}});
  }
}

workflow::WorkflowGraph graphOf(std::size_t size, bool chain) {
  workflow::WorkflowGraph graph;
  graph.id = graph.name = chain ? "chain" : "fan-out";
  graph.nodes.push_back(node("s", "start", {{"inputs", Json::array()}}));
  for (std::size_t i = 1; i < size; ++i) {
    graph.nodes.push_back(dataNode(i));
    graph.edges.push_back(edge(chain ? graph.nodes[i - 1].id : "s", graph.nodes[i].id));
  }
  return graph;
}

long peakKilobytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

struct Figures {
  double microsPerNode = 0;
  long peakKb = 0;
};

// One size in this process: the fastest of `repeat` runs.
Figures measure(std::size_t size, bool chain, int repeat) {
  NoHost port;
  model::HostBridge host(port);
  workflow::RunAgent agent;
  agent.graph = graphOf(size, chain);
  agent.maxIteration = 1 << 30;
  std::vector<model::ModelConfig> models;
  workflow::RunContext context{host, agent, nullptr, models, [] { return std::int64_t{0}; }};
  Json input = {{"payload", std::string(1024, 'x') + " needle"}};
  double best = 1e300;
  for (int r = 0; r < repeat; ++r) {
    std::size_t events = 0;
    auto started = Clock::now();
    base::Task<workflow::Result<workflow::WorkflowRunResult>> task =
        workflow::runWorkflow(context, input, [&](const workflow::RunEvent&) { ++events; });
    bool ok = false;
    task.start(base::CancelSignal(), [&](auto result) { ok = result.value && *result.value; });
    double micros = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
    if (!ok || events < size * 2) {
      std::fprintf(stderr, "the run of %zu nodes failed\n", size);
      std::exit(1);
    }
    best = std::min(best, micros / static_cast<double>(size));
  }
  return {best, peakKilobytes()};
}

// Runs `measure` in a child process and reads its figures back.
Figures measureApart(std::size_t size, bool chain, int repeat) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) std::exit(1);
  pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    Figures figures = measure(size, chain, repeat);
    if (write(pipeEnds[1], &figures, sizeof figures) != sizeof figures) _exit(1);
    _exit(0);
  }
  close(pipeEnds[1]);
  Figures figures;
  if (read(pipeEnds[0], &figures, sizeof figures) != sizeof figures) std::exit(1);
  close(pipeEnds[0]);
  waitpid(child, nullptr, 0);
  return figures;
}

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void llmGraph(int nodes, int tokens) {
  Json texts = Json::array();
  for (int i = 0; i < tokens; ++i)
    texts.push_back("tok ");
  // 100 tokens a second: one four-character piece every 10 ms.
  testsupport::MockLlmServer server(
      Json::array({{{"reply", {{"texts", texts}, {"pauseMs", 10}}}}}));
  host::HostContext hostContext;
  host::CoreHostPort port(hostContext.registry);
  model::HostBridge host(port);
  model::ModelConfig model;
  model.id = "m";
  model.baseUrl = server.url("/v1");
  model.model = "mock";
  std::vector<model::ModelConfig> models = {model};
  workflow::RunAgent agent;
  agent.graph = workflow::WorkflowGraph{};
  agent.graph->nodes.push_back(node("s", "start", {{"inputs", Json::array()}}));
  for (int i = 1; i <= nodes; ++i) {
    agent.graph->nodes.push_back(node("l" + std::to_string(i), "llm", {{"userPrompt", "go"}}));
    agent.graph->edges.push_back(edge(agent.graph->nodes[i - 1].id, agent.graph->nodes[i].id));
  }
  workflow::RunContext context{host, agent, &model, models, [] { return std::int64_t{0}; }};
  std::size_t outputs = 0;
  bool done = false;
  double cpuBefore = threadCpuSeconds();
  auto started = Clock::now();
  base::Task<workflow::Result<workflow::WorkflowRunResult>> task =
      workflow::runWorkflow(context, "x", [&](const workflow::RunEvent& event) {
        if (event.type == "node-output") ++outputs;
      });
  task.start(base::CancelSignal(), [&](auto) { done = true; });
  testsupport::runMainLoopUntil([&] { return done; }, std::chrono::minutes(10));
  double wall = std::chrono::duration<double>(Clock::now() - started).count();
  double cpu = threadCpuSeconds() - cpuBefore;
  std::printf(
      "\n%d llm nodes, %d tokens each at 100 tokens/s: %.1f s, %zu text events, main thread "
      "busy %.2f%% (%.0f ms)\n",
      nodes, tokens, wall, outputs, 100.0 * cpu / wall, cpu * 1000);
}

// The editor's large graph: a chain of data nodes from a start node to an end node, with every
// third node also feeding the node three ahead (400 edges for 300 nodes).
workflow::WorkflowGraph editorGraph() {
  workflow::WorkflowGraph graph;
  graph.nodes.push_back(node("s", "start", {{"inputs", Json::array()}}));
  for (std::size_t i = 1; i < 299; ++i)
    graph.nodes.push_back(dataNode(i));
  graph.nodes.push_back(node("e", "end", {{"value", "{{m}}"}}));
  for (std::size_t i = 1; i < graph.nodes.size(); ++i)
    graph.edges.push_back(edge(graph.nodes[i - 1].id, graph.nodes[i].id));
  for (std::size_t i = 0; graph.edges.size() < 400 && i + 3 < graph.nodes.size(); i += 3)
    graph.edges.push_back(edge(graph.nodes[i].id, graph.nodes[i + 3].id));
  return graph;
}

void validationCost(int repeat) {
  workflow::WorkflowGraph graph = editorGraph();
  Json nodes = Json::array();
  Json edges = Json::array();
  for (const auto& n : graph.nodes)
    nodes.push_back(workflow::nodeToJson(n));
  for (const auto& e : graph.edges)
    edges.push_back(workflow::edgeToJson(e));
  const std::string nodesText = nodes.dump();
  const std::string edgesText = edges.dump();
  const int rounds = repeat * 20;
  std::size_t problems = 0;
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i)
    problems += workflow::validateWorkflow(graph.nodes, graph.edges, {}).size();
  double core = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
  start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    Json parsedNodes = Json::parse(nodesText);
    Json parsedEdges = Json::parse(edgesText);
    std::vector<workflow::WorkflowNode> readNodes;
    std::vector<workflow::WorkflowEdge> readEdges;
    for (const Json& n : parsedNodes)
      readNodes.push_back(workflow::nodeFromJson(n));
    for (const Json& e : parsedEdges)
      readEdges.push_back(workflow::edgeFromJson(e));
    problems += workflow::validateWorkflow(readNodes, readEdges, {}).size();
  }
  double call = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
  std::printf(
      "\nvalidation of %zu nodes and %zu edges (%zu problems): %.3f ms; with reading them "
      "from %zu KB of JSON as the page's call does: %.3f ms\n",
      graph.nodes.size(), graph.edges.size(), problems / (2 * rounds), core,
      (nodesText.size() + edgesText.size()) / 1024, call);
}

std::vector<std::size_t> sizesOf(const char* list) {
  std::vector<std::size_t> sizes;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');)
    sizes.push_back(std::stoul(item));
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes = {100, 1000, 10000};
  int repeat = 5;
  int llmNodes = 20;
  int tokens = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--sizes")) sizes = sizesOf(argv[i + 1]);
    if (!std::strcmp(argv[i], "--repeat")) repeat = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--llm-nodes")) llmNodes = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--tokens")) tokens = std::atoi(argv[i + 1]);
  }
  for (bool chain : {true, false}) {
    std::printf("%s of variable, text-editor, condition and merge nodes, 1 KB values\n",
                chain ? "chain" : "fan-out");
    std::printf("%8s %12s %10s %12s %10s\n", "nodes", "µs/node", "× first", "peak MB", "× first");
    Figures first;
    for (std::size_t size : sizes) {
      Figures figures = measureApart(size, chain, repeat);
      if (size == sizes.front()) first = figures;
      std::printf("%8zu %12.2f %10.2f %12.1f %10.2f\n", size, figures.microsPerNode,
                  figures.microsPerNode / first.microsPerNode, figures.peakKb / 1024.0,
                  static_cast<double>(figures.peakKb) / static_cast<double>(first.peakKb));
    }
  }
  if (llmNodes > 0) llmGraph(llmNodes, tokens);
  validationCost(repeat);
  return 0;
}
