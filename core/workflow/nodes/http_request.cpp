// The http-request node: one HTTP request built from templates, through the host's
// `workflow_http_request`.
#include "core/base/json_util.h"
#include "core/base/placeholder.h"
#include "core/base/utf16.h"
#include "core/workflow/node_kind.h"
#include "core/workflow/nodes/node_config.h"

namespace kivotra::workflow {
namespace {

// Limit given to utf16Prefix for the part of an error body quoted in the failure message.
constexpr std::size_t kErrorBodyLength = 500;

Json defaults() {
  return {{"method", "GET"},
          {"url", ""},
          {"headers", "{}"},
          {"body", ""},
          {"outputVariable", "response"}};
}

// Looks only at the stored text, so a URL template that resolves to nothing passes here and is
// refused when the node runs.
void validate(const WorkflowNode& node, const ValidationContext&, Problems& problems) {
  if (configText(node, "url").empty()) problems.push_back(node.label + " 未配置 URL。");
}

// The request headers: the template filled and read as JSON ({} for an empty or unreadable
// text). A template that is one placeholder alone gives its raw value, and a value that is no
// text gives no headers. Anything but an object cannot be sent: nullopt.
std::optional<Json> requestHeaders(const NodeCall& call) {
  const Json* tmpl = configValue(call.node, "headers");
  if (tmpl == nullptr) return Json::object();
  Json headers;
  std::optional<base::Placeholder> first =
      tmpl->is_string() ? base::nextPlaceholder(tmpl->get_ref<const std::string&>()) : std::nullopt;
  // For "{{h}}" the placeholder runs from 0 to 5, the whole size, so it stands alone; "x{{h}}"
  // starts at 1 and does not. `first` is empty for a template that is no text, which keeps get_ref
  // from being reached with the wrong type.
  bool alone =
      first && first->start == 0 && first->end == tmpl->get_ref<const std::string&>().size();
  if (tmpl->is_string() && !alone) {
    headers = parseJsonOr(resolveJsonTemplate(tmpl->get_ref<const std::string&>(), call.variables),
                          Json::object());
  } else {
    std::optional<Json> value = resolveTemplate(*tmpl, call.variables);
    headers = parseJsonOr(value ? &*value : nullptr, Json::object());
  }
  // A template such as "[1]" parses well but is an array, so it ends here and the node fails.
  if (!headers.is_object()) return std::nullopt;
  return headers;
}

// The lambda owns the arguments but holds the host by reference, so the host must outlive the
// wait. The host's callback resumes the coroutine with the outcome.
base::CallbackAwaiter<model::HostOutcome> awaitHttpRequest(model::HostBridge& host, Json args) {
  // Not cancellable: once sent, the request is awaited and the run stops after it.
  return base::awaitCallback<model::HostOutcome>(
      [&host, args = std::move(args)](base::Resume<model::HostOutcome> resume) {
        host.invoke("workflow_http_request", args,
                    [resume](model::HostOutcome outcome) { resume(std::move(outcome)); });
      });
}

NodeExecution execute(NodeCall& call) {
  const Json* urlTemplate = configMember(call.node, "url");
  std::string url = urlTemplate ? resolveText(*urlTemplate, call.variables) : std::string();
  if (url.empty()) co_return RunError::failure("HTTP URL 为空");
  std::string method = configNameOr(call.node, "method", "GET");
  std::optional<Json> headers = requestHeaders(call);
  if (!headers) co_return RunError::failure("HTTP 请求头必须是 JSON 对象");
  const Json* bodyTemplate = configMember(call.node, "body");
  std::optional<Json> body =
      bodyTemplate ? resolveTemplate(*bodyTemplate, call.variables) : std::nullopt;
  // Traced before the cancellation check, so a run cancelled at this point still shows the
  // request. The body appears as resolved, even for a GET, which sends none.
  call.trace(
      "http-request", "HTTP 请求",
      {{"method", method}, {"url", url}, {"headers", *headers}, {"body", body ? *body : Json()}});

  // Last point at which cancelling prevents the request, because the wait below does not react to
  // it.
  if ((co_await base::currentSignal()).cancelled()) co_return RunError::cancellation();
  bool noBody = method == "GET" || method == "HEAD";
  Json args = {{"url", url},
               {"method", method},
               {"headers", *headers},
               {"body", noBody ? Json() : Json(base::textForm(body ? &*body : nullptr))}};
  model::HostOutcome outcome = co_await awaitHttpRequest(call.run.host, std::move(args));
  // Covers a host call that failed as such; an unwelcome HTTP status is judged separately below.
  if (!outcome.ok) co_return RunError::failure(outcome.error);

  // A missing status reads as 0, which lies outside 200 to 299 and so fails the node as "HTTP 0".
  std::int64_t status = base::integerOr(outcome.value, "status", 0);
  std::string text = base::stringOr(outcome.value, "body", "");
  if (status < 200 || status >= 300)
    co_return RunError::failure("HTTP " + std::to_string(status) + ": " +
                                base::utf16Prefix(text, kErrorBodyLength));
  // A body of {"a":1} becomes an object, while a body that does not parse stays as its text.
  Json value = parseJsonOr(text, Json(text));
  const Json* responseHeaders = base::findMember(outcome.value, "headers");
  call.trace("http-response", "HTTP 响应",
             {{"status", status},
              {"headers", responseHeaders ? *responseHeaders : Json::object()},
              {"body", value}});
  // Stores a copy, so this must come before the value is moved into the result.
  call.variables.set(configNameOr(call.node, "outputVariable", "response"), value);
  co_return NodeResult{std::move(value), std::nullopt};
}

}  // namespace

NodeKind httpRequestKind() {
  return {.entry = {"http-request", "HTTP 请求", "调用 REST API", "集成", "#1d4ed8", true},
          .defaultConfig = defaults,
          .validate = validate,
          .execute = execute};
}

}  // namespace kivotra::workflow
