// Model configurations: a configuration, and the whole "kivotra-config" record, read then written
// then read again is written the same; a configuration's own JSON laid over it as a patch changes
// nothing.
//
// Input: a configuration's JSON text, or the record's saved fields.
#include <cstdint>

#include "core/app/config_store.h"
#include "core/model/model_config.h"
#include "tests/fuzz/fuzz_check.h"

using kivotra::Json;
namespace model = kivotra::model;

namespace {

Json throughText(const Json& value) {
  std::optional<Json> again = kivotra::base::parseJson(kivotra::base::dumpJson(value));
  FUZZ_CHECK(again.has_value());
  return *again;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<Json> stored = kivotra::fuzz::jsonInput(data, size);
  if (!stored) return 0;

  const model::ModelConfig config = model::modelConfigFromJson(*stored);
  const Json written = model::modelConfigToJson(config);
  const model::ModelConfig reread = model::modelConfigFromJson(throughText(written));
  FUZZ_CHECK_EQ_JSON(model::modelConfigToJson(reread), written);
  FUZZ_CHECK(reread == config);
  FUZZ_CHECK(model::applyModelConfigPatch(config, model::modelConfigPatchFromJson(written)) ==
             config);

  using kivotra::app::ConfigStore;
  const Json fields = ConfigStore::toFields(ConfigStore::fromFields(*stored));
  const Json again = ConfigStore::toFields(ConfigStore::fromFields(throughText(fields)));
  FUZZ_CHECK_EQ_JSON(again, fields);
  return 0;
}
