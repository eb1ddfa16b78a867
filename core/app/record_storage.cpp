#include "core/app/record_storage.h"

namespace kivotra::app {

std::string joinRecordParts(const RecordParts& record) {
  std::size_t size = record.prefix.size() + record.suffix.size();
  for (const RecordPart& part : record.parts)
    size += part.text->size() + record.separator.size();
  std::string text;
  text.reserve(size);
  text += record.prefix;
  for (std::size_t i = 0; i < record.parts.size(); ++i) {
    if (i > 0) text += record.separator;
    text += *record.parts[i].text;
  }
  text += record.suffix;
  return text;
}

}  // namespace kivotra::app
