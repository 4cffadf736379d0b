/*
 * Finds embedded assets by path in a sorted table and brotli-decompresses their bytes.
 */
#include "embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace wren::app {

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
  // The generated tables are sorted by path.
  const auto found = std::lower_bound(table.begin(), table.end(), path,
                                       [](const EmbeddedAsset& asset, std::string_view key) { return asset.path < key; });
  // lower_bound returns the first entry not below path, so a miss still needs the equality check.
  return found != table.end() && found->path == path ? &*found : nullptr;
}

std::optional<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string body(asset.size, '\0');
  std::size_t size = body.size();
  // Success needs both a brotli success result and output of exactly asset.size bytes; shorter
  // output counts as corrupt.
  if (BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &size,
                              reinterpret_cast<std::uint8_t*>(body.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != asset.size) {
    return std::nullopt;
  }
  return body;
}

}  // namespace wren::app
