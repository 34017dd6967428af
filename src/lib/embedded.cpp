/*
 * Looks files up by exact path in an embedded list and returns their bytes, inflating
 * brotli-compressed ones with the streaming decoder.
 */
#include "lib/embedded.h"

#include <brotli/decode.h>

namespace tandrel {

const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> files, std::string_view path) {
  for (const auto& file : files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

std::optional<std::string> embedded_contents(const EmbeddedFile& file) {
  // Uncompressed data is simply copied into a new string.
  if (!file.compressed) return std::string(file.data);
  std::string out;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  size_t available_in = file.data.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(file.data.data());
  BrotliDecoderResult result;
  // Output goes through a 64 KiB stack chunk; the loop repeats only while the decoder reports
  // NEEDS_MORE_OUTPUT, so truncated or corrupt input ends it at once and yields nullopt below.
  do {
    uint8_t chunk[65536];
    size_t available_out = sizeof chunk;
    uint8_t* next_out = chunk;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

}  // namespace tandrel
