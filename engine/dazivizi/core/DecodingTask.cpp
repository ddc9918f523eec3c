/*
 * Names the two decoding tasks and codes each as a JSON object whose single key is the task name
 * mapped to an empty object; decoding looks for every known name and needs exactly one.
 */
#include "engine/dazivizi/core/DecodingTask.h"

namespace dazivizi {

std::string_view description(DecodingTask task) {
  switch (task) {
    case DecodingTask::transcribe:
      return "transcribe";
    case DecodingTask::translate:
      return "translate";
  }
  // Reached only for a value outside both enumerators, which reads as transcribe.
  return "transcribe";
}

}  // namespace dazivizi

deriviz::Json deriviz::Coding<dazivizi::DecodingTask>::encode(dazivizi::DecodingTask task) {
  Json object = Json::object();
  object[std::string(dazivizi::description(task))] = Json::object();
  return object;
}

dazivizi::DecodingTask deriviz::Coding<dazivizi::DecodingTask>::decode(const Json& json,
                                                                       std::string_view where) {
  KeyedDecoder container(json, std::string(where));
  std::optional<dazivizi::DecodingTask> found;
  int count = 0;
  for (auto task : dazivizi::allDecodingTasks) {
    if (container.contains(dazivizi::description(task))) {
      found = task;
      ++count;
    }
  }
  // Example: {} counts 0 and {"transcribe":{},"translate":{}} counts 2; both fail.
  if (count != 1) {
    throw DecodingError(DecodingError::Kind::typeMismatch, std::string(where),
                        "Invalid number of keys found, expected one.");
  }
  const Json& payload = json.at(std::string(dazivizi::description(*found)));
  // {"translate":1} fails here, reported at the task name under `where`.
  if (!payload.is_object()) {
    coding::throwTypeMismatch(coding::pathJoin(where, dazivizi::description(*found)), "an object",
                              payload);
  }
  return *found;
}
