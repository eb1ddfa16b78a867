/*
 * Joins a record's parts into one text, refusing with an exception if any part's text is absent,
 * because the later loops dereference every text pointer.
 */
#include "core/app/record_storage.h"

#include <stdexcept>

namespace kivotra::app {

bool allPartsInMemory(const RecordParts& record) {
  for (const RecordPart& part : record.parts)
    if (!part.text) return false;
  return true;
}

std::string joinRecordParts(const RecordParts& record) {
  if (!allPartsInMemory(record))
    throw std::invalid_argument("the record has parts that are not in memory");
  // Counts one separator per part, one more than is used, so the reserved size is always enough.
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
