/*
 * Converts a checkpoint folder into a model variant folder through convertCheckpoint, keeping
 * float32 storage when asked. It exits with 2 on a wrong argument count and with 1 when the
 * conversion throws, after printing the message. Otherwise it prints a confirmation and exits with
 * 0.
 */
#include <cstdio>
#include <string_view>

#include "platform/ml/convert/CheckpointConverter.h"

// quorvane-convert-model [--float32] <checkpoint folder> <variant folder>
int main(int argc, char** argv) {
  platform::ml::ConversionOptions options;
  int first = 1;
  // The switch counts only as the first argument, and it moves the two folder arguments one place
  // right.
  if (argc > 1 && std::string_view(argv[1]) == "--float32") {
    options.storage = platform::ml::DataType::float32;
    first = 2;
  }
  // Exactly two folders must follow. For example, "--float32 a b" gives argc 4, first 2, and 4 - 2
  // = 2.
  if (argc - first != 2) {
    std::fprintf(stderr,
                 "usage: quorvane-convert-model [--float32] <checkpoint folder> <variant folder>\n"
                 "Converts a checkpoint (config.json, model.safetensors, tokenizer files) into a\n"
                 "model variant folder that Quorvane's engine loads.\n"
                 "--float32 keeps the arrays between the stages in float32, for checking the\n"
                 "networks; the engine itself runs only the default float16 variants.\n");
    return 2;
  }
  try {
    platform::ml::convertCheckpoint(argv[first], argv[first + 1], options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quorvane-convert-model: %s\n", error.what());
    return 1;
  }
  std::printf("Converted %s into %s\n", argv[first], argv[first + 1]);
  return 0;
}
