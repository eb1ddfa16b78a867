#pragma once
// The two request formats a model endpoint speaks.
namespace kivotra::model {

// Only the provider "anthropic" selects the Anthropic Messages format; every other provider,
// "custom" included, speaks OpenAI-compatible chat completions.
enum class RequestFormat { OpenAiCompatible, Anthropic };

}  // namespace kivotra::model
